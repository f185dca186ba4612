#!/usr/bin/python3
"""The device-binary check refuses what Android 4.4's loader cannot load, and accepts a sound binary.

Each case links a small C program with the device toolchain's flags, changed in exactly the way
that breaks it, and expects the check to refuse it for that reason (and only a sound one to pass):
a check that passes everything would otherwise look the same as a device binary that is fine.

    check_device_binary_test.py --cc CLANG --target TRIPLE --sysroot DIR --flags "COMPILE AND LINK FLAGS"
"""

import os
import subprocess
import tempfile
import unittest

import device_toolchain

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_device_binary.py")

SOUND = r"""
#include <stdio.h>
#include <sys/xattr.h>
int main(int argc, char** argv) {
  char label[64];
  (void)argv;
  printf("%d\n", (int)fgetxattr(argc, "security.selinux", label, sizeof(label)));
  return 0;
}
"""

# Declared by hand: the sysroot's own declaration marks it unavailable at API 19, so only a
# program that sidesteps the headers can reach the linker with it.
API_21_CALL = r"""
int epoll_create1(int flags);
int main(void) { return epoll_create1(0) < 0; }
"""

THREAD_LOCAL = r"""
static __thread int counter;
int main(int argc, char** argv) { (void)argv; counter += argc; return counter; }
"""


def run_check(binary):
    stubs = os.path.join(device_toolchain.ARGS.sysroot, "usr/lib/arm-linux-androideabi/19")
    result = subprocess.run(["/usr/bin/python3", CHECK, binary, "--stubs", stubs], capture_output=True, text=True)
    return result.returncode, result.stdout


class DeviceBinaryCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_sound_binary_passes(self):
        binary = device_toolchain.compile_and_link(self.tmp.name, "sound", SOUND)
        code, out = run_check(binary)
        self.assertEqual(code, 0, out)
        self.assertIn("loadable by Android 4.4's loader", out)
        self.assertIn("fgetxattr", out)

    def test_broken_binaries_are_refused_for_their_fault(self):
        cases = [
            # (name, source, extra link flags, the reason the check must give)
            ("gnu_hash_only", SOUND, ["-Wl,--hash-style=gnu"], "has no DT_HASH"),
            ("api_21_call", API_21_CALL, ["-Wl,--unresolved-symbols=ignore-all"],
             "undefined symbol epoll_create1 is not in the API-19 libc, libm or libdl"),
            # Bionic at 19 has no __aeabi_read_tp either; the link is forced so the check sees the segment.
            ("elf_tls", THREAD_LOCAL, ["-fno-emulated-tls", "-Wl,--unresolved-symbols=ignore-all"],
             "has a PT_TLS segment"),
        ]
        for name, source, extra, reason in cases:
            with self.subTest(name):
                binary = device_toolchain.compile_and_link(self.tmp.name, name, source, extra)
                code, out = run_check(binary)
                self.assertEqual(code, 1, out)
                self.assertIn("refused: " + reason, out)

    def test_the_same_thread_local_with_emulated_tls_passes(self):
        # The default for this target: the variable lives behind __emutls_get_address, no TLS segment.
        binary = device_toolchain.compile_and_link(self.tmp.name, "emutls", THREAD_LOCAL)
        code, out = run_check(binary)
        self.assertEqual(code, 0, out)

    def test_a_file_that_is_not_elf_is_refused(self):
        path = os.path.join(self.tmp.name, "script")
        with open(path, "w") as stream:
            stream.write("#!/system/bin/sh\n")
        code, out = run_check(path)
        self.assertEqual(code, 2, out)
        self.assertIn("cannot be read as ELF", out)


if __name__ == "__main__":
    device_toolchain.main()
