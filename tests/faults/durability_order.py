#!/usr/bin/python3
"""Durability order: from the system-call trace of a clean --store-fixture run, checks
mechanically that every durability step the store and the fixture order happens in that order,
with each fsync on the right directory (descriptors are resolved to paths through the trace):

- the intent record's content synced, then the private parent, before the store runs;
- "active" created, then the workspace root synced, before anything is put in it;
- each record: "record.pending" created, written, synced after its last write, renamed over
  "record", then "active" synced before anything else changes;
- in cleanup, the removals before the record synced before the record is unlinked;
- the record's removal synced before "active" is removed; the root synced after that;
- the lease file's removal synced before the workspace is removed; the private parent synced
  after the workspace is removed.

The checker is then turned on itself: each fsync of the trace is dropped in turn, and each is
moved before the change it makes durable; every such broken trace must fail a rule.

Usage: durability_order.py --binary PATH [--summary FILE]
"""

import argparse
import os
import sys

import faults_lib as fl

P = fl.PRIVATE_PARENT
W = fl.WORKSPACE
A = W + "/active"
INTENT = P + "/" + fl.INTENT_NAME
MUTATIONS = ("mkdir", "create", "write", "rename", "unlink", "rmdir")


def events_of(calls):
    """The trace's changes and syncs, with every descriptor resolved to the path it was opened
    with: dicts with op ("mkdir", "create", "write", "fsync", "rename", "unlink", "rmdir") and path
    (for rename, path is the source and to the target)."""
    fds = {"AT_FDCWD": ""}
    events = []

    def resolve(fd, name):
        base = fds.get(fd)
        if base is None:
            raise ValueError(f"descriptor {fd} not opened in the trace")
        if name.startswith("/"):
            return os.path.normpath(name)
        return os.path.normpath(base.rstrip("/") + "/" + name) if name != "." else base

    for c in calls[fl.program_start(calls):]:
        if not c.ok:
            continue
        if c.name == "openat":
            path = resolve(c.fd(), c.text(1).decode())
            fds[c.ret] = path
            if "O_CREAT" in c.args[2]:
                events.append({"op": "create", "path": path, "seq": c.seq})
        elif c.name == "close":
            fds.pop(c.fd(), None)
        elif c.name == "mkdirat":
            events.append({"op": "mkdir", "path": resolve(c.fd(), c.text(1).decode()), "seq": c.seq})
        elif c.name == "write" and c.fd() != "1":
            events.append({"op": "write", "path": fds[c.fd()], "seq": c.seq})
        elif c.name == "fsync":
            events.append({"op": "fsync", "path": fds[c.fd()], "seq": c.seq})
        elif c.name == "renameat":
            events.append({"op": "rename", "path": resolve(c.fd(0), c.text(1).decode()),
                           "to": resolve(c.fd(2), c.text(3).decode()), "seq": c.seq})
        elif c.name == "unlinkat":
            op = "rmdir" if "AT_REMOVEDIR" in c.args[2] else "unlink"
            events.append({"op": op, "path": resolve(c.fd(), c.text(1).decode()), "seq": c.seq})
    return events


class Checker:
    def __init__(self, events):
        self.ev = events
        self.results = []  # (rule, ok, detail)

    def find(self, op, path, after=-1, before=None):
        end = len(self.ev) if before is None else before
        for i in range(after + 1, end):
            if self.ev[i]["op"] == op and self.ev[i]["path"] == path:
                return i
        return None

    def find_all(self, op, path):
        return [i for i, e in enumerate(self.ev) if e["op"] == op and e["path"] == path]

    def next_mutation(self, after):
        for i in range(after + 1, len(self.ev)):
            if self.ev[i]["op"] in MUTATIONS:
                return i
        return len(self.ev)

    def check(self, rule, ok, detail=""):
        self.results.append((rule, bool(ok), detail))

    def synced_between(self, path, after, before):
        return self.find("fsync", path, after, before) is not None

    def run(self):
        # The intent: its last write, then the file's sync, then the parent's, all before the
        # store creates anything.
        writes = self.find_all("write", INTENT)
        store_start = self.find("mkdir", W)
        if not writes or store_start is None:
            self.check("intent content synced, then the parent, before the store runs", False, "no intent or no store")
        else:
            file_sync = self.find("fsync", INTENT, writes[-1], store_start)
            parent_sync = self.find("fsync", P, file_sync if file_sync is not None else len(self.ev), store_start)
            self.check("intent content synced, then the parent, before the store runs",
                       file_sync is not None and parent_sync is not None)

        self.check("workspace root created, then the private parent synced, before anything is put in it",
                   store_start is not None and self.synced_between(P, store_start, self.next_mutation(store_start)))

        made = self.find("mkdir", A)
        first_use = next((i for i, e in enumerate(self.ev) if e["path"].startswith(A + "/")), None)
        self.check('"active" created, then the workspace root synced, before anything is put in it',
                   made is not None and first_use is not None and self.synced_between(W, made, first_use))

        creates = self.find_all("create", A + "/record.pending")
        self.check("records written", len(creates) == 2, f"{len(creates)} record writes")
        for n, created in enumerate(creates, 1):
            rule = f"record write {n}: pending written, synced, renamed, then \"active\" synced"
            renamed = next((i for i in range(created + 1, len(self.ev)) if self.ev[i]["op"] == "rename"
                            and self.ev[i]["path"] == A + "/record.pending" and self.ev[i]["to"] == A + "/record"), None)
            writes = [i for i in self.find_all("write", A + "/record.pending") if created < i < (renamed or 0)]
            ok = renamed is not None and writes and self.synced_between(A + "/record.pending", writes[-1], renamed) \
                and self.synced_between(A, renamed, self.next_mutation(renamed))
            self.check(rule, ok)

        unlinked = self.find("unlink", A + "/record")
        cleanup_start = max((i for i, e in enumerate(self.ev) if e["op"] == "rename"), default=None)
        if unlinked is None or cleanup_start is None:
            self.check("removals synced before the record goes", False, "no record removal")
        else:
            # The last record write's own sync comes first; cleanup then syncs "active" again,
            # after its last removal (none on a clean run), before the record goes.
            rename_sync = self.find("fsync", A, cleanup_start)
            removals = [i for i in range(cleanup_start + 1, unlinked)
                        if self.ev[i]["op"] == "unlink" and self.ev[i]["path"].startswith(A + "/")]
            anchor = removals[-1] if removals else rename_sync
            self.check("removals synced before the record goes",
                       anchor is not None and anchor < unlinked and self.synced_between(A, anchor, unlinked))
            rmdir = self.find("rmdir", A, unlinked)
            self.check('record removal synced before "active" goes',
                       rmdir is not None and self.synced_between(A, unlinked, rmdir))
            self.check('workspace root synced after "active" is removed',
                       rmdir is not None and self.synced_between(W, rmdir, self.next_mutation(rmdir)))

        lease = self.find("unlink", W + "/.reclaim.lock")
        gone = self.find("rmdir", W)
        self.check("lease removal synced before the workspace goes",
                   lease is not None and gone is not None and self.synced_between(W, lease, gone))
        self.check("private parent synced after the workspace is removed",
                   gone is not None and self.synced_between(P, gone, len(self.ev)))
        return self.results


def broken_traces(events):
    """Each fsync dropped, and each fsync moved before the change it follows."""
    for i, e in enumerate(events):
        if e["op"] != "fsync":
            continue
        yield f"fsync of {e['path']} (call {e['seq']}) dropped", events[:i] + events[i + 1:]
        j = i - 1
        while j >= 0 and events[j]["op"] not in MUTATIONS:
            j -= 1
        if j >= 0:
            moved = events[:j] + [e] + events[j:i] + events[i + 1:]
            yield f"fsync of {e['path']} (call {e['seq']}) moved before {events[j]['op']} {events[j]['path']}", moved


def clean_run(args):
    binary, settings = args
    return fl.run_in_device(binary, fl.MODES["fixture"], settings)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--summary")
    parser.add_argument("--jobs", type=int, default=1, help="unused; accepted like the other drivers")
    ns = parser.parse_args(argv)
    fl.require_root_or_skip()
    settings = fl.load_settings()
    [run] = fl.pool_map(clean_run, [(os.path.realpath(ns.binary), settings)], 1)
    _, problems = fl.contract_problems(run.status, run.stdout, run.stderr)
    if problems or run.status != 0:
        print(f"clean run failed: exit {run.status} {problems} {run.stdout[:300]!r}")
        return 1
    events = events_of(run.trace)
    results = Checker(events).run()
    failures = [f"{rule}: {detail or 'order not found in the trace'}" for rule, ok, detail in results if not ok]

    broken = list(broken_traces(events))
    undetected = [what for what, trace in broken if all(ok for _, ok, _ in Checker(trace).run())]
    failures += [f"the checker misses a broken trace: {what}" for what in undetected]

    fsyncs = sum(1 for e in events if e["op"] == "fsync")
    text = "Durability order of a clean --store-fixture run\n\n"
    text += fl.table("Trace", ["calls traced", "program calls", "changes and syncs", "fsync calls"],
                     [[len(run.trace), len(run.trace) - fl.program_start(run.trace), len(events), fsyncs]])
    text += "\n" + fl.table("Ordered durability steps", ["rule", "holds"],
                            [[rule, "yes" if ok else "NO"] for rule, ok, _ in results])
    text += "\n" + fl.table("The checker against broken copies of the trace", ["broken traces", "detected"],
                            [[len(broken), len(broken) - len(undetected)]])
    text += f"\n{len(failures)} problems\n"
    if failures:
        text += "\nProblems:\n" + "\n".join(failures) + "\n"
    fl.write_summary(ns.summary, text)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
