// Serves the built page under the console's content security policy and drives it in
// Debian's Chromium with a stand-in for the console's page-side library.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash, randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:http";
import { fileURLToPath } from "node:url";
import { extname, join, normalize, resolve } from "node:path";
import { inspect, isDeepStrictEqual } from "node:util";
import { after, before, describe } from "node:test";
import { chromium } from "playwright-core";

export function argument(name, fallback) {
  const i = process.argv.indexOf(name);
  if (i >= 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  if (fallback !== undefined) return fallback;
  throw new Error(`missing ${name}`);
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".md": "text/plain; charset=utf-8",
  ".txt": "text/plain; charset=utf-8",
  ".LICENSE": "text/plain; charset=utf-8",
};

// `standIns`, for a browser that has no hook to run a script before the page's own (WebDriver):
// a page asked for as "/index.html?stand-in=TOKEN" gets the stand-in registered under TOKEN
// (standInPage) inline, ahead of the page's module, and the policy admits that one script by
// its hash. Every other document is served as it is.
//
// `another()` serves the same files at a port of their own, until its `close()`: an origin
// that no page has stored anything for.
export async function serve(dist, policy, { standIns } = {}) {
  const root = resolve(dist);
  const files = (req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const path = url.pathname === "/" ? "/index.html" : url.pathname;
    const file = normalize(join(root, path));
    let ok = file.startsWith(root + "/");
    try {
      ok = ok && statSync(file).isFile();
    } catch {
      ok = false;
    }
    if (!ok) {
      res.writeHead(404).end();
      return;
    }
    const headers = { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" };
    let body = readFileSync(file);
    if (file.endsWith(".html")) {
      headers["Content-Security-Policy"] = policy;
      const script = standIns?.get(url.searchParams.get("stand-in") ?? "");
      if (script !== undefined) {
        headers["Content-Security-Policy"] = withStandIn(policy);
        body = withStandInScript(body.toString("utf8"), script);
      }
    }
    res.writeHead(200, headers).end(body);
  };
  const listen = async () => {
    const server = createServer(files);
    await new Promise((done) => server.listen(0, "127.0.0.1", done));
    return { server, origin: `http://127.0.0.1:${server.address().port}` };
  };
  const another = async () => {
    const { server, origin } = await listen();
    // The browser keeps its connections open; they are of no use once the origin's page is gone.
    return { origin, close: () => (server.close(), server.closeAllConnections()) };
  };
  return { ...(await listen()), another };
}

export function pagePolicy(tool) {
  return execFileSync(tool, { encoding: "utf8" }).trim();
}

// Debian's Chromium, through start-chromium (which says what it turns off and why).
const BROWSER = fileURLToPath(new URL("start-chromium", import.meta.url));

// A suite asked to stop (a time limit, an interrupt, or its guard's keeper once nobody waits for
// it any more) closes its browsers, which removes their folders and files, and ends with the
// signal's status; a browser that takes longer than this is killed as the suite exits. (The
// browser's launcher, left to the signals itself, would close the browsers and let the suite run
// on without them.)
const STOP_GRACE_MS = 3_000;
const browsers = new Set();
let endsOnSignals = false;
function endOnSignals() {
  if (endsOnSignals) return;
  endsOnSignals = true;
  for (const [name, number] of [["SIGHUP", 1], ["SIGINT", 2], ["SIGTERM", 15]]) {
    process.once(name, () => {
      const closed = Promise.allSettled([...browsers].map((b) => b.close()));
      void Promise.race([closed, new Promise((done) => setTimeout(done, STOP_GRACE_MS))]).then(() => process.exit(128 + number));
    });
  }
}

// The launcher makes each browser's profile and artifact folders in the temporary folder, and
// removes them once the browser's process has ended, in the background. A suite that exits on a
// signal does not wait for that: its exit cut the removal short on a machine whose disk was
// busy, and left a profile behind. So a browser's folders are made inside one of the suite's
// own, which the suite removes as it exits, after the launcher has killed what still ran.
const ownFolders = new Set();
function removeOwnFolders() {
  for (const folder of ownFolders) rmSync(folder, { recursive: true, force: true, maxRetries: 5 });
}

export async function launch() {
  endOnSignals();
  const folder = mkdtempSync(join(tmpdir(), "halvenor-browser-"));
  ownFolders.add(folder);
  // The launcher asks for the temporary folder as it makes them. The browser keeps the usual
  // one: the paths of its own sockets in there must stay short.
  const env = { ...process.env };
  const outer = process.env.TMPDIR;
  process.env.TMPDIR = folder;
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: BROWSER,
      headless: true,
      handleSIGHUP: false,
      handleSIGINT: false,
      handleSIGTERM: false,
      env,
      args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
    });
  } finally {
    if (outer === undefined) delete process.env.TMPDIR;
    else process.env.TMPDIR = outer;
  }
  // After the launcher's own handler, which it adds with its first browser.
  process.off("exit", removeOwnFolders);
  process.on("exit", removeOwnFolders);
  browsers.add(browser);
  browser.once("disconnected", () => browsers.delete(browser));
  return browser;
}

// The console's page-side library, scripted: replies keyed by command, or by action for
// "sensor_request"; each reply is {value}, {error} or {hold: true} (never settles until
// released). Replies settle on a later task, as the console's do: a posted message, not a
// timer, so a test that moves the page's clock moves only the page. Every call is recorded,
// and marked answered on a task after its reply settled (see answered()).
function standIn(script) {
  // A page opened in a browser that keeps its storage across pages (WebDriver's) starts afresh.
  if (script.freshStorage) {
    try {
      localStorage.clear();
    } catch {}
  }
  const calls = [];
  const replies = new Map(Object.entries(script.replies ?? {}));
  const held = [];
  class Channel {
    constructor() {
      this.id = Math.floor(Math.random() * 1e9);
      this.onmessage = () => {};
    }
    toJSON() {
      return "__CHANNEL__:" + this.id;
    }
  }
  function later(job) {
    const { port1, port2 } = new MessageChannel();
    port1.onmessage = () => {
      port1.close();
      job();
    };
    port2.postMessage(null);
  }
  function settle(call, reply, resolve, reject) {
    "error" in reply ? reject(reply.error) : resolve(reply.value);
    later(() => {
      call.answered = true;
    });
  }
  function invoke(cmd, args) {
    const copy = JSON.parse(JSON.stringify(args ?? {}));
    const call = { cmd, args: copy, at: Date.now(), held: false, answered: false };
    calls.push(call);
    const key = cmd === "sensor_request" ? copy.request.action : cmd;
    let reply = replies.get(key) ?? { value: null };
    if (Array.isArray(reply)) reply = reply.length > 1 ? reply.shift() : reply[0];
    if (reply.hold) {
      call.held = true;
      return new Promise((resolve, reject) => held.push({ key, call, resolve, reject }));
    }
    return new Promise((resolve, reject) => later(() => settle(call, reply, resolve, reject)));
  }
  window.__HALVENOR__ = Object.freeze({
    inShell: true,
    invoke,
    Channel,
    addPluginListener: () => Promise.resolve({ unregister: () => Promise.resolve() }),
  });
  window.__standIn = {
    calls,
    setReply: (key, reply) => replies.set(key, reply),
    release(key, reply) {
      const i = held.findIndex((h) => h.key === key);
      if (i < 0) return false;
      const [h] = held.splice(i, 1);
      h.call.held = false;
      settle(h.call, reply, h.resolve, h.reject);
      return true;
    },
  };
}

// The stand-in as one inline script of fixed text, so that one hash admits it whatever the
// replies: it reads them from a data block beside it, which the policy does not govern.
const STAND_IN_INLINE = `(${standIn})(JSON.parse(document.getElementById("stand-in-script").textContent));`;
const STAND_IN_HASH = `'sha256-${createHash("sha256").update(STAND_IN_INLINE).digest("base64")}'`;

function withStandIn(policy) {
  if (!/(^|;\s*)script-src /.test(policy)) throw new Error(`the page's policy has no script-src: ${policy}`);
  return policy.replace(/(^|;\s*)script-src ([^;]*)/, (_, lead, sources) => `${lead}script-src ${sources} ${STAND_IN_HASH}`);
}

function withStandInScript(html, script) {
  // "<" escaped, so that no text in a reply can close the data block.
  const data = JSON.stringify(script).replace(/</g, "\\u003c");
  const blocks = `<script type="application/json" id="stand-in-script">${data}</script><script>${STAND_IN_INLINE}</script>`;
  const at = html.indexOf("<script");
  if (at < 0) throw new Error("the page has no script to put the stand-in before");
  return html.slice(0, at) + blocks + html.slice(at);
}

// Registers `script` (as openPage takes it) for serve's `standIns`; the address to open.
export function standInPage(standIns, origin, script) {
  const token = randomUUID();
  standIns.set(token, script);
  return `${origin}/index.html?stand-in=${token}`;
}

// Until the page has handled every reply it has been given. A reply's call is marked
// answered on a task posted after the reply settled, so the page's promise continuations
// on it have all run by then; a request such a continuation makes is a new call, waited for
// in turn. Held calls are not waited for. What the page puts on a timer or an animation
// frame of its own is not covered: a test that needs it must wait for that too.
export function answered(page) {
  return page.waitForFunction(() => window.__standIn.calls.every((c) => c.answered || c.held));
}

// Until `read()` gives `expected` (compared as assert.deepStrictEqual compares), looked at every
// 50 ms for at most `timeoutMs`: for a state that comes with a reply or a timer of its own, which
// no other wait of the test stands for. Fails naming what was awaited and what was last seen.
export async function eventually(read, expected, what, timeoutMs = 30_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const seen = await read();
    if (isDeepStrictEqual(seen, expected)) return;
    if (Date.now() >= end) assert.deepStrictEqual(seen, expected, `${what}: still ${inspect(seen)} after ${timeoutMs / 1000} s, not ${inspect(expected)}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

const PAGE_WIDTH = 580;
const contextOptions = (extra) => ({ locale: "en-US", timezoneId: "UTC", ...extra });

// The page of a test (pageSuite's `suite`), with the stand-in `script`, and what it logged as
// errors (`problems`); `close()` ends it, and opening the next page ends it too.
//
// Every test has a document of its own at an origin of its own (a port of the page server
// opened for it), so that nothing one stored, cached or left running reaches another. They
// take turns in one browser tab of the suite, which sets the colour scheme, motion and window
// height for each: a context and a tab of its own cost each test a renderer and the browser's
// set-up of both, about as much processor time again as loading the page.
//
// A test that asks for `permissions` or a `clock` has a context and tab of its own: both are
// the context's for as long as it lives. `permissions` is the whole list the page has (even an
// empty one decides every other permission). `clock`, for a test about the page's timers or
// its sense of time: "installed" gives the page a fake clock that keeps real time until the
// test moves it on (page.clock.runFor); "paused" stops it, so that no timer of the page fires
// unless the test moves the clock; "fixed" stops Date at the moment of opening and leaves the
// timers running.
export async function openPage(suite, { script, colorScheme = "light", height = 600, reducedMotion = "no-preference", permissions, clock } = {}) {
  await suite.opened?.close();
  const own = permissions !== undefined || clock !== undefined;
  let context;
  let page;
  if (own) {
    context = await suite.browser.newContext(
      contextOptions({ colorScheme, reducedMotion, viewport: { width: PAGE_WIDTH, height }, ...(permissions ? { permissions } : {}) }),
    );
  } else {
    if (!suite.tab || suite.tab.page.isClosed()) {
      const shared = await suite.browser.newContext(contextOptions({ viewport: { width: PAGE_WIDTH, height } }));
      suite.tab = { context: shared, page: await shared.newPage() };
    }
    ({ context, page } = suite.tab);
    // Whatever another test opened from the tab (a window the page asked for) goes with it.
    await Promise.all(context.pages().filter((p) => p !== page).map((p) => p.close()));
    if (page.viewportSize()?.height !== height) await page.setViewportSize({ width: PAGE_WIDTH, height });
    await page.emulateMedia({ colorScheme, reducedMotion });
  }
  switch (clock) {
    case undefined:
      break;
    case "installed":
      await context.clock.install();
      break;
    case "paused":
      await context.clock.install();
      // A moment ahead: the installed clock has already moved on from the time it was given.
      await context.clock.pauseAt(Date.now() + 1000);
      break;
    case "fixed":
      await context.clock.setFixedTime(Date.now());
      break;
    default:
      throw new Error(`unknown clock ${clock}`);
  }
  page ??= await context.newPage();
  const problems = [];
  const logged = (m) => {
    if (m.type() === "error") problems.push(m.text());
  };
  const thrown = (e) => problems.push(String(e));
  page.on("console", logged);
  page.on("pageerror", thrown);
  const standing = script ? await page.addInitScript(standIn, script) : null;
  const site = await suite.site.another();
  let closing = null;
  const close = () =>
    (closing ??= (async () => {
      page.off("console", logged);
      page.off("pageerror", thrown);
      try {
        if (own) {
          await context.close();
        } else {
          await standing?.dispose();
          // Off the test's document, so that none of its timers or requests runs on into the next test.
          await page.goto("about:blank");
        }
      } catch (error) {
        // A tab that cannot be reset is not used again: the next test opens another.
        if (suite.tab?.page === page) suite.tab = null;
        await context.close().catch(() => {});
        if (!page.isClosed()) throw error;
      } finally {
        site.close();
        if (suite.opened?.close === close) suite.opened = null;
      }
    })());
  suite.opened = { close };
  await page.goto(site.origin + "/index.html");
  return { page, problems, close };
}

export function calls(page) {
  return page.evaluate(() => window.__standIn.calls);
}

export function requestKey(call) {
  return call.cmd === "sensor_request" ? call.args.request.action : call.cmd;
}

export function screenshotDir(dir) {
  mkdirSync(dir, { recursive: true });
  return dir;
}

// A screenshot into the shared folder; an older file of another user is replaced, not written.
export async function screenshot(page, dir, name) {
  const path = join(dir, name);
  rmSync(path, { force: true });
  await page.screenshot({ path });
}

// The usual set-up of a page test file: the built page served under the console's policy
// and one browser with its tab (openPage), all there for the file's tests and ended after them.
export function pageSuite() {
  const dist = argument("--dist");
  const policy = pagePolicy(argument("--policy-tool"));
  const suite = { shots: screenshotDir(argument("--shots")), browser: null, site: null, tab: null, opened: null };
  before(async () => {
    suite.site = await serve(dist, policy);
    suite.browser = await launch();
  });
  after(async () => {
    await suite.opened?.close();
    await suite.browser?.close();
    suite.site?.server.close();
  });
  return suite;
}

// A suite in named parts, one CTest test each (ui/CMakeLists.txt), so that no test runs for
// long on a busy machine: "--part NAME" declares only that part's groups, and without it
// every group is declared. "--parts" is the list the build registered, which must be the
// suite's own: a part added here and not registered there would otherwise never run.
export function suiteParts(names) {
  const own = [...names].sort().join(",");
  const registered = argument("--parts", names.join(",")).split(",").sort().join(",");
  if (registered !== own) throw new Error(`the build registers the parts ${registered} of a suite whose parts are ${own}`);
  const wanted = argument("--part", "");
  if (wanted !== "" && !names.includes(wanted)) throw new Error(`--part ${wanted} is not one of ${own}`);
  return (part, name, body) => {
    if (!names.includes(part)) throw new Error(`"${name}" is in no part of ${own}`);
    if (wanted === "" || wanted === part) describe(name, body);
  };
}

// The colour a theme variable gives, as the browser writes computed colours.
export function tokenColor(page, name) {
  return page.evaluate((n) => {
    const probe = document.createElement("span");
    probe.style.color = `var(${n})`;
    document.body.append(probe);
    const value = getComputedStyle(probe).color;
    probe.remove();
    return value;
  }, name);
}

// From the guardrails tab to the first denied check of the list, opened.
export async function openFirstDeniedCheck(page) {
  await page.click("#guardrails-tab");
  await page.waitForFunction(() => document.getElementById("guardrails-data")?.hidden === false);
  await page.click("#guardrails-deny");
  await page.waitForSelector("#denials-list .guardrail-denial-row");
  await page.click("#denials-list .guardrail-denial-row");
  await page.waitForFunction(() => document.getElementById("denials-detail")?.hidden === false);
}
