"""Shared machinery of the fault drivers: the program under strace on a simulated device (one per
worker process, its private parent emptied before every run), the parsed system-call trace, the model of a clean run's calls with the outcome each one's failure
must have, the canonical form of what a run leaves in the private parent, and the output contract.

Which calls are faulted. strace counts injections per system call from the first call after exec,
so the dynamic loader's own openat/read/newfstatat calls count too. The drivers skip past them:
a clean trace is taken first, and only calls from the program's first own call on (the device
gate's getuid) are faulted or killed, each addressed as the Nth call of its system call in that
same trace. The loader and the C runtime start-up before it are never faulted: a failure there
is the loader's (exit 127, message on stderr), not the program's. The sandbox's file contents are
deterministic, so the numbering of a clean trace holds for every faulted run; each faulted run's
own trace is checked to show the injection on exactly the call the model named.

The device build on a device in Android mode runs under qemu-arm, so the traced process is the
emulator and the program's calls are the host calls qemu makes for them. The same rules hold
there with three additions. First, strace counts per thread, and qemu starts a helper thread
(its RCU thread: futex and memory calls only), so the trace keeps the main thread's calls alone
and numbers them as strace does. Second, qemu's own start-up (it calls getuid for the auxiliary
vector) and Android's loader and C library start-up come before the program: the C library maps
the property area /dev/__properties__ before it calls main, so the program's first own call is
the first getuid after the open of that file. Third, in the program's part of the trace qemu adds
an access() before each absolute path it opens (its search for a guest prefix), brk calls for
its own heap and futex calls for its own locks, and bionic adds mprotect and futex calls around
its exit handlers; none is a call the program makes, none is faulted, the model passes over them,
and the crash driver kills at every call but those whose count qemu shares with its own work.
Every call of the program itself is still the Nth call of its system call in the main thread,
exactly as the injection counts it.
"""

from __future__ import annotations

import errno as E
import json
import multiprocessing
import os
import queue
import re
import shutil
import stat
import sys
import traceback
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional

_HERE = os.path.dirname(os.path.abspath(__file__))
_REPO = os.path.abspath(os.path.join(_HERE, "..", ".."))
for _p in (os.path.join(_REPO, "tools", "simdevice"), os.path.join(_REPO, "tests", "support")):
    if _p not in sys.path:
        sys.path.insert(0, _p)

import preflight_e2e  # noqa: E402  (output contract: key orders and the JSON Schemas)
import simdevice  # noqa: E402
from simdevice import PRIVATE_PARENT, SOURCE_PATH  # noqa: E402

SKIP = 77  # CTest's SKIP_RETURN_CODE for these drivers
TRACE_DIR = "/faults"
TRACE_FILE = TRACE_DIR + "/trace"
PROBE_DEVICE_PATH = "/simdevice/recovery-probe"
WORKSPACE = PRIVATE_PARENT + "/store-fixture-r3"
INTENT_NAME = "store-fixture.intent.v1"
MODES = {"preflight": [], "stat": ["--stat", SOURCE_PATH], "fixture": ["--store-fixture"]}

# The system calls whose failure the program has to handle; everything else in the trace (close,
# mmap, fcntl, the id calls...) is passed over when the model walks a clean trace.
FAULTABLE = ("openat", "read", "write", "newfstatat", "fstatfs", "fgetxattr", "mkdirat", "unlinkat",
             "renameat", "fsync", "flock", "getdents64")
NEUTRAL = ("close", "getuid", "geteuid", "getegid", "fcntl", "brk", "mmap", "munmap", "exit_group", "lseek")
# Calls qemu-arm and Android's C library make on their own inside the program's part of the trace.
EMULATION_NEUTRAL = ("access", "mprotect", "futex")
# Of those and the neutral calls, the ones whose count qemu-arm shares with its own work: its search
# for a guest prefix before an absolute open, its own heap (the program's heap is guest memory that
# qemu maps), and its own locks (their futex calls count with the C library's). How many of them
# come before a given point of the program differs from run to run, so "the Nth brk" names no
# fixed point of the program: the crash driver never kills there.
EMULATOR_OWN = ("access", "brk", "futex")
PROPERTY_AREA_OPEN = '"/dev/__properties__"'


def strace_wrapper(inject: Optional[str] = None) -> List[str]:
    # -o keeps strace's output out of the program's standard error; -qq and signal=none keep
    # attach, exit and signal lines out of the trace; -s makes record and intent writes whole.
    cmd = ["strace", "-f", "-qq", "-e", "signal=none", "-s", "4096", "-o", TRACE_FILE]
    if inject:
        cmd += ["-e", inject]
    return cmd


# ---------------------------------------------------------------------------------------------
# Settings and environment.


def load_settings() -> dict:
    """The build's product settings (passed by CTest), checked against this boot's device. A driver
    run without them fails: it is no skip, since nothing was checked."""
    import unittest

    try:
        return preflight_e2e.build_settings()
    except unittest.SkipTest as e:
        raise SystemExit(f"cannot run: {e}") from None


def require_root_or_skip() -> None:
    if os.geteuid() != 0:
        print("skipped: the simulated device needs root (namespaces, mounts, chroot)")
        sys.exit(SKIP)
    if shutil.which("strace", path="/usr/bin") is None:
        # Not a skip: scripts/install-deps.sh installs it, so its absence is a broken setup.
        raise SystemExit("strace not found in /usr/bin (Debian package strace)")


def errno_name(value: int) -> str:
    return E.errorcode.get(value, str(value))


# ---------------------------------------------------------------------------------------------
# strace output.


@dataclass
class Call:
    seq: int  # position in the whole trace, from 0
    name: str
    args: List[str]  # raw argument texts as strace printed them
    ret: str  # raw return value ("3", "-1", "?")
    err: Optional[str]  # errno name when ret is -1
    injected: bool
    raw: str
    nth: int = 0  # 1-based occurrence of this system call in the trace (strace's when=N)

    def fd(self, index: int = 0) -> str:
        return self.args[index]

    def text(self, index: int) -> bytes:
        """A string argument, decoded from strace's C escapes."""
        return decode_c_string(self.args[index])

    @property
    def ok(self) -> bool:
        return self.ret not in ("-1", "?")

    def same_call(self, other: "Call") -> bool:
        return self.name == other.name and self.args == other.args


def decode_c_string(arg: str) -> bytes:
    if not arg.startswith('"'):
        raise ValueError(f"not a string argument: {arg}")
    out = bytearray()
    i = 1
    while i < len(arg):
        c = arg[i]
        if c == '"':
            return bytes(out)
        if c != "\\":
            out += c.encode("latin-1")
            i += 1
            continue
        n = arg[i + 1]
        simple = {"n": 10, "t": 9, "v": 11, "f": 12, "r": 13, '"': 34, "\\": 92}
        if n in simple:
            out.append(simple[n])
            i += 2
        elif n == "x":
            out.append(int(arg[i + 2:i + 4], 16))
            i += 4
        else:
            digits = re.match(r"[0-7]{1,3}", arg[i + 1:]).group(0)
            out.append(int(digits, 8))
            i += 1 + len(digits)
    raise ValueError(f"unterminated string argument: {arg}")


_LINE = re.compile(r"^(\d+)\s+([a-z_0-9]+)\((.*)$")
_UNFINISHED = " <unfinished ...>"
_RESUMED = re.compile(r"^(\d+)\s+<\.\.\. ([a-z_0-9]+) resumed>(.*)$")


def _split_call(rest: str):
    """Splits `args) = result` at the top-level closing parenthesis, minding strings."""
    args, current, depth, i, in_string = [], "", 0, 0, False
    while i < len(rest):
        c = rest[i]
        if in_string:
            current += c
            if c == "\\":
                current += rest[i + 1]
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
            current += c
        elif c in "([{":
            depth += 1
            current += c
        elif c in ")]}":
            if depth == 0:
                if current.strip():
                    args.append(current.strip())
                return args, rest[i + 1:]
            depth -= 1
            current += c
        elif c == "," and depth == 0:
            args.append(current.strip())
            current = ""
        else:
            current += c
        i += 1
    raise ValueError(f"unbalanced call: {rest}")


# Arguments that identify a call: pointers and buffers (which strace prints differently for a
# failed call) are left out.
IDENTITY_ARGS = {
    "openat": (0, 1, 2), "read": (0, 2), "write": (0, 2), "newfstatat": (0, 1, 3), "fstatfs": (0,),
    "fgetxattr": (0, 1, 3), "mkdirat": (0, 1, 2), "unlinkat": (0, 1, 2), "renameat": (0, 1, 2, 3),
    "fsync": (0,), "flock": (0, 1), "getdents64": (0, 2),
}
_POINTER = re.compile(r"0x[0-9a-f]+")


def identity(call: Call) -> tuple:
    """What makes two calls of two runs the same call."""
    if call.name == "write" and call.args[0] == "1":
        return ("write", "1")  # the report's length varies with the times it shows
    if call.name in IDENTITY_ARGS:
        return (call.name,) + tuple(call.args[i] if i < len(call.args) else None for i in IDENTITY_ARGS[call.name])
    return (call.name,) + tuple(_POINTER.sub("0x?", a) for a in call.args)


def _main_thread_lines(text: str) -> List[str]:
    """The lines of the first traced thread (the process started), each call on one line: a call
    another thread interrupted ("<unfinished ...>", then "<... NAME resumed>") is joined again.
    A call still unfinished when the trace ends (killed on entry) keeps its first half."""
    lines: List[str] = []
    main = None
    pending: Optional[int] = None
    for line in text.splitlines():
        pid = line.split(" ", 1)[0]
        if main is None and pid.isdigit():
            main = pid
        if pid != main:
            continue
        resumed = _RESUMED.match(line)
        if resumed and pending is not None:
            lines[pending] = lines[pending][:-len(_UNFINISHED)] + resumed.group(3)
            pending = None
            continue
        if line.endswith(_UNFINISHED) and _LINE.match(line):
            pending = len(lines)
        lines.append(line)
    return lines


def parse_trace(text: str) -> List[Call]:
    calls: List[Call] = []
    counts: Dict[str, int] = {}
    for line in _main_thread_lines(text):
        m = _LINE.match(line)
        if not m:
            continue  # "+++ killed by SIGKILL +++" and the like
        name = m.group(2)
        counts[name] = counts.get(name, 0) + 1
        if line.endswith(_UNFINISHED):
            # Killed on entry while another thread's line came between: no result was printed.
            args = _split_call(m.group(3)[:-len(_UNFINISHED)] + ")")[0]
            calls.append(Call(len(calls), name, args, "?", None, False, line, counts[name]))
            continue
        args, tail = _split_call(m.group(3))
        result = tail.strip()
        if not result.startswith("="):
            raise ValueError(f"unexpected trace line: {line}")
        fields = result[1:].split()
        ret = fields[0] if fields else "?"
        err = fields[1] if ret == "-1" and len(fields) > 1 else None
        calls.append(Call(len(calls), name, args, ret, err, "(INJECTED)" in result, line, counts[name]))
    return calls


def _opens_property_area(call: Call) -> bool:
    return call.name == "openat" and call.args[1:2] == [PROPERTY_AREA_OPEN]


def on_android(calls: List[Call]) -> bool:
    """Whether the trace is of the device build on Android's C library (which maps the property
    area at start-up)."""
    return any(_opens_property_area(c) for c in calls)


def program_start(calls: List[Call]) -> int:
    """Index of the program's first own call: the device gate's getuid (on Android's C library,
    the first after the start-up's open of the property area)."""
    after = 0
    for c in calls:
        if _opens_property_area(c):
            after = c.seq
            break
    for c in calls[after:]:
        if c.name == "getuid":
            return c.seq
    raise ValueError("no getuid in the trace: the program never reached its device gate")


# ---------------------------------------------------------------------------------------------
# What a run leaves in the private parent, in canonical form.


def record_text(settings: dict, transaction_id: str, phase: str) -> bytes:
    return "".join(line + "\n" for line in [
        "ota-backup-v1", transaction_id, SOURCE_PATH, settings["PREFLIGHT_SOURCE_SHA256"],
        settings["PREFLIGHT_TARGET_SHA256"], phase]).encode()


def intent_text(settings: dict) -> bytes:
    members = [
        ("schema", "velmor417-store-fixture-intent-v1"),
        ("transaction", "velmor417-store-fixture-r3-20261016"),
        ("source", SOURCE_PATH),
        ("source_sha256", settings["PREFLIGHT_SOURCE_SHA256"]),
        ("target_sha256", settings["PREFLIGHT_TARGET_SHA256"]),
        ("boot_id", settings["PREFLIGHT_EXPECTED_BOOT_ID"]),
        ("store_header_sha256", settings["PREFLIGHT_STORE_HEADER_SHA256"]),
    ]
    return ("{" + ",".join(f'"{k}":"{v}"' for k, v in members) + "}\n").encode()


_ID = re.compile(rb"ota-backup-v1\n([0-9a-f]{32})\n")
WRITTEN_PHASES = ("prepared", "aborted")


def describe_record(data: bytes, settings: dict, ids: set) -> str:
    """'=phase' for a complete record the program writes, '~' for a strict prefix of one (the
    empty file included), '!' for anything else. The identity found is added to `ids`."""
    m = _ID.match(data)
    if m is None:
        # Too short to hold a whole identity line: only the header and hex digits can be judged.
        head = b"ota-backup-v1\n"
        if len(data) < len(head) + 33 and head.startswith(data[:len(head)]) and all(
                ch in b"0123456789abcdef" for ch in data[len(head):]):
            return "~"
        return "!"
    tid = m.group(1).decode()
    ids.add(tid)
    for phase in WRITTEN_PHASES:
        if data == record_text(settings, tid, phase):
            return "=" + phase
    for phase in WRITTEN_PHASES:
        full = record_text(settings, tid, phase)
        if len(data) < len(full) and full.startswith(data):
            return "~"
    return "!"


def canonical_state(root: str, settings: dict, owner: int = 0) -> str:
    """The private parent's content as one sorted line, e.g.
    'intent ws/ ws/.reclaim.lock ws/active/ ws/active/record=prepared'. "ws" stands for the
    fixture workspace; "intent~" is a strict prefix of the intent line; '!' marks anything
    the program never writes (wrong content, owner, mode, link count or type). `owner`: the host's
    id of the device's root."""
    entries: List[str] = []
    ids: set = set()
    intent = intent_text(settings)

    def walk(host_dir: str, rel: str) -> None:
        for name in sorted(os.listdir(host_dir)):
            host = os.path.join(host_dir, name)
            shown = "ws" if rel == "" and name == "store-fixture-r3" else name
            path = rel + shown
            st = os.lstat(host)
            if stat.S_ISDIR(st.st_mode):
                ok = stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == owner
                entries.append(path + "/" + ("" if ok else "!meta"))
                walk(host, path + "/")
                continue
            if not stat.S_ISREG(st.st_mode):
                entries.append(path + "!type")
                continue
            meta = "" if (stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == owner and st.st_nlink == 1) else "!meta"
            with open(host, "rb") as f:
                data = f.read()
            if path == INTENT_NAME:
                desc = "" if data == intent else "~" if intent.startswith(data) else "!"
            elif path == "ws/.reclaim.lock":
                desc = "" if data == b"" else "!"
            elif path in ("ws/active/record", "ws/active/record.pending"):
                desc = describe_record(data, settings, ids)
                if path.endswith("/record") and desc != "=prepared" and desc != "=aborted":
                    desc = "!partial" if desc == "~" else desc
            else:
                desc = "!unknown"
            entries.append("intent" + desc + meta if path == INTENT_NAME else path + desc + meta)

    walk(root, "")
    if len(ids) > 1:
        entries.append("!ids-differ")
    return " ".join(sorted(entries))


# ---------------------------------------------------------------------------------------------
# One sandboxed run.


@dataclass
class RunOutcome:
    status: int
    stdout: bytes
    stderr: bytes
    trace: List[Call]
    state: str
    system_unchanged: bool
    data_unchanged: bool
    written_ids: List[str]
    probe: Optional[dict] = None
    probe_raw: bytes = b""
    probe_stderr: bytes = b""
    state_after_probe: Optional[str] = None
    repeats: int = 0  # runs discarded because their start-up differed from the clean run's


class _Bench:
    """The simulated device of one worker process, reused from case to case. The program writes
    only inside the private parent, so emptying it restores the device; /system and the rest of
    /data are compared with their pristine listings after every run, and a device whose
    listings changed is torn down and built afresh."""

    device: Optional[simdevice.SimDevice] = None
    system: dict = {}
    data: dict = {}
    probe: Optional[str] = None

    @classmethod
    def get(cls, size: int, binary: str) -> simdevice.SimDevice:
        if cls.device is None:
            dev = simdevice.SimDevice(source_size=size, android=preflight_e2e.is_device_build(binary))
            dev.build()
            # The tracer runs inside as the device's root.
            dev.mkdir(TRACE_DIR, 0o700)
            cls.device, cls.probe = dev, None
            cls.system, cls.data = dev.listing("/system"), cls.data_outside_parent(dev)
        return cls.device

    @staticmethod
    def data_outside_parent(dev) -> dict:
        prefix = os.path.basename(PRIVATE_PARENT) + "/"
        return {k: v for k, v in dev.listing("/data").items() if not k.startswith(prefix)}

    @classmethod
    def reset(cls) -> None:
        dev = cls.device
        parent = dev.host_path(PRIVATE_PARENT)
        for name in os.listdir(parent):
            path = os.path.join(parent, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        st = dev.stat(PRIVATE_PARENT)
        if not stat.S_ISDIR(st.st_mode) or stat.S_IMODE(st.st_mode) != 0o700 or st.st_uid != 0 or st.st_gid != 0:
            raise RuntimeError("the private parent itself was changed")
        if os.path.lexists(dev.host_path(TRACE_FILE)):
            os.unlink(dev.host_path(TRACE_FILE))

    @classmethod
    def discard(cls) -> None:
        if cls.device is not None:
            cls.device.close()
        cls.device = None


def close_worker_device() -> None:
    _Bench.discard()


def start_up_counts(calls: List[Call]) -> Dict[str, int]:
    """How many calls of each system call come before the program's first own call (all of
    them when the program never got there)."""
    try:
        start = program_start(calls)
    except ValueError:
        start = len(calls)
    counts: Dict[str, int] = {}
    for c in calls[:start]:
        counts[c.name] = counts.get(c.name, 0) + 1
    return counts


# A faulted run is repeated at most this often when its start-up differs from the clean run's.
START_UP_ATTEMPTS = 4


def run_in_device(binary: str, args: List[str], settings: dict, inject: Optional[str] = None,
                  probe: Optional[str] = None, start_up: Optional[tuple] = None) -> RunOutcome:
    """Runs the program once under strace (with `inject`, if given) on this worker's device,
    emptied first, and collects what it printed, its trace, and what it left. With `probe`
    (host path of the recovery probe) the probe then opens, inside the same device, the
    workspace the run left.

    `start_up` (system call name, count) is what the clean run's start-up made of the faulted
    call: a run whose start-up made a different number of them is discarded and repeated, since
    its Nth call is not the call the model named. Under qemu-arm the emulator's own start-up
    depends on the host (the /proc files it reads, its own heap) and, rarely, makes one call more
    or less; the start-up of a native program is fixed and never repeats."""
    for attempt in range(START_UP_ATTEMPTS):
        outcome = _run_once(binary, args, settings, inject, probe)
        outcome.repeats = attempt
        if start_up is None or start_up_counts(outcome.trace).get(start_up[0], 0) == start_up[1]:
            break
    return outcome


def _run_once(binary: str, args: List[str], settings: dict, inject: Optional[str], probe: Optional[str]) -> RunOutcome:
    size = int(settings["PREFLIGHT_SOURCE_SIZE"])
    dev = _Bench.get(size, binary)
    try:
        _Bench.reset()
        result = dev.run_program(binary, args, wrapper=strace_wrapper(inject), timeout=120)
        with open(dev.host_path(TRACE_FILE), encoding="latin-1") as f:
            trace = parse_trace(f.read())
        parent = dev.host_path(PRIVATE_PARENT)
        state = canonical_state(parent, settings, dev.host_id(0))
        written = []
        for c in trace:
            if c.name == "write" and c.args[1].startswith('"ota-backup-v1\\n'):
                m = _ID.match(c.text(1))
                if m:
                    written.append(m.group(1).decode())
        system_unchanged = dev.listing("/system") == _Bench.system
        data_unchanged = _Bench.data_outside_parent(dev) == _Bench.data
        outcome = RunOutcome(result.status, result.stdout, result.stderr, trace, state, system_unchanged,
                             data_unchanged, written)
        if probe is not None and os.path.isdir(dev.host_path(WORKSPACE)):
            if _Bench.probe != probe:
                dev.bind_over(PROBE_DEVICE_PATH, os.path.realpath(probe))
                _Bench.probe = probe
            # The device build's probe is one too: it runs as the program does, under the emulator.
            emulator = simdevice.EMULATOR if dev.android else ()
            r = dev.run([*emulator, PROBE_DEVICE_PATH, "--cleanup", WORKSPACE], timeout=60)
            outcome.probe_raw, outcome.probe_stderr = r.stdout, r.stderr
            try:
                outcome.probe = json.loads(r.stdout)
                outcome.probe["_status"] = r.status
            except ValueError:
                outcome.probe = {"_status": r.status, "_unparsable": True}
            outcome.state_after_probe = canonical_state(parent, settings, dev.host_id(0))
        if not (system_unchanged and data_unchanged):
            _Bench.discard()
        return outcome
    except BaseException:
        _Bench.discard()
        raise


# ---------------------------------------------------------------------------------------------
# The output contract.


def _no_duplicate_keys(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError(f"duplicate key in {keys}")
    return dict(pairs)


def contract_problems(status: int, stdout: bytes, stderr: bytes, allow_empty_stdout: bool = False):
    """Checks one run against the output contract; returns (document or None, problems)."""
    problems = []
    if status not in (0, 2, 3):
        problems.append(f"exit status {status} (a crash or a signal; 0, 2 or 3 expected)")
    if stderr:
        problems.append(f"standard error not empty: {stderr[:300]!r}")
    if allow_empty_stdout and stdout == b"":
        return None, problems
    if not (stdout.endswith(b"\n") and stdout.count(b"\n") == 1):
        problems.append(f"not exactly one line on standard output: {stdout[:300]!r}")
        return None, problems
    try:
        line = stdout[:-1].decode("utf-8")
        doc = json.loads(line, object_pairs_hook=_no_duplicate_keys)
    except ValueError as e:
        problems.append(f"standard output is not one JSON object: {e}: {stdout[:300]!r}")
        return None, problems
    if line != json.dumps(doc, separators=(",", ":"), ensure_ascii=False):
        problems.append("the line is not compact JSON")
    try:
        if status == 3:
            if list(doc) != preflight_e2e.REJECTION_KEYS:
                problems.append(f"rejection keys {list(doc)}")
            preflight_e2e.REJECTION_SCHEMA.validate(doc)
        elif status in (0, 2):
            if list(doc) != preflight_e2e.REPORT_KEYS:
                problems.append(f"report keys {list(doc)}")
            for snapshot in doc.get("files", []) + [doc.get("source_after", {})]:
                if list(snapshot) != preflight_e2e.SNAPSHOT_KEYS:
                    problems.append(f"snapshot keys {list(snapshot)}")
            for step in doc.get("steps", []):
                if list(step) != preflight_e2e.STEP_KEYS:
                    problems.append(f"step keys {list(step)}")
            preflight_e2e.REPORT_SCHEMA.validate(doc)
            expected = "passed" if status == 0 else "failed_preserved"
            if doc.get("status") != expected:
                problems.append(f"exit status {status} but report status {doc.get('status')!r}")
    except Exception as e:  # jsonschema.ValidationError
        problems.append(f"schema: {str(e).splitlines()[0]}")
    return doc, problems


def normalised(doc: dict) -> dict:
    """A report without the values that differ between two devices (device number, times)."""
    doc = json.loads(json.dumps(doc))
    for snapshot in doc.get("files", []) + ([doc["source_after"]] if "source_after" in doc else []):
        for key in list(snapshot["stat"]):
            if key == "dev" or key.endswith("_sec") or key.endswith("_nsec"):
                del snapshot["stat"][key]
    return doc


# ---------------------------------------------------------------------------------------------
# The model of a clean run: every faultable call, in order, with the outcome its failure has.


@dataclass
class Expect:
    """What a run whose faulted call fails with errno `err` must show.

    kind: "rejected" (exit 3, `error` and, when not None, `errno` in the document);
    "step_failed" (exit 2, report "failed_preserved", `steps` exactly); "absorbed" (the report of
    the clean run, the fault retried or tolerated); "label" (the clean report with one snapshot's
    label query showing the errno); "stdout_lost" (the report's write failed: nothing more printed,
    exit status 3). `left`: the canonical private-parent state; None means the state the
    clean run had reached right before the faulted call."""

    kind: str
    error: Optional[str] = None
    errno: Optional[int] = None
    steps: Optional[list] = None
    label_at: Optional[tuple] = None
    left: Optional[str] = None


@dataclass
class Site:
    call: Call
    stage: str
    role: str
    outcome: Callable[[int], Expect]
    eintr_retried: bool
    state_before: str
    # A store step whose errno field an EINTR retried here shows: the step's last failing
    # call (the fixture records errno as the step's calls left it).
    eintr_step: Optional[str] = None


class FlowError(Exception):
    pass


CLEAN_STEP = {"ok": True, "errno": E.ENOENT, "lastOperation": "none", "lastOperationErrno": 0, "error": ""}


class Flow:
    """Walks the program's part of a clean trace along the algorithms the program follows and
    records one Site per faultable call. A call the walk does not expect stops it: the model
    must know every call that can fail."""

    def __init__(self, calls: List[Call], mode: str):
        start = program_start(calls)
        self.start = start
        self.calls = calls[start:]
        self.mode = mode
        self.android = on_android(calls)
        self.neutral = NEUTRAL + (EMULATION_NEUTRAL if self.android else ())
        self.i = 0
        self.sites: List[Site] = []
        self.state: Dict[str, str] = {}
        self.stage = ""
        self.steps: List[dict] = []

        if mode == "stat":
            self.gate("gate1", boot=False)
            self.inspect("first", SOURCE_PATH, ("files", 0))
            self.inspect("final", SOURCE_PATH, ("source_after",))
        else:
            self.gate("gate1", boot=True)
            self.inspect("first", SOURCE_PATH, ("files", 0))
            self.inspect("alertmanager", simdevice.ALERTMANAGER_PATH, ("files", 1))
            self.inspect("preinstall", simdevice.PREINSTALL_PATH, ("files", 2))
            if mode == "fixture":
                self.fixture()
            self.inspect("final", SOURCE_PATH, ("source_after",))
            self.gate("gate2", boot=True)
        self.report()
        rest = [c for c in self.calls[self.i:] if c.name not in self.neutral]
        if rest:
            raise FlowError(f"calls after the report: {[c.raw for c in rest]}")

    # -- walking ---------------------------------------------------------------------------

    def state_text(self) -> str:
        return " ".join(sorted(self.state.values()))

    def take(self, name: str, what: str, check: Callable[[Call], bool] = lambda c: True) -> Call:
        while self.i < len(self.calls) and self.calls[self.i].name in self.neutral:
            self.i += 1
        if self.i >= len(self.calls):
            raise FlowError(f"trace ended; expected {what} ({name})")
        c = self.calls[self.i]
        self.i += 1
        if c.name != name or not check(c):
            raise FlowError(f"{self.stage}: expected {what} ({name}), found: {c.raw}")
        return c

    def site(self, c: Call, role: str, outcome: Callable[[int], Expect], eintr: bool = False) -> Call:
        self.sites.append(Site(c, self.stage, role, outcome, eintr, self.state_text()))
        return c

    @staticmethod
    def reject(code: str, errno_fixed: Optional[int] = None, errno_from_call: bool = True):
        def outcome(err: int) -> Expect:
            return Expect("rejected", error=code, errno=errno_fixed if errno_fixed is not None
                          else (err if errno_from_call else None))
        return outcome

    def read_loop(self, fd: str, role: str, outcome) -> None:
        while True:
            c = self.take("read", role, lambda c: c.fd() == fd)
            self.site(c, role, outcome, eintr=True)
            if c.ret == "0":
                return

    # -- the device gate -------------------------------------------------------------------

    def gate(self, stage: str, boot: bool) -> None:
        self.stage = stage
        # The build.prop stand-in for the property service: any failure reads as an unset
        # property, which the gate refuses. The stand-in keeps errno as it was, like the
        # device's property read from shared memory, so the errno is not the failed call's.
        # On Android's C library the properties come from the area it mapped at start-up: the
        # gate reads them without a system call.
        for prop in () if self.android else ("ro.build.version.sdk", "ro.product.model"):
            out = self.reject("exact_sdk19_model_required", errno_from_call=False)
            c = self.take("openat", "open build.prop", lambda c: c.text(1) == b"/system/build.prop")
            self.site(c, f"{prop}: open /system/build.prop", out)
            fd = c.ret
            self.site(self.take("newfstatat", "fstat build.prop", lambda c: c.fd() == fd and c.args[1] == '""'),
                      f"{prop}: fstat build.prop", out)
            self.read_loop(fd, f"{prop}: read build.prop", out)
        if not boot:
            return
        for path in ("/proc/sys/kernel/random/boot_id", "/sys/class/net/eth0/address",
                     "/sys/class/remount/need_remount"):
            c = self.take("openat", f"open {path}", lambda c, p=path: c.text(1) == p.encode())
            self.site(c, f"open {path}", self.reject("kernel_source_open_failed"))
            fd = c.ret
            self.site(self.take("newfstatat", "fstat", lambda c: c.fd() == fd),
                      f"fstat {path}", self.reject("kernel_source_metadata_invalid"))
            self.site(self.take("fstatfs", "fstatfs", lambda c: c.fd() == fd),
                      f"fstatfs {path}", self.reject("kernel_source_metadata_invalid"))
            self.read_loop(fd, f"read {path}", self.reject("kernel_read_failed"))

    # -- file snapshots --------------------------------------------------------------------

    def inspect(self, stage: str, path: str, slot: Optional[tuple]) -> None:
        self.stage = f"inspect {stage}"
        parts = path.strip("/").split("/")
        c = self.take("openat", "open /", lambda c: c.text(1) == b"/")
        self.site(c, f"{path}: open /", self.reject("root_open_failed"))
        for part in parts:
            c = self.take("openat", f"open component {part}", lambda c, p=part: c.text(1) == p.encode())
            self.site(c, f"{path}: open component {part}", self.reject("nofollow_component_open_failed"))
        fd = c.ret
        self.site(self.take("newfstatat", "fstat", lambda c: c.fd() == fd and c.args[1] == '""'),
                  f"{path}: fstat", self.reject("source_metadata_invalid"))
        self.read_loop(fd, f"{path}: read content", self.reject("source_hash_read_failed"))

        # A failed label size query is recorded in the snapshot, not refused.
        def label(err: int, slot=slot) -> Expect:
            return Expect("label", label_at=slot) if slot else Expect("absorbed")
        c = self.take("fgetxattr", "label size query", lambda c: c.fd() == fd)
        self.site(c, f"{path}: label size query", label)
        if c.ok:
            self.site(self.take("fgetxattr", "label read", lambda c: c.fd() == fd), f"{path}: label read",
                      self.reject("security_context_changed_during_read"))
        self.site(self.take("newfstatat", "second fstat", lambda c: c.fd() == fd and c.args[1] == '""'),
                  f"{path}: second fstat", self.reject("source_changed_during_inspection"))

    # -- the fixture stage -----------------------------------------------------------------

    def walk_parent(self, role: str, component_outcome, root_outcome, create: bool):
        c = self.take("openat", "open /", lambda c: c.text(1) == b"/")
        self.site(c, f"{role}: open /", root_outcome)
        parts = (PRIVATE_PARENT.strip("/").split("/") + (["store-fixture-r3"] if create else []))
        for k, part in enumerate(parts):
            if create and k == len(parts) - 1:
                parent = c.ret
                m = self.take("mkdirat", "create workspace root", lambda c: c.text(1) == b"store-fixture-r3")
                self.site(m, f"{role}: mkdirat store-fixture-r3", self.store_open_fail("root_create", text=True))
                self.state["ws"] = "ws/"
                self.site(self.take("fsync", "sync parent of new root", lambda c: c.fd() == parent),
                          f"{role}: sync parent after mkdirat", self.store_open_fail("root_create", text=True))
            c = self.take("openat", f"open component {part}", lambda c, p=part: c.text(1) == p.encode())
            self.site(c, f"{role}: open component {part}", component_outcome)
        return c.ret

    def step_failed(self, step: str, op: str, op_errno_from_call: bool, error: Callable[[int], str],
                    step_errno: Optional[int]):
        done = list(self.steps)

        def outcome(err: int) -> Expect:
            failing = {"step": step, "ok": False, "errno": err if step_errno is None else step_errno,
                       "lastOperation": op, "lastOperationErrno": err if op_errno_from_call else 0,
                       "error": error(err)}
            return Expect("step_failed", steps=done + [failing])
        return outcome

    def store_open_fail(self, op: str, text: bool = False, sentence: str = "", step_errno: Optional[int] = None):
        annotated = {"root_open": "open root", "root_component_open": "open workspace root component",
                     "root_create": "create workspace root", "lease_open": "open workspace serialization lock",
                     "lease_flock": "lock workspace root"}
        if text:
            return self.step_failed("open", op, True,
                                    lambda err: f"{annotated[op]}: {preflight_e2e.strerror(err, self.android)}",
                                    step_errno)
        return self.step_failed("open", op, True, lambda err: sentence, step_errno)

    def fixture(self) -> None:
        self.stage = "fixture parent"
        fd_parent = self.walk_parent("private parent", self.reject("fixture_private_parent_invalid"),
                                     self.reject("fixture_private_parent_invalid"), create=False)
        # openWorkspaceRoot reports a failed fstat of the root with errno EACCES.
        self.site(self.take("newfstatat", "fstat parent", lambda c: c.fd() == fd_parent),
                  "private parent: fstat", self.reject("fixture_private_parent_invalid", E.EACCES))
        self.site(self.take("newfstatat", "child check", lambda c: c.fd() == fd_parent
                            and c.text(1) == b"store-fixture-r3"),
                  "child absence check", self.reject("fixture_child_already_exists"))

        self.stage = "fixture intent"
        c = self.take("openat", "create intent", lambda c: c.text(1) == INTENT_NAME.encode())
        self.site(c, "create intent exclusively", self.reject("fixture_intent_consumed_or_unavailable"))
        self.state["intent"] = "intent~"
        fd = c.ret
        while True:
            w = self.take("write", "write intent", lambda c: c.fd() == fd)
            self.site(w, "write intent", self.reject("fixture_intent_write_failed"), eintr=True)
            if w.ok:
                self.state["intent"] = "intent"
                break
        self.site(self.take("fsync", "sync intent", lambda c: c.fd() == fd), "sync intent file",
                  self.reject("fixture_intent_fsync_failed"))
        self.site(self.take("fsync", "sync parent", lambda c: c.fd() == fd_parent), "sync parent after intent",
                  self.reject("fixture_intent_fsync_failed"))

        def mark_aborted():
            self.stage = "store mark_aborted"
            self.persist("mark_aborted", "aborted")

        for step, walk in (("open", self.store_open), ("begin", self.store_begin), ("mark_aborted", mark_aborted),
                           ("cleanup", self.store_cleanup)):
            first_site = len(self.sites)
            walk()
            for site in self.sites[first_site:]:
                later = self.calls[site.call.seq - self.start + 1:self.i]
                if site.eintr_retried and not any(c.ret == "-1" for c in later):
                    site.eintr_step = step
            self.steps.append(dict(step=step, **CLEAN_STEP))

        self.inspect("middle", SOURCE_PATH, None)
        self.removal(fd_parent)

    def store_open(self) -> None:
        self.stage = "store open"
        root = self.walk_parent("workspace root", self.store_open_fail("root_component_open", text=True),
                                self.store_open_fail("root_open", text=True), create=True)
        self.site(self.take("newfstatat", "fstat root", lambda c: c.fd() == root), "workspace root: fstat",
                  self.store_open_fail("root_stat", sentence="workspace root must be owned by this UID with mode 0700",
                                       step_errno=E.EACCES))
        c = self.take("openat", "open lease", lambda c: c.fd() == root and c.text(1) == b".reclaim.lock")
        self.site(c, "lease: open", self.store_open_fail("lease_open", text=True))
        self.state["lock"] = "ws/.reclaim.lock"
        lease = c.ret
        self.site(self.take("newfstatat", "fstat lease", lambda c: c.fd() == lease), "lease: fstat",
                  self.store_open_fail("lease_stat", sentence="unsafe workspace serialization lock"))
        self.site(self.take("flock", "flock lease", lambda c: c.fd() == lease), "lease: flock",
                  self.store_open_fail("lease_flock", text=True), eintr=True)
        self.site(self.take("openat", "open active (absent)", lambda c: c.fd() == root and c.text(1) == b"active"
                            and c.err == "ENOENT"),
                  "active: open (absent)",
                  self.store_open_fail("active_open", sentence="unsafe OTA transaction directory", step_errno=E.EBUSY))
        self.root_fd = root

    def store_begin(self) -> None:
        self.stage = "store begin"
        busy = E.EBUSY

        def fail(op: str, sentence: str):
            return self.step_failed("begin", op, True, lambda err: sentence, busy)

        c = self.take("openat", "open /dev/urandom", lambda c: c.text(1) == b"/dev/urandom")
        self.site(c, "open /dev/urandom", fail("random_open", "transaction identity unavailable"))
        rnd = c.ret
        while True:
            r = self.take("read", "read /dev/urandom", lambda c: c.fd() == rnd)
            self.site(r, "read /dev/urandom", fail("random_read", "transaction identity unavailable"), eintr=True)
            if r.ok and r.ret == "16":
                break
        root = self.root_fd
        self.site(self.take("mkdirat", "mkdir active", lambda c: c.fd() == root and c.text(1) == b"active"),
                  "mkdirat active", fail("active_create", "create OTA transaction"))
        self.state["active"] = "ws/active/"
        self.site(self.take("fsync", "sync root", lambda c: c.fd() == root), "sync root after mkdir active",
                  fail("active_parent_fsync", "create OTA transaction"))
        c = self.take("openat", "open new active", lambda c: c.fd() == root and c.text(1) == b"active")
        self.site(c, "open new active", fail("new_active_open", "open OTA transaction"))
        self.active_fd = c.ret
        self.persist("begin", "prepared")

    def persist(self, step: str, phase: str) -> None:
        busy = E.EBUSY
        active = self.active_fd

        def fail(op: str):
            return self.step_failed(step, op, True, lambda err: "persist OTA backup phase", busy)

        self.site(self.take("newfstatat", "probe record.pending", lambda c: c.fd() == active
                            and c.text(1) == b"record.pending" and c.err == "ENOENT"),
                  f"{phase}: probe leftover record.pending", fail("record_pending_stat"))
        c = self.take("openat", "create record.pending", lambda c: c.fd() == active and c.text(1) == b"record.pending")
        self.site(c, f"{phase}: create record.pending", fail("record_pending_open"))
        self.state["pending"] = "ws/active/record.pending~"
        pending = c.ret
        while True:
            w = self.take("write", "write record.pending", lambda c: c.fd() == pending)
            self.site(w, f"{phase}: write record.pending", fail("record_pending_write"), eintr=True)
            if w.ok:
                self.state["pending"] = f"ws/active/record.pending={phase}"
                break
        self.site(self.take("fsync", "sync record.pending", lambda c: c.fd() == pending),
                  f"{phase}: sync record.pending", fail("record_pending_fsync"))
        self.site(self.take("renameat", "rename record", lambda c: c.fd() == active), f"{phase}: rename to record",
                  fail("record_rename"))
        del self.state["pending"]
        self.state["record"] = f"ws/active/record={phase}"
        self.site(self.take("fsync", "sync active", lambda c: c.fd() == active), f"{phase}: sync active",
                  fail("record_directory_fsync"))

    def store_cleanup(self) -> None:
        self.stage = "store cleanup"
        done = list(self.steps)

        def refuse(sentence: str):
            def outcome(err: int) -> Expect:
                return Expect("step_failed", steps=done + [{
                    "step": "cleanup", "ok": False, "errno": E.EBUSY, "lastOperation": "none",
                    "lastOperationErrno": 0, "error": sentence}])
            return outcome

        identity = refuse("OTA terminal executable identity mismatch")
        c = self.take("openat", "open source for hashing", lambda c: c.text(1) == SOURCE_PATH.encode())
        self.site(c, "hash source: open", identity)
        fd = c.ret
        self.site(self.take("newfstatat", "fstat", lambda c: c.fd() == fd), "hash source: fstat", identity)
        self.read_loop(fd, "hash source: read", identity)
        self.site(self.take("newfstatat", "fstat after", lambda c: c.fd() == fd), "hash source: second fstat",
                  identity)

        unknown = refuse("OTA transaction contains unknown files")
        active = self.active_fd
        c = self.take("openat", "open active for listing", lambda c: c.fd() == active and c.text(1) == b".")
        self.site(c, "sweep: open listing descriptor", unknown)
        scan = c.ret
        self.site(self.take("newfstatat", "fdopendir fstat", lambda c: c.fd() == scan), "sweep: fdopendir fstat",
                  unknown)
        while True:
            g = self.take("getdents64", "read active", lambda c: c.fd() == scan)
            self.site(g, "sweep: getdents64", unknown)
            if g.ret == "0":
                break
        self.site(self.take("newfstatat", "probe agent.backup", lambda c: c.fd() == active
                            and c.text(1) == b"agent.backup"), "probe agent.backup",
                  refuse("inspect OTA backup cleanup"))
        removal = refuse("persist OTA backup removal")
        self.site(self.take("fsync", "sync active", lambda c: c.fd() == active), "sync active before record removal",
                  removal)
        self.site(self.take("unlinkat", "unlink record", lambda c: c.fd() == active and c.text(1) == b"record"),
                  "unlink record", removal)
        del self.state["record"]
        self.site(self.take("fsync", "sync active", lambda c: c.fd() == active), "sync active after record removal",
                  removal)
        directory = refuse("remove OTA transaction directory")
        root = self.root_fd
        self.site(self.take("unlinkat", "rmdir active", lambda c: c.fd() == root and c.text(1) == b"active"),
                  "remove active", directory)
        del self.state["active"]
        self.site(self.take("fsync", "sync root", lambda c: c.fd() == root), "sync root after removing active",
                  directory)

    def removal(self, parent: str) -> None:
        self.stage = "workspace removal"
        changed = self.reject("fixture_cleanup_root_changed")
        c = self.take("openat", "open workspace", lambda c: c.fd() == parent and c.text(1) == b"store-fixture-r3")
        self.site(c, "open workspace", changed)
        ws = c.ret
        self.site(self.take("newfstatat", "fstat workspace", lambda c: c.fd() == ws), "fstat workspace", changed)
        busy = self.reject("fixture_cleanup_lock_changed_or_busy")
        c = self.take("openat", "open lease", lambda c: c.fd() == ws and c.text(1) == b".reclaim.lock")
        self.site(c, "open lease", busy)
        lease = c.ret
        self.site(self.take("newfstatat", "fstat lease", lambda c: c.fd() == lease), "fstat lease", busy)
        # One attempt, no retry: an interrupted flock refuses the removal like a busy lease.
        self.site(self.take("flock", "flock lease", lambda c: c.fd() == lease), "flock lease", busy)
        scan_failed = self.reject("fixture_cleanup_scan_failed")
        c = self.take("openat", "open listing", lambda c: c.fd() == ws and c.text(1) == b".")
        self.site(c, "open listing descriptor", scan_failed)
        scan = c.ret
        self.site(self.take("newfstatat", "fdopendir fstat", lambda c: c.fd() == scan), "fdopendir fstat",
                  scan_failed)
        unknown = self.reject("fixture_cleanup_unknown_entry")
        while True:
            g = self.take("getdents64", "list workspace", lambda c: c.fd() == scan)
            self.site(g, "getdents64", unknown)
            if g.ret == "0":
                break
        self.site(self.take("newfstatat", "recheck lease name", lambda c: c.fd() == ws
                            and c.text(1) == b".reclaim.lock"), "re-check lease name", unknown)
        failed = self.reject("fixture_cleanup_failed")
        self.site(self.take("unlinkat", "unlink lease", lambda c: c.fd() == ws and c.text(1) == b".reclaim.lock"),
                  "unlink lease", failed)
        del self.state["lock"]
        self.site(self.take("fsync", "sync workspace", lambda c: c.fd() == ws), "sync workspace", failed)
        self.site(self.take("newfstatat", "recheck workspace name", lambda c: c.fd() == parent
                            and c.text(1) == b"store-fixture-r3"), "re-check workspace name", failed)
        self.site(self.take("unlinkat", "rmdir workspace", lambda c: c.fd() == parent
                            and c.text(1) == b"store-fixture-r3"), "remove workspace", failed)
        del self.state["ws"]
        self.site(self.take("fsync", "sync parent", lambda c: c.fd() == parent), "sync parent after removal", failed)

    # -- the report ------------------------------------------------------------------------

    def report(self) -> None:
        self.stage = "report"
        # The line goes out with write(2) alone, no stdio in between. An interrupted write is
        # repeated; any other failure means the reader did not get the whole line, and the run
        # ends with exit status 3 and nothing else printed.
        self.site(self.take("write", "report write", lambda c: c.fd() == "1"), "stdout: write report",
                  lambda err: Expect("stdout_lost"), eintr=True)


# ---------------------------------------------------------------------------------------------
# Process pool: one simulated device per worker process (SimDevice allows one per process).


def _worker(function, tasks, results) -> None:
    try:
        while True:
            task = tasks.get()
            if task is None:
                return
            index, item = task
            results.put((index, function(item)))
    finally:
        close_worker_device()


def pool_map(function, items, workers: Optional[int] = None):
    """map() over worker processes, each with its own namespaces and device (SimDevice allows
    one device per process). Workers tear their device down when the queue is empty."""
    ctx = multiprocessing.get_context("fork")
    items = list(items)
    workers = max(1, min(workers or os.cpu_count() or 2, len(items)))
    tasks, results = ctx.Queue(), ctx.Queue()
    for index, item in enumerate(items):
        tasks.put((index, item))
    for _ in range(workers):
        tasks.put(None)
    processes = [ctx.Process(target=_worker, args=(function, tasks, results), daemon=True) for _ in range(workers)]
    for p in processes:
        p.start()
    out, pending = [None] * len(items), len(items)
    while pending:
        try:
            index, result = results.get(timeout=5)
        except queue.Empty:
            if not any(p.is_alive() for p in processes):
                raise RuntimeError("every worker process ended with cases left")
            continue
        out[index] = result
        pending -= 1
    for p in processes:
        p.join()
    return out


class guarded:
    """Turns a worker's exception into a result, so one broken case cannot stop the others."""

    def __init__(self, function):
        self.function = function

    def __call__(self, item):
        try:
            return self.function(item)
        except Exception:
            return {"crashed_driver": traceback.format_exc(), "item": repr(item)[:300]}


# ---------------------------------------------------------------------------------------------
# Tables.


def table(title: str, header: List[str], rows: List[List]) -> str:
    cells = [header] + [[str(x) for x in row] for row in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(header))]
    lines = [title, "  ".join(h.ljust(w) for h, w in zip(header, widths)),
             "  ".join("-" * w for w in widths)]
    lines += ["  ".join(c.ljust(w) for c, w in zip(r, widths)) for r in cells[1:]]
    return "\n".join(lines) + "\n"


def repeats_note(results: list) -> str:
    """The summary's line on runs repeated for a start-up unlike the clean run's, if any."""
    repeats = sum(r.get("repeats", 0) for r in results)
    if not repeats:
        return ""
    return f"\n{repeats} runs repeated: their start-up differed from the clean run's (see run_in_device)\n"


def write_summary(path: Optional[str], text: str) -> None:
    print(text)
    if path:
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
