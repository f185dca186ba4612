#!/usr/bin/python3
"""Memory errors and descriptor hygiene of the real program, one run per mode under valgrind's
memcheck on a fresh simulated device (tools/simdevice/simdevice.py).

  valgrind_check.py --binary BUILD/ota-preflight --source-size N --leaky BUILD/.../valgrind_leaky_program

Each run is `valgrind --track-fds=yes --error-exitcode=99 --leak-check=full` around the program
inside the device. A run is clean when the program's exit status and printed document are the
expected ones (valgrind's --error-exitcode would replace the status), valgrind counts no error
(memory errors and definite, indirect or possible leaks), every descriptor open at exit is one of
0, 1 and 2, and nothing but valgrind's own lines reached standard error.

Before the program, the same checks run once on a program that leaks a descriptor and a block on
purpose: they must report both, or a change in valgrind's output would let every run pass.

Exit status 0 when every run is clean, 1 otherwise, 77 (skipped) when not root or without valgrind.
The program must be a build with the simulated device's profile of this boot, without sanitizers.
"""

import argparse
import concurrent.futures
import json
import multiprocessing
import os
import re
import shutil
import sys
import time

import simdevice

VALGRIND = [
    "valgrind", "--track-fds=yes", "--error-exitcode=99", "--leak-check=full",
    "--errors-for-leak-kinds=definite,indirect,possible", "--vgdb=no",
]
VALGRIND_ERROR_STATUS = 99

# (name, arguments, exit status, members the printed document must have)
CASES = [
    ("preflight", [], 0, {"status": "passed"}),
    ("stat", ["--stat", simdevice.ALERTMANAGER_PATH], 0, {"status": "passed"}),
    ("store fixture", ["--store-fixture"], 0, {"status": "passed", "fixture_removed": True}),
    # Refused after "system" and "bin" were opened: the exception unwinds through open descriptors.
    ("rejection", ["--stat", "/system/bin/missing"], 3,
     {"status": "rejected_or_preserved", "error": "nofollow_component_open_failed", "errno": 2}),
]

_VALGRIND_LINE = re.compile(rb"^==\d+== ")
_ERROR_SUMMARY = re.compile(rb"^==\d+== ERROR SUMMARY: (\d+) errors", re.MULTILINE)
_FD_SUMMARY = re.compile(rb"^==\d+== FILE DESCRIPTORS: (\d+) open \((\d+) std\) at exit\.", re.MULTILINE)
_OPEN_FD = re.compile(rb"^==\d+== Open (?:file descriptor|\S+ socket) (\d+):(.*)$", re.MULTILINE)


def valgrind_findings(stderr: bytes) -> list:
    """What valgrind's report on standard error says is wrong; empty when the run is clean."""
    findings = []
    others = [line for line in stderr.splitlines() if line and not _VALGRIND_LINE.match(line)]
    if others:
        findings.append(f"standard error has lines that are not valgrind's: {others[:5]!r}")
    errors = _ERROR_SUMMARY.findall(stderr)
    if len(errors) != 1:
        findings.append("no ERROR SUMMARY line: valgrind did not finish the run")
    elif int(errors[0]) != 0:
        findings.append(f"valgrind counted {int(errors[0])} errors")
    summary = _FD_SUMMARY.findall(stderr)
    if len(summary) != 1:
        findings.append("no FILE DESCRIPTORS line: descriptors were not tracked")
    elif summary[0] != (b"3", b"3"):
        findings.append(f"{int(summary[0][0])} descriptors open at exit, {int(summary[0][1])} of them standard")
    for number, what in _OPEN_FD.findall(stderr):
        if int(number) > 2:
            findings.append(f"descriptor {int(number)} open at exit:{what.decode(errors='replace')}")
    return findings


def document_findings(stdout: bytes, members: dict) -> list:
    if not stdout.endswith(b"\n") or stdout.count(b"\n") != 1:
        return [f"not exactly one line on standard output: {stdout[:200]!r}"]
    try:
        doc = json.loads(stdout)
    except ValueError as e:
        return [f"standard output is not JSON ({e}): {stdout[:200]!r}"]
    wrong = {k: doc.get(k) for k, v in members.items() if doc.get(k) != v}
    if wrong:
        return [f"document has {wrong}, expected {members} (a build for another boot or profile?)"]
    return []


def run_under_valgrind(binary: str, args: list, source_size: int) -> simdevice.RunResult:
    with simdevice.SimDevice(source_size=source_size) as device:
        # Valgrind keeps the client's /proc/self/cmdline in a file under /tmp.
        device.mkdir("/tmp", 0o1777)
        return device.run_program(binary, args, wrapper=VALGRIND, timeout=300)


def check_case(binary: str, source_size: int, case) -> list:
    name, args, status, members = case
    result = run_under_valgrind(binary, args, source_size)
    findings = valgrind_findings(result.stderr)
    if result.status != status:
        findings.append(f"exit status {result.status}, expected {status}")
    findings += document_findings(result.stdout, members)
    if findings:
        findings.append("valgrind's report:\n" + result.stderr.decode(errors="replace"))
    return findings


def check_leaky_program(leaky: str, source_size: int) -> list:
    """The checks must see the descriptor and the block the stand-in leaks."""
    result = run_under_valgrind(leaky, [], source_size)
    found = "\n".join(valgrind_findings(result.stderr))
    missed = []
    if "descriptor 3 open at exit: /dev/null" not in found:
        missed.append("the leaked descriptor 3")
    if "valgrind counted" not in found or result.status != VALGRIND_ERROR_STATUS:
        missed.append("the leaked block")
    if missed:
        return [f"the checks missed {' and '.join(missed)} of the leaking stand-in; its report:\n"
                + result.stderr.decode(errors="replace")]
    return []


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True, help="the program (plain build, simulated-device profile)")
    parser.add_argument("--source-size", type=int, required=True, help="PREFLIGHT_SOURCE_SIZE of that build")
    parser.add_argument("--leaky", required=True, help="the stand-in that leaks a descriptor and a block")
    ns = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: the simulated device needs root")
        return 77
    if shutil.which("valgrind") is None:
        print("skipped: valgrind is not installed (bash scripts/install-deps.sh valgrind)")
        return 77

    # Each check builds its own device in its own worker process (a process holds one device at a
    # time), so the slow valgrind start-ups overlap.
    checks = [("checks find a leak", check_leaky_program, ns.leaky)]
    checks += [(case[0], check_case, ns.binary, case) for case in CASES]
    failed = 0
    with concurrent.futures.ProcessPoolExecutor(len(checks), mp_context=multiprocessing.get_context("fork")) as pool:
        started = time.monotonic()
        futures = [pool.submit(check, program, ns.source_size, *rest) for _, check, program, *rest in checks]
        for (name, *_), future in zip(checks, futures):
            findings = future.result()
            verdict = "FAIL" if findings else "ok"
            print(f"{verdict:4} {name} ({time.monotonic() - started:.1f} s since start)")
            for finding in findings:
                print("     " + finding.replace("\n", "\n     "))
            failed += bool(findings)
    print(f"{len(checks) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
