#!/usr/bin/python3
"""The operator's cycle against Android 4.4's adbd in the ARM machine (adb_machine.AdbMachine):
the operator's tool (tools/adb/ota-preflight-adb) run as an operator runs it, with the machine's
release constants and a private adb environment.

    operator_cycle.py MACHINE_DIR WORK BUILD_DIR
        Boots the machine without the private parent and runs the tool's profile, build, prepare
        and run --store-fixture against it, printing each command, what it printed and its exit
        status, then the time of each step. Exits with the run's status.

BUILD_DIR is where the device build's runtime is kept (scripts/build-device.sh's BUILD_DIR); the
tool's builds go in their own tree below WORK and reuse that runtime, so a build is a compile of
the program and its link.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence

import machine
from adb_machine import AdbMachine

_HERE = os.path.dirname(os.path.abspath(__file__))
_REPO = os.path.abspath(os.path.join(_HERE, "..", ".."))
TOOL = os.path.join(_REPO, "tools", "adb", "ota-preflight-adb")

# The release constants the operator is given: what the program must find on the device and what
# it builds in, never read from the device. The machine's /system holds the simulated device's
# source executable, so the constants are the simulated device's.
RELEASE_NAMES = ("PREFLIGHT_SOURCE_SHA256", "PREFLIGHT_SOURCE_SIZE", "PREFLIGHT_TARGET_SHA256",
                 "PREFLIGHT_STORE_HEADER_SHA256", "PREFLIGHT_WORKSPACE_HEADER_SHA256")


def write_release(path: str) -> None:
    values = machine.profile_values()
    with open(path, "w", encoding="ascii") as f:
        f.write("".join(f"{name}={values[name]}\n" for name in RELEASE_NAMES))


@dataclass
class Result:
    status: int
    stdout: str
    stderr: str
    seconds: float

    @property
    def lines(self) -> List[str]:
        return (self.stdout + self.stderr).splitlines()


# The name the tool's build is made under (its build tree is BUILD_DIR/adb/NAME/build). The machines'
# serials name a new loopback port at every boot; a fixed name keeps one build tree, so that a build
# for the machine's boot is a relink.
BUILD_NAME = "vm-adbd"


class Operator:
    """The tool as an operator runs it, with `env` (an AdbMachine's adb environment), the release file
    and profile under `work`, its builds under `build_dir` and its reports in `reports`."""

    def __init__(self, work: str, build_dir: str, env: Dict[str, str], reports: Optional[str] = None):
        self.work, self.build_dir = work, build_dir
        os.makedirs(work, exist_ok=True)
        self.release = os.path.join(work, "release.txt")
        write_release(self.release)
        self.profile = os.path.join(work, "profile.cmake")
        self.reports = reports or os.path.join(work, "reports")
        tree = os.path.join(build_dir, "adb", BUILD_NAME, "build")
        self.env = dict(env, BUILD_DIR=build_dir, DEVICE_BUILD_DIR=tree)
        self.binary = os.path.join(tree, "ota-preflight")

    def using(self, env: Dict[str, str], reports: str) -> "Operator":
        """The same operator (profile, build) with another machine's adb environment."""
        return Operator(self.work, self.build_dir, env, reports)

    def tool(self, *args: str, timeout: float = 900.0) -> Result:
        started = time.monotonic()
        done = subprocess.run([sys.executable, TOOL, *args], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return Result(done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace"),
                      time.monotonic() - started)

    def profile_of(self, serial: str) -> Result:
        return self.tool("-s", serial, "profile", "--release", self.release, "--out", self.profile)

    def build(self) -> Result:
        return self.tool("-s", BUILD_NAME, "build", "--profile", self.profile)

    def prepare(self, serial: str) -> Result:
        return self.tool("-s", serial, "prepare")

    def run(self, serial: Optional[str], *options: str) -> Result:
        head = ["-s", serial] if serial else []
        return self.tool(*head, "run", "--profile", self.profile, "--binary", self.binary,
                         "--reports", self.reports, *options)


def show(title: str, result: Result) -> None:
    print(f"$ ota-preflight-adb {title}")
    sys.stdout.write(result.stdout)
    sys.stdout.write(result.stderr)
    print(f"(exit status {result.status}, {result.seconds:.1f} s)")


def main(argv: Sequence[str]) -> int:
    machine_dir, work, build_dir = argv
    shutil.rmtree(work, ignore_errors=True)
    times: List[str] = []
    started = time.monotonic()
    with AdbMachine(os.path.join(work, "device"), machine_dir, private_parent=False) as device:
        times.append(f"boot to adbd {device.times['adbd_started']:.1f} s, to adb's device "
                     f"{device.times['connected']:.1f} s")
        operator = Operator(os.path.join(work, "operator"), build_dir, device.env)
        serial = device.serial
        steps = [("profile", f"-s {serial} profile --release {operator.release} --out {operator.profile}",
                  lambda: operator.profile_of(serial)),
                 ("build", f"-s {BUILD_NAME} build --profile {operator.profile}", operator.build),
                 ("prepare", f"-s {serial} prepare", lambda: operator.prepare(serial)),
                 ("run", f"-s {serial} run --profile {operator.profile} --binary {operator.binary} "
                         f"--reports {operator.reports} --store-fixture",
                  lambda: operator.run(serial, "--store-fixture"))]
        status = 0
        for name, command, step in steps:
            result = step()
            show(command, result)
            times.append(f"{name} {result.seconds:.1f} s")
            status = result.status
            if status != 0:
                break
        stop_started = time.monotonic()
    times.append(f"stop {time.monotonic() - stop_started:.1f} s")
    print(f"times: {', '.join(times)}; whole cycle {time.monotonic() - started:.1f} s")
    print(f"exit status {status}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
