"""The power-cut check's verdict on each copy of the program (violation.py): a broken copy counts as
caught only by the kinds of violation its fault must cause, and a harness fault is never taken
for a finding, neither as the detection of a broken copy nor as a fault of the real program."""

import pickle
import unittest

import violation as kinds
from violation import Violation

RECORD_LOST = Violation(kinds.RECORD_LOST, "record 'prepared' was renamed and its directory synced, but open gives "
                        "refused (active_record_read)")
TORN = Violation(kinds.FOREIGN, "the disk holds what the program never writes: ws/active/record!partial")
BACK = Violation(kinds.WORKSPACE_BACK, "the parent sync after the workspace removal had returned, but the workspace "
                 "is there")
PROBE = Violation(kinds.HARNESS, "probe exit 1: b'qemu-arm: Could not open'")
UNMOUNTED = Violation(kinds.HARNESS, "the machine could not mount the state")
LOST = Violation(kinds.PARENT_LOST, "private parent lost")


def states(*violations_of_each):
    return [{"violations": list(v)} for v in violations_of_each]


MUST, MAY = {kinds.RECORD_LOST}, {kinds.FOREIGN}

# (what, the copy's states, the kinds its fault must cause, those it may cause, the start of each problem)
CASES = [
    ("the real program, clean", states([], []), set(), set(), []),
    ("the real program breaking a promise", states([], [BACK]), set(), set(), ["1 power-cut states of X break"]),
    ("the real program with a failed probe: a harness fault, not a broken promise", states([], [PROBE]), set(),
     set(), ["1 harness faults in the states of X"]),
    ("a broken copy caught by its kind", states([], [RECORD_LOST]), MUST, MAY, []),
    ("a broken copy caught by its kind and what its fault also causes", states([RECORD_LOST, TORN], [TORN]), MUST,
     MAY, []),
    ("a broken copy whose only findings are harness faults", states([PROBE], [UNMOUNTED], []), MUST, MAY,
     ["2 harness faults in the states of X", "X shows no violation of the kind its fault must cause: "
      + kinds.RECORD_LOST]),
    ("a broken copy caught, with a harness fault beside", states([RECORD_LOST], [PROBE]), MUST, MAY,
     ["1 harness faults in the states of X"]),
    ("a broken copy with violations of another kind only", states([LOST], [BACK]), MUST, MAY,
     ["X shows no violation of the kind its fault must cause", "X shows violations its fault does not explain: "
      f"1 {kinds.PARENT_LOST}, 1 {kinds.WORKSPACE_BACK}"]),
    ("a broken copy caught, but with a violation its fault does not explain", states([RECORD_LOST], [LOST]), MUST,
     MAY, [f"X shows violations its fault does not explain: 1 {kinds.PARENT_LOST}"]),
]


class ControlVerdict(unittest.TestCase):
    def test_each_copy_is_judged_by_the_kinds_it_shows(self):
        for what, results, must, may, wanted in CASES:
            with self.subTest(what):
                problems = kinds.control_problems("X", results, must, may)
                self.assertEqual(len(problems), len(wanted), problems)
                for problem, start in zip(problems, wanted):
                    self.assertTrue(problem.startswith(start), f"{problem!r} does not start with {start!r}")

    def test_a_violation_keeps_its_kind_on_its_way_back_from_a_worker(self):
        back = pickle.loads(pickle.dumps(RECORD_LOST))
        self.assertEqual((back, back.kind), (RECORD_LOST, kinds.RECORD_LOST))


if __name__ == "__main__":
    unittest.main()
