"""Which states of a broken copy the power-cut check judges (power_cut.from_the_lost_sync): every
state of the window that holds the copy's dropped call and of the windows after it, none of the
windows that closed before it (the real program's own), and no states at all from a run that
dropped nothing."""

import unittest

import power_cut
import write_log

MARKERS = 1 << 20


def write(index, offset=0):
    return write_log.Entry(index, offset, 0, bytes(4096))


def flush(index):
    return write_log.Entry(index, 0, write_log.FLUSH, b"")


def marker(index, seq, dropped):
    text = (f"OTA-VM-MARKER-1\nseq={seq}\ncall=fsync\nresult=0\nerrno=0\ndropped={int(dropped)}\nsize=0\n"
            f"path=/data/x\n").encode()
    return write_log.Entry(index, MARKERS + seq * 4096, 0, text.ljust(4096, b"\0"))


def run(dropped_at):
    """Three windows: two file-system writes and a marker each, the first two closed by a flush;
    the marker of window `dropped_at` (None: no window) says its call was dropped."""
    entries = []
    for window in range(3):
        for _ in range(2):
            entries.append(write(len(entries)))
        entries.append(marker(len(entries), window, window == dropped_at))
        if window < 2:
            entries.append(flush(len(entries)))
    return entries


class CopyStates(unittest.TestCase):
    def setUp(self):
        power_cut.OPTIONS["markers"] = MARKERS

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


if __name__ == "__main__":
    unittest.main()
