// Drives the built page in WebKitGTK, the engine of the console's own window, through the
// engine's WebDriver server (WebKitWebDriver, which runs the engine's MiniBrowser). Chromium
// differs from it where the keyboard is concerned (Chromium makes every box that scrolls a
// Tab stop by itself; WebKitGTK does not), so what a user of the window meets by keyboard is
// checked here.
//
// The browser runs on a display and a session bus of the suite's own (Xvfb, dbus-run-session),
// so no other window on the test display can take its keyboard focus. Every process started
// here runs in a process group of its own with its output in a log file, away from the test's
// pipe, and the groups are ended when the suite ends, or with the suite's process.
import { spawn } from "node:child_process";
import { accessSync, closeSync, constants, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { Agent, request as httpRequest } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { after, before } from "node:test";
import { argument, pagePolicy, screenshotDir, serve, standInPage } from "./harness.mjs";

// What the suite cannot run without, each with the Debian package that brings it.
function neededTools(miniBrowser) {
  return [
    { name: "WebKitWebDriver", package: "webkit2gtk-driver" },
    { name: miniBrowser, package: "libwebkit2gtk-4.1-0" },
    { name: "Xvfb", package: "xvfb" },
    { name: "dbus-run-session", package: "dbus-daemon" },
  ];
}

function findProgram(name) {
  const candidates = name.includes("/") ? [name] : (process.env.PATH ?? "").split(delimiter).filter(Boolean).map((d) => join(d, name));
  for (const c of candidates) {
    try {
      accessSync(c, constants.X_OK);
      return c;
    } catch {}
  }
  return null;
}

// CTest's code for a skipped test (SKIP_RETURN_CODE in ui/CMakeLists.txt).
const SKIPPED = 77;

// Without one of the tools the suite is skipped with a sentence naming what is missing; under
// CI=true the same sentence fails it.
export function requireTools(miniBrowser) {
  const missing = neededTools(miniBrowser)
    .filter((t) => findProgram(t.name) === null)
    .map((t) => `${t.name} (package ${t.package})`);
  if (missing.length === 0) return;
  const sentence = `The page cannot be checked in WebKitGTK: missing ${missing.join(", ")}.`;
  if (process.env.CI === "true") {
    console.log(`${sentence} (under CI=true every test must run)`);
    process.exit(1);
  }
  console.log(sentence);
  process.exit(SKIPPED);
}

// Bounds, each far above what an idle machine needs (Xvfb answers within 0.2 s, the driver
// within 0.1 s, a session opens in about 6 s), for a machine whose load stretches every
// step several times over.
const DISPLAY_LIMIT_MS = 60_000;
const DRIVER_LIMIT_MS = 60_000;
const SESSION_LIMIT_MS = 180_000;
const STOP_GRACE_MS = 5_000;
// What the page is given for one script or one wait; a command may take that long in the
// browser (a wait's script is given a little longer, so that the page tells first), and the
// driver's answer is waited for a while longer.
const SCRIPT_LIMIT_MS = 60_000;
const WAIT_SPARE_MS = 15_000;
const COMMAND_SPARE_MS = 30_000;

// Each process group the suite started, by its leader's pid, with the leader's end; and the
// suite's folders.
const groups = new Map();
const folders = new Set();

// The keeper: a process of its own session, away from the terminal's signals and the test's
// pipes, told of every group and folder as the suite starts and ends them. When its pipe from
// the suite closes, however the suite ended (a SIGKILL, which leaves the suite no last word,
// included), it ends the groups still running, as stopGroup does, and removes the folders.
function keeper(graceMs) {
  const { rmSync } = require("node:fs");
  const groups = new Set();
  const folders = new Set();
  for (const name of ["SIGHUP", "SIGINT", "SIGTERM"]) process.on(name, () => {});
  const signal = (pid, name) => {
    try {
      process.kill(-pid, name);
      return true;
    } catch {
      return false;
    }
  };
  let text = "";
  process.stdin.setEncoding("utf8");
  process.stdin.on("data", (chunk) => {
    text += chunk;
    const lines = text.split("\n");
    text = lines.pop();
    for (const line of lines) {
      const [op, kind, ...rest] = line.split(" ");
      const set = kind === "group" ? groups : folders;
      const value = kind === "group" ? Number(rest[0]) : rest.join(" ");
      if (op === "+") set.add(value);
      else set.delete(value);
    }
  });
  process.stdin.on("close", () => {
    for (const pid of groups) signal(pid, "SIGTERM");
    const end = Date.now() + graceMs;
    const finish = () => {
      const left = [...groups].filter((pid) => signal(pid, 0));
      if (left.length > 0 && Date.now() < end) return void setTimeout(finish, 50);
      for (const pid of left) signal(pid, "SIGKILL");
      for (const folder of folders) rmSync(folder, { recursive: true, force: true });
      process.exit(0);
    };
    finish();
  });
}

let keeperPipe = null;
function tellKeeper(line) {
  if (keeperPipe === null) {
    const child = spawn(process.execPath, ["-e", `(${keeper})(${STOP_GRACE_MS})`], { detached: true, stdio: ["pipe", "ignore", "ignore"] });
    // A keeper that could not start, or was ended, leaves the suite to end its own processes.
    child.on("error", () => {});
    child.stdin.on("error", () => {});
    child.unref();
    child.stdin.unref();
    keeperPipe = child.stdin;
  }
  keeperPipe.write(line + "\n");
}

// A suite stopped from outside (a time limit, an interrupt) ends its browser and display as it
// does when it ends by itself, so that the display removes its socket; the keeper sees to what a
// suite that cannot wait, or is killed outright, leaves.
for (const [name, number] of [["SIGHUP", 1], ["SIGINT", 2], ["SIGTERM", 15]]) {
  process.once(name, () => {
    void Promise.all([...groups.values()].map(stopGroup)).finally(() => {
      for (const folder of folders) removeFolder(folder);
      process.exit(128 + number);
    });
  });
}
process.on("exit", () => {
  for (const pid of groups.keys()) {
    try {
      process.kill(-pid, "SIGTERM");
    } catch {}
  }
});

// A new folder of the suite's own, removed when the suite ends.
export function suiteFolder() {
  const folder = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), "halvenor-webkit-"));
  folders.add(folder);
  tellKeeper(`+ folder ${folder}`);
  return folder;
}

function removeFolder(folder) {
  rmSync(folder, { recursive: true, force: true });
  folders.delete(folder);
  tellKeeper(`- folder ${folder}`);
}

function startGroup(command, args, { env, log, extraPipe = false }) {
  const out = openSync(log, "a");
  const child = spawn(command, args, { env, detached: true, stdio: ["ignore", out, out, ...(extraPipe ? ["pipe"] : [])] });
  closeSync(out);
  // A program that cannot be started reports an error and never exits.
  const exited = new Promise((done) => {
    child.once("exit", (code, signal) => done({ code, signal }));
    child.once("error", (error) => done({ code: error.code, signal: null }));
  });
  const group = { child, exited };
  if (child.pid !== undefined) {
    groups.set(child.pid, group);
    tellKeeper(`+ group ${child.pid}`);
  }
  return group;
}

async function stopGroup({ child, exited }) {
  const pid = child.pid;
  if (!groups.has(pid)) return;
  const signal = (s) => {
    try {
      process.kill(-pid, s);
    } catch {}
  };
  signal("SIGTERM");
  let timer;
  const late = await Promise.race([exited.then(() => false), new Promise((done) => (timer = setTimeout(() => done(true), STOP_GRACE_MS)))]);
  clearTimeout(timer);
  // The group's other members (the browser's own processes) go with it in any case.
  signal("SIGKILL");
  if (late) await exited;
  groups.delete(pid);
  tellKeeper(`- group ${pid}`);
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// A port nobody listens on now; the driver is given it, and a start that loses it to another
// program is tried again.
async function freePort() {
  const probe = createServer();
  await new Promise((done) => probe.listen(0, "127.0.0.1", done));
  const { port } = probe.address();
  await new Promise((done) => probe.close(done));
  return port;
}

// The display's size, and where its pointer stays: the X server puts it in the middle of the
// screen, and nothing here moves it (WebDriver's own pointer is the browser's, not the X one).
// Tall enough that a window of any page height hangs below the middle without leaving it.
const SCREEN = [1600, 2400];
const POINTER = [SCREEN[0] / 2, SCREEN[1] / 2];

export async function startDisplay(log, env) {
  const xvfb = startGroup("Xvfb", ["-displayfd", "3", "-screen", "0", `${SCREEN[0]}x${SCREEN[1]}x24`, "-nolisten", "tcp"], { env, log, extraPipe: true });
  const number = await new Promise((done, fail) => {
    let text = "";
    const timer = setTimeout(() => fail(new Error(`Xvfb gave no display within ${DISPLAY_LIMIT_MS} ms`)), DISPLAY_LIMIT_MS);
    xvfb.child.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) {
        clearTimeout(timer);
        xvfb.child.stdio[3].destroy();
        done(text.trim());
      }
    });
    xvfb.exited.then(({ code, signal }) => {
      clearTimeout(timer);
      fail(new Error(`Xvfb ended (${signal ?? code}) before giving a display`));
    });
  });
  return { xvfb, display: `:${number}` };
}

// The session bus of the run activates nothing: what the machine has installed is never
// started behind the suite's back.
function busConfig(folder) {
  mkdirSync(join(folder, "bus", "services"), { recursive: true });
  const path = join(folder, "bus", "session.conf");
  writeFileSync(
    path,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=${folder}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>${join(folder, "bus", "services")}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  return path;
}

// The suite sends the driver over a thousand commands, one after another, each a few
// milliseconds of the browser's time: they go over a connection kept open, and through the plain
// HTTP client, which costs the suite half the processor time of fetch per command.
const driverAgent = new Agent({ keepAlive: true });

function call(base, method, path, body, limit = SCRIPT_LIMIT_MS + WAIT_SPARE_MS + COMMAND_SPARE_MS) {
  const data = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
  const { hostname, port } = new URL(base);
  const headers = { "Content-Type": "application/json; charset=utf-8", ...(data ? { "Content-Length": data.length } : {}) };
  return new Promise((resolve, reject) => {
    const request = httpRequest({ host: hostname, port, path, method, headers, agent: driverAgent }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("error", fail);
      response.on("end", () => {
        clearTimeout(timer);
        let reply;
        try {
          reply = JSON.parse(Buffer.concat(chunks).toString("utf8"));
        } catch {
          return reject(new Error(`${method} ${path}: ${response.statusCode}: the driver's answer is not JSON`));
        }
        if (response.statusCode < 200 || response.statusCode > 299) {
          return reject(new Error(`${method} ${path}: ${reply.value?.error ?? response.statusCode}: ${reply.value?.message ?? ""}`));
        }
        resolve(reply.value);
      });
    });
    function fail(error) {
      clearTimeout(timer);
      reject(error);
    }
    const timer = setTimeout(() => request.destroy(new Error(`${method} ${path}: no answer within ${limit} ms`)), limit);
    request.on("error", fail);
    request.end(data);
  });
}

async function startDriver(log, env, bus) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const driver = startGroup("dbus-run-session", ["--config-file", bus, "--", "WebKitWebDriver", `--port=${port}`], { env, log });
    const base = `http://127.0.0.1:${port}`;
    const end = Date.now() + DRIVER_LIMIT_MS;
    let ended = false;
    driver.exited.then(() => (ended = true));
    while (!ended && Date.now() < end) {
      try {
        if ((await call(base, "GET", "/status")).ready) return { driver, base };
      } catch {}
      await sleep(50);
    }
    await stopGroup(driver);
    if (!ended || attempt === 3) throw new Error(`WebKitWebDriver did not answer on port ${port}`);
  }
}

const KEYS = {
  Backspace: "\uE003",
  Tab: "\uE004",
  Enter: "\uE007",
  Shift: "\uE008",
  Escape: "\uE00C",
  Space: "\uE00D",
  PageUp: "\uE00E",
  PageDown: "\uE00F",
  End: "\uE010",
  Home: "\uE011",
  ArrowLeft: "\uE012",
  ArrowUp: "\uE013",
  ArrowRight: "\uE014",
  ArrowDown: "\uE015",
  Delete: "\uE017",
};
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// One browser window of the engine, opened on pages of the served site.
// `peers`: every window of the suite, this one included.
class Window {
  constructor(base, id, site, peers = []) {
    this.base = base;
    this.id = id;
    this.site = site;
    this.peers = peers;
    // The viewport's size ("580x600") while the window is known to stand under the pointer with the
    // keyboard, else null; and whether it is known to stand in the screen's corner, away from it.
    this.placed = null;
    this.aside = false;
  }

  command(method, path, body) {
    return call(this.base, method, `/session/${this.id}${path}`, body);
  }

  // Runs `fn` (a function, or its source text) in the page with `args` (JSON values) and gives
  // back its JSON result.
  run(fn, ...args) {
    return this.command("POST", "/execute/sync", { script: `return (${fn}).apply(null, arguments);`, args });
  }

  // Until `fn` (run in the page with `args`) gives a true value; that value. The page looks again
  // every 25 ms by itself, so that a wait is one command however long it takes.
  async waitFor(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
const args = Array.prototype.slice.call(arguments, 0, -1);
const fn = (${fn});
const end = Date.now() + ${SCRIPT_LIMIT_MS};
const look = () => {
  let value;
  try {
    value = fn.apply(null, args);
  } catch (error) {
    return done({ error: String(error) });
  }
  if (value) done({ value });
  else if (Date.now() > end) done({});
  else setTimeout(look, 25);
};
look();`;
    const found = await this.command("POST", "/execute/async", { script, args });
    if ("error" in found) throw new Error(`${fn} failed in the page: ${found.error}`);
    if (!("value" in found)) throw new Error(`waited ${SCRIPT_LIMIT_MS} ms in vain for ${fn}`);
    return found.value;
  }

  // Opens the page with the scripted library (`script` as the Chromium harness takes it), the
  // page's viewport `width` × `height`. Nothing of an earlier page stays: its stored items, which
  // belong to this origin too, are cleared before the page's own script runs.
  async open({ script, width = 580, height = 600 }) {
    if (this.placed !== `${width}x${height}`) await this.resize(width, height);
    await this.command("POST", "/url", { url: standInPage(this.site.standIns, this.site.origin, { ...script, freshStorage: true }) });
  }

  // The window's size such that the page's viewport is `width` × `height`: the window's own
  // frame and toolbar are measured, not assumed. The window is then placed with its toolbar
  // under the pointer: with no window manager the X keyboard focus follows the pointer, and a
  // page whose window lacks it matches no :focus and draws no focus ring.
  async resize(width, height) {
    let rect = null;
    for (let i = 0; ; i++) {
      const inner = await this.run(() => [window.innerWidth, window.innerHeight]);
      if (inner[0] === width && inner[1] === height) break;
      if (i === 3) throw new Error(`the page's viewport is ${inner.join("×")}, not ${width}×${height}`);
      const was = await this.command("GET", "/window/rect");
      rect = { ...was, width: was.width + width - inner[0], height: was.height + height - inner[1] };
      await this.command("POST", "/window/rect", { width: rect.width, height: rect.height });
      await this.waitFor((w, h) => window.innerWidth === w && window.innerHeight === h, width, height).catch(() => {});
    }
    rect ??= await this.command("GET", "/window/rect");
    const toolbar = rect.height - height;
    // Another window of the suite under the pointer would keep the keyboard: it goes to the corner.
    for (const peer of this.peers) {
      if (peer === this || peer.aside) continue;
      peer.placed = null;
      await peer.command("POST", "/window/rect", { x: 0, y: 0 });
      peer.aside = true;
    }
    // A window that has the keyboard keeps it while the pointer stays over it, at any size.
    const [px, py] = POINTER;
    const under = px >= rect.x && px < rect.x + rect.width && py >= rect.y && py < rect.y + rect.height;
    if (this.placed === null || !under) {
      this.placed = null;
      await this.command("POST", "/window/rect", { x: px - Math.round(rect.width / 2), y: py - Math.round(toolbar / 2) });
    }
    this.aside = false;
    await this.waitFor(() => document.hasFocus()).catch(() => {
      throw new Error("the browser window did not get the keyboard focus");
    });
    // Under the pointer with the keyboard, at this size: a page opened next needs nothing more.
    this.placed = `${width}x${height}`;
  }

  // Another window takes the keyboard, as when the user switches to another program: `other`, a
  // window of the suite, is put under the pointer, which with no window manager gives it the X
  // keyboard focus, and this one is moved aside. This window loses the focus as it does under a
  // window manager (its page gets the window's blur), and keeps it lost until comeBack.
  async leaveFor(other) {
    const [width, height] = await other.run(() => [window.innerWidth, window.innerHeight]);
    await other.resize(width, height);
    await this.waitFor(() => !document.hasFocus()).catch(() => {
      throw new Error("the browser window kept the keyboard focus with another window under the pointer");
    });
  }

  // The window loses the keyboard with no other window taking it: moved from under the pointer, it
  // leaves the keyboard to the screen itself (with no window manager the X keyboard focus follows
  // the pointer). Its page gets the window's blur, and keeps it lost until comeBack.
  async leave() {
    this.placed = null;
    await this.command("POST", "/window/rect", { x: 0, y: 0 });
    this.aside = true;
    await this.waitFor(() => !document.hasFocus()).catch(() => {
      throw new Error("the browser window kept the keyboard focus away from the pointer");
    });
  }

  // The window comes back under the pointer and takes the keyboard again.
  async comeBack() {
    const [width, height] = await this.run(() => [window.innerWidth, window.innerHeight]);
    await this.resize(width, height);
  }

  // Presses and releases each key in turn, as the keyboard sends them; "Shift+Tab" holds Shift.
  async press(...keys) {
    const actions = [];
    for (const key of keys) {
      const parts = key.split("+").map((k) => {
        if (!(k in KEYS) && k.length !== 1) throw new Error(`no key ${k}`);
        return KEYS[k] ?? k;
      });
      for (const k of parts) actions.push({ type: "keyDown", value: k });
      for (const k of [...parts].reverse()) actions.push({ type: "keyUp", value: k });
    }
    await this.command("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  }

  // Clicks the element once it is drawn where a pointer can reach it: the engine refuses a click
  // on one that is not there yet, or is still covered, which a busy machine can catch. It is
  // scrolled into view first, as the engine's own click would.
  async click(selector) {
    // The wait gives the element itself, as the driver knows it.
    const found = await this.waitFor((s) => {
      const node = document.querySelector(s);
      if (node === null || node.getClientRects().length === 0) return false;
      node.scrollIntoView({ block: "nearest", inline: "nearest" });
      const r = node.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return top !== null && (node === top || node.contains(top)) && node;
    }, selector);
    await this.command("POST", `/element/${found[ELEMENT]}/click`, {});
  }

  // What the engine's accessibility tree gives each element that `selector` matches, in
  // document order: its role (WebDriver's computed role) or its name (computed label).
  async accessible(what, selector) {
    const found = await this.command("POST", "/elements", { using: "css selector", value: selector });
    const values = [];
    for (const e of found) values.push(await this.command("GET", `/element/${e[ELEMENT]}/computed${what}`));
    return values;
  }

  roles(selector) {
    return this.accessible("role", selector);
  }

  labels(selector) {
    return this.accessible("label", selector);
  }

  // The engine answers with the next frame it presents, and a page at rest presents none: until
  // the picture is taken, one pixel in a corner changes, too faintly for the eye, every frame.
  async screenshot(dir, name) {
    const path = join(dir, name);
    rmSync(path, { force: true });
    await this.run(() => {
      const mark = document.createElement("div");
      mark.id = "webkit-suite-frame-mark";
      mark.setAttribute("aria-hidden", "true");
      mark.style.cssText = "position: fixed; left: 0; top: 0; width: 1px; height: 1px; pointer-events: none; background: #000; opacity: 0.01";
      document.documentElement.append(mark);
      const tick = () => {
        if (!mark.isConnected) return;
        mark.style.opacity = mark.style.opacity === "0.01" ? "0.02" : "0.01";
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    try {
      writeFileSync(path, Buffer.from(await this.command("GET", "/screenshot"), "base64"));
    } finally {
      await this.run(() => document.getElementById("webkit-suite-frame-mark")?.remove());
    }
  }
}

// GTK's theme for each colour scheme beside the default (light) one: the engine gives the page the
// dark scheme under a dark theme.
const THEMES = { dark: "Adwaita:dark" };

// The usual set-up of a WebKitGTK page suite: the built page served under the console's
// policy, and one browser window of the engine, both there for the file's tests and ended
// after them. `suite.window` is the window (a Window) in the light scheme; `await
// suite.inScheme("dark")` gives a second one in the dark scheme, started on the first call.
export function webkitSuite() {
  const miniBrowser = argument("--minibrowser");
  requireTools(miniBrowser);
  const dist = argument("--dist");
  const policy = pagePolicy(argument("--policy-tool"));
  const suite = { shots: screenshotDir(argument("--shots")), window: null, site: null, inScheme: null };
  let folder = null;
  let display = null;
  let log = null;
  let env = null;
  const drivers = [];
  const windows = new Map();
  const peers = [];
  // The browser's own words, from its log, which goes with the suite's folder.
  function withLog(error) {
    let tail = "";
    try {
      tail = readFileSync(log, "utf8").split("\n").slice(-20).join("\n");
    } catch {}
    return new Error(`${error.message}\n${tail}`);
  }
  // A driver of its own for each scheme: the theme is part of the browser's environment.
  async function startWindow(scheme) {
    try {
      const driver = await startDriver(log, THEMES[scheme] ? { ...env, GTK_THEME: THEMES[scheme] } : env, busConfig(join(folder, scheme)));
      drivers.push(driver);
      const session = await call(driver.base, "POST", "/session", {
        capabilities: {
          alwaysMatch: {
            // A key that scrolls lands at once, so that where it took the page is read right after it.
            "webkitgtk:browserOptions": { binary: miniBrowser, args: ["--automation", "--enable-smooth-scrolling=false"] },
            timeouts: { script: SCRIPT_LIMIT_MS + WAIT_SPARE_MS, pageLoad: SCRIPT_LIMIT_MS, implicit: 0 },
          },
        },
      }, SESSION_LIMIT_MS);
      const window = new Window(driver.base, session.sessionId, suite.site, peers);
      // A new window may open under the pointer, where it takes the keyboard.
      for (const peer of peers) peer.placed = null;
      peers.push(window);
      return window;
    } catch (error) {
      throw withLog(error);
    }
  }
  suite.inScheme = (scheme) => {
    if (!windows.has(scheme)) windows.set(scheme, startWindow(scheme));
    return windows.get(scheme);
  };
  before(async () => {
    const standIns = new Map();
    suite.site = { ...(await serve(dist, policy, { standIns })), standIns };
    folder = suiteFolder();
    log = join(folder, "browser.log");
    for (const d of ["home", "data", "config", "cache", "runtime"]) mkdirSync(join(folder, d), { mode: 0o700 });
    env = {
      PATH: process.env.PATH,
      LANG: "C.UTF-8",
      TZ: "UTC",
      HOME: join(folder, "home"),
      XDG_DATA_HOME: join(folder, "data"),
      XDG_CONFIG_HOME: join(folder, "config"),
      XDG_CACHE_HOME: join(folder, "cache"),
      XDG_RUNTIME_DIR: join(folder, "runtime"),
      TMPDIR: folder,
      // Software drawing under Xvfb, and no accessibility bus to look for on the private bus.
      WEBKIT_DISABLE_DMABUF_RENDERER: "1",
      LIBGL_ALWAYS_SOFTWARE: "1",
      NO_AT_BRIDGE: "1",
    };
    try {
      display = await startDisplay(log, env);
    } catch (error) {
      throw withLog(error);
    }
    env.DISPLAY = display.display;
    suite.window = await suite.inScheme("light");
  });
  after(async () => {
    for (const started of windows.values()) await started.then((w) => w.command("DELETE", "")).catch(() => {});
    for (const driver of drivers) await stopGroup(driver.driver);
    if (display) await stopGroup(display.xvfb);
    // The browser's idle connections would keep the server, and so the suite, alive a while.
    suite.site?.server.close();
    suite.site?.server.closeAllConnections();
    driverAgent.destroy();
    if (folder) removeFolder(folder);
  });
  return suite;
}
