"""Building small C programs for the device with the program's own compiler and flags, for the
device tests that need a binary differing from the program's link only in what they test, and
running them on Android 4.4.4's loader and C library under qemu-arm.

The tests take the toolchain from their command line (CMake passes the device build's):
    --cc CLANG --target TRIPLE --sysroot DIR --flags "COMPILE AND LINK FLAGS"
"""

import argparse
import os
import shlex
import shutil
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "android"))
sys.path.insert(0, os.path.join(ROOT, "tools", "simdevice"))

import property_area  # noqa: E402
import simdevice  # noqa: E402  (the loader and C libraries its Android mode installs)


# The toolchain from the command line, set by main() before any test runs.
ARGS = None


def main():
    """Takes the toolchain from the command line and runs the calling script's tests with the rest."""
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cc", required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--sysroot", required=True)
    parser.add_argument("--flags", required=True, help="the device build's compile and link flags, one string")
    ARGS, rest = parser.parse_known_args()
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)


def compile_and_link(workdir, name, source, extra=()):
    """Builds the C program `source` as WORKDIR/NAME with the toolchain main() took."""
    src = os.path.join(workdir, name + ".c")
    out = os.path.join(workdir, name)
    with open(src, "w") as stream:
        stream.write(source)
    # The programs are C (a declaration by hand must not be mangled); the driver is the program's.
    # The case's own flags come last: for the linker, the last of two contrary options wins.
    command = [ARGS.cc, f"--target={ARGS.target}", f"--sysroot={ARGS.sysroot}"] + shlex.split(
        ARGS.flags) + ["-O1", "-x", "c", src, "-x", "none", "-o", out] + list(extra)
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"could not build {name}: {' '.join(command)}\n{result.stderr}")
    return out


def android_skip_reason():
    """Why programs cannot run on Android's C library here, or None."""
    if os.geteuid() != 0:
        return "the C library accepts only a property area owned by root:root: needs root"
    if shutil.which("qemu-arm") is None:
        return "qemu-arm (Debian's qemu-user) is not installed"
    return None


def run_on_android(workdir, program, args, properties=()):
    """Runs `program` under qemu-arm on Android 4.4.4's loader and C library with a property
    area holding `properties`; returns the completed process (output as bytes).

    qemu-arm's -L PREFIX serves every absolute path the program opens from PREFIX when the file
    exists there, so the loader, the libraries and /dev/__properties__ come from WORKDIR/device
    and the host's /dev is never touched. The run is root in a user namespace of its own, an
    unprivileged user on the host (simdevice.DeviceUsers): WORKDIR becomes that root's and the
    program runs from a copy in it, so that the run can reach both, and the property area is
    root:root as the run sees it."""
    prefix = os.path.join(workdir, "device")
    for device_path, _ in simdevice.ANDROID_PLATFORM_FILES:
        relative = device_path.lstrip("/")
        os.makedirs(os.path.dirname(os.path.join(prefix, relative)), exist_ok=True)
        shutil.copy(os.path.join(simdevice.ANDROID_PLATFORM, relative), os.path.join(prefix, relative))
    os.makedirs(os.path.join(prefix, "dev"), exist_ok=True)
    with simdevice.DeviceUsers() as users:
        root = users.host_id(0)
        os.chown(workdir, root, root)
        copy = os.path.join(workdir, "program")
        shutil.copy(program, copy)
        property_area.write(os.path.join(prefix, "dev", "__properties__"), properties, owner=root)
        return subprocess.run(["qemu-arm", "-L", prefix, copy, *args], capture_output=True, timeout=60,
                              preexec_fn=users.enter_as_root)
