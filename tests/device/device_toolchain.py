"""Building small C programs for the device with the program's own compiler and flags, for the
device tests that need a binary differing from the program's link only in what they test.

The tests take the toolchain from their command line (CMake passes the device build's):
    --cc CLANG --target TRIPLE --sysroot DIR --flags "COMPILE AND LINK FLAGS"
"""

import argparse
import os
import shlex
import subprocess


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--cc", required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--sysroot", required=True)
    parser.add_argument("--flags", required=True, help="the device build's compile and link flags, one string")


def compile_and_link(toolchain, workdir, name, source, extra=()):
    """Builds the C program `source` as WORKDIR/NAME; `toolchain` holds the parsed arguments."""
    src = os.path.join(workdir, name + ".c")
    out = os.path.join(workdir, name)
    with open(src, "w") as stream:
        stream.write(source)
    # The programs are C (a declaration by hand must not be mangled); the driver is the program's.
    # The case's own flags come last: for the linker, the last of two contrary options wins.
    command = [toolchain.cc, f"--target={toolchain.target}", f"--sysroot={toolchain.sysroot}"] + shlex.split(
        toolchain.flags) + ["-O1", "-x", "c", src, "-x", "none", "-o", out] + list(extra)
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"could not build {name}: {' '.join(command)}\n{result.stderr}")
    return out
