"""The build's manifest: what ties one binary to the product settings, the release, the sources and
the tools it was built with, written beside the binary as BIN.manifest.json.

The program carries its settings compiled in and cannot be asked for them, so a binary built for
another boot or release looks like any other. `run` therefore pushes a binary only when its digest
is its manifest's and each of the eight settings in the manifest equals the profile's. The
settings are read from the build tree's generated header, the very text the compiler read, not
from the profile the build was asked to use.
"""

import hashlib
import json
import re
import subprocess
from pathlib import Path
from typing import Dict, Optional, Tuple

from device_link import PathFailure
from device_profile import PROFILE_SETTINGS, Profile, write_atomically

REPO = Path(__file__).resolve().parents[2]
FORMAT = "ota-preflight-manifest-v1"
GENERATED_HEADER = Path("generated") / "product_settings.h"
HEADER_NAMES = {
    "kExpectedModel": "PREFLIGHT_EXPECTED_MODEL",
    "kExpectedBootId": "PREFLIGHT_EXPECTED_BOOT_ID",
    "kExpectedEth0Mac": "PREFLIGHT_EXPECTED_ETH0_MAC",
    "kSourceSha256": "PREFLIGHT_SOURCE_SHA256",
    "kTargetSha256": "PREFLIGHT_TARGET_SHA256",
    "kStoreHeaderSha256": "PREFLIGHT_STORE_HEADER_SHA256",
    "kWorkspaceHeaderSha256": "PREFLIGHT_WORKSPACE_HEADER_SHA256",
    "kSourceSize": "PREFLIGHT_SOURCE_SIZE",
}
_HEADER_LINE = re.compile(r'^inline constexpr (?:char (k\w+)\[\] = "([^"\\]*)"|std::uint64_t (k\w+) = (\d+)ULL);$')
_SHA256 = re.compile(r"[0-9a-f]{64}")
PLATFORM_HEADERS = "device-platform/bionic-ndk-r25c"


def manifest_path(binary: Path) -> Path:
    return binary.with_name(binary.name + ".manifest.json")


def sha256_file(path: Path) -> Tuple[str, int]:
    digest, size = hashlib.sha256(), 0
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
            size += len(block)
    return digest.hexdigest(), size


def built_settings(build_tree: Path) -> Dict[str, str]:
    """The eight settings as the configure step wrote them for the compiler."""
    header = build_tree / GENERATED_HEADER
    try:
        text = header.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as e:
        raise PathFailure(f"cannot read {header} ({getattr(e, 'strerror', None) or e}): give the CMake build tree "
                          "the binary was built in (--build-tree)")
    values = {}
    for line in text.split("\n"):
        match = _HEADER_LINE.match(line)
        if match:
            name = match.group(1) or match.group(3)
            if name in HEADER_NAMES:
                values[HEADER_NAMES[name]] = match.group(2) if match.group(1) else match.group(4)
    missing = [n for n in PROFILE_SETTINGS if n not in values]
    if missing:
        raise PathFailure(f"{header} does not define {', '.join(missing)}: not a build tree of this program")
    return values


def _cache(build_tree: Path) -> Dict[str, str]:
    values = {}
    try:
        text = (build_tree / "CMakeCache.txt").read_text(encoding="utf-8", errors="replace")
    except OSError:
        return values
    for line in text.split("\n"):
        match = re.match(r"^([A-Za-z_][A-Za-z0-9_]*):[A-Z]+=(.*)$", line)
        if match:
            values[match.group(1)] = match.group(2)
    return values


def _git(source: Path, *args) -> Optional[str]:
    try:
        done = subprocess.run(["git", "-C", str(source), *args], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=60, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return done.stdout.decode("utf-8", "replace").strip() if done.returncode == 0 else None


def _compiler(cache: Dict[str, str]) -> str:
    compiler = cache.get("CMAKE_CXX_COMPILER")
    if not compiler:
        return "unknown (no CMAKE_CXX_COMPILER in the build tree's cache)"
    try:
        done = subprocess.run([compiler, "--version"], stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                              check=False)
        line = done.stdout.decode("utf-8", "replace").split("\n")[0].strip()
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"unknown ({compiler}: {getattr(e, 'strerror', None) or e})"
    return line or f"unknown ({compiler} --version printed nothing)"


def _sysroot(cache: Dict[str, str], source: Path) -> Dict[str, Optional[str]]:
    """What the program was compiled and linked against: the committed API-19 headers and the
    runtimes' recorded inputs for a build here, the NDK's own revision for an NDK build."""
    if cache.get("ANDROID_DEVICE_SYSROOT"):
        runtime = Path(cache.get("ANDROID_DEVICE_RESOURCE_DIR", "")).parent
        try:
            inputs = hashlib.sha256((runtime / "BUILD-INPUTS").read_bytes()).hexdigest()
        except OSError:
            inputs = None
        return {"kind": "device-platform", "headers": PLATFORM_HEADERS,
                "headers_git_tree": _git(source, "rev-parse", f"HEAD:{PLATFORM_HEADERS}"),
                "runtime_inputs_sha256": inputs}
    toolchain = cache.get("CMAKE_TOOLCHAIN_FILE", "")
    if toolchain.endswith("build/cmake/android.toolchain.cmake"):
        ndk = Path(toolchain).parents[2]
        revision = None
        try:
            found = re.search(r"^Pkg\.Revision\s*=\s*(\S+)", (ndk / "source.properties").read_text(), re.MULTILINE)
            revision = found.group(1) if found else None
        except (OSError, UnicodeDecodeError):
            pass
        return {"kind": "ndk", "ndk": str(ndk), "revision": revision}
    return {"kind": "unknown", "toolchain": toolchain or None}


def describe(binary: Path, build_tree: Path, profile: Profile, made_by: str) -> dict:
    """The manifest of `binary`, built in `build_tree` with `profile`; refused when the tree was
    configured with other settings than the profile's."""
    settings = built_settings(build_tree)
    for name in PROFILE_SETTINGS:
        if settings[name] != profile.values[name]:
            raise PathFailure(f"{build_tree} was configured with other settings than {profile.path} ({name} is "
                              f"'{settings[name]}' there, '{profile.values[name]}' in the profile): build with this "
                              "profile first")
    data = binary.read_bytes()
    # The program keeps the seven text settings as strings: their bytes show that this binary, not
    # only its build tree, was built with them. (The source size is a number and cannot be found.)
    for name in PROFILE_SETTINGS:
        if name != "PREFLIGHT_SOURCE_SIZE" and settings[name].encode("utf-8") not in data:
            raise PathFailure(f"{binary} does not hold {name} '{settings[name]}': it was not built in {build_tree}; "
                              "build it there with this profile")
    cache = _cache(build_tree)
    source = Path(cache.get("CMAKE_HOME_DIRECTORY") or REPO)
    status = _git(source, "status", "--porcelain", "--untracked-files=no")
    digest, size = hashlib.sha256(data).hexdigest(), len(data)
    return {
        "format": FORMAT,
        "made_by": made_by,
        "binary": {"name": binary.name, "sha256": digest, "size": size},
        "settings": settings,
        "commit": _git(source, "rev-parse", "HEAD"),
        "tree_clean": None if status is None else status == "",
        "profile": {"path": str(profile.path), "sha256": profile.sha256},
        "release_sha256": profile.release_sha256,
        "compiler": _compiler(cache),
        "sysroot": _sysroot(cache, source),
    }


def write(binary: Path, manifest: dict, out: Optional[Path] = None) -> Path:
    out = out or manifest_path(binary)
    write_atomically(out, (json.dumps(manifest, indent=2) + "\n").encode("ascii"))
    return out


def parse(data: bytes, origin) -> dict:
    """A manifest this command wrote, checked for the fields a run relies on."""
    try:
        manifest = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise PathFailure(f"{origin} is not a manifest ({e}): build again")
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        raise PathFailure(f"{origin} is not a manifest of format {FORMAT}: build again")
    binary, settings = manifest.get("binary"), manifest.get("settings")
    well_formed = (isinstance(binary, dict) and isinstance(settings, dict)
                   and isinstance(binary.get("sha256"), str) and _SHA256.fullmatch(binary["sha256"])
                   and type(binary.get("size")) is int
                   and all(isinstance(settings.get(n), str) for n in PROFILE_SETTINGS))
    if not well_formed:
        raise PathFailure(f"{origin} lacks the binary's digest and size or one of the eight settings: build again")
    return manifest


def check(binary: Path, manifest_file: Path, profile: Profile) -> Tuple[dict, bytes]:
    """The manifest and its bytes when `binary` is the one it describes and its settings are the
    profile's; otherwise the reason to build again."""
    try:
        data = manifest_file.read_bytes()
    except FileNotFoundError:
        raise PathFailure(f"no manifest for {binary} ({manifest_file}): build again; for a binary built elsewhere, "
                          f"write one with: ota-preflight-adb manifest --binary {binary} --profile PROFILE")
    except OSError as e:
        raise PathFailure(f"cannot read the manifest {manifest_file}: {e.strerror}")
    manifest = parse(data, manifest_file)
    digest, size = sha256_file(binary)
    if (digest, size) != (manifest["binary"]["sha256"], manifest["binary"]["size"]):
        raise PathFailure(f"{binary} is not the binary its manifest describes (sha256 {digest}, {size} bytes; the "
                          f"manifest's {manifest['binary']['sha256']}, {manifest['binary']['size']} bytes): "
                          "build again")
    for name in PROFILE_SETTINGS:
        if manifest["settings"][name] != profile.values[name]:
            raise PathFailure(f"{binary}: built with other settings than the profile: build again ({name} is "
                              f"'{manifest['settings'][name]}' in its manifest, '{profile.values[name]}' in "
                              f"{profile.path})")
    return manifest, data


def summary_line(manifest: dict) -> str:
    """Binary, commit and release at a glance."""
    binary = manifest["binary"]
    commit = manifest.get("commit")
    clean = manifest.get("tree_clean")
    state = "clean" if clean else "with uncommitted changes" if clean is False else "cleanliness unknown"
    commit_text = f"commit {commit[:12]} ({state})" if isinstance(commit, str) else "commit unknown"
    release = manifest.get("release_sha256")
    release_text = f"release sha256 {release}" if isinstance(release, str) else "release file not recorded"
    later = ", manifest written after the build" if manifest.get("made_by") == "manifest" else ""
    return f"binary    sha256 {binary['sha256']} ({binary['size']} bytes), {commit_text}, {release_text}{later}"
