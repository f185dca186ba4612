"""The ARM program in its three modes on the ARM machine: /system and /data on ext4 virtio disks,
eth0 a virtio card, the gate's kernel files the kernel's own. One boot runs every mode; the
reports are checked as the end-to-end tests check them on the simulated device. The same boot
starts the program with standard descriptors closed, on a /data of its own: under qemu-arm the
emulator takes the free slots first, here nothing stands between the shell and the program.

VM_USERSPACE (machine.py USERSPACES) says what the program runs on: "glibc" (the default) for the
ARM build, "bionic" for the device build on Android 4.4.4's loader and C library, whose
properties come from /dev/__properties__. VM_KERNEL (machine.py KERNELS) is the kernel the machine
boots: "debian" (the default), Debian's armhf kernel, or "goldfish", Android's 3.10 emulator kernel."""

import errno
import hashlib
import os
import unittest

import faults_lib as fl
import machine
import preflight_e2e
import property_area
import simdevice
from preflight_e2e import ENOENT, GUARDED_PATHS, USAGE

STEP_NAMES = ["open", "begin", "mark_aborted", "cleanup"]
# busybox stat (format "%d %i %u %g %f %h %s %b %o %Y %Z"): the report's stat values it can give.
STAT_FIELDS = ["dev", "inode", "uid", "gid", "native_mode", "nlink", "size", "blocks", "blksize",
               "mtime_sec", "ctime_sec"]

JOB = r"""
arrange_device
run_program preflight
run_program stat --stat /system/bin/alertmanager
run_program fixture --store-fixture
for f in archivemanager alertmanager preinstall.sh; do
  stat -c '%d %i %u %g %f %h %s %b %o %Y %Z' "/system/bin/$f" >>/out/stat.txt
done
# The gate reads the real sysfs file: a remount flag of 1 refuses the run.
echo 1 >/kernel-sys/class/net/lo/ifalias
run_program remount_flag_set
umount /data
# Closed standard descriptors, on the second data disk, with the gate's files as before.
echo 0 >/kernel-sys/class/net/lo/ifalias
mount_data "$(disk_by_serial closed)" || die "cannot mount the second /data"
run_program bogus --bogus
{closed_runs}
umount /data
# The gate's properties, from where the C library reads them (set_properties, per userspace).
for case in {cases}; do
  set_properties "$case"
  run_program "properties_$case"
done
"""

# run_closed NAME FDS ARGS...: the program started with the standard descriptors FDS closed ("1",
# "02", ...); what it writes to the others, its status and the private parent's entries into /out.
RUN_CLOSED = r"""
run_closed() {
  local name=$1 fds=$2 program=/payload/bin/ota-preflight
  shift 2
  case $fds in
    0) "$program" "$@" <&- >"/out/$name.stdout" 2>"/out/$name.stderr" ;;
    1) "$program" "$@" >&- 2>"/out/$name.stderr" ;;
    2) "$program" "$@" >"/out/$name.stdout" 2>&- ;;
    02) "$program" "$@" <&- >"/out/$name.stdout" 2>&- ;;
    012) "$program" "$@" <&- >&- 2>&- ;;
    *) die "run_closed: no case for $fds" ;;
  esac
  echo $? >"/out/$name.status"
  ls -A "$PRIVATE_PARENT" >"/out/$name.listing"
}
"""
INTENT_NAME = "store-fixture.intent.v1"
# Without standard output the run ends before any work: nothing printed, nothing written.
CLOSED_OUTPUT = [("1", []), ("1", ["--store-fixture"]), ("1", ["--bogus"]),
                 ("012", []), ("012", ["--store-fixture"]), ("012", ["--bogus"])]
# With standard output open the run goes on as ever, its line on standard output.
CLOSED_OTHERS = [("0", []), ("2", []), ("02", []), ("0", ["--bogus"]), ("2", ["--bogus"]), ("02", ["--bogus"])]


def closed_name(fds, args):
    return f"closed_{fds}_" + ("_".join(a.strip("-").replace("-", "_") for a in args) or "preflight")


def closed_runs():
    """The job's lines for the closed-descriptor runs: those without standard output first, then a
    plain fixture run that must still find its private parent unused, then the others; the last,
    a fixture run with standard input and error closed, on a private parent emptied again."""
    lines = [f"run_closed {closed_name(fds, args)} {fds} {' '.join(args)}".rstrip() for fds, args in CLOSED_OUTPUT]
    lines.append("run_program after_closed_output --store-fixture")
    lines.append('ls -A "$PRIVATE_PARENT" >/out/after_closed_output.listing')
    lines += [f"run_closed {closed_name(fds, args)} {fds} {' '.join(args)}".rstrip() for fds, args in CLOSED_OTHERS]
    lines.append(f'rm "$PRIVATE_PARENT/{INTENT_NAME}" || die "no intent record to remove"')
    lines.append("run_closed closed_02_store_fixture 02 --store-fixture")
    return "\n".join(lines)


# Property values the gate must refuse: {case: (ro.build.version.sdk, ro.product.model)}.
PROPERTY_CASES = {
    "sdk_18": ("18", simdevice.MODEL),
    "other_model": (simdevice.SDK, "VELMOR418_SIMDEVICE"),
}
# set_properties CASE: the properties of that case, where the userspace's C library reads them.
# glibc's build reads /system/build.prop, so a file is bound over it; bionic maps the property area
# /dev/__properties__ at start-up, so each run finds the area the host wrote for the case.
SET_PROPERTIES = {
    "glibc": r"""
set_properties() {
  umount /system/build.prop 2>/dev/null
  mount -o bind "/payload/properties/$1" /system/build.prop || die "cannot bind build.prop"
}
""",
    "bionic": r"""
set_properties() {
  cp "/payload/properties/$1" /dev/__properties__ || die "cannot write /dev/__properties__"
}
""",
}


def property_files(userspace, directory):
    """{path in the payload: host path} of each case's properties, in the userspace's format."""
    os.makedirs(directory, exist_ok=True)
    files = {}
    for case, (sdk, model) in PROPERTY_CASES.items():
        host = os.path.join(directory, case)
        values = {"ro.build.version.sdk": sdk, "ro.product.model": model}
        if userspace == "bionic":
            property_area.write(host, values.items())
        else:
            with open(host, "wb") as f:
                f.write(machine.build_prop(values))
        files[f"properties/{case}"] = host
    return files


def expected_snapshot(path, stat_line, kernel):
    values = [int(v, 16) if name == "native_mode" else int(v)
              for name, v in zip(STAT_FIELDS, stat_line.split())]
    stat = dict(zip(STAT_FIELDS, values))
    stat["mode"] = stat["native_mode"] & 0o7777
    content = {simdevice.SOURCE_PATH: simdevice.source_content(), simdevice.ALERTMANAGER_PATH:
               simdevice.ALERTMANAGER_CONTENT, simdevice.PREINSTALL_PATH: simdevice.PREINSTALL_CONTENT}[path]
    label = kernel.label or machine.SYSTEM_LABELS[path]
    return {"path": path, "sha256": hashlib.sha256(content).hexdigest(), "stat": stat,
            "security_selinux": {"length": len(label), "errno": 0, "sha256": hashlib.sha256(label).hexdigest()}}


class DeviceModes(preflight_e2e.DeviceTestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("building the machine's disk images needs root (owners, labels)")
        cls.binary = os.environ["OTA_PREFLIGHT_BINARY"]
        cls.settings = {n: os.environ[n] for n in machine.profile_values()}
        if cls.settings != machine.profile_values():
            raise AssertionError("the program was not built with the machine's profile (machine.py profile)")
        userspace = os.environ.get("VM_USERSPACE", "glibc")
        kernel = os.environ.get("VM_KERNEL", "debian")
        # How this configuration's work directory and summary file are named.
        suffix = "".join("_" + n for n in machine.configuration_names(userspace, kernel))
        # sizeof(struct stat) and sizeof(off_t): glibc's with 64-bit file offsets, bionic's own.
        cls.native_sizes = {"glibc": (104, 8), "bionic": (104, 4)}[userspace]
        cls.source_size = int(cls.settings["PREFLIGHT_SOURCE_SIZE"])
        work = os.path.join(os.environ["VM_WORK"], "device_modes" + suffix)
        os.makedirs(work, exist_ok=True)
        system, data = os.path.join(work, "system.img"), os.path.join(work, "data.img")
        closed = os.path.join(work, "closed.img")
        machine.build_system_image(system, work, userspace)
        machine.build_data_image(data, work)
        machine.build_data_image(closed, work)
        vm = machine.Machine(os.environ["VM_MACHINE"], userspace=userspace, kernel=kernel)
        cls.kernel = vm.kernel
        payload = vm.program_payload(cls.binary)
        payload.update(property_files(userspace, os.path.join(work, "properties")))
        job = (f"BOOT_ID={cls.settings['PREFLIGHT_EXPECTED_BOOT_ID']}\nPRIVATE_PARENT={simdevice.PRIVATE_PARENT}\n"
               + machine.DEVICE_SH + SET_PROPERTIES[userspace] + RUN_CLOSED
               + JOB.replace("{cases}", " ".join(PROPERTY_CASES)).replace("{closed_runs}", closed_runs()))
        cls.run_result = vm.run(
            work, job, payload, [machine.Disk("system", system, read_only=True), machine.Disk("data", data),
                                 machine.Disk("closed", closed, volatile=True)])
        cls.data_after = machine.recover(data, os.path.join(work, "data-after.img"), os.path.join(work, "data-after"))
        machine.keep_files(cls.run_result, os.path.join(work, "out"))
        files = cls.run_result.files
        configuration = ", ".join(n for n in (cls.run_result.kernel, machine.USERSPACES[userspace].name) if n)
        line = f"ARM machine ({configuration}): " + ", ".join(
            f"{name} exit {int(files[name + '.status']) if name + '.status' in files else 'none'}"
            for name in ("preflight", "stat", "fixture", "remount_flag_set",
                         *(f"properties_{case}" for case in PROPERTY_CASES))) + "\n"
        print(line, end="")
        name = "device-modes" + suffix.replace("_", "-")
        summary = os.path.join(os.path.dirname(os.environ["VM_WORK"]), f"{name}-summary.txt")
        with open(summary, "w", encoding="utf-8") as f:
            f.write(line)

    def status(self, name):
        files = self.run_result.files
        self.assertIn(f"{name}.status", files, "the machine did not finish its job:\n" + self.run_result.console[-3000:])
        return int(files[f"{name}.status"])

    def outcome(self, name):
        """A run's line checked as every line is; a closed standard error counts as empty."""
        files = self.run_result.files
        status = self.status(name)
        doc, problems = fl.contract_problems(status, files[f"{name}.stdout"], files.get(f"{name}.stderr", b""))
        self.assertEqual(problems, [], files[f"{name}.stdout"][:500])
        return preflight_e2e.Outcome(status, doc, None)

    def guest_snapshots(self):
        lines = self.run_result.files["stat.txt"].decode().splitlines()
        return {path: expected_snapshot(path, line, self.kernel) for path, line in zip(GUARDED_PATHS, lines)}

    def assertSameSnapshot(self, actual, expected):
        """Every value busybox can show (times to the second, no access time) and the digests."""
        stat = {k: actual["stat"][k] for k in expected["stat"]}
        self.assertEqual(dict(actual, stat=stat), expected)

    def test_preflight_passes_on_the_arm_kernel(self):
        outcome = self.outcome("preflight")
        self.assertReport(outcome, "passed", GUARDED_PATHS)
        snapshots = self.guest_snapshots()
        for reported, path in zip(outcome.doc["files"], GUARDED_PATHS):
            with self.subTest(path):
                self.assertSameSnapshot(reported, snapshots[path])
        self.assertEqual(outcome.doc["native_stat_bytes"], 104)

    def test_stat_reports_the_file_twice(self):
        outcome = self.outcome("stat")
        self.assertReport(outcome, "passed", [simdevice.ALERTMANAGER_PATH])
        expected = self.guest_snapshots()[simdevice.ALERTMANAGER_PATH]
        self.assertSameSnapshot(outcome.doc["files"][0], expected)
        self.assertSameSnapshot(outcome.doc["source_after"], expected)

    def test_store_fixture_passes_and_leaves_only_the_durable_intent_record(self):
        outcome = self.outcome("fixture")
        self.assertReport(outcome, "passed", GUARDED_PATHS, fixture_requested=True)
        self.assertTrue(outcome.doc["fixture_removed"])
        self.assertEqual(outcome.doc["steps"], [
            {"step": name, "ok": True, "errno": ENOENT, "lastOperation": "none", "lastOperationErrno": 0,
             "error": ""} for name in STEP_NAMES])
        # What /data holds after the machine went down, read from its disk image.
        after = self.data_after
        self.assertTrue(after.clean, after.repairs)
        self.assertEqual(fl.canonical_state(after.tree, self.settings), "intent")

    def test_remount_flag_read_from_sysfs_refuses_the_run(self):
        self.assertRejected(self.outcome("remount_flag_set"), "exact_boot_mac_gate0_required")

    def test_properties_read_where_the_c_library_keeps_them_refuse_another_sdk_or_model(self):
        for case in PROPERTY_CASES:
            with self.subTest(case):
                self.assertRejected(self.outcome(f"properties_{case}"), "exact_sdk19_model_required")

    def test_a_run_started_without_standard_output_ends_with_3_having_written_nothing(self):
        files = self.run_result.files
        for fds, args in CLOSED_OUTPUT:
            name = closed_name(fds, args)
            with self.subTest(closed=fds, args=args):
                self.assertEqual(self.status(name), 3)
                self.assertEqual(files.get(f"{name}.stderr", b""), b"")
                self.assertEqual(files[f"{name}.listing"], b"", "the private parent must stay unused")
        # So the private parent is still good for the run that follows.
        outcome = self.outcome("after_closed_output")
        self.assertReport(outcome, "passed", GUARDED_PATHS, fixture_requested=True)
        self.assertEqual(files["after_closed_output.listing"], INTENT_NAME.encode() + b"\n")

    def test_closed_input_or_error_descriptor_changes_neither_the_line_nor_its_errno(self):
        # A usage rejection follows no failed call: its errno is the one the process started with,
        # never the EBADF of the program's own look at a closed descriptor.
        started_with = self.outcome("bogus").doc["errno"]
        self.assertNotEqual(started_with, errno.EBADF)
        for fds, args in CLOSED_OTHERS:
            with self.subTest(closed=fds, args=args):
                outcome = self.outcome(closed_name(fds, args))
                if args:
                    self.assertRejected(outcome, USAGE, started_with)
                else:
                    self.assertReport(outcome, "passed", GUARDED_PATHS)
        outcome = self.outcome("closed_02_store_fixture")
        self.assertReport(outcome, "passed", GUARDED_PATHS, fixture_requested=True)
        self.assertEqual(self.run_result.files["closed_02_store_fixture.listing"], INTENT_NAME.encode() + b"\n")


if __name__ == "__main__":
    unittest.main()
