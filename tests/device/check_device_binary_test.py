#!/usr/bin/python3
"""The device-binary check refuses what Android 4.4's loader cannot load, and accepts a sound binary.

Each case links a small C program with the device toolchain's flags, changed in exactly the way
that breaks it, and expects the check to refuse it for that reason (and only a sound one to pass):
a check that passes everything would otherwise look the same as a device binary that is fine.
Each case then runs on Android 4.4.4's own loader and C library under qemu-arm, in the simulated
device's Android mode as an unprivileged user, and must end there as the check predicts: the
loader's own refusal, a crash before the program's first line, or an interpreter that is not
there. One rule of the check is stricter than that loader: it runs an executable with text
relocations, and its case shows that it does. The sound binary runs there too, so that none of
those endings can come from the way the cases are run.

    check_device_binary_test.py --cc CLANG --target TRIPLE --sysroot DIR --flags "COMPILE AND LINK FLAGS"
"""

import os
import subprocess
import tempfile
import unittest

import device_toolchain
import simdevice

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

# One of the 15 functions the API-19 stub libc defines and Android 4.4.4 has in libm.so only.
LIBM_ON_4_4 = r"""
int __isfinite(double);
int main(int argc, char** argv) { (void)argv; return !__isfinite((double)argc); }
"""

# A word of code holding the address of a variable: a relocation in the text segment.
TEXT_RELOCATION = r"""
#include <stdio.h>
int value = 42;
__asm__(".pushsection .text.value_address, \"ax\", %progbits\n"
        ".globl value_address\n"
        ".p2align 2\n"
        "value_address: .word value\n"
        ".popsection\n");
extern int* const value_address;
int main(void) { printf("%d\n", *value_address); return 0; }
"""

PROGRAM = simdevice.PROGRAM_PATH


def refused_by_the_loader(text):
    """The 4.4 loader's refusal: its message on standard error, exit status 1, nothing run."""
    return (1, b"", b"CANNOT LINK EXECUTABLE: " + text.encode())


# Relocations the loader never applies: the program's start reads pointers that were never
# relocated and dies of SIGSEGV before its first line.
CRASHES_BEFORE_MAIN = (128 + 11, b"", None)
# The interpreter the program names does not exist on the device: nothing of it runs.
NO_SUCH_INTERPRETER = (None, b"", b"Could not open '/system/bin/linker64': No such file or directory")

# (name, source, extra link flags, the reason the check must give, how it ends on the 4.4.4 loader:
# (exit status or None for any failing one, standard output, standard error: b"" for none, else a
# text it holds, or None for any))
CASES = [
    ("gnu_hash_only", SOUND, ["-Wl,--hash-style=gnu"], "has no DT_HASH",
     refused_by_the_loader(f'empty/missing DT_HASH in "{PROGRAM}" (built with --hash-style=gnu?)')),
    ("api_21_call", API_21_CALL, ["-Wl,--unresolved-symbols=ignore-all"],
     "undefined symbol epoll_create1 is not in the API-19 libc, libm or libdl",
     refused_by_the_loader(f'cannot locate symbol "epoll_create1" referenced by "{PROGRAM}"')),
    # Bionic at 19 has no __aeabi_read_tp either; the link is forced so the check sees the segment,
    # and the loader stops at the missing thread-pointer call.
    ("elf_tls", THREAD_LOCAL, ["-fno-emulated-tls", "-Wl,--unresolved-symbols=ignore-all"],
     "has a PT_TLS segment",
     refused_by_the_loader(f'cannot locate symbol "__aeabi_read_tp" referenced by "{PROGRAM}"')),
    # The stubs define it in libc, so the link drops libm as not needed; 4.4.4's libc lacks it.
    ("libm_function_without_libm", LIBM_ON_4_4, ["-fno-builtin", "-Wl,--as-needed"],
     "undefined symbol __isfinite is exported by none of Android 4.4.4's libc.so that the binary needs "
     "(only by libm.so, which is not NEEDED)",
     refused_by_the_loader(f'cannot locate symbol "__isfinite" referenced by "{PROGRAM}"')),
    ("packed_relocations", SOUND, ["-Wl,--pack-dyn-relocs=android"],
     "dynamic tag DT_ANDROID_REL is one the 4.4 loader does not handle", CRASHES_BEFORE_MAIN),
    ("relr_relocations", SOUND, ["-Wl,--pack-dyn-relocs=relr"],
     "dynamic tag DT_RELR is one the 4.4 loader does not handle", CRASHES_BEFORE_MAIN),
    ("wrong_interpreter", SOUND, ["-Wl,--dynamic-linker=/system/bin/linker64"],
     "interpreter is /system/bin/linker64, not /system/bin/linker", NO_SUCH_INTERPRETER),
    # The 4.4 loader takes a fixed-address executable as such, but 4.4.4's libc.so is linked
    # -Bsymbolic, and the executable's copy of stdio's streams (__sF) is a copy relocation
    # against it, which that loader refuses.
    ("not_position_independent", SOUND, ["-fno-pie", "-no-pie"], "not a position-independent executable",
     refused_by_the_loader(f"{PROGRAM} invalid R_ARM_COPY relocation against DT_SYMBOLIC shared library libc.so")),
    # Stricter than the 4.4 loader, which applies them and runs the program (later ones refuse them).
    ("text_relocations", TEXT_RELOCATION, ["-Wl,-z,notext"], "has text relocations", (0, b"42\n", b"")),
]


def run_check(binary):
    stubs = os.path.join(device_toolchain.ARGS.sysroot, "usr/lib/arm-linux-androideabi/19")
    result = subprocess.run(["/usr/bin/python3", CHECK, binary, "--stubs", stubs], capture_output=True, text=True)
    return result.returncode, result.stdout


class DeviceBinaryCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One simulated device in Android mode for every run on the 4.4.4 loader.
        cls.device = None
        if device_toolchain.android_skip_reason() is None:
            cls.device = simdevice.SimDevice(android=True)
            cls.device.build()

    @classmethod
    def tearDownClass(cls):
        if cls.device is not None:
            cls.device.close()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def run_on_the_loader(self, binary):
        """`binary` run by Android 4.4.4's loader and C library, as an unprivileged user: these
        are third-party binaries, and the cases are broken on purpose."""
        if self.device is None:
            self.skipTest(device_toolchain.android_skip_reason())
        return self.device.run_program(binary, uids=simdevice.USER_IDS, timeout=60)

    def test_sound_binary_passes_and_runs_on_the_loader(self):
        binary = device_toolchain.compile_and_link(self.tmp.name, "sound", SOUND)
        code, out = run_check(binary)
        self.assertEqual(code, 0, out)
        self.assertIn("loadable by Android 4.4's loader", out)
        self.assertIn("fgetxattr", out)
        run = self.run_on_the_loader(binary)
        self.assertEqual((run.status, run.stderr), (0, b""))
        self.assertRegex(run.stdout, rb"^-?\d+\n$")

    def test_broken_binaries_are_refused_for_their_fault_and_end_on_the_loader_as_predicted(self):
        for name, source, extra, reason, (status, stdout, stderr) in CASES:
            with self.subTest(name):
                binary = device_toolchain.compile_and_link(self.tmp.name, name, source, extra)
                code, out = run_check(binary)
                self.assertEqual(code, 1, out)
                self.assertIn("refused: " + reason, out)
                # The 4.4 loader does handle DT_TEXTREL; the check refuses text relocations for what they cost.
                self.assertNotIn("DT_TEXTREL is one the 4.4 loader does not handle", out)
                run = self.run_on_the_loader(binary)
                shown = f"{name}: exit {run.status}, stdout {run.stdout[:200]!r}, stderr {run.stderr[:300]!r}"
                if status is None:
                    self.assertNotEqual(run.status, 0, shown)
                else:
                    self.assertEqual(run.status, status, shown)
                self.assertEqual(run.stdout, stdout, shown)
                if stderr == b"":
                    self.assertEqual(run.stderr, b"", shown)
                elif stderr is not None:
                    self.assertIn(stderr, run.stderr, shown)

    def test_the_same_thread_local_with_emulated_tls_passes(self):
        # The default for this target: the variable lives behind __emutls_get_address, no TLS segment.
        binary = device_toolchain.compile_and_link(self.tmp.name, "emutls", THREAD_LOCAL)
        code, out = run_check(binary)
        self.assertEqual(code, 0, out)

    def test_the_same_libm_function_with_libm_needed_passes(self):
        # Without --as-needed the driver's libm stays NEEDED, and 4.4.4's loader finds the function there.
        binary = device_toolchain.compile_and_link(self.tmp.name, "libm_needed", LIBM_ON_4_4, ["-fno-builtin"])
        code, out = run_check(binary)
        self.assertEqual(code, 0, out)
        self.assertIn("__isfinite(libm.so)", out)
        run = self.run_on_the_loader(binary)
        self.assertEqual((run.status, run.stdout, run.stderr), (0, b"", b""))

    def test_a_file_that_is_not_elf_is_refused(self):
        path = os.path.join(self.tmp.name, "script")
        with open(path, "w") as stream:
            stream.write("#!/system/bin/sh\n")
        code, out = run_check(path)
        self.assertEqual(code, 2, out)
        self.assertIn("cannot be read as ELF", out)


if __name__ == "__main__":
    device_toolchain.main()
