#!/usr/bin/python3
"""Times the operator's `run` (tools/adb/ota-preflight-adb) against Android 4.4's adbd in the ARM machine
(tests/vm/adb_machine.py) and prints Markdown tables: every adb round trip of one run, the command's own
time beside them, the work a run cannot avoid, and `--all` over several machines against one machine's run.

    python3 bench/operator_bench.py [--rounds 5] [--machines 4] [--work DIR] [--base-port PORT]

Run as root (the machine's disk images need it) after `scripts/test-vm.sh` or `scripts/run-device.sh --adb`
prepared the machine (`--machine-dir`, default build/vm-machine) and the device runtime (`--build-dir`,
default build). It runs whatever tool the tree holds: `--all profile` and `--all build` as an operator
would (one build tree per machine, named by its serial; fixed ports keep the serials, so a second bench
only relinks), then rounds of:

  - one machine's `run` (preflight), with `--adb` naming a wrapper that logs each adb call's arguments
    and wall time: the round trips, their sum, and the rest, the command's own time;
  - the work a run cannot avoid, in plain adb calls on the same machine: one push of the binary, one
    shell that runs it as root with its output into a file, one pull of that file; the program's own
    time comes from the shell's `time` around it;
  - `--all run` on every machine.

Each round runs them in turn, alternating the order; ratios are taken within a round and the tables show
medians over the rounds. Nothing fails on a time: targets are printed as met or not. The bench fails only
when a run does not pass (every machine is the device the release describes).
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Dict, List, Sequence

_REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
for _path in ("tests/vm", "tools/simdevice", "tools/android"):
    sys.path.insert(0, os.path.join(_REPO, _path))

from adb_machine import AdbMachine  # noqa: E402
from operator_cycle import TOOL, write_release  # noqa: E402

# The adb client the tool runs, timed: one file per call in $ADB_BENCH_LOG_DIR holding its start, end,
# exit status, argument count and arguments, each ended by a NUL. bash's $EPOCHREALTIME costs no process;
# the wrapper's own start (a few milliseconds) is counted in each round trip.
WRAPPER = """#!/bin/bash
start=$EPOCHREALTIME
/usr/bin/adb "$@"
status=$?
printf '%s\\0' "$start" "$EPOCHREALTIME" "$status" "$#" "$@" >"$ADB_BENCH_LOG_DIR/$start-$$"
exit $status
"""

RUN_TARGET = 2.0  # a run against the work it cannot avoid
ALL_TARGET = 1.5  # --all over the machines against one machine's run


def log(message: str) -> None:
    print(f"operator-bench: {message}", file=sys.stderr, flush=True)


@dataclass
class Call:
    start: float
    seconds: float
    status: int
    args: List[str]

    @property
    def serial(self) -> str:
        return self.args[1] if len(self.args) > 1 and self.args[0] == "-s" else ""

    @property
    def label(self) -> str:
        """What the call did, with the parts that change from run to run (tokens, markers, ports) named."""
        words = self.args[2:] if self.serial else self.args
        text = " ".join(words)
        text = re.sub(r"opa[0-9a-f]{16}", "<marker>", text)
        text = re.sub(r"\d{10}-[0-9a-f]{16}", "<token>", text)
        # The command's temporary directories on the host (tempfile's names).
        text = re.sub(r"/\S*/ota-preflight-adb\.[A-Za-z0-9_]+/", "<host>/", text)
        text = text.replace(_REPO + "/", "")
        return text if len(text) <= 110 else text[:107] + "..."


def read_calls(directory: str) -> List[Call]:
    calls = []
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), "rb") as f:
            fields = f.read().split(b"\0")
        start, end, status, count = fields[:4]
        args = [a.decode("utf-8", "replace") for a in fields[4:4 + int(count)]]
        calls.append(Call(float(start), float(end) - float(start), int(status), args))
    return sorted(calls, key=lambda c: c.start)


@dataclass
class Timed:
    status: int
    output: str
    seconds: float
    calls: List[Call] = field(default_factory=list)


class Bench:
    def __init__(self, work: str, build_dir: str, env: Dict[str, str]):
        self.work, self.build_dir = work, build_dir
        self.wrapper = os.path.join(work, "adb-timed")
        with open(self.wrapper, "w", encoding="utf-8") as f:
            f.write(WRAPPER)
        os.chmod(self.wrapper, 0o755)
        self.release = os.path.join(work, "release.txt")
        write_release(self.release)
        self.reports = os.path.join(work, "reports")
        self.env = {k: v for k, v in env.items() if k != "DEVICE_BUILD_DIR"}
        self.env["BUILD_DIR"] = build_dir
        self.runs = 0

    def tool(self, *args: str, timeout: float = 1800.0) -> Timed:
        calls = os.path.join(self.work, "calls", str(self.runs))
        self.runs += 1
        os.makedirs(calls)
        env = dict(self.env, ADB_BENCH_LOG_DIR=calls)
        started = time.monotonic()
        # By its own first line (Debian's /usr/bin/python3), as an operator runs it, whichever Python runs this.
        done = subprocess.run([TOOL, "--adb", self.wrapper, *args], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=timeout)
        seconds = time.monotonic() - started
        return Timed(done.returncode, done.stdout.decode("utf-8", "replace"), seconds, read_calls(calls))

    def adb(self, *args: str) -> Timed:
        started = time.monotonic()
        done = subprocess.run(["adb", *args], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=600)
        return Timed(done.returncode, done.stdout.decode("utf-8", "replace"), time.monotonic() - started)


def checked(what: str, result: Timed, status: int = 0) -> Timed:
    if result.status != status:
        raise SystemExit(f"operator-bench: {what} exited {result.status}, not {status}:\n{result.output}")
    return result


def built_binary(output: str, serial: str) -> str:
    """The binary `--all build` made for `serial`, from the "binary    PATH (N bytes)" line under the device's
    "== SERIAL" heading."""
    section = output.split(f"== {serial}\n", 1)[-1]
    match = re.search(r"^binary +(\S+) \(", section, re.MULTILINE)
    if not match:
        raise SystemExit(f"operator-bench: no binary line for {serial} in the build's output:\n{output}")
    return match.group(1)


# The program as the run starts it: root, standard input /dev/null, each output into a file; the shell's
# `time` reports the program's own wall time on standard error, which adb's terminal brings back.
FLOOR_DIR = "/data/local/tmp/ota-preflight-bench"


def floor_round(bench: Bench, serial: str, binary: str) -> Dict[str, float]:
    program = f"{FLOOR_DIR}/ota-preflight"
    checked("creating the floor's directory", bench.adb("-s", serial, "shell", f"mkdir -p {FLOOR_DIR}"))
    push = checked("the floor's push", bench.adb("-s", serial, "push", binary, program))
    shell = checked("the floor's shell", bench.adb(
        "-s", serial, "shell", f"chmod 0700 {program} && time {program} </dev/null >{FLOOR_DIR}/stdout "
                               f"2>{FLOOR_DIR}/stderr; echo $? >{FLOOR_DIR}/status"))
    real = re.search(r"(\d+)m([\d.]+)s real", shell.output)
    if not real:
        raise SystemExit(f"operator-bench: no time in the floor's shell output: {shell.output!r}")
    local = os.path.join(bench.work, "floor-stdout")
    pull = checked("the floor's pull", bench.adb("-s", serial, "pull", f"{FLOOR_DIR}/stdout", local))
    status = checked("reading the floor's status", bench.adb("-s", serial, "shell", f"cat {FLOOR_DIR}/status"))
    if status.output.strip() != "0":
        raise SystemExit(f"operator-bench: the program exited {status.output.strip()!r} in the floor's shell")
    checked("removing the floor's directory", bench.adb("-s", serial, "shell", f"rm -r {FLOOR_DIR}"))
    return {"push": push.seconds, "shell": shell.seconds, "pull": pull.seconds,
            "program": int(real.group(1)) * 60 + float(real.group(2))}


def median(values: Sequence[float]) -> float:
    return statistics.median(values)


def port_free(port: int) -> bool:
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def tool_version() -> str:
    head = subprocess.run(["git", "-C", _REPO, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout.strip() or "unknown"
    dirty = subprocess.run(["git", "-C", _REPO, "status", "--porcelain", "--", "tools/adb"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True).stdout.strip()
    digest = hashlib.sha256()
    adb_dir = os.path.join(_REPO, "tools", "adb")
    for name in sorted(os.listdir(adb_dir)):
        path = os.path.join(adb_dir, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                digest.update(name.encode() + b"\0" + f.read())
    return f"commit {head}{' with changes in tools/adb' if dirty else ''}, tools/adb sha256 {digest.hexdigest()[:12]}"


def round_trip_table(runs: List[Timed]) -> List[str]:
    """Each adb call of one run, in order, with its median over the runs (when every run made the same
    calls; otherwise the calls of the run whose time is the median)."""
    labels = [[c.label for c in r.calls] for r in runs]
    same = all(x == labels[0] for x in labels)
    chosen = runs if same else [sorted(runs, key=lambda r: r.seconds)[len(runs) // 2]]
    lines = ["| # | adb call | seconds |", "|---|---|---|"]
    for n, label in enumerate(labels[0] if same else [c.label for c in chosen[0].calls]):
        seconds = median([r.calls[n].seconds for r in chosen])
        shown = label.replace("|", "\\|")
        lines.append(f"| {n + 1} | `{shown}` | {seconds:.3f} |")
    if not same:
        lines.append("")
        lines.append("(the runs made different calls: the run with the median time is shown)")
    return lines


def main(argv: Sequence[str] = ()) -> int:
    parser = argparse.ArgumentParser(prog="operator_bench.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--machine-dir", default=os.path.join(_REPO, "build", "vm-machine"))
    parser.add_argument("--build-dir", default=os.path.join(_REPO, "build"))
    parser.add_argument("--work", default=os.path.join(_REPO, "build", "operator-bench"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--machines", type=int, default=4)
    parser.add_argument("--base-port", type=int, default=45450,
                        help="the host ports of the machines' adbd are this and the next ones; fixed ports keep the "
                             "serials, and so the build trees, from one bench to the next")
    ns = parser.parse_args(argv or None)
    if os.geteuid() != 0:
        raise SystemExit("operator-bench: run as root (the machine's disk images need it)")
    if not os.path.exists(os.path.join(ns.machine_dir, "machine.json")):
        raise SystemExit(f"operator-bench: no machine in {ns.machine_dir}: run python3 tests/vm/machine.py prepare "
                         f"{ns.machine_dir}")
    ports = [ns.base_port + n for n in range(ns.machines)]
    taken = [p for p in ports if not port_free(p)]
    if taken:
        raise SystemExit(f"operator-bench: port {taken[0]} is in use: give another --base-port")
    shutil.rmtree(ns.work, ignore_errors=True)
    os.makedirs(ns.work)
    build_dir = os.path.abspath(ns.build_dir)

    with contextlib.ExitStack() as stack:
        first = stack.enter_context(AdbMachine(os.path.join(ns.work, "machine-0"), ns.machine_dir, port=ports[0]))
        devices = [first] + [stack.enter_context(AdbMachine(os.path.join(ns.work, f"machine-{n}"), ns.machine_dir,
                                                            port=port, env=first.env))
                             for n, port in enumerate(ports[1:], 1)]
        log(f"{len(devices)} machines up: {', '.join(d.serial for d in devices)}")
        bench = Bench(ns.work, build_dir, first.env)
        serial = devices[0].serial
        checked("--all profile", bench.tool("--all", "profile", "--release", bench.release))
        log("building one tree per machine (a relink when the trees exist)")
        built = checked("--all build", bench.tool("--all", "build"))
        binary = built_binary(built.output, serial)

        single: List[Timed] = []
        everywhere: List[Timed] = []
        floors: List[Dict[str, float]] = []
        for r in range(ns.rounds):
            log(f"round {r + 1} of {ns.rounds}")
            steps = [lambda: single.append(checked("run", bench.tool("-s", serial, "run", "--reports", bench.reports))),
                     lambda: floors.append(floor_round(bench, serial, binary)),
                     lambda: everywhere.append(checked("--all run", bench.tool("--all", "run", "--reports",
                                                                               bench.reports)))]
            for step in steps if r % 2 == 0 else reversed(steps):
                step()

    trips = [sum(c.seconds for c in r.calls) for r in single]
    own = [r.seconds - t for r, t in zip(single, trips)]
    floor = [f["push"] + f["shell"] + f["pull"] for f in floors]
    run_ratio = median([r.seconds / f for r, f in zip(single, floor)])
    all_ratio = median([a.seconds / s.seconds for a, s in zip(everywhere, single)])
    out = [f"Tool: {tool_version()}; {ns.rounds} rounds; machines: Android 4.4's adbd on Android's 3.10 kernel "
           f"(qemu-system-arm, one CPU each, no accelerator); host load average "
           f"{os.getloadavg()[0]:.1f} at the end.", ""]
    out.append(f"One `run` (preflight) on one machine: {median([r.seconds for r in single]):.2f} s, "
               f"{len(single[0].calls)} adb calls taking {median(trips):.2f} s, the command's own time "
               f"{median(own):.2f} s (medians).")
    out.append("")
    out += round_trip_table(single)
    out.append("")
    out += ["| the work a run cannot avoid | seconds |", "|---|---|"]
    for name, what in (("push", "one push of the binary"), ("shell", "one shell running it as root, output to files"),
                       ("pull", "one pull of its output"), ("program", "  of which the program itself (`time`)")):
        out.append(f"| {what} | {median([f[name] for f in floors]):.3f} |")
    out.append(f"| together | {median(floor):.3f} |")
    out.append("")
    out += ["| ratio | median | target |", "|---|---|---|"]
    out.append(f"| `run` / the work it cannot avoid | {run_ratio:.2f} | ≤ {RUN_TARGET} "
               f"({'met' if run_ratio <= RUN_TARGET else 'not met'}) |")
    all_met = "met" if all_ratio <= ALL_TARGET else "not met"
    out.append(f"| `--all run` on {len(ports)} machines ({median([a.seconds for a in everywhere]):.2f} s) / one "
               f"machine's `run` | {all_ratio:.2f} | ≤ {ALL_TARGET} ({all_met}) |")
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
