#!/usr/bin/python3
"""The update road on real published AppImages, as an unprivileged user with fresh XDG folders.

Two published consoles A and B (and an older one) were packed by the real `make appimage` code;
here the real release kit publishes them into a tree that a local HTTPS server with a test CA
serves. The consoles were linked with test-only seams: the CA file and stand-ins for systemctl
and systemd-run, which this script writes at their fixed paths. The stand-ins record their
arguments, run the update unit's ExecStart for "start ... halvenor-update.service" and start the
relaunch command of systemd-run.

Cases: first install from a download; automatic update A to B; update with an open window;
kill -9 at each step of the background run; refusals (forged signature, older release,
oversized manifest, stalled server).
"""
import argparse
import base64
import http.server
import json
import os
import shutil
import signal
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

FAILURES = []
TIMES = {}


def check(condition, message):
    if not condition:
        FAILURES.append(message)
        print("FAIL:", message, flush=True)
    return condition


def wait_until(predicate, limit, step=0.05):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


# --------------------------------------------------------------------------- the server

class Control:
    def __init__(self):
        self.lock = threading.Lock()
        self.log = []
        self.stall_manifest = False   # hold the manifest request until released
        self.image_rate = None        # bytes per second for AppImages, None: full speed
        self.oversized_manifest = False
        self.released = threading.Event()

    def requests(self):
        with self.lock:
            return list(self.log)

    def clear(self):
        with self.lock:
            self.log.clear()


def make_server(root, port, cert, key, control):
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
                    control.released.wait(120)
                    return
                if control.oversized_manifest:
                    body = b" " * 1048577
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    try:
                        self.wfile.write(body)
                    except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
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
            rate = control.image_rate if path.endswith(".AppImage") else None
            try:
                if rate is None:
                    self.wfile.write(body)
                else:
                    chunk = max(1, rate // 20)
                    for start in range(0, len(body), chunk):
                        self.wfile.write(body[start:start + chunk])
                        self.wfile.flush()
                        time.sleep(0.05)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass  # a killed run hangs up mid-download

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", port), Handler)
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
# unit's ExecStart with its Environment lines, detached, as the user manager would.
import os, shlex, subprocess, sys
seams = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(seams, "calls.log"), "a") as log:
    log.write("systemctl " + " ".join(sys.argv[1:]) + "\n")
args = sys.argv[1:]
if "start" in args and "halvenor-update.service" in args:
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
                             start_new_session=True)
    with open(os.path.join(seams, "service.pids"), "a") as pids:
        pids.write(str(child.pid) + "\n")
'''

SYSTEMD_RUN = r'''#!/usr/bin/python3
# Stand-in for systemd-run: records its arguments and starts the command with its --setenv
# variables, detached.
import os, subprocess, sys
seams = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(seams, "calls.log"), "a") as log:
    log.write("systemd-run " + " ".join(sys.argv[1:]) + "\n")
env = dict(os.environ)
args = sys.argv[1:]
while args and args[0].startswith("--"):
    word = args.pop(0)
    if word.startswith("--setenv="):
        name, _, value = word[len("--setenv="):].partition("=")
        env[name] = value
out = open(os.path.join(seams, "relaunched.out"), "ab")
child = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True)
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

    def allow_next_check(self):
        """The next automatic check as three hours later: the throttle's time stamp goes."""
        path = os.path.join(self.update_dir, "desktop-update.json")
        state = self.state()
        state.pop("attempted_at", None)
        if "attempted_at" in json.dumps(state):
            return
        temporary = path + ".rehearsal"
        with open(temporary, "w") as f:
            json.dump(state, f, separators=(",", ":"))
        os.chmod(temporary, 0o600)
        os.replace(temporary, path)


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
        self.server = make_server(self.srv, args.port, cert, key, self.control)
        self.policy = os.path.join(self.root, "policy.json")
        with open(self.policy, "w") as f:
            json.dump({"schema_version": 1, "starts_at": "2026-01-01T00:00:00Z", "paused": False,
                       "steps": [{"after_hours": 0, "percent": 100}]}, f)
        self.versions = {}
        self.manifests = {}
        self.users = 0

    def kit(self, image, out, public_key=None):
        done = subprocess.run([self.args.kit, "--appimage", image, "--secret-key",
                               os.path.join(self.args.keys, "release.key"), "--public-key",
                               public_key or os.path.join(self.args.keys, "release.pub"), "--policy", self.policy,
                               "--base-url", self.args.base_url, "--out", out, "--checker", self.args.checker],
                              capture_output=True, timeout=300, env=dict(os.environ, TMPDIR=self.root))
        return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")

    def kit_refusals(self):
        """The kit publishes only what the console will accept, and never half a release."""
        out = os.path.join(self.root, "kit-refusals")
        os.makedirs(out)
        rc, _, err = self.kit(self.args.development, out)
        check(rc == 1 and "is not a published build" in err, f"kit: a development image is refused: {rc} {err!r}")
        other = os.path.join(self.root, "kit-other-key")
        os.makedirs(other)
        subprocess.run(["minisign", "-G", "-W", "-p", other + "/k.pub", "-s", other + "/k.key"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        rc, _, err = self.kit(self.args.a, out, public_key=other + "/k.pub")
        check(rc == 1 and "the console refuses this release" in err, f"kit: a release the key refuses: {rc} {err!r}")
        check(os.listdir(out) == [], f"kit: a refused release leaves nothing: {os.listdir(out)}")
        rc, _, err = self.kit(self.args.a, self.srv)
        check(rc == 1 and "is never rewritten" in err, f"kit: a published version is kept: {rc} {err!r}")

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

    def end_started(self):
        """Ends every service run and relaunched window the stand-ins started."""
        for name in ("service.pids", "relaunched.pids"):
            path = os.path.join(self.seams, name)
            try:
                with open(path) as f:
                    pids = [int(line) for line in f if line.strip()]
                os.remove(path)
            except OSError:
                pids = []
            for pid in pids:
                try:
                    os.killpg(pid, signal.SIGKILL)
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
        window = user.start(user.managed, display=True)
        started = time.monotonic()
        try:
            status = window.wait(timeout=120)
        except subprocess.TimeoutExpired:
            status = None
        TIMES["open window: window stepped aside after"] = time.monotonic() - started
        check(status == 0, f"open window: the window steps aside with status 0 ({status})")
        relaunched = wait_until(lambda: any(c.startswith("systemd-run ") for c in self.calls()), 120)
        check(relaunched, f"open window: the window is relaunched: {self.calls()}")
        if relaunched:
            line = next(c for c in self.calls() if c.startswith("systemd-run "))
            check(line.endswith(" " + user.managed), f"open window: relaunch runs the managed image: {line}")
        done = wait_until(lambda: user.state().get("state") == "idle", 120)
        check(done, f"open window: the run ends idle: {user.state()}")
        check(user.managed_version() == b, f"open window: the managed image is {b}")
        check(user.sensor_version() == b, f"open window: --update-sensor staged the sensor of {b}")
        check(user.leftovers() == [], f"open window leaves nothing behind: {user.leftovers()}")
        if window.poll() is None:
            os.killpg(window.pid, signal.SIGKILL)
            window.wait()
        self.end_started()

    def kill_points(self):
        a, b = self.version_of(self.args.a), self.version_of(self.args.b)
        update_dir = lambda user: user.update_dir

        def file_named(user, prefix):
            return any(n.startswith(prefix) for n in os.listdir(update_dir(user)))

        points = [
            ("manifest fetch", lambda u: self.control.__setattr__("stall_manifest", True),
             lambda u: "/halvenor/rollout-v2.json" in self.control.requests()),
            ("download", lambda u: self.control.__setattr__("image_rate", 200_000),
             lambda u: u.state().get("state") == "downloading" and file_named(u, ".tmp")),
            ("candidate check", lambda u: None, lambda u: file_named(u, "candidate-")),
            ("staged, waiting for the window", lambda u: self.hold_window(u),
             lambda u: u.state().get("state") == "installing" and u.state().get("pending") is not None
             and file_named(u, "previous.AppImage")),
            ("during --update-sensor", lambda u: self.slow_sensor(u),
             lambda u: u.state().get("state") == "restarting"),
            ("after the swap, relaunching the window", lambda u: self.hold_window(u),
             lambda u: self.window_steps_aside(u) and any(c.startswith("systemd-run ") for c in self.calls())),
        ]
        for name, arrange, reached in points:
            self.offer(a)
            user = self.installed("kill-" + name.split()[0])
            self.offer(b)
            self.control.clear()
            self.control.released.clear()
            self.clear_calls()
            arrange(user)
            run = user.start(user.managed, "--background-update")
            seen = wait_until(lambda: reached(user) or run.poll() is not None, 120, 0.01)
            check(seen and run.poll() is None, f"kill at {name}: the step is reached while the run goes on")
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
            run.wait()
            # A window the killed run relaunched would start a run of its own: end it first.
            self.end_started()
            self.control.stall_manifest = False
            self.control.released.set()
            self.control.image_rate = None
            self.release_window(user)
            user.extra_env.pop("HALVENOR_STANDIN_SCENARIO", None)
            left = {"state": user.state().get("state"), "pending": user.state().get("pending") is not None,
                    "files": user.leftovers()}
            version = user.managed_version()
            TIMES[f"kill at {name}: left"] = json.dumps({**left, "managed runs": version})
            check(version in (a, b), f"kill at {name}: the managed image runs ({version})")
            user.allow_next_check()
            rc, _, err = user.run(user.managed, "--background-update")
            check(rc == 0, f"kill at {name}: the next run succeeds ({rc}): {err}")
            check(user.managed_version() == b, f"kill at {name}: the next run installs {b}")
            check(user.state().get("state") == "idle", f"kill at {name}: ends idle: {user.state()}")
            check(user.leftovers() == [], f"kill at {name}: nothing left behind: {user.leftovers()}")
            self.end_started()

    def hold_window(self, user):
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

    def window_steps_aside(self, user):
        """The held window goes once the run asks it to; true from then on."""
        if getattr(user, "window_holder", None) is None:
            return True
        state = user.state()
        if state.get("state") == "installing" and state.get("pending") is not None and \
                os.path.exists(os.path.join(user.update_dir, "previous.AppImage")):
            self.release_window(user)
            return True
        return False

    def release_window(self, user):
        holder = getattr(user, "window_holder", None)
        if holder is not None:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
            user.window_holder = None

    def slow_sensor(self, user):
        scenario = os.path.join(user.root, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"actions": {"status": {"delay_ms": 60000}}}, f)
        user.extra_env["HALVENOR_STANDIN_SCENARIO"] = scenario

    def refusals(self):
        a, b, old = (self.version_of(p) for p in (self.args.a, self.args.b, self.args.old))
        kept = "The current app was kept."

        def refused(name, expected, arrange, undo):
            self.offer(a)
            user = self.installed("refuse-" + name.split()[0])
            self.offer(b)
            arrange()
            user.allow_next_check()
            try:
                rc, _, err = user.run(user.managed, "--background-update", limit=180)
            finally:
                undo()
            check(rc == 1 and err == expected + "\n", f"refusal, {name}: {rc} {err!r}")
            check(user.managed_version() == a, f"refusal, {name}: the installation is kept")
            check(user.leftovers() == [], f"refusal, {name}: nothing left behind: {user.leftovers()}")

        # A signature of the AppImage made with another key.
        forged = json.loads(self.manifests[b])
        other = os.path.join(self.root, "other")
        os.makedirs(other)
        subprocess.run(["minisign", "-G", "-W", "-p", other + "/k.pub", "-s", other + "/k.key"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        image = os.path.join(self.srv, b, "linux", f"Halvenor_{b}_amd64.AppImage")
        subprocess.run(["minisign", "-S", "-s", other + "/k.key", "-m", image, "-x", other + "/img.minisig"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(other + "/img.minisig", "rb") as f:
            forged["platforms"]["linux-x86_64"]["signature"] = base64.b64encode(f.read()).decode()
        self.manifests["forged"] = json.dumps(forged).encode()
        refused("forged signature",
                "The update download or signature verification failed. " + kept,
                lambda: self.offer("forged"), lambda: None)
        refused("oversized manifest", "The release download is too large.",
                lambda: setattr(self.control, "oversized_manifest", True),
                lambda: setattr(self.control, "oversized_manifest", False))
        started = time.monotonic()
        self.control.released.clear()
        refused("stalled server", "Cannot check the release server. " + kept,
                lambda: setattr(self.control, "stall_manifest", True),
                lambda: (setattr(self.control, "stall_manifest", False), self.control.released.set()))
        TIMES["stalled server refused after"] = time.monotonic() - started

        # An older release: the automatic run finds nothing newer, and its download is refused.
        user = self.installed("refuse-older")
        self.offer(old)
        user.allow_next_check()
        rc, _, err = user.run(user.managed, "--background-update")
        check(rc == 0 and user.managed_version() == a, f"older release: nothing changes ({rc}, {err!r})")
        rc, _, err = user.run(user.download(self.args.old), "--install-updates")
        check(rc == 1 and err == "A newer AppImage is already installed. Its installation was kept.\n",
              f"older release download: {rc} {err!r}")
        check(user.managed_version() == a, "older release download: the installation is kept")


def main():
    parser = argparse.ArgumentParser()
    for name in ("seams", "base-url", "keys", "kit", "checker", "a", "b", "old", "development"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--port", type=int, required=True)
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
                 ("kill points", road.kill_points),
                 ("refusals", road.refusals),
                 ("release kit refusals", road.kit_refusals)]
        for name, case in cases:
            if args.only and args.only not in name:
                continue
            began = time.monotonic()
            case()
            TIMES[name] = time.monotonic() - began
    finally:
        road.end_started()
        road.server.shutdown()
        TIMES["whole rehearsal"] = time.monotonic() - start
        for name, value in TIMES.items():
            print(f"{name}: {value:.1f} s" if isinstance(value, float) else f"{name}: {value}")
        if not FAILURES:
            shutil.rmtree(road.root, ignore_errors=True)
            shutil.rmtree(road.seams, ignore_errors=True)
        else:
            print("kept for inspection:", road.root)
    if FAILURES:
        print(f"{len(FAILURES)} failures", file=sys.stderr)
        sys.exit(1)
    print("rehearsal passed")


if __name__ == "__main__":
    main()
