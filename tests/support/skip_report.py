#!/usr/bin/python3
"""Every skip of one stage of the test command, with its reason, held against the skips that stage
expects. A skip nobody expected fails the stage: a test that quietly stops running looks like a
passing one in CTest's own count.

Usage: skip_report.py --expected FILE JUNIT...

JUNIT is CTest's JUnit report of a run (ctest --output-junit FILE, with --test-output-size-passed
large enough to keep every passing test's whole output). A skip is
- a CTest test that skipped itself as a whole: its exit status was its SKIP_RETURN_CODE (the
  drivers print "skipped: REASON" first), or GoogleTest printed "[  SKIPPED ]" (the discovered unit
  tests; the reason is GTEST_SKIP's message);
- inside a CTest test that ran: each skip Python's unittest reports in its verbose form
  ("NAME (ID) ... skipped 'REASON'"), counted against the "skipped=N" unittest prints last, so that
  one it printed in a form not recognised here is a skip without a name, never a lost one; and each
  line "skipped test NAME: REASON" of a runner that runs tests elsewhere (the ARM unit tests inside
  the ARM machine).

A skip is named "CTEST_TEST" or "CTEST_TEST/NAME". FILE lists the skips the stage expects, one a
line: "PATTERN | REASON", PATTERN a shell-style pattern on that name, REASON a regular expression
searched in the reason; "#" starts a comment. Prints each skip with its reason, each expected skip
that did not happen, and last "N skipped, N unexpected, N expected but not seen".
Exit status 1 when a skip was not expected or a report cannot be read, 0 otherwise.
"""

import argparse
import ast
import fnmatch
import re
import sys
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from typing import List, Optional, Tuple

# The line a runner prints for each test it ran outside CTest's sight and that skipped.
RUNNER_SKIP = re.compile(r"^skipped test (\S+): (.*)$", re.M)
# unittest -v: "test_x (module.Class.test_x) ... skipped 'why'", a subtest's line indented and
# followed by its parameters, "setUpClass (module.Class) ... skipped 'why'" for a whole class.
# Output of the test itself can stand between "... " and the verdict.
_UNITTEST_SKIP = re.compile(
    r"^\s*(?P<name>\S+) \((?P<where>[^()\s]+)\)(?P<sub> .*?)? \.\.\. (?:.*?)skipped (?P<reason>'.*'|\".*\")$", re.M)
_UNITTEST_TOTAL = re.compile(r"^(?:OK|FAILED) \((?:[^)]*, )?skipped=(\d+)", re.M)
# A driver that skips as a whole says why on a line of its own.
_DRIVER_REASON = re.compile(r"^skipped: (.*)$", re.M)
_GTEST_RUN = re.compile(r"^\[ RUN      \] (\S+)$", re.M)


@dataclass
class Skip:
    name: str
    reason: str


@dataclass
class Expected:
    pattern: str
    reason: str  # regular expression
    line: int
    seen: bool = False

    def matches(self, skip: Skip) -> bool:
        return fnmatch.fnmatchcase(skip.name, self.pattern) and re.search(self.reason, skip.reason) is not None


def gtest_skips(log: str) -> List[Tuple[str, str]]:
    """(test, reason) of each GoogleTest test in `log` that skipped; the reason is GTEST_SKIP's
    message, the lines between "FILE:LINE: Skipped" and the test's "[  SKIPPED ]" line."""
    skips = []
    starts = list(_GTEST_RUN.finditer(log))
    for i, start in enumerate(starts):
        name = start.group(1)
        end = starts[i + 1].start() if i + 1 < len(starts) else len(log)
        body = log[start.end():end]
        verdict = re.search(r"^\[  SKIPPED \] " + re.escape(name) + r"(?: \(\d+ ms\))?$", body, flags=re.M)
        if not verdict:
            continue
        message = re.search(r": Skipped\n(.*)", body[:verdict.start()], flags=re.S)
        reason = " ".join(message.group(1).split()) if message else ""
        skips.append((name, reason))
    return skips


def _unittest_skips(test: str, output: str) -> List[Skip]:
    skips = []
    for m in _UNITTEST_SKIP.finditer(output):
        name, where = m.group("name"), m.group("where")
        # Python 3.11 shows the whole id; earlier ones the class only.
        full = where if where.endswith("." + name) else f"{where}.{name}"
        sub = (m.group("sub") or "").strip()
        skips.append(Skip(f"{test}/{full}" + (f" {sub}" if sub else ""), ast.literal_eval(m.group("reason"))))
    reported = sum(int(n) for n in _UNITTEST_TOTAL.findall(output))
    if reported > len(skips):
        # Never lost: a skip whose line this does not recognise still counts, and no pattern names it.
        skips += [Skip(f"{test}/?", f"unittest reported {reported} skips, {len(skips)} of them recognised")
                  ] * (reported - len(skips))
    return skips


def skips_of_test(test: str, skipped: bool, output: str) -> List[Skip]:
    """The skips one CTest test's outcome and output hold."""
    if skipped:
        gtest = gtest_skips(output)
        if gtest:
            return [Skip(test, gtest[0][1])]
        reason = _DRIVER_REASON.search(output)
        return [Skip(test, reason.group(1).strip() if reason else "")]
    found = _unittest_skips(test, output)
    found += [Skip(f"{test}/{name}", reason.strip()) for name, reason in RUNNER_SKIP.findall(output)]
    return found


def read_junit(path: str) -> List[Skip]:
    skips = []
    for case in ET.parse(path).getroot().iter("testcase"):
        out = case.find("system-out")
        skipped = case.find("skipped") is not None
        skips += skips_of_test(case.get("name", "?"), skipped, out.text if out is not None and out.text else "")
    return skips


def read_expected(path: str) -> List[Expected]:
    expected = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            pattern, bar, reason = line.partition("|")
            if not bar or not pattern.strip() or not reason.strip():
                raise ValueError(f"{path}:{number}: expected \"PATTERN | REASON\"")
            re.compile(reason.strip())
            expected.append(Expected(pattern.strip(), reason.strip(), number))
    return expected


def judge(skips: List[Skip], expected: List[Expected]) -> Tuple[List[str], int]:
    """The report's lines and the number of unexpected skips."""
    lines = []
    unexpected = 0
    for skip in skips:
        match: Optional[Expected] = next((e for e in expected if e.matches(skip)), None)
        if match:
            match.seen = True
        else:
            unexpected += 1
        lines.append(f"skipped: {skip.name}: {skip.reason or '(no reason given)'}"
                     + ("" if match else "  <- not expected"))
    unseen = [e for e in expected if not e.seen]
    for e in unseen:
        lines.append(f"expected skip did not happen: {e.pattern} | {e.reason}")
    lines.append(f"{len(skips)} skipped, {unexpected} unexpected, {len(unseen)} expected but not seen")
    return lines, unexpected


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--expected", required=True, help="the stage's expected skips")
    parser.add_argument("junit", nargs="+", help="CTest's JUnit reports")
    args = parser.parse_args(argv)
    try:
        expected = read_expected(args.expected)
        skips = [s for path in args.junit for s in read_junit(path)]
    except (OSError, ValueError, ET.ParseError, re.error) as e:
        print(f"skip report: {e}")
        return 1
    lines, unexpected = judge(skips, expected)
    print("\n".join(lines))
    return 1 if unexpected else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
