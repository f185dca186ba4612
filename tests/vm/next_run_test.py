"""The judgement of the program's next run (next_run.py) on listings made here: it must accept
the one outcome each state calls for and name every way a run can go wrong."""

import errno
import io
import json
import tarfile
import unittest

import faults_lib as fl
import machine
import next_run
import preflight_e2e
import violation as kinds

SETTINGS = machine.profile_values()
INTENT = fl.intent_text(SETTINGS)
P = "./" + next_run.PARENT
WS = P + "/" + next_run.WORKSPACE_NAME


def tar(*entries) -> bytes:
    """A tar stream of /data: ("path", content) for a 0600 file, ("path/",) for a 0700 directory,
    owner root; /data itself, its lost+found and the private parent are always there."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for name, *content in [(".", ), ("./lost+found/",), (P + "/",)] + list(entries):
            info = tarfile.TarInfo(name.rstrip("/") or ".")
            if content:
                info.size, info.mode = len(content[0]), 0o600
                t.addfile(info, io.BytesIO(content[0]))
            else:
                info.type, info.mode = tarfile.DIRTYPE, 0o771 if name == "." else 0o700
                t.addfile(info)
    return out.getvalue()


def report(passed: bool = True) -> bytes:
    stat = dict(dict.fromkeys(preflight_e2e.STAT_KEYS, 1), uid=0, gid=0, mode=0o700, native_mode=0o100700, rdev=0)
    label = {"length": 25, "errno": 0, "sha256": "0" * 64}
    files = [{"path": p, "stat": stat, "sha256": "0" * 64, "security_selinux": label}
             for p in preflight_e2e.GUARDED_PATHS]
    steps = [{"step": s, "ok": True, "errno": errno.ENOENT, "lastOperation": "none", "lastOperationErrno": 0,
              "error": ""} for s in next_run.STEPS]
    doc = {"schema": "velmor417-store-preflight-r3-v1", "status": "passed" if passed else "failed_preserved",
           "uid": 0, "euid": 0, "native_stat_bytes": 104, "native_off_t_bytes": 8,
           "store_header_sha256": SETTINGS["PREFLIGHT_STORE_HEADER_SHA256"],
           "workspace_header_sha256": SETTINGS["PREFLIGHT_WORKSPACE_HEADER_SHA256"], "files": files,
           "source_after": files[0], "fixture_requested": True, "fixture_removed": passed,
           "steps": steps if passed else steps[:2], "system_writes": 0, "remount_calls": 0, "gate_writes": 0,
           "process_signals": 0}
    return (json.dumps(doc, separators=(",", ":")) + "\n").encode()


def rejection(code: str, err: int) -> bytes:
    return (json.dumps({"status": "rejected_or_preserved", "error": code, "errno": err},
                       separators=(",", ":")) + "\n").encode()


PRISTINE = tar()
ZEROS = tar((P + "/" + fl.INTENT_NAME, bytes(len(INTENT))))
USED = tar((P + "/" + fl.INTENT_NAME, INTENT), (WS + "/",), (WS + "/.reclaim.lock", b""))
INTENT_REFUSAL = rejection("fixture_intent_consumed_or_unavailable", errno.EEXIST)
CHILD_REFUSAL = rejection("fixture_child_already_exists", 0)

# (what, before, after, exit status, stdout, stderr, the start of each violation expected)
CASES = [
    ("a pristine parent: the run passes and adds the intent record", PRISTINE,
     tar((P + "/" + fl.INTENT_NAME, INTENT)), 0, report(), b"", []),
    ("the zero-filled intent record of f2fs: refused, nothing written", ZEROS, ZEROS, 3, INTENT_REFUSAL, b"", []),
    ("a workspace: refused at the child check", USED, USED, 3, CHILD_REFUSAL, b"", []),
    ("a pristine parent refused", PRISTINE, PRISTINE, 3, INTENT_REFUSAL, b"", ["the next run must pass"]),
    ("a workspace refused with the intent's code", USED, USED, 3, INTENT_REFUSAL, b"",
     ["the next run must refuse with fixture_child_already_exists"]),
    ("an intent record, but the run passes", ZEROS, tar((P + "/" + fl.INTENT_NAME, INTENT)), 0, report(), b"",
     ["the next run must refuse", "the refusing next run changed /data"]),
    ("a refusal that still wrote", ZEROS, tar((P + "/" + fl.INTENT_NAME, INTENT)), 3, INTENT_REFUSAL, b"",
     ["the refusing next run changed /data"]),
    ("a passing run that writes outside the private parent", PRISTINE,
     tar((P + "/" + fl.INTENT_NAME, INTENT), ("./stray", b"x")), 0, report(), b"",
     ["the next run wrote outside the private parent"]),
    ("a passing run that leaves its workspace", PRISTINE,
     tar((P + "/" + fl.INTENT_NAME, INTENT), (WS + "/",)), 0, report(), b"",
     ["the passing next run must leave the private parent"]),
    ("a run that ends failed_preserved", PRISTINE, tar((P + "/" + fl.INTENT_NAME, INTENT), (WS + "/",)), 2,
     report(passed=False), b"", ["the next run must pass"]),
    ("a crash", ZEROS, ZEROS, 139, b"", b"", ["exit status 139", "not exactly one line"]),
    ("a refusal that also writes to standard error", ZEROS, ZEROS, 3, INTENT_REFUSAL, b"oops",
     ["standard error not empty"]),
]


class NextRunJudgement(unittest.TestCase):
    def test_each_outcome_is_judged_from_the_disk(self):
        for what, before, after, status, stdout, stderr, wanted in CASES:
            with self.subTest(what):
                _, violations = next_run.judge(before, after, str(status).encode(), stdout, stderr, SETTINGS)
                self.assertEqual(len(violations), len(wanted), violations)
                for violation, start in zip(violations, wanted):
                    self.assertTrue(violation.startswith(start), f"{violation!r} does not start with {start!r}")
                    self.assertNotEqual(violation.kind, kinds.HARNESS, violation)

    def test_a_state_that_did_not_mount_or_left_no_outcome_is_a_harness_fault(self):
        _, violations = next_run.judge(None, None, None, b"", b"", SETTINGS)
        self.assertEqual(violations, ["the machine could not mount the state"])
        self.assertEqual(violations[0].kind, kinds.HARNESS)
        # The status or the listing after the run missing: what the state called for, and that it is unknown.
        for before, after, status, wanted in [
                (PRISTINE, None, None, "the next run must pass, but the machine left no outcome of it"),
                (PRISTINE, PRISTINE, None, "the next run must pass, but the machine left no outcome of it"),
                (ZEROS, None, b"3", "the next run must refuse, but the machine left no outcome of it")]:
            with self.subTest(wanted=wanted, status=status):
                got, violations = next_run.judge(before, after, status, b"", b"", SETTINGS)
                self.assertEqual((got, violations), ("no outcome", [wanted]))
                self.assertEqual(violations[0].kind, kinds.HARNESS)


if __name__ == "__main__":
    unittest.main()
