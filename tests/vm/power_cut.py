#!/usr/bin/python3
"""Power cuts: a --store-fixture run on the ARM machine with /data on QEMU's write log, every disk
state a power cut could leave, checked against the store's promises, and the program's own next
run on each of them.

The run. /data is a disk behind `blklogwrites` (log-sector-size=512, log-super-update-interval=1)
under `virtio-blk-pci,write-cache=on` (`virtio-blk-device` for a kernel without PCI), with the file
system and mount options of one configuration (--mount, machine.py DATA_MOUNTS: ext4 with its
defaults or the device's options, f2fs with the options of that era's devices) and its quiet
settings (ext4: commit=600, f2fs: cp_interval), so that no timer of the file system adds flushes of
its own; the machine powers off with `poweroff -n -f`, which does not sync. The program is the
shipped one, with the sync-marker library preloaded (tests/vm/sync_marker.cpp): after each fsync,
unlinkat and renameat it writes a marker block past the end of the file system, so the log shows
where each call had returned.

The states. The log is cut into windows at its flushes. A write that completed before a flush
was issued is durable once the flush returns; the writes inside one window may reach the medium
in any part and order. For each window: the state at its opening flush, and a seeded sample of
subsets of its writes on top (4 KiB blocks, the file system's block: a request of several blocks
can be cut short), all of them when there are few. A cut at the end of a window is possible for
every such state, so every call whose marker lies before the window's closing flush counts as
returned.

Recovery. ext4: journal recovery on the host (e2fsck -fy; only the superblock's free block and
inode totals may be corrected, and a second e2fsck -fn must find nothing), the private parent
read with debugfs rdump. f2fs recovers fsynced files by roll-forward when the kernel mounts it,
so its states are recovered by the machine's own f2fs: each state is a slot of a sparse disk,
mounted read-write in the machine, listed and unmounted (state_slots.py), then fsck.f2fs checks
the recovered image and the listing stands for the private parent.

The checks on each recovered state: the workspace opened by recovery_probe (the store's own
open, ARM build, under qemu-arm), and the promises:
- the disk holds nothing the program never writes;
- open has the one outcome the state calls for (open_must): the record on disk, byte for byte one
  the program wrote, or no transaction, with an empty shell removed; it refuses only in the states
  named there, none of which a run of the program leaves; and it leaves "active" accordingly;
- once the intent record's parent sync returned, the complete intent record exists; the intent
  record is only ever a prefix of itself, except on f2fs, in the states before its own first
  fsync returned, where it may have its full length and other bytes (f2fs makes the size durable
  with the file's node block, which the fsync writes without a flush between it and the data);
  the same holds for each pending record before its fsync returned;
- once a record's rename and the directory sync after it returned, that record (or one written
  later) is what open loads, until the record's removal may have reached the disk; once the sync
  after the record's removal returned, open finds no transaction;
- once the parent sync after the workspace removal returned, the workspace is gone.
Then, on every recovered state of either file system, the machine mounts it as the device mounts
/data and runs the program's own `--store-fixture` on it, whose one outcome next_run.py derives
from what the disk holds; the private parent the machine's kernel shows must also be the one the
checks judged. On ext4 most states recover to the same disk: a window's subsets without its
commit block, or with a torn transaction, recover as the window's opening state. States whose
recovered images are the same bytes share one next run (e2fsck's clock is fixed for the check, and
the journal's blocks after its superblock are left out: e2fsck leaves the journal empty, and a
mount of an empty journal reads none of them); each state is still held to that run's outcome, and
the listing the machine made of that disk must show the private parent the checks found in the
state itself.

The same check runs on two broken copies of the store, made by the marker library dropping one
sync (the program itself is unchanged): the fsync of record.pending before its rename, and the
parent sync after the workspace removal. Each must show the kind of violation its lost sync
causes (a record whose rename is durable and whose bytes are not; the workspace back), and none
its fault does not explain; the real program none. A copy's states are judged from the window
of its dropped call on: before that call it is the program, and its earlier windows are the real
run's. Each window from there on (every window for the real program) must have been judged at its
opening and at its closing flush, checked window by window against the copy's own log: a copy
that judged no state, or lost a window, fails, whatever its count (the count varies from run to
run with the kernel's writeback). The log must also hold the windows the program's calls make: a
sync after a rename or removal flushes before it returns. A harness fault (a failed probe or
mount, a next run without outcome) is reported as one and fails the check, whichever copy it
meets: it is no detection.

The machine boots one of its kernels (--kernel, machine.py KERNELS): Debian's armhf kernel, or
Android's 3.10 emulator kernel (ext4 only), whose virtio disks are `virtio-blk-device` on the same
write log. The program and the interposer run on the machine's userspace (--userspace, machine.py
USERSPACES): the ARM build on glibc, or the device build on Android 4.4.4's loader and C library
with the interposer built for bionic; the program's next run runs there too. The store-level
judging is the same for both.

Usage: power_cut.py --interposer LIB --probe EXE [--mount default|device|f2fs] [--userspace glibc|bionic]
                    [--kernel debian|goldfish] [--emulator qemu-arm] [--subsets N] [--seed N]
                    [--jobs N] [--slots N] [--summary FILE]
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import errno
import hashlib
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
import next_run
import state_slots
import violation as kinds
import write_log
from simdevice import PRIVATE_PARENT
from violation import Violation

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
    "stale_pending_directory_fsync", "empty_active_remove", "empty_active_parent_fsync", "store_already_open_policy",
}

# name: (what the copy lacks, the marker library's VM_DROP_SYNC)
VARIANTS = {
    "real": ("nothing", ""),
    "record-pending": ("the fsync of record.pending before its rename", "record-pending"),
    "parent-after-removal": ("the parent sync after the workspace removal", "parent-after-removal"),
}
# name: (the kinds of violation the copy's lost sync must cause, the kinds it may cause as well).
# Without the fsync of record.pending the rename can reach the disk before the bytes: a record
# renamed into place and its directory synced is empty or torn (bytes the program never wrote,
# which open refuses). Without the parent sync the removed workspace comes back, and with it
# nothing else.
CAUGHT_BY = {
    "record-pending": ({kinds.RECORD_LOST}, {kinds.FOREIGN}),
    "parent-after-removal": ({kinds.WORKSPACE_BACK}, set()),
}
# With --facts: a lost sync that the file systems are known to hide, so its copy must show no
# violation (ext4: the intent record's fsync commits its new directory entry along with it; f2fs:
# roll-forward recovers a new file's directory entry from the node block its fsync wrote).
HIDDEN = {"parent-after-intent": ("the parent sync after the intent record's fsync", "parent-after-intent")}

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
    result: int = 0  # what the call returned


def markers_of(entries) -> List[Marker]:
    found = []
    for e in entries:
        if not e.is_write or e.offset < OPTIONS["markers"]:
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
                            rest[:int(fields["size"])], int(fields["result"])))
    found.sort(key=lambda m: m.seq)
    if [m.seq for m in found] != list(range(len(found))):
        raise write_log.LogError("markers missing from the log")
    return found


@dataclass
class Promises:
    intent_synced: Optional[int] = None  # the intent record's own fsync returned
    intent: Optional[int] = None  # log index from which the complete intent must exist
    pending_syncs: List[tuple] = field(default_factory=list)  # (index, size) of each fsync of record.pending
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

    intent_sync = first("fsync", INTENT)
    p.intent_synced = intent_sync.index if intent_sync else None
    p.intent = sync_after(intent_sync, P, "sync of the intent record and then of its parent")
    for pending in (m for m in markers if m.call == "fsync" and m.path == A + "/record.pending"):
        p.pending_syncs.append((pending.index, len(pending.content)))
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


def unflushed_syncs(entries, markers: List[Marker]) -> List[str]:
    """The syncs that returned right after one of the program's renames or removals with no flush
    in the log between the two markers. Such a sync has that change to make durable, and on ext4
    (a journal commit) and f2fs (a checkpoint) alike it flushes the disk's cache before it returns:
    its window. A sync with nothing new to write may return without one (the second of two
    directory syncs), so only these are certain. Without their flush the log lacks a window the
    run must produce, which no count of states would show."""
    flushes = [e.index for e in entries if e.is_flush]
    problems = []
    for before, sync in zip(markers, markers[1:]):
        if (sync.call == "fsync" and not sync.dropped and before.call in ("renameat", "unlinkat")
                and before.result == 0 and not any(before.index < f < sync.index for f in flushes)):
            problems.append(f"the fsync of {sync.path} (call {sync.seq}) returned after the {before.call} of "
                            f"{before.path} (call {before.seq}) with no flush between them: the window that "
                            "makes that change durable is missing from the log")
    return problems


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
                  if e.is_write and e.offset < OPTIONS["markers"] for b in range(-(-len(e.data) // BLOCK))]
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


def from_the_lost_sync(states: List[State], entries) -> Optional[List[State]]:
    """A broken copy's states from the window of its dropped call on; None when its run dropped
    nothing. Up to that call the copy is the program itself, making the same calls: the windows
    that close before it hold the writes of the real program's run, whose own states are judged
    in the same check, so judging them again would only repeat that."""
    dropped = dropped_call(entries)
    if dropped is None:
        return None
    return [s for s in states if s.horizon > dropped]


def dropped_call(entries) -> Optional[int]:
    """The log index of the marker of a copy's first dropped call; None when its run dropped nothing."""
    return next((m.index for m in markers_of(entries) if m.dropped), None)


def windows_after(entries, after: int) -> List[tuple]:
    """(start, end) of each window of the log that closes after index `after`: its first entry,
    and its closing flush (the log's end for the last)."""
    flushes = [e.index for e in entries if e.is_flush]
    return [(start, end) for start, end in zip([0] + [f + 1 for f in flushes], flushes + [len(entries)])
            if end > after]


def window_problems(what: str, judged: List[State], entries, after: int) -> List[str]:
    """Why the states judged for one copy of the program (`what`) leave a window of its run
    unjudged; [] when none does. The windows that count are those that close after log index
    `after`: from the window that holds a broken copy's dropped call on, every window for the real
    program (-1). They are found here from the log's flushes alone, and each must have been judged
    at its opening flush (none of its writes on top) and, when it holds writes, at its closing
    flush (all of them), both with the calls returned before that flush. A total of states cannot
    stand for that: it varies from run to run with the kernel's writeback, which adds writes to
    whichever window is open when its timer fires, and a window lost in one place can hide behind
    writes gained in another. A copy that judged no state at all fails here too."""
    markers = markers_of(entries)
    problems = []
    for start, end in windows_after(entries, after):
        blocks = sum(-(-len(e.data) // BLOCK) for e in entries[start:end]
                     if e.is_write and e.offset < OPTIONS["markers"])
        seen = {len(s.chosen) for s in judged if s.start == start and s.horizon == end}
        wanted = {0: "at its opening flush"}
        if blocks:
            wanted[blocks] = f"at its closing flush (all {blocks} blocks of its writes on top)"
        missing = [text for n, text in wanted.items() if n not in seen]
        if missing:
            calls = [f"{m.call} {m.path.rsplit('/', 1)[-1]}" + (" (dropped)" if m.dropped else "")
                     for m in markers if start <= m.index < end]
            problems.append(f"{what}: the window of log entries {start} to {end} ("
                            + (", ".join(calls) + " returned" if calls else "no call returned")
                            + ") was not judged " + " nor ".join(missing))
    return problems


# ---------------------------------------------------------------------------------------------
# Checking one state (in a worker process).

TIMES: Dict[str, float] = {}  # seconds each phase took


@contextlib.contextmanager
def timed(phase: str):
    started = time.time()
    yield
    TIMES[phase] = time.time() - started
# Worker processes: the store's open on each private parent the worker saw, by what it was made
# from, and the 'active' it left.
PROBED: Dict[str, tuple] = {}
RUNS: Dict[str, dict] = {}  # variant -> {"entries", "base", "promises"}; set before the pool forks
OPTIONS: dict = {}


def build_image(state: State, image) -> None:
    """The state's disk into `image`, a zeroed file (or slot) to seek and write in."""
    run = RUNS[state.variant]
    entries = run["entries"]
    for offset, data in run["base_blocks"]:
        image.seek(offset)
        image.write(data)
    write_log.apply(image, (e for e in entries[:state.start] if e.offset < OPTIONS["markers"]))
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


# e2fsck's question when the journal's superblock reached the disk without the file system's
# superblock and its needs_recovery flag: Android's 3.10 ext4 writes the two at mount time with no
# flush between them. Before the first flush the journal holds no committed transaction (a commit
# block goes with a flush), so running it changes nothing (the kernel's own next mount discards
# it); only there is the question no damage.
MOUNT_CUT_QUESTION = "Run journal anyway? yes"
MOUNT_CUT = "journal ahead of the superblock"
# The tokens of an intent or pending record of bytes the program never wrote, named once for the
# f2fs relaxation that accepts them and the summary that counts it.
INTENT_OTHER, PENDING_OTHER = "intent!", "ws/active/record.pending!"


def store_checks(state: State, recovered: machine.Recovered, source: Optional[str] = None) -> dict:
    """The promises of the store and of the fixture on one recovered state, and what the store's
    open does with it. "canonical" is the private parent as the checks found it. `source` names what
    the private parent was made from (the same for the same bytes): the recovered disk, or the
    machine's listing."""
    p: Promises = RUNS[state.variant]["promises"]
    returned = lambda index: index is not None and index < state.horizon  # noqa: E731
    violations = []
    relaxed = []
    repairs = recovered.repairs
    if state.start == 0 and MOUNT_CUT_QUESTION in repairs:
        repairs = [r for r in repairs if r != MOUNT_CUT_QUESTION]
        relaxed.append(MOUNT_CUT)
    # e2fsck exits with 8 and above when it could not do its work: the check's fault, not the state's.
    failed = [r for r in repairs if r.startswith("e2fsck exit ") and int(r.split()[-1]) >= 8]
    violations += [Violation(kinds.HARNESS, f"recovery failed: {r}") for r in failed]
    repairs = [r for r in repairs if r not in failed]
    if repairs:
        violations.append(Violation(kinds.DAMAGED, "file system damaged: " + "; ".join(repairs)))
    if recovered.tree is None:
        return {"state": describe(state, "no private parent"), "canonical": None, "relaxed": [],
                "violations": violations + [Violation(kinds.PARENT_LOST, "private parent lost")]}
    canonical = fl.canonical_state(recovered.tree, OPTIONS["settings"])
    tokens = canonical.split()
    intent = next((t for t in tokens if t.startswith("intent")), "")
    foreign = [t for t in tokens if "!" in t]
    # f2fs makes a new file's size durable with its node block, which an fsync writes without a
    # flush between it and the file's data: a power cut during the file's first fsync can leave
    # the file at its full length holding other bytes (zeros on a fresh disk). No sync can
    # prevent that; only there is it no violation. For the intent record the next run must
    # then refuse; a pending record goes with the next write of a record or with the shell.
    if OPTIONS["fs"] == "f2fs":
        size = len(read_bytes(os.path.join(recovered.tree, fl.INTENT_NAME)) or b"")
        full = len(fl.intent_text(OPTIONS["settings"]))
        if intent == INTENT_OTHER and not returned(p.intent_synced) and size == full:
            relaxed.append(INTENT_OTHER)
        size = len(read_bytes(os.path.join(recovered.tree, next_run.WORKSPACE_NAME, "active", "record.pending")) or b"")
        if PENDING_OTHER in tokens and any(not returned(i) and size == n for i, n in p.pending_syncs):
            relaxed.append(PENDING_OTHER)
    foreign = [t for t in foreign if t not in relaxed]
    if foreign:
        violations.append(Violation(kinds.FOREIGN, "the disk holds what the program never writes: "
                                    + " ".join(foreign)))
    if returned(p.intent) and intent != "intent":
        violations.append(Violation(kinds.INTENT_LOST, "the intent's parent sync had returned, but the intent record "
                                    f"is {intent or 'absent'}"))
    if returned(p.workspace_gone) and "ws/" in tokens:
        violations.append(Violation(kinds.WORKSPACE_BACK, "the parent sync after the workspace removal had returned, "
                                    "but the workspace is there"))

    workspace = os.path.join(recovered.tree, os.path.basename(W))
    must = open_must(workspace, p.records)
    before = active_content(workspace)
    # Open on a private parent made from the same bytes as one this worker already opened gives
    # what it gave there.
    result, after = PROBED.get(source, (None, None))
    if result is None:
        result = probe(workspace)
        after = active_content(workspace)
        if source is not None and "_failed" not in result:
            PROBED[source] = (result, after)
    if "_failed" in result:
        violations.append(Violation(kinds.HARNESS, result["_failed"]))
        return {"state": describe(state, f"{canonical}; open: probe failed"), "violations": violations,
                "canonical": canonical, "relaxed": relaxed}
    got = outcome_of(result)
    if not matches(got, must.outcome):
        violations.append(Violation(kinds.OPEN_OUTCOME, f"open must give {must.outcome}"
                                    + (f" ({must.why})" if must.why else "")
                                    + f", but gives {got} ({result['lastOperation']}, {result['lastOperationErrno']}: "
                                    f"{result['error']!r})"))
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
        violations.append(Violation(kinds.OPEN_LEAVES, f"open must {duty}, but turned {shown(before)} into "
                                    f"{shown(after)}"))

    loaded = got.record if got.record is not None else (b"" if got.ok else None)
    in_force = [i for i, point in enumerate(p.record_points) if returned(point)]
    if returned(p.record_removed):
        if loaded != b"":
            violations.append(Violation(kinds.TRANSACTION_BACK,
                                        f"the sync after the record's removal had returned, but open gives {got}"))
    elif in_force:
        allowed = p.records[in_force[-1]:]
        removable = returned(p.unlink_record)
        if not (loaded in allowed or (removable and loaded == b"")):
            phase = allowed[0].rstrip(b"\n").rsplit(b"\n", 1)[-1].decode()
            violations.append(Violation(kinds.RECORD_LOST,
                                        f"record {phase!r} was renamed and its directory synced, but open gives {got}"))
    return {"state": describe(state, f"{canonical}; open: {got}"), "violations": violations, "canonical": canonical,
            "relaxed": relaxed}


# The phases of one state, each in a worker process. A state lives in its slot of a slot disk
# (state_slots.py) from the first phase on.


def place_state(task) -> dict:
    """ext4: the state rebuilt, recovered by e2fsck and checked on the host, as ever, then put into
    its slot for the next run. f2fs: the state rebuilt straight into its slot, to be recovered by
    the machine's kernel."""
    state, disk, slot = task
    if OPTIONS["fs"] == "f2fs":
        with disk.window(slot) as window:
            build_image(state, window)
        return {}
    with scratch("state-") as directory:
        image = os.path.join(directory, "data.img")
        with open(image, "wb") as f:
            f.truncate(disk.slot_bytes)
            build_image(state, f)
        recovered = machine.recover(image, image, os.path.join(directory, "dump"), OPTIONS["now"])
        identity = disk_identity(image, RUNS[state.variant]["unread"])
        result = store_checks(state, recovered, "disk " + identity)
        result["disk"] = identity
        # The first state to claim its recovered disk puts it into its slot for the next run, which
        # every state with that disk shares.
        try:
            os.close(os.open(os.path.join(OPTIONS["claims"], identity), os.O_WRONLY | os.O_CREAT | os.O_EXCL))
        except FileExistsError:
            result["claimed"] = False
        else:
            result["claimed"] = True
            disk.put(slot, image)
        return result


def disk_identity(image: str, unread: List[tuple]) -> str:
    """The digest of a recovered image's bytes, the `unread` (start, end) ranges left out."""
    digest = hashlib.sha256()
    with open(image, "rb") as f:
        view = memoryview(f.read())
    at = 0
    for start, end in unread:
        digest.update(view[at:start])
        at = end
    digest.update(view[at:])
    return digest.hexdigest()


def byte_ranges(blocks: List[int]) -> List[tuple]:
    """Blocks as sorted (start, end) byte ranges, neighbours joined."""
    ranges: List[list] = []
    for block in sorted(blocks):
        if ranges and ranges[-1][1] == block * BLOCK:
            ranges[-1][1] += BLOCK
        else:
            ranges.append([block * BLOCK, (block + 1) * BLOCK])
    return [tuple(r) for r in ranges]


def scratch(prefix: str) -> tempfile.TemporaryDirectory:
    return tempfile.TemporaryDirectory(prefix=prefix, dir=OPTIONS["work"], ignore_cleanup_errors=True)


def private_parent_of(listing: bytes, directory: str) -> Optional[str]:
    """The private parent of a listing of /data, extracted into `directory`; None if /data holds none."""
    state_slots.extract(listing, directory)
    tree = os.path.join(directory, next_run.PARENT)
    return tree if os.path.isdir(tree) else None


def check_recovered(task) -> dict:
    """f2fs: the state as the machine's kernel recovered it (its slot, and the listing the
    machine made of it), fsck.f2fs on it, and the checks."""
    state, disk, slot, listing, mount_failed = task
    if listing is None:
        return {"state": describe(state, "not mounted"), "canonical": None, "relaxed": [],
                "violations": [Violation(kinds.HARNESS, f"the machine could not mount the state: {mount_failed!r}")]}
    with scratch("state-") as directory:
        image = os.path.join(directory, "data.img")
        disk.take(slot, image)
        repairs = machine.f2fs_repairs(image)
        tree = private_parent_of(listing, os.path.join(directory, "dump"))
        return store_checks(state, machine.Recovered(not repairs, repairs, tree),
                            "listing " + hashlib.sha256(listing).hexdigest())


def judge_next_run(task) -> (str, List[str]):
    """The next run on the state, and whether the machine's kernel showed it the state the checks
    judged (the private parent at the next run's mount read as the checks read it)."""
    canonical, files = task
    got, violations = next_run.judge(files.get("before.tar"), files.get("after.tar"), files.get("next.status"),
                                     files.get("next.stdout", b""), files.get("next.stderr", b""), OPTIONS["settings"])
    if canonical is not None and "before.tar" in files:
        with scratch("listing-") as directory:
            tree = private_parent_of(files["before.tar"], directory)
            seen = fl.canonical_state(tree, OPTIONS["settings"]) if tree else "no private parent"
        if seen != canonical:
            violations.append(Violation(kinds.RECOVERIES_DIFFER, f"the next run's mount shows the private parent as "
                                        f"{seen}, not as the checks found it"))
    return got, violations


def describe(state: State, what: str) -> str:
    return (f"entries before {state.start} durable + {len(state.chosen)} of the window's {state.blocks_in_window} "
            f"blocks, calls returned before entry {state.horizon}: {what}")


# ---------------------------------------------------------------------------------------------
# The machine runs.


@dataclass(frozen=True)
class Program:
    """The program under test and what the machine needs to run it: the binary, the sync-marker
    library preloaded into it for the power-cut run, and the userspace they run on (machine.py
    USERSPACES)."""
    binary: str
    interposer: str
    userspace: str = "glibc"

    def payload(self, vm: machine.Machine, with_interposer: bool) -> Dict[str, str]:
        """The payload files (payload path: host path) that run the program on `vm`."""
        return vm.program_payload(self.binary, {"libvm_sync_marker.so": self.interposer} if with_interposer else None)


def vm(mount: machine.DataMount, program: Program, quiet: bool = False) -> machine.Machine:
    return machine.Machine(os.environ["VM_MACHINE"], data=mount, quiet=quiet, userspace=program.userspace,
                           kernel=OPTIONS["kernel"])


def boot(variant: str, mount: machine.DataMount, program: Program, settings: dict, work: str, system: str) -> dict:
    run_dir = os.path.join(work, variant)
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    data = os.path.join(run_dir, "data.img")
    machine.build_data_image(data, run_dir, mount.fs)
    with open(data, "rb") as f:
        base_blocks = list(state_slots.nonzero_blocks(f, OPTIONS["markers"]))
    unread = byte_ranges(machine.ext4_journal_blocks(data)[1:]) if mount.fs == "ext4" else []
    job = (f"BOOT_ID={settings['PREFLIGHT_EXPECTED_BOOT_ID']}\n" + machine.DEVICE_SH
           + JOB.replace("{offset}", str(OPTIONS["markers"])).replace("{drop}", VARIANTS[variant][1]))
    log = os.path.join(run_dir, "data.log")
    quiet = vm(mount, program, quiet=True)
    result = quiet.run(run_dir, job, program.payload(quiet, True),
                       [machine.Disk("system", system, read_only=True), machine.Disk("data", data, log=log)])
    machine.keep_files(result, os.path.join(run_dir, "out"))
    problems = machine.data_mount_problems(result, quiet)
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
        calls = markers_of(entries)
        promises = promises_of(calls)
    except write_log.LogError as e:
        problems.append(f"write log: {e}")
        return {"problems": problems}
    problems += promises.problems + unflushed_syncs(entries, calls)
    flushes = sum(1 for e in entries if e.is_flush)
    mounted = (machine.data_mount_line(result) + ["?"] * 4)[3]
    markers = sum(1 for e in entries if e.offset >= OPTIONS["markers"] and e.is_write)
    line = (f"machine run {variant} (/data {mount.fs} mounted {mounted}"
            + "".join(f", {s}" for s in quiet.data_sysfs.split())
            + f"): exit {int(status)}, log {len(entries)} entries, {flushes} flushes, {markers} markers")
    return {"problems": problems, "entries": entries, "base_blocks": base_blocks, "promises": promises,
            "line": line, "unread": unread}


def judge_states(states: List[State], mount: machine.DataMount, program: Program, settings: dict, work: str,
                 system: str, jobs: int, machines: int, at_most: int) -> List[dict]:
    """Every state through its phases: placed in its slot (ext4: recovered and checked on the
    host first), f2fs: recovered by the machine's kernel and checked, then the program's next run
    on it in the machine. Returns one result per state, in order."""
    slot_size = state_slots.slot_bytes(mount.fs)
    groups = state_slots.batches(len(states), machines, at_most)
    disks = [state_slots.SlotDisk(os.path.join(work, f"slots-{b}.img"), len(g), slot_size).create()
             for b, g in enumerate(groups)]
    where = [(disks[b], i - g.start) for b, g in enumerate(groups) for i in g]
    plain = vm(mount, program)
    payload = program.payload(plain, False)
    boot_id = settings["PREFLIGHT_EXPECTED_BOOT_ID"]

    def boots(job: str, wanted: Optional[set] = None) -> List[Optional[machine.Run]]:
        """One boot for each batch with the slots of the `wanted` states (None: every state)."""
        def one(b):
            slots = [i - groups[b].start for i in groups[b] if wanted is None or i in wanted]
            if not slots:
                return None
            run_dir = os.path.join(work, f"{job}-{b}")
            os.makedirs(run_dir, exist_ok=True)
            run = state_slots.run_slots(plain, run_dir, disks[b], job, payload, boot_id, system, slots)
            if "init.log" not in run.files:
                machine.keep_files(run, os.path.join(run_dir, "out"))
                raise RuntimeError(f"the {job} machine of batch {b} did not finish:\n{run.console[-3000:]}")
            return run
        with ThreadPoolExecutor(machines) as pool:
            return list(pool.map(one, range(len(disks))))

    def slot_files(runs: List[Optional[machine.Run]]) -> List[Dict[str, bytes]]:
        """The files each state's slot left in the run of its batch, in the order of the states."""
        by_slot = []
        for run in runs:
            files = {}
            for key, content in (run.files.items() if run else ()):
                slot, inside, name = key.partition("/")
                if inside:
                    files.setdefault(slot, {})[name] = content
            by_slot.append(files)
        return [by_slot[b].get(str(i - g.start), {}) for b, g in enumerate(groups) for i in g]

    context = multiprocessing.get_context("fork")
    # Not earlier than any time the machine wrote into the images.
    OPTIONS["now"] = int(time.time())
    OPTIONS["claims"] = os.path.join(work, "disks")
    shutil.rmtree(OPTIONS["claims"], ignore_errors=True)
    os.makedirs(OPTIONS["claims"])
    placed = "states placed" + (", recovered and checked" if mount.fs != "f2fs" else "")
    with timed(placed), context.Pool(jobs) as pool:
        results = pool.map(place_state, [(s, *where[i]) for i, s in enumerate(states)], chunksize=4)
    if mount.fs == "f2fs":
        with timed("recovered in the machine"):
            recovered = boots("recover")
        with timed("checked"), context.Pool(jobs) as pool:
            tasks = [(s, *place, files.get("before.tar"), files.get("mount-failed", b"").decode())
                     for s, place, files in zip(states, where, slot_files(recovered))]
            results = pool.map(check_recovered, tasks, chunksize=4)
    # Each state's next run is that of the state that claimed its recovered disk (f2fs: its own).
    owner = {r["disk"]: i for i, r in enumerate(results) if r.get("claimed")}
    shared = [owner[r["disk"]] if "disk" in r else i for i, r in enumerate(results)]
    with timed("next runs in the machine"):
        nexts = slot_files(boots("next", set(shared)))
    with timed("next runs judged"), context.Pool(jobs) as pool:
        judged = pool.map(judge_next_run, [(r["canonical"], nexts[shared[i]]) for i, r in enumerate(results)],
                          chunksize=4)
    for i, (r, (got, violations)) in enumerate(zip(results, judged)):
        r["next"] = got
        r["next_disk"] = shared[i]
        r["state"] += f"; next run: {got}" + (" (that of another state with the same disk)" if shared[i] != i else "")
        r["violations"] = r["violations"] + violations
    for disk in disks:
        os.unlink(disk.path)
    shutil.rmtree(OPTIONS["claims"])
    return results


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--interposer", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--emulator", default="/usr/bin/qemu-arm")
    parser.add_argument("--subsets", type=int, default=24, help="sampled subsets of each window's writes")
    parser.add_argument("--seed", type=int, default=12)
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="host workers, and machines at once")
    parser.add_argument("--slots", type=int, default=400, help="states judged in one boot, at most")
    parser.add_argument("--mount", choices=sorted(machine.DATA_MOUNTS), default="default",
                        help="the file system of /data and its mount options (machine.py DATA_MOUNTS)")
    parser.add_argument("--userspace", choices=sorted(machine.USERSPACES), default="glibc",
                        help="what the program runs on (machine.py USERSPACES)")
    parser.add_argument("--kernel", choices=sorted(machine.KERNELS), default="debian",
                        help="the kernel the machine boots (machine.py KERNELS)")
    parser.add_argument("--summary")
    parser.add_argument("--facts", action="store_true", help="also run the copy whose lost sync the file system hides")
    ns = parser.parse_args(argv)
    if ns.facts:
        VARIANTS.update(HIDDEN)
    if os.geteuid() != 0:
        print("skipped: the machine's disk images need root")
        return 77
    started = time.time()
    settings = {n: os.environ[n] for n in machine.profile_values()}
    mount = machine.DATA_MOUNTS[ns.mount]
    OPTIONS["kernel"] = ns.kernel
    program = Program(os.environ["OTA_PREFLIGHT_BINARY"], ns.interposer, ns.userspace)
    try:
        kernel_name = vm(mount, program).kernel_name
    except ValueError as e:
        print(f"power_cut.py: {e}")
        return 2
    configuration = ", ".join(n for n in (kernel_name, mount.name, machine.USERSPACES[ns.userspace].name) if n)
    work = os.path.join(os.environ["VM_WORK"], "power_cut", "-".join(
        [ns.mount, *machine.configuration_names(ns.userspace, ns.kernel)]))
    os.makedirs(work, exist_ok=True)
    OPTIONS.update(emulator=ns.emulator.split(), probe=ns.probe, settings=settings, work=work, fs=mount.fs,
                   markers=machine.marker_offset(mount.fs))
    # One /system for every machine: read-only, it is shared by the machines running side by side.
    system = os.path.join(work, "system.img")
    machine.build_system_image(system, work, program.userspace)
    with ThreadPoolExecutor(len(VARIANTS)) as pool:
        runs = dict(zip(VARIANTS, pool.map(lambda v: boot(v, mount, program, settings, work, system), VARIANTS)))
    TIMES["power-cut runs"] = time.time() - started

    failures = []
    for variant, run in runs.items():
        failures += [f"{variant} run: {problem}" for problem in run["problems"]]
    if failures:
        print("\n".join(failures))
        return 1
    RUNS.update(runs)
    # after: the log index after which each copy's windows are judged (its dropped call; the real
    # program's from the start).
    states, earlier, after = [], {}, {"real": -1}
    for variant in VARIANTS:
        mine = states_of(variant, runs[variant]["entries"], ns.subsets, ns.seed)
        if variant != "real":
            later = from_the_lost_sync(mine, runs[variant]["entries"])
            if later is None:
                failures.append(f"{variant} run: no call was dropped, so the copy is not broken")
                continue
            earlier[variant] = len(mine) - len(later)
            after[variant] = dropped_call(runs[variant]["entries"])
            mine = later
        states += mine
    if failures:
        print("\n".join(failures))
        return 1
    results = judge_states(states, mount, program, settings, work, system, ns.jobs, ns.jobs, ns.slots)

    text = "".join(run["line"] + "\n" for run in runs.values())
    for variant, (lacks, _) in VARIANTS.items():
        mine = [r for s, r in zip(states, results) if s.variant == variant]
        windows = len(windows_after(runs[variant]["entries"], after[variant]))
        found = [v for r in mine for v in r["violations"] if v.kind != kinds.HARNESS]
        bad = [r for r in mine if any(v.kind != kinds.HARNESS for v in r["violations"])]
        faulty = [r for r in mine if any(v.kind == kinds.HARNESS for v in r["violations"])]
        # Harness faults are no violations: counted apart, and each of them fails the check.
        harness = f"; {len(faulty)} states with harness faults" if faulty else ""
        nexts = collections.Counter(r["next"].split(" (")[0] for r in mine)
        judged = "next run on each: " + ", ".join(f"{n} {k}" for k, n in sorted(nexts.items()))
        if variant == "real":
            what = "the real program"
            text += (f"power-cut states ({configuration}): {len(mine)} checked in {windows} windows, {len(bad)} "
                     f"violations; {judged}")
            if mount.fs == "f2fs":
                text += "; full-length records of other bytes before their first fsync returned: " + ", ".join(
                    f"{sum(1 for r in mine if name in r['relaxed'])} {shown_name}" for name, shown_name in
                    ((INTENT_OTHER, "intent records"), (PENDING_OTHER, "pending records")))
            cut = sum(1 for r in mine if MOUNT_CUT in r["relaxed"])
            if cut:
                text += f"; cut in the mount's first writes, e2fsck running an empty journal: {cut}"
            text += harness + "\n"
            # Each state whose record needed a relaxed rule is shown; the mount's own cuts only counted.
            shown = bad + faulty + [r for r in mine if set(r["relaxed"]) - {MOUNT_CUT} and not r["violations"]]
        else:
            what = (f"the copy {variant} (whose lost sync the file system hides)" if variant in HIDDEN
                    else f"the broken copy {variant}")
            kind = "copy whose lost sync the file system hides" if variant in HIDDEN else "broken copy"
            text += (f"{kind} ({configuration}), without {lacks}: {len(mine)} states checked in the {windows} "
                     f"windows from that of its lost sync on ({earlier[variant]} earlier ones are the program's "
                     f"own), {len(bad)} violations; {judged}{harness}\n")
            # The first state of each violation, so that every way the copy fails shows.
            first = {}
            for r in bad + faulty:
                for v in r["violations"]:
                    first.setdefault(v, r)
            shown = list({id(r): r for r in first.values()}.values())
        if found:
            text += "  violations by kind: " + ", ".join(
                f"{n} {k}" for k, n in sorted(kinds.by_kind(found).items())) + "\n"
        for r in list({id(r): r for r in shown}.values()):
            text += f"  {r['state']}\n" + "".join(
                f"    {'harness fault' if v.kind == kinds.HARNESS else 'violation'}: {v}\n" for v in r["violations"])
        must, may = CAUGHT_BY.get(variant, (set(), set()))
        failures += kinds.control_problems(what, mine, must, may)
        failures += window_problems(what, [s for s, _ in zip(states, results) if s.variant == variant],
                                    runs[variant]["entries"], after[variant])
    text += (f"next runs in the machine: {len(set(r['next_disk'] for r in results))} for {len(results)} states "
             + ("(one for each state: its recovery is the machine's)\n" if mount.fs == "f2fs"
                else "(one for each recovered disk)\n"))
    text += (f"checked in {time.time() - started:.0f} s with {ns.jobs} workers and machines ("
             + ", ".join(f"{k} {v:.0f} s" for k, v in TIMES.items()) + f"); {len(failures)} problems\n")
    text += "".join(f"problem: {f}\n" for f in failures)
    print(text, end="")
    if ns.summary:
        with open(ns.summary, "w", encoding="utf-8") as f:
            f.write(text)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
