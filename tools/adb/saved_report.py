"""A run's saved report: the program's line byte for byte, its status, the profile and the binary's
manifest it was judged against, what was asked of which device and when, and the digests of all
of them (SHA256SUMS, in the form `sha256sum -c` reads), so that `show` displays a report only as
it was saved.
"""

import hashlib
import json
import re
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Sequence

import build_manifest
import run_report
from device_link import PathFailure, serial_dir_name
from device_profile import PROFILE_SETTINGS, parse_profile

REPORT_FILE = "report.json"  # the program's standard output, byte for byte
STATUS_FILE = "status"  # its exit status as the device's shell wrote it
PROFILE_FILE = "profile.cmake"  # the profile the binary was built from, for the expected digests
MANIFEST_FILE = "manifest.json"  # the binary's manifest
RUN_FILE = "run.json"  # the device, its boot, the time and the request
INDEX_FILE = "SHA256SUMS"
SAVED = (REPORT_FILE, STATUS_FILE, PROFILE_FILE, MANIFEST_FILE, RUN_FILE)
_INDEX_LINE = re.compile(r"([0-9a-f]{64})  ([a-z0-9.]+)")


def new_report_dir(base: Path, serial: str, suffix: str = "") -> Path:
    """A fresh directory named by the device and the UTC time, never one an earlier run wrote."""
    stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
    base.mkdir(parents=True, exist_ok=True)
    for n in range(1, 1000):
        where = base / f"{serial_dir_name(serial)}-{stamp}{'' if n == 1 else f'-{n}'}{suffix}"
        try:
            where.mkdir()
            return where
        except FileExistsError:
            continue
    raise PathFailure(f"cannot name a new report directory in {base}")


def save_unjudged(base: Path, serial: str, pulled: Dict[str, bytes]) -> Path:
    """What came back without a verdict, kept as it came for whoever looks into why."""
    where = new_report_dir(base, serial, "-no-verdict")
    for name, data in pulled.items():
        (where / name).write_bytes(data)
    return where


def save(base: Path, serial: str, stdout: bytes, status: bytes, profile: bytes, manifest: bytes,
         run: dict) -> Path:
    files = {REPORT_FILE: stdout, STATUS_FILE: status, PROFILE_FILE: profile, MANIFEST_FILE: manifest,
             RUN_FILE: (json.dumps(run, indent=2) + "\n").encode("utf-8")}
    where = new_report_dir(base, serial)
    for name, data in files.items():
        (where / name).write_bytes(data)
    # Written last: a report without its index was never complete.
    index = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n" for name, data in sorted(files.items()))
    (where / INDEX_FILE).write_text(index, encoding="ascii")
    return where


def run_record(serial: str, model: str, boot_id: str, request: Sequence[str], binary_sha256: str) -> dict:
    return {"device": serial, "model": model, "boot_id": boot_id,
            "time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "request": list(request),
            "binary_sha256": binary_sha256}


@dataclass
class Saved:
    where: Path
    verdict: run_report.Verdict
    profile: Dict[str, str]
    manifest: dict
    run: dict

    def heading(self) -> str:
        run = self.run
        return (f"report    {run['device']}, boot id {run['boot_id']}, {run['time']}, "
                f"binary sha256 {self.manifest['binary']['sha256']}")

    def lines(self) -> List[str]:
        return ([self.heading(), build_manifest.summary_line(self.manifest)]
                + run_report.summary(self.verdict, self.profile))


def _parse_index(text: str):
    """Each file's recorded digest, or None when the index is not whole."""
    if not text.endswith("\n"):
        return None
    recorded = {}
    for line in text[:-1].split("\n"):
        match = _INDEX_LINE.fullmatch(line)
        if not match or match.group(2) in recorded:
            return None
        recorded[match.group(2)] = match.group(1)
    return recorded


def load(path: str) -> Saved:
    """A saved report directory (or its report.json), every file as it was saved."""
    where = Path(path)
    if where.is_file():
        where = where.parent
    try:
        index = (where / INDEX_FILE).read_bytes()
    except OSError as e:
        raise PathFailure(f"{where} is not a report this command saved (no {INDEX_FILE}: {e.strerror}): give a "
                          "directory that run wrote")
    recorded = _parse_index(index.decode("ascii", "replace"))
    if recorded is None:
        raise PathFailure(f"{where / INDEX_FILE} is damaged: the report cannot be trusted")
    if PROFILE_FILE not in recorded or not (where / PROFILE_FILE).is_file():
        raise PathFailure(f"{where}: its profile is missing: the report cannot be judged")
    if set(recorded) != set(SAVED):
        raise PathFailure(f"{where / INDEX_FILE} lists {', '.join(sorted(recorded))}, not the files of a report")
    data = {}
    for name in SAVED:
        try:
            data[name] = (where / name).read_bytes()
        except OSError as e:
            raise PathFailure(f"{where / name} is unreadable ({e.strerror}): the report is incomplete")
        digest = hashlib.sha256(data[name]).hexdigest()
        if digest != recorded[name]:
            raise PathFailure(f"{where / name} was altered or truncated since it was saved (sha256 {digest}, "
                              f"saved as {recorded[name]})")
    verdict = run_report.check_outputs(data[REPORT_FILE], b"", data[STATUS_FILE])
    try:
        profile = parse_profile(data[PROFILE_FILE].decode("utf-8"))
        run = json.loads(data[RUN_FILE].decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise PathFailure(f"{where} holds a profile or {RUN_FILE} that cannot be read ({e})")
    if any(n not in profile for n in PROFILE_SETTINGS):
        raise PathFailure(f"{where / PROFILE_FILE} does not set all eight settings: the report cannot be judged")
    if not isinstance(run, dict) or not all(isinstance(run.get(k), str) for k in ("device", "boot_id", "time")) \
            or not isinstance(run.get("request"), list) or not all(isinstance(a, str) for a in run["request"]):
        raise PathFailure(f"{where / RUN_FILE} does not name the device, its boot, the time and the request")
    manifest = build_manifest.parse(data[MANIFEST_FILE], where / MANIFEST_FILE)
    run_report.check_answer(verdict, run["request"], profile)
    return Saved(where, verdict, profile, manifest, run)
