#!/usr/bin/python3
"""Power cuts: a --store-fixture run on the ARM machine with /data on QEMU's write log, and every
disk state a power cut could leave, rebuilt on the host and checked against the store's promises.

The run. /data is an ext4 disk behind `blklogwrites` (log-sector-size=512,
log-super-update-interval=1) under `virtio-blk-pci,write-cache=on`, mounted with the options of
one configuration (--mount, machine.py DATA_MOUNTS: ext4's defaults or the device's) and
commit=600, so that no periodic journal commit adds flushes of its own; the machine powers off with
`poweroff -n -f`, which does not sync. The program is the shipped one, with the sync-marker
library preloaded (tests/vm/sync_marker.cpp): after each fsync, unlinkat and renameat it writes a
marker block past the end of the file system, so the log shows where each call had returned.

The states. The log is cut into windows at its flushes. A write that completed before a flush
was issued is durable once the flush returns; the writes inside one window may reach the medium
in any part and order. For each window: the state at its opening flush, and a seeded sample of
subsets of its writes on top (4 KiB blocks, the file system's block: a request of several blocks
can be cut short), all of them when there are few. A cut at the end of a window is possible for
every such state, so every call whose marker lies before the window's closing flush counts as
returned.

Each state: ext4's journal recovery on a copy (e2fsck -fy; only the superblock's free block and
inode totals may be corrected, and a second e2fsck -fn must find nothing), the private parent
read with debugfs rdump, the workspace opened by recovery_probe (the store's own open, ARM build,
under qemu-arm), and the promises:
- the disk holds nothing the program never writes;
- open has the one outcome the state calls for (open_must): the record on disk, byte for byte one
  the program wrote, or no transaction, with an empty shell removed; it refuses only in the states
  named there, none of which a run of the program leaves; and it leaves "active" accordingly;
- once the intent record's parent sync returned, the complete intent record exists; the intent
  record is only ever a prefix of itself;
- once a record's rename and the directory sync after it returned, that record (or one written
  later) is what open loads, until the record's removal may have reached the disk; once the sync
  after the record's removal returned, open finds no transaction;
- once the parent sync after the workspace removal returned, the workspace is gone.

The same check runs on two broken copies of the store, made by the marker library dropping one
sync (the program itself is unchanged): the fsync of record.pending before its rename, and the
parent sync after the workspace removal. Both must show violations; the real program none.

The program and the interposer run on the machine's userspace (--userspace, machine.py
USERSPACES): the ARM build on glibc, or the device build on Android 4.4.4's loader and C library
with the interposer built for bionic; the store-level judging is the same for both.

Usage: power_cut.py --interposer LIB --probe EXE [--mount default|device] [--userspace glibc|bionic]
                    [--emulator qemu-arm] [--subsets N] [--seed N] [--min-states N] [--jobs N]
                    [--summary FILE]
"""

from __future__ import annotations

import argparse
import errno
import json
import multiprocessing
import os
import random
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Dict, List, Optional

import faults_lib as fl
import machine
import write_log
from simdevice import PRIVATE_PARENT

P = PRIVATE_PARENT
W = fl.WORKSPACE
A = W + "/active"
INTENT = P + "/" + fl.INTENT_NAME
BLOCK = 4096

# The codes with which the store's open refuses a workspace.
OPEN_CODES = {
    "root_path_policy", "root_open", "root_component_policy", "root_create", "root_component_open", "root_stat",
    "root_owner_mode_policy", "lease_open", "lease_stat", "lease_metadata_policy", "lease_flock", "active_open",
    "active_stat", "active_owner_mode_policy", "active_record_read", "active_record_parse_policy",
    "store_already_open_policy",
}

# name: (what the copy lacks, the marker library's VM_DROP_SYNC)
VARIANTS = {
    "real": ("nothing", ""),
    "record-pending": ("the fsync of record.pending before its rename", "record-pending"),
    "parent-after-removal": ("the parent sync after the workspace removal", "parent-after-removal"),
}
# With --facts: a lost sync that ext4 is known to hide, so its copy must show no violation (the
# intent record's fsync commits its new directory entry along with it).
HIDDEN = {"parent-after-intent": ("the parent sync after the intent record's fsync", "parent-after-intent")}

# commit=600 on top of either configuration's options: no periodic journal commit adds flushes
# of its own, so only the program's syncs make anything durable.
COMMIT = "commit=600"

JOB = r"""
arrange_device
export LD_PRELOAD=/payload/lib/libvm_sync_marker.so VM_MARKER_DEVICE=$data_disk VM_MARKER_OFFSET={offset}
export VM_DROP_SYNC={drop}
run_program fixture --store-fixture
unset LD_PRELOAD VM_MARKER_DEVICE VM_MARKER_OFFSET VM_DROP_SYNC
"""


# ---------------------------------------------------------------------------------------------
# Markers and the promises they place in the log.


@dataclass
class Marker:
    index: int  # position in the log
    seq: int
    call: str
    path: str
    dropped: bool
    content: bytes  # fsync: the file's first bytes; renameat: the target path


def markers_of(entries) -> List[Marker]:
    found = []
    for e in entries:
        if not e.is_write or e.offset < machine.MARKER_OFFSET:
            continue
        head, _, rest = e.data.partition(b"\n")
        if head != b"OTA-VM-MARKER-1":
            raise write_log.LogError(f"entry {e.index}: a write past the file system that is no marker")
        fields = {}
        for _ in range(7):
            line, _, rest = rest.partition(b"\n")
            key, _, value = line.decode().partition("=")
            fields[key] = value
        found.append(Marker(e.index, int(fields["seq"]), fields["call"], fields["path"], fields["dropped"] == "1",
                            rest[:int(fields["size"])]))
    found.sort(key=lambda m: m.seq)
    if [m.seq for m in found] != list(range(len(found))):
        raise write_log.LogError("markers missing from the log")
    return found


@dataclass
class Promises:
    intent: Optional[int] = None  # log index from which the complete intent must exist
    records: List[bytes] = field(default_factory=list)  # every record text the program wrote, in order
    record_points: List[int] = field(default_factory=list)  # from here records[i:] only
    unlink_record: Optional[int] = None  # the record's removal issued
    record_removed: Optional[int] = None  # from here no transaction
    workspace_gone: Optional[int] = None
    problems: List[str] = field(default_factory=list)


def promises_of(markers: List[Marker]) -> Promises:
    p = Promises()

    def first(call, path, after=-1, content=None):
        return next((m for m in markers if m.seq > after and m.call == call and m.path == path
                     and (content is None or m.content == content)), None)

    def sync_after(marker, path, what):
        """Log index of the first sync of `path` after `marker`; None, and a problem, without one."""
        sync = marker and first("fsync", path, marker.seq)
        if sync is None:
            p.problems.append(f"no {what}")
            return None
        return sync.index

    p.intent = sync_after(first("fsync", INTENT), P, "sync of the intent record and then of its parent")
    for pending in (m for m in markers if m.call == "fsync" and m.path == A + "/record.pending"):
        rename = first("renameat", A + "/record.pending", pending.seq, (A + "/record").encode())
        point = sync_after(rename, A, f"rename and directory sync after record {len(p.records) + 1}'s own sync")
        if point is not None:
            p.records.append(pending.content)
            p.record_points.append(point)
    if len(p.records) != 2:
        p.problems.append(f"{len(p.records)} records written, 2 expected (prepared, aborted)")
    unlink = first("unlinkat", A + "/record")
    p.unlink_record = unlink.index if unlink else None
    p.record_removed = sync_after(unlink, A, "removal of the record followed by a directory sync")
    p.workspace_gone = sync_after(first("unlinkat", W), P, "workspace removal followed by a parent sync")
    return p


# ---------------------------------------------------------------------------------------------
# The states.


@dataclass
class State:
    variant: str
    start: int  # entries before this index are all durable (the window's opening flush)
    chosen: tuple  # blocks of the window's writes on top: (entry index, block number) pairs
    horizon: int  # calls whose markers lie before this index had returned
    blocks_in_window: int


def states_of(variant: str, entries, subsets: int, seed: int) -> List[State]:
    flushes = [e.index for e in entries if e.is_flush]
    bounds = [0] + [f + 1 for f in flushes]
    out = []
    for n, start in enumerate(bounds):
        end = flushes[n] if n < len(flushes) else len(entries)
        if start > end:
            continue
        blocks = [(e.index, b) for e in entries[start:end]
                  if e.is_write and e.offset < machine.MARKER_OFFSET for b in range(-(-len(e.data) // BLOCK))]
        horizon = end
        choices = {()}
        if 2 ** len(blocks) <= subsets + 1:
            for mask in range(1, 2 ** len(blocks)):
                choices.add(tuple(blk for i, blk in enumerate(blocks) if mask >> i & 1))
        else:
            rng = random.Random(f"{seed}/{variant}/{n}")
            # The whole window (the state at the next flush, seen with this window's returned
            # calls) and then random subsets.
            choices.add(tuple(blocks))
            while len(choices) < subsets + 1:
                choices.add(tuple(blk for blk in blocks if rng.random() < 0.5))
        for chosen in sorted(choices, key=lambda c: (len(c), c)):
            out.append(State(variant, start, chosen, horizon, len(blocks)))
    return out


# ---------------------------------------------------------------------------------------------
# Checking one state (in a worker process).

RUNS: Dict[str, dict] = {}  # variant -> {"entries", "base", "promises"}; set before the pool forks
OPTIONS: dict = {}


def build_image(state: State, path: str) -> None:
    run = RUNS[state.variant]
    entries = run["entries"]
    shutil.copyfile(run["base"], path)
    with open(path, "r+b") as image:
        write_log.apply(image, (e for e in entries[:state.start] if e.offset < machine.MARKER_OFFSET))
        for index, block in state.chosen:
            e = entries[index]
            image.seek(e.offset + block * BLOCK)
            image.write(e.data[block * BLOCK:(block + 1) * BLOCK])


def probe(workspace: str) -> dict:
    result = subprocess.run([*OPTIONS["emulator"], OPTIONS["probe"], workspace], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0 or result.stderr:
        return {"_failed": f"probe exit {result.returncode}: {result.stderr[:300]!r}"}
    return json.loads(result.stdout)


def read_bytes(path: str) -> Optional[bytes]:
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


# ---------------------------------------------------------------------------------------------
# What open must do with a disk state.


@dataclass(frozen=True)
class Outcome:
    ok: bool
    record: Optional[bytes]  # the record text of the loaded transaction; None: no transaction
    operation: Optional[str]  # lastOperation; None: any of open's refusal codes
    operation_errno: Optional[int] = None  # lastOperationErrno where the state fixes it

    def __str__(self) -> str:
        if not self.ok:
            return f"refused ({self.operation or 'any code of open'})"
        if self.record is None:
            return "no transaction" + (" (empty shell removed)" if self.operation != "none" else "")
        return "loaded " + self.record.rstrip(b"\n").rsplit(b"\n", 1)[-1].decode(errors="replace")


@dataclass(frozen=True)
class Expected:
    outcome: Outcome
    why: str = ""  # for a refusal: why refusing is right in that state
    removes_shell: bool = False


def private_entry(path: str, directory: bool) -> bool:
    """Type, owner, mode and link count as the program creates its entries."""
    st = os.lstat(path)
    if directory:
        return stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == 0
    return stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == 0 and st.st_nlink == 1


def open_must(workspace: str, written: List[bytes]) -> Expected:
    """The one outcome the store's open must have on the workspace as the disk holds it. Every
    state a run of the real program can leave opens: with the record on disk, or with no
    transaction once an empty shell (an "active" without record, holding at most the pending
    record) has been removed. The refusals below are right only in states no run of the program
    leaves: each is also a violation by itself."""
    none = Outcome(True, None, "none")
    if not os.path.lexists(workspace):
        return Expected(none)  # open creates the workspace and its lease
    active = os.path.join(workspace, "active")
    lease = os.path.join(workspace, ".reclaim.lock")
    if not private_entry(workspace, True) or (os.path.lexists(lease) and not private_entry(lease, False)) or (
            os.path.lexists(active) and not private_entry(active, True)):
        return Expected(Outcome(False, None, None),
                        "a workspace, lease or 'active' of a type, owner or mode the program never gives it: open "
                        "must not work in it, and which check meets it first depends on what is there")
    if not os.path.lexists(active):
        return Expected(none)
    record = os.path.join(active, "record")
    if os.path.lexists(record):
        data = read_bytes(record) if private_entry(record, False) else None
        if data in written:
            return Expected(Outcome(True, data, "none"))
        if data is not None and data + b"\n" in written:
            # Only the final line feed missing: the reader accepts a last line without one.
            return Expected(Outcome(True, data + b"\n", "none"))
        why = ("a record the program never wrote (only a lost sync leaves one): the transaction it "
               "stands for may need recovery, so open must neither load it nor remove it")
        if data is None or not 1 <= len(data) <= 4096:
            return Expected(Outcome(False, None, "active_record_read"), why)
        return Expected(Outcome(False, None, "active_record_parse_policy"), why)
    pending = os.path.join(active, "record.pending")
    if set(os.listdir(active)) <= {"record.pending"} and (not os.path.lexists(pending)
                                                            or private_entry(pending, False)):
        return Expected(Outcome(True, None, "active_record_read", errno.ENOENT), removes_shell=True)
    return Expected(Outcome(False, None, "active_record_read"),
                    "an 'active' without record that holds more than a pending record of the program's own: not "
                    "the shell an interrupted begin or cleanup leaves, so open must keep it for whoever can tell "
                    "what it is")


def outcome_of(result: dict) -> Outcome:
    if not result["ok"]:
        return Outcome(False, None, result["lastOperation"], result["lastOperationErrno"])
    record = None
    if result["hasTransaction"]:
        fields = [result[k] for k in ("transactionId", "sourcePath", "sourceSha256", "targetSha256", "phase")]
        record = ("ota-backup-v1\n" + "\n".join(fields) + "\n").encode()
    return Outcome(True, record, result["lastOperation"], result["lastOperationErrno"])


def matches(got: Outcome, must: Outcome) -> bool:
    if must.operation is None:
        return not got.ok and got.operation in OPEN_CODES
    return (got.ok, got.record, got.operation) == (must.ok, must.record, must.operation) and (
        must.operation_errno is None or got.operation_errno == must.operation_errno)


def active_content(workspace: str) -> Optional[Dict[str, Optional[bytes]]]:
    """What "active" holds, name by name (None for what is not a regular file); None without it."""
    active = os.path.join(workspace, "active")
    if not os.path.isdir(active) or os.path.islink(active):
        return None
    return {name: read_bytes(os.path.join(active, name)) if os.path.isfile(os.path.join(active, name)) else None
            for name in os.listdir(active)}


def check_state(state: State) -> dict:
    p: Promises = RUNS[state.variant]["promises"]
    returned = lambda index: index is not None and index < state.horizon  # noqa: E731
    scratch = tempfile.mkdtemp(prefix="state-", dir=OPTIONS["work"])
    try:
        image = os.path.join(scratch, "data.img")
        build_image(state, image)
        recovered = machine.recover(image, image, os.path.join(scratch, "dump"))
        violations = []
        if not recovered.clean:
            violations.append("file system damaged: " + "; ".join(recovered.repairs))
        if recovered.tree is None:
            return {"state": describe(state, "no private parent"), "violations": violations + ["private parent lost"]}
        canonical = fl.canonical_state(recovered.tree, OPTIONS["settings"])
        tokens = canonical.split()
        intent = next((t for t in tokens if t.startswith("intent")), "")
        foreign = [t for t in tokens if "!" in t]
        if foreign:
            violations.append(f"the disk holds what the program never writes: {' '.join(foreign)}")
        if returned(p.intent) and intent != "intent":
            violations.append(f"the intent's parent sync had returned, but the intent record is {intent or 'absent'}")
        if returned(p.workspace_gone) and "ws/" in tokens:
            violations.append("the parent sync after the workspace removal had returned, but the workspace is there")

        workspace = os.path.join(recovered.tree, os.path.basename(W))
        must = open_must(workspace, p.records)
        before = active_content(workspace)
        result = probe(workspace)
        if "_failed" in result:
            violations.append(result["_failed"])
            return {"state": describe(state, f"{canonical}; open: probe failed"), "violations": violations}
        got = outcome_of(result)
        if not matches(got, must.outcome):
            violations.append(f"open must give {must.outcome}" + (f" ({must.why})" if must.why else "")
                              + f", but gives {got} ({result['lastOperation']}, {result['lastOperationErrno']}: "
                              f"{result['error']!r})")
        after = active_content(workspace)
        if must.removes_shell or before is None:
            left_right = after is None
        elif got.ok:
            left_right = after == before
        else:  # a refusing open may already have removed a pending record of its own making
            left_right = after in (before, {k: v for k, v in before.items() if k != "record.pending"})
        if not left_right:
            shown = lambda c: "no 'active'" if c is None else f"'active' holding {sorted(c) or 'nothing'}"  # noqa: E731
            duty = ("remove the empty shell" if must.removes_shell else "create no 'active'" if before is None
                    else "leave 'active' as it was")
            violations.append(f"open must {duty}, but turned {shown(before)} into {shown(after)}")

        loaded = got.record if got.record is not None else (b"" if got.ok else None)
        in_force = [i for i, point in enumerate(p.record_points) if returned(point)]
        if returned(p.record_removed):
            if loaded != b"":
                violations.append(f"the sync after the record's removal had returned, but open gives {got}")
        elif in_force:
            allowed = p.records[in_force[-1]:]
            removable = returned(p.unlink_record)
            if not (loaded in allowed or (removable and loaded == b"")):
                phase = allowed[0].rstrip(b"\n").rsplit(b"\n", 1)[-1].decode()
                violations.append(f"record {phase!r} was renamed and its directory synced, but open gives {got}")
        return {"state": describe(state, f"{canonical}; open: {got}"), "violations": violations}
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def describe(state: State, what: str) -> str:
    return (f"entries before {state.start} durable + {len(state.chosen)} of the window's {state.blocks_in_window} "
            f"blocks, calls returned before entry {state.horizon}: {what}")


# ---------------------------------------------------------------------------------------------
# The machine runs.


def boot(variant: str, mount: machine.DataMount, userspace: str, binary: str, interposer: str, settings: dict,
         work: str) -> dict:
    run_dir = os.path.join(work, variant)
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    system, data = os.path.join(run_dir, "system.img"), os.path.join(run_dir, "data.img")
    machine.build_system_image(system, run_dir, userspace)
    machine.build_data_image(data, run_dir)
    base = os.path.join(run_dir, "data-base.img")
    shutil.copyfile(data, base)
    options = mount.options + "," + COMMIT
    vm = machine.Machine(os.environ["VM_MACHINE"], data_options=options, userspace=userspace)
    payload = vm.runtime([binary, interposer])
    payload["bin/ota-preflight"] = binary
    payload["lib/libvm_sync_marker.so"] = interposer
    job = (f"BOOT_ID={settings['PREFLIGHT_EXPECTED_BOOT_ID']}\n" + machine.DEVICE_SH
           + JOB.replace("{offset}", str(machine.MARKER_OFFSET)).replace("{drop}", VARIANTS[variant][1]))
    log = os.path.join(run_dir, "data.log")
    result = vm.run(
        run_dir, job, payload,
        [machine.Disk("system", system, read_only=True), machine.Disk("data", data, log=log)])
    machine.keep_files(result, os.path.join(run_dir, "out"))
    problems = machine.data_mount_problems(result, options)
    status = result.files.get("fixture.status")
    if status is None:
        problems.append("the machine did not finish its job:\n" + result.console[-3000:])
        return {"problems": problems}
    doc, contract = fl.contract_problems(int(status), result.files["fixture.stdout"], result.files["fixture.stderr"])
    problems += contract
    if int(status) != 0 or doc is None or not doc.get("fixture_removed"):
        problems.append(f"the --store-fixture run did not pass: exit {int(status)} {result.files['fixture.stdout'][:300]!r}")
    try:
        entries = write_log.read_log(log)
        promises = promises_of(markers_of(entries))
    except write_log.LogError as e:
        problems.append(f"write log: {e}")
        return {"problems": problems}
    problems += promises.problems
    flushes = sum(1 for e in entries if e.is_flush)
    mounted = (result.files.get("data.mount", b"").decode().split() + ["?"] * 4)[3]
    line = (f"machine run {variant} (/data mounted {mounted}): exit {int(status)}, log {len(entries)} entries, "
            f"{flushes} flushes, {sum(1 for e in entries if e.offset >= machine.MARKER_OFFSET and e.is_write)} markers")
    return {"problems": problems, "entries": entries, "base": base, "promises": promises, "line": line}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--interposer", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--emulator", default="/usr/bin/qemu-arm")
    parser.add_argument("--subsets", type=int, default=24, help="sampled subsets of each window's writes")
    parser.add_argument("--seed", type=int, default=12)
    parser.add_argument("--min-states", type=int, default=200)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--mount", choices=sorted(machine.DATA_MOUNTS), default="default",
                        help="the mount options of /data (machine.py DATA_MOUNTS), commit=600 added")
    parser.add_argument("--userspace", choices=sorted(machine.USERSPACES), default="glibc",
                        help="what the program runs on (machine.py USERSPACES)")
    parser.add_argument("--summary")
    parser.add_argument("--facts", action="store_true", help="also run the copy whose lost sync ext4 hides")
    ns = parser.parse_args(argv)
    if ns.facts:
        VARIANTS.update(HIDDEN)
    if os.geteuid() != 0:
        print("skipped: the machine's disk images need root")
        return 77
    started = time.time()
    settings = {n: os.environ[n] for n in machine.profile_values()}
    mount = machine.DATA_MOUNTS[ns.mount]
    configuration = ", ".join(n for n in (mount.name, machine.USERSPACES[ns.userspace].name) if n)
    work = os.path.join(os.environ["VM_WORK"], "power_cut",
                        ns.mount if ns.userspace == "glibc" else f"{ns.mount}-{ns.userspace}")
    os.makedirs(work, exist_ok=True)
    binary = os.environ["OTA_PREFLIGHT_BINARY"]
    with ThreadPoolExecutor(len(VARIANTS)) as pool:
        runs = dict(zip(VARIANTS, pool.map(
            lambda v: boot(v, mount, ns.userspace, binary, ns.interposer, settings, work), VARIANTS)))

    failures = []
    for variant, run in runs.items():
        failures += [f"{variant} run: {problem}" for problem in run["problems"]]
    if failures:
        print("\n".join(failures))
        return 1
    RUNS.update(runs)
    OPTIONS.update(emulator=ns.emulator.split(), probe=ns.probe, settings=settings, work=work)
    states = [s for v in VARIANTS for s in states_of(v, runs[v]["entries"], ns.subsets, ns.seed)]
    with multiprocessing.get_context("fork").Pool(ns.jobs) as pool:
        results = pool.map(check_state, states, chunksize=4)

    text = "".join(run["line"] + "\n" for run in runs.values())
    counts = {}
    for variant, (lacks, _) in VARIANTS.items():
        mine = [r for s, r in zip(states, results) if s.variant == variant]
        bad = [r for r in mine if r["violations"]]
        counts[variant] = (len(mine), len(bad))
        if variant == "real":
            text += f"power-cut states ({configuration}): {len(mine)} checked, {len(bad)} violations\n"
            shown = bad
        else:
            kind = "copy whose lost sync ext4 hides" if variant in HIDDEN else "broken copy"
            text += f"{kind} ({configuration}), without {lacks}: {len(mine)} states checked, {len(bad)} violations\n"
            # The first state of each kind of violation, so that every way the copy fails shows.
            kinds = {}
            for r in bad:
                for v in r["violations"]:
                    kinds.setdefault(v, r)
            shown = list({id(r): r for r in kinds.values()}.values())
        for r in shown:
            text += f"  {r['state']}\n" + "".join(f"    violation: {v}\n" for v in r["violations"])
    real_states, real_bad = counts["real"]
    if real_bad:
        failures.append(f"{real_bad} power-cut states of the real program break a promise")
    if real_states < ns.min_states:
        failures.append(f"only {real_states} states of the real program, at least {ns.min_states} wanted")
    failures += [f"the broken copy {v} shows no violation" for v in VARIANTS
                 if v != "real" and v not in HIDDEN and counts[v][1] == 0]
    failures += [f"the copy {v}, whose lost sync ext4 hides, shows violations" for v in HIDDEN
                 if v in counts and counts[v][1]]
    text += f"checked in {time.time() - started:.0f} s with {ns.jobs} workers; {len(failures)} problems\n"
    text += "".join(f"problem: {f}\n" for f in failures)
    print(text, end="")
    if ns.summary:
        with open(ns.summary, "w", encoding="utf-8") as f:
            f.write(text)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
