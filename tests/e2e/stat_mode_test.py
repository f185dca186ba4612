"""The stat mode ("--stat" PATH): one file reported twice, the path policy, and the refusals of
files that cannot be inspected."""

import os
import unittest

from preflight_e2e import ELOOP, ENOENT, USER_IDS, DeviceTestCase
from simdevice import ALERTMANAGER_PATH, OpenHook

POLICY = "safe_system_bin_path_required"


class StatMode(DeviceTestCase):
    def test_stat_reports_the_one_file_as_first_and_final_inspection(self):
        dev = self.device()
        dev.set_label(ALERTMANAGER_PATH, b"u:object_r:system_file:s0\x00")
        outcome = self.run_program(dev, ["--stat", ALERTMANAGER_PATH])
        self.assertReport(outcome, "passed", [ALERTMANAGER_PATH])
        expected = self.expected_snapshot(dev, ALERTMANAGER_PATH)
        self.assertSnapshot(outcome.doc["files"][0], expected)
        self.assertSnapshot(outcome.doc["source_after"], expected)

    def test_nested_and_unusual_names_the_policy_allows_are_inspected(self):
        dev = self.device()
        dev.mkdir("/system/bin/sub")
        for path in ("/system/bin/sub/tool-v2_x.bin", "/system/bin/...", "/system/bin/.hidden"):
            with self.subTest(path):
                dev.write_file(path, b"#!/system/bin/sh\n", 0o4755, uid=2000, gid=2000)
                outcome = self.run_program(dev, ["--stat", path])
                self.assertReport(outcome, "passed", [path])
                self.assertSnapshot(outcome.doc["files"][0], self.expected_snapshot(dev, path))
                self.assertEqual(outcome.doc["files"][0]["stat"]["mode"], 0o4755)

    def test_paths_outside_the_policy_are_refused_after_the_gate(self):
        dev = self.device()
        # Each of these names an existing file once the kernel resolves it.
        dev.mkdir("/system/xbin")
        dev.write_file("/system/xbin/su", b"x", 0o755)
        long_name = "/system/bin/" + "a" * 501
        self.assertEqual(len(long_name), 513)
        cases = [
            "/system/bin/",
            "/system/bin/./alertmanager",
            "/system/bin/../bin/alertmanager",
            "/system/bin/../xbin/su",
            "/system/bin//alertmanager",
            "/system/bin/alertmanager/",
            "/System/bin/alertmanager",
            "system/bin/alertmanager",
            "/system/xbin/su",
            "/system/bin/alert manager",
            "/system/bin/alert+manager",
            os.fsdecode(b"/system/bin/alertmanager\xc3\xa9"),
            long_name,
            "--store-fixture",
        ]
        for path in cases:
            with self.subTest(path=path):
                self.assertRejected(self.run_program(dev, ["--stat", path]), POLICY)
        # The gate comes first.
        self.assertRejected(self.run_program(dev, ["--stat", "/system/bin/../xbin/su"], uids=USER_IDS),
                            "actual_root_required")
        self.assertRejected(self.run_program(dev, ["--stat", "--store-fixture"], uids=USER_IDS),
                            "actual_root_required")

    def test_longest_allowed_path_is_inspected(self):
        dev = self.device()
        path = "/system/bin/" + "a" * 250 + "/" + "b" * 249
        self.assertEqual(len(path), 512)
        dev.mkdir(os.path.dirname(path))
        dev.write_file(path, b"x", 0o755)
        self.assertReport(self.run_program(dev, ["--stat", path]), "passed", [path])

    def test_files_that_cannot_be_inspected_are_refused(self):
        def fifo(d):
            os.mkfifo(d.host_path("/system/bin/pipe"))

        def hard_link(d):
            os.link(d.host_path(ALERTMANAGER_PATH), d.host_path("/system/bin/pipe"))

        cases = [
            ("missing", lambda d: None, "nofollow_component_open_failed", ENOENT),
            ("symbolic link", lambda d: d.symlink("alertmanager", "/system/bin/pipe"),
             "nofollow_component_open_failed", ELOOP),
            ("directory", lambda d: d.mkdir("/system/bin/pipe"), "source_metadata_invalid", None),
            # Opened without blocking, then refused by its type.
            ("FIFO", fifo, "source_metadata_invalid", None),
            ("second hard link", hard_link, "source_metadata_invalid", None),
            ("empty file", lambda d: d.write_file("/system/bin/pipe", b"", 0o755), "source_metadata_invalid", None),
        ]
        for name, change, code, errno in cases:
            with self.subTest(name), self.new_device() as dev:
                change(dev)
                self.assertRejected(self.run_program(dev, ["--stat", "/system/bin/pipe"], timeout=30), code, errno)

    def test_file_changed_before_its_final_inspection_is_failed_preserved(self):
        dev = self.device()
        hook = OpenHook("alertmanager", 2, lambda: dev.write_file(ALERTMANAGER_PATH, b"changed\n", 0o755))
        outcome = self.run_program(dev, ["--stat", ALERTMANAGER_PATH], hooks=[hook])
        self.assertTrue(hook.fired)
        self.assertReport(outcome, "failed_preserved", [ALERTMANAGER_PATH])
        self.assertEqual(outcome.doc["source_after"]["stat"]["size"], 8)
        self.assertSnapshot(outcome.doc["source_after"], self.expected_snapshot(dev, ALERTMANAGER_PATH))


if __name__ == "__main__":
    unittest.main()
