"""The device gate as the program applies it: each refusal with its code, the order of the
checks, and the reduced gate of the stat mode."""

import unittest

import simdevice
from preflight_e2e import ENOENT, GUARDED_PATHS, USER_IDS, DeviceTestCase

MODEL = simdevice.MODEL
MAC = simdevice.ETH0_MAC
ROOT_GATE = "actual_root_required"
PLATFORM_GATE = "exact_sdk19_model_required"
BOOT_GATE = "exact_boot_mac_gate0_required"


def nothing(dev):
    pass


# (name, change to the device, user ids, code, errno or None when the gate leaves it unset)
REFUSALS = [
    ("real and effective uid 1000", nothing, USER_IDS, ROOT_GATE, None),
    ("real uid 0, effective uid 1000", nothing, (0, 1000, 0), ROOT_GATE, None),
    ("real uid 1000, effective uid 0", nothing, (1000, 0, 0), ROOT_GATE, None),
    ("user on a device that also fails every later check",
     lambda d: (d.set_device_properties(sdk="21"), d.remove_eth0()), USER_IDS, ROOT_GATE, None),
    ("sdk 21", lambda d: d.set_device_properties(sdk="21"), None, PLATFORM_GATE, None),
    ("sdk unset", lambda d: d.set_device_properties(sdk=None), None, PLATFORM_GATE, None),
    ("no build.prop at all", lambda d: d.remove(simdevice.BUILD_PROP_PATH), None, PLATFORM_GATE, None),
    ("model in lower case", lambda d: d.set_device_properties(model=MODEL.lower()), None, PLATFORM_GATE, None),
    ("model one character longer", lambda d: d.set_device_properties(model=MODEL + "_"), None, PLATFORM_GATE, None),
    ("model one character shorter", lambda d: d.set_device_properties(model=MODEL[:-1]), None, PLATFORM_GATE, None),
    ("model unset", lambda d: d.set_device_properties(model=None), None, PLATFORM_GATE, None),
    ("sdk 21 with eth0 missing", lambda d: (d.set_device_properties(sdk="21"), d.remove_eth0()), None, PLATFORM_GATE,
     None),
    ("boot id of no boot", lambda d: d.use_changing_boot_id(), None, BOOT_GATE, None),
    # The boot id decides first: eth0 is not read, so its absence does not show.
    ("boot id differs and eth0 missing", lambda d: (d.use_changing_boot_id(), d.remove_eth0()), None, BOOT_GATE,
     None),
    ("MAC in capitals", lambda d: d.set_eth0_address_text(MAC.upper()), None, BOOT_GATE, None),
    ("another MAC", lambda d: d.set_eth0_address_text(MAC[:-1] + "8"), None, BOOT_GATE, None),
    ("MAC differs and remount flag on tmpfs",
     lambda d: (d.set_eth0_address_text(MAC.upper()), d.move_to_tmpfs(simdevice.REMOUNT_FLAG_PATH)), None,
     BOOT_GATE, None),
    ("remount flag 1", lambda d: d.set_remount_flag("1"), None, BOOT_GATE, None),
    ("remount flag 00", lambda d: d.set_remount_flag("00"), None, BOOT_GATE, None),
    ("remount flag space 0", lambda d: d.set_remount_flag(" 0"), None, BOOT_GATE, None),
    ("remount flag empty", lambda d: d.set_remount_flag(""), None, BOOT_GATE, None),
    ("eth0 missing", lambda d: d.remove_eth0(), None, "kernel_source_open_failed", ENOENT),
    ("boot id on tmpfs", lambda d: d.move_to_tmpfs(simdevice.BOOT_ID_PATH), None, "kernel_source_metadata_invalid",
     None),
    ("eth0 address on tmpfs", lambda d: d.move_to_tmpfs(simdevice.ETH0_ADDRESS_PATH), None,
     "kernel_source_metadata_invalid", None),
    ("remount flag on tmpfs", lambda d: d.move_to_tmpfs(simdevice.REMOUNT_FLAG_PATH, b"0\n"), None,
     "kernel_source_metadata_invalid", None),
]

# Cases of the host build's reader of /system/build.prop, which stands in for the property service
# there: the device build asks the property service and never opens that file.
BUILD_PROP_READER_CASES = {
    "no build.prop at all": "without /system/build.prop the properties are still in the property area",
}


class DeviceGate(DeviceTestCase):
    def test_each_unmet_condition_refuses_every_mode_that_checks_it(self):
        for name, change, uids, code, errno in REFUSALS:
            boot_identity = code not in (ROOT_GATE, PLATFORM_GATE)
            modes = [[], ["--store-fixture"]] + \
                ([] if boot_identity else [["--stat", simdevice.ALERTMANAGER_PATH]])
            for args in modes:
                with self.subTest(name, args=args), self.new_device() as dev:
                    if name in BUILD_PROP_READER_CASES:
                        self.skip_on_android(BUILD_PROP_READER_CASES[name])
                    change(dev)
                    outcome = self.run_program(dev, args, uids=uids or (0, 0, 0))
                    self.assertRejected(outcome, code, errno)
                    # A refused fixture run writes nothing into its private parent.
                    self.assertEqual(dev.listing(simdevice.PRIVATE_PARENT), {})

    def test_the_device_build_reads_the_property_area_and_never_build_prop(self):
        if not self.android:
            self.skipTest("only the device build reads the property area")
        cases = [
            # (name, sdk and model in build.prop, sdk and model in the property area, code or None)
            ("build.prop says 21", ("21", MODEL), ("19", MODEL), None),
            ("build.prop names another model", ("19", MODEL[:-1]), ("19", MODEL), None),
            ("property area says 21", ("19", MODEL), ("21", MODEL), PLATFORM_GATE),
            ("property area names another model", ("19", MODEL), ("19", MODEL[:-1]), PLATFORM_GATE),
        ]
        for name, build_prop, properties, code in cases:
            with self.subTest(name), self.new_device() as dev:
                dev.set_build_prop(*build_prop)
                dev.set_properties(*properties)
                outcome = self.run_program(dev)
                if code is None:
                    self.assertReport(outcome, "passed", GUARDED_PATHS)
                else:
                    self.assertRejected(outcome, code)

    def test_remount_flag_zero_with_its_line_feed_passes(self):
        dev = self.device()
        dev.set_remount_flag("0")
        self.assertEqual(dev.read_file(simdevice.REMOUNT_FLAG_PATH), b"0\n")
        self.assertReport(self.run_program(dev), "passed", GUARDED_PATHS)

    def test_stat_mode_skips_the_boot_identity_checks(self):
        cases = [
            ("eth0 missing", lambda d: d.remove_eth0()),
            ("boot id of no boot", lambda d: d.use_changing_boot_id()),
            ("remount flag 1", lambda d: d.set_remount_flag("1")),
            ("all kernel files on tmpfs", lambda d: [d.move_to_tmpfs(p, b"x\n") for p in (
                simdevice.BOOT_ID_PATH, simdevice.ETH0_ADDRESS_PATH, simdevice.REMOUNT_FLAG_PATH)]),
        ]
        for name, change in cases:
            with self.subTest(name), self.new_device() as dev:
                change(dev)
                outcome = self.run_program(dev, ["--stat", simdevice.SOURCE_PATH])
                self.assertReport(outcome, "passed", [simdevice.SOURCE_PATH])


if __name__ == "__main__":
    unittest.main()
