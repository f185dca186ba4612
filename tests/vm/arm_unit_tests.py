#!/usr/bin/python3
"""The ARM unit tests inside the ARM machine: every GoogleTest executable of the ARM build, run
one after the other as root, with their temporary directories on an ext4 disk (as the device's
/data is). Prints one results line, naming the kernel, a line for each test that skipped with its
reason (read by the test command's skip report, tests/support/skip_report.py), and each failing
executable's output.
VM_KERNEL (machine.py KERNELS) is the kernel the machine boots, Debian's by default.

Usage: arm_unit_tests.py [--summary FILE] EXECUTABLE...
"""

import os
import re
import sys

import machine
import skip_report

JOB = r"""
scratch_disk=$(disk_by_serial scratch) || die "no scratch disk"
mkdir -p /scratch /tmp
mount -t ext4 "$scratch_disk" /scratch || die "cannot mount the scratch disk"
mount -t sysfs sysfs /sys
mkdir -p /dev/shm
mount -t tmpfs -o mode=1777 shm /dev/shm
export TMPDIR=/scratch
for test in /payload/bin/*; do
  name=${test##*/}
  "$test" >"/out/$name.log" 2>&1
  echo $? >"/out/$name.status"
done
"""

_COUNT = re.compile(r"^\[  (PASSED|FAILED|SKIPPED) *\] (\d+) tests?", re.M)


def main(argv):
    if os.geteuid() != 0:
        print("skipped: the machine's disk images need root")
        return 77
    executables = argv[1:]
    summary = None
    if executables[:1] == ["--summary"]:
        summary, executables = executables[1], executables[2:]
    kernel = os.environ.get("VM_KERNEL", "debian")
    work = os.path.join(os.environ["VM_WORK"], "_".join(["unit_tests", *machine.configuration_names(kernel=kernel)]))
    os.makedirs(work, exist_ok=True)
    scratch = os.path.join(work, "scratch.img")
    empty = os.path.join(work, "empty")
    os.makedirs(empty, exist_ok=True)
    machine.make_ext4(scratch, empty, 256, label="scratch")
    payload = machine.armel_runtime(executables)
    for path in executables:
        payload["bin/" + os.path.basename(path)] = path
    run = machine.Machine(os.environ["VM_MACHINE"], memory_mib=512, kernel=kernel).run(
        work, JOB, payload, [machine.Disk("scratch", scratch)])
    os.unlink(scratch)
    machine.keep_files(run, os.path.join(work, "out"))

    totals = {"PASSED": 0, "FAILED": 0, "SKIPPED": 0}
    problems = []
    skips = []
    for path in executables:
        name = os.path.basename(path)
        status = run.files.get(f"{name}.status")
        log = run.files.get(f"{name}.log", b"").decode(errors="replace")
        if status is None:
            problems.append(f"{name}: did not run\n{run.console[-3000:]}")
            continue
        counts = {"PASSED": 0, "FAILED": 0, "SKIPPED": 0}
        for kind, count in _COUNT.findall(log):
            counts[kind] += int(count)
            totals[kind] += int(count)
        found = skip_report.gtest_skips(log)
        skips += [f"skipped test {name}/{test}: {reason}\n" for test, reason in found]
        # A skip whose lines were not recognised still reaches the report, unnamed.
        skips += [f"skipped test {name}/?: {counts['SKIPPED']} skipped, {len(found)} recognised\n"
                  ] * (counts["SKIPPED"] - len(found))
        if int(status) != 0 or "[  PASSED  ]" not in log:
            problems.append(f"{name}: exit status {int(status)}\n{log[-4000:]}")
    line = (f"ARM unit tests inside the machine ({run.kernel}): {len(executables)} executables, "
            f"{totals['PASSED']} passed, {totals['FAILED']} failed, {totals['SKIPPED']} skipped\n")
    print(line + "".join(skips), end="")
    if summary:
        with open(summary, "w", encoding="utf-8") as f:
            f.write(line)
    for problem in problems:
        print(problem)
    return 1 if problems or not executables else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
