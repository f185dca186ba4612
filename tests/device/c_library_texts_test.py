#!/usr/bin/python3
"""The strerror texts the end-to-end and fault tests expect of Android 4.4's C library are the
device's own: a program built with the device toolchain prints strerror(n) for every errno the
kernel defines (and a few beyond) on Android 4.4.4's loader and C library under qemu-arm, and
each text must equal what tests/support/preflight_e2e.py gives for the device build. The store's
annotated error texts end with that text, so a wrong table would pass or fail the drivers for the
wrong reason.

    c_library_texts_test.py --cc CLANG --target TRIPLE --sysroot DIR --flags "COMPILE AND LINK FLAGS"
"""

import os
import shutil
import sys
import tempfile
import unittest

import device_toolchain

sys.path.insert(0, os.path.join(device_toolchain.ROOT, "tests", "support"))

import preflight_e2e  # noqa: E402

LAST_ERRNO = 140

STRERROR = r"""
#include <stdio.h>
#include <string.h>
int main(void) {
  for (int n = 0; n <= %d; ++n) printf("%%d\t%%s\n", n, strerror(n));
  return 0;
}
""" % LAST_ERRNO


class CLibraryTexts(unittest.TestCase):
    def setUp(self):
        reason = device_toolchain.android_skip_reason()
        if reason:
            self.skipTest(reason)
        self.tmp = tempfile.mkdtemp(prefix="c-library-texts-")
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_every_strerror_text_is_the_one_the_tests_expect_on_the_device(self):
        program = device_toolchain.compile_and_link(self.tmp, "strerror", STRERROR)
        result = device_toolchain.run_on_android(self.tmp, program, [])
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        device = dict(line.split("\t", 1) for line in result.stdout.decode().splitlines())
        self.assertEqual(sorted(map(int, device)), list(range(LAST_ERRNO + 1)))
        for n, text in device.items():
            with self.subTest(errno=int(n)):
                self.assertEqual(preflight_e2e.strerror(int(n), android=True), text)
        # The two C libraries do differ, in texts the store can report (an injected EIO, a busy lease).
        self.assertNotEqual(device["5"], os.strerror(5))
        self.assertNotEqual(device["11"], os.strerror(11))


if __name__ == "__main__":
    device_toolchain.main()
