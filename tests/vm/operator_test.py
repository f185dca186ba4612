"""The operator's path (tools/adb/ota-preflight-adb) against Android 4.4's own adbd in the ARM machine
on Android's 3.10 kernel, driven by Debian's adb (adb_machine.AdbMachine): one table of operator
cases, each on a machine of its own, each asserting the tool's exit status, its one-line reason or
summary, and what the run left on the device (the machine's own listing of /data, taken after the
host ended it).

The profile and the device build are made once, against a machine of the default kind, and reused:
every machine has the same boot id, model and MAC unless a case changes one, and a build for the
machine's boot is a relink of the tool's build tree (named by a fixed serial, so it survives runs).
"""

import json
import os
import re
import shutil
import time
import unittest
from dataclasses import dataclass, field
from typing import Callable, Dict, Optional, Sequence, Tuple

import simdevice
from adb_machine import AdbMachine, StoppedAnswering
from operator_cycle import TOOL, Operator, Result

PARENT = simdevice.PRIVATE_PARENT
INTENT = re.escape(PARENT + "/store-fixture.intent.v1")
WORKSPACE = re.escape(PARENT + "/store-fixture-r3")
TMP = "/data/local/tmp"
# What a run kept with --keep leaves: root's directory of that run in /data/local (root's own, where the
# shell user can neither write nor list) with the binary and the program's output, error output and
# status. The pushed copy in /data/local/tmp is gone once root has its own.
ROOT_DIR = r"/data/local/ota-preflight-adb\.[0-9]{10}-[0-9a-f]{16}"
KEPT_MODES = {"": "711", "/ota-preflight": "700", "/stdout": "644", "/stderr": "644", "/status": "644"}
KEPT = [rf"{ROOT_DIR}({'|'.join(re.escape(name) for name in KEPT_MODES if name)})?"]
# What /data holds on every machine before the tool runs (with the private parent unless a case
# removes it); a case's `left` is what it holds beyond these.
BASE = {"/data", "/data/lost+found", "/data/local", TMP, PARENT}


@dataclass
class Case:
    name: str
    # What the case does on its machine, with the operator's tool: returns the result it asserts.
    act: Callable[["OperatorCases", AdbMachine, Operator], Result]
    status: int
    reason: str  # a pattern one line of the tool's output must match whole (its reason or summary)
    # Patterns of the paths beyond BASE under /data after the run (each matches one at least, and
    # every such path matches one).
    left: Sequence[str] = ()
    machine: Dict = field(default_factory=dict)  # AdbMachine's settings
    parent_mode: str = "700"  # the private parent's afterwards (owner and group root)
    # Other (status, reason) pairs the case accepts, where the tool may stop at either of two checks.
    alternatives: Sequence[Tuple[int, str]] = ()
    # Checks of what the machine left once it ended (AdbMachine.run), beyond the listing.
    after: Optional[Callable[["OperatorCases", AdbMachine], None]] = None


def run(*options: str):
    return lambda test, device, operator: operator.run(device.serial, *options)


# What Android 4.4's loader prints for the machine's su (machine.SU_PROGRAMS "root"), which a command run
# through it prints first.
LOADER_WARNING = b"WARNING: linker: su has text relocations. This is wasting memory and is a security risk. Please fix."


def root_shell(device: AdbMachine, command: str) -> None:
    """`command` as root on the device: adbd's own shell, or through its su on a secure adbd."""
    wrapped = command if device.root else f"su -c '{command}'"
    done = device.adb("-s", device.serial, "shell", wrapped)
    assert done.returncode == 0 and not done.stdout.replace(LOADER_WARNING, b"").strip(), done


def refused_second_fixture(test, device, operator):
    first = operator.run(device.serial, "--store-fixture")
    test.assertEqual(first.status, 0, first.stdout + first.stderr)
    return operator.run(device.serial, "--store-fixture")


def private_file_system_full(test, device, operator):
    # A private parent on a file system with room for the intent record and the workspace directory
    # and nothing more: the store's open in the scenario fails for want of an inode, a completed run
    # whose workspace stays for examination. Only the private parent is full; the tool's own files on
    # /data/local/tmp have room.
    root_shell(device, f"mount -t tmpfs -o mode=0700,nr_inodes=3 full {PARENT}")
    return operator.run(device.serial, "--store-fixture")


def two_devices(test, device, operator):
    with AdbMachine(os.path.join(test.work, "two_devices-second"), test.machine_dir, env=device.env):
        return operator.run(None)


def prepare_then_run(test, device, operator):
    refused = operator.run(device.serial, "--store-fixture")
    test.assertEqual(refused.status, 3, refused.stdout + refused.stderr)
    test.assertIn("refusal   fixture_private_parent_invalid (errno 2)", refused.lines)
    prepared = operator.prepare(device.serial)
    test.assertEqual((prepared.status, prepared.lines[-1]), (0, f"created   {PARENT} (root, 0700)"),
                     prepared.stdout + prepared.stderr)
    again = operator.prepare(device.serial)
    test.assertEqual((again.status, again.lines[-1]), (0, f"exists    {PARENT} (root, 0700)"))
    return operator.run(device.serial, "--store-fixture")


def wrong_parent_then_prepare(test, device, operator):
    root_shell(device, f"chmod 0755 {PARENT}")
    return operator.prepare(device.serial)


def prepare_existing_then_run(test, device, operator):
    prepared = operator.prepare(device.serial)
    test.assertEqual((prepared.status, prepared.lines[-1:]), (0, [f"exists    {PARENT} (root, 0700)"]),
                     prepared.stdout + prepared.stderr)
    return operator.run(device.serial)


def profile_preflight_and_stat(test, device, operator):
    # Every step that reads the device, under its noise: the profile (the device's values, and the source
    # executable root copied out, compared with the release) is the quiet device's, and the binary built for
    # that profile passes in preflight and in --stat.
    other = os.path.join(operator.work, f"profile-{device.port}.cmake")
    profiled = operator.tool("-s", device.serial, "profile", "--release", operator.release, "--out", other)
    test.assertEqual(profiled.status, 0, profiled.stdout + profiled.stderr)
    test.assertIn("          = the release's source executable", profiled.lines, profiled.stdout + profiled.stderr)
    with open(other, encoding="utf-8") as f, open(operator.profile, encoding="utf-8") as g:
        test.assertEqual(settings_of(f.read()), settings_of(g.read()))
    preflight = operator.run(device.serial)
    test.assertEqual(preflight.status, 0, preflight.stdout + preflight.stderr)
    test.assertIn("status    passed (exit 0)", preflight.lines)
    return operator.run(device.serial, "--stat", "/system/bin/alertmanager")


def settings_of(profile: str) -> Sequence[str]:
    return [line for line in profile.splitlines() if line.startswith(("set(", "# release sha256 "))]


# The runs the racing shell user sees, by its mode (AdbMachine.race): the outputs alone, then every file
# it can replace, the binary included.
RACED_RUNS = ("outputs", "outputs", "outputs", "binary", "binary")
# What a refusal of the device's source reads like, the program's own verdict on the raced runs.
SOURCE_REFUSAL = r"refusal   old_bridge_source_mismatch \(errno \d+\)"
# The one other end of a raced run: the racer replaced the pushed file before root copied it, and the
# copy's digest, read back from root's directory, is not the build's.
REPLACED_BINARY = (r"ota-preflight-adb: the binary root copied on \S+ has sha256 [0-9a-f]{64}, not [0-9a-f]{64}: "
                   r"the push failed or something replaced the pushed file; run again")


def racing_shell_user(test, device, operator):
    # A genuine "passed" line of this build on this device, which the racer plants; then another source
    # executable over the release's (a bind mount: /system stays read-only), so the program refuses.
    genuine = operator.run(device.serial)
    test.assertEqual(genuine.status, 0, genuine.stdout + genuine.stderr)
    saved = [line.split(None, 1)[1] for line in genuine.lines if line.startswith("saved     ")]
    with open(os.path.join(saved[0], "report.json"), "rb") as f:
        line = f.read()
    root_shell(device, "cat /system/bin/archivemanager > /run/source && echo another >> /run/source && "
                       "chmod 0700 /run/source && /bin/busybox mount -o bind /run/source /system/bin/archivemanager")
    results = []
    for mode in RACED_RUNS:
        device.race(line, mode)
        results.append(operator.run(device.serial))
    shown = "\n".join(f"{mode}: exit {r.status}: {' | '.join(r.lines[-3:])}" for mode, r in zip(RACED_RUNS, results))
    print("raced runs:\n" + shown)
    for mode, result in zip(RACED_RUNS, results):
        refused = result.status == 3 and any(re.fullmatch(SOURCE_REFUSAL, x) for x in result.lines)
        # In "outputs" mode nothing the racer can reach is read back: the program's own refusal, every time.
        # In "binary" mode it may replace the pushed file before root copies it: the copy's digest stops the
        # run (4, with its own reason) before anything runs; it never passes.
        replaced = mode == "binary" and result.status == 4 and any(re.match(REPLACED_BINARY, x) for x in result.lines)
        test.assertTrue(refused or replaced, "a raced run:\n" + shown)
    return results[-1]


def kept_as_root_left_it(test, device):
    # One directory of root's with exactly the binary and the three files, each root's, with the modes that
    # keep them out of the shell user's reach (0711: it reads only a file it names; 0644 once written).
    listing = device.left()
    dirs = [p for p in listing if re.fullmatch(ROOT_DIR, p)]
    test.assertEqual(len(dirs), 1, sorted(listing))
    found = {p[len(dirs[0]):]: listing[p][:3] for p in listing if p == dirs[0] or p.startswith(dirs[0] + "/")}
    test.assertEqual(found, {name: ["0", "0", mode] for name, mode in KEPT_MODES.items()})


# What the racer plants in /data/local/tmp before the runs, named as the tool names its own entries.
RACER_DECOYS = {"ota-preflight-adb.1700000000-0badc0de": "directory",
                "ota-preflight-adb.1700000000-0badc0de.root": "symbolic link",
                "ota-preflight-adb.1700000000-5ca1ab1e": "regular file"}


def racer_stayed_out(test, device):
    counts = device.racer_counts()
    # It raced (saw the tool's own entries under /data/local/tmp) and never got into /data/local.
    test.assertGreater(counts.get("tool_entries", 0), 0, counts)
    test.assertGreater(counts.get("local_denied", 0), 0, counts)
    test.assertEqual(counts.get("local_allowed"), 0, counts)
    # Its look-alikes of the tool's names (tests/vm/shell_racer.c) are its own. The removal of earlier runs'
    # leftovers in /data/local/tmp runs as adbd's user, the racer's own uid here: it may take the racer's
    # regular file (a name in the shell user's own directory, unlinked) but never its directory, nor its link
    # to the private parent, nor anything through that link (the table checks the parent's owner and mode).
    listing = device.left()
    for name, kind in RACER_DECOYS.items():
        entry = listing.get(f"{TMP}/{name}")
        if entry is None and kind == "regular file":
            continue
        test.assertEqual((entry or [])[:2] + (entry or [])[4:], ["2000", "2000", kind], name)
    print(f"racer: {counts}; its look-alikes left: {sorted(n for n in RACER_DECOYS if f'{TMP}/{n}' in listing)}")


# The device as it often is: no time-zone data (bionic complains whenever a time is formatted) and a
# secure adbd whose su prints the loader's warning before every command.
NOISY = dict(root=False, su="root", tzdata=False)


CASES = [
    Case("passed_preflight", run("--keep"), 0, r"status    passed \(exit 0\)", KEPT, after=kept_as_root_left_it),
    Case("passed_store_fixture", run("--store-fixture"), 0,
         r"store     open ok, begin ok, mark_aborted ok, cleanup ok; workspace removed", (INTENT,)),
    Case("failed_preserved", private_file_system_full, 2,
         r"store     open FAILED \(\w+ errno 28: .*\); workspace LEFT for examination", (INTENT, WORKSPACE)),
    Case("refusal_passed_through", refused_second_fixture, 3,
         r"refusal   fixture_intent_consumed_or_unavailable \(errno 17\)", (INTENT,)),
    Case("rebooted_since_the_profile", run(), 4,
         r"ota-preflight-adb: device rebooted since the profile: run profile and build again", (),
         dict(boot_id="0b1d2c3e-5f60-4718-9a0b-c1d2e3f40516")),
    Case("another_model", run(), 4, r"ota-preflight-adb: device \S+ is model 'VELMOR418_SIMDEVICE', the profile's is "
         r"'VELMOR417_SIMDEVICE': another device; run profile for it", (), dict(model="VELMOR418_SIMDEVICE")),
    Case("no_root", run(), 4, r"ota-preflight-adb: no root on \S+: adb shell runs as uid 2000 and 'su -c' gives "
         r"no uid: .*", (), dict(root=False)),
    Case("no_device", lambda test, device, operator: operator.run(None), 4,
         r"ota-preflight-adb: no device: connect one .*", (), dict(connect=False)),
    Case("two_devices_without_serial", two_devices, 4,
         r"ota-preflight-adb: 2 devices connected \(.*\): choose one with -s SERIAL, or use --all"),
    Case("private_parent_missing_then_prepare", prepare_then_run, 0, r"status    passed \(exit 0\)", (INTENT,),
         dict(private_parent=False)),
    Case("private_parent_of_another_mode", wrong_parent_then_prepare, 4,
         rf"ota-preflight-adb: {re.escape(PARENT)} exists with mode drwxr-xr-x, owner root, group root: .*",
         parent_mode="755"),
    # su (tests/vm/su.c) in /system/xbin behind a secure adbd: full root passes; an su that leaves the real
    # uid 2000 (only the effective uid 0) never does, on a device as noisy as NOISY's.
    Case("su_root_over_secure_adbd", run("--su", "su -c", "--store-fixture"), 0,
         r"store     open ok, begin ok, mark_aborted ok, cleanup ok; workspace removed", (INTENT,),
         dict(root=False, su="root")),
    Case("su_keeping_the_real_uid", run("--su", "su -c"), 4,
         r"ota-preflight-adb: no root on \S+: adb shell runs as uid 2000 and 'su -c' gives uid 2000: .*", (),
         dict(NOISY, su="effective-uid"), alternatives=[(3, r"refusal   actual_root_required \(errno \d+\)")]),
    # Noise around every command's output: the same results as on a quiet device.
    Case("no_tzdata_prepare_existing_then_run", prepare_existing_then_run, 0, r"status    passed \(exit 0\)",
         machine=dict(tzdata=False)),
    Case("noisy_device_private_parent_missing_then_prepare", prepare_then_run, 0, r"status    passed \(exit 0\)",
         (INTENT,), dict(NOISY, private_parent=False)),
    Case("noisy_device_private_parent_of_another_mode", wrong_parent_then_prepare, 4,
         rf"ota-preflight-adb: {re.escape(PARENT)} exists with mode drwxr-xr-x, owner root, group root: .*",
         machine=NOISY, parent_mode="755"),
    Case("noisy_device_profile_preflight_and_stat", profile_preflight_and_stat, 0,
         r"gate      reduced gate passed \(root, SDK 19, model\); uid 0 euid 0", (), NOISY),
    # A process of the shell user rewriting what it can below /data/local/tmp during five runs on a device
    # whose source executable is not the release's: every run ends in the program's refusal (or 4 where
    # the binary was replaced), never 0. What it leaves there is its own. A secure adbd with su: a root
    # adbd pushes straight into root's directory, and the racer would find nothing of the tool's to race.
    Case("racing_shell_user", racing_shell_user, 3, SOURCE_REFUSAL, (rf"{TMP}/.+",),
         dict(root=False, su="root", racer=True),
         alternatives=[(4, REPLACED_BINARY + ".*")], after=racer_stayed_out),
]


class OperatorCases(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("building the machine's disk images needs root (owners, labels)")
        if shutil.which("adb") is None:
            raise unittest.SkipTest("no adb client (Debian's adb package)")
        if not os.path.exists(TOOL):
            raise unittest.SkipTest(f"no operator's tool at {TOOL}")
        cls.machine_dir = os.environ["VM_MACHINE"]
        cls.work = os.path.join(os.environ["VM_WORK"], "operator")
        shutil.rmtree(cls.work, ignore_errors=True)
        build_dir = os.environ["VM_OPERATOR_BUILD_DIR"]
        cls.times = {}
        with AdbMachine(os.path.join(cls.work, "profile"), cls.machine_dir) as device:
            cls.operator = Operator(os.path.join(cls.work, "operator"), build_dir, device.env)
            profile = cls.operator.profile_of(device.serial)
            cls.times.update(boot=device.times["connected"], profile=profile.seconds)
        if profile.status != 0:
            raise AssertionError("profile failed:\n" + profile.stdout + profile.stderr)
        build = cls.operator.build()
        cls.times["build"] = build.seconds
        if build.status != 0:
            raise AssertionError("build failed:\n" + build.stdout + build.stderr)

    def test_operator_cases(self):
        print(f"\nboot to adb's device {self.times['boot']:.1f} s, profile {self.times['profile']:.1f} s, "
              f"build {self.times['build']:.1f} s")
        # VM_OPERATOR_CASES: a regular expression on the names, to run some of the cases by hand.
        chosen = os.environ.get("VM_OPERATOR_CASES")
        for case in CASES:
            if chosen and not re.search(chosen, case.name):
                continue
            with self.subTest(case.name):
                started = time.monotonic()
                self.check(case)
                print(f"{case.name}: {time.monotonic() - started:.1f} s with its machine")

    def check(self, case: Case):
        try:
            self.check_once(case, os.path.join(self.work, case.name))
        except StoppedAnswering as e:
            # The machine's adbd wedged (see StoppedAnswering): no verdict on the tool either way.
            print(f"{case.name}: {e}; once more on a fresh machine")
            self.check_once(case, os.path.join(self.work, case.name + "-again"))

    def check_once(self, case: Case, work: str):
        with AdbMachine(work, self.machine_dir, **case.machine) as device:
            operator = self.operator.using(device.env, os.path.join(work, "reports"))
            result = case.act(self, device, operator)
        shown = f"exit {result.status}:\n{result.stdout}{result.stderr}"
        outcomes = [(case.status, case.reason), *case.alternatives]
        self.assertIn(result.status, [status for status, _ in outcomes], shown)
        self.assertTrue(any(status == result.status and any(re.fullmatch(reason, line) for line in result.lines)
                            for status, reason in outcomes), f"no line {outcomes!r} in {shown}")
        if case.after:
            case.after(self, device)
        listing = device.left()
        extra = sorted(set(listing) - BASE)
        unexpected = [p for p in extra if not any(re.fullmatch(pattern, p) for pattern in case.left)]
        missing = [pattern for pattern in case.left if not any(re.fullmatch(pattern, p) for p in extra)]
        self.assertEqual((unexpected, missing), ([], []), f"left on the device: {extra}")
        self.assertEqual(listing.get(PARENT, [])[:3], ["0", "0", case.parent_mode], "the private parent")
        saved = [line.split(None, 1)[1] for line in result.lines if line.startswith("saved     ")]
        if result.status in (0, 2):
            self.assertEqual(len(saved), 1, shown)
            self.assertSavedLine(result, saved[0], device, [p for p in extra if p.endswith("/stdout")])

    def assertSavedLine(self, result: Result, saved: str, device: AdbMachine, kept: Sequence[str]):
        """The saved report is one line whose status is the run's; where the run was kept, it is the
        program's output file byte for byte, read from the device's own disk."""
        with open(os.path.join(saved, "report.json"), "rb") as f:
            line = f.read()
        self.assertTrue(line.endswith(b"\n") and line.count(b"\n") == 1, line[:200])
        self.assertEqual(json.loads(line)["status"], {0: "passed", 2: "failed_preserved"}[result.status])
        for path in kept:
            self.assertEqual(device.left_file(path), line, path)


if __name__ == "__main__":
    unittest.main()
