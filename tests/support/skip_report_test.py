"""The skip report on a real CTest run: each way a test can skip is found with its reason, and a
skip the stage does not expect fails it."""

import contextlib
import io
import os
import subprocess
import tempfile
import textwrap
import unittest

import skip_report

# A Python test file whose skips unittest prints in each of its forms, with the test's own output
# in the way of one of them.
PYTHON_TESTS = textwrap.dedent("""\
    import sys
    import unittest

    class Cases(unittest.TestCase):
        def test_whole(self):
            self.skipTest("needs a bionic checkout")

        def test_rows(self):
            for row in ("a", "b"):
                with self.subTest(row=row):
                    if row == "b":
                        self.skipTest("row b: 'quoted' reason")

        def test_noisy(self):
            sys.stderr.write("noise from the test ")
            self.skipTest("after noise")

        def test_runs(self):
            pass

    class WholeClass(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            raise unittest.SkipTest("no machine")

        def test_never(self):
            pass
    """)

# What a GoogleTest executable prints for one discovered test that skips.
GTEST_OUTPUT = textwrap.dedent("""\
    Running main() from gmock_main.cc
    Note: Google Test filter = KernelFile.Reads
    [==========] Running 1 test from 1 test suite.
    [ RUN      ] KernelFile.Reads
    tests/unit/gate/kernel_file_test.cpp:155: Skipped
    /proc/sys/kernel/random/boot_id is not
    readable here
    [  SKIPPED ] KernelFile.Reads (0 ms)
    [==========] 1 test from 1 test suite ran. (0 ms total)
    [  PASSED  ] 0 tests.
    [  SKIPPED ] 1 test, listed below:
    [  SKIPPED ] KernelFile.Reads
    """)

CMAKE = textwrap.dedent("""\
    cmake_minimum_required(VERSION 3.20)
    project(skips NONE)
    enable_testing()
    add_test(NAME driver COMMAND sh -c "echo 'skipped: the simulated device needs root'; exit 77")
    set_tests_properties(driver PROPERTIES SKIP_RETURN_CODE 77)
    add_test(NAME gtest_case COMMAND cat ${CMAKE_SOURCE_DIR}/gtest.txt)
    set_tests_properties(gtest_case PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
    add_test(NAME python_cases COMMAND /usr/bin/python3 -m unittest -v cases_test
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    add_test(NAME runner COMMAND sh -c
             "echo 'skipped test unit_tests/Label.Set: the kernel refuses labels'; echo '1 passed'")
    add_test(NAME plain COMMAND true)
    """)

FOUND = [
    "skipped: driver: the simulated device needs root",
    "skipped: gtest_case: /proc/sys/kernel/random/boot_id is not readable here",
    "skipped: python_cases/cases_test.Cases.test_noisy: after noise",
    "skipped: python_cases/cases_test.Cases.test_rows (row='b'): row b: 'quoted' reason",
    "skipped: python_cases/cases_test.Cases.test_whole: needs a bionic checkout",
    "skipped: python_cases/cases_test.WholeClass.setUpClass: no machine",
    "skipped: runner/unit_tests/Label.Set: the kernel refuses labels",
]

EXPECT_ALL = """\
# every skip of the run above
driver | needs root
gtest_case | boot_id
python_cases/cases_test.Cases.* | .
python_cases/*.setUpClass | ^no machine$
runner/unit_tests/Label.* | refuses labels
"""


class SkipReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="skip-report-")
        source = os.path.join(cls.work.name, "source")
        os.mkdir(source)
        for name, text in (("CMakeLists.txt", CMAKE), ("gtest.txt", GTEST_OUTPUT), ("cases_test.py", PYTHON_TESTS)):
            with open(os.path.join(source, name), "w", encoding="utf-8") as f:
                f.write(text)
        build = os.path.join(cls.work.name, "build")
        subprocess.run(["cmake", "-S", source, "-B", build], check=True, stdout=subprocess.DEVNULL)
        cls.junit = os.path.join(cls.work.name, "junit.xml")
        subprocess.run(["ctest", "--test-dir", build, "--output-junit", cls.junit, "--test-output-size-passed",
                        "1000000"], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def report(self, expected_text):
        expected = os.path.join(self.work.name, "expected.txt")
        with open(expected, "w", encoding="utf-8") as f:
            f.write(expected_text)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = skip_report.main(["--expected", expected, self.junit])
        return status, out.getvalue().splitlines()

    def test_every_kind_of_skip_is_found_with_its_reason(self):
        status, lines = self.report(EXPECT_ALL)
        self.assertEqual(sorted(lines[:-1]), FOUND)
        self.assertEqual((status, lines[-1]), (0, "7 skipped, 0 unexpected, 0 expected but not seen"))

    def test_a_skip_not_on_the_list_fails_and_an_expected_one_missing_is_reported(self):
        cases = [
            # (expected list, status, lines that must appear, last line)
            ("python_cases/* | .\n", 1,
             ["skipped: driver: the simulated device needs root  <- not expected"],
             "7 skipped, 3 unexpected, 0 expected but not seen"),
            # The reason is part of the match: the same test skipping for another reason is unexpected.
            (EXPECT_ALL.replace("^no machine$", "^no kernel$"), 1,
             ["skipped: python_cases/cases_test.WholeClass.setUpClass: no machine  <- not expected",
              "expected skip did not happen: python_cases/*.setUpClass | ^no kernel$"],
             "7 skipped, 1 unexpected, 1 expected but not seen"),
            (EXPECT_ALL + "vm_unit_tests/* | SELinux\n", 0,
             ["expected skip did not happen: vm_unit_tests/* | SELinux"],
             "7 skipped, 0 unexpected, 1 expected but not seen"),
        ]
        for expected, status, present, last in cases:
            with self.subTest(expected=expected):
                actual_status, lines = self.report(expected)
                self.assertEqual((actual_status, lines[-1]), (status, last))
                for line in present:
                    self.assertIn(line, lines)

    def test_a_unittest_skip_in_an_unknown_form_still_counts(self):
        output = "test_a (m.C.test_a) ... ok\nsomething skipped in a new way\n\nOK (skipped=1)\n"
        self.assertEqual(skip_report.skips_of_test("t", False, output),
                         [skip_report.Skip("t/?", "unittest reported 1 skips, 0 of them recognised")])

    def test_a_malformed_list_is_refused(self):
        status, lines = self.report("driver needs root\n")
        self.assertEqual(status, 1)
        self.assertIn('expected "PATTERN | REASON"', lines[-1])

    def test_gtest_skips_inside_one_log(self):
        log = GTEST_OUTPUT.replace("Note: Google Test filter = KernelFile.Reads\n", "") + textwrap.dedent("""\
            [ RUN      ] KernelFile.ReadsTwice
            [       OK ] KernelFile.ReadsTwice (1 ms)
            [ RUN      ] Snapshot.Label
            tests/unit/inspect/file_snapshot_test.cpp:83: Skipped
            this file system gives every file a security.selinux label
            [  SKIPPED ] Snapshot.Label (0 ms)
            """)
        self.assertEqual(skip_report.gtest_skips(log), [
            ("KernelFile.Reads", "/proc/sys/kernel/random/boot_id is not readable here"),
            ("Snapshot.Label", "this file system gives every file a security.selinux label")])


if __name__ == "__main__":
    unittest.main()
