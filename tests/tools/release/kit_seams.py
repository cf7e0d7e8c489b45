#!/usr/bin/python3
"""Stops a run of the release kit at a named step, so that a test can kill it exactly there or
let it go on, without a clock: the run reports on one FIFO that it got there, then waits to be
let go on another.

As a program:
    kit_seams.py kit <step> <kit> <kit arguments...>
        runs the kit as it is, stopping at its step ("checked", "folder moved", "published");
    kit_seams.py <checker arguments...>
        stands in for halvenor-release-check given as the kit's --checker: runs the real one
        ($KIT_SEAMS_CHECKER), and once its $KIT_SEAMS_HOLD mode ("tree", "newer") has answered,
        stops before passing the answer on.
Both find the FIFOs in $KIT_SEAMS_FOLDER. As a module, `Stop` makes that folder and drives them.
"""
import importlib.machinery
import importlib.util
import os
import select
import subprocess
import sys
import tempfile
import time


def _report_and_wait(folder, what):
    with open(os.path.join(folder, "reached"), "w") as report:
        report.write(what + "\n")
    with open(os.path.join(folder, "go")) as go:
        go.read()


def _run_kit(step, kit, args):
    sys.dont_write_bytecode = True  # nothing is left beside the kit
    loader = importlib.machinery.SourceFileLoader("publish_release", kit)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    folder = os.environ["KIT_SEAMS_FOLDER"]
    module.reached = lambda name: _report_and_wait(folder, name) if name == step else None
    sys.argv = [kit, *args]
    module.main()


def _run_checker(args):
    done = subprocess.run([os.environ["KIT_SEAMS_CHECKER"], *args], capture_output=True)
    if args and args[0] == os.environ.get("KIT_SEAMS_HOLD"):
        _report_and_wait(os.environ["KIT_SEAMS_FOLDER"], f"{args[0]} answered {done.returncode}")
    sys.stdout.buffer.write(done.stdout)
    sys.stderr.buffer.write(done.stderr)
    sys.exit(done.returncode)


class Stop:
    """One stop: the environment that arms it, the wait for a run to reach it, and the release."""

    def __init__(self, parent, checker):
        self.folder = tempfile.mkdtemp(prefix="stop.", dir=parent)
        for name in ("reached", "go"):
            os.mkfifo(os.path.join(self.folder, name), 0o600)
        self.checker = checker
        self._report = os.open(os.path.join(self.folder, "reached"), os.O_RDONLY | os.O_NONBLOCK)

    def env(self, hold=None):
        """The environment of a run: with `hold`, the checker stand-in stops after that mode."""
        env = dict(os.environ, KIT_SEAMS_FOLDER=self.folder, KIT_SEAMS_CHECKER=self.checker)
        if hold:
            env["KIT_SEAMS_HOLD"] = hold
        return env

    @staticmethod
    def kit_command(step, kit):
        return [sys.executable, os.path.abspath(__file__), "kit", step, kit]

    @staticmethod
    def checker_command():
        return os.path.abspath(__file__)

    def reached(self, run, limit):
        """What the run reported once it got to its stop; None when it ended first or took longer
        than `limit` seconds (a bound for a broken run, not a clock the test relies on)."""
        deadline = time.monotonic() + limit
        text = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self._report], [], [], 0.1)
            if ready:
                chunk = os.read(self._report, 4096)
                if not chunk:
                    # An earlier reporter has come and gone: look afresh for the next one.
                    os.close(self._report)
                    self._report = os.open(os.path.join(self.folder, "reached"), os.O_RDONLY | os.O_NONBLOCK)
                    continue
                text += chunk
                if text.endswith(b"\n"):
                    return text.decode().strip()
            elif run.poll() is not None:
                return None
        return None

    def go(self):
        """Lets the stopped run go on."""
        with open(os.path.join(self.folder, "go"), "w"):
            pass

    def close(self):
        os.close(self._report)


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "kit":
        _run_kit(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        _run_checker(sys.argv[1:])
