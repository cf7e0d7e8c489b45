#!/usr/bin/python3
"""The update road on real published AppImages, as an unprivileged user with fresh XDG folders.

Two published consoles A and B (and an older one) were packed by the real `make appimage` code;
here the real release kit publishes them into a tree that a local HTTPS server with a test CA
serves on a free port. The consoles were linked with test-only seams at fixed paths, which this
script fills in: the CA file, the server's base URL, an offset of the updater's clock (so that
"three hours later" is a number, not a wait), and stand-ins for systemctl and systemd-run. The
stand-ins record their arguments, run the update unit's ExecStart for "start ...
halvenor-update.service" and start the relaunch command of systemd-run.

Cases: first install from a download; automatic update A to B; update with an open window; a
console started while an update holds the window lock, as a stand-in's and as the run's own, and
the user's download started while the run holds it; a swap that fails after the window stepped
aside; kill -9 at each step of the background
run, then the user's next runs; refusals (forged signatures, older release, oversized manifest,
stalled server); the release kit's refusals, two kits at once, and a killed kit's retry.
"""
import argparse
import base64
import ctypes
import ctypes.util
import http.server
import json
import os
import resource
import select
import shutil
import signal
import socketserver
import ssl
import struct
import subprocess
import tempfile
import threading
import time

import kit_seams
from outcome import TIMES, check, close, end


def file_identity(path):
    """The file at `path` as the file system knows it (a rename over it gives another), or None."""
    try:
        found = os.stat(path)
    except OSError:
        return None
    return (found.st_dev, found.st_ino)


def wait_until(predicate, limit, step=0.05):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


# The window leaves within about a second of the run's asking (its worker looks once a second);
# a few seconds more are for a loaded machine.
STEP_ASIDE_LIMIT = 5.0


def size_of(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return None


def process_state(pid):
    """The state letter of process `pid` ("Z" for one that ended and was not reaped), or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0]
    except (OSError, IndexError):
        return None


def lock_holder(path):
    """The process that holds a flock(2) lock on the file, from /proc/locks; None when free."""
    try:
        inode = os.stat(path).st_ino
        with open("/proc/locks") as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5].split(":")[-1] == str(inode):
                    return int(fields[4])
    except (OSError, ValueError):
        pass
    return None


class FolderWatch:
    """Files placed in a folder (created, or renamed into it), in order, seen through inotify, so
    that a step that lasts a millisecond is not missed between two looks. Given `IN_OPEN` and a
    file, it sees each opening of that file instead (with an empty name)."""
    IN_OPEN = 0x20
    IN_MOVED_TO = 0x80
    IN_CREATE = 0x100
    IN_NONBLOCK = 0o4000
    IN_CLOEXEC = 0o2000000
    _libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)

    def __init__(self, folder, events=IN_MOVED_TO | IN_CREATE):
        self.fd = self._libc.inotify_init1(self.IN_NONBLOCK | self.IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if self._libc.inotify_add_watch(self.fd, os.fsencode(folder), events) < 0:
            error = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(error, "inotify_add_watch " + folder)
        self.placed = []  # (monotonic time, name)

    def read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], max(0.0, timeout))
        if not ready:
            return
        try:
            data = os.read(self.fd, 1 << 16)
        except BlockingIOError:
            return
        now = time.monotonic()
        offset = 0
        while offset + 16 <= len(data):
            _, _, _, length = struct.unpack_from("iIII", data, offset)
            name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode(errors="replace")
            self.placed.append((now, name))
            offset += 16 + length

    def wait_until(self, predicate, limit, step=0.01):
        """Looks again at every placement, and at least every `step` for what no file shows."""
        deadline = time.monotonic() + limit
        while True:
            value = predicate()
            if value:
                return value
            left = deadline - time.monotonic()
            if left <= 0:
                return predicate()
            self.read(min(left, step))

    def placed_after(self, first, then):
        """Whether `then` was placed after the first placement of `first`."""
        names = [name for _, name in self.placed]
        return first in names and then in names[names.index(first) + 1:]

    def close(self):
        os.close(self.fd)


# --------------------------------------------------------------------------- the server

class Control:
    def __init__(self):
        self.lock = threading.Lock()
        self.log = []
        self.stall_manifest = False   # hold the manifest request until released
        self.image_hold = None        # send this many bytes of an AppImage, then hold until released
        self.oversized_manifest = False
        self.released = threading.Event()

    def requests(self):
        with self.lock:
            return list(self.log)

    def clear(self):
        with self.lock:
            self.log.clear()


# Longer than any run may wait: a hold ends only when the test releases it.
HOLD_LIMIT = 900


def make_server(root, cert, key, control):
    """The release server on a free port of 127.0.0.1."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            with control.lock:
                control.log.append(self.path)
            if not self.path.startswith("/halvenor/"):
                self.send_error(404)
                return
            relative = self.path[len("/halvenor/"):]
            if ".." in relative.split("/"):
                self.send_error(404)
                return
            if relative == "rollout-v2.json":
                if control.stall_manifest:
                    control.released.wait(HOLD_LIMIT)
                    return
                if control.oversized_manifest:
                    body = b" " * 1048577
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    try:
                        self.wfile.write(body)
                    except OSError:
                        pass  # the client stops reading at its limit
                    return
            path = os.path.join(root, relative)
            if not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            hold = control.image_hold if path.endswith(".AppImage") else None
            try:
                if hold is None:
                    self.wfile.write(body)
                else:
                    self.wfile.write(body[:hold])
                    self.wfile.flush()
                    control.released.wait(HOLD_LIMIT)
                    self.wfile.write(body[hold:])
            except OSError:
                pass  # a killed run hangs up mid-download

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def make_ca(folder):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=Halvenor rehearsal CA", "-keyout", ca_key, "-out", ca)
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", key, "-out", csr)
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
            "-extfile", ext, "-out", cert)
    return ca, cert, key


# --------------------------------------------------------------------------- stand-ins

SYSTEMCTL = r'''#!/usr/bin/python3
# Stand-in for systemctl: records its arguments; "start ... halvenor-update.service" runs the
# unit's ExecStart with its Environment lines, detached, as the user manager would, unless the
# file "services-off" exists. The run ignores SIGXFSZ, so that a limit on its file sizes, set
# from outside, fails its writes as a full disk does instead of ending it.
import os, shlex, signal, subprocess, sys
seams = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(seams, "calls.log"), "a") as log:
    log.write("systemctl " + " ".join(sys.argv[1:]) + "\n")
args = sys.argv[1:]
if "start" in args and "halvenor-update.service" in args and not os.path.exists(os.path.join(seams, "services-off")):
    config = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.environ["HOME"], ".config")
    env = dict(os.environ)
    command = None
    with open(os.path.join(config, "systemd/user/halvenor-update.service")) as unit:
        for line in unit:
            line = line.rstrip("\n")
            if line.startswith("Environment="):
                for word in shlex.split(line[len("Environment="):].replace("%%", "%")):
                    name, _, value = word.partition("=")
                    env[name] = value
            elif line.startswith("ExecStart="):
                command = shlex.split(line[len("ExecStart="):].replace("%%", "%"))
    out = open(os.path.join(seams, "service.out"), "ab")
    child = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                             start_new_session=True,
                             preexec_fn=lambda: signal.signal(signal.SIGXFSZ, signal.SIG_IGN))
    with open(os.path.join(seams, "service.pids"), "a") as pids:
        pids.write(str(child.pid) + "\n")
'''

SYSTEMD_RUN = r'''#!/usr/bin/python3
# Stand-in for systemd-run: records its arguments and starts the command with its --setenv
# variables, detached. While the file "hold-relaunch" exists it waits before starting it, as a
# slow user manager would. While "hold-start" exists what it starts is stopped at once, once it
# has opened the image, and its id written to "held.pids": it goes on when continued (SIGCONT),
# as a window whose start is slow does. What it starts has none of the caller's limits, as a
# unit of the user manager has not.
import os, resource, signal, subprocess, sys, time
seams = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(seams, "calls.log"), "a") as log:
    log.write("systemd-run " + " ".join(sys.argv[1:]) + "\n")
while os.path.exists(os.path.join(seams, "hold-relaunch")):
    time.sleep(0.05)
env = dict(os.environ)
args = sys.argv[1:]
while args and args[0].startswith("--"):
    word = args.pop(0)
    if word.startswith("--setenv="):
        name, _, value = word[len("--setenv="):].partition("=")
        env[name] = value
out = open(os.path.join(seams, "relaunched.out"), "ab")
_, most = resource.getrlimit(resource.RLIMIT_FSIZE)
child = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (most, most)))
if os.path.exists(os.path.join(seams, "hold-start")):
    # Popen returns once the image is exec'd; a window takes far longer to reach its lock.
    os.kill(child.pid, signal.SIGSTOP)
    with open(os.path.join(seams, "held.pids"), "a") as held:
        held.write(str(child.pid) + "\n")
with open(os.path.join(seams, "relaunched.pids"), "a") as pids:
    pids.write(str(child.pid) + "\n")
'''


# --------------------------------------------------------------------------- one user

class User:
    """A fresh desktop user: its own XDG folders and temporary folder."""

    def __init__(self, root, name, seams):
        self.root = os.path.join(root, name)
        self.seams = seams
        for folder in ("home", "data", "config", "tmp", "Downloads"):
            os.makedirs(os.path.join(self.root, folder))
        self.update_dir = os.path.join(self.root, "data/halvenor/desktop")
        self.managed = os.path.join(self.update_dir, "Halvenor.AppImage")
        self.extra_env = {}

    def env(self, display=False):
        env = {k: v for k, v in os.environ.items() if k not in ("APPIMAGE", "APPIMAGE_EXTRACT_AND_RUN")}
        env.update(HOME=os.path.join(self.root, "home"), XDG_DATA_HOME=os.path.join(self.root, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.root, "config"), TMPDIR=os.path.join(self.root, "tmp"))
        if not display:
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
        env.update(self.extra_env)
        return env

    def run(self, program, *args, limit=120, display=False):
        done = subprocess.run([program, *args], env=self.env(display), capture_output=True, timeout=limit,
                              start_new_session=True)
        return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")

    def start(self, program, *args, display=False):
        out = open(os.path.join(self.root, "started.out"), "ab")
        return subprocess.Popen([program, *args], env=self.env(display), stdin=subprocess.DEVNULL, stdout=out,
                                stderr=out, start_new_session=True)

    def download(self, image):
        target = os.path.join(self.root, "Downloads", os.path.basename(image))
        shutil.copyfile(image, target)
        os.chmod(target, 0o755)
        return target

    def state(self):
        try:
            with open(os.path.join(self.update_dir, "desktop-update.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def managed_version(self):
        rc, out, _ = self.run(self.managed, "--update-build-info")
        if rc != 0:
            return None
        try:
            return json.loads(out).get("version")
        except ValueError:
            return None

    def sensor_version(self):
        rc, out, _ = self.run(os.path.join(self.root, "data/halvenor/bin/halvenor"), "version")
        return out.strip().split()[-1] if rc == 0 and out.strip() else None

    def leftovers(self):
        names = os.listdir(self.update_dir) if os.path.isdir(self.update_dir) else []
        return sorted(n for n in names if n.startswith(".tmp") or n.startswith("candidate-")
                      or n == "previous.AppImage")

    def state_bytes(self):
        try:
            with open(os.path.join(self.update_dir, "desktop-update.json"), "rb") as f:
                return f.read()
        except OSError:
            return None

    def record_version(self):
        """The version "installation.json" records as installed."""
        try:
            with open(os.path.join(self.update_dir, "installation.json")) as f:
                return json.load(f).get("version")
        except (OSError, ValueError):
            return None


# --------------------------------------------------------------------------- the road

class Road:
    def __init__(self, args):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="halvenor-rehearsal.")
        self.srv = os.path.join(self.root, "srv")
        os.makedirs(self.srv)
        self.seams = args.seams
        if os.path.lexists(self.seams):
            shutil.rmtree(self.seams)
        os.makedirs(os.path.join(self.seams, "bin"))
        ca, cert, key = make_ca(self.root)
        shutil.copyfile(ca, os.path.join(self.seams, "ca.pem"))
        for name, text in (("systemctl", SYSTEMCTL), ("systemd-run", SYSTEMD_RUN)):
            path = os.path.join(self.seams, "bin", name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.control = Control()
        self.server = make_server(self.srv, cert, key, self.control)
        self.base_url = f"https://127.0.0.1:{self.server.server_address[1]}/halvenor"
        self.write_seam("base-url", self.base_url)
        self.clock_offset = 0
        self.write_seam("clock-offset", "0")
        self.policy = os.path.join(self.root, "policy.json")
        with open(self.policy, "w") as f:
            json.dump({"schema_version": 1, "starts_at": "2026-01-01T00:00:00Z", "paused": False,
                       "steps": [{"after_hours": 0, "percent": 100}]}, f)
        self.versions = {}
        self.manifests = {}
        self.users = 0
        self.other_key = self.make_key("other")

    def write_seam(self, name, text):
        temporary = os.path.join(self.seams, name + ".new")
        with open(temporary, "w") as f:
            f.write(text + "\n")
        os.replace(temporary, os.path.join(self.seams, name))

    def advance_clock(self, seconds):
        """Every console's clock runs that much later from now on."""
        self.clock_offset += seconds
        self.write_seam("clock-offset", str(self.clock_offset))

    def make_key(self, name):
        folder = os.path.join(self.root, "key-" + name)
        os.makedirs(folder)
        subprocess.run(["minisign", "-G", "-W", "-p", folder + "/k.pub", "-s", folder + "/k.key"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return folder + "/k.key"

    def kit_command(self, image, out, secret_key=None, base_url=None, checker=None, step=None, policy=None):
        """The kit's command; `base_url` False leaves --base-url out, as the README's command does."""
        prefix = kit_seams.Stop.kit_command(step, self.args.kit) if step else [self.args.kit]
        given = [] if base_url is False else ["--base-url", base_url or self.base_url]
        return prefix + ["--appimage", image, "--secret-key", secret_key or os.path.join(self.args.keys, "release.key"),
                         "--policy", policy or self.policy, *given, "--out", out,
                         "--checker", checker or self.args.checker]

    def kit(self, image, out, **options):
        done = subprocess.run(self.kit_command(image, out, **options), capture_output=True, timeout=300,
                              env=dict(os.environ, TMPDIR=self.root))
        return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")

    def start_kit(self, image, out, env=None, **options):
        return subprocess.Popen(self.kit_command(image, out, **options), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                                env=dict(env or os.environ, TMPDIR=self.root))

    def release_kit(self):
        """The kit publishes only what the consoles will take, where they look, one kit at a time,
        and a kit killed on its way is finished by its retry."""
        a, b, old = (self.version_of(p) for p in (self.args.a, self.args.b, self.args.old))
        parent = os.path.join(self.root, "kit")
        os.makedirs(parent)

        def tree(out):
            files = {}
            for folder, _, names in os.walk(out):
                for name in names:
                    with open(os.path.join(folder, name), "rb") as f:
                        files[os.path.relpath(os.path.join(folder, name), out)] = f.read()
            return files

        def nothing_beside():
            # Trees are named after their case; the kit's own folders start with a dot.
            return [n for n in os.listdir(parent) if n.startswith(".")]

        def offered(out):
            with open(os.path.join(out, "rollout-v2.json")) as f:
                return json.load(f)["version"]

        def served(out):
            done = subprocess.run([self.args.checker, "tree", out, self.base_url], capture_output=True, text=True)
            return done.returncode == 0, done.stderr.strip()

        done = subprocess.run([self.args.checker, "key", self.args.a], capture_output=True)
        with open(os.path.join(self.args.keys, "release.pub"), "rb") as f:
            check(done.returncode == 0 and done.stdout == f.read(),
                  f"kit: the key read from A is the key it was built with: {done.stdout!r} {done.stderr!r}")

        out = os.path.join(parent, "development")
        rc, _, err = self.kit(self.args.development, out)
        check(rc == 1 and "is not a published build" in err, f"kit: a development image is refused: {rc} {err!r}")

        out = os.path.join(parent, "other-key")
        rc, _, err = self.kit(self.args.a, out, secret_key=self.other_key)
        check(rc == 1 and "the release is signed with key " in err and f"Halvenor_{a}_amd64.AppImage trusts only key "
              in err, f"kit: a release signed with a key the console does not hold is refused: {rc} {err!r}")
        check(not os.path.exists(out) and nothing_beside() == [],
              f"kit: a refused release leaves nothing: {os.path.exists(out)} {nothing_beside()}")

        # The address every console of B fetches from is this server's: any other is refused.
        out = os.path.join(parent, "address")
        wrong = "https://releases.wrong.example/halvenor"
        rc, _, err = self.kit(self.args.b, out, base_url=wrong)
        check(rc == 1 and f"the release is addressed to {wrong}, but {self.args.b} fetches its releases from "
              f"{self.base_url}" in err, f"kit: a release for another address is refused, naming both: {rc} {err!r}")
        check(not os.path.exists(out) and nothing_beside() == [],
              f"kit: the release for another address leaves nothing: {os.path.exists(out)} {nothing_beside()}")

        out = os.path.join(parent, "order")
        rc, _, err = self.kit(self.args.b, out)
        check(rc == 0, f"kit: B is published into an empty tree: {rc} {err!r}")
        before = tree(out)
        rc, _, err = self.kit(self.args.a, out)
        check(rc == 1 and f"Halvenor {a} is not newer than Halvenor {b}, which the manifest offers" in err,
              f"kit: an older release than the one offered is refused: {rc} {err!r}")
        check(tree(out) == before and nothing_beside() == [],
              f"kit: the refused older release changes nothing: {sorted(tree(out))} {nothing_beside()}")
        rc, printed, err = self.kit(self.args.b, out)
        check(rc == 0 and printed.startswith(f"Published Halvenor {b} ") and tree(out) == before,
              f"kit: B published again is published already, and the tree stays: {rc} {err!r}")
        # A newer release built for another server, published as the README writes the command:
        # every console of this tree would refuse it.
        rc, _, err = self.kit(self.args.elsewhere, out, base_url=False)
        check(rc == 1 and f"but this tree serves Halvenor {b} at {self.base_url}" in err,
              f"kit: a release for another address than the tree's is refused, naming both: {rc} {err!r}")
        check(tree(out) == before and nothing_beside() == [],
              f"kit: the release for another address changes nothing: {sorted(tree(out))} {nothing_beside()}")
        # B's rollout paused from its own image: the manifest's policy alone changes.
        paused = os.path.join(self.root, "paused.json")
        with open(paused, "w") as f:
            json.dump({"schema_version": 1, "starts_at": "2026-01-01T00:00:00Z", "paused": True,
                       "steps": [{"after_hours": 0, "percent": 100}]}, f)
        rc, printed, err = self.kit(self.args.b, out, policy=paused)
        ok, why = served(out)
        with open(os.path.join(out, "rollout-v2.json")) as f:
            rollout = json.load(f)["rollout"]
        check(rc == 0 and printed.startswith(f"Changed the rollout policy of Halvenor {b}") and ok and
              rollout["paused"] is True and {k: v for k, v in tree(out).items() if k != "rollout-v2.json"} ==
              {k: v for k, v in before.items() if k != "rollout-v2.json"} and nothing_beside() == [],
              f"kit: B's rollout is paused, and nothing else changes: {rc} {printed!r} {err!r} {why} {rollout}")

        # Two kits at once: A has passed its check against the offered release, and B comes. B
        # waits for A's manifest and checks against it, so B is offered in the end.
        out = os.path.join(parent, "two-kits")
        rc, _, err = self.kit(self.args.old, out)
        check(rc == 0, f"kit: the older release is published into an empty tree: {rc} {err!r}")
        stop = kit_seams.Stop(self.root, self.args.checker)
        first = self.start_kit(self.args.a, out, env=stop.env(hold="newer"), checker=stop.checker_command())
        reached = stop.reached(first, 300)
        check(reached == "newer answered 0", f"kit: A passed its check and stopped there: {reached}")
        second = self.start_kit(self.args.b, out)
        said = ""
        for line in second.stderr:
            said += line
            if "waiting for the kit that is publishing into" in line:
                break
        stop.go()
        results = [(run.communicate(timeout=300), run.returncode) for run in (first, second)]
        stop.close()
        check("waiting for the kit" in said, f"kit: B waits for A: {said!r}")
        check([rc for _, rc in results] == [0, 0], f"kit: both are published in turn: {results}")
        ok, why = served(out)
        check(offered(out) == b and ok and nothing_beside() == [],
              f"kit: after two kits at once B is offered and served: {offered(out)} {why} {nothing_beside()}")

        # A kit killed between its two renames leaves A's folder unoffered; its retry finishes.
        out = os.path.join(parent, "killed")
        rc, _, err = self.kit(self.args.old, out)
        check(rc == 0, f"kit: the older release is published into an empty tree: {rc} {err!r}")
        stop = kit_seams.Stop(self.root, self.args.checker)
        run = self.start_kit(self.args.a, out, env=stop.env(), step="folder moved")
        reached = stop.reached(run, 300)
        os.killpg(run.pid, signal.SIGKILL)
        run.communicate()
        stop.close()
        check(reached == "folder moved" and offered(out) == old and os.path.isdir(os.path.join(out, a)),
              f"kit: killed between its renames, A's folder is in and the older release offered: {reached}")
        check(nothing_beside() != [], "kit: the killed kit's staging folder stays until the next kit")
        rc, _, err = self.kit(self.args.a, out)
        ok, why = served(out)
        check(rc == 0 and offered(out) == a and ok and nothing_beside() == [],
              f"kit: the retry publishes A and leaves nothing: {rc} {err!r} {offered(out)} {why} {nothing_beside()}")

    def version_of(self, image):
        return os.path.basename(image)[len("Halvenor_"):-len("_amd64.AppImage")]

    def publish(self, image):
        """The real release kit, into the served tree; the manifest of each version is kept."""
        rc, out, err = self.kit(image, self.srv)
        check(rc == 0 and out.startswith("Published Halvenor "),
              "the release kit publishes " + os.path.basename(image) + ": " + err)
        with open(os.path.join(self.srv, "rollout-v2.json"), "rb") as f:
            self.manifests[self.version_of(image)] = f.read()

    def offer(self, version):
        with open(os.path.join(self.srv, "rollout-v2.json"), "wb") as f:
            f.write(self.manifests[version])

    def user(self, name):
        self.users += 1
        return User(self.root, f"{self.users:02d}-{name}", self.seams)

    def calls(self):
        try:
            with open(os.path.join(self.seams, "calls.log")) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def clear_calls(self):
        for name in ("calls.log",):
            try:
                os.remove(os.path.join(self.seams, name))
            except OSError:
                pass

    def started_pids(self, name):
        try:
            with open(os.path.join(self.seams, name)) as f:
                return [int(line) for line in f if line.strip()]
        except OSError:
            return []

    def end_started(self):
        """Ends every service run and relaunched window the stand-ins started."""
        for name in ("service.pids", "relaunched.pids"):
            for pid in self.started_pids(name):
                try:
                    os.killpg(pid, signal.SIGKILL)
                except OSError:
                    pass
            try:
                os.remove(os.path.join(self.seams, name))
            except OSError:
                pass

    def installed(self, name, image=None):
        """A user with A installed from a download, the way the first install does it."""
        user = self.user(name)
        rc, out, err = user.run(user.download(image or self.args.a), "--install-updates")
        check(rc == 0, f"{name}: first install succeeds: {err}")
        return user

    # ----------------------------------------------------------------------- cases

    def first_install(self):
        a = self.version_of(self.args.a)
        user = self.user("first-install")
        self.control.clear()
        self.clear_calls()
        download = user.download(self.args.a)
        rc, out, err = user.run(download, "--install-updates")
        check(rc == 0, f"first install: status 0 ({rc}): {err}")
        check(out.startswith(f"Installed Halvenor {a} with automatic updates at "), f"first install: {out!r}")
        folder = f"/halvenor/{a}/linux/"
        expected = [folder + "appimage.json", folder + "appimage.json.sig",
                    folder + f"Halvenor_{a}_amd64.AppImage.sig"]
        check(sorted(self.control.requests()) == sorted(expected),
              f"first install fetches the three verification files: {self.control.requests()}")
        for path in ("config/systemd/user/halvenor-update.service", "config/systemd/user/halvenor-update.timer",
                     "data/applications/Halvenor.desktop", "data/halvenor/bin/halvenor",
                     "data/halvenor/desktop/Halvenor.AppImage", "data/halvenor/desktop/installation.json"):
            check(os.path.isfile(os.path.join(user.root, path)), f"first install writes {path}")
        check(any("enable --now halvenor-update.timer" in c for c in self.calls()),
              f"first install switches the timer on: {self.calls()}")
        check(user.sensor_version() == a, f"first install stages the sensor of {a}: {user.sensor_version()}")
        return user

    def automatic_update(self, user):
        b = self.version_of(self.args.b)
        self.offer(b)
        rc, _, err = user.run(user.managed, "--background-update")
        check(rc == 0, f"automatic update: status 0 ({rc}): {err}")
        check(user.managed_version() == b, f"automatic update: the managed image is {b}: {user.managed_version()}")
        state = user.state()
        check(state.get("state") == "idle" and state.get("latest") == b and state.get("pending") is None,
              f"automatic update: state {state}")
        check(user.sensor_version() == b, f"automatic update: sensor copy {user.sensor_version()}")
        check(user.leftovers() == [], f"automatic update leaves nothing behind: {user.leftovers()}")

    def open_window(self):
        a, b = self.version_of(self.args.a), self.version_of(self.args.b)
        self.offer(a)
        user = self.installed("open-window")
        self.offer(b)
        self.clear_calls()
        watch = FolderWatch(user.update_dir)
        window = user.start(user.managed, display=True)
        marks = {}

        def stepped_aside():
            # The moment the run saves the staged update, and the moment the window has gone.
            now = time.monotonic()
            if "staged" not in marks and user.state().get("pending") is not None:
                marks["staged"] = now
            if window.poll() is not None:
                marks.setdefault("gone", now)
            return "gone" in marks

        watch.wait_until(stepped_aside, 120)
        watch.close()
        # The display session as the window that stepped aside saved it: the relaunched window
        # saves its own in its place, through a temporary file, once it holds the window lock.
        session = os.path.join(user.update_dir, "window-session.json")
        first_session = file_identity(session)
        check(window.poll() == 0, f"open window: the window steps aside with status 0 ({window.poll()})")
        if "staged" in marks and "gone" in marks:
            aside = marks["gone"] - marks["staged"]
            TIMES["open window: stepped aside after the update was staged"] = aside
            check(0 <= aside <= STEP_ASIDE_LIMIT,
                  f"open window: the window leaves within {STEP_ASIDE_LIMIT} s of the staged update ({aside:.2f} s)")
        else:
            check(False, f"open window: the update is staged before the window leaves: {marks}")
        done = wait_until(lambda: user.state().get("state") == "idle", 120)
        check(done, f"open window: the run ends idle: {user.state()}")
        check(user.managed_version() == b, f"open window: the managed image is {b}")
        check(user.sensor_version() == b, f"open window: --update-sensor staged the sensor of {b}")
        relaunch = [c for c in self.calls() if c.startswith("systemd-run ")]
        check(len(relaunch) == 1 and relaunch[0].endswith(" " + user.managed),
              f"open window: the managed image is relaunched once: {relaunch}")
        self.relaunched_window_runs(user, b)
        saved = wait_until(lambda: file_identity(session) not in (None, first_session), 120)
        check(saved, "open window: the relaunched window saves its display session")
        check(user.leftovers() == [], f"open window leaves nothing behind: {user.leftovers()}")
        if window.poll() is None:
            os.killpg(window.pid, signal.SIGKILL)
            window.wait()
        self.end_started()

    def relaunched_window_runs(self, user, version):
        """The relaunched process is a window of `version` run from the managed image: it holds the
        window lock, its executable says so, and it was started from the managed AppImage."""
        pids = self.started_pids("relaunched.pids")
        check(len(pids) == 1, f"relaunch: one window was started: {pids}")
        if len(pids) != 1:
            return
        self.window_runs(user, pids[0], version, "relaunch")

    def window_runs(self, user, pid, version, what):
        """The process `pid` is the window, of `version`, run from the managed image."""
        lock = os.path.join(user.update_dir, "window.lock")
        holds = wait_until(lambda: lock_holder(lock) == pid, 120)
        check(holds, f"{what}: the window {pid} holds the window lock ({lock_holder(lock)})")
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                environment = dict(item.partition(b"=")[::2] for item in f.read().split(b"\0") if item)
            done = subprocess.run([f"/proc/{pid}/exe", "--update-build-info"], env=user.env(),
                                  capture_output=True, timeout=60)
            identity = json.loads(done.stdout)
        except (OSError, ValueError, subprocess.TimeoutExpired) as error:
            check(False, f"{what}: the window {pid} can be looked at: {error}")
            return
        check(identity.get("version") == version, f"{what}: the window runs {version}: {identity}")
        check(environment.get(b"APPIMAGE") == os.fsencode(user.managed),
              f"{what}: the window runs from the managed image: {environment.get(b'APPIMAGE')}")

    def console_during_swap(self):
        """A console started from the desktop entry while an update holds "window.lock" runs the
        bytes of the image it opened, which the update then replaces. Its wait for the lock can end
        once the update has let it go: it must then open no window and stage no sensor of its old
        build, but start the installed copy once and end."""
        a, b = self.version_of(self.args.a), self.version_of(self.args.b)
        self.offer(a)
        user = self.installed("console-during-swap")
        self.offer(b)
        self.clear_calls()
        lock = os.path.join(user.update_dir, "window.lock")
        # The update's hold on the lock while the console starts is a stand-in's: the run itself
        # goes from taking the lock to the rename in milliseconds.
        self.hold_window(user)
        # The console tries the lock every 0.1 s for 1 s and then steps aside, as a second window
        # does; it is stopped at its first try. A stop that came too late finds it gone, and
        # another console is started: nothing has changed meanwhile.
        console = None
        for _ in range(5):
            watch = FolderWatch(lock, FolderWatch.IN_OPEN)
            started = user.start("/usr/bin/env", "APPIMAGE_EXTRACT_AND_RUN=1", user.managed, display=True)
            # An AppImage starts in well under the bound.
            tried = watch.wait_until(lambda: watch.placed or started.poll() is not None, 120)
            watch.close()
            if tried and started.poll() is None:
                os.killpg(started.pid, signal.SIGSTOP)
            if started.poll() is None:
                console = started
                break
            if not check(started.returncode == 0, f"console during a swap: a console stopped too late stepped "
                                                  f"aside with status 0 ({started.returncode})"):
                break
            TIMES["console during a swap: consoles stopped too late"] = \
                TIMES.get("console during a swap: consoles stopped too late", 0) + 1
        if not check(console is not None and watch.placed,
                     "console during a swap: a console is held in its wait for the lock"):
            if console is not None:
                os.killpg(console.pid, signal.SIGKILL)
                console.wait()
            self.release_window(user)
            return
        try:
            self.release_window(user)
            rc, _, err = user.run(user.managed, "--background-update")
            check(rc == 0 and user.state().get("state") == "idle" and user.record_version() == b and
                  user.managed_version() == b and user.sensor_version() == b,
                  f"console during a swap: {b} is installed and staged its sensor ({rc}, {err!r}, {user.state()})")
            check(self.started_pids("relaunched.pids") == [],
                  "console during a swap: no window was open for the update to relaunch")
            # Its next try takes the free lock, as the old build.
            os.killpg(console.pid, signal.SIGCONT)
            # The bound covers its wait for the window it starts (60 s at most).
            ended = wait_until(lambda: console.poll() is not None, 120)
            if not check(ended, "console during a swap: the old console ends"):
                try:
                    runs = subprocess.run([f"/proc/{console.pid}/exe", "--update-build-info"], env=user.env(),
                                          capture_output=True, timeout=60).stdout
                except (OSError, subprocess.TimeoutExpired) as error:
                    runs = error
                check(False, f"console during a swap: the console {console.pid} runs {runs!r}, holds the window "
                             f"lock: {lock_holder(lock) == console.pid}, and the sensor copy says "
                             f"{user.sensor_version()}")
                return
            check(console.returncode == 0, f"console during a swap: the old console ends with status 0 "
                                           f"({console.returncode})")
            self.started_installed_once(user, console, b, "console during a swap", "the old console")
        finally:
            if console.poll() is None:
                os.killpg(console.pid, signal.SIGKILL)
                console.wait()
            self.end_started()

    def console_while_run_holds_lock(self):
        """A console started from the desktop entry while the update run itself holds
        "window.lock", for longer than the console's one-second wait for an open window to go:
        no window holds the lock, so the console waits for the run and becomes the one window,
        of the new build. The run holds the lock through the new image's sensor hand-off, whose
        sensor answers only once the console's own wait is over."""
        a, b = self.version_of(self.args.a), self.version_of(self.args.b)
        self.offer(a)
        user = self.installed("console-while-run")
        self.offer(b)
        self.clear_calls()
        run, hold = self.start_run_held_at_handoff(user)
        console = None
        try:
            if not self.run_holds_window_lock(user, run, "console while the run holds the lock"):
                return
            watch = FolderWatch(user.update_dir, FolderWatch.IN_OPEN)
            console = user.start("/usr/bin/env", "APPIMAGE_EXTRACT_AND_RUN=1", user.managed, display=True)
            # Its one-second wait is over once it looks at who holds the lock (or once it ends).
            watch.wait_until(lambda: "relaunch.lock" in [n for _, n in watch.placed] or console.poll() is not None,
                             120)
            watch.close()
            os.remove(hold)
            check(console.poll() is None, f"console while the run holds the lock: the console waits past its own "
                                          f"wait ({console.poll()})")
            check(wait_until(lambda: run.poll() is not None, 120) and run.returncode == 0,
                  f"console while the run holds the lock: the run ends well ({run.poll()})")
            check(user.state().get("state") == "idle" and user.managed_version() == b and user.sensor_version() == b,
                  f"console while the run holds the lock: {b} is installed and staged its sensor: {user.state()}")
            self.window_runs(user, console.pid, b, "console while the run holds the lock")
            check(not [c for c in self.calls() if c.startswith("systemd-run ")],
                  f"console while the run holds the lock: nothing else is started: {self.calls()}")
        finally:
            self.end_held_run(hold, run, console)

    def download_while_run_holds_lock(self):
        """The copy the user downloaded of A, started while the update run to B holds
        "window.lock" through the new image's sensor hand-off: its first-run setup finds the
        installation current and waits for the run, since no window holds the lock; then it
        starts the installed copy, which is the one window, of B, and ends. Nothing of A is
        staged on its way out."""
        a, b = self.version_of(self.args.a), self.version_of(self.args.b)
        self.offer(a)
        user = self.installed("download-while-run")
        download = os.path.join(user.root, "Downloads", os.path.basename(self.args.a))
        self.offer(b)
        self.clear_calls()
        run, hold = self.start_run_held_at_handoff(user)
        copy = None
        try:
            if not self.run_holds_window_lock(user, run, "download while the run holds the lock"):
                return
            watch = FolderWatch(user.update_dir, FolderWatch.IN_OPEN)
            copy = user.start("/usr/bin/env", "APPIMAGE_EXTRACT_AND_RUN=1", download, display=True)
            # Its setup has looked at who holds the lock once it opens "relaunch.lock" (or it ended).
            watch.wait_until(lambda: "relaunch.lock" in [n for _, n in watch.placed] or copy.poll() is not None,
                             120)
            watch.close()
            check(copy.poll() is None, f"download while the run holds the lock: the copy waits for the run "
                                       f"({copy.poll()})")
            os.remove(hold)
            check(wait_until(lambda: run.poll() is not None, 120) and run.returncode == 0,
                  f"download while the run holds the lock: the run ends well ({run.poll()})")
            # The bound covers its wait for the window it starts (60 s at most).
            ended = wait_until(lambda: copy.poll() is not None, 120)
            check(ended and copy.returncode == 0,
                  f"download while the run holds the lock: the copy ends with status 0 ({copy.poll()})")
            check(user.state().get("state") == "idle" and user.managed_version() == b,
                  f"download while the run holds the lock: {b} is installed: {user.state()}")
            self.started_installed_once(user, copy, b, "download while the run holds the lock", "the copy")
        finally:
            self.end_held_run(hold, run, copy)

    def download_just_before_the_hold(self):
        """The copy the user downloaded of A, started just before the update run to B holds the
        window for its swap: the copy's turn and its start of the managed image (still A) come
        first, then the run takes "relaunch.lock" and "window.lock", and only then does the
        window that start brought up go on from A's image, which it opened before the swap. The
        run's hold is no window, so the copy waits through it; that window comes up as the old
        build, gives way and starts the installed copy: one window, of B, and the copy ends with
        status 0."""
        a, b = self.version_of(self.args.a), self.version_of(self.args.b)
        what = "download just before the hold"
        self.offer(a)
        user = self.installed("download-before-hold")
        download = os.path.join(user.root, "Downloads", os.path.basename(self.args.a))
        self.offer(b)
        self.clear_calls()
        # systemd-run waits inside the copy's turn, and what it starts waits after it has returned.
        self.write_seam("hold-relaunch", "")
        self.write_seam("hold-start", "")
        copy = run = hold = None
        try:
            copy = user.start("/usr/bin/env", "APPIMAGE_EXTRACT_AND_RUN=1", download, display=True)
            asked = wait_until(lambda: [c for c in self.calls() if c.startswith("systemd-run ")] or
                               copy.poll() is not None, 120)
            if not check(asked and copy.poll() is None, f"{what}: the copy starts the managed image in its turn"):
                return
            watch = FolderWatch(user.update_dir)
            run, hold = self.start_run_held_at_handoff(user)
            # The run has staged B and kept A, and waits for the copy's turn.
            kept = watch.wait_until(lambda: watch.placed_after("previous.AppImage", "desktop-update.json") or
                                    run.poll() is not None, 120)
            watch.close()
            if not check(kept and run.poll() is None, f"{what}: the run comes to the swap after the copy's start"):
                return
            self.remove_seam("hold-relaunch")
            if not self.run_holds_window_lock(user, run, what):
                return
            # The window the copy started, from A's image, goes on now, while the run holds the window.
            self.remove_seam("hold-start")
            held = self.started_pids("held.pids")
            check(len(held) == 1, f"{what}: the copy's window is held at its start: {held}")
            for pid in held:
                os.kill(pid, signal.SIGCONT)
            os.remove(hold)
            check(wait_until(lambda: run.poll() is not None, 120) and run.returncode == 0,
                  f"{what}: the run ends well ({run.poll()})")
            # The bound covers the copy's wait for the window (60 s at most once the run is done).
            ended = wait_until(lambda: copy.poll() is not None, 120)
            check(ended and copy.returncode == 0, f"{what}: the copy ends with status 0 ({copy.poll()})")
            check(user.state().get("state") == "idle" and user.managed_version() == b and user.sensor_version() == b,
                  f"{what}: {b} is installed and staged its sensor: {user.state()}")
            relaunch = [c.split() for c in self.calls() if c.startswith("systemd-run ")]
            pids = self.started_pids("relaunched.pids")
            check(len(relaunch) == 2 and len(pids) == 2 and all(r[-1] == user.managed for r in relaunch) and
                  relaunch[0][5].endswith(f"-{copy.pid}") and relaunch[1][5].endswith(f"-{pids[0]}"),
                  f"{what}: the managed image is started by the copy, then by the window that gave way: {relaunch}")
            if len(pids) == 2:
                gone = wait_until(lambda: process_state(pids[0]) in (None, "Z"), 120)
                check(gone, f"{what}: the copy's window, of {a}, gave way")
                self.window_runs(user, pids[1], b, what)
        finally:
            self.remove_seam("hold-relaunch")
            self.remove_seam("hold-start")
            self.remove_seam("held.pids")
            self.end_held_run(hold or os.path.join(user.root, "hold-sensor"), run, copy)

    def failed_swap(self):
        """The disk has room for one more copy of the installed image, not two: the update run
        copies it before the open window steps aside, and once more just before the swap, which
        then fails. The window that stepped aside comes back once, as the kept build. A limit on
        the size of the run's files stands in for the full disk, set while the run waits for the
        window (a stand-in) to go; from then on the stand-in service manager starts no run, as
        the full disk would make any fail."""
        a, b = self.version_of(self.args.a), self.version_of(self.args.b)
        self.offer(a)
        user = self.installed("failed-swap")
        self.offer(b)
        self.clear_calls()
        handoff = os.path.join(user.update_dir, "handoff.lock")
        self.hold_window(user)
        run = None
        try:
            # The service started as a window's worker starts it.
            done = subprocess.run([os.path.join(self.seams, "bin/systemctl"), "--user", "start", "--no-block",
                                   "halvenor-update.service"], env=user.env(), capture_output=True, timeout=60)
            pids = self.started_pids("service.pids")
            run = pids[0] if done.returncode == 0 and len(pids) == 1 else None
            waits = run is not None and wait_until(lambda: lock_holder(handoff) == run or
                                                   process_state(run) in (None, "Z"), 120)
            if not check(waits and lock_holder(handoff) == run, "failed swap: the run waits for the window to go"):
                return
            _, most = resource.prlimit(run, resource.RLIMIT_FSIZE)
            resource.prlimit(run, resource.RLIMIT_FSIZE, (1 << 20, most))
            self.write_seam("services-off", "")
            self.release_window(user)

            # The run is the stand-in manager's child: gone, or a zombie, once it has ended.
            ended = wait_until(lambda: process_state(run) in (None, "Z"), 120)
            state = user.state()
            pending = state.get("pending") or {}
            check(ended and state.get("error") == "Cannot save update state." and
                  pending.get("release", {}).get("version") == b and pending.get("reopen_window") is False,
                  f"failed swap: the run fails, B stays pending, and the window is back: {state.get('state')} "
                  f"{state.get('error')!r}, pending {pending.get('release', {}).get('version')}, reopen_window "
                  f"{pending.get('reopen_window')}")
            check(user.record_version() == a and user.managed_version() == a,
                  f"failed swap: {a} is kept: {user.record_version()} {user.managed_version()}")
            relaunch = [c for c in self.calls() if c.startswith("systemd-run ")]
            check(len(relaunch) == 1 and relaunch[0].endswith(" " + user.managed),
                  f"failed swap: the managed image is relaunched once: {relaunch}")
            self.relaunched_window_runs(user, a)
        finally:
            self.release_window(user)
            self.end_started()
            self.remove_seam("services-off")

    def kill_points(self):
        """kill -9 of the background run at each of its steps: what it leaves is exactly what a run
        killed there must leave, and the user's next runs, as they come, finish the update."""
        a, b = self.version_of(self.args.a), self.version_of(self.args.b)
        with open(self.args.b, "rb") as f:
            image_b = f.read()
        candidate_b = "candidate-" + json.loads(base64.b64decode(
            json.loads(self.manifests[b])["platforms"]["linux-x86_64"]["metadata"]))["commit"] + ".AppImage"
        hold = 16_000  # one TLS record: the run writes it and then waits for more

        def window_lets_go(user, watch):
            # The run has kept the previous image and saved "installing" again: the window may go.
            if watch.placed_after("previous.AppImage", "desktop-update.json"):
                self.release_window(user)
                return True
            return False

        # (name, arrange, reached, expected state, pending, leftovers, managed, next run as is)
        points = [
            ("manifest fetch", lambda u: setattr(self.control, "stall_manifest", True),
             lambda u, w: "/halvenor/rollout-v2.json" in self.control.requests(),
             "checking", None, [], a, "throttled"),
            ("download", lambda u: setattr(self.control, "image_hold", hold),
             lambda u, w: (u.state().get("downloaded_bytes") or 0) > 0 and
             any(size_of(os.path.join(u.update_dir, n)) == hold for n in u.leftovers() if n.startswith(".tmp")),
             "downloading", None, [".tmp"], a, "throttled"),
            ("candidate check", lambda u: None,
             lambda u, w: candidate_b in [n for _, n in w.placed],
             "installing", None, [".tmp", candidate_b], a, "throttled"),
            ("staged, waiting for the window", lambda u: self.hold_window(u),
             lambda u, w: w.placed_after("previous.AppImage", "desktop-update.json"),
             "installing", True, [candidate_b, "previous.AppImage"], a, "resumes"),
            ("during --update-sensor", lambda u: self.slow_sensor(u),
             lambda u, w: u.state().get("state") == "restarting" and self.sensor_asked(u),
             "restarting", False, ["previous.AppImage"], b, "resumes"),
            ("after the swap, relaunching the window", lambda u: (self.hold_window(u), self.write_seam("hold-relaunch", "")),
             lambda u, w: window_lets_go(u, w) and any(c.startswith("systemd-run ") for c in self.calls()),
             "restarting", True, ["previous.AppImage"], b, "resumes"),
        ]
        for name, arrange, reached, state_name, reopen, left, managed, next_run in points:
            began = time.monotonic()
            self.offer(a)
            user = self.installed("kill-" + name.split()[0])
            self.offer(b)
            self.control.clear()
            self.control.released.clear()
            self.clear_calls()
            arrange(user)
            watch = FolderWatch(user.update_dir)
            run = user.start(user.managed, "--background-update")
            seen = watch.wait_until(lambda: reached(user, watch) or run.poll() is not None, 120)
            alive = run.poll() is None
            if alive:
                os.killpg(run.pid, signal.SIGSTOP)  # what is looked at below is what gets killed
            check(seen and alive and reached(user, watch), f"kill at {name}: the step is reached while the run goes on")
            if alive:
                os.killpg(run.pid, signal.SIGKILL)
            run.wait()
            watch.close()
            relaunched = self.started_pids("relaunched.pids")
            # A window the killed run relaunched would start a run of its own: end it first.
            self.end_started()
            self.control.stall_manifest = False
            self.control.image_hold = None
            self.control.released.set()
            self.release_window(user)
            self.remove_seam("hold-relaunch")
            user.extra_env.pop("HALVENOR_STANDIN_SCENARIO", None)

            state = user.state()
            kinds = sorted(".tmp" if n.startswith(".tmp") else n for n in user.leftovers())
            TIMES[f"kill at {name}: left"] = json.dumps({"state": state.get("state"), "pending": state.get("pending")
                                                         is not None, "files": kinds, "record": user.record_version()})
            what = f"kill at {name}"
            check(state.get("state") == state_name, f"{what}: the state is {state_name}: {state}")
            check(state.get("latest") == (a if state_name == "checking" else b), f"{what}: latest: {state}")
            pending = state.get("pending")
            if reopen is None:
                check(pending is None, f"{what}: nothing is pending: {pending}")
            else:
                check(isinstance(pending, dict) and pending.get("release", {}).get("version") == b and
                      pending.get("previous", {}).get("version") == a and pending.get("reopen_window") is reopen
                      and pending.get("manual") is False, f"{what}: B is pending over A: {pending}")
            check(kinds == sorted(left), f"{what}: left behind {kinds}, expected {sorted(left)}")
            check(relaunched == [], f"{what}: no window was relaunched yet: {relaunched}")
            check(user.record_version() == managed and user.managed_version() == managed,
                  f"{what}: {managed} is installed and runs: {user.record_version()} {user.managed_version()}")
            for n in user.leftovers():
                if n.startswith(".tmp"):
                    with open(os.path.join(user.update_dir, n), "rb") as f:
                        data = f.read()
                    whole = state_name != "downloading"
                    check(0 < len(data) and image_b.startswith(data) and (len(data) == len(image_b)) == whole,
                          f"{what}: {n} holds {'all' if whole else 'the start'} of B ({len(data)} bytes)")
            if state_name == "downloading":
                check(0 < (state.get("downloaded_bytes") or 0) <= hold and state.get("total_bytes") == len(image_b),
                      f"{what}: the progress saved: {state}")

            if next_run == "throttled":
                # The next run as it comes: the check waits three hours after the attempt, so it
                # only clears the temporary files; the state is left as it was.
                before = user.state_bytes()
                rc, _, err = user.run(user.managed, "--background-update")
                check(rc == 0 and err == "", f"{what}: the next run succeeds at once ({rc}): {err!r}")
                check(user.state_bytes() == before, f"{what}: the throttled run changes no state: {user.state()}")
                kept = sorted(n for n in left if n != ".tmp")
                check(user.leftovers() == kept and user.record_version() == a,
                      f"{what}: the throttled run removes the .tmp files only: {user.leftovers()}")
                self.advance_clock(3 * 3600)
            session = os.path.join(user.update_dir, "window-session.json")
            first_session = file_identity(session)
            rc, _, err = user.run(user.managed, "--background-update")
            check(rc == 0, f"{what}: the run {'three hours later' if next_run == 'throttled' else 'after'} "
                           f"succeeds ({rc}): {err}")
            state = user.state()
            check(state.get("state") == "idle" and state.get("latest") == b and state.get("pending") is None,
                  f"{what}: ends idle with {b}: {state}")
            check(user.record_version() == b and user.managed_version() == b and user.sensor_version() == b,
                  f"{what}: {b} is installed, runs and staged its sensor")
            if reopen:
                # The window this run relaunched saves its display session through a temporary
                # file: only once that is in place is what the folder holds the run's own.
                saved = wait_until(lambda: file_identity(session) not in (None, first_session), 120)
                check(saved, f"{what}: the relaunched window saves its display session")
            check(user.leftovers() == [], f"{what}: nothing left behind: {user.leftovers()}")
            self.end_started()
            TIMES[f"kill at {name}"] = time.monotonic() - began

    def remove_seam(self, name):
        try:
            os.remove(os.path.join(self.seams, name))
        except OSError:
            pass

    def hold_window(self, user):
        """A window stand-in: it saved its display session and holds "window.lock"."""
        os.makedirs(user.update_dir, exist_ok=True)
        lock = os.path.join(user.update_dir, "window.lock")
        if not os.path.exists(lock):
            os.close(os.open(lock, os.O_CREAT | os.O_WRONLY, 0o600))
        # A window saves its display session first: the relaunch after the swap uses it.
        session = {name: os.environ[name] for name in
                   ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR")
                   if os.environ.get(name)}
        path = os.path.join(user.update_dir, "window-session.json")
        with open(path, "w") as f:
            json.dump(session, f, sort_keys=True, separators=(",", ":"))
        os.chmod(path, 0o600)
        user.window_holder = subprocess.Popen(["flock", "--exclusive", lock, "sleep", "600"],
                                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL, start_new_session=True)
        check(wait_until(lambda: lock_holder(lock) is not None, 60), "the window stand-in holds its lock")

    def release_window(self, user):
        holder = getattr(user, "window_holder", None)
        if holder is not None:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
            user.window_holder = None

    def started_installed_once(self, user, starter, version, what, who):
        """`starter` started the managed image once, as the one window, which runs `version`, and
        the sensor copy stays that build."""
        # The transient unit's name ends with the process id of the process that asked for it.
        relaunch = [c.split() for c in self.calls() if c.startswith("systemd-run ")]
        check(len(relaunch) == 1 and relaunch[0][-1] == user.managed and
              any(w.startswith("--unit=") and w.endswith(f"-{starter.pid}") for w in relaunch[0]),
              f"{what}: {who} starts the managed image once: {relaunch}")
        self.relaunched_window_runs(user, version)
        check(user.sensor_version() == version, f"{what}: the sensor copy stays {version}: {user.sensor_version()}")

    def start_run_held_at_handoff(self, user):
        """Starts the update run with the new image's sensor held: the run then holds
        "window.lock" through the sensor hand-off until the file it gives back is removed."""
        hold = os.path.join(user.root, "hold-sensor")
        open(hold, "w").close()
        self.slow_sensor(user, {"hold_while": hold})
        return user.start(user.managed, "--background-update"), hold

    def run_holds_window_lock(self, user, run, what):
        """Waits until the run started by start_run_held_at_handoff holds "window.lock" while its
        sensor is asked, and says so."""
        lock = os.path.join(user.update_dir, "window.lock")
        held = wait_until(lambda: (user.state().get("state") == "restarting" and self.sensor_asked(user))
                          or run.poll() is not None, 120)
        return check(held and run.poll() is None and lock_holder(lock) is not None,
                     f"{what}: the run waits for the sensor, holding it")

    def end_held_run(self, hold, *processes):
        if os.path.exists(hold):
            os.remove(hold)
        for process in processes:
            if process is not None and process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        self.end_started()

    def slow_sensor(self, user, status=None):
        """A sensor that is slow to report its status (a minute, unless `status` says how), and
        records what it is asked."""
        scenario = os.path.join(user.root, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"record": os.path.join(user.root, "sensor.record"),
                       "actions": {"status": status or {"delay_ms": 60000}}}, f)
        user.extra_env["HALVENOR_STANDIN_SCENARIO"] = scenario

    def sensor_asked(self, user):
        """Whether the slow sensor was asked for its status."""
        try:
            with open(os.path.join(user.root, "sensor.record")) as f:
                return '"action":"status"' in f.read()
        except OSError:
            return False

    def refusals(self):
        a, b, old = (self.version_of(p) for p in (self.args.a, self.args.b, self.args.old))
        kept = "The current app was kept."

        def refused(name, expected, arrange, undo):
            """A fresh installation of A is offered B as arranged; the run refuses with `expected`."""
            self.offer(a)
            user = self.installed("refuse-" + name.split()[0])
            self.offer(b)
            arrange()
            began = time.monotonic()
            try:
                rc, _, err = user.run(user.managed, "--background-update", limit=180)
            finally:
                undo()
            took = time.monotonic() - began
            check(rc == 1 and err == expected + "\n", f"refusal, {name}: {rc} {err!r}")
            check(user.managed_version() == a, f"refusal, {name}: the installation is kept")
            check(user.leftovers() == [], f"refusal, {name}: nothing left behind: {user.leftovers()}")
            TIMES[f"refusal, {name}"] = took
            return took

        def signed_by_other_key(data):
            """Base64 of a minisign signature of `data` made with a key no console holds."""
            folder = tempfile.mkdtemp(dir=self.root)
            with open(folder + "/data", "wb") as f:
                f.write(data)
            subprocess.run(["minisign", "-S", "-s", self.other_key, "-m", folder + "/data", "-x", folder + "/sig"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(folder + "/sig", "rb") as f:
                return base64.b64encode(f.read()).decode()

        entry = json.loads(self.manifests[b])["platforms"]["linux-x86_64"]
        with open(os.path.join(self.srv, b, "linux", f"Halvenor_{b}_amd64.AppImage"), "rb") as f:
            forged_image = signed_by_other_key(f.read())
        forged_metadata = signed_by_other_key(base64.b64decode(entry["metadata"]))
        for forged, member, sentence in (
                ("forged image signature", "signature", "The update download or signature verification failed. "),
                ("forged metadata signature", "metadata_signature", "The signed desktop release metadata is invalid. ")):
            manifest = json.loads(self.manifests[b])
            manifest["platforms"]["linux-x86_64"][member] = forged_image if member == "signature" else forged_metadata
            self.manifests[forged] = json.dumps(manifest).encode()
            refused(forged, sentence + kept, lambda: self.offer(forged), lambda: None)
        refused("oversized manifest", "The release download is too large.",
                lambda: setattr(self.control, "oversized_manifest", True),
                lambda: setattr(self.control, "oversized_manifest", False))
        # The server holds the request far longer than the client's 30 s limit for the manifest.
        self.control.released.clear()
        took = refused("stalled server", "Cannot check the release server. " + kept,
                       lambda: setattr(self.control, "stall_manifest", True),
                       lambda: (setattr(self.control, "stall_manifest", False), self.control.released.set()))
        check(28 <= took <= 45, f"refusal, stalled server: the run ends at the client's 30 s limit ({took:.1f} s)")

        # An older release: the automatic run finds nothing newer, and its download is refused.
        user = self.installed("refuse-older")
        self.offer(old)
        rc, _, err = user.run(user.managed, "--background-update")
        check(rc == 0 and user.managed_version() == a and user.state().get("state") == "idle",
              f"older release: nothing changes ({rc}, {err!r}, {user.state()})")
        rc, _, err = user.run(user.download(self.args.old), "--install-updates")
        check(rc == 1 and err == "A newer AppImage is already installed. Its installation was kept.\n",
              f"older release download: {rc} {err!r}")
        check(user.managed_version() == a, "older release download: the installation is kept")


def main():
    parser = argparse.ArgumentParser()
    for name in ("seams", "keys", "kit", "checker", "a", "b", "old", "elsewhere", "development"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--only", default="")
    args = parser.parse_args()

    road = Road(args)
    start = time.monotonic()
    try:
        for image in (args.old, args.a, args.b):
            road.publish(image)
        TIMES["publishing three releases"] = time.monotonic() - start
        cases = [("first install and automatic update", lambda: road.automatic_update(road.first_install())),
                 ("open window", road.open_window),
                 ("console during a swap", road.console_during_swap),
                 ("console while the run holds the lock", road.console_while_run_holds_lock),
                 ("download while the run holds the lock", road.download_while_run_holds_lock),
                 ("download just before the hold", road.download_just_before_the_hold),
                 ("failed swap", road.failed_swap),
                 ("kill points", road.kill_points),
                 ("refusals", road.refusals),
                 ("release kit", road.release_kit)]
        for name, case in cases:
            if args.only and args.only not in name:
                continue
            began = time.monotonic()
            case()
            TIMES[name] = time.monotonic() - began
    finally:
        road.end_started()
        road.control.released.set()
        road.server.shutdown()
        TIMES["whole rehearsal"] = time.monotonic() - start
        close(road.root, road.seams)
    end("rehearsal passed")


if __name__ == "__main__":
    main()
