"""The one-line contract whatever standard output is: a pipe whose reader has gone, a full
device, standard descriptors closed at start, and a heap that runs out."""

import json
import os
import unittest

from preflight_e2e import GUARDED_PATHS, USAGE, DeviceTestCase
from simdevice import PRIVATE_PARENT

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

    def test_closed_standard_descriptors_never_receive_a_file_the_run_opens(self):
        if self.wrapper:
            self.skipTest("an emulator opens its own files into the closed slots before the program starts")
        with self.new_device() as reference:
            expected = self.run_program(reference, ["--store-fixture"])
            self.assertEqual(expected.status, 0)
            intent = reference.read_file(PRIVATE_PARENT + "/store-fixture.intent.v1")
        for args, status in (([], 0), (["--store-fixture"], 0), (["--bogus"], 3)):
            with self.subTest(args=args), self.new_device() as dev:
                result = self.raw_run(dev, args, closed_std=True)
                self.assertEqual((result.status, result.stdout), (status, b""))
                listing = dev.listing(PRIVATE_PARENT)
                if args == ["--store-fixture"]:
                    self.assertEqual(list(listing), ["store-fixture.intent.v1"])
                    self.assertEqual(dev.read_file(PRIVATE_PARENT + "/store-fixture.intent.v1"), intent)
                else:
                    self.assertEqual(listing, {})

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
