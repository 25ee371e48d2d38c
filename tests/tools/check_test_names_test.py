#!/usr/bin/env python3
# Tests of tools/check_test_names: suite names that follow the rule pass, each kind of break is
# reported with its file and line.
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check_test_names")

CASES = [
    # (source text, expected finding fragments)
    ("TEST(OsFile, reads_back)\nTEST_F(ClipQueueTest, x)\nTEST(LaneBarrierDeathTest, y)\n", []),
    ("TEST(os_file, reads_back) {}\n", ["a.cpp:1: suite os_file is not CamelCase"]),
    ("\n  TEST_F(clip_fixture, x) {}\n", ["a.cpp:2: suite clip_fixture is not CamelCase"]),
    ("TEST(OsLogDeath, exits) {}\n", ["a.cpp:1: suite OsLogDeath holds death tests but does not end in DeathTest"]),
    ("TEST(Sha256, a)\nTEST(sha3, b)\nTEST(RngDeath, c)\n", ["a.cpp:2: suite sha3", "a.cpp:3: suite RngDeath"]),
    ("// TEST(not_a_suite, in_a_comment_line_that_does_not_start_with_TEST)\n", []),
]


class CheckTestNames(unittest.TestCase):
    def test_cases(self):
        for text, expected in CASES:
            with self.subTest(text), tempfile.TemporaryDirectory() as root:
                with open(os.path.join(root, "a.cpp"), "w") as f:
                    f.write(text)
                result = subprocess.run([sys.executable, CHECKER, "--tests", root], capture_output=True, text=True,
                                        cwd=root)
                findings = [line for line in result.stdout.splitlines() if line]
                self.assertEqual(len(findings), len(expected), findings)
                for fragment in expected:
                    self.assertTrue(any(fragment in line for line in findings), (fragment, findings))
                self.assertEqual(result.returncode, 1 if expected else 0)


if __name__ == "__main__":
    unittest.main()
