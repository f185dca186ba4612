"""The program's own next `--store-fixture` run on a crash state, as a device runs it once the
power is back: the one outcome the disk calls for, and whether the run had it.

From what the private parent holds:
- the fixture workspace, whatever it holds: refused with "fixture_child_already_exists", errno 0;
- else an intent record, complete, a prefix, or the full-length one of a state before its first
  fsync returned: refused with "fixture_intent_consumed_or_unavailable", errno EEXIST;
- else (the parent as before the first run): a passing run, four successful steps, the workspace
  removed, the parent then holding the complete intent record and nothing more.
A refusal writes nothing anywhere; a passing run writes nothing outside the private parent. A
crash, a second line, anything on standard error, or a report the disk contradicts is a violation.
A state the machine could not mount, or a run that left no outcome, is a fault of the harness.
"""

from __future__ import annotations

import errno
import json
import os
from dataclasses import dataclass
from typing import Dict, List, Optional

import faults_lib as fl
import state_slots
from violation import HARNESS, NEXT_CONTRACT, NEXT_OUTCOME, NEXT_WRITES, Violation
from simdevice import PRIVATE_PARENT

PARENT = os.path.relpath(PRIVATE_PARENT, "/data")
WORKSPACE_NAME = os.path.basename(fl.WORKSPACE)
STEPS = ["open", "begin", "mark_aborted", "cleanup"]


@dataclass(frozen=True)
class NextRun:
    error: Optional[str]  # the rejection's code; None: a passing run
    errno: Optional[int] = None  # the rejection's errno where the state fixes it

    def __str__(self) -> str:
        return "passes" if self.error is None else f"refuses with {self.error} ({self.errno})"


def must(data: Dict[str, state_slots.Entry]) -> NextRun:
    """The next run's one outcome on /data as listed."""
    parent = data.get(PARENT)
    if parent is None or parent[:3] != ("dir", 0o700, 0):
        return NextRun("fixture_private_parent_invalid")  # no run of the program leaves this
    inside = state_slots.under(data, PARENT)
    if WORKSPACE_NAME in inside:
        return NextRun("fixture_child_already_exists", 0)
    if fl.INTENT_NAME in inside:
        return NextRun("fixture_intent_consumed_or_unavailable", errno.EEXIST)
    return NextRun(None)


def judge(before: Optional[bytes], after: Optional[bytes], status: Optional[bytes], stdout: bytes, stderr: bytes,
          settings: dict) -> (str, List[str]):
    """(what the run did, its violations) from the listings of /data before and after it and
    what it printed."""
    data, later = state_slots.listing(before), state_slots.listing(after)
    if data is None:
        return "not run: the state did not mount", [Violation(HARNESS, "the machine could not mount the state")]
    expected = must(data)
    if status is None or later is None:
        wanted = "pass" if expected.error is None else "refuse"
        return "no outcome", [Violation(HARNESS, f"the next run must {wanted}, but the machine left no outcome of it")]
    code = int(status)
    doc, problems = fl.contract_problems(code, stdout, stderr)
    violations = [Violation(NEXT_CONTRACT, p) for p in problems]
    got = f"exit {code}" + (f" {doc.get('error')} ({doc.get('errno')})" if doc and code == 3 else "")
    if doc is None:
        return got, violations
    if expected.error is not None:
        if code != 3 or doc.get("error") != expected.error or (
                expected.errno is not None and doc.get("errno") != expected.errno):
            violations.append(Violation(NEXT_OUTCOME, f"the next run must refuse with {expected.error} (errno "
                                        f"{expected.errno}), but gives exit {code}: {json.dumps(doc)[:300]}"))
        if later != data:
            violations.append(Violation(NEXT_WRITES, "the refusing next run changed /data: " + difference(data, later)))
        return got, violations
    if code != 0 or doc.get("fixture_removed") is not True or [
            (s.get("step"), s.get("ok")) for s in doc.get("steps", [])] != [(s, True) for s in STEPS]:
        violations.append(Violation(NEXT_OUTCOME, "the next run must pass, with four successful steps and the "
                                    f"workspace removed, but gives exit {code}: {json.dumps(doc)[:300]}"))
    kept, written = state_slots.outside(data, PARENT), state_slots.outside(later, PARENT)
    if written != kept:
        violations.append(Violation(NEXT_WRITES, "the next run wrote outside the private parent: "
                                    + difference(kept, written)))
    intent = fl.intent_text(settings)
    left = state_slots.under(later, PARENT)
    wanted = dict(state_slots.under(data, PARENT))
    wanted[fl.INTENT_NAME] = ("file", 0o600, 0, 0, len(intent), intent)
    if code == 0 and (left != wanted or later[PARENT] != data[PARENT]):
        violations.append(Violation(NEXT_WRITES, "the passing next run must leave the private parent as before with "
                                    "the complete intent record added, but left " + difference(wanted, left)))
    return got, violations


def difference(a: Dict[str, state_slots.Entry], b: Dict[str, state_slots.Entry]) -> str:
    shown = lambda e: "absent" if e is None else f"{e[0]} {e[1]:o} {e[2]}:{e[3]} {e[4]} bytes"  # noqa: E731
    changed = [f"{p or '/data'}: {shown(a.get(p))} -> {shown(b.get(p))}" + (" (content)" if a.get(p) and b.get(p)
                                                                            and a[p][:5] == b[p][:5] else "")
               for p in sorted(set(a) | set(b)) if a.get(p) != b.get(p)]
    return "; ".join(changed[:6]) or "nothing"
