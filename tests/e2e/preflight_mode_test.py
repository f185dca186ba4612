"""The preflight mode (no arguments) on the simulated device: the report of an untouched device,
the source identity check, the guarded files' refusals, labels, and changes made while the
program runs (at a fixed point of the run, through OpenHook)."""

import os
import unittest

import simdevice
from preflight_e2e import ELOOP, ENODATA, ENOENT, ENOTDIR, GUARDED_PATHS, DeviceTestCase, sha256
from simdevice import ALERTMANAGER_PATH, PREINSTALL_PATH, SOURCE_PATH, OpenHook

NO_LABEL = {"length": -1, "errno": ENODATA, "sha256": ""}
MISMATCH = "old_bridge_source_mismatch"
OPEN_FAILED = "nofollow_component_open_failed"


def flip_last_byte(data):
    return data[:-1] + bytes([data[-1] ^ 1])


class PreflightMode(DeviceTestCase):
    def test_untouched_device_passes_and_reports_each_guarded_file_as_it_is(self):
        dev = self.device()
        data_before = dev.listing("/data")
        outcome = self.run_program(dev)
        self.assertReport(outcome, "passed", GUARDED_PATHS)
        doc = outcome.doc
        for reported, path in zip(doc["files"], GUARDED_PATHS):
            with self.subTest(path):
                self.assertSnapshot(reported, self.expected_snapshot(dev, path))
                self.assertEqual(reported["security_selinux"], NO_LABEL)
        self.assertSnapshot(doc["source_after"], doc["files"][0])
        self.assertEqual(doc["files"][0]["sha256"], self.settings["PREFLIGHT_SOURCE_SHA256"])
        self.assertEqual((doc["files"][0]["stat"]["mode"], doc["files"][0]["stat"]["native_mode"]),
                         (0o700, 0o100700))
        self.assertEqual(dev.listing("/data"), data_before)

    def test_access_time_moved_by_the_programs_own_reading_does_not_fail_the_run(self):
        dev = self.device()
        st = dev.stat(SOURCE_PATH)
        # An access time before the modification time makes the first read move it.
        os.utime(dev.host_path(SOURCE_PATH), ns=(st.st_mtime_ns - 3600 * 10**9, st.st_mtime_ns))
        outcome = self.run_program(dev)
        self.assertReport(outcome, "passed", GUARDED_PATHS)
        first, after = outcome.doc["files"][0]["stat"], outcome.doc["source_after"]["stat"]
        self.assertGreater(after["atime_sec"], first["atime_sec"])

    def test_source_that_is_not_the_expected_one_is_refused_before_the_other_files_and_stat_shows_it(self):
        source = simdevice.source_content(self.source_size)
        cases = [
            ("mode 0755", lambda d: d.chmod(SOURCE_PATH, 0o755)),
            ("mode 0600", lambda d: d.chmod(SOURCE_PATH, 0o600)),
            # Differs only in the lowest bit: a mask that drops it would accept the file.
            ("mode 0701", lambda d: d.chmod(SOURCE_PATH, 0o701)),
            ("mode 04700", lambda d: d.chmod(SOURCE_PATH, 0o4700)),
            ("owner 1", lambda d: d.chown(SOURCE_PATH, 1, 0)),
            ("group 1", lambda d: d.chown(SOURCE_PATH, 0, 1)),
            ("one byte more", lambda d: d.write_file(SOURCE_PATH, source + b"\n", 0o700)),
            ("one byte less", lambda d: d.write_file(SOURCE_PATH, source[:-1], 0o700)),
            ("other digest, same size", lambda d: d.write_file(SOURCE_PATH, flip_last_byte(source), 0o700)),
        ]
        modes = [[], ["--store-fixture"]]
        for name, change in cases:
            with self.subTest(name), self.new_device() as dev:
                change(dev)
                # Refused before alertmanager is looked at: its absence does not show.
                dev.remove(ALERTMANAGER_PATH)
                for args in modes:
                    self.assertRejected(self.run_program(dev, args), MISMATCH)
                self.assertEqual(dev.listing(simdevice.PRIVATE_PARENT), {})
                outcome = self.run_program(dev, ["--stat", SOURCE_PATH])
                self.assertReport(outcome, "passed", [SOURCE_PATH])
                self.assertSnapshot(outcome.doc["files"][0], self.expected_snapshot(dev, SOURCE_PATH))

    def test_missing_or_linked_guarded_file_is_refused_by_the_no_follow_open(self):
        def link_to_copy(path):
            def change(d):
                d.write_file(path + ".real", d.read_file(path), d.stat(path).st_mode & 0o7777)
                d.symlink(os.path.basename(path) + ".real", path)
            return change

        def linked_directory(path):
            def change(d):
                os.rename(d.host_path(path), d.host_path(path + ".real"))
                d.symlink(os.path.basename(path) + ".real", path)
            return change

        cases = [
            ("source missing", lambda d: d.remove(SOURCE_PATH), ENOENT),
            ("alertmanager missing", lambda d: d.remove(ALERTMANAGER_PATH), ENOENT),
            ("preinstall.sh missing", lambda d: d.remove(PREINSTALL_PATH), ENOENT),
            ("source is a link to its copy", link_to_copy(SOURCE_PATH), ELOOP),
            ("alertmanager is a link to its copy", link_to_copy(ALERTMANAGER_PATH), ELOOP),
            ("preinstall.sh is a link to its copy", link_to_copy(PREINSTALL_PATH), ELOOP),
            # A link where a directory must be is opened with O_DIRECTORY | O_NOFOLLOW, which
            # this kernel answers with ENOTDIR.
            ("/system/bin is a link", linked_directory("/system/bin"), ENOTDIR),
            ("/system is a link", linked_directory("/system"), ENOTDIR),
        ]
        for name, change, errno in cases:
            with self.subTest(name), self.new_device() as dev:
                change(dev)
                self.assertRejected(self.run_program(dev), OPEN_FAILED, errno)

    def test_labels_are_reported_by_the_length_and_digest_of_their_exact_bytes(self):
        dev = self.device()
        labels = {
            SOURCE_PATH: b"u:object_r:system_file:s0\x00",
            ALERTMANAGER_PATH: b"u:object_r:system_file:s0",
            PREINSTALL_PATH: b"",
        }
        for path, label in labels.items():
            dev.set_label(path, label)
        outcome = self.run_program(dev)
        self.assertReport(outcome, "passed", GUARDED_PATHS)
        reported = [f["security_selinux"] for f in outcome.doc["files"]]
        self.assertEqual(reported, [{"length": len(label), "errno": 0, "sha256": sha256(label)}
                                    for label in labels.values()])
        self.assertNotEqual(reported[0]["sha256"], reported[1]["sha256"])
        self.assertEqual(outcome.doc["source_after"]["security_selinux"], reported[0])

    def test_source_changed_between_the_first_and_the_final_inspection_is_failed_preserved(self):
        def rewrite_content(d):
            d.write_file(SOURCE_PATH, flip_last_byte(d.read_file(SOURCE_PATH)), 0o700)

        def move_mtime(d):
            st = d.stat(SOURCE_PATH)
            os.utime(d.host_path(SOURCE_PATH), ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))

        def same_mode_again(d):  # only the status-change time moves
            d.chmod(SOURCE_PATH, 0o700)

        def replace_by_identical_copy(d):
            st = d.stat(SOURCE_PATH)
            d.write_file(SOURCE_PATH + ".new", d.read_file(SOURCE_PATH), 0o700)
            os.utime(d.host_path(SOURCE_PATH + ".new"), ns=(st.st_atime_ns, st.st_mtime_ns))
            os.rename(d.host_path(SOURCE_PATH + ".new"), d.host_path(SOURCE_PATH))

        cases = [
            ("content", rewrite_content, False),
            ("modification time", move_mtime, True),
            ("status-change time", same_mode_again, True),
            ("new inode, same content", replace_by_identical_copy, True),
        ]
        for name, change, same_content in cases:
            with self.subTest(name), self.new_device() as dev:
                # The second open of the source is the final inspection's.
                hook = OpenHook("archivemanager", 2, lambda: change(dev))
                outcome = self.run_program(dev, hooks=[hook])
                self.assertTrue(hook.fired)
                self.assertReport(outcome, "failed_preserved", GUARDED_PATHS)
                first, after = outcome.doc["files"][0], outcome.doc["source_after"]
                self.assertEqual(first["sha256"], self.settings["PREFLIGHT_SOURCE_SHA256"])
                self.assertEqual(after["sha256"] == first["sha256"], same_content)
                self.assertSnapshot(after, self.expected_snapshot(dev, SOURCE_PATH))
                self.assertNotEqual(after["stat"], first["stat"])

    def test_gate_condition_lost_during_the_run_is_refused_by_the_second_gate_without_a_report(self):
        cases = [
            ("remount flag raised", simdevice.REMOUNT_FLAG_PATH, lambda d: d.set_remount_flag("1"),
             "exact_boot_mac_gate0_required", None),
            ("MAC changed", simdevice.ETH0_ADDRESS_PATH, lambda d: d.set_eth0_address_text(simdevice.ETH0_MAC.upper()),
             "exact_boot_mac_gate0_required", None),
            ("eth0 removed", simdevice.ETH0_ADDRESS_PATH, lambda d: d.remove_eth0(), "kernel_source_open_failed",
             ENOENT),
            ("boot id changed", simdevice.BOOT_ID_PATH, lambda d: d.use_changing_boot_id(),
             "exact_boot_mac_gate0_required", None),
        ]
        for name, path, change, code, errno in cases:
            with self.subTest(name), self.new_device() as dev:
                hook = OpenHook(path, 2, lambda: change(dev))
                outcome = self.run_program(dev, hooks=[hook])
                self.assertTrue(hook.fired)
                self.assertRejected(outcome, code, errno)


if __name__ == "__main__":
    unittest.main()
