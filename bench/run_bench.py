#!/usr/bin/python3
"""Runs every benchmark of ota-preflight and prints one table (Markdown).

Run through scripts/bench.sh, which builds the variants this driver expects under --build-root:

  bench-shared-1k   BoringSSL, shared linking (the default build), source executable of 1 KiB
  bench-shared-40m  the same, source executable of 41,943,039 bytes
  bench-static-1k   OpenSSL 3 libcrypto.a, one static-pie executable, the device-like link
                    (PREFLIGHT_STATIC=full)
  bench-static-40m  the same, 41,943,039-byte source

Every figure is measured side by side with the figure it is compared with, in rounds: each
round runs all commands of a group once more (alternating their order), a ratio is taken per
round from the medians of that round, and the table shows the median over the rounds. On a
machine that other jobs share, the load moves between rounds but hardly within one.

Whole runs happen on one simulated device (tools/simdevice), whose guarded files are switched
between 1 KiB and 41,943,039 bytes; "--store-fixture" runs once on the device's tmpfs and once
with a real ext4 file system (a loop device) mounted on /data, where every fsync reaches a disk.

Nothing here fails on a time: targets are printed as met or not met. The driver fails only when
a program does not do what is measured (wrong digest, refused run).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Dict, List, Optional, Sequence, Tuple

_REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(_REPO, "tools", "simdevice"))

import simdevice as sd  # noqa: E402

KIB = 1024
LARGE = sd.MAX_SOURCE_SIZE  # 41,943,039 bytes: the largest file the snapshot accepts
HASH_SIZES = [KIB, 1024 * KIB, 16 * 1024 * KIB, LARGE]
# A preflight run hashes the source twice (first and final inspection) and the two others once.
FOUR_HASHES = [sd.SOURCE_PATH, sd.ALERTMANAGER_PATH, sd.PREINSTALL_PATH, sd.SOURCE_PATH]
INTENT_PATH = sd.PRIVATE_PARENT + "/store-fixture.intent.v1"

# The link variants the product ships, the ones docs/performance.md reports: the default build and the
# static device-like link.
LINK_VARIANTS = [
    ("shared", "BoringSSL, all shared (default)"),
    ("static", "OpenSSL 3 libcrypto.a, static-pie, packed relocations"),
]
VARIANTS = [v for v, _ in LINK_VARIANTS]


def log(message: str) -> None:
    print(f"bench: {message}", file=sys.stderr, flush=True)


def median(values: Sequence[float]) -> float:
    return statistics.median(values)


def size_label(size: int) -> str:
    if size == LARGE:
        return "41,943,039 B"
    if size % (1024 * KIB) == 0:
        return f"{size // (1024 * KIB)} MiB"
    return f"{size // KIB} KiB"


def filler(tag: str, size: int) -> bytes:
    """`size` bytes, fixed for a tag and a size (content does not change hashing speed)."""
    return hashlib.shake_256(tag.encode()).digest(size)


# ---------------------------------------------------------------------------------------------
# hyperfine


def run_hyperfine(commands: Sequence[Tuple[str, str]], runs: int, warmup: int, export: str,
                  runner, prepare: Optional[str] = None) -> Dict[str, dict]:
    """Times each (name, command line) with hyperfine, no shell. Returns name -> {"times": wall
    seconds of every run, "cpu": mean user + system seconds}. `runner(argv)` runs hyperfine (on
    the host or in the device) and returns the text of the JSON file it wrote at `export`."""
    argv = ["/usr/bin/hyperfine", "-N", "--style", "none", "--warmup", str(warmup), "--runs", str(runs),
            "--export-json", export]
    if prepare:
        argv += ["--prepare", prepare]
    for name, command in commands:
        argv += ["--command-name", name, command]
    results = json.loads(runner(argv))["results"]
    return {r["command"]: {"times": r["times"], "cpu": r["user"] + r["system"]} for r in results}


class Rounds:
    """Times of several commands gathered over rounds, each round side by side."""

    def __init__(self) -> None:
        self.per_round: List[Dict[str, float]] = []  # name -> median wall time of that round
        self.cpu_per_round: List[Dict[str, float]] = []  # name -> mean CPU time of that round
        self.pooled: Dict[str, List[float]] = {}

    def add(self, results: Dict[str, dict]) -> None:
        """Adds one round: name -> {"times": [...]} and optionally "cpu" (seconds)."""
        self.per_round.append({name: median(r["times"]) for name, r in results.items()})
        if all("cpu" in r for r in results.values()):
            self.cpu_per_round.append({name: r["cpu"] for name, r in results.items()})
        for name, r in results.items():
            self.pooled.setdefault(name, []).extend(r["times"])

    def time(self, name: str) -> float:
        return median(self.pooled[name])

    def ratio(self, name: str, reference: str) -> float:
        return median([r[name] / r[reference] for r in self.per_round])

    def cpu_ratio(self, name: str, reference: str) -> float:
        return median([r[name] / r[reference] for r in self.cpu_per_round])


def cross_ratio(a: Rounds, name: str, b: Rounds, reference: str, cpu: bool = False) -> float:
    """Ratio between two groups measured in the same rounds, one after the other."""
    pairs = zip(a.cpu_per_round, b.cpu_per_round) if cpu else zip(a.per_round, b.per_round)
    return median([x[name] / y[reference] for x, y in pairs])


def alternate(commands: List[Tuple[str, str]], round_index: int) -> List[Tuple[str, str]]:
    # The first command of a hyperfine run tends to meet a different machine state than the
    # last; alternating the order keeps that from favouring one side of a ratio.
    return commands if round_index % 2 == 0 else list(reversed(commands))


# ---------------------------------------------------------------------------------------------
# Hash throughput: Google Benchmark in process, hyperfine for the processes.


def ensure_data_files(directory: str) -> None:
    os.makedirs(directory, exist_ok=True)
    for size in HASH_SIZES:
        path = os.path.join(directory, str(size))
        if os.path.exists(path) and os.path.getsize(path) == size:
            continue
        with open(path + ".tmp", "wb") as f:
            f.write(filler(f"hash data {size}", size))
        os.replace(path + ".tmp", path)
    # Only the files named by a size are read; stale ones from another size list are removed.
    for name in os.listdir(directory):
        if name.isdigit() and int(name) not in HASH_SIZES:
            os.unlink(os.path.join(directory, name))


def run_google_benchmark(binary: str, data_dir: str, repetitions: int, min_time: float) -> Dict[str, dict]:
    """name ("inspect_file/1024") -> {"times": wall seconds per call, one per repetition}."""
    out = subprocess.run(
        [binary, f"--data-dir={data_dir}", f"--benchmark_repetitions={repetitions}",
         "--benchmark_enable_random_interleaving=true", f"--benchmark_min_time={min_time}",
         "--benchmark_format=json"],
        check=True, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL).stdout
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    times: Dict[str, dict] = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name = b["run_name"].removesuffix("/real_time")
        times.setdefault(name, {"times": []})["times"].append(b["real_time"] * scale[b["time_unit"]])
    return times


def host_runner(export: str):
    def run(argv: List[str]) -> str:
        # hyperfine's advice about outliers would interleave with the table; only a failure is shown.
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if result.returncode != 0:
            raise RuntimeError(f"hyperfine failed ({result.returncode}): {result.stderr.decode(errors='replace')}")
        with open(export, encoding="utf-8") as f:
            return f.read()
    return run


def measure_hash_throughput(builds: Dict[str, str], data_dir: str, rounds: int, scratch: str) -> dict:
    in_process = {v: Rounds() for v in VARIANTS}
    processes = {size: Rounds() for size in HASH_SIZES}
    export = os.path.join(scratch, "hyperfine-host.json")
    runner = host_runner(export)
    bare = os.path.join(builds["shared-1k"], "ota-bench-bare-hash")
    for r in range(rounds):
        log(f"hash throughput, round {r + 1} of {rounds}")
        for variant in VARIANTS:
            gbench = os.path.join(builds[f"{variant}-1k"], "ota-bench-hash")
            in_process[variant].add(run_google_benchmark(gbench, data_dir, repetitions=3, min_time=0.1))
        for size in HASH_SIZES:
            path = os.path.join(data_dir, str(size))
            commands = [("openssl", f"/usr/bin/openssl dgst -sha256 {path}"),
                        ("sha256sum", f"/usr/bin/sha256sum {path}"),
                        ("bare", f"{bare} {path}")]
            runs = 30 if size <= 1024 * KIB else 8
            processes[size].add(run_hyperfine(alternate(commands, r), runs, 2, export, runner))
    return {"in_process": in_process, "processes": processes}


# ---------------------------------------------------------------------------------------------
# The simulated device.


class Device:
    """A simulated device with every build variant installed under /bench/<build>/."""

    def __init__(self, builds: Dict[str, str], scratch: str):
        self.builds = builds
        self.scratch = scratch
        self.dev = sd.SimDevice(source_size=KIB)
        self.ext4_image = os.path.join(scratch, "data-ext4.img")
        self.ext4_mounted = False

    def __enter__(self) -> "Device":
        self.dev.build()
        try:
            self.dev.mkdir("/tmp", 0o1777)
            self.dev.mkdir("/bench", 0o755)
            for build, directory in self.builds.items():
                self.dev.mkdir(f"/bench/{build}", 0o755)
                for name in ("ota-preflight", "ota-bench-bare-hash"):
                    with open(os.path.join(directory, name), "rb") as f:
                        self.dev.write_file(f"/bench/{build}/{name}", f.read(), 0o755)
        except BaseException:
            self.dev.close()
            raise
        return self

    def __exit__(self, *exc) -> None:
        try:
            if self.ext4_mounted:
                self.unmount_ext4()
        finally:
            self.dev.close()

    def set_guarded_size(self, size: int) -> None:
        """Source executable as the profile of that size expects; the other two of the same size."""
        self.dev.write_file(sd.SOURCE_PATH, sd.source_content(size), 0o700)
        self.dev.write_file(sd.ALERTMANAGER_PATH, filler("alertmanager", size), 0o755)
        self.dev.write_file(sd.PREINSTALL_PATH, filler("preinstall.sh", size), 0o755)

    def run(self, argv: List[str]) -> sd.RunResult:
        return self.dev.run(argv, timeout=900)

    def hyperfine(self, commands, runs: int, warmup: int, prepare: Optional[str] = None) -> Dict[str, dict]:
        def runner(argv: List[str]) -> str:
            result = self.run(argv)
            if result.status != 0:
                raise RuntimeError(f"hyperfine failed in the device ({result.status}): "
                                   f"{result.stderr.decode(errors='replace')}")
            return self.dev.read_file("/tmp/hyperfine.json").decode()
        return run_hyperfine(commands, runs, warmup, "/tmp/hyperfine.json", runner, prepare)

    def check_report(self, argv: List[str], fixture: bool = False) -> None:
        """One run must end in a "passed" report, or the figures would time a rejection."""
        if fixture:
            self.remove_intent()
        result = self.run(argv)
        report = json.loads(result.stdout) if result.stdout.strip() else {}
        ok = result.status == 0 and report.get("status") == "passed"
        if fixture:
            ok = ok and report.get("fixture_removed") is True
        if not ok:
            raise RuntimeError(f"{' '.join(argv)} did not pass on the simulated device (status {result.status}): "
                               f"{result.stdout.decode(errors='replace')[:400]}")

    def remove_intent(self) -> None:
        path = self.dev.host_path(INTENT_PATH)
        if os.path.exists(path):
            os.unlink(path)

    def mount_ext4(self) -> None:
        if not os.path.exists(self.ext4_image):
            with open(self.ext4_image, "wb") as f:
                f.truncate(64 * 1024 * 1024)
            subprocess.run(["mkfs.ext4", "-q", "-F", self.ext4_image], check=True, stdin=subprocess.DEVNULL)
        data = self.dev.host_path("/data")
        # The device's own /data (tmpfs) stays underneath and comes back with the unmount.
        subprocess.run(["mount", "-t", "ext4", "-o", "loop", self.ext4_image, data], check=True)
        self.ext4_mounted = True
        os.chmod(data, 0o771)
        if not self.dev.exists(sd.PRIVATE_PARENT):
            self.dev.mkdir(sd.PRIVATE_PARENT, 0o700)

    def unmount_ext4(self) -> None:
        subprocess.run(["umount", self.dev.host_path("/data")], check=True)
        self.ext4_mounted = False

    def resource_usage(self, program: str, repeats: int = 3) -> Dict[str, List[int]]:
        """Peak RSS (KiB) and minor page faults of `repeats` runs. Address space randomisation is
        turned off for them (setarch -R): with it, runs of one build differ by up to about 150 KiB
        as mappings land on different alignments, which would hide a real difference that size."""
        usage: Dict[str, List[int]] = {"rss": [], "faults": []}
        for _ in range(repeats):
            result = self.run(["/usr/bin/setarch", "-R", "/usr/bin/time", "-v", program])
            rss = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", result.stderr)
            faults = re.search(rb"Minor \(reclaiming a frame\) page faults: (\d+)", result.stderr)
            if result.status != 0 or not rss or not faults:
                raise RuntimeError(f"/usr/bin/time -v {program} failed: {result.stderr.decode(errors='replace')}")
            usage["rss"].append(int(rss.group(1)))
            usage["faults"].append(int(faults.group(1)))
        return usage

    def syscalls(self, argv: List[str]) -> Dict[str, int]:
        result = self.run(["/usr/bin/strace", "-f", "-c", "-U", "name,calls", "-o", "/tmp/strace.txt", *argv])
        if result.status != 0:
            raise RuntimeError(f"strace {' '.join(argv)} failed: {result.stdout[:300]!r} {result.stderr[:300]!r}")
        counts = {}
        for line in self.dev.read_file("/tmp/strace.txt").decode().splitlines():
            fields = line.split()
            if len(fields) == 2 and fields[1].isdigit():
                counts[fields[0]] = int(fields[1])
        return counts


def program(build: str, name: str = "ota-preflight") -> str:
    return f"/bench/{build}/{name}"


def measure_device(builds: Dict[str, str], rounds: int, scratch: str) -> dict:
    out: dict = {}
    with Device(builds, scratch) as device:
        device.set_guarded_size(KIB)
        four_small = " ".join(FOUR_HASHES)
        for variant in VARIANTS:
            device.check_report([program(f"{variant}-1k")])

        log("start-up: 1 KiB files")
        startup = [("/bin/true", "/bin/true")]
        startup += [(f"preflight {v}", program(f"{v}-1k")) for v in VARIANTS]
        startup += [("bare shared", f"{program('shared-1k', 'ota-bench-bare-hash')} {four_small}"),
                    ("bare static", f"{program('static-1k', 'ota-bench-bare-hash')} {four_small}"),
                    ("openssl", f"/usr/bin/openssl dgst -sha256 {four_small}")]
        out["startup"] = Rounds()
        # Runs of a few milliseconds are the most exposed to other jobs: more, shorter rounds.
        for r in range(3 * rounds):
            out["startup"].add(device.hyperfine(alternate(startup, r), runs=30, warmup=5))

        log("store fixture: tmpfs and ext4")
        for variant in VARIANTS:
            device.check_report([program(f"{variant}-1k"), "--store-fixture"], fixture=True)
        prepare = f"/usr/bin/rm -f {INTENT_PATH}"
        fixture = [(f"preflight {v}", program(f"{v}-1k")) for v in VARIANTS]
        fixture += [(f"fixture {v}", f"{program(f'{v}-1k')} --store-fixture") for v in VARIANTS]
        out["fixture_tmpfs"] = Rounds()
        out["fixture_ext4"] = Rounds()
        for r in range(rounds):
            out["fixture_tmpfs"].add(device.hyperfine(alternate(fixture, r), runs=20, warmup=2, prepare=prepare))
            device.mount_ext4()
            try:
                if r == 0:
                    device.check_report([program("shared-1k"), "--store-fixture"], fixture=True)
                out["fixture_ext4"].add(device.hyperfine(alternate(fixture, r), runs=20, warmup=2, prepare=prepare))
            finally:
                device.unmount_ext4()

        log("memory, page faults and system calls: 1 KiB files")
        usage = {}
        calls = {}
        startup_cost = {}
        for name, argv in [("/bin/true", ["/bin/true"])] + [(v, [program(f"{v}-1k")]) for v in VARIANTS]:
            startup_cost[name] = {**device.resource_usage(argv[0]), "calls": device.syscalls(argv)["total"]}
        for variant in VARIANTS:
            usage[(variant, "1k")] = startup_cost[variant]
            calls[f"preflight 1 KiB, {variant}"] = device.syscalls([program(f"{variant}-1k")])
        device.remove_intent()
        calls["store-fixture 1 KiB (tmpfs), shared"] = device.syscalls([program("shared-1k"), "--store-fixture"])

        log("whole runs: 41,943,039-byte files")
        device.set_guarded_size(LARGE)
        for variant in VARIANTS:
            device.check_report([program(f"{variant}-40m")])
        four_large = " ".join(FOUR_HASHES)
        large = [(f"preflight {v}", program(f"{v}-40m")) for v in VARIANTS]
        large += [(f"bare {v}", f"{program(f'{v}-40m', 'ota-bench-bare-hash')} {four_large}") for v in VARIANTS]
        large += [("openssl", f"/usr/bin/openssl dgst -sha256 {four_large}"),
                  ("sha256sum", f"/usr/bin/sha256sum {four_large}")]
        out["large"] = Rounds()
        for r in range(2 * rounds):
            out["large"].add(device.hyperfine(alternate(large, r), runs=5, warmup=1))

        log("memory and system calls: 41,943,039-byte files")
        for variant in VARIANTS:
            usage[(variant, "40m")] = device.resource_usage(program(f"{variant}-40m"))
        calls["preflight 40 MiB, shared"] = device.syscalls([program("shared-40m")])
        out["usage"] = usage
        out["startup_cost"] = startup_cost
        out["syscalls"] = calls
    return out


# ---------------------------------------------------------------------------------------------
# The table.

CRYPTO = {"shared": "BoringSSL, shared", "static": "OpenSSL 3, static-pie"}


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.2f}"


def mbps(size: int, seconds: float) -> str:
    value = size / seconds / 1e6
    return f"{value:.0f}" if value >= 100 else f"{value:.1f}" if value >= 10 else f"{value:.2f}"


def verdict(value: float, limit: float) -> str:
    return "met" if value <= limit else "NOT met"


def table(header: List[str], rows: List[List[str]]) -> str:
    widths = [max(len(str(c)) for c in col) for col in zip(header, *rows)]

    def line(cells):
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    return "\n".join([line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|"] + [line(r) for r in rows])


def machine_line(load_before, load_after, rounds: int) -> str:
    cpu = "unknown CPU"
    with open("/proc/cpuinfo", encoding="utf-8") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    versions = []
    for argv in (["/usr/bin/hyperfine", "--version"], ["/usr/bin/openssl", "version"]):
        versions.append(subprocess.run(argv, stdout=subprocess.PIPE, text=True).stdout.split("(")[0].strip())
    return (f"Machine: {cpu}, {os.cpu_count()} CPUs, Linux {platform.release()}; {', '.join(versions)}; "
            f"--rounds {rounds}. Load average (1/5/15 min) before: "
            f"{' '.join(f'{x:.2f}' for x in load_before)}; after: {' '.join(f'{x:.2f}' for x in load_after)}.")


def inspect_vs_openssl(hashing: dict, variant: str, size: int) -> float:
    """An in-process inspectFile call against a whole openssl process, round by round."""
    return cross_ratio(hashing["in_process"][variant], f"inspect_file/{size}", hashing["processes"][size], "openssl")


def render_hashing(hashing: dict) -> List[str]:
    ip = hashing["in_process"]
    pr = hashing["processes"]
    rows = []
    crypto = {"shared": "BoringSSL", "static": "OpenSSL 3"}
    for variant in VARIANTS:
        for name, label in (("bare_read_hash", "bare 16 KiB read+hash loop"), ("inspect_file", "inspectFile"),
                            ("stable_file_sha256_hex", "stableFileSha256Hex")):
            rows.append([f"{label} ({crypto[variant]}), MB/s"] +
                        [mbps(s, ip[variant].time(f"{name}/{s}")) for s in HASH_SIZES])
    for name, label in (("openssl", "openssl dgst -sha256"), ("sha256sum", "sha256sum"),
                        ("bare", "bare loop program (BoringSSL)")):
        rows.append([f"{label}, process, MB/s"] + [mbps(s, pr[s].time(name)) for s in HASH_SIZES])
    for variant in VARIANTS:
        rows.append([f"inspectFile / bare loop ({crypto[variant]})"] +
                    [f"{ip[variant].ratio(f'inspect_file/{s}', f'bare_read_hash/{s}'):.3f}" for s in HASH_SIZES])
        rows.append([f"stableFileSha256Hex / bare loop ({crypto[variant]})"] +
                    [f"{ip[variant].ratio(f'stable_file_sha256_hex/{s}', f'bare_read_hash/{s}'):.3f}"
                     for s in HASH_SIZES])
    for variant in VARIANTS:
        rows.append([f"inspectFile ({crypto[variant]}) / openssl dgst process"] +
                    [f"{inspect_vs_openssl(hashing, variant, s):.3f}" for s in HASH_SIZES])
    return ["Hash throughput, page cache warm. In process: Google Benchmark, wall time per call, 3 interleaved "
            "repetitions per round. Process: hyperfine, the whole process with its start-up (which is all of "
            "it at 1 KiB). MB = 10^6 bytes; ratios are of times, lower is faster.",
            "",
            table(["measure"] + [size_label(s) for s in HASH_SIZES], rows)]


def render_whole_runs(device: dict) -> List[str]:
    st = device["startup"]
    fx_t = device["fixture_tmpfs"]
    fx_e = device["fixture_ext4"]
    lg = device["large"]
    rows = [["/bin/true", ms(st.time("/bin/true")), "1.00", "1.00", "/bin/true"]]
    for variant, label in LINK_VARIANTS:
        name = f"preflight {variant}"
        rows.append([f"preflight, 3 x 1 KiB: {label}", ms(st.time(name)), f"{st.ratio(name, '/bin/true'):.2f}",
                     f"{st.cpu_ratio(name, '/bin/true'):.2f}", "/bin/true"])
    for name, label in (("bare shared", f"bare loop, the 4 hashes of 1 KiB ({CRYPTO['shared']})"),
                        ("bare static", f"bare loop, the 4 hashes of 1 KiB ({CRYPTO['static']})"),
                        ("openssl", "openssl dgst -sha256, the same 4 files")):
        rows.append([label, ms(st.time(name)), f"{st.ratio(name, '/bin/true'):.2f}",
                     f"{st.cpu_ratio(name, '/bin/true'):.2f}", "/bin/true"])
    for variant in VARIANTS:
        name, bare = f"preflight {variant}", f"bare {variant}"
        rows.append([f"preflight, 3 x 41,943,039 B ({CRYPTO[variant]})", ms(lg.time(name)),
                     f"{lg.ratio(name, bare):.3f}", f"{lg.cpu_ratio(name, bare):.3f}",
                     "bare loop, same 4 hashes, same build"])
    for variant in VARIANTS:
        name = f"bare {variant}"
        rows.append([f"bare loop, the same 4 hashes ({CRYPTO[variant]})", ms(lg.time(name)),
                     f"{lg.ratio(name, 'openssl'):.3f}", f"{lg.cpu_ratio(name, 'openssl'):.3f}", "openssl dgst"])
    rows.append(["openssl dgst -sha256, the same 4 files", ms(lg.time("openssl")), "1.000", "1.000", "openssl dgst"])
    rows.append(["sha256sum, the same 4 files", ms(lg.time("sha256sum")), f"{lg.ratio('sha256sum', 'openssl'):.3f}",
                 f"{lg.cpu_ratio('sha256sum', 'openssl'):.3f}", "openssl dgst"])
    for variant in VARIANTS:
        name, reference = f"fixture {variant}", f"preflight {variant}"
        rows.append([f"--store-fixture, 3 x 1 KiB, /data on tmpfs ({CRYPTO[variant]})", ms(fx_t.time(name)),
                     f"{fx_t.ratio(name, reference):.2f}", f"{fx_t.cpu_ratio(name, reference):.2f}",
                     "preflight, same build"])
        rows.append([f"--store-fixture, 3 x 1 KiB, /data on ext4, loop device ({CRYPTO[variant]})",
                     ms(fx_e.time(name)), f"{cross_ratio(fx_e, name, fx_t, name):.2f}",
                     f"{cross_ratio(fx_e, name, fx_t, name, cpu=True):.2f}", "the same on tmpfs"])
    return ["Whole runs on the simulated device (hyperfine -N). Median wall time; ratio = median over rounds of "
            "the ratio of that round's medians (wall), or of its mean user+system times (CPU).",
            "",
            table(["run", "median ms", "ratio wall", "ratio CPU", "against"], rows)]


def rss_growth(usage: dict, variant: str) -> int:
    return median(usage[(variant, "40m")]["rss"]) - median(usage[(variant, "1k")]["rss"])


def spread(values: List[int]) -> str:
    low, high = min(values), max(values)
    return str(low) if low == high else f"{median(values):.0f} ({low}-{high})"


def render_memory(device: dict) -> List[str]:
    usage = device["usage"]
    rows = [[CRYPTO[v], spread(usage[(v, "1k")]["rss"]), spread(usage[(v, "40m")]["rss"]),
             f"{rss_growth(usage, v):.0f}"] for v in VARIANTS]
    return ["Peak RSS of a preflight run in KiB (/usr/bin/time -v, median of 3 runs (range), address space "
            "randomisation off so that equal work gives equal figures; what still varies is how much of the "
            "shared libraries the kernel maps around each fault from the page cache).",
            "",
            table(["build", "3 x 1 KiB", "3 x 41,943,039 B", "growth"], rows)]


def render_startup_cost(device: dict, builds: Dict[str, str]) -> List[str]:
    """The parts of start-up that do not depend on the machine's load."""
    cost = device["startup_cost"]
    rows = [["/bin/true", str(os.path.getsize("/bin/true")), spread(cost["/bin/true"]["faults"]),
             str(cost["/bin/true"]["calls"]), spread(cost["/bin/true"]["rss"])]]
    for variant, label in LINK_VARIANTS:
        size = os.path.getsize(os.path.join(builds[f"{variant}-1k"], "ota-preflight"))
        rows.append([f"preflight, 3 x 1 KiB: {label}", str(size), spread(cost[variant]["faults"]),
                     str(cost[variant]["calls"]), spread(cost[variant]["rss"])])
    return ["Start-up cost by link mode, independent of load (3 runs, address space randomisation off).",
            "",
            table(["run", "executable bytes", "minor page faults", "system calls", "peak RSS KiB"], rows)]


def render_syscalls(device: dict) -> List[str]:
    calls = device["syscalls"]
    runs = list(calls)
    names = sorted({n for c in calls.values() for n in c if n != "total"},
                   key=lambda n: (-max(c.get(n, 0) for c in calls.values()), n))
    rows = [[n] + [str(calls[r].get(n, "")) for r in runs] for n in names]
    rows.append(["total"] + [str(calls[r].get("total", sum(calls[r].values()))) for r in runs])
    return ["System calls per run by kind (strace -f -c), the dynamic loader's included.",
            "",
            table(["system call"] + runs, rows)]


def render_targets(hashing: dict, device: dict) -> List[str]:
    ip = hashing["in_process"]
    st = device["startup"]
    lg = device["large"]
    rows = []
    for variant in VARIANTS:
        ratio = ip[variant].ratio(f"inspect_file/{LARGE}", f"bare_read_hash/{LARGE}")
        rows.append([f"inspectFile, 41,943,039 B, / bare loop ({CRYPTO[variant]})", f"{ratio:.3f}", "<= 1.05",
                     verdict(ratio, 1.05)])
    for variant in VARIANTS:
        ratio = inspect_vs_openssl(hashing, variant, LARGE)
        rows.append([f"inspectFile, 41,943,039 B, / openssl dgst -sha256 ({CRYPTO[variant]})", f"{ratio:.3f}",
                     "<= 0.90", verdict(ratio, 0.90)])
    for variant in VARIANTS:
        ratio = lg.ratio(f"preflight {variant}", f"bare {variant}")
        rows.append([f"preflight 3 x 40 MiB / bare loop, 4 hashes ({CRYPTO[variant]})", f"{ratio:.3f}", "<= 1.10",
                     verdict(ratio, 1.10)])
    for variant in VARIANTS:
        growth = rss_growth(device["usage"], variant)
        rows.append([f"peak RSS growth, 1 KiB to 40 MiB files ({CRYPTO[variant]})", f"{growth:.0f} KiB",
                     "< 256 KiB", verdict(growth, 255)])
    for variant, label in LINK_VARIANTS:
        ratio = st.ratio(f"preflight {variant}", "/bin/true")
        rows.append([f"preflight 3 x 1 KiB / /bin/true, wall ({label})", f"{ratio:.2f}", "<= 1.5",
                     verdict(ratio, 1.5)])
    return ["Targets.", "", table(["target", "figure", "limit", "result"], rows)]


def render(hashing: dict, device: dict, builds: Dict[str, str], machine: str) -> str:
    parts = [machine, ""]
    for section in (render_targets(hashing, device), render_hashing(hashing), render_whole_runs(device),
                    render_startup_cost(device, builds), render_memory(device), render_syscalls(device)):
        parts += section + [""]
    return "\n".join(parts)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-root", required=True, help="directory holding the bench-* build directories")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of side-by-side measurements (default 3)")
    parser.add_argument("--output", help="also write the table to this file")
    ns = parser.parse_args(argv)
    if os.geteuid() != 0:
        print("run_bench.py: needs root (the simulated device)", file=sys.stderr)
        return 1
    names = [f"{v}-{size}" for v in VARIANTS for size in ("1k", "40m")]
    builds = {n: os.path.join(ns.build_root, f"bench-{n}") for n in names}
    for n, d in builds.items():
        if not os.path.exists(os.path.join(d, "ota-preflight")):
            print(f"run_bench.py: missing build {d} (scripts/bench.sh builds it)", file=sys.stderr)
            return 1

    load_before = os.getloadavg()
    started = time.monotonic()
    data_dir = os.path.join(ns.build_root, "bench-data")
    ensure_data_files(data_dir)
    with tempfile.TemporaryDirectory(prefix="ota-bench-", dir=ns.build_root) as scratch:
        hashing = measure_hash_throughput(builds, data_dir, ns.rounds, scratch)
        device = measure_device(builds, ns.rounds, scratch)
    load_after = os.getloadavg()
    text = render(hashing, device, builds, machine_line(load_before, load_after, ns.rounds))
    text += f"\n\nMeasured in {time.monotonic() - started:.0f} s.\n"
    print(text)
    if ns.output:
        with open(ns.output, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
