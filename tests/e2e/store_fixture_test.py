"""The store-fixture mode ("--store-fixture") on the simulated device."""

import os
import unittest

from preflight_e2e import EACCES, EEXIST, ENOENT, ENOTDIR, GUARDED_PATHS, DeviceTestCase
from simdevice import PRIVATE_PARENT, SOURCE_PATH, OpenHook

INTENT_NAME = "store-fixture.intent.v1"
WORKSPACE = PRIVATE_PARENT + "/store-fixture-r3"
STEP_NAMES = ["open", "begin", "mark_aborted", "cleanup"]


class StoreFixture(DeviceTestCase):
    def intent_record(self):
        s = self.settings
        members = [
            ("schema", "velmor417-store-fixture-intent-v1"),
            ("transaction", "velmor417-store-fixture-r3-20261016"),
            ("source", SOURCE_PATH),
            ("source_sha256", s["PREFLIGHT_SOURCE_SHA256"]),
            ("target_sha256", s["PREFLIGHT_TARGET_SHA256"]),
            ("boot_id", s["PREFLIGHT_EXPECTED_BOOT_ID"]),
            ("store_header_sha256", s["PREFLIGHT_STORE_HEADER_SHA256"]),
        ]
        line = ("{" + ",".join(f'"{k}":"{v}"' for k, v in members) + "}\n").encode()
        self.assertEqual(len(line), 441)
        return line

    def run_fixture(self, dev, **kwargs):
        return self.run_program(dev, ["--store-fixture"], **kwargs)

    def test_prepared_device_passes_with_four_steps_and_keeps_only_the_intent_record(self):
        dev = self.device()
        outcome = self.run_fixture(dev)
        self.assertReport(outcome, "passed", GUARDED_PATHS, fixture_requested=True)
        doc = outcome.doc
        self.assertTrue(doc["fixture_removed"])
        # Each step leaves the ENOENT of a probe for an entry whose absence is normal.
        self.assertEqual(doc["steps"], [
            {"step": name, "ok": True, "errno": ENOENT, "lastOperation": "none", "lastOperationErrno": 0,
             "error": ""} for name in STEP_NAMES])
        self.assertSnapshot(doc["source_after"], self.expected_snapshot(dev, SOURCE_PATH))
        self.assertEqual(dev.listing(PRIVATE_PARENT), {INTENT_NAME: ("file", 0o600, 0, 0, self.intent_record())})

    def test_private_parent_serves_one_fixture_run(self):
        dev = self.device()
        self.assertEqual(self.run_fixture(dev).status, 0)
        left = dev.listing(PRIVATE_PARENT)
        self.assertRejected(self.run_fixture(dev), "fixture_intent_consumed_or_unavailable", EEXIST)
        self.assertEqual(dev.listing(PRIVATE_PARENT), left)

    def test_unusable_private_parent_or_a_leftover_is_refused_before_anything_is_written(self):
        def relink_parent(d):
            os.rename(d.host_path(PRIVATE_PARENT), d.host_path("/data/real-parent"))
            d.symlink("real-parent", PRIVATE_PARENT)

        invalid = "fixture_private_parent_invalid"
        cases = [
            ("parent missing", lambda d: d.remove(PRIVATE_PARENT), invalid, ENOENT),
            ("parent mode 0755", lambda d: d.chmod(PRIVATE_PARENT, 0o755), invalid, EACCES),
            ("parent owned by uid 1", lambda d: d.chown(PRIVATE_PARENT, 1, 0), invalid, EACCES),
            ("parent is a link to a valid directory", relink_parent, invalid, ENOTDIR),
            ("workspace directory left", lambda d: d.mkdir(WORKSPACE, 0o700), "fixture_child_already_exists", 0),
            ("file named like the workspace", lambda d: d.write_file(WORKSPACE, b"x", 0o600),
             "fixture_child_already_exists", 0),
            ("dangling link named like the workspace", lambda d: d.symlink("missing", WORKSPACE),
             "fixture_child_already_exists", 0),
            ("intent left by an earlier run", lambda d: d.write_file(PRIVATE_PARENT + "/" + INTENT_NAME,
                                                                      self.intent_record(), 0o600),
             "fixture_intent_consumed_or_unavailable", EEXIST),
        ]
        for name, change, code, errno in cases:
            with self.subTest(name), self.new_device() as dev:
                change(dev)
                before = dev.listing("/data")
                self.assertRejected(self.run_fixture(dev), code, errno)
                self.assertEqual(dev.listing("/data"), before)

    def test_failing_store_step_ends_the_steps_and_keeps_the_workspace(self):
        for state, operation, operation_errno in (("missing", "random_open", ENOENT), ("empty", "random_read", 0)):
            with self.subTest(urandom=state), self.new_device() as dev:
                dev.set_urandom(state)
                outcome = self.run_fixture(dev)
                self.assertReport(outcome, "failed_preserved", GUARDED_PATHS, fixture_requested=True)
                self.assertFalse(outcome.doc["fixture_removed"])
                steps = outcome.doc["steps"]
                self.assertEqual([(s["step"], s["ok"]) for s in steps], [("open", True), ("begin", False)])
                self.assertEqual((steps[1]["lastOperation"], steps[1]["lastOperationErrno"], steps[1]["error"]),
                                 (operation, operation_errno, "transaction identity unavailable"))
                left = dev.listing(PRIVATE_PARENT)
                self.assertEqual(left["store-fixture-r3/.reclaim.lock"][:4], ("file", 0o600, 0, 0))
                self.assertNotIn("store-fixture-r3/active", left)
                self.assertEqual(left[INTENT_NAME][4], self.intent_record())

    def test_source_changed_while_the_store_runs_keeps_the_workspace_and_is_failed_preserved(self):
        dev = self.device()

        def change():
            data = dev.read_file(SOURCE_PATH)
            dev.write_file(SOURCE_PATH, data[:-1] + bytes([data[-1] ^ 1]), 0o700)

        # The first open of the source after the identity check happens inside the fixture
        # stage (the store's cleanup or the stage's own inspection), never later.
        hook = OpenHook("archivemanager", 2, change)
        outcome = self.run_fixture(dev, hooks=[hook])
        self.assertTrue(hook.fired)
        self.assertReport(outcome, "failed_preserved", GUARDED_PATHS, fixture_requested=True)
        self.assertFalse(outcome.doc["fixture_removed"])
        left = dev.listing(PRIVATE_PARENT)
        self.assertIn("store-fixture-r3", left)
        self.assertEqual(left[INTENT_NAME][4], self.intent_record())

    def test_entry_planted_in_the_workspace_before_its_removal_is_refused_and_kept(self):
        dev = self.device()

        def plant():
            dev.write_file(WORKSPACE + "/planted", b"x", 0o600)

        # The workspace is opened by name twice: by the store when the scenario opens it, and by
        # the removal after the scenario and the middle inspection of the source.
        hook = OpenHook("store-fixture-r3", 2, plant)
        outcome = self.run_fixture(dev, hooks=[hook])
        self.assertTrue(hook.fired)
        self.assertRejected(outcome, "fixture_cleanup_unknown_entry", 0)
        left = dev.listing(PRIVATE_PARENT)
        self.assertEqual(sorted(left), sorted([INTENT_NAME, "store-fixture-r3", "store-fixture-r3/.reclaim.lock",
                                               "store-fixture-r3/planted"]))
        self.assertEqual(left[INTENT_NAME][4], self.intent_record())


if __name__ == "__main__":
    unittest.main()
