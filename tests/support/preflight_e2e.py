"""Shared pieces of the end-to-end tests: the program under test on a fresh simulated device,
and the checks every line it prints must pass (one compact JSON line, the key order, the JSON
Schemas in docs/schema, empty standard error)."""

import errno
import hashlib
import json
import os
import shlex
import struct
import sys
import unittest

_REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(_REPO, "tools", "simdevice"))

import jsonschema  # noqa: E402  (Debian's python3-jsonschema)
import simdevice  # noqa: E402

USAGE = "usage: [--store-fixture] | --stat /system/bin/path"
ROOT_IDS = simdevice.ROOT_IDS
USER_IDS = simdevice.USER_IDS
ENOENT, EEXIST, EACCES, ENOTDIR, ELOOP, ENODATA = 2, 17, 13, 20, 40, 61

REPORT_KEYS = [
    "schema", "status", "uid", "euid", "native_stat_bytes", "native_off_t_bytes",
    "store_header_sha256", "workspace_header_sha256", "files", "source_after",
    "fixture_requested", "fixture_removed", "steps",
    "system_writes", "remount_calls", "gate_writes", "process_signals",
]
SNAPSHOT_KEYS = ["path", "stat", "sha256", "security_selinux"]
STAT_KEYS = [
    "dev", "inode", "uid", "gid", "mode", "native_mode", "nlink", "size", "rdev", "blocks", "blksize",
    "atime_sec", "atime_nsec", "mtime_sec", "mtime_nsec", "ctime_sec", "ctime_nsec",
]
LABEL_KEYS = ["length", "errno", "sha256"]
STEP_KEYS = ["step", "ok", "errno", "lastOperation", "lastOperationErrno", "error"]
REJECTION_KEYS = ["status", "error", "errno"]
GUARDED_PATHS = [simdevice.SOURCE_PATH, simdevice.ALERTMANAGER_PATH, simdevice.PREINSTALL_PATH]

# sizeof(struct stat) and sizeof(off_t) of a glibc build with 64-bit file offsets, by the ELF
# machine of the program: x86_64, aarch64, 32-bit ARM.
_NATIVE_SIZES = {62: (144, 8), 183: (128, 8), 40: (104, 8)}
# The program built for the device names Android's loader; on 32-bit ARM bionic at API 19 its
# struct stat has the same 104-byte layout, but off_t stays 4 bytes.
ANDROID_INTERPRETER = "/system/bin/linker"
_ANDROID_NATIVE_SIZES = (104, 4)


# The strerror texts of Android 4.4's C library that differ from glibc's (bionic's
# libc/include/sys/_errdefs.h at android-4.4.4_r2; tests/device/c_library_texts_test.py checks
# the whole table against the device's libc.so). The store's annotated error texts carry the text
# of the C library the program runs on.
_BIONIC_STRERROR = {
    errno.EIO: "I/O error",
    errno.EBADF: "Bad file number",
    errno.EAGAIN: "Try again",
    errno.ENOMEM: "Out of memory",
    errno.EXDEV: "Cross-device link",
    errno.ENFILE: "File table overflow",
    errno.ENOTTY: "Not a typewriter",
    errno.EDOM: "Math argument out of domain of func",
    errno.ERANGE: "Math result not representable",
    errno.EDEADLK: "Resource deadlock would occur",
    errno.ENOLCK: "No record locks available",
    errno.ELOOP: "Too many symbolic links encountered",
    errno.EBADMSG: "Not a data message",
    errno.EILSEQ: "Illegal byte sequence",
    errno.ENOTSUP: "Operation not supported on transport endpoint",
    errno.ENETRESET: "Network dropped connection because of reset",
    errno.ESTALE: "Stale NFS file handle",
    errno.EDQUOT: "Quota exceeded",
    errno.ECANCELED: "Operation Canceled",
    132: "Unknown error 132",  # ERFKILL and EHWPOISON are newer than that C library
    133: "Unknown error 133",
}


def strerror(err, android):
    """strerror(err) of the C library the program runs on: bionic's for the device build."""
    return _BIONIC_STRERROR.get(err, os.strerror(err)) if android else os.strerror(err)


def is_device_build(path):
    """Whether the program is the device build (it names Android's loader as its interpreter)."""
    return _elf_facts(path)[1] == ANDROID_INTERPRETER


def _elf_facts(path):
    """(ELF machine, interpreter or None) of a little-endian ELF file; (None, None) otherwise."""
    with open(path, "rb") as f:
        data = f.read(1 << 16)
    if data[:4] != b"\x7fELF" or data[5] != 1:
        return None, None
    machine, = struct.unpack_from("<H", data, 18)
    # e_phoff, e_phentsize and e_phnum; of each program header p_type, p_offset and p_filesz.
    if data[4] == 2:  # ELFCLASS64
        phoff, = struct.unpack_from("<Q", data, 32)
        phentsize, phnum = struct.unpack_from("<HH", data, 54)
        segment = "<I4xQ16xQ"
    else:
        phoff, = struct.unpack_from("<I", data, 28)
        phentsize, phnum = struct.unpack_from("<HH", data, 42)
        segment = "<II8xI"
    for i in range(phnum):
        p_type, offset, size = struct.unpack_from(segment, data, phoff + i * phentsize)
        if p_type == 3:  # PT_INTERP
            return machine, data[offset:offset + size].rstrip(b"\0").decode()
    return machine, None


def _schema(name):
    with open(os.path.join(_REPO, "docs", "schema", name), encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


REPORT_SCHEMA = _schema("report.schema.json")
REJECTION_SCHEMA = _schema("rejection.schema.json")


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def _no_duplicate_keys(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError(f"duplicate key in {keys}")
    return dict(pairs)


class Outcome:
    """One run of the program: exit status and the parsed document (keys in document order)."""

    def __init__(self, status, doc, result):
        self.status = status
        self.doc = doc
        self.result = result


def build_settings():
    """The product settings the program under test was built with (passed by CTest), checked
    against the simulated device of this boot."""
    names = list(simdevice.profile_values().keys())
    missing = [n for n in names if n not in os.environ]
    if missing:
        raise unittest.SkipTest(f"build settings not in the environment (run through CTest): {missing}")
    settings = {n: os.environ[n] for n in names}
    size = int(settings["PREFLIGHT_SOURCE_SIZE"])
    expected = simdevice.profile_values(size)
    if settings != expected:
        raise AssertionError(
            "the program was not built with this boot's simulated-device profile (host rebooted, or "
            "another profile); rerun scripts/test.sh. Differences: "
            + str({n: (settings[n], expected[n]) for n in names if settings[n] != expected[n]}))
    return settings


class DeviceTestCase(unittest.TestCase):
    """Base of the end-to-end tests. Each `device()` is a fresh simulated device torn down after
    the test; `run` runs the program on it and checks the printed line."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the simulated device needs root (namespaces, mounts, chroot)")
        cls.binary = os.environ.get("OTA_PREFLIGHT_BINARY")
        if not cls.binary:
            raise unittest.SkipTest("OTA_PREFLIGHT_BINARY is not set (run through CTest)")
        cls.settings = build_settings()
        # A program for another CPU runs under the build's emulator (CMAKE_CROSSCOMPILING_EMULATOR).
        cls.wrapper = shlex.split(os.environ.get("OTA_PREFLIGHT_WRAPPER", ""))
        machine, interpreter = _elf_facts(cls.binary)
        # The device build runs on a device in Android mode: the device's loader and C library,
        # under qemu-arm, its properties in the property area.
        cls.android = interpreter == ANDROID_INTERPRETER
        cls.emulated = bool(cls.wrapper) or cls.android
        cls.native_sizes = _ANDROID_NATIVE_SIZES if cls.android else _NATIVE_SIZES.get(machine)
        cls.source_size = int(cls.settings["PREFLIGHT_SOURCE_SIZE"])

    def device(self, **options):
        """A fresh device, torn down when the test ends."""
        dev = self.new_device(**options)
        dev.build()
        self.addCleanup(dev.close)
        return dev

    def new_device(self, **options):
        """A fresh device for a `with` block (one per case of a table)."""
        return simdevice.SimDevice(source_size=self.source_size, android=self.android, **options)

    def skip_on_android(self, why):
        """Skips a test (or, inside subTest, a case) that does not apply to the device build."""
        if self.android:
            self.skipTest(f"does not apply to the device build on Android's C library: {why}")

    # -- running and the output contract ------------------------------------------------------

    def run_program(self, dev, args=(), **kwargs):
        result = dev.run_program(self.binary, list(args), wrapper=self.wrapper, **kwargs)
        return self.outcome(result, result.stdout)

    def outcome(self, result, raw):
        """The checks every run passes, on the output `raw` of the run `result`: its capture, or
        what a test read from a descriptor it gave the program as standard output."""
        self.assertEqual(result.stderr, b"", "nothing may be written to standard error")
        self.assertTrue(raw.endswith(b"\n") and raw.count(b"\n") == 1,
                        f"exactly one line ended by one line feed expected, got {raw!r}")
        line = raw[:-1].decode("utf-8")
        doc = json.loads(line, object_pairs_hook=_no_duplicate_keys)
        # Re-encoding compactly reproduces the line only if it has no whitespace between tokens.
        self.assertEqual(line, json.dumps(doc, separators=(",", ":"), ensure_ascii=False),
                         "the line must be compact JSON")
        if result.status == 3:
            self.assertEqual(list(doc), REJECTION_KEYS)
            REJECTION_SCHEMA.validate(doc)
        elif result.status in (0, 2):
            self._check_report_shape(doc)
            self.assertEqual(doc["status"], "passed" if result.status == 0 else "failed_preserved")
        else:
            self.fail(f"exit status {result.status} (expected 0, 2 or 3), output {raw!r}")
        return Outcome(result.status, doc, result)

    def _check_report_shape(self, doc):
        self.assertEqual(list(doc), REPORT_KEYS)
        for snapshot in doc["files"] + [doc["source_after"]]:
            self.assertEqual(list(snapshot), SNAPSHOT_KEYS)
            self.assertEqual(list(snapshot["stat"]), STAT_KEYS)
            self.assertEqual(list(snapshot["security_selinux"]), LABEL_KEYS)
        for step in doc["steps"]:
            self.assertEqual(list(step), STEP_KEYS)
        REPORT_SCHEMA.validate(doc)

    # -- assertions ---------------------------------------------------------------------------

    def assertRejected(self, outcome, error, errno=None):
        """errno None: the value is not fixed for this refusal (only its type, by the schema)."""
        self.assertEqual((outcome.status, outcome.doc.get("status"), outcome.doc.get("error")),
                         (3, "rejected_or_preserved", error), outcome.doc)
        if errno is not None:
            self.assertEqual(outcome.doc["errno"], errno, outcome.doc)

    def expected_snapshot(self, dev, path):
        """The snapshot object the program should report for a device file as it is now."""
        st = dev.stat(path)
        host = dev.host_path(path)
        try:
            label = os.getxattr(host, simdevice.SELINUX_XATTR, follow_symlinks=False)
            selinux = {"length": len(label), "errno": 0, "sha256": sha256(label)}
        except OSError as e:
            selinux = {"length": -1, "errno": e.errno, "sha256": ""}
        return {
            "path": path,
            "stat": {
                "dev": st.st_dev, "inode": st.st_ino, "uid": st.st_uid, "gid": st.st_gid,
                "mode": st.st_mode & 0o7777, "native_mode": st.st_mode, "nlink": st.st_nlink,
                "size": st.st_size, "rdev": st.st_rdev, "blocks": st.st_blocks, "blksize": st.st_blksize,
                "atime_sec": st.st_atime_ns // 10**9, "atime_nsec": st.st_atime_ns % 10**9,
                "mtime_sec": st.st_mtime_ns // 10**9, "mtime_nsec": st.st_mtime_ns % 10**9,
                "ctime_sec": st.st_ctime_ns // 10**9, "ctime_nsec": st.st_ctime_ns % 10**9,
            },
            "sha256": sha256(dev.read_file(path)),
            "security_selinux": selinux,
        }

    def assertSnapshot(self, actual, expected):
        """Equal in every reported value except the access time, which the program's own
        reading of the file may move."""

        def without_atime(snapshot):
            copy = dict(snapshot, stat=dict(snapshot["stat"]))
            del copy["stat"]["atime_sec"], copy["stat"]["atime_nsec"]
            return copy

        self.assertEqual(without_atime(actual), without_atime(expected))

    def assertReport(self, outcome, status, paths, fixture_requested=False):
        """The constant part of a completed run's report, and the file list in order."""
        doc = outcome.doc
        self.assertEqual(outcome.status, 0 if status == "passed" else 2)
        self.assertEqual(doc["schema"], "velmor417-store-preflight-r3-v1")
        self.assertEqual(doc["status"], status)
        self.assertEqual((doc["uid"], doc["euid"]), (0, 0))
        if self.native_sizes is not None:
            self.assertEqual((doc["native_stat_bytes"], doc["native_off_t_bytes"]), self.native_sizes)
        self.assertEqual(doc["store_header_sha256"], self.settings["PREFLIGHT_STORE_HEADER_SHA256"])
        self.assertEqual(doc["workspace_header_sha256"], self.settings["PREFLIGHT_WORKSPACE_HEADER_SHA256"])
        self.assertEqual([f["path"] for f in doc["files"]], paths)
        self.assertEqual(doc["source_after"]["path"], paths[0])
        self.assertEqual(doc["fixture_requested"], fixture_requested)
        if not fixture_requested:
            self.assertEqual((doc["fixture_removed"], doc["steps"]), (False, []))
        self.assertEqual([doc[k] for k in ("system_writes", "remount_calls", "gate_writes", "process_signals")],
                         [0, 0, 0, 0])
