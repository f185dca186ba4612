"""What a device run gave back: the checks of the pulled files against the program's contract and
against the request, and the summary a person reads.

The program's contract: exactly one line on standard output, a report (exit 0 or 2) or a rejection
(exit 3) valid against docs/schema, and nothing ever on standard error. Anything else means the path
to the device broke, and no verdict may be read from it. A valid line is a verdict only on what was
asked: the mode, the files and the built-in header digests must be the request's and the profile's.
"""

import json
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence

from device_link import PathFailure

REPO = Path(__file__).resolve().parents[2]
SOURCE_PATH = "/system/bin/archivemanager"
GUARDED = (SOURCE_PATH, "/system/bin/alertmanager", "/system/bin/preinstall.sh")
STORE_STEPS = ("open", "begin", "mark_aborted", "cleanup")

STATUS_OF_EXIT = {0: "passed", 2: "failed_preserved", 3: "rejected_or_preserved"}

# Loading jsonschema costs a large part of a second: it is loaded beside the first adb calls.
_validators = {}
_loader_lock = threading.Lock()
_loader = None


def _load_validators() -> None:
    try:
        import jsonschema  # Debian's python3-jsonschema

        for name in ("report", "rejection"):
            schema = json.loads((REPO / "docs" / "schema" / f"{name}.schema.json").read_text(encoding="utf-8"))
            _validators[name] = jsonschema.Draft202012Validator(schema)
    except Exception as e:  # said by whoever needs them, as one line
        _validators["error"] = f"{type(e).__name__}: {e}"


def preload() -> None:
    """Starts loading the schemas in the background (once). The thread is not a daemon: the
    interpreter finishes it before it exits, whatever the command's outcome."""
    global _loader
    with _loader_lock:
        if _loader is None:
            _loader = threading.Thread(target=_load_validators)
            _loader.start()


def _validator(name: str):
    preload()
    _loader.join()
    if name not in _validators:
        raise PathFailure(f"cannot load the schemas in docs/schema ({_validators.get('error')}): install Debian's "
                          "python3-jsonschema (bash scripts/install-deps.sh)")
    return _validators[name]


@dataclass
class Verdict:
    status: int  # the program's exit status: 0, 2 or 3
    document: dict  # the one line, parsed


def _no_duplicate_keys(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError("a key appears twice")
    return dict(pairs)


def _reject_constant(name):
    raise ValueError(f"{name} is not JSON")


def parse_status(raw: bytes) -> int:
    """The status file holds what the device's shell wrote for $?: decimal digits and a line feed."""
    text = raw.decode("ascii", "replace")
    if not text.endswith("\n") or not text[:-1].isdigit() or len(text) > 5:
        raise PathFailure(f"the exit status file holds {raw[:40]!r}, not a status: the device shell did not finish "
                          "the run (run again with --keep and look on the device)")
    return int(text[:-1])


def check_outputs(stdout: bytes, stderr: bytes, status_raw: bytes) -> Verdict:
    """The pulled files against the program's contract; a PathFailure says what broke it."""
    status = parse_status(status_raw)
    if status not in STATUS_OF_EXIT:
        raise PathFailure(f"the program ended with status {status}, not 0, 2 or 3 (killed, or not started: "
                          "127 is 'not found', 126 'cannot execute'): no verdict")
    if stderr:
        shown = stderr[:80].decode("utf-8", "replace").replace("\n", " ").strip()
        raise PathFailure(f"{len(stderr)} bytes on standard error ('{shown}'): the program writes nothing there, "
                          "so something else ran; no verdict")
    if not stdout:
        raise PathFailure(f"no line on standard output (exit status {status}): no verdict")
    if not stdout.endswith(b"\n") or stdout.count(b"\n") != 1:
        lines = stdout.count(b"\n") + (0 if stdout.endswith(b"\n") else 1)
        what = "a line without its line feed" if lines == 1 else f"{lines} lines"
        raise PathFailure(f"standard output holds {what}, not exactly one line (exit status {status}): no verdict")
    body = stdout[:-1]
    if not (body.startswith(b"{") and body.endswith(b"}")) or b"\r" in body:
        # The program prints compact JSON; a carriage return is what a terminal adds on the way.
        raise PathFailure(f"the line on standard output is not the program's compact JSON line "
                          f"('{body[:40].decode('utf-8', 'replace')}...', exit status {status}): no verdict")
    try:
        document = json.loads(body.decode("utf-8"), object_pairs_hook=_no_duplicate_keys,
                              parse_constant=_reject_constant)
    except (UnicodeDecodeError, ValueError) as e:
        raise PathFailure(f"the line on standard output is not JSON ({e}): no verdict")
    validator = _validator("rejection" if status == 3 else "report")
    errors = sorted(validator.iter_errors(document), key=lambda err: list(err.absolute_path))
    if errors:
        where = "/".join(str(p) for p in errors[0].absolute_path) or "the document"
        raise PathFailure(f"the line does not fit docs/schema/{'rejection' if status == 3 else 'report'}.schema.json "
                          f"at {where}: {errors[0].message[:120]} (exit status {status}): no verdict")
    if document.get("status") != STATUS_OF_EXIT[status]:
        raise PathFailure(f"the line says \"{document.get('status')}\" but the exit status is {status}: no verdict")
    return Verdict(status, document)


def describe_request(args: Sequence[str]) -> str:
    return " ".join(args) if args else "preflight"


def check_answer(verdict: Verdict, args: Sequence[str], profile: Dict[str, str]) -> None:
    """A report must answer the request (`args`, the program's arguments) and carry the profile's
    header digests; a rejection is the program's answer to any request."""
    if verdict.status == 3:
        return
    doc = verdict.document
    fixture = list(args) == ["--store-fixture"]
    expected = (args[1],) if list(args[:1]) == ["--stat"] else GUARDED
    paths = tuple(f["path"] for f in doc["files"])
    steps = tuple(s["step"] for s in doc["steps"])
    problem = None
    if doc["fixture_requested"] is not fixture:
        problem = f"\"fixture_requested\":{json.dumps(doc['fixture_requested'])}"
    elif paths != expected or doc["source_after"]["path"] != expected[0]:
        problem = f"its files are {', '.join(paths)}, then {doc['source_after']['path']}"
    elif fixture and (not steps or steps != STORE_STEPS[:len(steps)]):
        problem = f"its store steps are {', '.join(steps) or 'none'}"
    if problem:
        raise PathFailure(f"the line does not answer the request ({describe_request(args)}): {problem}; no verdict")
    for key, name in (("store_header_sha256", "PREFLIGHT_STORE_HEADER_SHA256"),
                      ("workspace_header_sha256", "PREFLIGHT_WORKSPACE_HEADER_SHA256")):
        if doc[key] != profile[name]:
            raise PathFailure(f"the line's {key} is {doc[key]}, the profile's {profile[name]}: the program that ran "
                              "was not built with this profile; no verdict")


# --- The summary -----------------------------------------------------------------------------------

HINTS = {
    "actual_root_required": "the program did not run as root",
    "exact_sdk19_model_required": "another model or SDK level than the profile's: profile this device",
    "exact_boot_mac_gate0_required": "boot id, eth0 MAC or remount flag differ: run profile and build again",
    "old_bridge_source_mismatch": "/system/bin/archivemanager is not the release's source executable",
    "fixture_private_parent_invalid": "the private parent is missing or not root 0700: run prepare",
    "fixture_intent_consumed_or_unavailable": "this private parent served a fixture run already: "
                                              "remove it on the device and run prepare",
    "fixture_child_already_exists": "a preserved workspace from an earlier run is still in the private parent",
}


def _file_lines(snapshot: dict, expected: Optional[Dict[str, str]]) -> List[str]:
    st = snapshot["stat"]
    head = (f"  {snapshot['path']}  {st['size']} bytes  mode {st['mode']:04o}  owner {st['uid']}:{st['gid']}")
    digest = snapshot["sha256"]
    if expected is None:
        return [head, f"    sha256 {digest}"]
    verdict = []
    verdict.append("= expected" if digest == expected["sha256"] else f"!= expected {expected['sha256']}")
    if str(st["size"]) != expected["size"]:
        verdict.append(f"size != expected {expected['size']}")
    return [head, f"    sha256 {digest} {'; '.join(verdict)}"]


def summary(verdict: Verdict, profile: Optional[Dict[str, str]] = None) -> List[str]:
    """The lines a person reads at a glance: status, the gate, each file with its digest against the
    expected one, the store steps."""
    doc = verdict.document
    lines = [f"status    {doc['status']} (exit {verdict.status})"]
    if verdict.status == 3:
        lines.append(f"refusal   {doc['error']} (errno {doc['errno']})")
        hint = HINTS.get(doc["error"])
        if hint:
            lines.append(f"hint      {hint}")
        return lines
    files = doc["files"]
    if len(files) == 1:  # --stat: one file, checked after the reduced gate
        gate = "reduced gate passed (root, SDK 19, model)"
    else:
        gate = "passed twice (root, SDK 19, model, boot id, eth0 MAC, remount flag 0)"
    lines.append(f"gate      {gate}; uid {doc['uid']} euid {doc['euid']}")
    expected_source = None
    if profile:
        expected_source = {"sha256": profile["PREFLIGHT_SOURCE_SHA256"], "size": profile["PREFLIGHT_SOURCE_SIZE"]}
    lines.append("files")
    for snapshot in files:
        lines += _file_lines(snapshot, expected_source if snapshot["path"] == SOURCE_PATH else None)
    after = doc["source_after"]
    first = files[0]
    same = after["sha256"] == first["sha256"] and all(
        after["stat"][k] == first["stat"][k]
        for k in ("dev", "inode", "uid", "gid", "mode", "nlink", "size", "mtime_sec", "mtime_nsec", "ctime_sec",
                  "ctime_nsec"))
    lines.append(f"after     {after['path']}: {'unchanged' if same else 'CHANGED since the first inspection'}")
    if doc["fixture_requested"]:
        steps = []
        for step in doc["steps"]:
            if step["ok"]:
                steps.append(f"{step['step']} ok")
            else:
                steps.append(f"{step['step']} FAILED ({step['lastOperation']} errno {step['lastOperationErrno']}: "
                             f"{step['error']})")
        removed = "workspace removed" if doc["fixture_removed"] else "workspace LEFT for examination"
        lines.append(f"store     {', '.join(steps) or 'no step'}; {removed}")
    lines.append(f"writes    system {doc['system_writes']}, remount {doc['remount_calls']}, "
                 f"gate {doc['gate_writes']}, signals {doc['process_signals']}")
    return lines
