#!/usr/bin/python3
"""Tests of the operator's adb command (tools/adb/ota-preflight-adb): what it reads from a device's
terminal, the profile's form checks, the release file, the device shell's quoting and length limit,
the checks of the pulled files and the summary; then whole commands against a fake adb and device
(tests/adb/fake_adb.py), one table of operator cases."""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tools" / "adb"))
sys.dont_write_bytecode = True

import device_link  # noqa: E402
import device_profile  # noqa: E402
import run_report  # noqa: E402
from device_link import PathFailure  # noqa: E402

TOOL = REPO / "tools" / "adb" / "ota-preflight-adb"
FAKE_ADB = HERE / "fake_adb.py"

MODEL = "VELMOR417_TARNWYK_1"
BOOT_ID = "6f1c3e0a-2b4d-4c5e-9f60-718293a4b5c6"
MAC = "02:5a:11:00:42:07"
SOURCE = b"#!/system/bin/sh\n# the release's archivemanager\n"
RELEASE = {
    "PREFLIGHT_SOURCE_SHA256": hashlib.sha256(SOURCE).hexdigest(),
    "PREFLIGHT_SOURCE_SIZE": str(len(SOURCE)),
    "PREFLIGHT_TARGET_SHA256": "1" * 64,
    "PREFLIGHT_STORE_HEADER_SHA256": "2" * 64,
    "PREFLIGHT_WORKSPACE_HEADER_SHA256": "3" * 64,
}
RELEASE_TEXT = "# a release\n" + "".join(f"{k}={v}\n" for k, v in RELEASE.items())


def snapshot(path, content=SOURCE, mode=0o700):
    return {"path": path,
            "stat": {"dev": 2049, "inode": 12, "uid": 0, "gid": 0, "mode": mode, "native_mode": 0o100000 | mode,
                     "nlink": 1, "size": len(content), "rdev": 0, "blocks": 8, "blksize": 4096, "atime_sec": 1,
                     "atime_nsec": 0, "mtime_sec": 2, "mtime_nsec": 3, "ctime_sec": 4, "ctime_nsec": 5},
            "sha256": hashlib.sha256(content).hexdigest(),
            "security_selinux": {"length": -1, "errno": 61, "sha256": ""}}


def report(status="passed", fixture=False, steps=None, source=SOURCE):
    first = snapshot("/system/bin/archivemanager", source)
    doc = {"schema": "velmor417-store-preflight-r3-v1", "status": status, "uid": 0, "euid": 0,
           "native_stat_bytes": 104, "native_off_t_bytes": 4, "store_header_sha256": "2" * 64,
           "workspace_header_sha256": "3" * 64,
           "files": [first, snapshot("/system/bin/alertmanager", b"a", 0o755),
                     snapshot("/system/bin/preinstall.sh", b"p", 0o755)],
           "source_after": first, "fixture_requested": fixture, "fixture_removed": fixture and status == "passed",
           "steps": steps or [], "system_writes": 0, "remount_calls": 0, "gate_writes": 0, "process_signals": 0}
    return doc


def line(doc) -> bytes:
    return json.dumps(doc, separators=(",", ":")).encode() + b"\n"


STEPS_OK = [{"step": s, "ok": True, "errno": 2, "lastOperation": "none", "lastOperationErrno": 0, "error": ""}
            for s in ("open", "begin", "mark_aborted", "cleanup")]
REJECTION = b'{"status":"rejected_or_preserved","error":"exact_boot_mac_gate0_required","errno":0}\n'


class TerminalOutput(unittest.TestCase):
    """What adb shell returns passed a pseudo-terminal: "\\r\\n" line ends, errors merged in."""

    def test_single_values_lose_only_the_terminal_line_end(self):
        cases = [
            (b"VELMOR417_TARNWYK_1\r\n", MODEL),
            (b"19\r\n", "19"),
            (BOOT_ID.encode() + b"\r\n", BOOT_ID),
            (b"\r\n", ""),  # getprop of a property the device lacks
            (b"19", "19"),  # no line end at all
            (b"19\r\r\n", "19\r"),  # a carriage return the value really holds stays, for the checks to refuse
            (b"/sys/class/net/eth0/address: No such file or directory\r\n",
             "/sys/class/net/eth0/address: No such file or directory"),
        ]
        for raw, value in cases:
            with self.subTest(raw=raw):
                self.assertEqual(device_link.single_value(raw), value)

    def test_uid_comes_from_id_output_only(self):
        cases = [
            (b"uid=0(root) gid=0(root)\r\n", 0),
            (b"uid=2000(shell) gid=2000(shell) groups=1003(graphics),1004(input)\r\n", 2000),
            (b"/system/bin/sh: su: not found\r\n", None),
            (b"Permission denied\r\nuid=0(root) gid=0(root)\r\n", 0),
            (b"su: uid=0 is not allowed\r\n", None),  # "uid=" inside a message is no id output
            (b"", None),
        ]
        for raw, uid in cases:
            with self.subTest(raw=raw):
                self.assertEqual(device_link.parse_uid(raw), uid)

    def test_owner_and_mode_from_ls(self):
        cases = [
            ("drwx------ root     root              2026-12-17 14:41 .tarnwyk-velmor417-fullflow-20261016",
             ("drwx------", "root", "root")),  # Android 4.4's toolbox
            ("drwxr-x--x system   system            2026-12-17 14:41 x", ("drwxr-x--x", "system", "system")),
            ("drwx------ 2 root root 4096 2026-12-17 14:41 /data/x", ("drwx------", "root", "root")),  # toybox
            ("drwx------    2 0        0             0 Dec 17 14:41 /data/x", ("drwx------", "0", "0")),  # busybox
            ("/data/x: Permission denied", (None, None, None)),
            ("", (None, None, None)),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(device_link.parse_ls_long(text), expected)

    def test_devices_listing(self):
        raw = (b"* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
               b"List of devices attached\n127.0.0.1:5555\tdevice\nemulator-5554\tunauthorized\n"
               b"0123456789ABCDEF\toffline\n\n")
        self.assertEqual([(d.serial, d.state) for d in device_link.parse_devices(raw)],
                         [("127.0.0.1:5555", "device"), ("emulator-5554", "unauthorized"),
                          ("0123456789ABCDEF", "offline")])
        self.assertEqual(device_link.parse_devices(b"List of devices attached\n\n"), [])


class DeviceShellQuoting(unittest.TestCase):
    """The device's shell parses adb's command line again: every value arrives as one word, unchanged."""

    def test_values_survive_a_posix_shell_unchanged(self):
        values = ["plain", "/data/local/tmp/x", "two words", "$HOME", "it's", "a;b", "`id`", "$(id)", "back\\slash",
                  "", "*", "--stat", "new\nline", '"double"', "'", "~root", "a&&b", "#hash", "{x,y}"]
        for value in values:
            with self.subTest(value=value):
                done = subprocess.run(["sh", "-c", "printf %s " + device_link.quote(value)], capture_output=True,
                                      check=True, cwd="/")
                self.assertEqual(done.stdout.decode(), value)

    def test_commands_are_held_to_adbs_limit(self):
        for size, accepted in [(4000, True), (4001, False), (4100, False)]:
            with self.subTest(size=size):
                command = "x" * size
                if accepted:
                    self.assertEqual(device_link.check_length(command), command)
                else:
                    with self.assertRaisesRegex(PathFailure, f"{size} bytes is over adb's limit of 4000"):
                        device_link.check_length(command)
        # Bytes, not characters: the limit is adb's message size.
        with self.assertRaises(PathFailure):
            device_link.check_length("é" * 2001)


class ReleaseFile(unittest.TestCase):
    def test_the_five_constants_exactly_once(self):
        full = RELEASE_TEXT
        cases = [
            (full, None),
            (full.replace("\n", "\r\n"), None),  # written on another system
            ("\n  # indented comment\n\n" + full, None),
            (full.replace("PREFLIGHT_TARGET_SHA256=", "#PREFLIGHT_TARGET_SHA256="),
             ": missing PREFLIGHT_TARGET_SHA256"),
            (full + f"PREFLIGHT_SOURCE_SIZE={len(SOURCE)}\n", ":7: PREFLIGHT_SOURCE_SIZE given twice"),
            (full + "PREFLIGHT_EXPECTED_BOOT_ID=" + BOOT_ID + "\n", ":7: unknown name 'PREFLIGHT_EXPECTED_BOOT_ID'"),
            (full + "just words\n", ":7: expected NAME=VALUE"),
        ]
        for text, error in cases:
            with self.subTest(error=error):
                if error is None:
                    self.assertEqual(device_profile.parse_release(text, "r.txt"), RELEASE)
                else:
                    with self.assertRaisesRegex(PathFailure, "^r.txt" + error):
                        device_profile.parse_release(text, "r.txt")

    def test_the_example_release_file_is_one_a_profile_accepts(self):
        values = device_profile.read_release(str(REPO / "profiles" / "release.example"))
        self.assertIsNone(device_profile.check_forms(values))


class ProfileForms(unittest.TestCase):
    """The configure step's own rules, applied to values read from a device."""

    def test_device_values_are_checked_by_the_configure_rules(self):
        good = {"PREFLIGHT_EXPECTED_MODEL": MODEL, "PREFLIGHT_EXPECTED_BOOT_ID": BOOT_ID,
                "PREFLIGHT_EXPECTED_ETH0_MAC": MAC, **RELEASE}
        cases = [
            ({}, None),
            ({"PREFLIGHT_EXPECTED_MODEL": "VELMOR417_TARNWYK_"}, "PREFLIGHT_EXPECTED_MODEL must be 19 characters"),
            ({"PREFLIGHT_EXPECTED_MODEL": "Velmor417_Tarnwyk_1"}, "PREFLIGHT_EXPECTED_MODEL must be"),
            # CMake's command line would drop these; a configure reading the profile does not.
            ({"PREFLIGHT_EXPECTED_MODEL": MODEL + "\r"}, "PREFLIGHT_EXPECTED_MODEL must be 19 characters of A-Z, "
                                                         "0-9 and _; got 'VELMOR417_TARNWYK_1\\x0d'"),
            ({"PREFLIGHT_EXPECTED_MODEL": MODEL + " "}, "PREFLIGHT_EXPECTED_MODEL must be"),
            ({"PREFLIGHT_EXPECTED_MODEL": "${PREFLIGHT_EXPECTED_MODEL}"}, "got '${PREFLIGHT_EXPECTED_MODEL}'"),
            ({"PREFLIGHT_EXPECTED_MODEL": 'A"B\\'}, "got 'A\"B\\'"),
            ({"PREFLIGHT_EXPECTED_MODEL": "A\x00B"}, "PREFLIGHT_EXPECTED_MODEL holds control characters"),
            ({"PREFLIGHT_EXPECTED_BOOT_ID": BOOT_ID.upper()}, "PREFLIGHT_EXPECTED_BOOT_ID must be a 36-character"),
            ({"PREFLIGHT_EXPECTED_BOOT_ID": ""}, "PREFLIGHT_EXPECTED_BOOT_ID must be"),
            ({"PREFLIGHT_EXPECTED_ETH0_MAC": "02:5A:11:00:42:07"}, "PREFLIGHT_EXPECTED_ETH0_MAC must be 17 characters"),
            ({"PREFLIGHT_EXPECTED_ETH0_MAC": "/sys/class/net/eth0/address: No such file or directory"},
             "PREFLIGHT_EXPECTED_ETH0_MAC must be"),
            ({"PREFLIGHT_SOURCE_SIZE": "012"}, "PREFLIGHT_SOURCE_SIZE must be a decimal byte count"),
            ({"PREFLIGHT_TARGET_SHA256": "A" * 64}, "PREFLIGHT_TARGET_SHA256 must be 64 lowercase"),
        ]
        for change, refusal in cases:
            with self.subTest(change=change):
                result = device_profile.check_forms({**good, **change})
                if refusal is None:
                    self.assertIsNone(result)
                else:
                    self.assertIn(refusal, result)
                    self.assertNotIn("\n", result)

    def test_written_profile_reads_back_and_passes_the_checks(self):
        values = {"PREFLIGHT_EXPECTED_MODEL": MODEL, "PREFLIGHT_EXPECTED_BOOT_ID": BOOT_ID,
                  "PREFLIGHT_EXPECTED_ETH0_MAC": MAC, **RELEASE}
        text = device_profile.profile_text(values, "two\nlines")
        self.assertTrue(text.startswith("# two\n# lines\n"))
        self.assertIn(f'set(PREFLIGHT_EXPECTED_BOOT_ID "{BOOT_ID}" CACHE STRING "" FORCE)\n', text)
        self.assertEqual(device_profile.parse_profile(text), values)
        self.assertIsNone(device_profile.check_forms(device_profile.parse_profile(text)))
        # The committed default profile reads the same way.
        default = device_profile.parse_profile((REPO / "profiles" / "default.cmake").read_text())
        self.assertEqual(set(default), set(device_profile.PROFILE_SETTINGS))


class PulledFiles(unittest.TestCase):
    """The program's contract on the files pulled from the device."""

    def test_only_one_schema_valid_line_with_a_matching_status_and_empty_stderr_is_a_verdict(self):
        passed = line(report())
        cases = [
            (passed, b"", b"0\n", 0),
            (line(report("failed_preserved")), b"", b"2\n", 2),
            (REJECTION, b"", b"3\n", 3),
            (line(report(fixture=True, steps=STEPS_OK)), b"", b"0\n", 0),
            (passed, b"linker: warning\n", b"0\n", "16 bytes on standard error ('linker: warning')"),
            (b"", b"", b"3\n", "no line on standard output (exit status 3)"),
            (passed + passed, b"", b"0\n", "standard output holds 2 lines"),
            (passed[:-1], b"", b"0\n", "a line without its line feed"),
            (passed.replace(b"\n", b"\r\n"), b"", b"0\n", "not the program's compact JSON line"),
            (b" " + passed, b"", b"0\n", "not the program's compact JSON line"),  # a terminal in between
            (b"not json\n", b"", b"0\n", "not the program's compact JSON line"),
            (b'{"status":"passed"\n}\n', b"", b"0\n", "standard output holds 2 lines"),
            (b'{"status" "passed"}\n', b"", b"0\n", "is not JSON (Expecting ':' delimiter"),
            (passed[:-2] + b',"status":"passed"}\n', b"", b"0\n", "not JSON (a key appears twice)"),
            (passed.replace(b'"euid":0', b'"euid":-1'), b"", b"0\n", "report.schema.json at euid: -1 is less than"),
            (REJECTION.replace(b'"errno":0', b'"errno":"0"'), b"", b"3\n", "rejection.schema.json at errno"),
            (passed, b"", b"2\n", "the line says \"passed\" but the exit status is 2"),
            (REJECTION, b"", b"0\n", "report.schema.json"),
            (passed, b"", b"137\n", "ended with status 137, not 0, 2 or 3"),
            (passed, b"", b"", "the exit status file holds b''"),
            (passed, b"", b"0\r\n", "not a status"),
        ]
        for stdout, stderr, status, expected in cases:
            with self.subTest(stdout=stdout[:40], stderr=stderr, status=status):
                if isinstance(expected, int):
                    verdict = run_report.check_outputs(stdout, stderr, status)
                    self.assertEqual(verdict.status, expected)
                else:
                    with self.assertRaises(PathFailure) as caught:
                        run_report.check_outputs(stdout, stderr, status)
                    self.assertIn(expected, str(caught.exception))
                    self.assertNotIn("\n", str(caught.exception))


class Summary(unittest.TestCase):
    def lines(self, stdout, status, profile=None):
        return run_report.summary(run_report.check_outputs(stdout, b"", status), profile)

    def test_summary_shows_status_gate_digests_against_the_expected_and_store_steps(self):
        profile = dict(RELEASE)
        text = "\n".join(self.lines(line(report(fixture=True, steps=STEPS_OK)), b"0\n", profile))
        digest = RELEASE["PREFLIGHT_SOURCE_SHA256"]
        self.assertIn("status    passed (exit 0)", text)
        self.assertIn("gate      passed twice", text)
        self.assertIn(f"    sha256 {digest} = expected", text)
        self.assertIn("store     open ok, begin ok, mark_aborted ok, cleanup ok; workspace removed", text)
        self.assertIn("after     /system/bin/archivemanager: unchanged", text)

        other = b"another archivemanager\n"
        changed = report("failed_preserved", source=other)
        changed["source_after"] = snapshot("/system/bin/archivemanager", b"changed again")
        text = "\n".join(self.lines(line(changed), b"2\n", profile))
        self.assertIn("status    failed_preserved (exit 2)", text)
        self.assertIn(f"sha256 {hashlib.sha256(other).hexdigest()} != expected {digest}; size != expected", text)
        self.assertIn("CHANGED since the first inspection", text)

        failed_step = dict(STEPS_OK[1], ok=False, lastOperation="lease_flock", lastOperationErrno=11,
                           error="store is busy")
        text = "\n".join(self.lines(line(report("failed_preserved", True, [STEPS_OK[0], failed_step])), b"2\n"))
        self.assertIn("store     open ok, begin FAILED (lease_flock errno 11: store is busy); "
                      "workspace LEFT for examination", text)

    def test_summary_of_a_refusal_names_its_code_and_what_to_do(self):
        self.assertEqual(self.lines(REJECTION, b"3\n"),
                         ["status    rejected_or_preserved (exit 3)",
                          "refusal   exact_boot_mac_gate0_required (errno 0)",
                          "hint      boot id, eth0 MAC or remount flag differ: run profile and build again"])


# --- Whole commands against a fake adb and device ---------------------------------------------------

def fake_program(stdout: bytes, status: int, stderr: bytes = b"") -> bytes:
    """A device "binary" for the fake device: a shell script printing the given bytes."""
    return (b"#!/bin/sh\nprintf '%s' '" + stdout.replace(b"'", b"'\\''") + b"'\nprintf '%s' '" + stderr
            + b"' >&2\necho \"$@\" > \"$FAKE_DEVICE/args\"\nexit " + str(status).encode() + b"\n")


class FakeDevices:
    def __init__(self, home: Path):
        self.home = home
        self.home.mkdir()

    def add(self, serial, state="device", uid=0, su=False, model=MODEL, boot_id=BOOT_ID, source=SOURCE):
        root = self.home / serial / "root"
        for d in ("data/local/tmp", "system/bin", "proc/sys/kernel/random", "sys/class/net/eth0"):
            (root / d).mkdir(parents=True)
        (self.home / serial / "props").write_text(f"ro.product.model={model}\nro.build.version.sdk=19\n")
        (self.home / serial / "uid").write_text(f"{uid}\n")
        if su:
            (self.home / serial / "su").touch()
        (root / "proc/sys/kernel/random/boot_id").write_text(boot_id + "\n")
        (root / "sys/class/net/eth0/address").write_text(MAC + "\n")
        (root / "system/bin/archivemanager").write_bytes(source)
        with open(self.home / "devices", "a") as f:
            f.write(f"{serial} {state}\n")
        return root


class CommandFlow(unittest.TestCase):
    """The operator's commands end to end on a fake adb: exit status, the one-line reason or the
    summary, and what is left on the device."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ota-preflight-adb-test.")
        self.dir = Path(self.tmp.name)
        self.devices = FakeDevices(self.dir / "adb")
        (self.dir / "release.txt").write_text(RELEASE_TEXT)

    def tearDown(self):
        self.tmp.cleanup()

    def tool(self, *args):
        env = dict(os.environ, FAKE_ADB_HOME=str(self.devices.home), BUILD_DIR=str(self.dir / "build"))
        env.pop("ANDROID_SERIAL", None)
        done = subprocess.run([sys.executable, str(TOOL), "--adb", str(FAKE_ADB), *args], capture_output=True,
                              env=env, timeout=120)
        self.assertNotIn(b"Traceback", done.stderr)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def profile(self, serial):
        status, out, err = self.tool("-s", serial, "profile", "--release", str(self.dir / "release.txt"))
        self.assertEqual(status, 0, err)
        return self.dir / "build" / "adb" / serial / "profile.cmake"

    def write_profile(self, serial):
        """The profile that `profile` writes for a fake device (shown by its own test), without the
        adb round trips."""
        values = {"PREFLIGHT_EXPECTED_MODEL": MODEL, "PREFLIGHT_EXPECTED_BOOT_ID": BOOT_ID,
                  "PREFLIGHT_EXPECTED_ETH0_MAC": MAC, **RELEASE}
        path = self.dir / "build" / "adb" / serial / "profile.cmake"
        device_profile.write_atomically(path, device_profile.profile_text(values, "test").encode())
        return path

    def binary(self, stdout, status, stderr=b""):
        path = self.dir / "program"
        path.write_bytes(fake_program(stdout, status, stderr))
        return path

    def test_profile_reads_the_device_and_takes_the_release_constants_from_the_file(self):
        self.devices.add("dev1", source=b"an older archivemanager\n")
        status, out, err = self.tool("-s", "dev1", "profile", "--release", str(self.dir / "release.txt"))
        self.assertEqual((status, err), (0, ""))
        profile = device_profile.read_profile(str(self.dir / "build/adb/dev1/profile.cmake"))
        self.assertEqual(profile, {"PREFLIGHT_EXPECTED_MODEL": MODEL, "PREFLIGHT_EXPECTED_BOOT_ID": BOOT_ID,
                                   "PREFLIGHT_EXPECTED_ETH0_MAC": MAC, **RELEASE})
        self.assertIn(f"device    dev1: {MODEL}, SDK 19, boot id {BOOT_ID}, eth0 {MAC}", out)
        self.assertIn("warning   the release expects", out)
        self.assertEqual(list((self.devices.home / "dev1/root/data/local/tmp").iterdir()), [])

        self.devices.add("dev2", model="velmor")
        status, out, err = self.tool("-s", "dev2", "profile", "--release", str(self.dir / "release.txt"))
        self.assertEqual(status, 4)
        self.assertRegex(err, r"^ota-preflight-adb: device dev2's ro.product.model does not fit the build: "
                              r"PREFLIGHT_EXPECTED_MODEL must be 19 characters of A-Z, 0-9 and _; got 'velmor'\n$")

    def test_run_table(self):
        passed, fixture = line(report()), line(report(fixture=True, steps=STEPS_OK))
        cases = [
            # name, device options, program (stdout, status, stderr), run args, exit, output expected
            ("passed", {}, (passed, 0), [], 0, "status    passed (exit 0)"),
            ("store fixture through su", {"uid": 2000, "su": True}, (fixture, 0), ["--store-fixture"], 0,
             "store     open ok, begin ok, mark_aborted ok, cleanup ok"),
            ("failed_preserved", {}, (line(report("failed_preserved")), 2), [], 2, "status    failed_preserved"),
            ("refusal passed through", {}, (REJECTION, 3), [], 3, "refusal   exact_boot_mac_gate0_required"),
            ("no root", {"uid": 2000}, (passed, 0), [], 4,
             "no root on dev1: adb shell runs as uid 2000 and 'su -c' gives no uid"),
            ("bytes on stderr", {}, (passed, 0, b"oops"), [], 4, "4 bytes on standard error ('oops')"),
            ("malformed line", {}, (b"{\"status\":\n", 0), [], 4,
             "not the program's compact JSON line ('{\"status\":...'"),
            ("two lines", {}, (passed + passed, 0), [], 4, "standard output holds 2 lines, not exactly one line"),
            ("no line", {}, (b"", 3), [], 4, "no line on standard output (exit status 3)"),
            ("failed push", {"fail-push": True}, (passed, 0), [], 4, "push of "),
            ("pushed bytes differ", {"corrupt-push": True}, (passed, 0), [], 4,
             f"not {hashlib.sha256(fake_program(passed, 0)).hexdigest()}: the push failed; run again"),
            ("kept on request", {}, (passed, 0), ["--keep"], 0, "kept      /data/local/tmp/ota-preflight-adb."),
        ]
        for name, options, program, run_args, expected_status, expected_text in cases:
            with self.subTest(name):
                self.tearDown()  # a fresh host directory and device for each case
                self.setUp()
                flags = [f for f in ("fail-push", "corrupt-push") if options.pop(f, False)]
                root = self.devices.add("dev1", **options)
                self.write_profile("dev1")
                for flag in flags:
                    (self.devices.home / "dev1" / flag).touch()
                binary = self.binary(*program)
                status, out, err = self.tool("run", "--binary", str(binary), "--reports",
                                             str(self.dir / "reports"), *run_args)
                self.assertEqual(status, expected_status, out + err)
                self.assertIn(expected_text, out if expected_status != 4 else err)
                if expected_status == 4:
                    self.assertRegex(err, r"^ota-preflight-adb: [^\n]+\n$")
                    self.assertEqual(out.count("saved"), 0)
                    kept = list(self.dir.glob("reports/dev1-*-no-verdict"))
                    if "pulled files" in err:
                        # What came back without a verdict is kept as it came, never as a report.
                        self.assertEqual((kept[0] / "stdout").read_bytes(), program[0])
                        self.assertFalse((kept[0] / "report.json").exists())
                    else:
                        self.assertEqual(kept, [])
                else:
                    saved = [p for p in (self.dir / "reports").iterdir()]
                    self.assertEqual(len(saved), 1)
                    self.assertRegex(saved[0].name, r"^dev1-\d{8}T\d{6}Z$")
                    self.assertEqual((saved[0] / "report.json").read_bytes(), program[0])
                    self.assertEqual((saved[0] / "status").read_bytes(), f"{expected_status}\n".encode())
                    # show gives the same summary from the saved files.
                    shown = self.tool("show", str(saved[0]))
                    self.assertEqual(shown[0], expected_status)
                    self.assertIn(shown[1], out)
                left = sorted(p.relative_to(root / "data/local/tmp") for p in (root / "data/local/tmp").rglob("*"))
                if "--keep" in run_args:
                    # The root-only directory with the binary and its three files, beside the staging one.
                    private = root / "data/local/tmp" / [p for p in left if p.suffix == ".root"][0]
                    staging = private.with_suffix("")
                    self.assertEqual(sorted(p.name for p in staging.iterdir()), ["status", "stderr", "stdout"])
                    self.assertEqual(sorted(p.name for p in private.iterdir()),
                                     ["ota-preflight", "status", "stderr", "stdout"])
                    self.assertEqual(private.stat().st_mode & 0o777, 0o700)
                    self.assertEqual((private / "ota-preflight").stat().st_mode & 0o777, 0o700)
                    self.assertEqual((private / "stdout").read_bytes(), program[0])
                else:
                    # Nothing is left on the device, whatever happened.
                    self.assertEqual(left, [])
                if run_args == ["--store-fixture"]:
                    self.assertEqual((self.devices.home / "dev1/args").read_text(), "--store-fixture\n")

    def test_run_stops_before_pushing_on_another_boot_or_model(self):
        root = self.devices.add("dev1")
        profile = self.profile("dev1")
        binary = self.binary(line(report()), 0)
        cases = [
            ("boot_id", "0e1c3e0a-2b4d-4c5e-9f60-718293a4b5c6\n",
             "ota-preflight-adb: device rebooted since the profile: run profile and build again\n"),
            ("model", None, "ota-preflight-adb: device dev1 is model 'VELMOR417_TARNWYK_2', the profile's is "
                            "'VELMOR417_TARNWYK_1': another device; run profile for it\n"),
        ]
        for what, new_boot_id, message in cases:
            with self.subTest(what):
                if new_boot_id:
                    (root / "proc/sys/kernel/random/boot_id").write_text(new_boot_id)
                else:
                    (self.devices.home / "dev1/props").write_text(
                        "ro.product.model=VELMOR417_TARNWYK_2\nro.build.version.sdk=19\n")
                (self.devices.home / "dev1/log").write_text("")
                status, out, err = self.tool("run", "--binary", str(binary), "--profile", str(profile))
                self.assertEqual((status, err), (4, message))
                self.assertNotIn("'push'", (self.devices.home / "dev1/log").read_text())
                self.assertEqual(list((root / "data/local/tmp").iterdir()), [])

    def test_run_refuses_a_binary_built_with_another_profile(self):
        # After a reboot the operator ran profile again but not build: the build tree's cache still
        # holds the old boot id, and the program would only refuse the gate.
        self.devices.add("dev1")
        self.write_profile("dev1")
        build = self.dir / "build" / "adb" / "dev1" / "build"
        build.mkdir(parents=True)
        (build / "ota-preflight").write_bytes(fake_program(line(report()), 0))
        (build / "CMakeCache.txt").write_text(f"PREFLIGHT_EXPECTED_MODEL:STRING={MODEL}\n"
                                              "PREFLIGHT_EXPECTED_BOOT_ID:STRING=0e1c3e0a-2b4d-4c5e-9f60-718293a4b5c6\n")
        status, out, err = self.tool("run")
        self.assertEqual((status, err), (4, f"ota-preflight-adb: {build}/ota-preflight was built with another "
                                            f"PREFLIGHT_EXPECTED_BOOT_ID than {build.parent}/profile.cmake: "
                                            "run build again\n"))
        (build / "CMakeCache.txt").write_text(f"PREFLIGHT_EXPECTED_BOOT_ID:STRING={BOOT_ID}\n")
        self.assertEqual(self.tool("run", "--reports", str(self.dir / "reports"))[0], 0)

    def test_a_device_step_that_fails_is_seen_though_adb_exits_0(self):
        # adb shell exits 0 whatever ran: only the step's own marker says it succeeded.
        root = self.devices.add("dev1")
        self.write_profile("dev1")
        (root / "data/local/tmp").rmdir()
        status, out, err = self.tool("run", "--binary", str(self.binary(line(report()), 0)))
        self.assertEqual(status, 4)
        self.assertRegex(err, r"^ota-preflight-adb: creating the staging directory failed on dev1: mkdir: "
                              r"cannot create directory [^\n]*: No such file or directory\n$")
        self.assertNotIn("'push'", (self.devices.home / "dev1/log").read_text())

    def test_device_choice(self):
        status, out, err = self.tool("run")
        self.assertEqual((status, err), (4, "ota-preflight-adb: no device: connect one (adb devices lists none; "
                                            "over TCP: adb connect HOST:PORT)\n"))
        self.devices.add("dev1")
        self.devices.add("dev2")
        status, out, err = self.tool("run")
        self.assertEqual((status, err), (4, "ota-preflight-adb: 2 devices connected (dev1, dev2): choose one with "
                                            "-s SERIAL, or use --all\n"))
        self.devices.add("dev3", state="unauthorized")
        status, out, err = self.tool("-s", "dev3", "prepare")
        self.assertEqual(status, 4)
        self.assertIn("device dev3 is unauthorized: accept this computer's key", err)
        status, out, err = self.tool("-s", "dev9", "prepare")
        self.assertEqual((status, err), (4, "ota-preflight-adb: no device dev9 (adb devices lists dev1, dev2, dev3)\n"))

    def test_all_runs_every_device_and_exits_with_the_worst_status(self):
        for serial in ("dev1", "dev2"):
            self.devices.add(serial)
        self.assertEqual(self.tool("--all", "profile", "--release", str(self.dir / "release.txt"))[0], 0)
        # One device's program refuses: the table shows both, the status is the worse one.
        for serial, program in (("dev1", (line(report()), 0)), ("dev2", (REJECTION, 3))):
            build = self.dir / "build" / "adb" / serial / "build"
            build.mkdir(parents=True)
            (build / "ota-preflight").write_bytes(fake_program(*program))
        status, out, err = self.tool("--all", "run", "--reports", str(self.dir / "reports"))
        self.assertEqual(status, 3, out + err)
        table = out[out.index("\ndevice"):]
        self.assertRegex(table, r"\ndev1\s+0\s+passed\n")
        self.assertRegex(table, r"\ndev2\s+3\s+rejected_or_preserved exact_boot_mac_gate0_required\n")

    def test_prepare_creates_the_private_parent_once_and_refuses_a_wrong_one(self):
        root = self.devices.add("dev1")
        parent = root / "data/.tarnwyk-velmor417-fullflow-20261016"
        status, out, err = self.tool("prepare")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("created   /data/.tarnwyk-velmor417-fullflow-20261016 (root, 0700)", out)
        self.assertEqual(parent.stat().st_mode & 0o7777, 0o700)
        self.assertEqual(self.tool("prepare")[:2], (0, "exists    /data/.tarnwyk-velmor417-fullflow-20261016 "
                                                       "(root, 0700)\n"))
        parent.chmod(0o755)
        status, out, err = self.tool("prepare")
        self.assertEqual((status, err), (4, "ota-preflight-adb: /data/.tarnwyk-velmor417-fullflow-20261016 exists "
                                            "with mode drwxr-xr-x, owner root, group root: the program needs root, "
                                            "root, 0700 (drwx------); fix or remove it on the device yourself\n"))
        self.assertEqual(parent.stat().st_mode & 0o7777, 0o755)

    def test_usage_errors_have_their_own_status(self):
        for args in (["run", "--store-fixture", "--stat", "/system/bin/x"], ["frobnicate"], [],
                     ["--all", "run", "--binary", "x"], ["profile"]):
            with self.subTest(args=args):
                status, out, err = self.tool(*args)
                self.assertEqual(status, 64)
                self.assertRegex(err, r"^ota-preflight-adb: [^\n]+ \(see ota-preflight-adb --help\)\n$")
        status, out, err = self.tool("--help")
        self.assertEqual(status, 0)
        self.assertLessEqual(len(out.split("\n")), 50)
        self.assertIn("64  usage error", out)


if __name__ == "__main__":
    unittest.main()
