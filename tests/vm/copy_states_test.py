"""Which states of a copy of the program the power-cut check judges, and the proof that it judged
them: a broken copy from the window that holds its dropped call on (power_cut.from_the_lost_sync),
none from a run that dropped nothing; every window from there on judged at its opening and its
closing flush (power_cut.window_problems), so that neither a copy that judged no state nor one
that lost a window behind a count of states can pass; and a run's log holding the flush each
sync of a rename or removal needs (power_cut.unflushed_syncs)."""

import unittest

import power_cut
import write_log

MARKERS = 1 << 20
# Where the markers begin, set before the tables below are built from the fixture's logs.
power_cut.OPTIONS["markers"] = MARKERS


def write(index, offset=0):
    return write_log.Entry(index, offset, 0, bytes(4096))


def flush(index):
    return write_log.Entry(index, 0, write_log.FLUSH, b"")


def marker(index, seq, dropped=False, call="fsync", result=0):
    text = (f"OTA-VM-MARKER-1\nseq={seq}\ncall={call}\nresult={result}\nerrno=0\ndropped={int(dropped)}\nsize=0\n"
            f"path=/data/x\n").encode()
    return write_log.Entry(index, MARKERS + seq * 4096, 0, text.ljust(4096, b"\0"))


def run(dropped_at, writes=(2, 2, 2)):
    """One window for each of `writes`, that many file-system writes and a marker each, all but
    the last closed by a flush; the marker of window `dropped_at` (None: no window) says its call
    was dropped."""
    entries = []
    for window, count in enumerate(writes):
        for _ in range(count):
            entries.append(write(len(entries)))
        entries.append(marker(len(entries), window, window == dropped_at))
        if window < len(writes) - 1:
            entries.append(flush(len(entries)))
    return entries


def log(*items):
    """A log of markers ((call, dropped, result) each) and flushes ("flush")."""
    entries = []
    for item in items:
        if item == "flush":
            entries.append(flush(len(entries)))
        else:
            call, dropped, result = item
            seq = sum(1 for e in entries if e.offset >= MARKERS)
            entries.append(marker(len(entries), seq, dropped, call, result))
    return entries


class CopyStates(unittest.TestCase):
    def test_a_copy_is_judged_from_the_window_of_its_dropped_call_on(self):
        for dropped_at in range(3):
            with self.subTest(window=dropped_at):
                entries = run(dropped_at)
                states = power_cut.states_of("copy", entries, subsets=8, seed=1)
                opening = [s.start for s in states]
                first = sorted(set(opening))[dropped_at]
                kept = power_cut.from_the_lost_sync(states, entries)
                self.assertEqual(kept, [s for s in states if s.start >= first])
                self.assertTrue(kept)

    def test_a_run_that_dropped_nothing_gives_no_states(self):
        entries = run(None)
        self.assertIsNone(power_cut.from_the_lost_sync(power_cut.states_of("copy", entries, 8, 1), entries))


def real(entries):
    return power_cut.states_of("real", entries, 8, 1)


def copy(entries):
    return power_cut.from_the_lost_sync(power_cut.states_of("copy", entries, 8, 1), entries)


def without(states, start, blocks=None):
    """`states` without those of the window opening at `start` (only its states of that many
    blocks on top, when `blocks` is given)."""
    return [s for s in states if s.start != start or (blocks is not None and len(s.chosen) != blocks)]


def late(states, start):
    """`states`, those of the window opening at `start` held to no call of that window returned."""
    return [power_cut.State(s.variant, s.start, s.chosen, s.start, s.blocks_in_window) if s.start == start else s
            for s in states]


COPY_RUN = run(1)  # windows opening at 0, 4 and 8; the dropped call in the second
QUIET_END = run(None, (2, 2, 0))  # the last window holds a marker and no write
# (what, the log, the states judged, where the windows that count begin (the dropped call's index,
# -1 for every window), the start of each problem: the windows left unjudged, and at what)
WINDOW_CASES = [
    ("the real program, every window judged", run(None), real(run(None)), -1, []),
    ("the real program judging no state", run(None), [], -1,
     ["X: the window of log entries 0 to 3 ", "X: the window of log entries 4 to 7 ",
      "X: the window of log entries 8 to 11 "]),
    ("a broken copy, judged from its dropped call on", COPY_RUN, copy(COPY_RUN), 6, []),
    ("a broken copy judging no state", COPY_RUN, [], 6,
     ["X: the window of log entries 4 to 7 (fsync x (dropped) returned)", "X: the window of log entries 8 to 11 "]),
    # As many states as the right ones (4 in each window), but the window of the dropped call is
    # not among them.
    ("a broken copy judged in the window before its dropped call instead of in it", COPY_RUN,
     without(copy(COPY_RUN), 4) + [s for s in real(COPY_RUN) if s.start == 0], 6,
     ["X: the window of log entries 4 to 7 (fsync x (dropped) returned) was not judged at its opening flush nor at its "
      "closing flush (all 2 blocks"]),
    ("a broken copy whose last window lacks its opening state", COPY_RUN, without(copy(COPY_RUN), 8, 0), 6,
     ["X: the window of log entries 8 to 11 (fsync x returned) was not judged at its opening flush"]),
    ("a broken copy whose window of its dropped call lacks its closing state", COPY_RUN,
     without(copy(COPY_RUN), 4, 2), 6, ["X: the window of log entries 4 to 7 (fsync x (dropped) returned) was not judged at "
                                        "its closing flush"]),
    ("a window judged without the calls it returned", COPY_RUN, late(copy(COPY_RUN), 8), 6,
     ["X: the window of log entries 8 to 11 "]),
    ("a last window without writes, judged at its opening flush alone", QUIET_END, real(QUIET_END), -1, []),
    ("a last window without writes, not judged", QUIET_END, without(real(QUIET_END), 8), -1,
     ["X: the window of log entries 8 to 9 (fsync x returned) was not judged at its opening flush"]),
]


class Windows(unittest.TestCase):
    def test_every_window_from_the_dropped_call_on_is_judged(self):
        for what, entries, states, after, wanted in WINDOW_CASES:
            with self.subTest(what):
                problems = power_cut.window_problems("X", states, entries, after)
                self.assertEqual(len(problems), len(wanted), problems)
                for problem, start in zip(problems, wanted):
                    self.assertTrue(problem.startswith(start), f"{problem!r} does not start with {start!r}")

    def test_the_fixture_drops_its_call_where_the_cases_say(self):
        self.assertEqual(power_cut.dropped_call(COPY_RUN), 6)
        self.assertIsNone(power_cut.dropped_call(run(None)))


SYNC = ("fsync", False, 0)
RENAME, UNLINK = ("renameat", False, 0), ("unlinkat", False, 0)
# (what, the log, problems)
FLUSH_CASES = [
    ("a rename, a flush, its sync", log(RENAME, "flush", SYNC), 0),
    ("a removal, a flush, its sync", log(SYNC, UNLINK, "flush", SYNC), 0),
    ("a rename and its sync with no flush between", log(SYNC, RENAME, SYNC), 1),
    ("a removal and its sync with no flush between, a flush before both", log("flush", UNLINK, SYNC), 1),
    ("a sync after a sync needs no flush of its own", log(SYNC, "flush", SYNC, SYNC), 0),
    ("a dropped sync makes nothing durable", log(UNLINK, ("fsync", True, 0)), 0),
    ("a failed removal changed nothing", log(("unlinkat", False, -1), SYNC), 0),
]


class Flushes(unittest.TestCase):
    def test_each_sync_of_a_rename_or_removal_has_its_window(self):
        for what, entries, count in FLUSH_CASES:
            with self.subTest(what):
                problems = power_cut.unflushed_syncs(entries, power_cut.markers_of(entries))
                self.assertEqual(len(problems), count, problems)
                for problem in problems:
                    self.assertIn("with no flush between them", problem)


if __name__ == "__main__":
    unittest.main()
