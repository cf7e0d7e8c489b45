"""What the release tests share: checks that note a failure and go on, the times of their
stages, and the closing report."""
import os
import shutil
import sys

FAILURES = []
TIMES = {}


def check(condition, message):
    if not condition:
        FAILURES.append(message)
        print("FAIL:", message, flush=True)
    return condition


def cannot_try(message):
    """A case this machine cannot set up: a note, except in a CI run, where every case must run."""
    if os.environ.get("CI") == "true":
        check(False, f"{message} (under CI=true every case must run)")
    else:
        print("note:", message, flush=True)


def close(root, *more):
    """Prints the stage times; removes the test's folders when everything passed, else keeps
    `root` for inspection."""
    for name, value in TIMES.items():
        print(f"{name}: {value:.1f} s" if isinstance(value, float) else f"{name}: {value}")
    if FAILURES:
        print("kept for inspection:", root)
        return
    for folder in (root, *more):
        shutil.rmtree(folder, ignore_errors=True)


def end(passed):
    """Exits with the failures counted, or says `passed`."""
    if FAILURES:
        print(f"{len(FAILURES)} failures", file=sys.stderr)
        sys.exit(1)
    print(passed)
