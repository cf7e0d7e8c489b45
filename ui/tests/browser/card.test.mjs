// The status card's details, the automatic setup and the update notice and dialog, in the
// built page under the console's policy with the scripted page-side library.
//
//   node tests/browser/card.test.mjs --dist DIST --policy-tool TOOL --shots DIR
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { status } from "./fixtures.mjs";
import { answered, calls, openPage, pageSuite, requestKey, screenshot } from "./harness.mjs";

const suite = pageSuite();
const shots = suite.shots;
const PENDING_KEY = "halvenor-pending-update";
const NEXT = "2099.1.1+1234567";

// The shared connected status with counters of its own and no agent hooks.
const organizationStatus = (overrides = {}) =>
  status({ telemetry: { enabled: true, queue_depth: 3, received: 1234, forwarded: 1200 }, hooks: undefined, ...overrides });

async function start(script, options = {}) {
  const opened = await openPage(suite, { script, ...options });
  await opened.page.waitForFunction(() => document.getElementById("health-title")?.textContent !== "Checking sensor…");
  return opened;
}

const sentActions = async (page) => (await calls(page)).map(requestKey);
const count = async (page, key) => (await sentActions(page)).filter((k) => k === key).length;
const waitFor = (page, key, n = 1) =>
  page.waitForFunction(
    ([k, m]) => window.__standIn.calls.filter((c) => (c.cmd === "sensor_request" ? c.args.request.action : c.cmd) === k).length >= m,
    [key, n],
  );
const release = (page, key, reply) => page.evaluate(([k, r]) => window.__standIn.release(k, r), [key, reply]);

async function dialog(page) {
  return page.evaluate(() => {
    const text = (id) => {
      const node = document.getElementById(id);
      return node && !node.hidden ? node.textContent : null;
    };
    const button = (id) => {
      const node = document.getElementById(id);
      return node.hidden ? null : { text: node.textContent, disabled: node.disabled };
    };
    return {
      open: document.getElementById("update-panel").open,
      state: document.getElementById("update-panel").dataset.state,
      title: text("update-title"),
      message: text("update-message"),
      detail: text("update-detail"),
      primary: button("update-primary"),
      secondary: button("update-secondary"),
      close: !document.getElementById("close-update").hidden,
      focus: document.activeElement?.id ?? null,
      footer: document.getElementById("check-update").textContent,
      expanded: document.getElementById("check-update").getAttribute("aria-expanded"),
      notice: text("update-notice"),
      guidance: text("update-guidance"),
      stored: localStorage.getItem("halvenor-pending-update"),
    };
  });
}

describe("update dialog", () => {
  test("check, install, a refused cancel, Escape, and the buttons while the requests run", async () => {
    const { page, problems, close } = await start({
      replies: {
        status: { value: organizationStatus() },
        // Later polls stay in flight, so only the dialog's own answers move the notice.
        "desktop.update.status": [{ value: { state: "idle" } }, { hold: true }],
        "desktop.update.check": { hold: true },
        "desktop.update.install": { hold: true },
        "desktop.update.cancel": { hold: true },
      },
    });
    await page.click("#check-update");
    let d = await dialog(page);
    assert.deepEqual(
      [d.open, d.title, d.secondary, d.primary, d.focus, d.footer, d.expanded],
      [true, "Checking for updates...", { text: "Cancel", disabled: false }, null, "update-title", "Checking...", "true"],
    );
    assert.equal(d.notice, "Checking updates…");

    await release(page, "desktop.update.check", { value: { state: "available", latest: NEXT } });
    await page.waitForFunction(() => document.getElementById("update-panel").dataset.state === "available");
    d = await dialog(page);
    assert.deepEqual([d.title, d.primary?.text, d.secondary?.text, d.footer], ["Update available", "Update now", "Later", "Check updates"]);
    await screenshot(page, shots, "update-available.png");

    await page.click("#update-primary");
    const install = (await calls(page)).find((c) => requestKey(c) === "desktop.update.install");
    assert.deepEqual(install.args, { request: { action: "desktop.update.install", version: NEXT } });
    d = await dialog(page);
    assert.deepEqual([d.title, d.secondary, d.stored], ["Downloading update...", { text: "Cancel download", disabled: false }, NEXT]);

    await page.click("#update-secondary");
    d = await dialog(page);
    assert.deepEqual(d.secondary, { text: "Cancelling...", disabled: true });
    await release(page, "desktop.update.cancel", { error: "Installation has started and cannot be cancelled." });
    await page.waitForFunction(() => document.getElementById("update-detail").textContent.startsWith("Installation"));
    d = await dialog(page);
    assert.deepEqual([d.detail, d.secondary, d.stored], ["Installation has started and cannot be cancelled.", { text: "Cancel download", disabled: false }, NEXT]);

    await page.keyboard.press("Escape");
    d = await dialog(page);
    assert.deepEqual([d.open, d.focus, d.expanded], [false, "check-update", "false"]);
    // While the install runs the footer button only opens the dialog again.
    await page.click("#check-update");
    assert.equal((await dialog(page)).open, true);
    assert.equal(await count(page, "desktop.update.install"), 1);

    await release(page, "desktop.update.install", { value: { state: "installing", latest: NEXT } });
    await page.waitForFunction(() => document.getElementById("update-panel").dataset.state === "installing");
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    d = await dialog(page);
    assert.deepEqual([d.open, d.close, d.title, d.notice], [true, false, "Installing update...", "Installing update…"]);
    await screenshot(page, shots, "update-installing.png");
    assert.deepEqual(problems, []);
    await close();
  });

  test("a rejected check is the error state with the console's text; a click on the backdrop closes it", async () => {
    const { page, close } = await start({
      replies: {
        status: { value: organizationStatus() },
        "desktop.update.status": { value: { state: "idle" } },
        "desktop.update.check": { error: "Cannot check the release server. The current app was kept." },
      },
    });
    await page.click("#check-update");
    await page.waitForFunction(() => document.getElementById("update-panel").dataset.state === "error");
    const d = await dialog(page);
    assert.deepEqual(
      [d.title, d.message, d.primary?.text, d.secondary?.text],
      ["Could not update Halvenor", "Cannot check the release server. The current app was kept.", "Try again", "Close"],
    );
    await page.mouse.click(5, 5);
    assert.equal((await dialog(page)).open, false);
    await close();
  });

  test("after the relaunch the stored version's update is confirmed once", async () => {
    const { page, close } = await start({
      replies: { status: { value: organizationStatus() }, "desktop.update.status": { value: { state: "idle" } } },
    });
    const build = (await page.textContent("#update-version")).replace("Version ", "");
    await page.evaluate(
      ([key, version]) => {
        localStorage.setItem(key, version);
        window.__standIn.setReply("desktop.update.status", { value: { state: "updated", latest: version } });
      },
      [PENDING_KEY, build],
    );
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction(() => document.getElementById("update-panel").open);
    let d = await dialog(page);
    assert.deepEqual([d.title, d.message, d.primary?.text, d.stored, d.notice], ["Halvenor is up to date", "The update was installed successfully.", "Done", null, null]);
    await screenshot(page, shots, "update-installed.png");
    await page.click("#update-primary");
    const polls = await count(page, "desktop.update.status");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await waitFor(page, "desktop.update.status", polls + 1);
    // The dialog would open again while the answer to that read is handled.
    await answered(page);
    d = await dialog(page);
    assert.equal(d.open, false);
    await close();
  });

  test("an older window that sees its own update land shows it restarting", async () => {
    const { page, close } = await openPage(suite, {
      script: { replies: { status: { value: organizationStatus() }, "desktop.update.status": { value: { state: "updated", latest: NEXT } } } },
    });
    await page.evaluate(([key, version]) => localStorage.setItem(key, version), [PENDING_KEY, NEXT]);
    await page.reload();
    await page.waitForFunction(() => document.getElementById("update-panel")?.dataset.state === "restarting");
    const d = await dialog(page);
    assert.deepEqual([d.open, d.stored, d.footer], [false, NEXT, "Updating..."]);
    await close();
  });

  test("a first status carrying a removal after a failed one resets the update dialog and its pending version", async () => {
    const removal = organizationStatus({ desktop_removal: { state: "complete" } });
    // The page's clock stands still: no timed status read takes the second answer before the
    // retry asks for it, however slowly a busy machine gets there.
    const { page, close } = await openPage(suite, {
      script: { replies: { status: [{ error: "Could not reach the local sensor." }, { value: removal }] } },
      clock: "paused",
    });
    await page.evaluate(([key, version]) => localStorage.setItem(key, version), [PENDING_KEY, NEXT]);
    await page.reload();
    await page.waitForFunction(() => document.getElementById("health-title")?.textContent === "Status unavailable");
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), PENDING_KEY), NEXT);
    await page.click("#retry");
    await page.waitForFunction(() => document.getElementById("app")?.classList.contains("removal-complete"));
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), PENDING_KEY), null);
    await close();
  });

  test("header notice and guidance are text, and a deferred warning shows neither", async () => {
    const { page, close } = await start({
      replies: {
        status: { value: organizationStatus() },
        "desktop.update.status": { value: { state: "error", latest: NEXT, error: "<img src=x onerror=\"window.__owned=1\">Bad signature." } },
      },
    });
    await page.waitForFunction(() => !document.getElementById("update-guidance").hidden);
    let d = await dialog(page);
    assert.equal(d.notice, "Update needs attention");
    assert.equal(d.guidance, '<img src=x onerror="window.__owned=1">Bad signature. Contact your administrator if the problem continues.');
    assert.equal(await page.evaluate(() => [document.querySelectorAll("#update-guidance img, #update-panel img").length, window.__owned ?? null].join()), "0,");
    const tooltip = await page.getAttribute("#update-notice", "title");
    assert.equal(tooltip, `Update needs attention Version ${NEXT}. <img src=x onerror="window.__owned=1">Bad signature.`);
    await screenshot(page, shots, "update-guidance.png");

    await page.evaluate(() =>
      window.__standIn.setReply("desktop.update.status", {
        value: { state: "error", error: "Cannot check the release server. The current app was kept.", warning_deferred: true },
      }),
    );
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction(() => document.getElementById("update-guidance").hidden);
    d = await dialog(page);
    assert.deepEqual([d.notice, d.guidance], [null, null]);
    await close();
  });
});

describe("automatic setup", () => {
  test("a failed setup needs the user; retry checks the status and sets up again, then the restart notice", async () => {
    const stopped = organizationStatus({ service: "stopped", running: false });
    const { page, problems, close } = await start({
      replies: {
        status: [{ value: stopped }, { value: stopped }, { value: organizationStatus() }],
        setup: [
          { error: "Cannot start the sensor service." },
          { value: { ...organizationStatus(), restart_required: true, steps: [{ step: "service.start", ok: true }] } },
        ],
      },
    });
    await page.waitForFunction(() => document.getElementById("health-title").textContent === "Setup needs attention");
    const failed = await page.evaluate(() => ({
      description: document.getElementById("health-description").textContent,
      retry: document.getElementById("retry").textContent,
      retryShown: !document.getElementById("retry-row").hidden,
    }));
    assert.deepEqual(failed, { description: "Cannot start the sensor service.", retry: "Retry setup", retryShown: true });
    assert.equal(await count(page, "setup"), 1);

    await page.click("#sensor-status");
    await page.click("#retry");
    await waitFor(page, "setup", 2);
    const order = (await sentActions(page)).filter((k) => k === "status" || k === "setup");
    assert.deepEqual(order.slice(0, 4), ["status", "setup", "status", "setup"]);
    await page.waitForFunction(() => document.getElementById("notice-message").textContent.startsWith("Restart"));
    assert.equal(await page.textContent("#notice-message"), "Restart coding-agent sessions to apply the new settings.");
    assert.deepEqual(problems, []);
    await close();
  });

  test("with Settings open nothing is set up and the card reads Setup paused", async () => {
    const { page, close } = await start({ replies: { status: { value: organizationStatus() } } });
    await page.click("#change-connection");
    await page.evaluate((s) => window.__standIn.setReply("status", { value: s }), organizationStatus({ service: "stopped", running: false }));
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction(() => document.getElementById("health-title").textContent === "Setup paused");
    // A setup would be asked for while the status answer is handled, after it is drawn.
    await answered(page);
    assert.equal(await count(page, "setup"), 0);
    await close();
  });
});

describe("status card details", () => {
  test("facts, counters and rejected reports, with process names written as text", async () => {
    const status = organizationStatus({
      hooks: { cursor: { available: true, current: true } },
      telemetry: {
        enabled: true,
        received: 1234,
        forwarded: 1200,
        authentication_failed: true,
        authentication_failures: 2,
        authentication_clients: [
          { process_name: "Cursor.exe", pid: 4242, started_at: "2026-12-12T10:00:00Z" },
          { process_name: "<b>evil</b>", pid: 7, started_at: "" },
        ],
      },
    });
    const { page, problems, close } = await start({ replies: { status: { value: status } } });
    await page.click("#sensor-status");
    await page.evaluate(() => (document.getElementById("sensor-details").open = true));
    const shown = await page.evaluate(() => {
      const text = (id) => document.getElementById(id).textContent;
      return {
        facts: [text("sensor-state"), text("server-state"), text("connected-agents")],
        counters: [text("delivery"), text("sent"), text("queued"), text("activity-queued"), text("processed-label")],
        summary: text("telemetry-auth-summary"),
        clients: [...document.querySelectorAll("#telemetry-clients li")].map((li) => li.textContent),
        bold: document.querySelectorAll("#telemetry-clients b").length,
        note: text("counter-note"),
      };
    });
    assert.deepEqual(shown, {
      facts: ["Running", "Connected", "Cursor"],
      counters: ["1,234", "1,200", "N/A", "0", "Records forwarded"],
      summary: "2 rejected local reports since the sensor started.",
      clients: ["Cursor · PID 4242Started 12/12/26, 10:00:00 AM", "<b>evil</b> · PID 7Start time unavailable"],
      bold: 0,
      note: "Record counters are from the current sensor session.",
    });
    await screenshot(page, shots, "status-details.png");
    assert.deepEqual(problems, []);
    await close();
  });

  test("the dashboard link asks the console to open it; only a browser that could not start sends the user to its address", async () => {
    const { page, close } = await start({
      replies: { status: { value: organizationStatus() }, "desktop.dashboard": { error: "Could not open your browser." } },
    });
    await page.click("#sensor-status");
    const link = await page.evaluate(() => {
      const a = document.getElementById("dashboard-link");
      return { href: a?.getAttribute("href"), rel: a?.rel, target: a?.target, inCard: !!a?.closest("#health-card"), rowShown: !document.getElementById("dashboard-row").hidden };
    });
    assert.deepEqual(link, { href: "https://acme.example/", rel: "noopener noreferrer", target: "_blank", inCard: true, rowShown: true });
    const byHand = "Could not open your browser. Open https://acme.example/ to view the dashboard.";
    const signInStopped = "Could not check who is listening on the local dashboard's port, so sign-in was stopped.";
    const busy = "A desktop update or sensor operation is in progress. Try again shortly.";
    // Each refusal of the console, and what the popover says: its own sentence, written as text,
    // unless it is the browser's failure or gives no sentence at all.
    const refusals = [
      ["Could not open your browser.", byHand],
      ["", byHand],
      [null, byHand],
      [signInStopped, signInStopped],
      [busy, busy],
      ["<b>not html</b>", "<b>not html</b>"],
    ];
    const seen = [];
    for (const [error] of refusals) {
      await page.evaluate((e) => window.__standIn.setReply("desktop.dashboard", { error: e }), error);
      const before = (await calls(page)).filter((c) => requestKey(c) === "desktop.dashboard").length;
      await page.click("#dashboard-link");
      await page.waitForFunction((n) => {
        const sent = window.__standIn.calls.filter((c) => c.cmd === "sensor_request" && c.args.request.action === "desktop.dashboard");
        return sent.length > n && sent.every((c) => c.answered) && !document.getElementById("dashboard-error").hidden;
      }, before);
      seen.push([error, await page.evaluate(() => [document.getElementById("dashboard-error").textContent, document.querySelectorAll("#dashboard-error *").length])]);
    }
    assert.deepEqual(seen, refusals.map(([error, said]) => [error, [said, 0]]));
    const dashboard = (await calls(page)).find((c) => requestKey(c) === "desktop.dashboard");
    assert.deepEqual(dashboard.args, { request: { action: "desktop.dashboard", server_url: "https://acme.example/" } });
    assert.equal(page.context().pages().length, 1);
    await close();
  });

  test("an address with a path gives no dashboard link", async () => {
    const { page, close } = await start({ replies: { status: { value: organizationStatus({ server_url: "https://acme.example/tenant" }) } } });
    assert.deepEqual(await page.evaluate(() => [document.getElementById("dashboard-link"), document.getElementById("dashboard-row").hidden]), [null, true]);
    await close();
  });
});
