"""The one-line contract whatever standard output is: a pipe whose reader has gone, a full
device, a full non-blocking pipe read late, standard descriptors closed at start (and /dev/null
missing to fill them), and a heap that runs out."""

import os
import threading
import time
import unittest

from preflight_e2e import ENOENT, GUARDED_PATHS, USAGE, DeviceTestCase
from simdevice import PRIVATE_PARENT, OpenHook

EBADF = 9
PRELOAD_PATH = "/simdevice/alloc_faults.so"
COUNT_PATH = "/simdevice/alloc-count"


class OutputContract(DeviceTestCase):
    def raw_run(self, dev, args, **kwargs):
        """A run whose standard output the test arranges itself; standard error stays empty."""
        result = dev.run_program(self.binary, list(args), wrapper=self.wrapper, **kwargs)
        self.assertEqual(result.stderr, b"", "nothing may be written to standard error")
        return result

    def test_a_line_that_cannot_be_delivered_ends_with_status_3(self):
        def closed_pipe():
            reader, writer = os.pipe()
            os.close(reader)
            return writer

        def full_device():
            return os.open("/dev/full", os.O_WRONLY | os.O_CLOEXEC)

        # Without SIGPIPE ignored the closed pipe kills the program (status 141); without the
        # check a passing run on /dev/full exits 0 with its report lost.
        for target_name, target in (("reader gone", closed_pipe), ("/dev/full", full_device)):
            for args in ([], ["--stat", GUARDED_PATHS[0]], ["--store-fixture"], ["--bogus"]):
                with self.subTest(stdout=target_name, args=args), self.new_device() as dev:
                    fd = target()
                    try:
                        result = self.raw_run(dev, args, stdout=fd)
                    finally:
                        os.close(fd)
                    self.assertEqual(result.status, 3)
                    if args == ["--store-fixture"]:
                        # The run itself completed: its workspace is gone, only the intent stays.
                        self.assertEqual(sorted(dev.listing(PRIVATE_PARENT)), ["store-fixture.intent.v1"])

    def test_a_run_without_standard_output_ends_with_3_having_read_and_written_nothing(self):
        if self.emulated:
            self.skipTest("an emulator opens its own files into the closed slots before the program starts")

        def first_opens():
            # The gate's first file, and the source's first inspection.
            return [OpenHook(path, 1, lambda: None) for path in ("/system/build.prop", "archivemanager")]

        # Its line could reach no one, and the program knows that before any work: no gate, no
        # inspection, and no intent record that would spend the private parent on a report
        # nobody saw.
        for closed in ((0, 1, 2), (1,)):
            for args in ([], ["--store-fixture"], ["--bogus"]):
                with self.subTest(closed=closed, args=args), self.new_device() as dev:
                    data_before = dev.listing("/data")
                    hooks = first_opens()
                    result = self.raw_run(dev, args, closed_std=closed, hooks=hooks)
                    self.assertEqual((result.status, result.stdout), (3, b""))
                    self.assertEqual([hook.path for hook in hooks if hook.fired], [])
                    self.assertEqual(dev.listing("/data"), data_before)
                    # The private parent is unspent: a fixture run there still passes, and it
                    # makes the very opens the run above never made.
                    hooks = first_opens()
                    outcome = self.run_program(dev, ["--store-fixture"], hooks=hooks)
                    self.assertReport(outcome, "passed", GUARDED_PATHS, fixture_requested=True)
                    self.assertEqual([hook.path for hook in hooks if hook.fired],
                                     ["/system/build.prop", "archivemanager"])

    def test_a_closed_slot_that_dev_null_cannot_fill_refuses_the_run_before_any_work(self):
        if self.emulated:
            self.skipTest("an emulator opens its own files into the closed slots before the program starts")
        for closed in ((0,), (2,), (0, 2)):
            with self.subTest(closed=closed), self.new_device() as dev:

                def take_dev_null_away(dev=dev):
                    dev.unmount("/dev/null")
                    dev.remove("/dev/null")

                # Gone the moment the program opens it for the first slot: that open fails.
                hook = OpenHook("/dev/null", 1, take_dev_null_away)
                outcome = self.run_program(dev, ["--store-fixture"], closed_std=closed, hooks=[hook])
                self.assertTrue(hook.fired)
                self.assertRejected(outcome, "standard_descriptors_unavailable", ENOENT)
                self.assertEqual(dev.listing(PRIVATE_PARENT), {})

    def test_closed_input_or_error_descriptor_changes_neither_the_line_nor_its_errno(self):
        if self.emulated:
            self.skipTest("an emulator opens its own files into the closed slots before the program starts")
        dev = self.device()
        outcome = self.run_program(dev, ["--store-fixture"], closed_std=(0, 2))
        self.assertReport(outcome, "passed", GUARDED_PATHS, fixture_requested=True)
        # A usage rejection follows no failed call: its errno is the one the process started
        # with, never the EBADF of the program's own look at a closed descriptor.
        started_with = self.run_program(dev, ["--bogus"]).doc["errno"]
        self.assertNotEqual(started_with, EBADF)
        for closed in ((2,), (0,), (0, 2)):
            with self.subTest(closed=closed):
                self.assertRejected(self.run_program(dev, ["--bogus"], closed_std=closed), USAGE, started_with)
                self.assertReport(self.run_program(dev, [], closed_std=closed), "passed", GUARDED_PATHS)

    def test_a_full_non_blocking_output_is_waited_on_until_its_late_reader_drains_it(self):
        delay = 2.0
        for args, status in (([], 0), (["--bogus"], 3)):
            with self.subTest(args=args), self.new_device() as dev:
                reader, writer = os.pipe2(os.O_CLOEXEC)
                try:
                    # Filled to the last byte: the program's first write of its line meets EAGAIN.
                    os.set_blocking(writer, False)
                    filler = 0
                    try:
                        while True:
                            filler += os.write(writer, b"f" * 4096)
                    except BlockingIOError:
                        pass
                    received = []
                    drain_started = []

                    def drain_late():
                        time.sleep(delay)
                        drain_started.append(time.monotonic())
                        while chunk := os.read(reader, 65536):
                            received.append(chunk)

                    drainer = threading.Thread(target=drain_late)
                    drainer.start()
                    result = self.raw_run(dev, args, stdout=writer)
                    finished = time.monotonic()
                    os.close(writer)
                    writer = -1
                    drainer.join()
                finally:
                    os.close(reader)
                    if writer >= 0:
                        os.close(writer)
                # The program was still waiting when the reader came: the wait, not luck, delivered it.
                self.assertLess(drain_started[0], finished)
                data = b"".join(received)
                self.assertEqual(data[:filler], b"f" * filler)
                outcome = self.outcome(result, data[filler:])
                self.assertEqual(outcome.status, status)
                if status == 0:
                    self.assertReport(outcome, "passed", GUARDED_PATHS)
                else:
                    self.assertRejected(outcome, USAGE)

    def _allocation_runs(self):
        library = os.environ.get("OTA_ALLOC_FAULTS_LIBRARY")
        if not library:
            self.skipTest("no allocation-failure preload for this build (sanitizers bring their own "
                          "allocator; an emulator would load it into itself)")
        dev = self.device()
        dev.bind_over(PRELOAD_PATH, library)

        def run(args, **fail):
            env = {"LD_PRELOAD": PRELOAD_PATH, "OTA_ALLOC_COUNT_PATH": COUNT_PATH}
            env.update({f"OTA_ALLOC_FAIL_{k.upper()}": str(v) for k, v in fail.items()})
            return self.run_program(dev, args, env=env)

        def count(args):
            self.assertIn(run(args).status, (0, 3))
            return int(dev.read_file(COUNT_PATH))

        return run, count

    def test_running_out_of_memory_anywhere_ends_in_one_rejection_line(self):
        run, count = self._allocation_runs()
        # Every allocation from the nth on fails: the run ends at the first one, and the
        # rejection document itself cannot be built, so the fixed line stands in for it.
        total = count([])
        self.assertGreater(total, 10)
        for n in range(1, total + 1):
            with self.subTest(fail_from=n):
                outcome = run([], **{"from": n})
                self.assertRejected(outcome, "std::bad_alloc")
        self.assertEqual(run([], **{"from": total + 1}).status, 0)

    def test_one_failed_allocation_is_reported_as_bad_alloc_in_the_report_and_rejection_paths(self):
        run, count = self._allocation_runs()
        for args, clean_error in (([], None), (["--bogus"], USAGE)):
            total = count(args)
            for n in range(1, total + 1):
                with self.subTest(args=args, fail_only=n):
                    outcome = run(args, only=n)
                    if outcome.status == 3:
                        self.assertIn(outcome.doc["error"], ("std::bad_alloc", clean_error))
                    else:
                        self.assertIsNone(clean_error)
                        self.assertEqual(outcome.status, 0)


if __name__ == "__main__":
    unittest.main()
