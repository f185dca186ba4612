#!/usr/bin/python3
"""Tests of the operator's adb command (tools/adb/ota-preflight-adb): what it reads from a device's
terminal and what it shows of it, the profile's form checks, the release file, the device shell's
quoting and length limit, the build's manifest, the checks of the pulled files against the
program's contract and the request, and the summary; then whole commands against a fake adb and
device (tests/adb/fake_adb.py), quiet and noisy, and the saved reports that show reads."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tools" / "adb"))
sys.dont_write_bytecode = True

import build_manifest  # noqa: E402
import device_link  # noqa: E402
import device_profile  # noqa: E402
import run_report  # noqa: E402
import saved_report  # noqa: E402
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
    """What adb shell returns passed a pseudo-terminal: "\\r\\n" line ends, errors and a real device's
    warnings merged in; and what this host shows of a device's text."""

    NOISE = ("__bionic_open_tzdata: couldn't find any tzdata when looking for GMT!\r\n",
             "WARNING: linker: /system/xbin/su has text relocations. This is wasting memory and is a security risk. "
             "Please fix.\r\n")

    def test_values_are_found_by_their_markers_whatever_surrounds_them(self):
        script = device_link.Script()
        tok = script.token

        def part(name, *lines, ok=False):
            return (f"{tok}-{name}-b\r\n" + "".join(line + "\r\n" for line in lines)
                    + (f"{tok}-{name}-ok\r\n" if ok else "") + f"{tok}-{name}-e\r\n")

        tz, loader = self.NOISE
        cases = [
            # output, part, value (None: absent), step succeeded
            (part("model", MODEL), "model", MODEL, False),
            (tz + part("model", MODEL) + loader, "model", MODEL, False),
            (tz + tz + part("a", "x") + loader + part("model", MODEL) + loader, "model", MODEL, False),
            (part("model", ""), "model", "", False),  # getprop of a property the device lacks
            (part("model"), "model", "", False),  # nothing printed at all
            (part("model", MODEL + "\r"), "model", MODEL + "\r", False),  # a carriage return the value holds
            (part("boot", BOOT_ID, BOOT_ID), "boot", BOOT_ID + "\n" + BOOT_ID, False),
            # A warning without its line end before a begin marker.
            (tz[:-2] + part("model", MODEL), "model", MODEL, False),
            (part("dir", ok=True), "dir", "", True),
            (part("dir", "mkdir: cannot create directory: File exists"), "dir",
             "mkdir: cannot create directory: File exists", False),
            (tz + loader, "model", None, False),
            ("", "model", None, False),  # a device cut off during the call
            # Markers of another token (an earlier command's, or a device's guess) are text.
            (part("model", MODEL).replace(tok, "opa0000000000000000"), "model", None, False),
            # Only a whole part counts: no end marker, no value.
            (f"{tok}-model-b\r\n{MODEL}\r\n", "model", None, False),
        ]
        for output, name, value, ok in cases:
            with self.subTest(output=output):
                found = script.parse(output.encode())
                self.assertEqual(found.get(name), value)
                self.assertEqual(name in found.ok, ok)

    def test_uid_comes_from_id_output_only(self):
        cases = [
            ("uid=0(root) gid=0(root)", 0),
            ("uid=2000(shell) gid=2000(shell) groups=1003(graphics),1004(input)", 2000),
            ("/system/bin/sh: su: not found", None),
            ("Permission denied\nuid=0(root) gid=0(root)", 0),
            ("su: uid=0 is not allowed", None),  # "uid=" inside a message is no id output
            ("uid=0", None),
            ("", None),
            (None, None),  # id never ran
        ]
        for text, uid in cases:
            with self.subTest(text=text):
                self.assertEqual(device_link.parse_uid(text), uid)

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

    def test_device_text_is_escaped_before_a_terminal_shows_it(self):
        cases = [
            (MODEL, MODEL),
            ("VELMOR\x1b[2J\x1b]0;owned\x07", "VELMOR\\x1b[2J\\x1b]0;owned\\x07"),
            ("two\rlines\nhere\x7f", "two\\x0dlines\\x0ahere\\x7f"),
            ("\u202eevil", "\\u202eevil"),  # a bidirectional override
            ("\x9b31m", "\\x9b31m"),  # the one-byte CSI
            (device_link.device_text(b"caf\xe9 \xc3\xa9"), "caf\\xe9 \u00e9"),  # a byte that is not UTF-8
        ]
        for text, shown in cases:
            with self.subTest(text=text):
                self.assertEqual(device_link.printable(text), shown)

    def test_each_serial_has_a_directory_name_of_its_own(self):
        serials = [".", "..", "...", "_", "_2e", "10.0.0.5:5555", "10.0.0.5_5555", "10_2e0_2e0_2e5_3a5555", "a/b",
                   "a_2fb", "emulator-5554", "0123456789ABCDEF", "dev\x1b", "caf\u00e9", "-", "x" * 3]
        names = [device_link.serial_dir_name(s) for s in serials]
        self.assertEqual(len(set(names)), len(serials), dict(zip(serials, names)))
        for serial, name in zip(serials, names):
            with self.subTest(serial=serial):
                self.assertRegex(name, r"^[A-Za-z0-9_-]+$")
        self.assertEqual(device_link.serial_dir_name("emulator-5554"), "emulator-5554")
        self.assertEqual(device_link.serial_dir_name("10.0.0.5:5555"), "10_2e0_2e0_2e5_3a5555")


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
        path = REPO / "profiles" / "release.example"
        values, digest = device_profile.read_release(str(path))
        self.assertIsNone(device_profile.check_forms(values))
        self.assertEqual(digest, hashlib.sha256(path.read_bytes()).hexdigest())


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
            # A literal x where a hexadecimal digit or a letter belongs, and a line feed after a value.
            ({"PREFLIGHT_EXPECTED_BOOT_ID": "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"}, "PREFLIGHT_EXPECTED_BOOT_ID must be"),
            ({"PREFLIGHT_EXPECTED_BOOT_ID": BOOT_ID[:-1] + "x"}, "PREFLIGHT_EXPECTED_BOOT_ID must be"),
            ({"PREFLIGHT_EXPECTED_ETH0_MAC": "xx:xx:xx:xx:xx:xx"}, "PREFLIGHT_EXPECTED_ETH0_MAC must be"),
            ({"PREFLIGHT_EXPECTED_MODEL": "x" * 19}, "PREFLIGHT_EXPECTED_MODEL must be"),
            ({"PREFLIGHT_STORE_HEADER_SHA256": "x" * 64}, "PREFLIGHT_STORE_HEADER_SHA256 must be 64 lowercase"),
            ({"PREFLIGHT_EXPECTED_BOOT_ID": BOOT_ID + "\n"}, "PREFLIGHT_EXPECTED_BOOT_ID must be"),
        ]
        for change, refusal in cases:
            with self.subTest(change=change):
                result = device_profile.check_forms({**good, **change})
                if refusal is None:
                    self.assertIsNone(result)
                else:
                    self.assertIn(refusal, result)
                    self.assertNotIn("\n", result)

    def test_a_form_check_that_does_not_finish_is_one_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            slow = Path(tmp) / "cmake"
            slow.write_text("#!/bin/sh\nexec sleep 30\n")
            slow.chmod(0o755)
            limit = device_profile.CHECK_TIMEOUT
            device_profile.CHECK_TIMEOUT = 0.5
            try:
                with self.assertRaisesRegex(PathFailure, r"^the configure step's form checks \(cmake -P\) did not "
                                                         r"finish in 0.5 s"):
                    device_profile.check_forms({"PREFLIGHT_EXPECTED_MODEL": MODEL}, cmake=str(slow))
            finally:
                device_profile.CHECK_TIMEOUT = limit

    def test_written_profile_reads_back_and_passes_the_checks(self):
        values = {"PREFLIGHT_EXPECTED_MODEL": MODEL, "PREFLIGHT_EXPECTED_BOOT_ID": BOOT_ID,
                  "PREFLIGHT_EXPECTED_ETH0_MAC": MAC, **RELEASE}
        text = device_profile.profile_text(values, "two\nlines", "4" * 64)
        self.assertTrue(text.startswith(f"# two\n# lines\n# release sha256 {'4' * 64}\n"))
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


    def test_a_line_is_a_verdict_only_on_what_was_asked(self):
        profile = dict(RELEASE)
        stat = report()
        stat["files"] = [snapshot("/system/bin/alertmanager", b"a", 0o755)]
        stat["source_after"] = stat["files"][0]
        steps_out_of_order = [STEPS_OK[1], STEPS_OK[0]]
        other_header = report()
        other_header["workspace_header_sha256"] = "4" * 64
        cases = [
            # the line, its status, the request, the refusal (None: a verdict)
            (report(), b"0\n", [], None),
            (report(fixture=True, steps=STEPS_OK), b"0\n", ["--store-fixture"], None),
            (report("failed_preserved", True, [dict(STEPS_OK[0], ok=False)]), b"2\n", ["--store-fixture"], None),
            (stat, b"0\n", ["--stat", "/system/bin/alertmanager"], None),
            (REJECTION, b"3\n", ["--store-fixture"], None),  # the program's answer to any request
            (report(), b"0\n", ["--store-fixture"], "(--store-fixture): \"fixture_requested\":false"),
            (report(fixture=True, steps=STEPS_OK), b"0\n", [], "(preflight): \"fixture_requested\":true"),
            (report(), b"0\n", ["--stat", "/system/bin/alertmanager"],
             "its files are /system/bin/archivemanager, /system/bin/alertmanager, /system/bin/preinstall.sh"),
            (stat, b"0\n", ["--stat", "/system/bin/alertmanager2"], "its files are /system/bin/alertmanager"),
            (stat, b"0\n", [], "(preflight): its files are /system/bin/alertmanager"),
            (report("failed_preserved", True, steps_out_of_order), b"2\n", ["--store-fixture"],
             "its store steps are begin, open"),
            (other_header, b"0\n", [], "the line's workspace_header_sha256 is 4444"),
        ]
        for doc, status, request, refusal in cases:
            with self.subTest(request=request, refusal=refusal):
                verdict = run_report.check_outputs(doc if isinstance(doc, bytes) else line(doc), b"", status)
                if refusal is None:
                    run_report.check_answer(verdict, request, profile)
                else:
                    with self.assertRaises(PathFailure) as caught:
                        run_report.check_answer(verdict, request, profile)
                    self.assertIn(refusal, str(caught.exception))
                    self.assertTrue(str(caught.exception).endswith("; no verdict"))


PROFILE_VALUES = {"PREFLIGHT_EXPECTED_MODEL": MODEL, "PREFLIGHT_EXPECTED_BOOT_ID": BOOT_ID,
                  "PREFLIGHT_EXPECTED_ETH0_MAC": MAC, **RELEASE}
RELEASE_SHA256 = hashlib.sha256(RELEASE_TEXT.encode()).hexdigest()


def write_profile(path: Path, values=None) -> Path:
    """A profile as `profile` writes it, with the release file's digest."""
    device_profile.write_atomically(path, device_profile.profile_text(values or PROFILE_VALUES, "test",
                                                                      RELEASE_SHA256).encode())
    return path


def build_tree(where: Path, program: bytes, values=None, cache="") -> Path:
    """A CMake build tree as the configure step leaves it (the generated header and the cache) with
    `program` as its binary."""
    values = values or PROFILE_VALUES
    (where / "generated").mkdir(parents=True, exist_ok=True)
    names = {v: k for k, v in build_manifest.HEADER_NAMES.items()}
    header = "".join(f'inline constexpr char {names[n]}[] = "{values[n]}";\n' for n in device_profile.PROFILE_SETTINGS
                     if n != "PREFLIGHT_SOURCE_SIZE")
    header += f"inline constexpr std::uint64_t kSourceSize = {values['PREFLIGHT_SOURCE_SIZE']}ULL;\n"
    (where / "generated" / "product_settings.h").write_text("#pragma once\n" + header)
    (where / "CMakeCache.txt").write_text(f"CMAKE_HOME_DIRECTORY:INTERNAL={REPO}\n" + cache)
    binary = where / "ota-preflight"
    # The program holds its text settings as strings: so does this one, after its last line.
    binary.write_bytes(program + b"\n# " + " ".join(values.values()).encode() + b"\n")
    return binary


def built(where: Path, program: bytes, profile: Path, values=None) -> Path:
    """`program` with the manifest `build` writes for it."""
    binary = build_tree(where, program, values)
    build_manifest.write(binary, build_manifest.describe(binary, where, device_profile.read_profile(profile), "build"))
    return binary


def git(*args) -> str:
    return subprocess.run(["git", "-C", str(REPO), *args], capture_output=True, check=True).stdout.decode().strip()


class Manifest(unittest.TestCase):
    """What binds a binary to its build: its digest and the settings its build tree compiled in."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ota-preflight-adb-test.")
        self.dir = Path(self.tmp.name)
        self.profile = device_profile.read_profile(write_profile(self.dir / "profile.cmake"))

    def tearDown(self):
        self.tmp.cleanup()

    def test_a_manifest_records_the_binary_its_settings_commit_release_and_tools(self):
        binary = build_tree(self.dir / "tree", b"the program")
        manifest = build_manifest.describe(binary, self.dir / "tree", self.profile, "build")
        data = binary.read_bytes()
        self.assertEqual(manifest["binary"], {"name": "ota-preflight", "sha256": hashlib.sha256(data).hexdigest(),
                                              "size": len(data)})
        self.assertEqual(manifest["settings"], PROFILE_VALUES)
        self.assertEqual(manifest["commit"], git("rev-parse", "HEAD"))
        self.assertEqual(manifest["tree_clean"], git("status", "--porcelain", "--untracked-files=no") == "")
        self.assertEqual(manifest["profile"], {"path": str(self.dir / "profile.cmake"),
                                               "sha256": hashlib.sha256(self.profile.data).hexdigest()})
        self.assertEqual(manifest["release_sha256"], RELEASE_SHA256)
        self.assertEqual(manifest["made_by"], "build")
        written = build_manifest.write(binary, manifest)
        self.assertEqual(written, self.dir / "tree" / "ota-preflight.manifest.json")
        self.assertEqual(build_manifest.check(binary, written, self.profile)[0], manifest)
        self.assertRegex(build_manifest.summary_line(manifest),
                         rf"^binary    sha256 {manifest['binary']['sha256']} \({len(data)} bytes\), commit [0-9a-f]{{12}} "
                         rf"\((clean|with uncommitted changes)\), release sha256 {RELEASE_SHA256}$")

    def test_the_compiler_and_sysroot_are_named(self):
        runtime = self.dir / "runtime"
        (runtime / "resource-dir").mkdir(parents=True)
        (runtime / "BUILD-INPUTS").write_text("source llvm-toolchain-14 1:14.0.6-12\n")
        ndk = self.dir / "android-ndk-r25c"
        (ndk / "build" / "cmake").mkdir(parents=True)
        (ndk / "source.properties").write_text("Pkg.Desc = Android NDK\nPkg.Revision = 25.2.9519653\n")
        compiler = self.dir / "clang++"
        compiler.write_text("#!/bin/sh\necho 'Debian clang version 14.0.6'\necho 'Target: armv7a'\n")
        compiler.chmod(0o755)
        cases = [
            (f"ANDROID_DEVICE_SYSROOT:PATH={self.dir}/sysroot\nANDROID_DEVICE_RESOURCE_DIR:PATH={runtime}/resource-dir\n",
             {"kind": "device-platform", "headers": "device-platform/bionic-ndk-r25c",
              "headers_git_tree": git("rev-parse", "HEAD:device-platform/bionic-ndk-r25c"),
              "runtime_inputs_sha256": hashlib.sha256(b"source llvm-toolchain-14 1:14.0.6-12\n").hexdigest()}),
            (f"CMAKE_TOOLCHAIN_FILE:FILEPATH={ndk}/build/cmake/android.toolchain.cmake\n",
             {"kind": "ndk", "ndk": str(ndk), "revision": "25.2.9519653"}),
            ("", {"kind": "unknown", "toolchain": None}),
        ]
        for cache, sysroot in cases:
            with self.subTest(sysroot=sysroot["kind"]):
                binary = build_tree(self.dir / "tree", b"x", cache=cache + f"CMAKE_CXX_COMPILER:FILEPATH={compiler}\n")
                manifest = build_manifest.describe(binary, self.dir / "tree", self.profile, "manifest")
                self.assertEqual(manifest["sysroot"], sysroot)
                self.assertEqual(manifest["compiler"], "Debian clang version 14.0.6")

    def test_a_binary_runs_only_as_its_manifest_and_with_the_profiles_settings(self):
        cases = [(name, {name: "0" if name == "PREFLIGHT_SOURCE_SIZE" else "f" * len(value)})
                 for name, value in PROFILE_VALUES.items()]
        for name, change in cases:
            with self.subTest(name):
                binary = built(self.dir / "tree", b"the program", self.dir / "profile.cmake")
                other = device_profile.read_profile(write_profile(self.dir / "other.cmake", {**PROFILE_VALUES, **change}))
                with self.assertRaisesRegex(PathFailure, rf"^{binary}: built with other settings than the profile: "
                                                         rf"build again \({name} is '{PROFILE_VALUES[name]}' in its "
                                                         rf"manifest, '{change[name]}' in {self.dir}/other.cmake\)$"):
                    build_manifest.check(binary, build_manifest.manifest_path(binary), other)
        manifest = build_manifest.manifest_path(binary)
        refusals = [
            (lambda: binary.write_bytes(b"the program, changed"), "is not the binary its manifest describes"),
            (lambda: manifest.unlink(), f"^no manifest for {binary} \\({manifest}\\): build again"),
            (lambda: manifest.write_text("{"), "is not a manifest"),
            (lambda: manifest.write_text(json.dumps({"format": build_manifest.FORMAT, "binary": {}})), "lacks"),
        ]
        for damage, refusal in refusals:
            with self.subTest(refusal):
                built(self.dir / "tree", b"the program", self.dir / "profile.cmake")
                damage()
                with self.assertRaisesRegex(PathFailure, refusal):
                    build_manifest.check(binary, manifest, self.profile)
        # A build tree configured with another profile gets no manifest for this one, nor does a
        # binary that does not hold the tree's settings.
        build_tree(self.dir / "tree", b"the program", {**PROFILE_VALUES, "PREFLIGHT_SOURCE_SIZE": "7"})
        with self.assertRaisesRegex(PathFailure, "was configured with other settings than .*PREFLIGHT_SOURCE_SIZE"):
            build_manifest.describe(binary, self.dir / "tree", self.profile, "build")
        build_tree(self.dir / "tree", b"the program")
        binary.write_bytes(binary.read_bytes().replace(BOOT_ID.encode(), b"0" * len(BOOT_ID)))
        with self.assertRaisesRegex(PathFailure, f"^{binary} does not hold PREFLIGHT_EXPECTED_BOOT_ID '{BOOT_ID}': it "
                                                 f"was not built in {self.dir}/tree; build it there with this profile$"):
            build_manifest.describe(binary, self.dir / "tree", self.profile, "manifest")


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
    def __init__(self, home: Path, noise: bool):
        self.home = home
        self.noise = noise
        self.home.mkdir()

    def add(self, serial, state="device", uid=0, su=None, model=MODEL, boot_id=BOOT_ID, source=SOURCE, sdk="19"):
        root = self.home / serial / "root"
        for d in ("data/local/tmp", "system/bin", "proc/sys/kernel/random", "sys/class/net/eth0"):
            (root / d).mkdir(parents=True)
        (root / "data/local").chmod(0o751)
        (root / "data/local/tmp").chmod(0o771)
        (self.home / serial / "props").write_text(f"ro.product.model={model}\nro.build.version.sdk={sdk}\n")
        (self.home / serial / "uid").write_text(f"{uid}\n")
        if su:
            (self.home / serial / "su").write_text(su)
        if self.noise:
            (self.home / serial / "noise").touch()
        (root / "proc/sys/kernel/random/boot_id").write_text(boot_id + "\n")
        (root / "sys/class/net/eth0/address").write_text(MAC + "\n")
        (root / "system/bin/archivemanager").write_bytes(source)
        with open(self.home / "devices", "a") as f:
            f.write(f"{serial} {state}\n")
        return root

    def switch(self, serial, name, content=b""):
        (self.home / serial / name).write_bytes(content)

    def log(self, serial) -> str:
        path = self.home / serial / "log"
        return path.read_text() if path.exists() else ""

    def local(self, serial):
        """What /data/local holds: its entries, with /data/local/tmp's."""
        local = self.home / serial / "root" / "data" / "local"
        return sorted(str(p.relative_to(local)) for p in local.rglob("*"))


class ToolCase(unittest.TestCase):
    noise = False

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ota-preflight-adb-test.")
        self.dir = Path(self.tmp.name)
        self.devices = FakeDevices(self.dir / "adb", self.noise)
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

    def write_profile(self, serial, values=None):
        """The profile that `profile` writes for a fake device (shown by its own test), without the
        adb round trips."""
        return write_profile(self.dir / "build" / "adb" / serial / "profile.cmake", values)

    def binary(self, stdout, status, stderr=b"", serial="dev1"):
        """The fake program, built with the device's profile: a build tree with its manifest."""
        return built(self.dir / "build" / "adb" / serial / "build", fake_program(stdout, status, stderr),
                     self.dir / "build" / "adb" / serial / "profile.cmake")

    def assert_one_line(self, err):
        self.assertRegex(err, r"^ota-preflight-adb: [^\n]+\n$")


class CommandFlow(ToolCase):
    """The operator's commands end to end on a fake adb: exit status, the one-line reason or the
    summary, and what is left on the device."""

    def test_profile_reads_the_device_and_takes_the_release_constants_from_the_file(self):
        self.devices.add("dev1", source=b"an older archivemanager\n")
        status, out, err = self.tool("-s", "dev1", "profile", "--release", str(self.dir / "release.txt"))
        self.assertEqual((status, err), (0, ""))
        path = self.dir / "build/adb/dev1/profile.cmake"
        profile = device_profile.read_profile(path)
        self.assertEqual(profile.values, PROFILE_VALUES)
        self.assertEqual(profile.release_sha256, RELEASE_SHA256)
        self.assertIn(f"device    dev1: {MODEL}, SDK 19, boot id {BOOT_ID}, eth0 {MAC}", out)
        self.assertIn(f"source    /system/bin/archivemanager on the device: 24 bytes sha256 "
                      f"{hashlib.sha256(b'an older archivemanager' + bytes([10])).hexdigest()}", out)
        self.assertIn("warning   the release expects", out)
        self.assertEqual(self.devices.local("dev1"), ["tmp"])

        cases = [
            ("dev2", dict(model="velmor"), r"device dev2's ro.product.model does not fit the build: "
                                           r"PREFLIGHT_EXPECTED_MODEL must be 19 characters of A-Z, 0-9 and _; got 'velmor'"),
            ("dev3", dict(sdk="18"), r"device dev3 reports SDK level '18': the program runs only on SDK 19 \(Android 4.4\)"),
        ]
        for serial, options, reason in cases:
            with self.subTest(serial):
                self.devices.add(serial, **options)
                status, out, err = self.tool("-s", serial, "profile", "--release", str(self.dir / "release.txt"))
                self.assertEqual(status, 4)
                self.assertRegex(err, f"^ota-preflight-adb: {reason}\n$")
                self.assertFalse((self.dir / f"build/adb/{serial}/profile.cmake").exists())
                self.assertEqual(self.devices.local(serial), ["tmp"])
        # An SDK-18 device is refused before anything runs as root there: nothing was made, so
        # nothing had to be removed after the one call.
        self.assertEqual(len(self.devices.log("dev3").split("\n")), 2, self.devices.log("dev3"))

    def test_run_stops_before_pushing_on_another_boot_or_model(self):
        root = self.devices.add("dev1")
        profile = self.write_profile("dev1")
        binary = self.binary(line(report()), 0)
        cases = [
            ("boot_id", "0e1c3e0a-2b4d-4c5e-9f60-718293a4b5c6\n", None,
             "ota-preflight-adb: device rebooted since the profile: run profile and build again\n"),
            ("model", None, "VELMOR417_TARNWYK_2", "ota-preflight-adb: device dev1 is model 'VELMOR417_TARNWYK_2', the "
                                                   "profile's is 'VELMOR417_TARNWYK_1': another device; run profile for it\n"),
            # A model that would drive a terminal is shown escaped.
            ("model with escape sequences", None, "VELMOR\x1b[2J\x1b]0;x\x07",
             "ota-preflight-adb: device dev1 is model 'VELMOR\\x1b[2J\\x1b]0;x\\x07', the profile's is "
             "'VELMOR417_TARNWYK_1': another device; run profile for it\n"),
        ]
        for what, new_boot_id, new_model, message in cases:
            with self.subTest(what):
                if new_boot_id:
                    (root / "proc/sys/kernel/random/boot_id").write_text(new_boot_id)
                else:
                    (self.devices.home / "dev1/props").write_text(
                        f"ro.product.model={new_model}\nro.build.version.sdk=19\n")
                (self.devices.home / "dev1/log").write_text("")
                status, out, err = self.tool("run", "--binary", str(binary), "--profile", str(profile))
                self.assertEqual((status, err), (4, message))
                self.assertNotIn("'push'", self.devices.log("dev1"))
                self.assertEqual(self.devices.local("dev1"), ["tmp"])

    def test_a_device_step_that_fails_is_seen_though_adb_exits_0(self):
        # adb shell exits 0 whatever ran: only the step's own marker says it succeeded.
        root = self.devices.add("dev1")
        self.write_profile("dev1")
        binary = self.binary(line(report()), 0)
        shutil.rmtree(root / "data/local")
        status, out, err = self.tool("run", "--binary", str(binary))
        self.assertEqual(status, 4)
        self.assertRegex(err, r"^ota-preflight-adb: creating root's directory /data/local/ota-preflight-adb\.[0-9a-f-]+ "
                              r"failed on dev1: mkdir: cannot create directory [^\n]*: No such file or directory\n$")
        self.assertNotIn("'push'", self.devices.log("dev1"))

    def test_a_device_that_vanishes_leaves_a_reason_naming_what_stayed_and_the_next_run_removes_it(self):
        # The device's calls in a run over a root adbd: 1 the start, 2 the push into root's directory,
        # 3 the program's run, 4 the pull of its files, 5 the removal; over a secure adbd: 1 the start,
        # 2 the push into the shell's place, 3 root's copy, 4 its read-back, 5 the program's run, ...
        secure = {"uid": 2000, "su": "root"}
        cases = [
            ({}, 2, r"push of \S+ to dev1:/data/local/ota-preflight-adb\.[0-9a-f-]+/ota-preflight failed: adb: error: "
                    r"device offline; left on dev1: (/data/local/ota-preflight-adb\.[0-9a-f-]+) \(root's directory\): "
                    r"the next run on it removes them"),
            ({}, 3, r"running the program as root failed on dev1: no output at all: is the device still connected\? "
                    r"\(adb devices\); left on dev1: (/data/local/ota-preflight-adb\.[0-9a-f-]+) \(root's directory, "
                    r"with the program and its output\): the next run on it removes them"),
            (secure, 2, r"push of \S+ to dev1:/data/local/tmp/ota-preflight-adb\.[0-9a-f-]+ failed: adb: error: device "
                        r"offline; left on dev1: (/data/local/ota-preflight-adb\.[0-9a-f-]+) \(root's directory\) and "
                        r"/data/local/tmp/ota-preflight-adb\.[0-9a-f-]+ \(the pushed binary, if the push began\): the "
                        r"next run on it removes them"),
            (secure, 5, r"running the program as root failed on dev1: no output at all: is the device still "
                        r"connected\? \(adb devices\); left on dev1: (/data/local/ota-preflight-adb\.[0-9a-f-]+) "
                        r"\(root's directory, with the program and its output\): the next run on it removes them"),
        ]
        for options, call, reason in cases:
            with self.subTest(call=call, secure=bool(options)):
                self.tearDown()
                self.setUp()
                self.devices.add("dev1", **options)
                self.write_profile("dev1")
                binary = self.binary(line(report()), 0)
                self.devices.switch("dev1", "vanish-at", str(call).encode())
                status, out, err = self.tool("-s", "dev1", "run", "--binary", str(binary))
                self.assertEqual(status, 4, out + err)
                self.assertRegex(err, f"^ota-preflight-adb: {reason}\n$")
                left = re.search(reason, err).group(1)
                self.assertIn(left[len("/data/local/"):], self.devices.local("dev1"))
                # The device comes back: the next run removes what the cut one left, then passes.
                for switch in ("vanish-at", "gone", "calls"):
                    (self.devices.home / "dev1" / switch).unlink()
                status, out, err = self.tool("-s", "dev1", "run", "--binary", str(binary))
                self.assertEqual((status, err), (0, ""))
                self.assertIn(f"removed   {left} (left by an earlier run)\n", out)
                self.assertEqual(self.devices.local("dev1"), ["tmp"])

    def test_earlier_runs_leftovers_are_recognised_by_name_type_and_owner(self):
        root = self.devices.add("dev1")
        self.write_profile("dev1")
        binary = self.binary(line(report()), 0)
        local = root / "data/local"
        (local / "ota-preflight-adb.1-aa/x").mkdir(parents=True)
        (local / "ota-preflight-adb.1-aa/x/stdout").write_text("old")
        (local / "tmp/ota-preflight-adb.2-bb").write_text("an old push")
        # Not this command's: another name, a link, a directory in the shell's place.
        (local / "other").mkdir()
        (local / "ota-preflight-adb.3-link").symlink_to(local / "other")
        (local / "tmp/ota-preflight-adb.4-dir").mkdir()
        kept = ["other", "ota-preflight-adb.3-link", "tmp", "tmp/ota-preflight-adb.4-dir"]
        # One of this name that root does not own is not an earlier run's.
        foreign = os.geteuid() == 0
        if foreign:
            (local / "ota-preflight-adb.5-foreign").mkdir()
            os.chown(local / "ota-preflight-adb.5-foreign", 2000, 2000)
            kept.append("ota-preflight-adb.5-foreign")
        status, out, err = self.tool("run", "--binary", str(binary))
        self.assertEqual((status, err), (0, ""))
        removed = sorted(line for line in out.split("\n") if line.startswith("removed"))
        self.assertEqual(removed, ["removed   /data/local/ota-preflight-adb.1-aa (left by an earlier run)",
                                   "removed   /data/local/tmp/ota-preflight-adb.2-bb (left by an earlier run)"])
        self.assertEqual(self.devices.local("dev1"), sorted(kept))
        with self.subTest("a directory of another owner"):
            if not foreign:
                self.skipTest("giving a directory to uid 2000 needs root")

    def test_prepare_creates_the_private_parent_once_and_refuses_a_wrong_one(self):
        root = self.devices.add("dev1")
        parent = root / "data/.tarnwyk-velmor417-fullflow-20261016"
        status, out, err = self.tool("prepare")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("created   /data/.tarnwyk-velmor417-fullflow-20261016 (root, 0700)", out)
        self.assertEqual(parent.stat().st_mode & 0o7777, 0o700)
        self.assertEqual(self.tool("prepare")[:2], (0, "exists    /data/.tarnwyk-velmor417-fullflow-20261016 "
                                                       "(root, 0700)\n"))
        (parent / "store-fixture.intent.v1").touch()
        self.assertIn("used by a fixture run already", self.tool("prepare")[1])
        parent.chmod(0o755)
        status, out, err = self.tool("prepare")
        self.assertEqual((status, err), (4, "ota-preflight-adb: /data/.tarnwyk-velmor417-fullflow-20261016 exists "
                                            "with mode drwxr-xr-x, owner root, group root: the program needs root, "
                                            "root, 0700 (drwx------); fix or remove it on the device yourself\n"))
        self.assertEqual(parent.stat().st_mode & 0o7777, 0o755)

        # On every device at once: one parent exists already, one is made.
        parent.chmod(0o700)
        self.devices.add("dev2")
        status, out, err = self.tool("--all", "prepare")
        self.assertEqual((status, err), (0, ""), out)
        self.assertRegex(out, r"\ndev1\s+0\s+exists, used\n")
        self.assertRegex(out, r"\ndev2\s+0\s+created\n")

    def test_all_runs_every_device_and_exits_with_the_worst_status(self):
        for serial in ("dev1", "dev2"):
            self.devices.add(serial)
        status, out, err = self.tool("--all", "profile", "--release", str(self.dir / "release.txt"))
        self.assertEqual(status, 0, out + err)
        # One device's program refuses: the table shows both, the status is the worse one.
        for serial, program in (("dev1", (line(report()), 0)), ("dev2", (REJECTION, 3))):
            self.binary(*program, serial=serial)
        status, out, err = self.tool("--all", "run", "--reports", str(self.dir / "reports"))
        self.assertEqual(status, 3, out + err)
        # The table after an empty line: its header as a line of its own, not escaped device text.
        self.assertRegex(out, r"\n\ndevice +exit  result\n")
        table = out[out.index("\n\ndevice"):]
        self.assertRegex(table, r"\ndev1\s+0\s+passed\n")
        self.assertRegex(table, r"\ndev2\s+3\s+rejected_or_preserved exact_boot_mac_gate0_required\n")


class RunTable(ToolCase):
    """run's outcomes, one case each on a fresh device: exit status, the reason or the summary, the
    saved report and what show makes of it, and what is left on the device."""

    def test_run_table(self):
        passed, fixture = line(report()), line(report(fixture=True, steps=STEPS_OK))
        other_header = report()
        other_header["store_header_sha256"] = "5" * 64
        cases = [
            # name, device options, program (stdout, status, stderr), run args, exit, output expected
            ("passed", {}, (passed, 0), [], 0, "status    passed (exit 0)"),
            ("store fixture through su over a secure shell", {"uid": 2000, "su": "root"}, (fixture, 0),
             ["--store-fixture"], 0, "store     open ok, begin ok, mark_aborted ok, cleanup ok"),
            ("failed_preserved", {}, (line(report("failed_preserved")), 2), [], 2, "status    failed_preserved"),
            ("refusal passed through", {}, (REJECTION, 3), [], 3, "refusal   exact_boot_mac_gate0_required"),
            ("no root", {"uid": 2000}, (passed, 0), [], 4,
             "no root on dev1: adb shell runs as uid 2000 and 'su -c' gives no uid"),
            ("an su that keeps the shell's uid", {"uid": 2000, "su": "keep-uid"}, (passed, 0), [], 4,
             "no root on dev1: adb shell runs as uid 2000 and 'su -c' gives uid 2000"),
            ("bytes on stderr", {}, (passed, 0, b"oops"), [], 4, "4 bytes on standard error ('oops')"),
            ("malformed line", {}, (b"{\"status\":\n", 0), [], 4,
             "not the program's compact JSON line ('{\"status\":...'"),
            ("two lines", {}, (passed + passed, 0), [], 4, "standard output holds 2 lines, not exactly one line"),
            ("no line", {}, (b"", 3), [], 4, "no line on standard output (exit status 3)"),
            ("failed push", {"fail-push": b""}, (passed, 0), [], 4, "push of "),
            ("pushed bytes differ", {"corrupt-push": b""}, (passed, 0), [], 4,
             "the binary pushed into root's directory on dev1 has md5 "),
            ("pushed bytes differ over a secure shell", {"uid": 2000, "su": "root", "corrupt-push": b""}, (passed, 0),
             [], 4, "not {digest}: the push failed or something replaced the pushed file; run again"),
            ("kept on request", {}, (passed, 0), ["--keep"], 0, "kept      /data/local/ota-preflight-adb."),
            # A process of the shell user rewrites everything it can reach in its own directory.
            ("the shell user rewrites outputs", {"tamper": passed}, (REJECTION, 3), [], 3,
             "refusal   exact_boot_mac_gate0_required"),
            ("a fixture run answered by a preflight line", {}, (passed, 0), ["--store-fixture"], 4,
             "the line does not answer the request (--store-fixture): \"fixture_requested\":false; no verdict"),
            ("--stat answered about three other files", {}, (passed, 0), ["--stat", "/system/bin/alertmanager"], 4,
             "the line does not answer the request (--stat /system/bin/alertmanager): its files are "
             "/system/bin/archivemanager, /system/bin/alertmanager, /system/bin/preinstall.sh"),
            ("a line with another store header", {}, (line(other_header), 0), [], 4,
             f"the line's store_header_sha256 is {'5' * 64}, the profile's {'2' * 64}"),
        ]
        for name, options, program, run_args, expected_status, expected_text in cases:
            with self.subTest(name):
                self.tearDown()  # a fresh host directory and device for each case
                self.setUp()
                switches = {f: options.pop(f) for f in ("fail-push", "corrupt-push", "tamper") if f in options}
                self.devices.add("dev1", **options)
                self.write_profile("dev1")
                for switch, content in switches.items():
                    self.devices.switch("dev1", switch, content)
                binary = self.binary(*program)
                status, out, err = self.tool("run", "--binary", str(binary), "--reports",
                                             str(self.dir / "reports"), *run_args)
                self.assertEqual(status, expected_status, out + err)
                expected_text = expected_text.replace("{digest}", hashlib.sha256(binary.read_bytes()).hexdigest())
                self.assertIn(expected_text, out if expected_status != 4 else err)
                if expected_status == 4:
                    self.assert_one_line(err)
                    if "the push failed" in err or "push of " in err:
                        # Bytes that are not the build's never run as root.
                        self.assertFalse((self.devices.home / "dev1/args").exists(), "the program ran")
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
                    self.assertEqual((saved[0] / "manifest.json").read_bytes(),
                                     build_manifest.manifest_path(binary).read_bytes())
                    self.assertIn(build_manifest.summary_line(json.loads((saved[0] / "manifest.json").read_text())),
                                  out.split("\n"))
                    # show displays the same summary from the saved files, and exits 0 for any
                    # intact report: a saved verdict is never its status.
                    shown = self.tool("show", str(saved[0]))
                    self.assertEqual(shown[0], 0)
                    first, rest = shown[1].split("\n", 1)
                    self.assertRegex(first, rf"^report    dev1, boot id {BOOT_ID}, \d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\dZ, "
                                            rf"binary sha256 {hashlib.sha256(binary.read_bytes()).hexdigest()}$")
                    self.assertIn(rest, out)
                left = self.devices.local("dev1")
                if "--keep" in run_args:
                    # Root's directory with the binary and its three files; nothing in the shell's.
                    kept_dir = [p for p in left if p.startswith("ota-preflight-adb.") and "/" not in p]
                    self.assertEqual(len(kept_dir), 1, left)
                    private = self.devices.home / "dev1/root/data/local" / kept_dir[0]
                    self.assertEqual(sorted(left), sorted(["tmp", kept_dir[0]] + [f"{kept_dir[0]}/{n}" for n in
                                                                                  ("ota-preflight", "status", "stderr",
                                                                                   "stdout")]))
                    self.assertEqual(private.stat().st_mode & 0o777, 0o711)
                    self.assertEqual((private / "ota-preflight").stat().st_mode & 0o777, 0o700)
                    self.assertEqual((private / "stdout").stat().st_mode & 0o777, 0o644)
                    self.assertEqual((private / "stdout").read_bytes(), program[0])
                else:
                    # Nothing is left on the device, whatever happened.
                    self.assertEqual(left, ["tmp"])
                if run_args == ["--store-fixture"] and expected_status == 0:
                    self.assertEqual((self.devices.home / "dev1/args").read_text(), "--store-fixture\n")


class NoisyCommandFlow(CommandFlow):
    """The same commands on a device that prints bionic's time-zone complaint and the loader's
    warning around every command (and whose su warns too): the same results."""

    noise = True


class NoisyRunTable(RunTable):
    __doc__ = NoisyCommandFlow.__doc__
    noise = True


class HostCommands(ToolCase):
    """What the command decides on this host: the binary it may push, the device it talks to, its
    command line, and that every failure is one line."""

    def test_run_refuses_a_binary_built_for_another_release(self):
        # Profile with release A, build; profile again with release B; do not build.
        self.devices.add("dev1")
        self.write_profile("dev1")
        binary = self.binary(line(report()), 0)
        release_b = {**PROFILE_VALUES, "PREFLIGHT_SOURCE_SHA256": "9" * 64}
        profile_b = self.write_profile("dev1", release_b)
        reason = (f"ota-preflight-adb: {binary}: built with other settings than the profile: build again "
                  f"(PREFLIGHT_SOURCE_SHA256 is '{RELEASE['PREFLIGHT_SOURCE_SHA256']}' in its manifest, "
                  f"'{'9' * 64}' in {profile_b})\n")
        elsewhere = self.dir / "elsewhere"
        elsewhere.mkdir()
        shutil.copy(binary, elsewhere / "ota-preflight")
        cases = [
            ([], reason),
            (["--binary", str(binary)], reason),
            (["--binary", str(elsewhere / "ota-preflight"), "--manifest", str(build_manifest.manifest_path(binary))],
             reason.replace(str(binary), str(elsewhere / "ota-preflight"))),
            # A binary without a manifest is no binary to run.
            (["--binary", str(elsewhere / "ota-preflight")],
             f"ota-preflight-adb: no manifest for {elsewhere}/ota-preflight ({elsewhere}/ota-preflight.manifest.json): "
             f"build again; for a binary built elsewhere, write one with: ota-preflight-adb manifest --binary "
             f"{elsewhere}/ota-preflight --profile PROFILE\n"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                status, out, err = self.tool("run", *options)
                self.assertEqual((status, err), (4, message))
                self.assertEqual(self.devices.log("dev1"), "")
        # A binary changed after its manifest was written.
        self.write_profile("dev1")
        binary.write_bytes(binary.read_bytes() + b"\n")
        status, out, err = self.tool("run")
        self.assertEqual(status, 4)
        self.assertIn(f"{binary} is not the binary its manifest describes", err)

    def test_the_manifest_of_a_binary_built_elsewhere(self):
        self.devices.add("dev1")
        profile = self.write_profile("dev1")
        tree = self.dir / "ndk-build"
        binary = build_tree(tree, fake_program(line(report()), 0))
        status, out, err = self.tool("manifest", "--binary", str(binary), "--profile", str(profile))
        self.assertEqual((status, err), (0, ""))
        self.assertIn(f"manifest  {tree}/ota-preflight.manifest.json\n", out)
        self.assertIn(", manifest written after the build", out)
        self.assertEqual(self.tool("run", "--binary", str(binary), "--reports", str(self.dir / "r"))[0], 0)
        # A tree configured with other settings than the profile's gives no manifest.
        build_tree(tree, fake_program(line(report()), 0), {**PROFILE_VALUES, "PREFLIGHT_TARGET_SHA256": "8" * 64})
        status, out, err = self.tool("manifest", "--binary", str(binary), "--profile", str(profile))
        self.assertEqual(status, 4)
        self.assertRegex(err, rf"^ota-preflight-adb: {tree} was configured with other settings than {profile} "
                              r"\(PREFLIGHT_TARGET_SHA256 is '8{64}' there, '1{64}' in the profile\): build with this "
                              r"profile first\n$")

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

    def test_usage_errors_have_their_own_status(self):
        self.devices.add("dev1")
        for args in (["run", "--store-fixture", "--stat", "/system/bin/x"], ["frobnicate"], [],
                     ["--all", "run", "--binary", "x"], ["profile"], ["-sdev1", "--all", "prepare"],
                     ["-s", "dev1", "--all", "prepare"], ["--all", "-s", "dev1", "prepare"], ["-s", "", "prepare"],
                     ["run", "--stat", ""], ["run", "--manifest", "m.json"], ["manifest", "--binary", "b"],
                     ["--all", "manifest", "--binary", "b", "--profile", "p"],
                     # Paths that are not UTF-8, refused before anything reaches the device.
                     ["run", "--stat", os.fsdecode(b"/system/bin/\xff")],
                     ["profile", "--release", os.fsdecode(b"release-\xe9.txt")],
                     ["show", os.fsdecode(b"reports/\xff")]):
            with self.subTest(args=args):
                status, out, err = self.tool(*args)
                self.assertEqual(status, 64, out + err)
                self.assertRegex(err, r"^ota-preflight-adb: [^\n]+ \(see ota-preflight-adb --help\)\n$")
        self.assertEqual(self.devices.log("dev1"), "")
        self.assertFalse((self.devices.home / "dev1/root/data/.tarnwyk-velmor417-fullflow-20261016").exists())
        status, out, err = self.tool("--help")
        self.assertEqual(status, 0)
        self.assertLessEqual(len(out.split("\n")), 50)
        self.assertIn("64  usage error", out)

    def test_a_host_failure_is_one_line_with_status_4(self):
        self.devices.add("dev1")
        self.write_profile("dev1")
        binary = self.binary(line(report()), 0)
        (self.dir / "a-file").write_text("")
        status, out, err = self.tool("run", "--binary", str(binary), "--reports", str(self.dir / "a-file"))
        self.assertEqual((status, err), (4, f"ota-preflight-adb: cannot use {self.dir}/a-file: File exists\n"))
        self.assertEqual(self.devices.log("dev1"), "")


class SavedReports(ToolCase):
    """show displays a report only as it was saved, and says so in its status."""

    def save(self, stdout=None, status=b"0\n"):
        where = saved_report.save(self.dir / "reports", "dev1", stdout or line(report()), status,
                                  write_profile(self.dir / "profile.cmake").read_bytes(),
                                  json.dumps(self.manifest).encode(),
                                  saved_report.run_record("dev1", MODEL, BOOT_ID, [], self.manifest["binary"]["sha256"]))
        return where

    def setUp(self):
        super().setUp()
        profile = device_profile.read_profile(write_profile(self.dir / "profile.cmake"))
        binary = build_tree(self.dir / "tree", b"the program")
        self.manifest = build_manifest.describe(binary, self.dir / "tree", profile, "build")

    def test_show_exits_0_only_for_an_intact_report(self):
        def change_digit(where):
            data = (where / "report.json").read_bytes()
            at = data.index(b'"sha256":"') + 10
            (where / "report.json").write_bytes(data[:at] + (b"1" if data[at:at + 1] != b"1" else b"2") + data[at + 1:])

        def rewrite_profile(where, data):
            (where / "profile.cmake").write_bytes(data)
            index = (where / "SHA256SUMS").read_text().split("\n")
            (where / "SHA256SUMS").write_text("\n".join(
                f"{hashlib.sha256(data).hexdigest()}  profile.cmake" if l.endswith("  profile.cmake") else l
                for l in index))

        cases = [
            # change, exit, what the line says
            (None, 0, None),
            (change_digit, 4, r"report\.json was altered or truncated since it was saved"),
            (lambda w: (w / "report.json").write_bytes((w / "report.json").read_bytes()[:100]), 4,
             r"report\.json was altered or truncated"),
            (lambda w: (w / "profile.cmake").unlink(), 4, r"its profile is missing"),
            (lambda w: rewrite_profile(w, b"\xff\xfe"), 4, r"holds a profile or run\.json that cannot be read"),
            (lambda w: rewrite_profile(w, b'set(PREFLIGHT_EXPECTED_MODEL "x"'), 4, r"does not set all eight settings"),
            (lambda w: (w / "SHA256SUMS").unlink(), 4, r"is not a report this command saved"),
            (lambda w: (w / "SHA256SUMS").write_text("damaged"), 4, r"SHA256SUMS is damaged"),
        ]
        for change, expected, reason in cases:
            with self.subTest(reason=reason):
                where = self.save()
                if change:
                    change(where)
                status, out, err = self.tool("show", str(where))
                self.assertEqual(status, expected, out + err)
                if expected == 0:
                    self.assertRegex(out, rf"^report    dev1, boot id {BOOT_ID}, [0-9T:Z-]+, binary sha256 "
                                          rf"{self.manifest['binary']['sha256']}\n")
                else:
                    self.assertEqual(out, "")
                    self.assertRegex(err, f"^ota-preflight-adb: [^\n]*{reason}[^\n]*\n$")

    def test_a_saved_refusal_is_shown_with_status_0(self):
        where = self.save(REJECTION, b"3\n")
        status, out, err = self.tool("show", str(where / "report.json"))
        self.assertEqual((status, err), (0, ""))
        self.assertIn("refusal   exact_boot_mac_gate0_required (errno 0)\n", out)


if __name__ == "__main__":
    unittest.main()
