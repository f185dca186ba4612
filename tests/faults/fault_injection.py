#!/usr/bin/python3
"""Fault injection on the real binary: every faultable system call of a clean run of each mode
(preflight, --stat, --store-fixture) is made to fail in turn with strace's
-e inject=SYSCALL:error=ERRNO:when=N, on a fresh simulated device per case.

For every case: no crash (exit 0, 2 or 3, no signal), nothing on standard error, exactly one
compact JSON line that validates against its schema and matches the exit status; the injection
landed on the call the model named; the outcome is the one the model of the clean run gives for
that call (the policy code and errno of a rejection, the failing step of a store operation, an
EINTR retried with no trace in the result, a label query failure recorded in its snapshot); and
what is left in the private parent is the state the run had reached at that call, which is the
"what is left" state of the failing operation. /system and the rest of /data never change.

Default: each call with its primary errno (EIO; EWOULDBLOCK for flock) plus EINTR on the calls
the program retries. --full: every plausible errno per call (see FULL_ERRNOS).

Usage: fault_injection.py --binary PATH [--full] [--summary FILE] [--jobs N] [--modes ...]
"""

import argparse
import errno as E
import os
import sys
import time
from collections import Counter, defaultdict

import faults_lib as fl

PRIMARY = {"flock": E.EWOULDBLOCK}


def full_errnos(call: fl.Call) -> list:
    """The errnos each call can plausibly fail with, besides the primary one."""
    name = call.name
    if name == "openat":
        extra = [E.EACCES, E.ENOMEM, E.EMFILE]
        if "O_CREAT" in call.args[2]:
            extra.append(E.ENOSPC)
        return extra
    if name == "write":
        return [E.ENOSPC]
    if name == "newfstatat":
        return [E.ENOMEM] + ([E.EACCES] if call.args[1] != '""' else [])
    if name == "fgetxattr":
        return [E.ENOTSUP, E.EACCES]
    if name in ("mkdirat", "renameat"):
        return [E.ENOSPC, E.EACCES]
    if name == "unlinkat":
        return [E.EACCES]
    if name == "fsync":
        return [E.ENOSPC]
    if name == "flock":
        return [E.ENOLCK, E.EINTR]
    # getdents64 has no second plausible errno: the C library reads ENOENT (a removed
    # directory) as the end of the listing, not as a failure.
    return []


BINARY = None
SETTINGS = None


def clean_run(mode):
    out = fl.run_in_device(BINARY, fl.MODES[mode], SETTINGS)
    return mode, out


def run_case(item):
    mode, site, err, expect, clean_doc, clean_status, clean_state = item
    inject = f"inject={site['name']}:error={err}:when={site['nth']}"
    out = fl.run_in_device(BINARY, fl.MODES[mode], SETTINGS, inject, start_up=site["start_up"])
    problems = []

    injected = [c for c in out.trace if c.injected]
    if len(injected) != 1 or fl.identity(injected[0]) != site["identity"]:
        problems.append(f"injection landed on {[c.raw for c in injected]}, expected {site['raw']}")

    doc, contract = fl.contract_problems(out.status, out.stdout, out.stderr,
                                         allow_empty_stdout=expect.kind == "stdout_lost")
    problems += contract

    left = site["state_before"]
    if expect.kind == "rejected":
        want = {"status": "rejected_or_preserved", "error": expect.error,
                "errno": expect.errno if expect.errno is not None else (doc or {}).get("errno")}
        if out.status != 3 or doc != want:
            problems.append(f"expected rejection {want}, got exit {out.status}: {out.stdout[:400]!r}")
    elif expect.kind == "step_failed":
        want = fl.normalised(dict(clean_doc, status="failed_preserved", fixture_removed=False, steps=expect.steps))
        if out.status != 2 or doc is None or fl.normalised(doc) != want:
            problems.append(f"expected failed_preserved with steps {expect.steps}, got exit {out.status}: "
                            f"{(doc or {}).get('steps', out.stdout[:400])}")
    else:
        left = clean_state
        want = fl.normalised(clean_doc)
        if err == E.EINTR and site["eintr_step"]:
            # A retried EINTR leaves its errno to the step's record when no later call of the
            # step failed: the step records the errno its calls left, not only failures'.
            for step in want["steps"]:
                if step["step"] == site["eintr_step"]:
                    step["errno"] = E.EINTR
        if expect.kind == "label":
            key = expect.label_at
            snapshot = want["files"][key[1]] if key[0] == "files" else want["source_after"]
            snapshot["security_selinux"] = {"length": -1, "errno": err, "sha256": ""}
        if expect.kind == "stdout_lost":
            if out.stdout != b"" or out.status != 3:
                problems.append(f"report write failed: expected no output and exit 3, "
                                f"got exit {out.status}: {out.stdout[:200]!r}")
        elif out.status != clean_status or doc is None or fl.normalised(doc) != want:
            problems.append(f"expected the clean run's report ({expect.kind}), got exit {out.status}: "
                            f"{out.stdout[:400]!r}")
    if expect.left is not None:
        left = expect.left
    if out.state != left:
        problems.append(f"left in the private parent: {out.state!r}, expected {left!r}")
    if not out.system_unchanged:
        problems.append("/system changed")
    if not out.data_unchanged:
        problems.append("/data changed outside the private parent")

    observed = {0: "passed", 2: "failed_preserved", 3: "rejected"}.get(out.status, f"exit {out.status}")
    if expect.kind in ("absorbed", "label") and out.status in (0, 2):
        observed += {"absorbed": " (absorbed)", "label": " (label errno recorded)"}[expect.kind]
    if expect.kind == "stdout_lost" and out.status == 3:
        observed += " (report write lost)"
    return {"mode": mode, "role": f"{site['stage']}: {site['role']}", "syscall": site["name"], "nth": site["nth"],
            "errno": fl.errno_name(err), "observed": observed, "problems": problems, "repeats": out.repeats}


def main(argv=None) -> int:
    global BINARY, SETTINGS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--full", action="store_true", help="every plausible errno per call")
    parser.add_argument("--summary", help="also write the summary tables to this file")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--modes", nargs="*", default=list(fl.MODES))
    ns = parser.parse_args(argv)
    fl.require_root_or_skip()
    BINARY = os.path.realpath(ns.binary)
    SETTINGS = fl.load_settings()
    started = time.time()

    cleans = dict(fl.pool_map(clean_run, ns.modes, ns.jobs))
    failures = []
    items, enumerated = [], {}
    for mode in ns.modes:
        out = cleans[mode]
        doc, problems = fl.contract_problems(out.status, out.stdout, out.stderr)
        want_status = 0
        if problems or out.status != want_status:
            print(f"clean {mode} run failed: exit {out.status} {problems} {out.stdout[:300]!r}")
            return 1
        flow = fl.Flow(out.trace, mode)
        start = fl.program_start(out.trace)
        start_up = fl.start_up_counts(out.trace)
        enumerated[mode] = (len(out.trace), start, len(out.trace) - start, flow.sites)
        for site in flow.sites:
            c = site.call
            errnos = [PRIMARY.get(c.name, E.EIO)]
            if site.eintr_retried:
                errnos.append(E.EINTR)
            if ns.full:
                errnos += [e for e in full_errnos(c) if e not in errnos]
            info = {"name": c.name, "nth": c.nth, "raw": c.raw, "identity": fl.identity(c), "stage": site.stage,
                    "role": site.role, "state_before": site.state_before, "eintr_step": site.eintr_step,
                    "start_up": (c.name, start_up.get(c.name, 0))}
            for err in errnos:
                expect = fl.Expect("absorbed") if (err == E.EINTR and site.eintr_retried) else site.outcome(err)
                items.append((mode, info, err, expect, doc, out.status, out.state))

    results = fl.pool_map(fl.guarded(run_case), items, ns.jobs)
    elapsed = time.time() - started

    by_mode = defaultdict(Counter)
    for r in results:
        if "crashed_driver" in r:
            failures.append(f"driver error on {r['item']}:\n{r['crashed_driver']}")
            continue
        by_mode[r["mode"]][r["observed"]] += 1
        if r["problems"]:
            failures.append(f"[{r['mode']}] {r['role']} — {r['syscall']} #{r['nth']} failing with {r['errno']}:\n    "
                            + "\n    ".join(r["problems"]))

    kinds = sorted({k for c in by_mode.values() for k in c})
    text = f"Fault injection on the real binary ({'full matrix' if ns.full else 'CI set: primary errno + EINTR on retried calls'})\n\n"
    rows = []
    for mode in ns.modes:
        total, start, program, sites = enumerated[mode]
        faults = sum(by_mode[mode].values())
        rows.append([mode, total, start, program, len(sites), faults]
                    + [by_mode[mode].get(k, 0) for k in kinds]
                    + [sum(1 for r in results if r.get("mode") == mode and r.get("problems"))])
    text += fl.table("Calls enumerated and faults injected, by mode",
                     ["mode", "calls traced", "loader/startup (skipped)", "program calls", "faultable calls",
                      "faults injected"] + kinds + ["problems"], rows)
    per_call = defaultdict(lambda: defaultdict(int))
    injected = Counter()
    errnos_used = defaultdict(set)
    for mode in ns.modes:
        for site in enumerated[mode][3]:
            per_call[site.call.name][mode] += 1
    for r in results:
        if "syscall" in r:
            injected[r["syscall"]] += 1
            errnos_used[r["syscall"]].add(r["errno"])
    rows = [[name] + [per_call[name].get(m, 0) for m in ns.modes] + [injected[name], ",".join(sorted(errnos_used[name]))]
            for name in fl.FAULTABLE]
    text += "\n" + fl.table("Faultable calls per system call", ["syscall"] + ns.modes + ["faults", "errnos"], rows)
    text += fl.repeats_note(results)
    text += f"\n{len(results)} faults injected in {elapsed:.0f} s with {ns.jobs} workers; {len(failures)} problems\n"
    if failures:
        text += "\nProblems:\n" + "\n".join(failures) + "\n"
    fl.write_summary(ns.summary, text)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
