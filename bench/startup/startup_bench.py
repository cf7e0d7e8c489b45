#!/usr/bin/env python3
"""Start-up and idle memory of the console against the bare window, side by side.

Runs each program N times, alternating which goes first in a round, every run with fresh XDG
directories, and prints per run and then the medians and the ratios console / bare of:

  first   exec -> the first page command reaching the sensor (for the bare window: its one
          message reaching the native side), seen as the first bytes in the record file;
  pss     proportional set size, after the idle period following that command, of the
          program and every process it started (the web and network processes) except the
          sensor's usage helper, which is counted apart ("helper") and left out of the ratio;
  uss     the same processes' private memory, which unlike PSS does not move with whatever
          else on the machine maps the same libraries.

For the console the first of these is also split where the command reaches the console (its
first activity log line, "page"), so that the rest ("sensor": the sensor checks and staging of
the first request, then the bridge's child) shows apart.

Run it through run-startup-bench, which provides the ordinary user, Xvfb and the session bus.
"""
import argparse
import glob
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

POLL = 0.001


def children_map():
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        parents.setdefault(int(fields[1]), []).append(int(name))
    return parents


def descendants(root):
    parents = children_map()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(parents.get(pid, []))
    return out


def memory_kib(pid):
    """(PSS, USS, dirty) of a process in KiB, or None when it cannot be read. USS (its private
    pages) does not depend on how many copies of it run, but a library page counts as private
    while no other process on the machine has it mapped, so USS and PSS jump by tens of MiB
    with whether another WebKit program happens to run. Private dirty pages (heaps, stacks,
    written data) are what the process itself made and are the steady figure."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in ("Pss", "Private_Clean", "Private_Dirty"):
                    fields[name] = int(rest.split()[0])
    except OSError:
        return None
    if "Pss" not in fields:
        return None
    dirty = fields.get("Private_Dirty", 0)
    return fields["Pss"], fields.get("Private_Clean", 0) + dirty, dirty


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [w.decode(errors="replace") for w in f.read().split(b"\0") if w]
    except OSError:
        return []


def is_usage_helper(pid, sensor):
    words = cmdline(pid)
    return len(words) >= 2 and os.path.realpath(words[0]) == sensor and words[1] == "desktop-usage"


def one_run(kind, argv_for, env_extra, idle, deadline, sensor, keep_logs):
    tree = tempfile.mkdtemp(prefix=f"startup-{kind}.")
    try:
        dirs = {}
        for name in ("home", "data", "config", "cache", "runtime", "tmp"):
            dirs[name] = os.path.join(tree, name)
            os.mkdir(dirs[name], 0o700)
        record = os.path.join(tree, "record.txt")
        open(record, "w").close()
        env = dict(os.environ)
        env.update({
            "HOME": dirs["home"], "XDG_DATA_HOME": dirs["data"], "XDG_CONFIG_HOME": dirs["config"],
            "XDG_CACHE_HOME": dirs["cache"], "XDG_RUNTIME_DIR": dirs["runtime"], "TMPDIR": dirs["tmp"],
        })
        env.update(env_extra(record))
        with open(os.path.join(tree, "out"), "wb") as out, open(os.path.join(tree, "err"), "wb") as err:
            start = time.monotonic()
            proc = subprocess.Popen(argv_for(record), env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    start_new_session=True)
            first = page = None
            log_pattern = os.path.join(dirs["data"], "*", "logs", "desktop.log")
            while time.monotonic() - start < deadline:
                if page is None and glob.glob(log_pattern):
                    page = time.monotonic() - start
                if os.path.getsize(record) > 0:
                    first = time.monotonic() - start
                    break
                if proc.poll() is not None:
                    break
                time.sleep(POLL)
            pss = uss = dirty = helper = None
            names = []
            if first is not None:
                time.sleep(idle)
                pss = uss = dirty = helper = 0
                for pid in descendants(proc.pid):
                    value = memory_kib(pid)
                    if value is None:
                        continue
                    if is_usage_helper(pid, sensor):
                        helper += value[0]
                    else:
                        pss += value[0]
                        uss += value[1]
                        dirty += value[2]
                        words = cmdline(pid)
                        name = os.path.basename(words[0]) if words else str(pid)
                        names.append(f"{name} {value[0] / 1024:.0f}/{value[1] / 1024:.0f}/{value[2] / 1024:.0f}")
            pids = descendants(proc.pid)
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            for pid in pids:  # a helper that left the group
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            proc.wait()
        if first is None:
            with open(os.path.join(tree, "err"), errors="replace") as f:
                sys.stderr.write(f"{kind}: no command within {deadline} s; its errors:\n{f.read()[-2000:]}\n")
        return first, page, pss, uss, dirty, helper, names
    finally:
        if keep_logs:
            print(f"  logs kept in {tree}")
        else:
            shutil.rmtree(tree, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", help="the build folder")
    parser.add_argument("-n", type=int, default=6, help="runs of each program")
    parser.add_argument("--idle", type=float, default=8.0, help="seconds of idle before memory is read")
    parser.add_argument("--deadline", type=float, default=60.0)
    parser.add_argument("--keep-logs", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    console = os.path.join(build, "halvenor-desktop")
    sensor = os.path.realpath(os.path.join(build, "halvenor"))
    bare = os.path.join(build, "bench", "startup", "bare_window")

    programs = {
        "bare": (lambda record: [bare, record], lambda record: {}),
        "console": (lambda record: [console], lambda record: {"HALVENOR_STANDIN_RECORD": record}),
    }
    results = {k: {"first": [], "page": [], "pss": [], "uss": [], "dirty": [], "helper": []} for k in programs}
    for round_ in range(args.n):
        order = ["bare", "console"] if round_ % 2 == 0 else ["console", "bare"]
        for kind in order:
            argv_for, env_extra = programs[kind]
            first, page, pss, uss, dirty, helper, names = one_run(kind, argv_for, env_extra, args.idle, args.deadline, sensor,
                                                args.keep_logs)
            if first is None:
                continue
            results[kind]["first"].append(first * 1000)
            if page is not None:
                results[kind]["page"].append(page * 1000)
            split = f" (page {page * 1000:.0f} + sensor {(first - page) * 1000:.0f})" if page is not None else ""
            results[kind]["pss"].append(pss / 1024)
            results[kind]["uss"].append(uss / 1024)
            results[kind]["dirty"].append(dirty / 1024)
            results[kind]["helper"].append(helper / 1024)
            print(f"round {round_ + 1} {kind:8} first {first * 1000:7.1f} ms{split}  pss {pss / 1024:6.1f} MiB"
                  f"  uss {uss / 1024:6.1f} MiB  dirty {dirty / 1024:5.1f} MiB  helper {helper / 1024:5.1f} MiB  (pss/uss/dirty: {', '.join(sorted(names))})",
                  flush=True)

    def med(kind, key):
        values = results[kind][key]
        return statistics.median(values) if values else float("nan")

    print(f"\nmedians of {args.n} runs each (idle {args.idle:g} s)")
    print(f"{'':8} {'first (ms)':>11} {'pss (MiB)':>10} {'uss (MiB)':>10} {'dirty (MiB)':>12} {'helper (MiB)':>13}")
    for kind in programs:
        print(f"{kind:8} {med(kind, 'first'):11.1f} {med(kind, 'pss'):10.1f} {med(kind, 'uss'):10.1f}"
              f" {med(kind, 'dirty'):12.1f}"
              f" {med(kind, 'helper'):13.1f}")
    if results["console"]["page"]:
        print(f"console: the command reaches the console after {med('console', 'page'):.1f} ms (median),"
              f" {med('console', 'page') / med('bare', 'first'):.3f} of the bare window's first")
    if not med("bare", "pss"):
        return
    print(f"ratio console/bare: first {med('console', 'first') / med('bare', 'first'):.3f}"
          f"  pss {med('console', 'pss') / med('bare', 'pss'):.3f}"
          f"  uss {med('console', 'uss') / med('bare', 'uss'):.3f}"
          f"  dirty {med('console', 'dirty') / med('bare', 'dirty'):.3f}"
          "  (pss without the sensor's usage helper, shown apart)")


if __name__ == "__main__":
    main()
