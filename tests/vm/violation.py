"""What the power-cut check finds on a crash state, by kind.

Each broken copy of the store is there to prove that the check catches the one fault it carries,
so a copy counts as caught only by violations of the kinds that fault must cause. A violation's
kind says which promise broke; a harness fault (a probe that failed, a state the machine could
not mount, a run that left no outcome) is no finding about the program at all, so it is never
counted as one: the check reports it as what it is and fails.
"""

from __future__ import annotations

import collections
from typing import Dict, Iterable, List, Set

# The kinds of violation, each named once for where it is found, for what a broken copy must
# cause, and for the summary.
HARNESS = "harness fault"
DAMAGED = "file system damaged"
PARENT_LOST = "private parent lost"
FOREIGN = "bytes the program never writes"
INTENT_LOST = "intent record lost after its parent sync"
WORKSPACE_BACK = "workspace back after its removal's parent sync"
OPEN_OUTCOME = "open's outcome"
OPEN_LEAVES = "what open leaves of 'active'"
RECORD_LOST = "record lost after its rename and directory sync"
TRANSACTION_BACK = "transaction back after its removal's sync"
NEXT_OUTCOME = "next run's outcome"
NEXT_WRITES = "next run's writes"
NEXT_CONTRACT = "next run's output contract"
RECOVERIES_DIFFER = "the next run's mount and the checks' recovery differ"


class Violation(str):
    """One violation's text (it prints and compares as that text) with its kind."""

    kind: str

    def __new__(cls, kind: str, text: str) -> "Violation":
        self = super().__new__(cls, text)
        self.kind = kind
        return self

    def __getnewargs__(self):  # the worker processes send violations back by pickle
        return self.kind, str(self)


def by_kind(violations: Iterable[Violation]) -> Dict[str, int]:
    """How many of `violations` there are of each kind."""
    return dict(collections.Counter(v.kind for v in violations))


def control_problems(what: str, results: List[dict], must: Set[str], may: Set[str] = frozenset()) -> List[str]:
    """Why the states of one copy of the program (`what`) do not show what that copy is there to show;
    [] when they do. `results`: one dict per state, its "violations" a list of Violation. The
    real program (`must` empty) must show no violation; a broken copy must show a violation of
    each kind in `must`, and none outside `must` and `may` (what its fault can also cause). Harness
    faults are reported apart and never count either way."""
    problems = []
    harness = [v for r in results for v in r["violations"] if v.kind == HARNESS]
    if harness:
        problems.append(f"{len(harness)} harness faults in the states of {what}, which say nothing about the "
                        f"program (the first: {harness[0]})")
    found = by_kind(v for r in results for v in r["violations"] if v.kind != HARNESS)
    if not must:
        if found:
            states = sum(1 for r in results if any(v.kind != HARNESS for v in r["violations"]))
            problems.append(f"{states} power-cut states of {what} break a promise: "
                            + ", ".join(f"{n} {k}" for k, n in sorted(found.items())))
        return problems
    missing = sorted(must - set(found))
    if missing:
        problems.append(f"{what} shows no violation of the kind its fault must cause: "
                        + ", ".join(missing))
    unexplained = sorted(set(found) - must - set(may))
    if unexplained:
        problems.append(f"{what} shows violations its fault does not explain: "
                        + ", ".join(f"{found[k]} {k}" for k in unexplained))
    return problems
