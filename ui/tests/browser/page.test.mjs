// The built page in a real browser, served under the console's content security policy.
//
//   node tests/browser/page.test.mjs --dist DIST --policy-tool TOOL --shots DIR [--part status|window]
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { SERVER, menuBar, status } from "./fixtures.mjs";
import { answered, calls, openPage, pageSuite, requestKey, screenshot, suiteParts, tokenColor } from "./harness.mjs";

const BUSY = "A desktop update or sensor operation is in progress. Try again shortly.";
const OUTSIDE = "Open the Halvenor desktop app to connect to your sensor.";

const suite = pageSuite();
const describePart = suiteParts(["status", "window"]);
const shots = suite.shots;

// The shared connected status, bare: a padded organization name, no activity and no agent hooks.
const organizationStatus = (overrides = {}) =>
  status({ server_url: SERVER + "/", tenant_name: " Acme ", telemetry: { enabled: true }, activity: undefined, hooks: undefined, ...overrides });

async function start(script, options = {}) {
  const opened = await openPage(suite, { script, ...options });
  // Settled once the status has been drawn and the retry button is no longer busy.
  await opened.page.waitForFunction(() => document.getElementById("health-title")?.textContent !== "Checking sensor…");
  return opened;
}

async function card(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id)?.textContent ?? null;
    const hidden = (id) => document.getElementById(id)?.hidden ?? null;
    const c = document.getElementById("health-card");
    return {
      title: text("health-title"),
      description: text("health-description"),
      tone: c.dataset.tone,
      popover: c.classList.contains("status-popover"),
      cardHidden: c.hidden,
      button: text("status-label"),
      buttonHidden: hidden("sensor-status"),
      tabsHidden: hidden("page-navigation"),
      choicesHidden: hidden("setup-choices"),
      retryHidden: hidden("retry-row"),
      retry: text("retry"),
      notice: hidden("notice") ? null : text("notice-message"),
      errorBox: hidden("health-error") ? null : text("health-error"),
    };
  });
}

describePart("status", "start sequence", () => {
  test("sends the start requests in order without waiting for answers", async () => {
    const { page, problems, close } = await openPage(suite, {
      script: { replies: { menu_bar_settings: { hold: true }, status: { hold: true }, "desktop.update.status": { hold: true } } },
    });
    await page.waitForFunction(() => window.__standIn.calls.length >= 6);
    const sent = (await calls(page)).map(requestKey);
    assert.deepEqual(sent.slice(0, 6), [
      "menu_bar_settings",
      "status",
      "desktop.update.status",
      "desktop.capabilities",
      "simulation.status",
      "enrollment.preview.invalidate",
    ]);
    const first = (await calls(page))[1];
    assert.deepEqual(first.args, { request: { action: "status" } });
    assert.deepEqual(problems, []);
    await close();
  });

  test("outside the console every start request fails and only the status and About buttons stay enabled", async () => {
    const { page, close } = await openPage(suite, {});
    await page.waitForFunction(() => document.getElementById("health-title")?.textContent === "Status unavailable");
    const state = await card(page);
    assert.equal(state.notice, OUTSIDE);
    assert.equal(state.errorBox, OUTSIDE);
    const enabled = await page.evaluate(() =>
      [...document.querySelectorAll("#main button, #connection-dialog button, #api-key-dialog button")]
        .filter((b) => !b.disabled)
        .map((b) => b.id)
        .sort(),
    );
    assert.deepEqual(enabled, ["close-status", "sensor-status", "show-about"]);
    // The failure reads as an error notice: the danger box with its bar, in the theme's colours.
    const notice = await page.evaluate(() => {
      const n = getComputedStyle(document.getElementById("notice"));
      return { background: n.backgroundColor, text: n.color, bar: n.boxShadow };
    });
    assert.equal(notice.background, await tokenColor(page, "--danger-bg"));
    assert.equal(notice.text, await tokenColor(page, "--danger-text"));
    assert.ok(notice.bar.startsWith(await tokenColor(page, "--danger")) && notice.bar.includes("inset"), notice.bar);
    await close();
  });
});

describePart("status", "health card", () => {
  const cases = [
    {
      name: "enrolled organization sensor, connected",
      status: organizationStatus(),
      expect: { title: "Sensor connected", description: "The sensor is running and connected to Acme.", tone: "online", button: "Connected", popover: true },
      tray: { label: "Connected", attention: false },
    },
    {
      name: "not enrolled",
      status: { enrolled: false, running: true, service: "running" },
      expect: { title: "Welcome to Halvenor", description: "Choose how to get started on this device.", tone: "idle", popover: false, choicesHidden: false },
      tray: { label: "Welcome to Halvenor", attention: false },
    },
    {
      name: "sensor unreachable",
      error: "Cannot start the sensor: No such file or directory.",
      expect: { title: "Status unavailable", description: "Could not reach the local sensor.", tone: "error", button: "Offline", popover: false, retry: "Retry status", retryHidden: false },
      tray: { label: "Status unavailable", attention: true },
    },
    {
      name: "console busy with an update",
      error: BUSY,
      expect: { title: "Halvenor is updating.", description: "", tone: "busy", button: "Updating", notice: null, errorBox: null, retry: "Check again" },
      tray: { label: "Halvenor is updating.", attention: false },
    },
    {
      name: "organization connection lost long ago",
      status: organizationStatus({
        heartbeat: { last_success_at: new Date(Date.now() - 20 * 60_000).toISOString(), error: "[Errno 111] Connection refused" },
      }),
      expect: { title: "Server connection lost", tone: "warning", button: "Connection lost", errorBox: "Organization connection: [Errno 111] Connection refused" },
      tray: { label: "Connection lost", attention: true },
    },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      const status = c.error !== undefined ? { error: c.error } : { value: c.status };
      const { page, problems, close } = await start({ replies: { menu_bar_settings: menuBar, status } });
      const state = await card(page);
      for (const [key, value] of Object.entries(c.expect)) assert.deepEqual(state[key], value, key);
      await page.waitForFunction(() => window.__standIn.calls.some((call) => call.cmd === "menu_bar_health"));
      const health = (await calls(page)).filter((call) => call.cmd === "menu_bar_health").at(-1);
      assert.deepEqual(health.args, c.tray);
      assert.deepEqual(problems, []);
      await screenshot(page, shots, `health-${c.name.replaceAll(" ", "-")}.png`);
      await close();
    });
  }

  test("a status answer that is not an object is a failed status", async () => {
    const { page, close } = await start({ replies: { status: { value: null } } });
    const state = await card(page);
    assert.equal(state.title, "Status unavailable");
    assert.equal(state.tone, "error");
    await close();
  });

  test("sensor text is shown as text, never as markup", async () => {
    const { page, close } = await start({
      replies: { status: { error: '<img src=x onerror="window.__owned=1">Broken' } },
    });
    const injected = await page.evaluate(() => ({
      images: document.querySelectorAll("#notice img, #health-error img").length,
      owned: window.__owned ?? null,
      text: document.getElementById("health-error").textContent,
    }));
    assert.deepEqual(injected, { images: 0, owned: null, text: '<img src=x onerror="window.__owned=1">Broken' });
    await close();
  });
});

describePart("status", "status popover and tabs", () => {
  test("opens under the button, closes on Escape with focus back, and on a press outside", async () => {
    const { page, close } = await start({ replies: { menu_bar_settings: menuBar, status: { value: organizationStatus() } } });
    await page.click("#sensor-status");
    let state = await page.evaluate(() => ({
      hidden: document.getElementById("health-card").hidden,
      expanded: document.getElementById("sensor-status").getAttribute("aria-expanded"),
      focus: document.activeElement?.id,
      role: document.getElementById("health-card").getAttribute("role"),
    }));
    assert.deepEqual(state, { hidden: false, expanded: "true", focus: "close-status", role: "dialog" });
    await page.keyboard.press("Escape");
    state = await page.evaluate(() => ({ hidden: document.getElementById("health-card").hidden, focus: document.activeElement?.id }));
    assert.deepEqual(state, { hidden: true, focus: "sensor-status" });

    await page.click("#sensor-status");
    await page.mouse.click(20, 400);
    assert.equal(await page.evaluate(() => document.getElementById("health-card").hidden), true);

    await page.click("#sensor-status");
    await page.evaluate(() => document.getElementById("app").dispatchEvent(new Event("scroll")));
    assert.equal(await page.evaluate(() => document.getElementById("health-card").hidden), true);
    await close();
  });

  // The network proxy row stands only in the compact connected popover of a status that
  // names its sensor; every other popover leaves it out.
  test("the proxy row only in the compact connected popover with a sensor id", async () => {
    const rows = [
      { name: "connected", status: organizationStatus(), title: "Sensor connected", compact: true, row: true },
      { name: "connected, no sensor id", status: organizationStatus({ sensor_id: undefined }), title: "Sensor connected", compact: true, row: false },
      {
        name: "connection lost",
        status: organizationStatus({ heartbeat: { last_success_at: new Date(Date.now() - 20 * 60_000).toISOString(), error: "[Errno 111] Connection refused" } }),
        title: "Server connection lost",
        compact: false,
        row: false,
      },
      { name: "disabled by the organization", status: organizationStatus({ disabled: true }), title: "Sensor disabled by your organization", compact: false, row: false },
      { name: "running manually", status: organizationStatus({ foreground: true }), title: "Sensor is running manually", compact: false, row: false },
      { name: "waiting for the organization", status: organizationStatus({ heartbeat: {} }), title: "Waiting for your organization", compact: false, row: false },
      {
        name: "an agent opted out of telemetry",
        status: organizationStatus({ telemetry: { enabled: true, codex_opted_out: true } }),
        title: "Sensor connected",
        compact: false,
        row: false,
      },
    ];
    const { page, problems, close } = await start({ replies: { status: { value: organizationStatus({ network_proxy: { mode: "manual", url: "http://proxy.example.com:8080" } }) } } });
    const seen = [];
    for (const r of rows) {
      await page.evaluate((s) => window.__standIn.setReply("status", { value: s }), { ...r.status, network_proxy: { mode: "manual", url: "http://proxy.example.com:8080" } });
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await page.waitForFunction((t) => document.getElementById("health-title")?.textContent === t, r.title);
      await answered(page);
      if (await page.evaluate(() => document.getElementById("health-card").hidden)) await page.click("#sensor-status");
      await page.waitForFunction(() => document.getElementById("health-card")?.hidden === false);
      seen.push(
        await page.evaluate((name) => {
          const card = document.getElementById("health-card");
          const row = document.getElementById("proxy-row");
          return { name, title: document.getElementById("health-title").textContent, compact: card.classList.contains("compact-status"), row: !row.hidden && row.getClientRects().length > 0 };
        }, r.name),
      );
    }
    assert.deepEqual(seen, rows.map(({ name, title, compact, row }) => ({ name, title, compact, row })));
    assert.deepEqual(problems, []);
    await close();
  });

  test("tabs follow the arrow keys, Home and End, wrapping around", async () => {
    const { page, close } = await start({ replies: { status: { value: organizationStatus() } } });
    assert.equal((await card(page)).tabsHidden, false);
    const selected = () =>
      page.evaluate(() => [document.querySelector('[role="tab"][aria-selected="true"]').id, document.activeElement?.id]);
    await page.focus("#rororid-tab");
    await page.keyboard.press("ArrowRight");
    assert.deepEqual(await selected(), ["usage-tab", "usage-tab"]);
    await page.keyboard.press("ArrowLeft");
    assert.deepEqual(await selected(), ["rororid-tab", "rororid-tab"]);
    await page.keyboard.press("Home");
    assert.deepEqual(await selected(), ["usage-tab", "usage-tab"]);
    await page.keyboard.press("End");
    assert.deepEqual(await selected(), ["rororid-tab", "rororid-tab"]);
    await close();
  });
});

describePart("window", "window and status icon", () => {
  test("fits the window to the content once, and again only when the height changes", async () => {
    // The credit summary's reply is held, so opening the popover changes the height once.
    const { page, close } = await start({
      replies: { menu_bar_settings: menuBar, status: { value: organizationStatus() }, "credits.summary": { hold: true } },
    });
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "fit_window"));
    const fits = async () => (await calls(page)).filter((c) => c.cmd === "fit_window").map((c) => c.args.height);
    const first = await fits();
    assert.equal(first.length, 1);
    assert.ok(Number.isInteger(first[0]) && first[0] > 40);
    await page.click("#sensor-status");
    await page.waitForFunction(() => window.__standIn.calls.filter((c) => c.cmd === "fit_window").length >= 2);
    const [, second] = await fits();
    assert.ok(second > first[0], `popover height ${second} above ${first[0]}`);

    // Hidden to the status icon: content changes send no height.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("halvenor-window-visibility", { detail: false })));
    await page.keyboard.press("Escape");
    // The closed popover's height reaches the page through a ResizeObserver, which reports in
    // the next rendering update: two animation frames later it has reported.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.equal((await fits()).length, 2);
    await close();
  });

  test("Settings takes the connection card and the notice line, focuses the status icon entry, and gives them back", async () => {
    const { page, close } = await start({ replies: { menu_bar_settings: menuBar, status: { value: organizationStatus() } } });
    await page.waitForFunction(() => document.getElementById("menu-bar-setting")?.hidden === false);
    await page.click("#change-connection");
    let placed = await page.evaluate(() => ({
      open: document.getElementById("connection-dialog").open,
      focus: document.activeElement?.id,
      notice: document.getElementById("notice").closest("dialog")?.id ?? null,
      card: document.getElementById("connect-card").closest("dialog")?.id ?? null,
      title: document.getElementById("connection-title").textContent,
      expanded: document.getElementById("change-connection").getAttribute("aria-expanded"),
    }));
    assert.deepEqual(placed, {
      open: true,
      focus: "show-menu-bar",
      notice: "connection-dialog",
      card: "connection-dialog",
      title: "Connection",
      expanded: "true",
    });
    await screenshot(page, shots, "settings-light.png");
    await page.click("#cancel-change");
    placed = await page.evaluate(() => ({
      open: document.getElementById("connection-dialog").open,
      noticeBeforeCard: document.getElementById("notice").nextElementSibling?.id,
      cardBeforeFooter: document.getElementById("connect-card").nextElementSibling?.id,
      expanded: document.getElementById("change-connection").getAttribute("aria-expanded"),
    }));
    assert.deepEqual(placed, { open: false, noticeBeforeCard: "health-card", cardBeforeFooter: "status-footer", expanded: "false" });
    await close();
  });

  test("background status event refreshes only while the window is hidden to the status icon", async () => {
    const { page, close } = await start({ replies: { menu_bar_settings: menuBar, status: { value: organizationStatus() } } });
    const statusCount = async () => (await calls(page)).filter((c) => requestKey(c) === "status").length;
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "menu_bar_health"));
    const before = await statusCount();
    await page.evaluate(() => window.dispatchEvent(new Event("halvenor-background-status")));
    // A read would be asked for by the event's handler, or while an answer it caused is handled.
    await answered(page);
    assert.equal(await statusCount(), before);

    await page.evaluate(() => window.dispatchEvent(new CustomEvent("halvenor-window-visibility", { detail: false })));
    await page.evaluate(() => window.dispatchEvent(new Event("halvenor-background-status")));
    await page.waitForFunction((n) => window.__standIn.calls.filter((c) => c.args?.request?.action === "status").length > n, before);
    const last = (await calls(page)).filter((c) => c.cmd === "menu_bar_health").at(-1);
    assert.equal(last.args.label, "Connected");
    await close();
  });

  test("window focus refreshes the status and the update status, unless hidden to the status icon", async () => {
    const { page, close } = await start({ replies: { menu_bar_settings: menuBar, status: { value: organizationStatus() } } });
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "fit_window"));
    const count = async () => {
      const sent = (await calls(page)).map(requestKey);
      return [sent.filter((k) => k === "status").length, sent.filter((k) => k === "desktop.update.status").length];
    };
    const [statuses, updates] = await count();
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction((n) => window.__standIn.calls.filter((c) => c.args?.request?.action === "status").length > n, statuses);
    assert.deepEqual(await count(), [statuses + 1, updates + 1]);

    await page.evaluate(() => window.dispatchEvent(new CustomEvent("halvenor-window-visibility", { detail: false })));
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    // Reads would be asked for by the event's handler, or while an answer it caused is handled.
    await answered(page);
    assert.deepEqual(await count(), [statuses + 1, updates + 1]);
    await close();
  });

  test("the status icon entry shows the no-tray text when no host is available", async () => {
    const { page, close } = await start({
      replies: { menu_bar_settings: { value: { supported: true, enabled: false, available: false, label: "Show in system tray" } }, status: { value: organizationStatus() } },
    });
    await page.waitForFunction(() => document.getElementById("menu-bar-setting")?.hidden === false);
    const entry = await page.evaluate(() => [
      document.getElementById("menu-bar-label").textContent,
      document.getElementById("menu-bar-description").textContent,
    ]);
    assert.deepEqual(entry, [
      "Show in system tray",
      "No system tray is available. Closing the window exits the app and leaves the sensor running.",
    ]);
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("halvenor-tray-availability", { detail: true })));
    assert.equal(
      await page.evaluate(() => document.getElementById("menu-bar-description").textContent),
      "Keep status available when the window is closed. Quitting the app leaves the sensor running.",
    );
    await close();
  });
});

describePart("window", "colour schemes", () => {
  for (const scheme of ["light", "dark"]) {
    test(`${scheme} scheme renders with its own colours`, async () => {
      const { page, problems, close } = await start(
        { replies: { menu_bar_settings: menuBar, status: { value: organizationStatus({ heartbeat: { last_success_at: new Date().toISOString(), error: "Upload rejected." } }) } } },
        { colorScheme: scheme, height: 560 },
      );
      await page.click("#sensor-status");
      const colours = await page.evaluate(() => {
        const style = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
        return {
          background: style("body", "backgroundColor"),
          accent: getComputedStyle(document.documentElement).getPropertyValue("--accent").trim(),
          primary: [style("#cancel-change", "backgroundColor"), style("#cancel-change", "color")],
          font: style("body", "fontFamily"),
          fontLoaded: document.fonts.check('13px "Geist"'),
        };
      });
      assert.equal(colours.background, scheme === "light" ? "rgb(245, 246, 248)" : "rgb(11, 23, 48)");
      assert.equal(colours.accent, scheme === "light" ? "#17376f" : "#6f9be6");
      assert.deepEqual(colours.primary, ["rgb(23, 55, 111)", "rgb(255, 255, 255)"]);
      assert.match(colours.font, /^Geist/);
      assert.equal(colours.fontLoaded, true);
      await screenshot(page, shots, `status-popover-${scheme}.png`);
      await page.keyboard.press("Escape");
      await screenshot(page, shots, `main-${scheme}.png`);
      assert.deepEqual(problems, []);
      await close();
    });
  }

  test("reduced motion stops the spinners, and the hidden attribute beats any display rule", async () => {
    const { page, close } = await openPage(suite, {
      script: { replies: { status: { hold: true } } },
      reducedMotion: "reduce",
    });
    const styles = await page.evaluate(() => {
      const spinner = document.querySelector("#health-dot .status-spinner");
      const retry = document.getElementById("retry-row");
      return {
        spinner: [getComputedStyle(spinner).display, getComputedStyle(spinner).animationName],
        retry: [retry.hidden, getComputedStyle(retry).display],
      };
    });
    assert.deepEqual(styles, { spinner: ["block", "none"], retry: [true, "none"] });
    await screenshot(page, shots, "checking-light.png");
    await close();
  });

  test("welcome: the card without box or dot, the two choices, no tabs or status button", async () => {
    const { page, close } = await start({ replies: { status: { value: { enrolled: false, running: true, service: "running" } } } }, { height: 400 });
    const welcome = await page.evaluate(() => {
      const card = document.getElementById("health-card");
      const seen = (n) => n !== null && n.getClientRects().length > 0;
      return {
        welcome: card.classList.contains("setup-welcome"),
        box: getComputedStyle(card).borderTopWidth,
        dot: seen(card.querySelector(".health-dot")),
        title: getComputedStyle(document.getElementById("health-title")).fontSize,
        choices: [...document.querySelectorAll(".setup-option")].filter(seen).length,
        primary: seen(document.getElementById("setup-google-signin")),
        tabs: seen(document.getElementById("page-navigation")),
        status: seen(document.getElementById("sensor-status")),
      };
    });
    assert.deepEqual(welcome, { welcome: true, box: "0px", dot: false, title: "23px", choices: 2, primary: true, tabs: false, status: false });
    await screenshot(page, shots, "welcome-light.png");
    await close();
  });
});

// A suite in miniature: the browser as a suite launches it, with a page; it says when it is
// there, then waits to be ended.
const SMALL_SUITE = `
import { launch } from ${JSON.stringify(new URL("./harness.mjs", import.meta.url).href)};
const browser = await launch();
await (await browser.newContext()).newPage();
console.log("ready");
setInterval(() => {}, 1 << 30);
`;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// The processes `pid` started that are still its children.
function childrenOf(pid) {
  return readdirSync(`/proc/${pid}/task`).flatMap((task) =>
    readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").split(" ").filter(Boolean).map(Number),
  );
}

describePart("window", "a suite asked to stop", () => {
  test("ends at once with the signal's status, and its browser and the browser's folders go with it", async () => {
    const folder = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), "halvenor-small-suite-"));
    const child = spawn(process.execPath, ["--input-type=module", "-e", SMALL_SUITE], { env: { ...process.env, TMPDIR: folder }, stdio: ["ignore", "pipe", "inherit"] });
    const ended = new Promise((done) => child.once("exit", (code, signal) => done({ code, signal })));
    let browser = null;
    try {
      let text = "";
      for await (const chunk of child.stdout) {
        text += chunk;
        if (text.includes("ready\n")) break;
      }
      // The browser leads a process group of its own, as its launcher starts it.
      [browser] = childrenOf(child.pid);
      const running = () => {
        try {
          process.kill(-browser, 0);
          return true;
        } catch {
          return false;
        }
      };
      const left = () => [running() && `the browser's processes (group ${browser})`, ...readdirSync(folder)].filter(Boolean);
      assert.ok(browser !== undefined && running() && readdirSync(folder).length > 0, `the small suite has no browser or folder: ${text}`);
      child.kill("SIGTERM");
      const end = Date.now() + 30_000;
      // The bound goes once the suite has ended: a timer left behind would hold this suite open
      // for the rest of its 30 s.
      let bound;
      const how = await Promise.race([ended, new Promise((done) => (bound = setTimeout(done, 30_000, "still running")))]);
      clearTimeout(bound);
      assert.deepEqual(how, { code: 143, signal: null }, "how the suite ended on SIGTERM");
      while (left().length > 0 && Date.now() < end) await sleep(50);
      assert.deepEqual(left(), [], "left after the suite ended");
    } finally {
      child.kill("SIGKILL");
      try {
        if (browser) process.kill(-browser, "SIGKILL");
      } catch {}
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
