"""The command line of the program: which argument lists select a mode and which are refused."""

import unittest

from preflight_e2e import GUARDED_PATHS, ROOT_IDS, USAGE, USER_IDS, DeviceTestCase


class CommandLine(DeviceTestCase):
    def test_every_other_command_line_is_a_usage_rejection_made_before_the_device_gate(self):
        cases = [
            ["--store-fixture", "extra"],
            ["--stat"],
            ["--stat", "/system/bin/alertmanager", "/system/bin/preinstall.sh"],
            ["--verbose"],
            ["--STORE-FIXTURE"],
            ["-store-fixture"],
            ["--STAT", "/system/bin/alertmanager"],
            ["-stat", "/system/bin/alertmanager"],
            ["--stat=/system/bin/alertmanager"],
            ["/system/bin/alertmanager"],
            [""],
            ["--store-fixture", "--stat", "/system/bin/alertmanager"],
        ]
        dev = self.device()
        # As a user the gate would refuse with "actual_root_required": the usage check must
        # come first for both callers.
        for ids in (ROOT_IDS, USER_IDS):
            for args in cases:
                with self.subTest(args=args, ids=ids):
                    self.assertRejected(self.run_program(dev, args, uids=ids), USAGE)
        self.assertEqual(dev.listing("/data"), {".tarnwyk-velmor417-fullflow-20261016": ("dir", 0o700, 0, 0, None)})

    def test_stat_with_an_empty_path_runs_the_preflight_mode(self):
        dev = self.device()
        outcome = self.run_program(dev, ["--stat", ""])
        self.assertReport(outcome, "passed", GUARDED_PATHS)


if __name__ == "__main__":
    unittest.main()
