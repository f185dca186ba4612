#!/usr/bin/python3
"""Crash at every step: a --store-fixture run is killed with SIGKILL at each of its own system
calls in turn (strace -e inject=SYSCALL:signal=KILL:when=N, delivered on entry, so the call never
runs), each on a fresh private parent, and what it left is checked:

- the run died by SIGKILL at exactly the call named, printed nothing on standard error, and
  printed either nothing or (killed at exit) the clean run's report;
- the private parent holds exactly the state the clean run had reached before that call: the
  intent record absent or complete, a "record" never partial (only whole records the run wrote),
  nothing the program never writes;
- the recovery probe (recovery_probe, built from the store's own code) opens the workspace left
  behind and gets the outcome the store's open gives that state: no transaction (no "active"),
  the empty shell removed ("active" without a record, with or without a leftover
  "record.pending"), or the record loaded, equal in every field to a record this run wrote; a
  refusal would mean a crash left a workspace the store cannot recover. It then repeats the
  cleanup of a loaded transaction: an "aborted" one is removed, a "prepared" one is refused as
  still needing recovery input.

The one window where the intent record is neither absent nor complete, between its exclusive
creation and its write, is reported in the summary: the record's format makes a partial file
count as consumed, and the drivers check it stays a prefix of the record.

Usage: crash_points.py --binary PATH --probe PATH [--summary FILE] [--jobs N]
"""

import argparse
import errno as E
import os
import sys
import time
from collections import Counter, defaultdict

import faults_lib as fl

BINARY = PROBE = SETTINGS = None
ARGS = fl.MODES["fixture"]
KILLED = 128 + 9


def clean_run(_):
    return fl.run_in_device(BINARY, ARGS, SETTINGS)


def entry_matches(killed: fl.Call, clean: fl.Call) -> bool:
    """The killed call shows only the arguments strace printed on entry."""
    if killed.name != clean.name:
        return False
    compared = fl.IDENTITY_ARGS.get(clean.name, range(len(clean.args)))
    if clean.name == "write" and clean.args[0] == "1":
        compared = (0,)  # the report's length varies with the times it shows
    for index, (got, want) in enumerate(zip(killed.args, clean.args)):
        if "<unfinished" in got:
            return True
        if index in compared and fl._POINTER.sub("0x?", got) != fl._POINTER.sub("0x?", want):
            return False
    return True


def expected_recovery(state: str) -> str:
    """What the store's open makes of a workspace in this state."""
    entries = state.split()
    if "ws/" not in entries:
        return "no workspace"
    if "ws/active/" not in entries:
        return "no transaction"
    records = [e for e in entries if e.startswith("ws/active/record=")]
    if not records:
        return "empty shell removed"
    return "record loaded (" + records[0].split("=", 1)[1] + ")"


def without(state: str, prefix: str) -> str:
    return " ".join(e for e in state.split() if not e.startswith(prefix))


def run_kill(item):
    point, call, expected_state, clean_report, start_up = item
    out = fl.run_in_device(BINARY, ARGS, SETTINGS, f"inject={call.name}:signal=KILL:when={call.nth}", probe=PROBE,
                           start_up=start_up)
    problems = []
    if out.status != KILLED:
        problems.append(f"exit status {out.status}, expected death by SIGKILL")
    if out.stderr:
        problems.append(f"standard error: {out.stderr[:300]!r}")
    last = out.trace[-1] if out.trace else None
    if last is None or last.nth != call.nth or last.ret != "?" or not entry_matches(last, call):
        problems.append(f"killed at {last.raw[:200] if last else None}, expected {call.raw[:200]}")
    if out.stdout:
        doc, contract = fl.contract_problems(0, out.stdout, b"")
        if contract or doc is None or fl.normalised(doc) != fl.normalised(clean_report):
            problems.append(f"a killed run printed something other than the clean report: {out.stdout[:200]!r}")
    if expected_state is not None and out.state != expected_state:
        problems.append(f"left {out.state!r}, expected the state before the call, {expected_state!r}")
    if "!" in out.state:
        problems.append(f"left something the program never writes: {out.state!r}")
    if not out.system_unchanged or not out.data_unchanged:
        problems.append("/system or /data outside the private parent changed")

    recovery = expected_recovery(out.state)
    probe = out.probe
    observed = "no workspace" if probe is None else None
    if probe is not None:
        if probe.get("_status") != 0 or out.probe_stderr or probe.get("_unparsable"):
            problems.append(f"recovery probe failed: {out.probe_raw[:200]!r} {out.probe_stderr[:200]!r}")
            observed = "probe failed"
        elif not probe["ok"]:
            observed = "refused"
            problems.append(f"open refused the workspace a crash left: {probe}")
        elif probe["hasTransaction"]:
            observed = f"record loaded ({probe['phase']})"
            wrote = fl.record_text(SETTINGS, probe["transactionId"], probe["phase"])
            fields_ok = (probe["transactionId"] in out.written_ids and probe["sourcePath"] == fl.SOURCE_PATH
                         and probe["sourceSha256"] == SETTINGS["PREFLIGHT_SOURCE_SHA256"]
                         and probe["targetSha256"] == SETTINGS["PREFLIGHT_TARGET_SHA256"]
                         and probe["lastOperation"] == "none" and probe["lastOperationErrno"] == 0
                         and any(c.name == "write" and c.ok and c.args[1].startswith('"ota-backup-v1')
                                 and c.text(1) == wrote for c in out.trace))
            if not fields_ok:
                problems.append(f"open loaded a record this run never wrote: {probe}")
            cleanup = probe.get("cleanup", {})
            if probe["phase"] == "aborted":
                want_state = without(out.state, "ws/active/")
                if not cleanup.get("ok") or cleanup.get("hasTransaction") or out.state_after_probe != want_state:
                    problems.append(f"repeated cleanup of an aborted transaction: {cleanup}, left "
                                    f"{out.state_after_probe!r}, expected {want_state!r}")
            elif (cleanup.get("ok") or cleanup.get("error") != "OTA recovery input still required"
                  or cleanup.get("errno") != E.EBUSY or out.state_after_probe != out.state):
                problems.append(f"cleanup of a {probe['phase']} transaction: {cleanup}")
        elif probe["lastOperation"] == "active_record_read" and probe["lastOperationErrno"] == E.ENOENT:
            observed = "empty shell removed"
            want_state = without(out.state, "ws/active/")
            if out.state_after_probe != want_state:
                problems.append(f"empty shell removal left {out.state_after_probe!r}, expected {want_state!r}")
        elif probe["lastOperation"] == "none":
            observed = "no transaction"
            want_state = out.state if "ws/.reclaim.lock" in out.state else " ".join(
                sorted(out.state.split() + ["ws/.reclaim.lock"]))
            if out.state_after_probe != want_state:
                problems.append(f"open without a transaction left {out.state_after_probe!r}, expected {want_state!r}")
        else:
            observed = "unexpected"
            problems.append(f"unexpected probe outcome: {probe}")
    if observed != recovery and not problems:
        problems.append(f"recovery {observed!r}, but the store's open gives {recovery!r} for {out.state!r}")
    intent = "absent" if "intent" not in " ".join(out.state.split()) else (
        "partial" if "intent~" in out.state.split() else "complete")
    return {"point": point, "call": call.raw, "observed": observed, "intent": intent, "problems": problems,
            "repeats": out.repeats}


def main(argv=None) -> int:
    global BINARY, PROBE, SETTINGS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--probe", required=True, help="the recovery_probe executable")
    parser.add_argument("--summary")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    ns = parser.parse_args(argv)
    fl.require_root_or_skip()
    BINARY, PROBE = os.path.realpath(ns.binary), os.path.realpath(ns.probe)
    SETTINGS = fl.load_settings()
    started = time.time()

    [clean] = fl.pool_map(clean_run, [None], 1)
    report, problems = fl.contract_problems(clean.status, clean.stdout, clean.stderr)
    if problems or clean.status != 0:
        print(f"clean run failed: exit {clean.status} {problems} {clean.stdout[:300]!r}")
        return 1
    start = fl.program_start(clean.trace)
    failures = []
    try:
        sites = fl.Flow(clean.trace, "fixture").sites
    except fl.FlowError as e:
        # The properties of every crash point are still checked, only not against the state
        # the model says the run had reached.
        failures.append(f"the model does not know the clean run's calls: {e}")
        sites = None

    # The state before each call, and the stage it belongs to, come from the next faultable
    # call's site (calls in between change nothing in the private parent).
    items, stages = [], []
    android = fl.on_android(clean.trace)
    start_up = fl.start_up_counts(clean.trace)
    for call in clean.trace[start:]:
        if android and call.name in fl.EMULATOR_OWN:
            continue
        if sites is None:
            state, stage = None, "(no model)"
        else:
            following = next((s for s in sites if s.call.seq >= call.seq), None)
            state = following.state_before if following else clean.state
            stage = following.stage if following else "exit"
        stages.append(stage)
        items.append((len(items), call, state, report, (call.name, start_up.get(call.name, 0))))

    results = fl.pool_map(fl.guarded(run_kill), items, ns.jobs)
    elapsed = time.time() - started

    by_stage, recoveries, intents = defaultdict(Counter), Counter(), Counter()
    for r, stage in zip(results, stages):
        if "crashed_driver" in r:
            failures.append(f"driver error on {r['item']}:\n{r['crashed_driver']}")
            continue
        by_stage[stage][r["observed"]] += 1
        recoveries[r["observed"]] += 1
        intents[r["intent"]] += 1
        if r["problems"]:
            failures.append(f"killed at call {r['point']} ({r['call'][:200]}):\n    " + "\n    ".join(r["problems"]))

    kinds = sorted(recoveries)
    text = "Crash at every step: SIGKILL at each system call of a --store-fixture run\n\n"
    text += fl.table("Calls enumerated and crashes tried",
                     ["calls traced", "loader/startup (skipped)", "program calls", "crash points tried"],
                     [[len(clean.trace), start, len(clean.trace) - start, len(results)]])
    if android:
        text += (f"  (under qemu-arm: {len(clean.trace) - start - len(results)} calls qemu makes for itself "
                 f"({', '.join(fl.EMULATOR_OWN)}) are not crash points)\n")
    stage_order = list(dict.fromkeys(stages))
    rows = [[stage, sum(by_stage[stage].values())] + [by_stage[stage].get(k, 0) for k in kinds]
            for stage in stage_order]
    rows.append(["total", len(results)] + [recoveries.get(k, 0) for k in kinds])
    text += "\n" + fl.table("Recovery probe outcome by the stage the run was killed in", ["stage", "kills"] + kinds,
                            rows)
    text += "\n" + fl.table("Intent record left by the killed run", ["intent record", "crash points"],
                            [[k, intents[k]] for k in ("absent", "complete", "partial")])
    text += ("  (partial: killed between its exclusive creation and its write; a partial intent counts as\n"
             "   consumed, and what is there is always a prefix of the record)\n")
    text += fl.repeats_note(results)
    text += f"\n{len(results)} crash points in {elapsed:.0f} s with {ns.jobs} workers; {len(failures)} problems\n"
    if failures:
        text += "\nProblems:\n" + "\n".join(failures) + "\n"
    fl.write_summary(ns.summary, text)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
