"""A device's product profile: what identifies the device and its boot, read over adb, and the
release constants the operator gives, written as a CMake initial cache (`cmake -C`).

The values are checked by the configure step's own rules (cmake/check_product_settings.cmake run
in script mode), so that a profile this tool writes is one a configure accepts, and a value the
configure would refuse is refused here, where the operator can still see where it came from.
"""

import hashlib
import os
import re
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, Optional

from device_link import PathFailure

REPO = Path(__file__).resolve().parents[2]
CHECK_SCRIPT = REPO / "cmake" / "check_product_settings.cmake"
CHECK_TIMEOUT = 60

# Read from the device: what the program's gate compares, byte for byte.
DEVICE_SETTINGS = {
    "PREFLIGHT_EXPECTED_MODEL": "ro.product.model",
    "PREFLIGHT_EXPECTED_BOOT_ID": "/proc/sys/kernel/random/boot_id",
    "PREFLIGHT_EXPECTED_ETH0_MAC": "/sys/class/net/eth0/address",
}
# From the operator's release file, never from the device: the device's current source executable is
# what a run must prove, not what the build expects.
RELEASE_SETTINGS = (
    "PREFLIGHT_SOURCE_SHA256",
    "PREFLIGHT_SOURCE_SIZE",
    "PREFLIGHT_TARGET_SHA256",
    "PREFLIGHT_STORE_HEADER_SHA256",
    "PREFLIGHT_WORKSPACE_HEADER_SHA256",
)
PROFILE_SETTINGS = tuple(DEVICE_SETTINGS) + RELEASE_SETTINGS


def parse_release(text: str, origin: str) -> Dict[str, str]:
    """NAME=VALUE lines, each of the five release constants exactly once; blank lines and lines
    starting with # are ignored. Values are taken as written (only the line end is dropped) and
    checked for their form afterwards."""
    values: Dict[str, str] = {}
    for number, line in enumerate(text.split("\n"), 1):
        line = line.rstrip("\r")
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        name, sep, value = line.partition("=")
        name = name.strip()
        if not sep:
            raise PathFailure(f"{origin}:{number}: expected NAME=VALUE, got '{line}'")
        if name not in RELEASE_SETTINGS:
            raise PathFailure(f"{origin}:{number}: unknown name '{name}' (the release file names "
                              f"{', '.join(RELEASE_SETTINGS)})")
        if name in values:
            raise PathFailure(f"{origin}:{number}: {name} given twice")
        values[name] = value
    missing = [n for n in RELEASE_SETTINGS if n not in values]
    if missing:
        raise PathFailure(f"{origin}: missing {', '.join(missing)}")
    return values


def _read_bytes(path: str, what: str, hint: str = "") -> bytes:
    try:
        data = Path(path).read_bytes()
        data.decode("utf-8")
        return data
    except (OSError, UnicodeDecodeError) as e:
        raise PathFailure(f"cannot read {what} {path}: {getattr(e, 'strerror', None) or e}{hint}")


def _read_text(path: str, what: str, hint: str = "") -> str:
    return _read_bytes(path, what, hint).decode("utf-8")


def read_release(path: str):
    """The release constants and the file's digest."""
    data = _read_bytes(path, "the release file")
    return parse_release(data.decode("utf-8"), path), hashlib.sha256(data).hexdigest()


def check_forms(values: Dict[str, str], cmake: str = "cmake") -> Optional[str]:
    """None when a configure would accept these settings, else the configure's refusal as one line
    ("PREFLIGHT_EXPECTED_MODEL must be 19 characters of A-Z, 0-9 and _; got '...'"). The values reach
    the rules through a profile, as a configure reads them: on CMake's command line a -D value would
    lose its trailing whitespace and a device's "VALUE\\r" would pass."""
    for name, value in values.items():
        if re.search(r"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]", value):
            return f"{name} holds control characters; got {value!r}"
    with tempfile.TemporaryDirectory(prefix="ota-preflight-adb-check.") as out:
        profile = Path(out) / "profile.cmake"
        profile.write_text(_settings_text(values), encoding="utf-8")
        args = [cmake, f"-DOUT_DIR={out}", f"-DPROFILE={profile}", "-P", str(CHECK_SCRIPT)]
        try:
            done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, check=False,
                                  timeout=CHECK_TIMEOUT)
        except FileNotFoundError:
            raise PathFailure("no cmake on this host: install Debian's cmake (bash scripts/install-deps.sh)")
        except subprocess.TimeoutExpired:
            raise PathFailure(f"the configure step's form checks (cmake -P) did not finish in {CHECK_TIMEOUT} s: "
                              "is this host overloaded? run profile again")
    if done.returncode == 0:
        return None
    return configure_refusal(done.stderr.decode("utf-8", "replace"))


def _cmake_quoted(value: str) -> str:
    """A CMake quoted argument holding exactly `value` (no variable reference is expanded)."""
    escaped = value.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$")
    return '"' + escaped.replace("\r", "\\r").replace("\n", "\\n").replace("\t", "\\t") + '"'


def _settings_text(values: Dict[str, str]) -> str:
    return "".join(f'set({name} {_cmake_quoted(value)} CACHE STRING "" FORCE)\n' for name, value in values.items())


def configure_refusal(stderr: str) -> str:
    """The message of CMake's first "CMake Error" block, its wrapped lines joined again."""
    lines = stderr.split("\n")
    for i, line in enumerate(lines):
        if line.startswith("CMake Error"):
            body = []
            for follow in lines[i + 1:]:
                if not follow.startswith("  ") or follow.startswith("Call Stack"):
                    break
                body.append(follow.strip())
            if body:
                # A value the device printed with a control character stays visible on one line.
                return re.sub(r"[\x00-\x1f\x7f]", lambda m: f"\\x{ord(m.group()):02x}", " ".join(body))
    return stderr.strip().split("\n")[0] if stderr.strip() else "cmake refused the settings"


def profile_text(values: Dict[str, str], header: str, release_sha256: Optional[str] = None) -> str:
    """The profile for `cmake -C`. FORCE makes a reconfigure of an existing build tree take the new
    boot's values. The release file's digest rides along as a comment, so that a build can name the
    release its constants came from."""
    lines = "".join("# " + line + "\n" if line else "#\n" for line in header.split("\n"))
    if release_sha256:
        lines += f"# release sha256 {release_sha256}\n"
    return lines + _settings_text({name: values[name] for name in PROFILE_SETTINGS})


_SET_LINE = re.compile(r'^\s*set\(\s*(PREFLIGHT_[A-Z0-9_]+)\s+"([^"\\]*)"')
_RELEASE_LINE = re.compile(r"^# release sha256 ([0-9a-f]{64})$", re.MULTILINE)


def parse_profile(text: str) -> Dict[str, str]:
    """The PREFLIGHT_ settings of a profile written as `set(NAME "VALUE" CACHE ...)` lines, as this
    tool and profiles/default.cmake write them."""
    values = {}
    for line in text.split("\n"):
        match = _SET_LINE.match(line)
        if match:
            values[match.group(1)] = match.group(2)
    return values


@dataclass
class Profile:
    path: Path
    data: bytes  # the file's bytes, as a build read them
    values: Dict[str, str]  # the eight settings
    release_sha256: Optional[str]  # the release file's digest when `profile` wrote it

    @property
    def sha256(self) -> str:
        return hashlib.sha256(self.data).hexdigest()


def read_profile(path) -> Profile:
    path = Path(path)
    data = _read_bytes(str(path), "the profile", ": run profile first")
    text = data.decode("utf-8")
    values = parse_profile(text)
    missing = [n for n in PROFILE_SETTINGS if n not in values]
    if missing:
        raise PathFailure(f"the profile {path} does not set {', '.join(missing)}: run profile again")
    release = _RELEASE_LINE.search(text)
    return Profile(path, data, {n: values[n] for n in PROFILE_SETTINGS},
                   release.group(1) if release else None)


def write_atomically(path: Path, data: bytes, mode: int = 0o644) -> None:
    """A configure or a run reading the file at the same time never sees half of it."""
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix="." + path.name + ".", dir=path.parent)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
