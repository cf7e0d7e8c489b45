#!/usr/bin/python3
"""The whole test run's stages: every stage runs whatever failed before it, and one summary
names each failed stage with the tests or fuzz targets that failed in it.

    run_test_stages_test.py <source dir> [<node>]

The stages here are stand-in shell commands; the three reporters (scripts/run-tests-as-user,
scripts/run-fuzz and scripts/run-page-logic-tests) run for real, on a CTest folder, a fuzz build
made of small scripts, and page tests run by the page's own Vitest with <node> (a tree built
without the page has neither, and skips that part).
"""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
NODE = sys.argv.pop(1) if len(sys.argv) > 1 else None
STAGES = os.path.join(SOURCE, "scripts", "run-test-stages")
TESTS_AS_USER = os.path.join(SOURCE, "scripts", "run-tests-as-user")
FUZZ = os.path.join(SOURCE, "scripts", "run-fuzz")
PAGE_TESTS = os.path.join(SOURCE, "scripts", "run-page-logic-tests")


def run(command, env=None):
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                          env={**os.environ, **(env or {})})
    return done.returncode, done.stdout, done.stderr


def summary(out):
    """The lines after the summary heading."""
    return out.split("=== summary\n", 1)[1].splitlines()


class Stages(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="halvenor-stages-test.")
        self.ran = os.path.join(self.dir.name, "ran")

    def tearDown(self):
        self.dir.cleanup()

    def mark(self, name, then="true"):
        """A stage command that notes that it ran, then ends as `then` does."""
        return f"echo {name} >>'{self.ran}'; {then}"

    def stages_that_ran(self):
        if not os.path.exists(self.ran):
            return []
        with open(self.ran) as f:
            return f.read().split()

    def test_every_stage_runs_and_the_summary_names_what_failed(self):
        report_two = 'printf "Suite.First\\nSuite.Second\\n" >>"$HALVENOR_STAGE_FAILURES"; exit 8'
        cases = [
            ("all pass",
             ["build", "-", self.mark("build"), "tests", "build", self.mark("tests")],
             0, ["build", "tests"], ["stages: 2 passed, 0 failed"]),
            ("a failed stage does not stop the later ones",
             ["one", "-", self.mark("one", "exit 3"), "two", "-", self.mark("two"),
              "three", "-", self.mark("three", report_two)],
             1, ["one", "two", "three"],
             ["  one: failed (exit 3)", "  three: failed (exit 8): Suite.First, Suite.Second",
              "stages: 1 passed, 2 failed"]),
            ("a stage whose build failed is not run, the others are",
             ["build-fuzz", "-", self.mark("build-fuzz", "exit 2"), "tests", "-", self.mark("tests"),
              "fuzz", "build-fuzz", self.mark("fuzz")],
             1, ["build-fuzz", "tests"],
             ["  build-fuzz: failed (exit 2)", "  fuzz: not run, because build-fuzz failed",
              "stages: 1 passed, 2 failed"]),
            ("each stage starts with an empty list of failures",
             ["first", "-", self.mark("first", report_two), "second", "-", self.mark("second", "exit 1")],
             1, ["first", "second"],
             ["  first: failed (exit 8): Suite.First, Suite.Second", "  second: failed (exit 1)",
              "stages: 0 passed, 2 failed"]),
        ]
        for name, arguments, status, ran, lines in cases:
            with self.subTest(name):
                if os.path.exists(self.ran):
                    os.remove(self.ran)
                code, out, err = run([STAGES] + arguments)
                self.assertEqual(code, status, out + err)
                self.assertEqual(self.stages_that_ran(), ran)
                self.assertEqual(summary(out), lines)

    def test_the_tests_as_user_report_this_runs_failed_tests(self):
        # A CTest folder needs no build: its test file is enough.
        folder = os.path.join(self.dir.name, "ctest")
        os.makedirs(folder)
        listing = os.path.join(folder, "CTestTestfile.cmake")

        def tests(*lines):
            with open(listing, "w") as f:
                f.write("".join(line + "\n" for line in lines))

        failures = os.path.join(self.dir.name, "failures")
        cases = [
            ("two fail", ['add_test(Good.One "/bin/true")', 'add_test(Bad.One "/bin/false")',
                          'add_test(Bad.Two "/bin/sh" "-c" "exit 3")'], 8, ["Bad.One", "Bad.Two"]),
            # CTest leaves its last list of failures in place when nothing fails.
            ("then all pass", ['add_test(Good.One "/bin/true")'], 0, []),
        ]
        for name, lines, status, failed in cases:
            with self.subTest(name):
                tests(*lines)
                open(failures, "w").close()
                code, out, err = run([TESTS_AS_USER, folder], {"HALVENOR_STAGE_FAILURES": failures})
                self.assertEqual(code, status, out + err)
                with open(failures) as f:
                    self.assertEqual(f.read().split(), failed)

    def test_the_fuzz_run_reports_the_targets_that_failed(self):
        build = os.path.join(self.dir.name, "fuzz-build")
        os.makedirs(os.path.join(build, "fuzz"))
        seeds = os.path.join(self.dir.name, "seeds")
        os.makedirs(seeds)
        rows = []
        # Run two at a time, the later targets end first: they are still reported in the list's
        # order, each with its own log.
        for name, status, seconds in (("steady_fuzz", 0, 0.6), ("broken_fuzz", 1, 0.3), ("crashing_fuzz", 77, 0)):
            target = os.path.join(build, "fuzz", name)
            with open(target, "w") as f:
                f.write(f"#!/bin/sh\nsleep {seconds}\necho {name} said this\nexit {status}\n")
            os.chmod(target, 0o755)
            rows.append(f"{name}\t{seeds}\t64\n")
        with open(os.path.join(build, "fuzz", "targets.tsv"), "w") as f:
            f.write("".join(rows))
        failures = os.path.join(self.dir.name, "failures")
        for name, jobs in (("one at a time", []), ("two at a time", ["-j", "2"])):
            with self.subTest(name):
                open(failures, "w").close()
                done = subprocess.run([FUZZ, *jobs, build, "1"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True, timeout=120,
                                      env={**os.environ, "HALVENOR_STAGE_FAILURES": failures})
                self.assertEqual(done.returncode, 1, done.stdout)
                with open(failures) as f:
                    self.assertEqual(f.read().split(), ["broken_fuzz", "crashing_fuzz"])
                said = [line.partition(" after ")[0].partition(" runs in ")[0] for line in done.stdout.splitlines()
                        if line.startswith("fuzz ") or line.endswith(" said this")]
                self.assertEqual(said, ["fuzz steady_fuzz: ?", "fuzz broken_fuzz: FAILED (exit 1)", "broken_fuzz said this",
                                        "fuzz crashing_fuzz: FAILED (exit 77)", "crashing_fuzz said this"], done.stdout)

    def test_the_page_test_stage_names_each_failed_case(self):
        if NODE is None:
            self.skipTest("a tree built without the page")
        # A page of three test files beside the page's own packages: one case of a group fails,
        # one case outside any group fails, one file cannot be loaded, the rest passes.
        page = os.path.join(self.dir.name, "page")
        os.makedirs(os.path.join(page, "tests", "logic"))
        os.symlink(os.path.join(os.path.abspath(SOURCE), "ui", "node_modules"), os.path.join(page, "node_modules"))
        files = {
            "vitest.config.mjs": f'export default {{ cacheDir: {os.path.join(self.dir.name, "cache")!r}, '
                                 'test: { include: ["tests/logic/**/*.test.ts"] } };\n',
            "tests/logic/shell.test.ts": 'import { describe, expect, test } from "vitest";\n'
                                         'describe("review fault", () => {\n'
                                         '  test("not node 18", () => expect(18).toBe(20));\n'
                                         '  test("passes", () => expect(1).toBe(1));\n'
                                         '});\n'
                                         'test("outside, any group", () => expect("a").toBe("b"));\n',
            "tests/logic/broken.test.ts": 'import "./nowhere";\n',
            "tests/logic/model.test.ts": 'import { expect, test } from "vitest";\ntest("passes", () => expect(2).toBe(2));\n',
        }
        for name, text in files.items():
            with open(os.path.join(page, name), "w") as f:
                f.write(text)
        stage = f"'{PAGE_TESTS}' '{page}' '{NODE}'"
        cases = [
            ("failed cases and a file that did not load are named", 1,
             ["  debian-node: failed (exit 1): tests/logic/broken.test.ts, "
              "tests/logic/shell.test.ts > review fault > not node 18, tests/logic/shell.test.ts > outside, any group",
              "stages: 1 passed, 1 failed"]),
            ("all pass", 0, ["stages: 2 passed, 0 failed"]),
        ]
        for name, status, lines in cases:
            with self.subTest(name):
                code, out, err = run([STAGES, "debian-node", "-", stage, "tests", "-", "true"])
                for broken in ("shell", "broken"):
                    path = os.path.join(page, "tests", "logic", broken + ".test.ts")
                    if os.path.exists(path):
                        os.remove(path)
                self.assertEqual(code, status, out + err)
                self.assertEqual(summary(out), lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
