#!/usr/bin/python3
"""The release kit as publishers run it, on real published test images and a real minisign pair:
two kits into one tree, the release server's address, kills at each step followed by the
retry, trees on a file system of their own, what may stand in the kit's way, a key behind a
password, a change of the offered release's rollout, and the rules of a rollout policy.

Each case publishes into a copy of a tree that offers the oldest image, and then looks at the
tree as a console's server would serve it.
"""
import argparse
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import tempfile
import time

import kit_seams
from outcome import TIMES, cannot_try, check, close, end

# A bound for a run that is broken, never a clock the cases rely on.
RUN_LIMIT = 300
WRONG_ADDRESS = "https://releases.wrong.example/halvenor"


def files_of(out):
    """Every file of a tree by its path in the tree, with its bytes."""
    files = {}
    for folder, _, names in os.walk(out):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, out)] = f.read()
    return files


def version_of(image):
    return os.path.basename(image)[len("Halvenor_"):-len("_amd64.AppImage")]


class Kit:
    def __init__(self, args, root):
        self.args = args
        self.root = root
        self.policy = self.write_policy("policy.json", {
            "schema_version": 1, "starts_at": "2026-01-01T00:00:00Z", "paused": False,
            "steps": [{"after_hours": 0, "percent": 100}]})
        done = subprocess.run([args.checker, "address", args.a], capture_output=True, text=True)
        check(done.returncode == 0, f"the checker reads the address A fetches from: {done.stderr!r}")
        self.address = done.stdout.strip()
        self.a, self.b, self.old, self.elsewhere = (version_of(i) for i in (args.a, args.b, args.old, args.elsewhere))
        self.cases = 0
        # A tree offering the oldest release, published once and copied for each case.
        self.template = os.path.join(root, "template", "tree")
        os.makedirs(os.path.dirname(self.template))
        rc, _, err = self.run(args.old, self.template)
        check(rc == 0, f"the oldest release is published into an empty tree: {err!r}")
        self.template_files = files_of(self.template)

    def write_policy(self, name, policy):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(policy if isinstance(policy, str) else json.dumps(policy))
        return path

    def command(self, image, out, base_url=None, policy=None, checker=None, step=None, secret_key=None):
        prefix = kit_seams.Stop.kit_command(step, self.args.kit) if step else [self.args.kit]
        secret_key = secret_key or os.path.join(self.args.keys, "release.key")
        command = prefix + ["--appimage", image, "--secret-key", secret_key,
                            "--policy", policy or self.policy, "--out", out, "--checker", checker or self.args.checker]
        return command + (["--base-url", base_url] if base_url else [])

    def run(self, image, out, limit=RUN_LIMIT, **options):
        try:
            done = subprocess.run(self.command(image, out, **options), capture_output=True, text=True, timeout=limit)
        except subprocess.TimeoutExpired as stopped:
            return None, stopped.stdout, f"still running after {limit} s: {stopped.stderr!r}"
        return done.returncode, done.stdout, done.stderr

    def start(self, image, out, env=None, **options):
        return subprocess.Popen(self.command(image, out, **options), env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)

    def tree(self, name):
        """A fresh copy of the tree that offers the oldest release, in a parent of its own."""
        self.cases += 1
        parent = os.path.join(self.root, f"{self.cases:02d}-{name}")
        os.makedirs(parent)
        out = os.path.join(parent, "tree")
        shutil.copytree(self.template, out)
        return out

    def offered(self, out):
        try:
            with open(os.path.join(out, "rollout-v2.json")) as f:
                return json.load(f).get("version")
        except (OSError, ValueError):
            return None

    def beside(self, out):
        """What a kit left next to the tree (each tree has a parent of its own) or in it."""
        real = os.path.realpath(out)
        parent, name = os.path.split(real)
        left = [n for n in os.listdir(parent) if n != name]
        if os.path.isdir(real):
            left += [os.path.join(name, n) for n in os.listdir(real) if n.startswith(".")]
        return sorted(left)

    def served(self, out, versions):
        """The tree holds the given versions' folders and a manifest that a console of the
        offered image takes at its address."""
        folders = sorted(n for n in os.listdir(out) if not n.startswith(".") and n != "rollout-v2.json")
        done = subprocess.run([self.args.checker, "tree", out, self.address], capture_output=True, text=True)
        return folders == sorted(versions) and done.returncode == 0, f"{folders} {done.stderr.strip()}"


def says_or_ends(run, text):
    """Whether the run says `text` on its standard error before it ends (a blocking read of its
    lines: the event itself); what it said is kept for `finish`."""
    run.said = ""
    for line in run.stderr:
        run.said += line
        if text in line:
            return True
    return False


def finish(run):
    """Waits for a run that was let go on; its status and output."""
    out, err = run.communicate(timeout=RUN_LIMIT)
    return run.returncode, out, getattr(run, "said", "") + err


def kill(run):
    os.killpg(run.pid, signal.SIGKILL)
    run.communicate()


def one_kit_at_a_time(kit):
    """A kit that has passed its check against the offered release holds the tree until its
    manifest is in; the other waits and then checks against what is offered by then."""
    not_newer = f"Halvenor {kit.a} is not newer than Halvenor {kit.b}, which the manifest offers"
    for held, image, other, later in (("B", kit.args.b, kit.args.a, "A"), ("A", kit.args.a, kit.args.b, "B")):
        what = f"two kits, {held} stopped after its check"
        out = kit.tree(f"held-{held}")
        stop = kit_seams.Stop(kit.root, kit.args.checker)
        first = kit.start(image, out, env=stop.env(hold="newer"), checker=stop.checker_command())
        reached = stop.reached(first, RUN_LIMIT)
        check(reached == "newer answered 0", f"{what}: {held} passed its check and stopped: {reached}")
        second = kit.start(other, out)
        # The second kit either says it waits, or (as it did before the lock) runs to its end.
        waits = says_or_ends(second, "waiting for the kit that is publishing into")
        stop.go()
        first_rc, _, first_err = finish(first)
        second_rc, _, second_err = finish(second)
        stop.close()
        check(waits, f"{what}: {later} waits for it: {second_err!r}")
        check(first_rc == 0, f"{what}: {held} is published: {first_err!r}")
        if held == "B":
            check(second_rc == 1 and not_newer in second_err,
                  f"{what}: A is refused, not newer than B: {second_rc} {second_err!r}")
            ok, seen = kit.served(out, [kit.old, kit.b])
        else:
            check(second_rc == 0, f"{what}: B is published after A: {second_rc} {second_err!r}")
            ok, seen = kit.served(out, [kit.old, kit.a, kit.b])
        check(kit.offered(out) == kit.b, f"{what}: the manifest offers B: {kit.offered(out)}")
        check(ok, f"{what}: the tree serves what its folders hold: {seen}")
        check(kit.beside(out) == [], f"{what}: nothing is left beside the tree: {kit.beside(out)}")

    # Started together, as a publisher's two terminals would: whichever comes first, B is offered
    # in the end, and a refused A leaves nothing.
    rounds = 8
    began = time.monotonic()
    for n in range(rounds):
        out = kit.tree(f"together-{n}")
        runs = {name: kit.start(image, out) for name, image in (("A", kit.args.a), ("B", kit.args.b))}
        results = {name: finish(run) for name, run in runs.items()}
        what = f"two kits together, round {n + 1}"
        check(results["B"][0] == 0, f"{what}: B is published: {results['B']}")
        a_rc, _, a_err = results["A"]
        check(a_rc == 0 or (a_rc == 1 and not_newer in a_err), f"{what}: A is published first or refused: {a_err!r}")
        ok, seen = kit.served(out, [kit.old, kit.b] + ([kit.a] if a_rc == 0 else []))
        check(kit.offered(out) == kit.b and ok, f"{what}: B is offered and served: {kit.offered(out)} {seen}")
        check(kit.beside(out) == [], f"{what}: nothing is left beside the tree: {kit.beside(out)}")
    TIMES[f"two kits together, {rounds} rounds"] = time.monotonic() - began


def address(kit):
    """The release is addressed to where the image's consoles look, or not published."""
    out = kit.tree("wrong-address")
    rc, _, err = kit.run(kit.args.b, out, base_url=WRONG_ADDRESS)
    check(rc == 1 and f"the release is addressed to {WRONG_ADDRESS}, but {kit.args.b} fetches its releases from "
          f"{kit.address}" in err, f"a release for another address is refused, naming both: {rc} {err!r}")
    check(files_of(out) == kit.template_files and kit.beside(out) == [],
          f"a release for another address changes nothing: {kit.beside(out)}")

    # An image built for another server, newer than the offered release, is refused going into
    # this tree, whose consoles fetch from where the offered release is served; given its own
    # address or none.
    done = subprocess.run([kit.args.checker, "address", kit.args.elsewhere], capture_output=True, text=True)
    elsewhere = done.stdout.strip() if done.returncode == 0 else None
    check(elsewhere not in (None, kit.address), f"the fixture is built for another address: {elsewhere}")
    for given in (None, elsewhere):
        what = f"a release for another address than the tree's, {'with' if given else 'without'} --base-url"
        out = kit.tree("elsewhere" + ("-given" if given else ""))
        rc, _, err = kit.run(kit.args.elsewhere, out, base_url=given)
        check(rc == 1 and f"the release is addressed to {elsewhere}, but this tree serves Halvenor {kit.old} at "
              f"{kit.address}" in err, f"{what}: refused, naming both: {rc} {err!r}")
        check(files_of(out) == kit.template_files and kit.beside(out) == [], f"{what}: changes nothing")

    out = kit.tree("own-address")
    rc, printed, err = kit.run(kit.args.b, out)
    check(rc == 0 and printed.startswith(f"Published Halvenor {kit.b} at {kit.address}/{kit.b}/linux/"),
          f"without --base-url the release is addressed to the image's own: {rc} {printed!r} {err!r}")
    ok, seen = kit.served(out, [kit.old, kit.b])
    check(ok, f"the release for the image's own address is served: {seen}")


def kills(kit):
    """kill -9 at each step of a publication; the same command again then finishes it, and a
    third run reports it published."""
    steps = [("during its tree check", None, "tree"), ("during its check against the offered release", None, "newer"),
             ("after its checks", "checked", None), ("between its two renames", "folder moved", None),
             ("after its last rename", "published", None)]
    for name, step, hold in steps:
        what = f"kit killed {name}"
        out = kit.tree("kill-" + (step or hold).replace(" ", "-"))
        stop = kit_seams.Stop(kit.root, kit.args.checker)
        run = kit.start(kit.args.b, out, env=stop.env(hold=hold), step=step,
                        checker=stop.checker_command() if hold else None)
        reached = stop.reached(run, RUN_LIMIT)
        check(reached is not None, f"{what}: the run gets there: {run.poll()}")
        kill(run)
        stop.close()
        offered = kit.offered(out)
        left = os.path.isdir(os.path.join(out, kit.b))
        expected = {"folder moved": (kit.old, True), "published": (kit.b, True)}.get(step, (kit.old, False))
        check((offered, left) == expected, f"{what}: the tree offers {expected[0]}, B's folder "
              f"{'in' if expected[1] else 'not in'} it: {offered} {left}")
        check(kit.beside(out) != [], f"{what}: its staging folder stays until a kit comes")

        began = time.monotonic()
        rc, printed, err = kit.run(kit.args.b, out)
        TIMES[f"retry after a kit killed {name}"] = time.monotonic() - began
        check(rc == 0 and printed.startswith(f"Published Halvenor {kit.b} at "),
              f"{what}: the retry finishes the publication: {rc} {err!r}")
        ok, seen = kit.served(out, [kit.old, kit.b])
        check(kit.offered(out) == kit.b and ok, f"{what}: B is offered and served: {kit.offered(out)} {seen}")
        check(kit.beside(out) == [], f"{what}: the killed kit's staging folder is gone: {kit.beside(out)}")
        before = files_of(out)
        rc, printed, err = kit.run(kit.args.b, out)
        check(rc == 0 and printed.startswith(f"Published Halvenor {kit.b} at ") and files_of(out) == before,
              f"{what}: once more, it is published already and the tree stays: {rc} {err!r}")

    # A version's folder that no manifest offers but that holds other files is never replaced.
    out = kit.tree("other-files")
    shutil.copytree(os.path.join(out, kit.old), os.path.join(out, kit.b))
    before = files_of(out)
    rc, _, err = kit.run(kit.args.b, out)
    check(rc == 1 and "holds other files than this release; a published version is never rewritten" in err,
          f"a folder of the version with other files is refused: {rc} {err!r}")
    check(files_of(out) == before and kit.beside(out) == [], "a folder of the version with other files stays as it was")


def own_file_system(kit):
    """A tree on a file system of its own: reached through a link, and as a mount point."""
    here = os.stat(kit.root).st_dev
    elsewhere = "/dev/shm"
    if os.path.isdir(elsewhere) and os.stat(elsewhere).st_dev != here:
        volume = tempfile.mkdtemp(prefix="halvenor-kit.", dir=elsewhere)
        try:
            shutil.copytree(kit.template, os.path.join(volume, "tree"))
            link = os.path.join(kit.root, "linked-tree")
            os.symlink(os.path.join(volume, "tree"), link)
            rc, _, err = kit.run(kit.args.b, link)
            check(rc == 0, f"a tree linked to another file system is published into: {rc} {err!r}")
            ok, seen = kit.served(link, [kit.old, kit.b])
            check(ok and os.path.islink(link), f"the linked tree is served, through its link: {seen}")
            check(sorted(os.listdir(volume)) == ["tree"] and kit.beside(link) == [],
                  f"nothing is left beside the linked tree: {os.listdir(volume)} {kit.beside(link)}")
        finally:
            shutil.rmtree(volume, ignore_errors=True)
    else:
        cannot_try(f"{elsewhere} shares the test folder's file system; the linked tree is not tried")

    # A mount point needs a mount namespace of our own, which an unprivileged user may be refused.
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        cannot_try(f"no private mount namespace here ({probe.stderr.decode().strip()}); the mount points are not "
                   "tried")
        return
    # A bind mount of a folder on the test folder's own file system has the device number of the
    # folder it is mounted on, and still no rename crosses it.
    mounts = [("a file system of its own", "mount -t tmpfs tmpfs \"$0\" && cp -a \"$1\"/. \"$0\""),
              ("a bind mount of a folder on the same file system", "mount --bind \"$1\" \"$0\"")]
    for name, mount in mounts:
        what = f"a tree that is a mount point, {name}"
        out = kit.tree("mount-point")
        shutil.rmtree(out)
        os.makedirs(out)
        source = kit.tree("bind-source")
        inside = mount + " && shift && \"$@\"; rc=$?; echo; ls -A \"$0\"; exit $rc"
        done = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", inside, out, source,
                               *kit.command(kit.args.b, out)], capture_output=True, text=True, timeout=RUN_LIMIT)
        listing = done.stdout.split("\n\n")[-1].split()
        check(done.returncode == 0 and sorted(listing) == sorted([kit.old, kit.b, "rollout-v2.json"]),
              f"{what}: it is published into, and nothing stays in it: {done.returncode} {listing} {done.stderr!r}")
        check(kit.beside(out) == [] and kit.beside(source) == [],
              f"{what}: nothing is left beside it: {kit.beside(out)} {kit.beside(source)}")


def in_the_way(kit):
    """Something else at the name of the kit's folder beside the tree is refused in one sentence,
    and stays as it was; the kit never waits on it."""
    # A refusal takes a few seconds on a loaded machine; a kit that waits for ever meets this.
    limit = 60
    cases = [("a link that leads nowhere", lambda path: os.symlink("/nonexistent/halvenor-kit", path),
              "is a link, not the kit's own folder"),
             ("a link to a folder", lambda path: os.symlink(os.path.dirname(path), path),
              "is a link, not the kit's own folder"),
             ("a file", lambda path: open(path, "w").close(), "is not a folder")]
    for name, make, sentence in cases:
        what = f"the kit's folder name taken by {name}"
        out = kit.tree("in-the-way")
        place = os.path.join(os.path.dirname(out), ".tree.publish")
        make(place)
        before = os.lstat(place)
        rc, _, err = kit.run(kit.args.b, out, limit=limit)
        check(rc == 1 and err == f"publish-release: {place} {sentence}: the kit keeps its lock and its staging "
              f"there; remove {'the link' if 'link' in name else 'it'} and publish again\n",
              f"{what}: refused in one sentence: {rc} {err!r}")
        check(files_of(out) == kit.template_files and os.path.samestat(os.lstat(place), before) and
              kit.beside(out) == [".tree.publish"], f"{what}: the tree and the thing stay as they were")


def key_behind_a_password(kit):
    """A secret key behind a password: the kit says that minisign asks for it, minisign asks once
    on the publisher's terminal, and the release is published once it is typed."""
    key = os.path.join(kit.root, "protected.key")
    shutil.copyfile(os.path.join(kit.args.keys, "release.key"), key)
    done = subprocess.run(["minisign", "-C", "-s", key], input=b"typed\ntyped\n", capture_output=True)
    check(done.returncode == 0, f"the key is put behind a password: {done.stderr!r}")
    out = kit.tree("password")
    terminal, its_end = pty.openpty()
    run = subprocess.Popen(kit.command(kit.args.b, out, secret_key=key), stdin=its_end, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, start_new_session=True)
    os.close(its_end)
    # A bound for a kit that waits without a word, far above the seconds a kit needs to ask.
    said, deadline = b"", time.monotonic() + 60
    while b"Password:" not in said and time.monotonic() < deadline and run.poll() is None:
        ready, _, _ = select.select([run.stderr], [], [], 0.1)
        if ready:
            said += os.read(run.stderr.fileno(), 4096)
    asked = b"Password:" in said
    if asked:
        os.write(terminal, b"typed\n")
    else:
        os.killpg(run.pid, signal.SIGKILL)
    printed, rest = run.communicate(timeout=RUN_LIMIT)
    os.close(terminal)
    said = (said + rest).decode(errors="replace")
    check(asked and f"publish-release: minisign asks for the password of {key}\n" in said,
          f"the kit says that minisign asks for the key's password: {said!r}")
    check(run.returncode == 0 and printed.decode().startswith(f"Published Halvenor {kit.b} at ") and
          said.count("Password:") == 1, f"asked once, the release is published: {run.returncode} {said!r}")
    ok, seen = kit.served(out, [kit.old, kit.b])
    check(ok and kit.beside(out) == [], f"the release signed with the key behind a password is served: {seen}")


def rollout_change(kit):
    """The offered release published again from its own image with another policy: only the
    manifest's policy changes. Anything else for the offered version is refused, truthfully."""
    out = kit.tree("rollout-change")
    rc, _, err = kit.run(kit.args.b, out)
    check(rc == 0, f"B is published: {rc} {err!r}")
    manifest = os.path.join(out, "rollout-v2.json")
    published = files_of(out)

    def policy(paused, steps):
        return {"schema_version": 1, "starts_at": "2026-12-13T00:00:00Z", "paused": paused,
                "steps": [{"after_hours": h, "percent": p} for h, p in steps]}
    with open(manifest) as f:
        first = json.load(f)
    for name, new, state in (("paused", policy(True, [(0, 100)]), "paused"),
                             ("going on in steps", policy(False, [(0, 10), (24, 100)]), "not paused")):
        what = f"B's rollout {name}"
        rc, printed, err = kit.run(kit.args.b, out, policy=kit.write_policy("change.json", new))
        check(rc == 0 and printed == f"Changed the rollout policy of Halvenor {kit.b}, which the manifest offers at "
              f"{kit.address}/{kit.b}/linux/Halvenor_{kit.b}_amd64.AppImage: its rollout is {state} now, and its "
              "files are the ones it was published with\n", f"{what}: said so: {rc} {printed!r} {err!r}")
        with open(manifest) as f:
            now = json.load(f)
        check(now["rollout"] == new and dict(now, rollout=None) == dict(first, rollout=None),
              f"{what}: the manifest changes its policy alone: {now}")
        check({k: v for k, v in files_of(out).items() if k != "rollout-v2.json"} ==
              {k: v for k, v in published.items() if k != "rollout-v2.json"}, f"{what}: every other file stays")
        ok, seen = kit.served(out, [kit.old, kit.b])
        check(ok and kit.beside(out) == [], f"{what}: the tree is served, with nothing beside: {seen}")

    # The offered version whose folder is gone: the manifest offers it already, and nothing is
    # rewritten; an older release is not newer (and so the rollout of the offered one would stop).
    shutil.rmtree(os.path.join(out, kit.b))
    before = files_of(out)
    for image, sentence in ((kit.args.b, f"Halvenor {kit.b} is the release the manifest offers already: publishing "
                             "it again can change only its rollout policy, and only with the very files it was "
                             "published with"),
                            (kit.args.a, f"Halvenor {kit.a} is not newer than Halvenor {kit.b}, which the manifest "
                             f"offers: consoles would ignore it, and the rollout of {kit.b} would stop")):
        rc, _, err = kit.run(image, out)
        check(rc == 1 and sentence in err, f"{version_of(image)} into a tree offering B: refused: {rc} {err!r}")
        check(files_of(out) == before and kit.beside(out) == [], f"{version_of(image)}: the tree stays as it was")


def crafted_images(kit):
    """Images made to mislead a reader of their file system are refused with one sentence that
    names them, by the checker and so by the kit, and never crash it."""
    folder = kit.args.crafted
    for name in sorted(os.listdir(folder)):
        image = os.path.join(folder, name)
        done = subprocess.run([kit.args.checker, "key", image], capture_output=True, text=True, timeout=RUN_LIMIT)
        check(done.returncode == 1 and done.stderr.startswith(f"halvenor-release-check: {image}: ") and
              done.stderr.count("\n") == 1, f"crafted image {name}: refused in one sentence: {done.returncode} "
              f"{done.stderr!r}")
        out = os.path.join(kit.root, "crafted", "tree")
        rc, _, err = kit.run(image, out)
        check(rc == 1 and err.startswith(f"publish-release: {image}: ") and not os.path.exists(os.path.dirname(out)),
              f"crafted image {name}: the kit refuses it and makes nothing: {rc} {err!r}")


def policies(kit):
    """A policy the consoles would refuse is refused, with the rule it breaks."""
    step = lambda after, percent: {"after_hours": after, "percent": percent}  # noqa: E731
    good = {"schema_version": 1, "starts_at": "2026-12-13T00:00:00Z", "paused": False, "steps": [step(0, 100)]}
    cases = [
        ("not an object", [], "the rollout policy must be an object with the keys"),
        ("an unknown key", dict(good, note="x"), 'the rollout policy has the key "note", which is not one of'),
        ("schema 2", dict(good, schema_version=2), '"schema_version" must be 1, the only one consoles read (it is 2)'),
        ("a start time in words", dict(good, starts_at="yesterday"), '"starts_at" "yesterday" must be a UTC time'),
        ("paused in words", dict(good, paused="no"), '"paused" must be true or false'),
        ("no steps", dict(good, steps=[]), '"steps" must hold at least one step'),
        ("steps out of order", dict(good, steps=[step(0, 5), step(48, 50), step(24, 100)]),
         'step 3 must begin later than step 2 ("after_hours" 24 after 48)'),
        ("a last step below 100 percent", dict(good, steps=[step(0, 5), step(24, 99)]),
         "the last step must reach 100 percent"),
    ]
    out = kit.tree("policies")
    for name, policy, rule in cases:
        began = time.monotonic()
        rc, _, err = kit.run(kit.args.b, out, policy=kit.write_policy("bad-policy.json", policy))
        TIMES[f"refusal of a policy with {name}"] = time.monotonic() - began
        check(rc == 1 and err.startswith("publish-release: rollout policy: ") and rule in err,
              f"policy with {name}: refused naming the rule: {rc} {err!r}")
        check(files_of(out) == kit.template_files and kit.beside(out) == [], f"policy with {name}: nothing changes")


def main():
    parser = argparse.ArgumentParser()
    for name in ("kit", "checker", "keys", "a", "b", "old", "elsewhere", "crafted"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="halvenor-kit-test.")
    start = time.monotonic()
    try:
        kit = Kit(args, root)
        for name, case in (("one kit at a time", one_kit_at_a_time), ("address", address), ("kills", kills),
                           ("own file system", own_file_system), ("in the way", in_the_way),
                           ("key behind a password", key_behind_a_password),
                           ("rollout change", rollout_change), ("crafted images", crafted_images),
                           ("policies", policies)):
            if args.only and args.only not in name:
                continue
            began = time.monotonic()
            case(kit)
            TIMES[name] = time.monotonic() - began
    finally:
        TIMES["whole"] = time.monotonic() - start
        close(root)
    end("release kit passed")


if __name__ == "__main__":
    main()
