// The local runtime view in the built page, against the scripted console library: the
// automatic run, the password stop, Docker set-up, failures, and what closes the view.
//
//   node tests/browser/localRuntime.test.mjs --dist DIST --policy-tool TOOL --shots DIR [--part run|closing]
import assert from "node:assert/strict";
import { test } from "node:test";
import { status } from "./fixtures.mjs";
import { answered, calls, eventually, openPage, pageSuite, requestKey, screenshot, suiteParts } from "./harness.mjs";

const suite = pageSuite();
const describePart = suiteParts(["run", "closing"]);
const shots = suite.shots;

const BUSY = "A desktop update or sensor operation is in progress. Try again shortly.";
const WELCOME = { enrolled: false, running: true, service: "running" };
const READY = { docker_ready: true, docker_action: "none", existing: false, managed: false, connected: false, message: "" };
const CONNECTED = { ...READY, existing: true, managed: true, connected: true };
const SETUP_OK = { value: { steps: [{ step: "service.status", ok: true }, { step: "hooks.install", ok: true }] } };
const FLOW = ["local-runtime.check", "local-runtime.docker-setup", "local-runtime.prepare", "local-runtime.start", "local-runtime.connect", "setup", "local-runtime.credentials", "desktop.dashboard"];

// The shared connected status, bare: no organization name, activity or agent hooks.
const enrolled = (overrides = {}) =>
  status({ server_url: "http://localhost:8080", tenant_name: undefined, telemetry: { enabled: true }, activity: undefined, hooks: undefined, ...overrides });

// Opens the page on the welcome, goes to the connection card and opens the view; or, from
// "settings", opens it from Settings of an enrolled device.
async function openView(replies, options = {}, from = "welcome") {
  const first = from === "settings" ? enrolled() : WELCOME;
  const opened = await openPage(suite, { script: { replies: { status: { value: first }, ...replies } }, ...options });
  const { page } = opened;
  if (from === "settings") {
    await page.waitForFunction(() => document.getElementById("sensor-status")?.hidden === false);
    await page.click("#change-connection");
    await page.waitForFunction(() => document.getElementById("connection-dialog")?.open);
  } else {
    await page.waitForFunction(() => document.getElementById("setup-choices")?.hidden === false);
    await page.click("#choose-organization");
  }
  await page.waitForFunction(() => document.getElementById("connect-card")?.hidden === false);
  await page.click("#choose-local-runtime");
  await page.waitForFunction(() => document.getElementById("local-runtime-view")?.hidden === false);
  return opened;
}

// The flow's requests in the order sent, with their fields.
const flow = async (page) =>
  (await calls(page)).filter((c) => FLOW.includes(requestKey(c))).map((c) => c.args.request);
const text = (page, id) => page.evaluate((i) => document.getElementById(i)?.textContent ?? null, id);
const shown = (page, id) =>
  page.evaluate((i) => {
    const node = document.getElementById(i);
    return node !== null && node.getClientRects().length > 0;
  }, id);
const disabled = (page, id) => page.evaluate((i) => document.getElementById(i)?.disabled ?? null, id);
const focused = (page) => page.evaluate(() => document.activeElement?.id ?? null);
const message = (page, value) => page.waitForFunction((v) => document.getElementById("local-message")?.textContent === v, value);
const heading = (page, value) => page.waitForFunction((v) => document.getElementById("local-runtime-title")?.textContent === v, value);
const progress = (page) =>
  page.evaluate(() => {
    const list = document.getElementById("local-progress");
    if (!list || list.hidden) return null;
    return [...list.querySelectorAll("li")].filter((li) => li.classList.contains("active")).map((li) => li.textContent);
  });

describePart("run", "automatic run", () => {
  test("a ready Docker without a runtime runs every step by itself and ends on the result screen", async () => {
    const { page, problems, close } = await openView({
      "local-runtime.check": [{ value: READY }, { value: CONNECTED }],
      "local-runtime.prepare": { hold: true },
      "local-runtime.start": { value: null },
      "local-runtime.connect": { value: null },
      setup: SETUP_OK,
      "local-runtime.credentials": { value: { email: "admin@halvenor.local", password: "s3cret <b>pw</b>" } },
    });
    // While a step runs: its message, one active item, every button of the view disabled,
    // the start row hidden and Settings closed to the user.
    await message(page, "Preparing the runtime. First-time setup may take several minutes.");
    assert.deepEqual(await progress(page), ["Prepare the runtime"]);
    assert.equal(await disabled(page, "local-back"), true);
    assert.equal(await shown(page, "local-start"), false);
    assert.equal(await disabled(page, "change-connection"), true);
    const active = await page.evaluate(() => {
      const li = document.querySelector("#local-progress li.active");
      const probe = document.createElement("span");
      probe.style.color = "var(--accent)";
      document.body.append(probe);
      const accent = getComputedStyle(probe).color;
      probe.remove();
      return { color: getComputedStyle(li).color, accent, weight: getComputedStyle(li).fontWeight };
    });
    assert.equal(active.color, active.accent);
    assert.equal(active.weight, "650");
    // The card shows the view alone, framed.
    assert.equal(await shown(page, "connection-options"), false);
    assert.equal(await shown(page, "connection-heading"), false);
    await screenshot(page, shots, "local-runtime-working.png");
    await page.evaluate(() => window.__standIn.release("local-runtime.prepare", { value: null }));

    await heading(page, "Your local runtime is connected");
    assert.deepEqual(await flow(page), [
      { action: "local-runtime.check" },
      { action: "local-runtime.prepare" },
      { action: "local-runtime.start" },
      { action: "local-runtime.connect", password: "" },
      { action: "setup" },
      { action: "local-runtime.check" },
    ]);
    assert.equal(await focused(page), "local-runtime-title");
    assert.equal(
      await text(page, "local-runtime-view"),
      "BackYour local runtime is connected" +
        "This device is connected to Halvenor on this computer. Restart running coding-agent sessions to apply the new connection settings." +
        "Docker with ComposeInstalled and running" +
        "Dashboardhttp://localhost:8080GuardrailsShadow mode by default" +
        "Guardrails record decisions while actions continue. Manage guardrails in the dashboard." +
        "Show dashboard sign-in" +
        "DoneOpen dashboard" +
        "Keep Docker running. The runtime is accessible only on this computer. Closing Halvenor keeps the runtime running.",
    );
    assert.equal(await shown(page, "local-sign-in"), false);
    await screenshot(page, shots, "local-runtime-connected.png");

    // The sign-in: one request to show it, none to hide it.
    await page.click("#local-credentials");
    await page.waitForFunction(() => document.getElementById("local-sign-in")?.hidden === false);
    assert.equal(await page.evaluate(() => document.getElementById("local-sign-in").innerText), "admin@halvenor.local\ns3cret <b>pw</b>");
    assert.equal(await page.evaluate(() => document.querySelector("#local-sign-in b")), null);
    assert.equal(await text(page, "local-credentials"), "Hide dashboard sign-in");
    await page.click("#local-credentials");
    assert.equal(await shown(page, "local-sign-in"), false);
    assert.equal(await text(page, "local-sign-in"), "");
    assert.equal(await text(page, "local-credentials"), "Show dashboard sign-in");
    assert.equal((await flow(page)).filter((r) => r.action === "local-runtime.credentials").length, 1);

    await page.click("#local-dashboard");
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.args?.request?.action === "desktop.dashboard"));
    assert.deepEqual((await flow(page)).at(-1), { action: "desktop.dashboard", server_url: "http://localhost:8080" });
    await page.waitForFunction(() => !document.getElementById("local-done")?.disabled);

    // Done: the view closes at once, and the connected device's status takes its place when the
    // status read that Done starts is answered. That read is held until the view has closed: the
    // status button comes with its answer, never before it.
    await page.evaluate(() => window.__standIn.setReply("status", { hold: true }));
    await answered(page);
    await page.click("#local-done");
    await page.waitForFunction(() => document.getElementById("connect-card")?.hidden === true);
    assert.equal(await page.evaluate(() => document.getElementById("connect-card").classList.contains("runtime-open")), false);
    assert.equal(await page.evaluate(() => document.getElementById("local-runtime-view").childElementCount), 0);
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.held && c.args?.request?.action === "status"));
    // Should a timed read have been held before Done, its answer is dropped and the page reads
    // again: that read gets the same answer.
    assert.equal(
      await page.evaluate((s) => {
        window.__standIn.setReply("status", { value: s });
        return window.__standIn.release("status", { value: s });
      }, enrolled()),
      true,
    );
    await eventually(() => shown(page, "sensor-status"), true, "the status button, once the status read after Done is answered");
    assert.deepEqual(problems, []);
    await close();
  });

  test("dark scheme: the framed view and its active step use the dark tokens", async () => {
    const { page, close } = await openView(
      { "local-runtime.check": { value: READY }, "local-runtime.prepare": { hold: true } },
      { colorScheme: "dark" },
    );
    await message(page, "Preparing the runtime. First-time setup may take several minutes.");
    const colours = await page.evaluate(() => {
      const probe = (value) => {
        const span = document.createElement("span");
        span.style.color = value;
        document.body.append(span);
        const c = getComputedStyle(span).color;
        span.remove();
        return c;
      };
      const card = getComputedStyle(document.getElementById("connect-card"));
      return {
        card: card.backgroundColor,
        surface: probe("var(--surface)"),
        active: getComputedStyle(document.querySelector("#local-progress li.active")).color,
        accent: probe("var(--accent)"),
        text: getComputedStyle(document.querySelector(".local-runtime-hint")).color,
        muted: probe("var(--muted)"),
      };
    });
    assert.equal(colours.card, colours.surface);
    assert.equal(colours.active, colours.accent);
    assert.equal(colours.text, colours.muted);
    assert.notEqual(colours.surface, "rgb(255, 255, 255)");
    await screenshot(page, shots, "local-runtime-dark.png");
    await close();
  });
});

describePart("run", "existing runtime", () => {
  test("stops for the password, keeps the button disabled for spaces, and sends the password untrimmed without prepare or start", async () => {
    const existing = { ...READY, existing: true };
    const { page, problems, close } = await openView({
      "local-runtime.check": [{ value: existing }, { value: { ...existing, connected: true } }],
      "local-runtime.connect": [{ error: "Enter a valid local administrator password." }, { value: null }],
      setup: SETUP_OK,
    });
    await heading(page, "Local runtime found");
    await page.waitForFunction(() => document.activeElement?.id === "local-password");
    assert.deepEqual(await flow(page), [{ action: "local-runtime.check" }]);
    const field = await page.evaluate(() => {
      const f = document.getElementById("local-password");
      return { type: f.type, autocomplete: f.getAttribute("autocomplete"), max: f.maxLength, label: f.labels?.[0]?.textContent };
    });
    assert.deepEqual(field, { type: "password", autocomplete: "off", max: 1024, label: "Local administrator password" });
    assert.match(await text(page, "local-runtime-view"), /Your existing data and settings are kept\. Sign in as admin@halvenor\.local to connect this device\./);
    assert.equal(await text(page, "local-start"), "Connect this device");
    assert.equal(await disabled(page, "local-start"), true);
    assert.equal(await shown(page, "local-check"), false);

    await page.fill("#local-password", "   ");
    assert.equal(await disabled(page, "local-start"), true);
    await page.fill("#local-password", " pw ");
    assert.equal(await disabled(page, "local-start"), false);
    await screenshot(page, shots, "local-runtime-password.png");

    // A refused connect shows the refusal as it came and leaves the field empty.
    await page.click("#local-start");
    await message(page, "Enter a valid local administrator password.");
    assert.equal(await page.inputValue("#local-password"), "");
    assert.equal(await disabled(page, "local-start"), true);
    assert.deepEqual(await progress(page), ["Connect this device"]);

    await page.fill("#local-password", " pw ");
    await page.press("#local-password", "Enter");
    await heading(page, "Your local runtime is connected");
    assert.deepEqual(await flow(page), [
      { action: "local-runtime.check" },
      { action: "local-runtime.connect", password: " pw " },
      { action: "local-runtime.connect", password: " pw " },
      { action: "setup" },
      { action: "local-runtime.check" },
    ]);
    // Not made by the app: no sign-in to reveal.
    assert.equal(await page.evaluate(() => document.getElementById("local-credentials")), null);
    assert.equal(await page.evaluate(() => document.getElementById("local-password")), null);
    assert.equal(await page.evaluate(() => [...document.querySelectorAll("input")].some((i) => i.value === " pw ")), false);
    assert.deepEqual(problems, []);
    await close();
  });
});

describePart("run", "Docker", () => {
  test("\"install\" starts the Docker set-up at once; a reply without docker_ready ends with its sentence", async () => {
    const missing = { docker_ready: false, docker_action: "install", existing: false, managed: false, connected: false, message: "" };
    const { page, close } = await openView({
      "local-runtime.check": { value: missing },
      "local-runtime.docker-setup": { hold: true },
    });
    await message(
      page,
      "Installing and starting Docker. Approve the macOS prompt and finish Docker’s setup window if asked. This may take several minutes.",
    );
    assert.deepEqual(await flow(page), [{ action: "local-runtime.check" }, { action: "local-runtime.docker-setup" }]);
    assert.deepEqual(await progress(page), ["Prepare Docker"]);
    assert.equal(await text(page, "local-docker"), "Not installed");
    assert.match(await text(page, "local-runtime-view"), /Halvenor will download and install Docker Desktop, then create your local runtime\./);
    assert.equal(await shown(page, "local-check"), false);
    await page.evaluate(() => window.__standIn.release("local-runtime.docker-setup", { value: { docker_action: "install" } }));
    await message(page, "Docker is not ready yet. Finish its setup and retry.");
    assert.deepEqual(await progress(page), ["Prepare Docker"]);
    assert.equal(await text(page, "local-start"), "Retry setup");
    assert.equal(await disabled(page, "local-start"), false);
    assert.equal((await flow(page)).length, 2);
    await close();
  });

  test("\"start\" runs the Docker set-up with its own message and then the runtime steps", async () => {
    const { page, close } = await openView({
      "local-runtime.check": [{ value: { ...READY, docker_ready: false, docker_action: "start" } }, { value: CONNECTED }],
      "local-runtime.docker-setup": [{ hold: true }],
      setup: SETUP_OK,
    });
    await message(page, "Starting Docker. Finish any prompts in Docker’s setup window. Setup will continue automatically.");
    assert.match(await text(page, "local-runtime-view"), /Halvenor will open Docker Desktop and continue when it is ready\./);
    await page.evaluate((r) => window.__standIn.release("local-runtime.docker-setup", { value: r }), READY);
    await heading(page, "Your local runtime is connected");
    assert.deepEqual(
      (await flow(page)).map((r) => r.action),
      ["local-runtime.check", "local-runtime.docker-setup", "local-runtime.prepare", "local-runtime.start", "local-runtime.connect", "setup", "local-runtime.check"],
    );
    await close();
  });

  test("not possible: the generic paragraph, the sensor's message and Check again, no start; a busy refusal leaves it usable", async () => {
    const impossible = { docker_ready: false, docker_action: "none", message: "Docker needs a newer kernel." };
    const { page, problems, close } = await openView({
      "local-runtime.check": [{ error: BUSY }, { value: impossible }],
    });
    // The first check is refused: nothing known yet.
    await message(page, BUSY);
    assert.equal(await text(page, "local-docker"), "Checking…");
    assert.match(await text(page, "local-runtime-view"), /Install Docker with Compose, or start your existing local Docker engine, then check again\./);
    assert.equal(await shown(page, "local-check"), true);
    assert.equal(await shown(page, "local-start"), false);

    await page.click("#local-check");
    await message(page, "Docker needs a newer kernel.");
    assert.equal(await text(page, "local-docker"), "Not ready");
    assert.equal(await text(page, "local-check"), "Check again");
    assert.equal(await disabled(page, "local-check"), false);
    assert.equal(await shown(page, "local-start"), false);
    assert.deepEqual(await flow(page), [{ action: "local-runtime.check" }, { action: "local-runtime.check" }]);
    await screenshot(page, shots, "local-runtime-no-docker.png");

    await page.click("#local-back");
    await page.waitForFunction(() => document.getElementById("local-runtime-view")?.hidden === true);
    assert.equal(await shown(page, "connection-options"), true);
    assert.equal(await focused(page), "choose-local-runtime");
    assert.deepEqual(problems, []);
    await close();
  });
});

describePart("run", "failing steps", () => {
  test("a refused step stops there; a retry whose set-up reports a failed step ends incomplete", async () => {
    const { page, close } = await openView({
      "local-runtime.check": { value: READY },
      "local-runtime.prepare": [{ error: "Docker ran out of disk space." }, { value: null }],
      setup: { value: { steps: [{ step: "telemetry.install", ok: true }, { step: "hooks.install", ok: false }] } },
    });
    await message(page, "Docker ran out of disk space.");
    assert.deepEqual(await progress(page), ["Prepare the runtime"]);
    assert.equal(await text(page, "local-start"), "Retry setup");

    await page.click("#local-start");
    await message(page, "The runtime is connected, but sensor setup is incomplete. Retry setup to finish.");
    assert.deepEqual(await progress(page), ["Set up the sensor and guardrails"]);
    assert.equal(await disabled(page, "local-start"), false);
    assert.deepEqual(
      (await flow(page)).map((r) => r.action),
      ["local-runtime.check", "local-runtime.prepare", "local-runtime.prepare", "local-runtime.start", "local-runtime.connect", "setup"],
    );
    await close();
  });

  test("a final check that is not connected ends with the verification sentence", async () => {
    const { page, close } = await openView({ "local-runtime.check": { value: READY }, setup: SETUP_OK });
    await message(page, "The local connection could not be verified. Retry setup; your data is kept.");
    assert.equal(await heading(page, "Set up local runtime").then(() => true), true);
    await close();
  });
});

describePart("closing", "closing from outside", () => {
  test("closing Settings dismisses an idle view", async () => {
    const opened = await openPage(suite, {
      script: { replies: { status: { value: enrolled() }, "local-runtime.check": { value: { docker_action: "none", message: "No Docker here." } } } },
    });
    const { page, close } = opened;
    await page.waitForFunction(() => document.getElementById("health-title")?.textContent !== "Checking sensor…");
    await page.click("#change-connection");
    await page.waitForFunction(() => document.getElementById("connection-dialog")?.open);
    await page.click("#choose-local-runtime");
    await message(page, "No Docker here.");
    await screenshot(page, shots, "local-runtime-settings.png");
    await page.click("#close-connection");
    await page.waitForFunction(() => !document.getElementById("connection-dialog")?.open);
    assert.equal(await page.evaluate(() => document.getElementById("local-runtime-view").hidden), true);
    assert.equal(await page.evaluate(() => document.getElementById("connect-card").classList.contains("runtime-open")), false);
    assert.equal(await disabled(page, "change-connection"), false);
    await close();
  });

  test("a status that carries a removal dismisses an idle view, but not a working one", async () => {
    const removal = { ...WELCOME, desktop_removal: { state: "running" } };
    const { page, close } = await openPage(suite, {
      script: {
        replies: {
          status: { value: WELCOME },
          "local-runtime.check": { value: READY },
          "local-runtime.prepare": { hold: true },
        },
      },
    });
    const statuses = () => page.evaluate(() => window.__standIn.calls.filter((c) => c.args?.request?.action === "status").length);
    const refresh = async () => {
      const before = await statuses();
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await page.waitForFunction((n) => window.__standIn.calls.filter((c) => c.args?.request?.action === "status").length > n, before);
    };
    await page.waitForFunction(() => document.getElementById("setup-choices")?.hidden === false);
    // A status read that is still out when the set-up starts comes back during a step.
    await page.evaluate(() => window.__standIn.setReply("status", { hold: true }));
    await refresh();
    await page.click("#choose-organization");
    await page.click("#choose-local-runtime");
    await message(page, "Preparing the runtime. First-time setup may take several minutes.");
    await page.evaluate((s) => window.__standIn.release("status", { value: s }), removal);
    // Whatever the late status does to the view, it does while its answer is handled.
    await answered(page);
    assert.equal(await page.evaluate(() => document.getElementById("local-runtime-view").hidden), false);
    assert.deepEqual(await progress(page), ["Prepare the runtime"]);

    await page.evaluate(() => window.__standIn.release("local-runtime.prepare", { error: "Stopped." }));
    await message(page, "Stopped.");
    await page.evaluate((s) => window.__standIn.setReply("status", { value: s }), removal);
    await refresh();
    await page.waitForFunction(() => document.getElementById("local-runtime-view")?.hidden === true);
    assert.equal(await page.evaluate(() => document.getElementById("connect-card").classList.contains("runtime-open")), false);
    await close();
  });
});

describePart("closing", "keyboard focus", () => {
  // Where the focus is: the id of the focused element inside the view, else what holds it.
  const focusIn = (page) =>
    page.evaluate(() => {
      const a = document.activeElement;
      return a && document.getElementById("local-runtime-view").contains(a) ? a.id : `outside: ${a?.id || a?.tagName}`;
    });
  // Whether the message line is a live region. A line that holds the focus is read out as
  // the focused element, so it must not be live as well, or it is read out twice.
  const live = (page) =>
    page.evaluate(() => {
      const line = document.getElementById("local-message");
      if (line === null) return null;
      return line.getAttribute("role") === "status" || (line.getAttribute("aria-live") ?? "off") !== "off";
    });
  const NO_DOCKER = { docker_ready: false, docker_action: "none", message: "Docker needs a newer kernel." };
  const MISSING = { docker_ready: false, docker_action: "install" };
  const RUNNING = "Preparing the runtime. First-time setup may take several minutes.";
  const INCOMPLETE = "The runtime is connected, but sensor setup is incomplete. Retry setup to finish.";

  const VERIFIED = { "local-runtime.check": [{ value: READY }, { value: CONNECTED }], setup: SETUP_OK };
  const statusCalls = (page) => page.evaluate(() => window.__standIn.calls.filter((c) => c.args?.request?.action === "status").length);

  // Each step waits for a message, presses a control with the keyboard, answers a held
  // request or moves the focus elsewhere, then says where the focus must be. A step may
  // first give the page a new status (read at once, or held until released), and after
  // its press wait for the view to close and say whether the welcome choices show.
  const scenarios = [
    {
      name: "a failed check",
      replies: { "local-runtime.check": { error: BUSY } },
      steps: [{ message: BUSY, focus: "local-message" }],
    },
    {
      name: "no Docker action possible, then Check again",
      replies: { "local-runtime.check": [{ value: NO_DOCKER }, { hold: true }] },
      steps: [
        { message: NO_DOCKER.message, focus: "local-runtime-title" },
        { press: "local-check", focus: "local-message" },
        { release: ["local-runtime.check", { value: NO_DOCKER }], message: NO_DOCKER.message, focus: "local-check" },
      ],
    },
    {
      name: "an automatic step, a refused step, then Retry setup while it runs and when it ends incomplete",
      replies: {
        "local-runtime.check": { value: READY },
        "local-runtime.prepare": { hold: true },
        setup: { value: { steps: [{ step: "hooks.install", ok: false }] } },
      },
      steps: [
        { message: RUNNING, focus: "local-runtime-title" },
        { release: ["local-runtime.prepare", { error: "Docker ran out of disk space." }], message: "Docker ran out of disk space.", focus: "local-message" },
        { press: "local-start", message: RUNNING, focus: "local-runtime-title" },
        { release: ["local-runtime.prepare", { value: null }], message: INCOMPLETE, focus: "local-message" },
      ],
    },
    {
      name: "a Docker set-up that leaves Docker not ready",
      replies: { "local-runtime.check": { value: MISSING }, "local-runtime.docker-setup": { value: MISSING } },
      steps: [{ message: "Docker is not ready yet. Finish its setup and retry.", focus: "local-message" }],
    },
    {
      name: "a final check that is not connected",
      replies: { "local-runtime.check": { value: READY }, setup: SETUP_OK },
      steps: [{ message: "The local connection could not be verified. Retry setup; your data is kept.", focus: "local-message" }],
    },
    {
      name: "the result: a refused sign-in, then the sign-in shown",
      replies: {
        "local-runtime.check": [{ value: READY }, { value: CONNECTED }],
        setup: SETUP_OK,
        "local-runtime.credentials": [{ error: "The local dashboard did not answer." }, { value: { email: "admin@halvenor.local", password: "pw" } }],
      },
      steps: [
        { heading: "Your local runtime is connected", focus: "local-runtime-title" },
        { press: "local-credentials", message: "The local dashboard did not answer.", focus: "local-message" },
        { press: "local-credentials", text: ["local-credentials", "Hide dashboard sign-in"], focus: "local-credentials" },
      ],
    },
    {
      // The console refuses the request once the browser's own request was refused.
      name: "the result: a dashboard sign-in stopped at the browser's request",
      replies: {
        ...VERIFIED,
        "desktop.dashboard": { error: "Could not check who is listening on the local dashboard's port, so sign-in was stopped." },
      },
      steps: [
        { heading: "Your local runtime is connected", focus: "local-runtime-title" },
        { press: "local-dashboard", message: "Could not check who is listening on the local dashboard's port, so sign-in was stopped.", focus: "local-message" },
      ],
    },
    {
      name: "Done on a verified connection whose status already says enrolled",
      replies: VERIFIED,
      steps: [
        { heading: "Your local runtime is connected", status: enrolled(), focus: "local-runtime-title" },
        { press: "local-done", closed: true, choices: false, focus: "outside: change-connection" },
      ],
    },
    {
      name: "Done on a verified connection before its status is read: no welcome choices meanwhile",
      replies: VERIFIED,
      steps: [
        { heading: "Your local runtime is connected", holdStatus: true, focus: "local-runtime-title" },
        { press: "local-done", closed: true, choices: false, focus: "outside: change-connection" },
        { release: ["status", { value: enrolled() }], enrolled: true, choices: false, focus: "outside: change-connection" },
      ],
    },
    {
      name: "Done on a verified connection made from Settings",
      from: "settings",
      replies: VERIFIED,
      steps: [
        { heading: "Your local runtime is connected", focus: "local-runtime-title" },
        { press: "local-done", closed: true, choices: false, focus: "outside: change-connection" },
      ],
    },
    {
      name: "focus moved out of the view is left there",
      replies: { "local-runtime.check": { value: READY }, "local-runtime.prepare": { hold: true } },
      steps: [
        { message: RUNNING, moveTo: "show-about", focus: "outside: show-about" },
        { release: ["local-runtime.prepare", { error: "Stopped." }], message: "Stopped.", focus: "outside: show-about" },
      ],
    },
  ];

  for (const { name, replies, steps, from } of scenarios) {
    test(name, async () => {
      const { page, problems, close } = await openView(replies, {}, from);
      for (const [i, step] of steps.entries()) {
        if (step.heading) await heading(page, step.heading);
        if (step.status) {
          const before = await statusCalls(page);
          await page.evaluate((s) => window.__standIn.setReply("status", { value: s }), step.status);
          await page.evaluate(() => window.dispatchEvent(new Event("focus")));
          await page.waitForFunction((n) => window.__standIn.calls.filter((c) => c.args?.request?.action === "status").length > n, before);
          await answered(page);
        }
        if (step.holdStatus) await page.evaluate(() => window.__standIn.setReply("status", { hold: true }));
        if (step.press) {
          await page.waitForFunction((id) => document.getElementById(id)?.disabled === false, step.press);
          await page.focus(`#${step.press}`);
          await page.keyboard.press("Enter");
        }
        if (step.release) {
          const released = await page.evaluate(([key, reply]) => {
            // A status read held before a change is not used, and the page reads again: that read
            // gets the same answer.
            if (key === "status") window.__standIn.setReply(key, reply);
            return window.__standIn.release(key, reply);
          }, step.release);
          assert.equal(released, true);
        }
        if (step.message) await message(page, step.message);
        if (step.text) await page.waitForFunction(([id, value]) => document.getElementById(id)?.textContent === value, step.text);
        if (step.moveTo) await page.focus(`#${step.moveTo}`);
        if (step.closed) await page.waitForFunction(() => document.getElementById("local-runtime-view")?.hidden === true);
        if (step.enrolled) await page.waitForFunction(() => document.getElementById("sensor-status")?.hidden === false);
        if (step.choices !== undefined) assert.equal(await shown(page, "setup-choices"), step.choices, `step ${i + 1}: the welcome choices`);
        assert.equal(await focusIn(page), step.focus, `step ${i + 1}`);
        // The message line goes with a closed view.
        assert.equal(await live(page), step.closed || step.enrolled ? null : step.focus !== "local-message", `step ${i + 1}: the message line is live`);
      }
      assert.deepEqual(problems, []);
      await close();
    });
  }
});
