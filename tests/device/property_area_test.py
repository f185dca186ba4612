#!/usr/bin/python3
"""The property area generator: Android 4.4's own C library reads back what it wrote.

A small C program built with the device toolchain asks `__system_property_get` for names that are
present, absent, share prefixes, and sit left and right in the sibling trees, and runs under
qemu-arm on Android 4.4.4's loader and C library (device-platform/android-4.4.4-ktu84q) with the
generated area, the loader, the libraries and the area taken from a private temporary directory
(device_toolchain.run_on_android).

    property_area_test.py --cc CLANG --target TRIPLE --sysroot DIR --flags "COMPILE AND LINK FLAGS"
"""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import device_toolchain

import property_area  # noqa: E402  (on the path device_toolchain set)

TOOL = os.path.join(device_toolchain.ROOT, "tools", "android", "property_area.py")

GET = r"""
#include <stdio.h>
#include <sys/system_properties.h>
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char value[PROP_VALUE_MAX];
    int length = __system_property_get(argv[i], value);
    printf("%d:%s\n", length, value);
  }
  return 0;
}
"""

# The ids the C library sees, and the run's user namespace as the kernel gives it.
IDS = r"""
#include <stdio.h>
#include <unistd.h>
int main(void) {
  printf("%d %d %d %d\n", (int)getuid(), (int)geteuid(), (int)getgid(), (int)getegid());
  FILE* map = fopen("/proc/self/uid_map", "r");
  char line[128];
  while (map != NULL && fgets(line, sizeof(line), map) != NULL) fputs(line, stdout);
  return 0;
}
"""

NAME_31 = "ro.property.name.is.31.bytes.xy"
VALUE_91 = "v" * 45 + "=" + "w" * 45

# Under "ro" the first child is "build" (5 bytes); the others land left of it by length ("hw"),
# left and right of it by bytes at the same length ("aaaaa", "zzzzz"), and right by length.
PROPERTIES = [
    ("ro.build.version.sdk", "19"),
    ("ro.product.model", "VELMOR417_SIMDEVICE"),
    ("ro.build.version.release", "4.4.4"),
    ("ro.build.id", "KTU84Q"),
    ("ro.hw", "arm"),
    ("ro.aaaaa", "a5"),
    ("ro.zzzzz", "z5"),
    ("ro.debuggable", "0"),
    ("ro", "a property on an inner node"),
    ("persist.sys.timezone", "Europe/Berlin"),
    ("a", ""),
    (NAME_31, VALUE_91),
]

ABSENT = [
    "ro.build",  # an inner node without a property of its own
    "ro.build.version.sdk.extra",  # past a leaf
    "ro.builds",  # between siblings, by length
    "ro.bbbbb",  # between siblings, by bytes
    "RO.build.id",  # bytes compare exactly
    "missing",
    "persist.sys",
]


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="property-area-")
        self.addCleanup(shutil.rmtree, self.tmp)


class ReadByAndroidsCLibrary(TempDirTest):
    @classmethod
    def setUpClass(cls):
        reason = device_toolchain.android_skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        cls.build_dir = tempfile.mkdtemp(prefix="property-area-get-")
        cls.program = device_toolchain.compile_and_link(cls.build_dir, "get", GET)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.build_dir)

    def read_back(self, properties, names):
        """{name: (length, value)} as `__system_property_get` answers on the device's C library."""
        result = device_toolchain.run_on_android(self.tmp, self.program, names, properties)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(len(lines), len(names), result.stdout)
        answers = {}
        for name, line in zip(names, lines):
            length, _, value = line.partition(":")
            answers[name] = (int(length), value)
        return answers

    def test_every_property_reads_back_and_absent_names_read_empty(self):
        expected = {name: (len(value), value) for name, value in PROPERTIES}
        expected.update({name: (0, "") for name in ABSENT})
        names = [name for name, _ in PROPERTIES] + ABSENT
        # Each order of insertion gives other sibling trees; the reader must find the same in each.
        for order, properties in (("given", PROPERTIES), ("reversed", PROPERTIES[::-1])):
            with self.subTest(order):
                self.assertEqual(self.read_back(properties, names), expected)

    def test_an_area_without_properties_answers_empty(self):
        self.assertEqual(self.read_back([], ["ro.build.version.sdk"]), {"ro.build.version.sdk": (0, "")})

    def test_the_c_library_runs_as_root_of_a_user_namespace_and_not_as_the_hosts_root(self):
        # It takes the area for root's, as on the device; being a third-party build, it holds none
        # of the host root's powers: uid 0 inside is an unprivileged id outside.
        program = device_toolchain.compile_and_link(self.tmp, "ids", IDS)
        result = device_toolchain.run_on_android(self.tmp, program, [], PROPERTIES)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        users = device_toolchain.simdevice
        self.assertEqual(result.stdout.decode().split(),
                         ["0", "0", "0", "0", "0", str(users.DEVICE_ID_BASE), str(users.DEVICE_ID_COUNT)])


class Refusals(TempDirTest):
    def test_what_the_area_cannot_hold_is_refused_with_the_reason(self):
        cases = [
            # (properties, the reason given)
            ([("ro.property.name.is.32.bytes.xyz", "1")],
             "property name 'ro.property.name.is.32.bytes.xyz' is 32 bytes; at most 31 fit"),
            ([("ro.x", "v" * 92)], "value of ro.x is 92 bytes; at most 91 fit"),
            ([("ro.x", "é" * 46)], "value of ro.x is 92 bytes; at most 91 fit"),
            ([("", "1")], "property name is empty"),
            ([("ro..x", "1")], "property name 'ro..x' has an empty part between dots"),
            ([(".ro", "1")], "property name '.ro' has an empty part between dots"),
            ([("ro.", "1")], "property name 'ro.' has an empty part between dots"),
            ([("ro.x", "a\0b")], "property 'ro.x' holds a zero byte"),
            ([("ro.x", "1"), ("ro.x", "2")], "property ro.x is given twice"),
            # 1200 records of about 110 bytes do not fit in 128 KiB.
            ([(f"p{i}", "v" * 91) for i in range(1200)], "the 131072-byte property area is full at p"),
        ]
        for properties, reason in cases:
            with self.subTest(reason):
                with self.assertRaises(property_area.PropertyAreaError) as caught:
                    property_area.build(properties)
                self.assertIn(reason, str(caught.exception))

    def test_the_limits_themselves_fit(self):
        area = property_area.build([(NAME_31, VALUE_91)])
        self.assertEqual(len(area), 128 * 1024)

    def test_the_command_refuses_without_writing_anything(self):
        out = os.path.join(self.tmp, "__properties__")
        cases = [
            (["ro.x"], "'ro.x' is not NAME=VALUE"),
            (["ro.x=" + "v" * 92], "value of ro.x is 92 bytes; at most 91 fit"),
        ]
        for pairs, reason in cases:
            with self.subTest(reason):
                result = subprocess.run(["/usr/bin/python3", TOOL, out, *pairs], capture_output=True, text=True)
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stderr.startswith(f"property_area.py: {reason}"), result.stderr)
                self.assertEqual(os.listdir(self.tmp), [])


class TheFile(TempDirTest):
    def test_the_area_is_root_owned_read_only_and_replaces_what_was_there(self):
        if os.geteuid() != 0:
            self.skipTest("the owner root:root can only be given by root")
        out = os.path.join(self.tmp, "__properties__")
        with open(out, "wb") as stream:
            stream.write(b"old")
        os.chmod(out, 0o666)
        result = subprocess.run(["/usr/bin/python3", TOOL, out, "ro.a=b=c", "ro.empty="], capture_output=True,
                                text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        st = os.stat(out)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), st.st_size), (0, 0, 0o444, 128 * 1024))
        self.assertEqual(os.listdir(self.tmp), ["__properties__"])
        with open(out, "rb") as stream:
            content = stream.read()
        self.assertEqual(content, property_area.build([("ro.a", "b=c"), ("ro.empty", "")]))


if __name__ == "__main__":
    device_toolchain.main()
