// The built page in WebKitGTK, the engine of the console's window, driven by keyboard: every
// box that scrolls is reached by Tab, named, and scrolled by the keys, in states that fill
// each such box past its height; the focus stays where the user left it while the page draws
// again; lists hold their items alone; the status popover stays inside the window.
//
//   node tests/browser/webkit.test.mjs --dist DIST --policy-tool TOOL --shots DIR --minibrowser PATH [--part PART]
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { test } from "node:test";
import { SENSOR, SERVER, asset, creditsReply, creditsSettled, guardrailsReply, menuBar, noAlerts, rororidReply, settled, status, usageReply } from "./fixtures.mjs";
import { suiteParts } from "./harness.mjs";
import { webkitSuite } from "./webkit.mjs";

const suite = webkitSuite();
// "reach": every box that scrolls is reached and scrolled by keyboard, a walk by Tab through each
// state; "keyboard": the page's other keyboard rules, and where the keyboard goes; "place": the
// user's place kept while the page draws again, lists that hold their items alone, and the status
// popover inside the window.
const describePart = suiteParts(["reach", "keyboard", "place"]);

const lines = (n, line) => Array.from({ length: n }, (_, i) => line(i + 1));

const LOST = settled({
  heartbeat: { last_success_at: new Date(Date.now() - 3_600_000).toISOString(), error: lines(12, (i) => `[Errno 111] Connection refused (attempt ${i})`).join("\n") },
});
const REMOVAL = settled({
  desktop_removal: {
    state: "running",
    errors: lines(14, (i) => `Could not remove the hook configuration of agent ${i}: permission denied.`),
    retained_data: "/home/u/.local/share/halvenor/" + lines(40, (i) => `folder-${i}`).join("/"),
  },
});

// Twelve models, every reasoning effort and twelve hook estimates: more rows than any list shows.
function crowdedUsage() {
  const reply = usageReply(30);
  const row = (name, i) => ({ name, calls: 40 - i, priced_calls: 40 - i, tokens: 10_000 - i * 100, cost_usd: 12 - i * 0.5 });
  reply.by_model = lines(12, (i) => row(`model-${i}`, i));
  reply.by_reasoning_effort = ["none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra", "auto", "unknown"].map(row);
  reply.hook_estimates = {
    items: lines(12, (i) => ({
      application: i % 2 ? "codex" : "claude_code",
      model: `model-${i}`,
      model_source: "observed",
      estimated_input_tokens: 1000 * i,
      estimated_output_tokens: 200 * i,
      estimated_cost_usd: 0.1 * i,
      observations: i,
      priced_observations: i,
    })),
  };
  return reply;
}

// One day (Nov 26) used 24 models across two applications: its tooltip is taller than a short window.
const CROWDED_DAY = "2026-11-26";
function crowdedDay() {
  const reply = usageReply(30);
  const day = reply.series.find((p) => p.date === CROWDED_DAY);
  day.breakdown = lines(24, (i) => ({ application: i % 2 ? "codex" : "claude_code", model: `model-${i}`, tokens: 1000, calls: 1, priced_calls: 1, cost_usd: day.cost_usd / 24 }));
  day.calls = day.priced_calls = 24;
  return reply;
}

const LONG_ALERT = {
  id: "11111111-1111-4111-8111-111111111111",
  title: lines(12, (i) => `Part ${i} of a long title`).join(", "),
  message: lines(30, (i) => `Line ${i} of the message from your security team.`).join("\n"),
  created_at: "2026-12-12T10:00:00Z",
  expires_at: new Date(Date.now() + 86_400_000).toISOString(),
  command: lines(20, (i) => `sudo upgrade-sensor --channel stable --step ${i} --with-a-rather-long-argument-list-that-runs-past-the-block`).join("\n"),
  installed_version: "1.0",
  required_version: "1.2",
  sender_name: "Sec team",
};

// A denied check whose raw request runs far past its block.
function deniedCheck() {
  const scope = "c".repeat(64);
  const echo = { supported: true, sensor_id: SENSOR, server_url: SERVER, scope };
  const review = { id: "0f8fad5b-d9cb-469f-a165-70867728950e", label: null, note: null, reviewed_at: null };
  const item = { ...review, created_at: "2026-12-12T15:30:00Z", product: "codex-cli", hook_event: "PreToolUse", mode: "shadow" };
  const actions = lines(8, (i) => ({ command: { text: `rm -rf build/part-${i}`, cwd: "/home/u/project", exit_code: 1 } }));
  return {
    "guardrails.denials": { value: { ...echo, items: [item], next_cursor: "" } },
    "guardrails.check": { value: { ...echo, ...review, actions, reason: "Deletes files.", returned_decision: "allow" } },
  };
}

function replies(overrides = {}) {
  return {
    menu_bar_settings: menuBar,
    status: { value: settled() },
    "alerts.list": noAlerts,
    "usage.summary": { value: usageReply(30) },
    "guardrails.summary": { value: guardrailsReply() },
    "rororid.summary": { value: rororidReply() },
    "credits.summary": { value: creditsReply() },
    ...overrides,
  };
}

// In the page: what one step of a walk sees. Every box in `scope` that is shown and scrolls
// (its overflow is auto or scroll and its content passes its size), and the focused element:
// its role, its name, and the boxes around it, nearest first. Elements are known across steps
// by a number the page keeps for each; each box also says which of `wanted` (selectors) it is.
function look(scope, wanted) {
  const seen = (window.__walkKeys ??= { keys: new WeakMap(), next: 1 });
  const key = (n) => {
    if (!seen.keys.has(n)) seen.keys.set(n, seen.next++);
    return seen.keys.get(n);
  };
  const label = (n) => (n.id ? `#${n.id}` : n.tagName.toLowerCase() + (n.classList.length > 0 ? `.${n.classList[0]}` : ""));
  // Sizes first: they are laid out once for every element, where a style is worked out anew for
  // each, and few elements have content past their size.
  const scrolls = (n) => {
    const over = n.scrollHeight > n.clientHeight + 1;
    const wide = n.scrollWidth > n.clientWidth + 1;
    if (!over && !wide) return null;
    const css = getComputedStyle(n);
    const y = over && /auto|scroll/.test(css.overflowY);
    const x = wide && /auto|scroll/.test(css.overflowX);
    return y || x ? { y, x } : null;
  };
  const shown = (n) => n.getClientRects().length > 0 && getComputedStyle(n).visibility !== "hidden";
  // The role a box is announced with, its own or its element's; only the roles that take a name
  // are listed, a box without one (a "pre" or a "div") has none.
  const IMPLICIT = { UL: "list", OL: "list", DIALOG: "dialog", SECTION: "region", H1: "heading", H2: "heading", H3: "heading", H4: "heading" };
  const role = (n) => n.getAttribute("role") ?? IMPLICIT[n.tagName] ?? "";
  const name = (n) => {
    const by = n.getAttribute("aria-labelledby");
    if (by) return by.split(/\s+/).map((id) => document.getElementById(id)?.textContent.trim() ?? "").join(" ").trim();
    const label = (n.getAttribute("aria-label") ?? "").trim();
    return label !== "" || role(n) !== "heading" ? label : n.textContent.trim();
  };
  const root = document.querySelector(scope);
  const boxes = [];
  for (const n of [root, ...root.querySelectorAll("*")]) {
    const s = scrolls(n);
    if (s && shown(n)) boxes.push({ key: key(n), label: label(n), ...s, size: [n.clientHeight, n.scrollHeight], is: wanted.filter((w) => n.matches(w)) });
  }
  const a = document.activeElement;
  if (a === null || a === document.body || a === document.documentElement) return { boxes, active: null };
  const around = [];
  for (let p = a.parentElement; p !== null; p = p.parentElement) if (scrolls(p)) around.push(key(p));
  const field = a.matches("input:not([type=checkbox]):not([type=radio]):not([type=button]), textarea, select, [contenteditable]") || /^(tab|slider|radio)$/.test(a.getAttribute("role") ?? "");
  return {
    boxes,
    // In the Tab order: an element that script focused, such as a dialog's title, may not be.
    active: { key: key(a), label: label(a), inScope: root.contains(a), inOrder: a.tabIndex >= 0, role: role(a), name: name(a), around, field },
  };
}

// In the page: scrolls the box numbered `key` back to its start and tells where it was; with
// `back`, puts it back there.
function rewind(key, back) {
  const box = [document.documentElement, ...document.querySelectorAll("*")].find((n) => window.__walkKeys.keys.get(n) === key);
  if (!box) return null;
  const was = [box.scrollTop, box.scrollLeft];
  [box.scrollTop, box.scrollLeft] = back ?? [0, 0];
  return was;
}

// In the page: whether the box numbered `key` has moved from its start; once it has, it is put
// back at `back`.
function movedBack(key, back) {
  const box = [document.documentElement, ...document.querySelectorAll("*")].find((n) => window.__walkKeys.keys.get(n) === key);
  if (box === undefined || !(box.scrollTop > 0 || box.scrollLeft > 0)) return false;
  [box.scrollTop, box.scrollLeft] = back;
  return true;
}

// Walks `scope` by Tab from where the focus is now (the first stop, when it is inside and in the
// Tab order) until the focus leaves the scope or the page, or comes back to where it has been.
// The stops in order, every box that scrolled at any step, and for each box whether the keys
// scroll it from its entry: the box itself when it is a stop, else the first stop whose nearest
// box it is (not a field or a tab, which take the keys for themselves). There PageDown
// (ArrowRight for a box that scrolls only sideways) must move the box; it is then put back, and
// the walk goes on.
// `focused` is called with each box that Tab has just focused.
async function walk(win, scope, { wanted = [], limit = 150, focused = async () => {} } = {}) {
  const stops = [];
  const been = new Set();
  const boxes = new Map();
  const keyed = new Map();
  for (let step = 0; ; step++) {
    assert.ok(step < limit, `the walk of ${scope} did not end within ${limit} Tab presses: ${stops.map((s) => s.label).join(" → ")}`);
    if (step > 0) await win.press("Tab");
    const now = await win.run(look, scope, wanted);
    for (const b of now.boxes) if (!boxes.has(b.key)) boxes.set(b.key, b);
    const a = now.active;
    if (a === null || !a.inScope) {
      if (step > 0) break;
      continue;
    }
    if (been.has(a.key)) break;
    been.add(a.key);
    if (!a.inOrder) continue;
    stops.push(a);
    const box = now.boxes.find((b) => !keyed.has(b.key) && (b.key === a.key || (a.around[0] === b.key && !a.field)));
    if (box === undefined) continue;
    if (box.key === a.key) await focused(box);
    const key = box.y ? "PageDown" : "ArrowRight";
    const was = await win.run(rewind, box.key, null);
    await win.press(key);
    const ok = await win.waitFor(movedBack, box.key, was).catch(() => false);
    keyed.set(box.key, ok ? null : `${key} on ${a.label} does not scroll it`);
    if (!ok) await win.run(rewind, box.key, was);
  }
  return { stops, boxes: [...boxes.values()], keyed };
}

// What is wrong with the boxes of one walk: a box that holds no Tab stop must be one itself,
// with a role and a name (a box that holds Tab stops is reached through them), and the keys
// must scroll every box from its entry.
function faults({ stops, boxes, keyed }) {
  const found = [];
  for (const b of boxes) {
    const what = `${b.label} (${b.size[0]} of ${b.size[1]} px shown)`;
    const self = stops.find((s) => s.key === b.key);
    const inside = stops.some((s) => s.around.includes(b.key));
    if (!self && !inside) found.push(`${what} is never reached by Tab`);
    else if (self && !inside && (self.role === "" || self.name === "")) found.push(`${what} is a Tab stop without ${self.role === "" ? "a role" : "a name"}`);
    else if (!keyed.has(b.key)) found.push(`${what} has no stop from which the keys scroll it`);
    else if (keyed.get(b.key) !== null) found.push(`${what}: ${keyed.get(b.key)}`);
  }
  return found;
}

// How each box is reached, for the test's record.
function reached({ stops, boxes }) {
  return boxes.map((b) => {
    const self = stops.find((s) => s.key === b.key);
    const own = stops.find((s) => s.around[0] === b.key);
    const how = self ? `Tab stop, ${self.role} "${self.name}"` : own ? `through its own stops, first ${own.label}` : "not reached";
    return `${b.label} (${b.size[0]} of ${b.size[1]} px): ${how}`;
  });
}

// The states, each with what opens it and the part of the page its walk covers.
const STATES = [
  {
    name: "connection lost: the popover with a 12-line error, in a short window",
    height: 420,
    // Made as the test starts: the popover shows credit figures for three minutes after they
    // were read, then a message in their place, which a walk that starts late would cross.
    get replies() {
      return replies({ status: { value: LOST } });
    },
    scope: "#health-card",
    open: openPopover,
    boxes: ["#health-card", "#health-error"],
  },
  {
    name: "removal needs attention: fourteen errors and the files left behind",
    height: 600,
    replies: replies({ status: { value: REMOVAL }, "desktop.capabilities": { value: { removal_supported: true, native_uninstaller: false } } }),
    scope: "body",
    async open(win) {
      await win.waitFor(() => document.getElementById("removal-details")?.hidden === false && document.getElementById("retained-data-details")?.hidden === false);
      await win.run(() => (document.getElementById("retained-data-details").open = true));
    },
    boxes: ["#removal-details", "#retained-data"],
  },
  {
    name: "usage: twelve models, every reasoning effort and twelve hook estimates",
    height: 600,
    replies: replies({ "usage.summary": { value: crowdedUsage() } }),
    scope: "body",
    async open(win) {
      await win.waitFor(() => document.getElementById("usage-content")?.hidden === false && document.querySelectorAll("#usage-models li").length === 12);
    },
    boxes: ["#usage-models", "#usage-efforts", ".usage-hook-rows"],
  },
  {
    // The tooltip opens as Tab reaches each bar; only the crowded day's scrolls.
    name: "usage: a day's tooltip with 24 models, in a short window",
    height: 360,
    replies: replies({ "usage.summary": { value: crowdedDay() } }),
    scope: "body",
    async open(win) {
      await win.waitFor(() => document.getElementById("usage-content")?.hidden === false);
    },
    boxes: ["#usage-tooltip"],
  },
  {
    name: "About with every licence open",
    height: 600,
    replies: replies(),
    scope: "#about-dialog",
    async open(win) {
      await win.click("#show-about");
      await win.waitFor(() => document.activeElement?.id === "about-title");
      await win.click("#show-licenses");
      await win.waitFor(() => document.activeElement?.id === "licenses-title");
      await win.run(() => {
        for (const d of document.querySelectorAll("#about-licenses details")) d.open = true;
      });
    },
    boxes: ["#about-dialog", ".license-text"],
  },
  {
    name: "an alert with a long title, message and command",
    height: 600,
    replies: replies({
      "alerts.list": { value: { server_url: SERVER + "/", sensor_id: SENSOR, scope: "ab".repeat(32), items: [LONG_ALERT] } },
      "alerts.received": { value: { items: [] } },
    }),
    scope: "#endpoint-alert",
    async open(win) {
      await win.waitFor(() => document.getElementById("endpoint-alert")?.open && document.activeElement?.id === "alert-title");
    },
    boxes: ["#alert-title", ".alerts-body", "#alert-command"],
  },
  {
    name: "an update that needs attention, with a long error in its guidance",
    height: 600,
    replies: replies({ "desktop.update.status": { value: { state: "error", latest: "2099.1.1+1234567", error: lines(60, (i) => `Step ${i} of the update failed.`).join(" ") } } }),
    scope: "body",
    async open(win) {
      await win.waitFor(() => document.getElementById("update-guidance")?.hidden === false);
    },
    boxes: ["#app", "#update-guidance"],
  },
  {
    name: "guardrails: the agent list",
    height: 600,
    replies: replies(),
    scope: "body",
    async open(win) {
      await win.click("#guardrails-tab");
      await win.waitFor(() => document.getElementById("guardrails-data")?.hidden === false && document.querySelectorAll(".agent-row").length > 0);
    },
    boxes: ["#app", ".agent-list"],
  },
  {
    name: "a denied check with its details open",
    height: 600,
    replies: replies(deniedCheck()),
    scope: "body",
    async open(win) {
      await win.click("#guardrails-tab");
      await win.waitFor(() => document.getElementById("guardrails-data")?.hidden === false);
      await win.click("#guardrails-deny");
      await win.waitFor(() => document.querySelector("#denials-list .guardrail-denial-row") !== null);
      await win.click("#denials-list .guardrail-denial-row");
      await win.waitFor(() => document.getElementById("denials-detail")?.hidden === false);
      await win.run(() => {
        for (const d of document.querySelectorAll("#denials-detail details")) d.open = true;
      });
    },
    boxes: ["#app", "#denials-detail pre"],
  },
  {
    name: "Settings in a short window",
    height: 360,
    replies: replies(),
    scope: "#connection-dialog",
    async open(win) {
      await win.click("#change-connection");
      await win.waitFor(() => document.getElementById("connection-dialog")?.open && document.activeElement !== document.body);
    },
    boxes: ["#connection-dialog"],
  },
  {
    name: "the update dialog with a long error, in a short window",
    height: 320,
    replies: replies({
      "desktop.update.status": { value: { state: "idle" } },
      "desktop.update.check": { value: { state: "error", latest: "2099.1.1+1234567", error: lines(20, (i) => `Step ${i} of the check failed.`).join(" ") } },
    }),
    scope: "#update-panel",
    async open(win) {
      await win.click("#check-update");
      await win.waitFor(() => document.getElementById("update-panel")?.dataset.state === "error");
    },
    boxes: ["#update-panel"],
  },
  {
    name: "the proxy dialog in a short window",
    height: 320,
    replies: replies({
      status: { value: settled({ network_proxy: { mode: "manual", url: "http://proxy.example.com:8080" } }) },
      "proxy.status": { value: { mode: "manual", url: "http://proxy.example.com:8080", bypass: [], username: "", password_saved: false } },
    }),
    scope: "#proxy-dialog",
    async open(win) {
      await win.click("#sensor-status");
      await win.waitFor(() => document.getElementById("proxy-row")?.hidden === false);
      await win.click("#proxy-settings");
      await win.waitFor(() => document.getElementById("proxy-dialog")?.open);
    },
    boxes: ["#proxy-dialog"],
  },
  {
    name: "a posture item's details in a short window",
    height: 320,
    replies: replies(),
    scope: "#rororid-detail",
    async open(win) {
      await win.click("#rororid-tab");
      await win.waitFor(() => document.querySelector(".rororid-overview .rororid-row") !== null);
      await win.click(".rororid-overview .rororid-row");
      await win.waitFor(() => document.getElementById("rororid-detail")?.open);
    },
    boxes: ["#rororid-detail"],
  },
  {
    name: "the alerts inbox with fifteen alerts",
    height: 600,
    replies: replies({
      "alerts.list": { value: { server_url: SERVER + "/", sensor_id: SENSOR, scope: "ab".repeat(32), items: lines(15, (i) => ({ ...LONG_ALERT, id: `11111111-1111-4111-8111-1111111111${String(i).padStart(2, "0")}`, title: `Alert ${i}` })) } },
      "alerts.received": { value: { items: [] } },
    }),
    scope: "#alerts-inbox",
    async open(win) {
      // The first alert opens by itself; the inbox is behind it.
      await win.waitFor(() => document.getElementById("endpoint-alert")?.open);
      await win.press("Escape");
      await win.waitFor(() => !document.getElementById("endpoint-alert").open && document.getElementById("open-alerts")?.hidden === false);
      await win.click("#open-alerts");
      await win.waitFor(() => document.getElementById("alerts-inbox")?.open && document.querySelectorAll("#alerts-list .alert-row").length === 15);
    },
    boxes: ["#alerts-inbox .alerts-body"],
  },
];

describePart("reach", "every box that scrolls is reached by keyboard in WebKitGTK", () => {
  for (const state of STATES) {
    test(state.name, async (t) => {
      const win = suite.window;
      await win.open({ script: { replies: state.replies }, height: state.height });
      await win.waitFor(() => document.getElementById("health-title") !== null && document.getElementById("health-title").textContent !== "Checking sensor…");
      await state.open(win);
      // The walk judges the page as it stays: it starts once every reply the page has asked for
      // has been handled, so that no answer still out (the popover's credit figures, the inbox's
      // receipts and the drawing after them) changes the page under it.
      await win.waitFor(atRest);
      // A picture of each box as Tab leaves it focused, to look at its focus ring.
      let pictures = 0;
      const slug = state.name.replace(/[^a-z0-9]+/gi, "-").replace(/^-|-$/g, "").toLowerCase();
      const focused = () => win.screenshot(suite.shots, `webkit-${slug}-${++pictures}.png`);
      const walked = await walk(win, state.scope, { wanted: state.boxes, focused });
      for (const line of reached(walked)) t.diagnostic(line);
      t.diagnostic(`Tab: ${walked.stops.map((s) => s.label).join(" → ")}`);
      // The state fills the boxes it is about: a box that does not scroll proves nothing.
      const found = walked.boxes.flatMap((b) => b.is);
      const labels = walked.boxes.map((b) => b.label).join(", ");
      assert.deepEqual(state.boxes.filter((w) => !found.includes(w)), [], `boxes that do not scroll here (those that do: ${labels})`);
      assert.deepEqual(faults(walked), []);
    });
  }
});

// In the page: the part of its state the keyboard rules below speak of.
function keyboardState() {
  const shown = (id) => {
    const n = document.getElementById(id);
    return n !== null && !n.hidden && n.getClientRects().length > 0;
  };
  const a = document.activeElement;
  return {
    focus: a?.id || (a?.classList.contains("usage-bar") ? `bar ${a.dataset.date}` : a?.tagName.toLowerCase()) || null,
    tab: document.querySelector('#page-navigation [aria-selected="true"]')?.id ?? null,
    popover: shown("health-card") && document.getElementById("health-card").classList.contains("status-popover"),
    about: document.getElementById("about-dialog")?.open ?? false,
    licences: shown("about-licenses"),
    tooltip: shown("usage-tooltip"),
  };
}

// The page's own keyboard rules, which its Chromium suites hold, in the engine users run: each
// row a start (what has the focus) and keys pressed in turn, each followed by what must hold.
const KEYBOARD = [
  {
    name: "page tabs follow the arrow keys, Home and End, wrapping around",
    from: "#rororid-tab",
    keys: [
      ["ArrowRight", { focus: "usage-tab", tab: "usage-tab" }],
      ["ArrowLeft", { focus: "rororid-tab", tab: "rororid-tab" }],
      ["Home", { focus: "usage-tab", tab: "usage-tab" }],
      ["End", { focus: "rororid-tab", tab: "rororid-tab" }],
    ],
  },
  {
    name: "Return on the status button opens the popover on its close button; Escape closes it back on the button",
    from: "#sensor-status",
    keys: [
      ["Enter", { focus: "close-status", popover: true }],
      ["Escape", { focus: "sensor-status", popover: false }],
    ],
  },
  {
    name: "Tab out of the popover closes it",
    from: "#sensor-status",
    keys: [
      ["Enter", { focus: "close-status", popover: true }],
      ["Shift+Tab", { popover: false }],
    ],
  },
  {
    name: "About opens on its title, the licences on their heading, and Escape closes it back on About",
    from: "#show-about",
    keys: [
      ["Enter", { focus: "about-title", about: true }],
      ["Tab", { focus: "show-licenses" }],
      ["Enter", { focus: "licenses-title", licences: true }],
      ["Escape", { focus: "show-about", about: false, licences: false }],
    ],
  },
  {
    name: "a chart bar shows its tooltip while focused; Escape hides it",
    from: "#usage-chart .usage-bar:nth-child(2)",
    keys: [
      ["Shift+Tab", { tooltip: true }],
      ["Escape", { tooltip: false }],
    ],
  },
  {
    name: "Tab goes from a bar into its tooltip only when the tooltip scrolls; Shift+Tab and Escape go back to the bar, Tab on to the next bar",
    replies: replies({ "usage.summary": { value: crowdedDay() } }),
    height: 360,
    from: '#usage-chart .usage-bar[data-date="2026-11-25"]',
    keys: [
      ["Tab", { focus: `bar ${CROWDED_DAY}`, tooltip: true }],
      ["Tab", { focus: "usage-tooltip", tooltip: true }],
      ["Shift+Tab", { focus: `bar ${CROWDED_DAY}`, tooltip: true }],
      ["Tab", { focus: "usage-tooltip", tooltip: true }],
      ["Tab", { focus: "bar 2026-11-27", tooltip: true }],
      ["Shift+Tab", { focus: `bar ${CROWDED_DAY}`, tooltip: true }],
      ["Tab", { focus: "usage-tooltip", tooltip: true }],
      ["Escape", { focus: `bar ${CROWDED_DAY}`, tooltip: false }],
    ],
  },
];

describePart("keyboard", "the page's keyboard rules hold in WebKitGTK", () => {
  for (const row of KEYBOARD) {
    test(row.name, async () => {
      const win = suite.window;
      await win.open({ script: { replies: row.replies ?? replies() }, height: row.height });
      await win.waitFor(() => document.getElementById("usage-content")?.hidden === false && document.getElementById("page-navigation")?.hidden === false);
      await win.run((selector) => document.querySelector(selector).focus(), row.from);
      const seen = [];
      let missed = false;
      for (const [key, want] of row.keys) {
        await win.press(key);
        // What follows a key may settle a frame later; the state is read once it matches, or
        // when the wait gives up, to show what it is instead. After one miss the row has failed:
        // the later keys are read at once, so that it fails within one wait, not one per key.
        const settled = `(want) => { const now = (${keyboardState})(); return Object.entries(want).every(([k, v]) => now[k] === v); }`;
        if (!missed) missed = !(await win.waitFor(settled, want).then(() => true, () => false));
        const now = await win.run(keyboardState);
        seen.push([key, Object.fromEntries(Object.keys(want).map((k) => [k, now[k]]))]);
      }
      assert.deepEqual(seen, row.keys);
    });
  }
});

// In the page: where the focus is, in which dialog, and which open dialogs the keyboard is
// kept out of.
function dialogFocus() {
  const a = document.activeElement;
  const at = a === null || a === document.body ? null : a.id ? `#${a.id}` : a.tagName.toLowerCase() + (a.classList.length > 0 ? `.${a.classList[0]}` : "");
  return {
    at,
    dialog: a?.closest("dialog")?.id ?? null,
    page: document.hasFocus(),
    inert: [...document.querySelectorAll("dialog[open]")].filter((d) => d.closest("[inert]") !== null).map((d) => d.id),
  };
}

// Presses `key` until the focus comes back to where the first press put it, or `limit` times;
// where each press left it.
async function round(win, key, limit = 40) {
  const seen = [];
  for (let i = 0; i < limit; i++) {
    await win.press(key);
    const now = await win.run(dialogFocus);
    if (seen.length > 0 && now.at === seen[0].at && now.dialog === seen[0].dialog) break;
    seen.push(now);
  }
  return seen;
}

// A round by Shift+Tab, then one by Tab, from where the focus is: each press that took the
// focus out of dialog `id`, and the stops of each round.
async function keptIn(win, id) {
  const away = [];
  const stops = {};
  for (const key of ["Shift+Tab", "Tab"]) {
    const steps = await round(win, key);
    stops[key] = steps.map((s) => s.at).sort();
    for (const s of steps) if (s.dialog !== id || !s.page) away.push(`${key} to ${s.at ?? "nothing"} in ${s.dialog === null ? "the page" : `#${s.dialog}`}`);
  }
  return { away, stops };
}

// The version this page was built as, stored as the update it waited for, and the held update
// status answered with that version installed: the page's update dialog opens by itself.
async function updateLands(win) {
  await win.run(() => {
    const version = document.getElementById("update-version").textContent.replace("Version ", "");
    localStorage.setItem("halvenor-pending-update", version);
    window.__standIn.release("desktop.update.status", { value: { state: "updated", latest: version } });
  });
  await win.waitFor(() => document.getElementById("update-panel")?.open);
}

async function proxyOverSettings(win) {
  await win.run(() => document.getElementById("change-connection").focus());
  await win.press("Enter");
  await win.waitFor(() => document.getElementById("connection-dialog")?.open && document.activeElement?.id === "show-menu-bar");
  await win.run(() => document.getElementById("settings-proxy").focus());
  await win.press("Enter");
  await win.waitFor(() => document.getElementById("proxy-dialog")?.open && document.activeElement?.id === "proxy-direct");
}

const SHORT_ALERT = { ...LONG_ALERT, title: "Update the sensor", message: "Run the command below.", command: "sudo upgrade-sensor" };

// Every way one dialog of the page comes to lie over another: Settings opens the proxy dialog,
// and the update dialog opens by itself over whatever is open when the relaunched page learns
// its update landed. `upper` must keep the keyboard; closing it gives the focus back to `back`
// in `lower`, which takes the keyboard again.
const LAYERS = [
  {
    name: "Network proxy over Settings",
    replies: replies({ "proxy.status": { value: { mode: "direct" } } }),
    open: proxyOverSettings,
    upper: "proxy-dialog",
    lower: "connection-dialog",
    back: "#settings-proxy",
  },
  {
    name: "the update dialog, opening by itself over Network proxy over Settings",
    replies: replies({ "proxy.status": { value: { mode: "direct" } }, "desktop.update.status": { hold: true } }),
    async open(win) {
      await proxyOverSettings(win);
      await updateLands(win);
    },
    upper: "update-panel",
    lower: "proxy-dialog",
    back: "#proxy-direct",
    below: ["connection-dialog"],
  },
  {
    name: "the update dialog, opening by itself over an alert",
    replies: replies({
      "alerts.list": { value: { server_url: SERVER + "/", sensor_id: SENSOR, scope: "ab".repeat(32), items: [SHORT_ALERT] } },
      "alerts.received": { value: { items: [] } },
      "desktop.update.status": { hold: true },
    }),
    async open(win) {
      await win.waitFor(() => document.getElementById("endpoint-alert")?.open && document.activeElement?.id === "alert-title");
      await updateLands(win);
    },
    upper: "update-panel",
    lower: "endpoint-alert",
    back: "#alert-title",
  },
];

describePart("keyboard", "a dialog over another keeps the keyboard in WebKitGTK, and gives it back when it closes", () => {
  for (const layer of LAYERS) {
    test(layer.name, async (t) => {
      const win = suite.window;
      await win.open({ script: { replies: layer.replies } });
      await win.waitFor(() => document.getElementById("health-title") !== null && document.getElementById("health-title").textContent !== "Checking sensor…");
      await layer.open(win);
      const upper = await keptIn(win, layer.upper);
      t.diagnostic(`#${layer.upper}: Tab ${upper.stops.Tab.join(", ")}; Shift+Tab ${upper.stops["Shift+Tab"].join(", ")}`);
      assert.deepEqual(upper.away, [], `the keyboard left #${layer.upper}`);
      assert.deepEqual(upper.stops["Shift+Tab"], upper.stops.Tab, "Shift+Tab and Tab reach other stops");

      await win.press("Escape");
      const want = { at: layer.back, dialog: layer.lower, inert: layer.below ?? [] };
      const returned = `(want) => { const now = (${dialogFocus})(); return now.at === want.at && now.dialog === want.dialog && now.inert.join() === want.inert.join(); }`;
      await win.waitFor(returned, want).catch(() => {});
      const now = await win.run(dialogFocus);
      assert.deepEqual({ at: now.at, dialog: now.dialog, inert: now.inert }, want, `the focus after #${layer.upper} closed`);
      const lower = await keptIn(win, layer.lower);
      assert.deepEqual(lower.away, [], `the keyboard left #${layer.lower}`);
    });
  }
});

// Every list the page draws without markers, in a state that shows it, with its name: the heading
// on screen above it, or its own label where none stands there. The name is asked first, as
// assistive technology does: only then does the engine look at the list's entries, and a list
// without markers whose role is not given turns into a group.
const LISTS = [
  {
    name: "usage",
    replies: replies({ "usage.summary": { value: crowdedUsage() } }),
    async open(win) {
      await win.waitFor(() => document.getElementById("usage-content")?.hidden === false && document.querySelectorAll("#usage-models li").length === 12);
    },
    lists: [
      ["#usage-models li", "Models"],
      ["#usage-efforts li", "Reasoning effort"],
      [".usage-hook-rows li", "Estimates by agent and model"],
    ],
  },
  {
    name: "rejected reports in the status popover",
    replies: replies({
      status: {
        value: settled({
          telemetry: { ...settled().telemetry, authentication_failed: true, authentication_clients: [{ process_name: "codex", pid: 4242, started_at: "2026-12-12T10:00:00Z" }, { process_name: "claude", pid: 4343, started_at: "2026-12-12T11:00:00Z" }] },
        }),
      },
    }),
    async open(win) {
      await win.click("#sensor-status");
      await win.waitFor(() => document.getElementById("telemetry-clients")?.getClientRects().length > 0);
    },
    lists: [["#telemetry-clients li", "Affected running sessions"]],
  },
  {
    name: "guardrails: recent activity, the agents and their checks, the denied checks",
    replies: replies(deniedCheck()),
    async open(win) {
      await win.click("#guardrails-tab");
      await win.waitFor(() => document.getElementById("guardrails-data")?.hidden === false && document.querySelectorAll(".agent-row").length > 0);
      await win.click("#guardrails-view");
      await win.waitFor(() => document.getElementById("guardrails-activity")?.hidden === false);
      await win.click("#guardrails-deny");
      await win.waitFor(() => document.querySelector("#denials-list .guardrail-denial-row") !== null);
    },
    lists: [
      ["#guardrails-recent li", "Recent guardrail activity"],
      [".guardrail-denial-row", "Denied checks"],
      [".agent-row", "Coding agents"],
      [".agent-checks li", "Supported checks"],
    ],
  },
  {
    name: "posture: the attention rows and a group's list",
    replies: replies(),
    async open(win) {
      await win.click("#rororid-tab");
      await win.waitFor(() => document.querySelector(".rororid-overview .rororid-row") !== null);
    },
    lists: [[".rororid-overview .rororid-row", "Needs attention"]],
    async then(win) {
      await win.click('.rororid-nav [data-page="components"]');
      await win.waitFor(() => document.querySelector(".rororid-group .rororid-row")?.getClientRects().length > 0);
    },
    more: [[".rororid-group .rororid-row", "Supply Chain"]],
  },
  {
    name: "the alerts inbox",
    replies: replies({
      "alerts.list": { value: { server_url: SERVER + "/", sensor_id: SENSOR, scope: "ab".repeat(32), items: lines(3, (i) => ({ ...SHORT_ALERT, id: `11111111-1111-4111-8111-1111111111${String(i).padStart(2, "0")}`, title: `Alert ${i}` })) } },
      "alerts.received": { value: { items: [] } },
    }),
    async open(win) {
      await win.waitFor(() => document.getElementById("endpoint-alert")?.open);
      await win.press("Escape");
      await win.waitFor(() => !document.getElementById("endpoint-alert").open && document.getElementById("open-alerts")?.hidden === false);
      await win.click("#open-alerts");
      await win.waitFor(() => document.getElementById("alerts-inbox")?.open && document.querySelectorAll("#alerts-list .alert-row").length === 3);
    },
    lists: [[".alert-inbox-row", "Alerts"]],
  },
  {
    name: "the licences in About",
    replies: replies(),
    async open(win) {
      await win.click("#show-about");
      await win.waitFor(() => document.activeElement?.id === "about-title");
      await win.click("#show-licenses");
      await win.waitFor(() => document.querySelectorAll("#about-licenses details").length === 5);
    },
    lists: [[".license-entry", "Licenses and acknowledgements"]],
  },
];

// For each list, named by `[entry, name]` with a selector of its first entry: the list's name and
// role, and the roles of everything the list holds. An entry is in the list as an item of its
// own (itself, or the item around it); the list is the box that holds those.
async function listRoles(win, lists) {
  const seen = [];
  for (const [entry] of lists) {
    await win.run((s) => {
      const first = document.querySelector(s);
      const item = first.closest("li, [role=listitem]") ?? first;
      item.parentElement.dataset.listUnderTest = "";
    }, entry);
    const [name] = await win.labels("[data-list-under-test]");
    const [role] = await win.roles("[data-list-under-test]");
    const held = [...new Set(await win.roles("[data-list-under-test] > *"))];
    await win.run(() => delete document.querySelector("[data-list-under-test]").dataset.listUnderTest);
    seen.push([entry, name, role, held]);
  }
  return seen;
}

describePart("place", "every list the page draws without markers is a list of items in WebKitGTK", () => {
  for (const state of LISTS) {
    test(state.name, async (t) => {
      const win = suite.window;
      await win.open({ script: { replies: state.replies } });
      await win.waitFor(() => document.getElementById("health-title") !== null && document.getElementById("health-title").textContent !== "Checking sensor…");
      await state.open(win);
      let lists = state.lists;
      let seen = await listRoles(win, lists);
      if (state.then) {
        await state.then(win);
        lists = [...lists, ...state.more];
        seen = [...seen, ...(await listRoles(win, state.more))];
      }
      for (const [entry, name, role, held] of seen) t.diagnostic(`the list of ${entry} "${name}": ${role} holding ${held.join(", ")}`);
      assert.deepEqual(
        seen,
        lists.map(([entry, name]) => [entry, name, "list", ["listitem"]]),
      );
    });
  }
});

// Lists hold their entries alone: what is said about the entries (that there are more, or none)
// stands beside the list, and a list with nothing to hold is not there. Each state names, for each
// list (a selector), how many items it shows, 0 for none; and each note the page says about it.
const NOTED = [
  {
    name: "posture: five assets need attention; three are listed, with a note that there are more",
    replies: replies({ "rororid.summary": { value: posture({ attention: 5 }) } }),
    async open(win) {
      await win.click("#rororid-tab");
      await win.waitFor(() => document.querySelector(".rororid-overview .rororid-row") !== null);
    },
    lists: [[".rororid-overview .asset-list", 3]],
    notes: ["Open a category for more."],
  },
  {
    name: "posture: nothing needs attention and no source is reported",
    replies: replies({ "rororid.summary": { value: posture({ attention: 0, sources: [] }) } }),
    async open(win) {
      await win.click("#rororid-tab");
      await win.waitFor(() => document.getElementById("rororid-content")?.hidden === false);
      await win.run(() => (document.querySelector(".rororid-collection").open = true));
    },
    lists: [
      [".rororid-overview .asset-list", 0],
      [".rororid-sources", 0],
    ],
    notes: ["No attention items in loaded records.", "No collection source details were reported."],
  },
  {
    name: "posture: a search that matches nothing",
    replies: replies(),
    async open(win) {
      await win.click("#rororid-tab");
      await win.waitFor(() => document.getElementById("rororid-content")?.hidden === false);
      await win.click('.rororid-nav [data-page="components"]');
      await win.run(() => {
        const search = document.querySelector(".rororid-filters input");
        search.value = "no such asset";
        search.dispatchEvent(new Event("input"));
      });
    },
    lists: [[".rororid-group .asset-list", 0]],
    notes: ["No matching assets. Clear the search or attention filter."],
  },
  {
    name: "guardrails: a period without checks, and an agent without its checks",
    replies: replies({
      status: { value: settled({ hooks: { codex: { ...settled().hooks.codex, control_events: [] }, claude: { available: false } } }) },
      "guardrails.summary": { value: guardrailsReply(1, { recent: [] }) },
    }),
    async open(win) {
      await win.click("#guardrails-tab");
      await win.waitFor(() => document.getElementById("guardrails-data")?.hidden === false);
      await win.click("#guardrails-view");
      await win.waitFor(() => document.getElementById("guardrails-activity")?.hidden === false);
    },
    lists: [
      ["#guardrails-recent", 0],
      [".agent-checks", 0],
    ],
    notes: ["No checks reported in this period.", "Capabilities unavailable"],
  },
];

// A posture reply whose first `attention` supply-chain components need attention, with the
// collection `sources` given.
function posture({ attention, sources }) {
  const reply = rororidReply();
  reply.groups.components.items = reply.groups.components.items.map((a, i) =>
    i < attention ? { ...a, attention: true, findings: [{ title: "Known vulnerable", detail: "Update it." }] } : { ...a, attention: false, findings: [] },
  );
  if (sources) reply.coverage = { ...reply.coverage, sources };
  return reply;
}

describePart("place", "lists hold only their items in WebKitGTK: notes stand beside them, and an empty list is not there", () => {
  for (const state of NOTED) {
    test(state.name, async () => {
      const win = suite.window;
      await win.open({ script: { replies: state.replies } });
      await win.waitFor(() => document.getElementById("page-navigation")?.hidden === false);
      await state.open(win);
      const seen = [];
      for (const [selector] of state.lists) {
        const shown = await win.run((s) => {
          const list = document.querySelector(s);
          list.dataset.listUnderTest = "";
          return list.getClientRects().length > 0;
        }, selector);
        const roles = shown ? await win.roles("[data-list-under-test] > *") : [];
        await win.run(() => delete document.querySelector("[data-list-under-test]").dataset.listUnderTest);
        seen.push([selector, roles.filter((r) => r === "listitem").length, roles.length]);
      }
      for (const note of state.notes) {
        // The innermost element that says the note, once it is shown.
        const inList = await win.waitFor((text) => {
          const all = [...document.querySelectorAll("body *")].filter((n) => n.textContent.trim() === text && n.getClientRects().length > 0);
          const own = all.find((n) => ![...n.children].some((c) => all.includes(c)));
          if (!own) return false;
          own.dataset.noteUnderTest = "";
          return { inList: own.closest("ul, ol, [role=list]") !== null };
        }, note);
        const [role] = await win.roles("[data-note-under-test]");
        await win.run(() => delete document.querySelector("[data-note-under-test]").dataset.noteUnderTest);
        seen.push([note, role === "listitem" ? "a list item" : "not an item", inList.inList ? "in a list" : "beside it"]);
      }
      // Each list: [selector, its items, all it holds]; each note: [text, its role, where it is].
      assert.deepEqual(seen, [
        ...state.lists.map(([selector, items]) => [selector, items, items]),
        ...state.notes.map((note) => [note, "not an item", "beside it"]),
      ]);
    });
  }
});

// In the page: a control as a person would name it: its id, or its kind and its name.
function describeControl(node) {
  if (node === null || node === document.body || node === document.documentElement) return "nothing";
  if (node.id) return `#${node.id}`;
  const name = node.getAttribute("aria-label") ?? node.querySelector("strong")?.textContent ?? node.textContent;
  return `${node.classList[0] ?? node.tagName.toLowerCase()} "${name.replace(/\s+/g, " ").trim()}"`;
}

// In the page: whether every request the page has made has been answered, and the page has
// handled the answer (the stand-in marks a call answered a task after its reply settled, once
// the page's own continuations on it have run, and a request they make is a call of its own);
// with `held`, a call held on purpose counts as answered.
function atRest(held = false) {
  return window.__standIn.calls.every((c) => c.answered || (held && c.held));
}

// In the page: whether a call of `action` beyond the first `n` was made and every one since has
// been answered (or, with `held`, is held).
function callsSince(action, n, held = false) {
  const calls = window.__standIn.calls.filter((c) => (c.cmd === "sensor_request" ? c.args.request.action : c.cmd) === action);
  return calls.length > n && calls.slice(n).every((c) => (held ? c.held : c.answered));
}

const callCount = (action) => window.__standIn.calls.filter((c) => (c.cmd === "sensor_request" ? c.args.request.action : c.cmd) === action).length;

// A page that the rows of a table take in turn, so that each row does not load the page anew: a
// row finds it as the row before left it when that row passed (`next` brings it to the row's
// state), and opens it afresh (`open`) when there was none or the row before failed.
function sharedPage() {
  let left = false;
  return {
    async take(open, next) {
      const ready = left;
      left = false;
      await (ready ? next() : open());
    },
    passed() {
      left = true;
    },
  };
}

// What makes the page draw again by itself: the window getting the focus (a status read, as at
// every status period), or a read that the page's own timer starts, started here by the same
// click on its Refresh button that the timer stands in for (made by script, so that the focus
// stays where the row put it).
const windowFocus = (win) => win.run(() => window.dispatchEvent(new Event("focus")));
const refreshBy = (selector) => (win) => win.run((s) => document.querySelector(s).click(), selector);
const nothing = async () => {};

const ALERT_ID = (i) => `11111111-1111-4111-8111-1111111111${String(i).padStart(2, "0")}`;
const inbox = (...numbers) => ({ server_url: SERVER + "/", sensor_id: SENSOR, scope: "ab".repeat(32), items: numbers.map((i) => ({ ...SHORT_ALERT, id: ALERT_ID(i), title: `Alert ${i}` })) });
const alertReplies = (...numbers) => replies({ "alerts.list": { value: inbox(...numbers) }, "alerts.received": { value: { items: [] } } });

async function openInbox(win) {
  await win.waitFor(() => document.getElementById("endpoint-alert")?.open);
  await win.press("Escape");
  await win.waitFor(() => !document.getElementById("endpoint-alert").open && document.getElementById("open-alerts")?.hidden === false);
  await win.click("#open-alerts");
  await win.waitFor(() => document.getElementById("alerts-inbox")?.open && document.querySelectorAll("#alerts-list .alert-row").length > 0);
}

async function openPosture(win) {
  await win.click("#rororid-tab");
  await win.waitFor(() => document.querySelector(".rororid-overview .rororid-row") !== null);
}

async function openPopover(win) {
  await win.click("#sensor-status");
  await win.waitFor(() => document.activeElement?.id === "close-status");
  await win.waitFor(creditsSettled);
}

// A day's hours an hour later: the oldest hour leaves the chart, a new one comes.
function hourLater() {
  const reply = usageReply(1, { until: "2026-12-12T17:00:00Z" });
  for (const p of reply.series) p.date = new Date(Date.parse(p.date) + 3_600_000).toISOString();
  return reply;
}

function dearerToday() {
  const reply = usageReply(30);
  const today = reply.series.at(-1);
  today.cost_usd = 99;
  for (const row of today.breakdown) row.cost_usd = 49.5;
  return reply;
}

const telemetry = (overrides) => settled({ telemetry: { ...settled().telemetry, ...overrides } });

// Every part of the page that draws again on a timer, a refresh or a reply, with a control in it
// focused: after the new drawing the focus is on the same control (`want` null), or on the
// neighbour (`want`, a selector) that took the place of one that went; a focus elsewhere stays
// where it was. `action` is the request whose reply brings the new drawing, `reply` that reply;
// with `hold` the reply is held while the focus is looked at a first time, as a slow sensor
// holds it. `drawn` (in the page) tells that the reply has been drawn.
const RENDERS = [
  {
    name: "Your usage: a detected tool's tile, across a status read",
    focus: '.usage-tool[aria-label="Codex"]',
    action: "status",
    reply: telemetry({ received: 11 }),
    trigger: windowFocus,
    want: null,
  },
  {
    name: "Your usage: the tile of a tool no longer detected hands the focus to the next tile",
    focus: '.usage-tool[aria-label="Codex"]',
    action: "status",
    reply: telemetry({ codex_available: false }),
    trigger: windowFocus,
    drawn: () => document.querySelector('.usage-tool[aria-label="Codex"]') === null,
    want: '.usage-tool[aria-label="Claude Code"]',
  },
  {
    name: "Your usage: a day's bar, across a reply that changes today",
    focus: '#usage-chart .usage-bar[data-date="2026-11-20"]',
    action: "usage.summary",
    reply: dearerToday(),
    trigger: nothing,
    drawn: () => document.querySelector("#usage-chart .usage-bar:last-child").getAttribute("aria-label").includes("$99.00"),
    want: null,
  },
  {
    name: "Your usage: the oldest hour's bar, when the hour leaves the chart, hands the focus to the new oldest",
    async open(win) {
      await win.run((reply) => window.__standIn.setReply("usage.summary", { value: reply }), usageReply(1));
      await win.click('#usage-panel button[data-days="1"]');
      await win.waitFor(() => document.querySelectorAll("#usage-chart .usage-bar").length === 25 && document.querySelector("#usage-chart .usage-bar").dataset.date.includes("T"));
    },
    focus: "#usage-chart .usage-bar:first-child",
    action: "usage.summary",
    reply: hourLater(),
    trigger: nothing,
    drawn: () => document.querySelector("#usage-chart .usage-bar").dataset.date === "2026-12-11T17:00:00.000Z",
    want: "#usage-chart .usage-bar:first-child",
  },
  {
    name: "Rororid: an attention row, across a read",
    open: openPosture,
    focus: ".rororid-overview .rororid-row",
    action: "rororid.summary",
    reply: rororidReply({ groups: { ...rororidReply().groups, components: { ...rororidReply().groups.components, total: 15, items: [...rororidReply().groups.components.items, asset("c14")] } } }),
    trigger: refreshBy("#rororid-refresh"),
    drawn: () => [...document.querySelectorAll(".group-total")].some((n) => n.textContent === "15"),
    want: null,
  },
  {
    name: "Rororid: a group card, across a read",
    open: openPosture,
    focus: ".rororid-overview .group-card:nth-child(2)",
    action: "rororid.summary",
    reply: rororidReply({ groups: { ...rororidReply().groups, components: { ...rororidReply().groups.components, total: 15, items: [...rororidReply().groups.components.items, asset("c14")] } } }),
    trigger: refreshBy("#rororid-refresh"),
    drawn: () => [...document.querySelectorAll(".group-total")].some((n) => n.textContent === "15"),
    want: null,
  },
  {
    name: "Rororid: an asset row of a group's page, across a read",
    async open(win) {
      await openPosture(win);
      await win.click('.rororid-nav [data-page="components"]');
      await win.waitFor(() => document.querySelector(".rororid-group .rororid-row")?.getClientRects().length > 0);
    },
    focus: ".rororid-group .rororid-row",
    action: "rororid.summary",
    reply: posture({ attention: 2 }),
    trigger: refreshBy("#rororid-refresh"),
    drawn: () => document.querySelectorAll(".rororid-group .rororid-warning").length === 2,
    want: null,
  },
  {
    name: "Rororid: an attention row whose asset no longer needs attention hands the focus to the row in its place",
    open: openPosture,
    focus: ".rororid-overview .rororid-row",
    action: "rororid.summary",
    reply: (() => {
      const reply = posture({ attention: 0 });
      reply.groups.components.items[5] = { ...reply.groups.components.items[5], attention: true, findings: [{ title: "Known vulnerable", detail: "Update it." }] };
      return reply;
    })(),
    trigger: refreshBy("#rororid-refresh"),
    drawn: () => document.querySelector(".rororid-overview .rororid-row")?.textContent.includes("asset-c5"),
    want: ".rororid-overview .rororid-row",
  },
  {
    name: "Rororid: Refresh, while its read runs",
    open: openPosture,
    focus: "#rororid-refresh",
    action: "rororid.summary",
    reply: rororidReply(),
    hold: true,
    trigger: refreshBy("#rororid-refresh"),
    want: null,
  },
  {
    name: "the status popover: Check again, while a status read runs",
    replies: replies({ status: { value: LOST } }),
    open: openPopover,
    focus: "#retry",
    action: "status",
    reply: LOST,
    hold: true,
    trigger: windowFocus,
    want: null,
  },
  {
    name: "the status popover: the credits' Refresh, while their read runs",
    async open(win) {
      await openPopover(win);
      await win.click("#free-plan-toggle");
      await win.waitFor(() => document.getElementById("free-plan-details")?.hidden === false);
    },
    focus: "#free-plan-refresh",
    action: "credits.summary",
    reply: creditsReply(),
    hold: true,
    trigger: refreshBy("#free-plan-refresh"),
    want: null,
  },
  {
    name: "the alerts inbox: a row, across a read that brings another alert",
    replies: alertReplies(1, 2, 3),
    open: openInbox,
    focus: `.alert-inbox-row[data-alert-id="${ALERT_ID(2)}"]`,
    action: "alerts.list",
    reply: inbox(1, 2, 3, 4),
    trigger: refreshBy("#refresh-alerts"),
    drawn: () => document.querySelectorAll("#alerts-list .alert-row").length === 4,
    want: null,
  },
  {
    name: "the alerts inbox: the row of an alert that went hands the focus to the row in its place",
    replies: alertReplies(1, 2, 3),
    open: openInbox,
    focus: `.alert-inbox-row[data-alert-id="${ALERT_ID(2)}"]`,
    action: "alerts.list",
    reply: inbox(1, 3),
    trigger: refreshBy("#refresh-alerts"),
    drawn: () => document.querySelectorAll("#alerts-list .alert-row").length === 2,
    want: `.alert-inbox-row[data-alert-id="${ALERT_ID(3)}"]`,
  },
  {
    name: "the alerts inbox: Refresh, while its read runs",
    replies: alertReplies(1, 2, 3),
    open: openInbox,
    focus: "#refresh-alerts",
    action: "alerts.list",
    reply: inbox(1, 2, 3),
    hold: true,
    trigger: refreshBy("#refresh-alerts"),
    want: null,
  },
  {
    name: "the header: the Alerts button, when the last alert went, hands the focus to the status button",
    replies: alertReplies(1),
    async open(win) {
      await win.waitFor(() => document.getElementById("endpoint-alert")?.open);
      await win.press("Escape");
      await win.waitFor(() => !document.getElementById("endpoint-alert").open && document.activeElement?.id === "open-alerts");
    },
    focus: "#open-alerts",
    action: "alerts.list",
    reply: inbox(),
    trigger: refreshBy("#refresh-alerts"),
    drawn: () => document.getElementById("open-alerts").hidden,
    want: "#sensor-status",
  },
  {
    name: "a focus elsewhere (About) stays there while the status, the tiles and the usage are drawn again",
    focus: "#show-about",
    action: "status",
    reply: telemetry({ codex_available: false, received: 12 }),
    trigger: windowFocus,
    drawn: () => document.querySelector('.usage-tool[aria-label="Codex"]') === null,
    want: null,
  },
];

describePart("place", "the focus stays in place while the page draws again in WebKitGTK", () => {
  for (const row of RENDERS) {
    test(row.name, async () => {
      const win = suite.window;
      await win.open({ script: { replies: row.replies ?? replies() } });
      await win.waitFor(() => document.getElementById("usage-content")?.hidden === false && document.getElementById("page-navigation")?.hidden === false);
      await row.open?.(win);
      // The page at rest first: a read still under way would hold a Refresh button off already.
      await win.waitFor(atRest, true);
      const before = await win.run(`(s) => { const node = document.querySelector(s); node.focus(); return document.activeElement === node && (${describeControl})(node); }`, row.focus);
      assert.ok(before, `${row.focus} takes no focus`);
      const n = await win.run(callCount, row.action);
      await win.run((a, reply) => window.__standIn.setReply(a, reply), row.action, row.hold ? { hold: true } : { value: row.reply });
      await row.trigger(win);
      let during = null;
      if (row.hold) {
        await win.waitFor(callsSince, row.action, n, true);
        during = await win.run(`() => (${describeControl})(document.activeElement)`);
        await win.run((a, value) => {
          window.__standIn.setReply(a, { value });
          window.__standIn.release(a, { value });
        }, row.action, row.reply);
      }
      await win.waitFor(callsSince, row.action, n);
      if (row.drawn) await win.waitFor(row.drawn);
      const want = row.want === null ? before : await win.run(`(s) => (${describeControl})(document.querySelector(s))`, row.want);
      const after = await win.run(`() => (${describeControl})(document.activeElement)`);
      assert.deepEqual({ during, after }, { during: row.hold ? before : null, after: want },
        "the focus while the reply is awaited, and once it is drawn");
    });
  }
});

// The update notices of the header, each beside the status button and, in turn, the Alerts
// button: the header wraps, and the status button may stand at the left of a second row.
const NOTICES = [
  ["Update available", { state: "available", latest: "2099.1.1+1234567" }],
  ["Downloading update 50%", { state: "downloading", latest: "2099.1.1+1234567", downloaded_bytes: 52_428_800, total_bytes: 104_857_600 }],
  ["Update needs attention", { state: "error", latest: "2099.1.1+1234567", error: "The download failed." }],
  ["In-app updates unavailable", { state: "unavailable" }],
];

// In the page: the status popover's box, the status button's and the window's width.
function popoverBox() {
  const card = document.getElementById("health-card");
  const r = card.getBoundingClientRect();
  const b = document.getElementById("sensor-status").getBoundingClientRect();
  return {
    open: !card.hidden && card.classList.contains("status-popover"),
    dark: matchMedia("(prefers-color-scheme: dark)").matches,
    box: [r.left, r.top, r.right, r.bottom].map((v) => Math.round(v * 10) / 10),
    button: [b.left, b.bottom, b.right].map((v) => Math.round(v * 10) / 10),
    width: innerWidth,
  };
}

// Where the popover belongs: 8 px below the button, its right edge on the button's as far as the
// window allows, 12 px inside the window's edges; 320 px wide, less in a narrow window.
function wantedBox({ box, button, width }) {
  const w = Math.min(320, width - 24);
  const right = Math.min(Math.max(button[2], 12 + w), width - 12);
  return [right - w, button[1] + 8, right].map((v) => Math.round(v * 10) / 10);
}

describePart("place", "the status popover stays inside the window beside every update notice in WebKitGTK", () => {
  for (const scheme of ["light", "dark"]) {
    for (const alerts of [false, true]) {
      // The notices come to one page in turn, each with an update poll, as they do while it runs.
      const page = sharedPage();
      for (const [notice, update] of NOTICES) {
        const name = `${scheme}: "${notice}"${alerts ? " and the Alerts button" : ""}`;
        test(name, async () => {
          const win = await suite.inScheme(scheme);
          const shown = (text) => document.getElementById("update-notice")?.textContent === text && document.getElementById("sensor-status")?.hidden === false;
          await page.take(
            async () => {
              const extra = alerts ? { "alerts.list": { value: inbox(1) }, "alerts.received": { value: { items: [] } } } : {};
              await win.open({ script: { replies: replies({ "desktop.update.status": { value: update }, ...extra }) } });
              await win.waitFor(shown, notice);
              if (alerts) {
                await win.waitFor(() => document.getElementById("endpoint-alert")?.open);
                await win.press("Escape");
                await win.waitFor(() => !document.getElementById("endpoint-alert").open && document.getElementById("open-alerts")?.hidden === false);
              }
            },
            async () => {
              // The popover the row before left open closes first.
              await win.press("Escape");
              await win.waitFor(() => document.getElementById("health-card").hidden && document.activeElement?.id === "sensor-status");
              await win.run((reply) => window.__standIn.setReply("desktop.update.status", { value: reply }), update);
              await windowFocus(win);
              await win.waitFor(shown, notice);
            },
          );
          for (const width of [580, 460]) {
            await win.resize(width, 600);
            if (!(await win.run(popoverBox)).open) await win.click("#sensor-status");
            await win.waitFor(() => document.activeElement?.id === "close-status");
            // The picture shows the popover as it stays, its credit figures in.
            await win.waitFor(creditsSettled);
            const slug = `${scheme}-${notice}-${alerts ? "alerts-" : ""}${width}`.toLowerCase().replace(/[^a-z0-9]+/g, "-");
            await win.screenshot(suite.shots, `webkit-popover-${slug}.png`);
            const now = await win.run(popoverBox);
            assert.deepEqual([now.dark, now.box.slice(0, 3)], [scheme === "dark", wantedBox(now)], `at ${width} px the popover is at [${now.box.join(", ")}], the button at [${now.button.join(", ")}]`);
          }
          page.passed();
        });
      }
    }
  }
});

// In the page: what a key or a click on the held control `control` could change, and the control
// itself: whether it has the focus, is held (shown unavailable, still focused) or disabled for
// real, and where its caret is when it is a text field; the selected page tab and posture tab; the
// posture search and attention filter; the tray and guardrail switches; the API key field; and how
// many `action` requests went out.
function heldState(control, action) {
  const node = document.querySelector(control);
  const value = (s) => {
    const n = document.querySelector(s);
    return n === null ? null : n.type === "checkbox" ? n.checked : n.value;
  };
  return {
    focused: node !== null && document.activeElement === node,
    held: node?.getAttribute("aria-disabled") === "true",
    disabled: node?.disabled === true,
    caret: typeof node?.selectionStart === "number" ? [node.selectionStart, node.selectionEnd] : null,
    page: document.querySelector('#page-navigation [aria-selected="true"]')?.id ?? null,
    posture: document.querySelector('.rororid-nav [aria-selected="true"]')?.dataset.page ?? null,
    search: value('.rororid-group input[type="search"]'),
    attention: value(".rororid-group .agent-switch input"),
    tray: value("#show-menu-bar"),
    guardrails: value("#guardrails-enable"),
    apiKey: value("#api-key"),
    sent: window.__standIn.calls.filter((c) => (c.cmd === "sensor_request" ? c.args.request.action : c.cmd) === action).length,
  };
}

// In the page: where the page's scrolling box stands, and (with `action`) the state of the held
// `control`; then, for the next key, the box is put halfway down and a text field's caret at
// `caret`.
const scrollStep = `(control, action, caret) => {
  const app = document.getElementById("app");
  const at = app.scrollTop;
  const state = action === null ? null : (${heldState})(control, action);
  app.scrollTop = Math.round((app.scrollHeight - app.clientHeight) / 2);
  if (caret !== null) document.querySelector(control).setSelectionRange(caret[0], caret[1]);
  return { at, state, middle: app.scrollTop, end: app.scrollHeight - app.clientHeight };
}`;

// In the page: the next Tab or Shift+Tab does not move the focus in the page, once every handler
// of the page has seen it. Under WebDriver the engine takes Tab from the page's first or last stop
// round to its other end; in the console's window it gives the keyboard to the window around the
// page, which the test then does by taking the keyboard from the page.
function tabStaysInPlace() {
  window.addEventListener("keydown", function once(event) {
    if (event.key !== "Tab" && event.code !== "Tab") return;
    window.removeEventListener("keydown", once);
    event.preventDefault();
  });
}

// The status the console answers while an update runs: every panel but usage is unavailable.
const CACHED = settled({ desktop_update: { status_cached: true } });

// The posture tab's overview, or a group's page (`group`), with `control` focused (and `typed`
// into).
async function postureControl(win, control, { group = false, typed = [] } = {}) {
  await openPosture(win);
  if (group) {
    await win.click('.rororid-nav [data-page="components"]');
    await win.waitFor(() => document.querySelector(".rororid-group .rororid-row")?.getClientRects().length > 0);
  }
  await win.run((s) => document.querySelector(s).focus(), control);
  if (typed.length > 0) {
    await win.press(...typed);
    await win.waitFor((s, text) => document.querySelector(s).value === text, control, typed.join(""));
  }
}

// Posture unavailable while an update runs: a focused posture control keeps the focus, held.
async function postureUnavailable(win) {
  await win.run((reply) => window.__standIn.setReply("status", { value: reply }), CACHED);
  await windowFocus(win);
}

// The Guardrails page, shown with its agent switch ready.
async function openGuardrails(win) {
  await win.click("#guardrails-tab");
  await win.waitFor(() => document.getElementById("guardrails-enable")?.getClientRects().length > 0 && !document.getElementById("guardrails-enable").disabled);
}

// The Guardrails page with its tab, the page's first Tab stop, focused.
async function guardrailsTab(win) {
  await openGuardrails(win);
  await win.run(() => document.getElementById("guardrails-tab").focus());
}

// An exclusive request that runs on: the agent switch's change, held.
async function guardrailsSaving(win) {
  await win.run(() => {
    window.__standIn.setReply("guardrails.configure", { hold: true });
    document.getElementById("guardrails-enable").click();
  });
}

// Keys that scroll the page from a control that leaves them to it.
const SCROLL_KEYS = ["PageUp", "PageDown", "ArrowUp", "ArrowDown", "Home", "End"];

// Every kind of control the page holds unavailable while it has the focus, each in a state that
// holds it: the page's tab bar (its arrow keys, Home and End), the posture tab bar, a search
// field, a filter checkbox, a switch, the tray checkbox, a field of a form (whose Enter would
// send it) and a button. `reach` focuses it while it is available, `hold` makes it held. Each way
// of acting on it (`keys`; "click" is the pointer's click) must leave everything as it was, the
// caret of a text field included; Tab or Shift+Tab (`leave`) still takes the focus away, and the
// control is then disabled for real. With `out`, that key is pressed on the page's first Tab stop,
// whence it takes the keyboard out of the page, as it does from the control available.
// `scroll`: keys that must scroll the page (in a window `height` high, so that it scrolls) from the
// held control exactly as from the control available, which leaves them to the page, or takes them
// for itself (a text field's caret keys) and scrolls nothing.
const HELD = [
  {
    name: "the Guardrails page tab, while an exclusive request runs",
    control: "#guardrails-tab",
    action: "guardrails.configure",
    height: 360,
    reach: guardrailsTab,
    hold: guardrailsSaving,
    keys: ["ArrowRight", "ArrowLeft", "Home", "End", "Enter", "Space", "click"],
    scroll: ["PageUp", "PageDown", "ArrowUp", "ArrowDown"],
    leave: "Tab",
  },
  {
    name: "the selected page tab, the page's first Tab stop, while an exclusive request runs: Shift+Tab takes the keyboard out of the page",
    control: "#guardrails-tab",
    action: "guardrails.configure",
    reach: guardrailsTab,
    hold: guardrailsSaving,
    keys: ["ArrowLeft", "End"],
    leave: "Shift+Tab",
    out: true,
  },
  {
    name: "the posture Overview tab, while posture is unavailable",
    control: '.rororid-nav [data-page="overview"]',
    action: "rororid.summary",
    reach: (win) => postureControl(win, '.rororid-nav [data-page="overview"]'),
    hold: postureUnavailable,
    keys: ["ArrowRight", "ArrowLeft", "Home", "End", "Enter", "Space", "click"],
    leave: "Tab",
  },
  {
    name: "the posture search field, while posture is unavailable",
    control: '.rororid-group input[type="search"]',
    action: "rororid.summary",
    height: 360,
    reach: (win) => postureControl(win, '.rororid-group input[type="search"]', { group: true, typed: ["c", "1"] }),
    hold: postureUnavailable,
    keys: ["a", "Space", "Backspace", "ArrowLeft", "ArrowUp", "Delete", "Home", "End", "Enter", "Escape", "click"],
    scroll: SCROLL_KEYS,
    leave: "Shift+Tab",
  },
  {
    name: "the posture attention filter, while posture is unavailable",
    control: ".rororid-group .agent-switch input",
    action: "rororid.summary",
    height: 360,
    reach: (win) => postureControl(win, ".rororid-group .agent-switch input", { group: true }),
    hold: postureUnavailable,
    keys: ["Space", "Enter", "ArrowRight", "click"],
    scroll: SCROLL_KEYS,
    leave: "Shift+Tab",
  },
  {
    name: "an agent's guardrail switch, while its change is saved",
    control: "#guardrails-enable",
    action: "guardrails.configure",
    async reach(win) {
      await openGuardrails(win);
      await win.run(() => {
        window.__standIn.setReply("guardrails.configure", { hold: true });
        document.getElementById("guardrails-enable").focus();
      });
    },
    hold: (win) => win.press("Space"),
    keys: ["Space", "Enter", "click"],
    leave: "Shift+Tab",
  },
  {
    name: "the tray checkbox in Settings, while its setting is saved",
    control: "#show-menu-bar",
    action: "menu_bar_settings",
    async reach(win) {
      await win.run(() => document.getElementById("change-connection").focus());
      await win.press("Enter");
      await win.waitFor(() => document.getElementById("connection-dialog")?.open && document.activeElement?.id === "show-menu-bar");
    },
    async hold(win) {
      await win.run(() => window.__standIn.setReply("menu_bar_settings", { hold: true }));
      await win.press("Space");
    },
    keys: ["Space", "Enter", "click"],
    leave: "Tab",
  },
  {
    name: "the API key field, while the key it was given is connected",
    replies: replies({
      status: { value: { enrolled: false, running: true, service: "running" } },
      "free.connect": { error: "Free setup is rate limited. Try again tomorrow." },
      "api-key.connect": { hold: true },
    }),
    ready: () => document.getElementById("setup-choices")?.hidden === false,
    control: "#api-key",
    action: "api-key.connect",
    async reach(win) {
      await win.click("#continue-free");
      await win.waitFor(() => document.getElementById("use-api-key")?.hidden === false);
      await win.click("#use-api-key");
      await win.waitFor(() => document.getElementById("api-key-dialog")?.open && document.activeElement?.id === "api-key");
    },
    hold: (win) => win.press("k", "Enter"),
    keys: ["x", "Space", "Backspace", "ArrowLeft", "Home", "Enter", "click"],
    leave: "Tab",
  },
  {
    name: "Rororid's Refresh button, while its read runs",
    control: "#rororid-refresh",
    action: "rororid.summary",
    height: 360,
    async reach(win) {
      await openPosture(win);
      await win.waitFor(atRest);
      await win.run(() => document.getElementById("rororid-refresh").focus());
    },
    async hold(win) {
      await win.run(() => window.__standIn.setReply("rororid.summary", { hold: true }));
      await win.press("Enter");
    },
    keys: ["Enter", "Space", "click"],
    scroll: SCROLL_KEYS,
    leave: "Tab",
  },
];

// Presses each of `keys` with the page's scrolling box halfway down; where each key left it, and
// (with `action`) the state of the held `control` after it.
async function scrollBy(win, control, action, keys) {
  const caret = await win.run((s) => {
    const node = document.querySelector(s);
    return typeof node.selectionStart === "number" ? [node.selectionStart, node.selectionEnd] : null;
  }, control);
  const first = await win.run(scrollStep, control, null, caret);
  const seen = [];
  for (const key of keys) {
    await win.press(key);
    const { at, state } = await win.run(scrollStep, control, action, caret);
    seen.push({ key, at, state });
  }
  return { middle: first.middle, end: first.end, seen };
}

// Where the keyboard is: in the page or not, and on which control.
const whereKeys = (win) => win.run(`() => ({ page: document.hasFocus(), at: (${describeControl})(document.activeElement) })`);

// Presses `key` on `control`, which the page's first Tab stop, and takes the keyboard from the
// page as the console's window does then.
async function tabOut(win, key) {
  await win.run(tabStaysInPlace);
  await win.press(key);
  await win.leave();
}

describePart("keyboard", "a control held unavailable does nothing by any key in WebKitGTK, and Tab still leaves it", () => {
  for (const row of HELD) {
    test(row.name, async () => {
      const win = suite.window;
      await win.open({ script: { replies: row.replies ?? replies() }, height: row.height });
      await win.waitFor(row.ready ?? (() => document.getElementById("usage-content")?.hidden === false && document.getElementById("page-navigation")?.hidden === false));
      await row.reach(win);
      await win.waitFor((s) => document.activeElement === document.querySelector(s) && document.activeElement.getAttribute("aria-disabled") === null, row.control);
      // The control available: how the keys scroll the page, and where its `leave` takes the keyboard.
      const available = row.scroll ? await scrollBy(win, row.control, null, row.scroll) : null;
      let availableOut = null;
      if (row.out) {
        await tabOut(win, row.leave);
        availableOut = await whereKeys(win);
        await win.comeBack();
        await win.waitFor((s) => document.activeElement === document.querySelector(s), row.control);
      }
      await row.hold(win);
      await win.waitFor((s) => document.activeElement === document.querySelector(s) && document.activeElement.getAttribute("aria-disabled") === "true", row.control);
      const before = await win.run(heldState, row.control, row.action);
      const seen = [];
      for (const key of row.keys) {
        if (key === "click") await win.click(row.control);
        else await win.press(key);
        seen.push([key, await win.run(heldState, row.control, row.action)]);
      }
      const held = row.scroll ? await scrollBy(win, row.control, row.action, row.scroll) : null;
      if (held) for (const { key, state } of held.seen) seen.push([key, state]);
      assert.deepEqual(seen, [...row.keys, ...(row.scroll ?? [])].map((key) => [key, before]), `${row.control} acted while held`);
      if (held) {
        const where = ({ middle, end, seen: keys }) => ({ from: `${middle} of ${end} px`, to: keys.map(({ key, at }) => `${key} ${at}`) });
        assert.ok(available.seen.some(({ at }) => at !== available.middle), `no key scrolls the page from ${row.control}: ${JSON.stringify(where(available))}`);
        assert.deepEqual(where(held), where(available), `the keys scroll the page from ${row.control} held as they do from it available`);
      }
      if (row.out) await tabOut(win, row.leave);
      else {
        await win.press(row.leave);
        await win.waitFor((s) => document.activeElement !== document.querySelector(s), row.control);
      }
      const left = await win.run(heldState, row.control, row.action);
      const keyboard = await whereKeys(win);
      if (row.out) await win.comeBack();
      assert.deepEqual(
        { focused: left.focused, held: left.held, disabled: left.disabled, sent: left.sent, ...(row.out ? { page: keyboard.page } : {}) },
        { focused: false, held: false, disabled: true, sent: before.sent, ...(row.out ? { page: availableOut.page } : {}) },
        `after ${row.leave}, ${row.control} is left (the keyboard ${keyboard.page ? "in the page, on " + keyboard.at : "out of the page"}), disabled for real, with nothing sent`,
      );
    });
  }
});

// In the page: where the focus is (a control as describeControl names it), in which dialog, and
// whether the status popover is open.
const FOCUS_AFTER_DIALOG = `() => {
  const describeControl = ${describeControl};
  const a = document.activeElement;
  const card = document.getElementById("health-card");
  return {
    at: describeControl(a),
    popover: !card.hidden && card.classList.contains("status-popover"),
    dialog: a?.closest("dialog")?.id ?? null,
  };
}`;

// In the page: `window.__dialogsClosed` turns true on a task after the open dialogs have closed,
// so after every handler of their close events.
function noteClose() {
  const open = [...document.querySelectorAll("dialog[open]")];
  let left = open.length;
  window.__dialogsClosed = false;
  for (const dialog of open) {
    dialog.addEventListener("close", () => {
      if (--left > 0) return;
      const { port1, port2 } = new MessageChannel();
      port1.onmessage = () => {
        port1.close();
        window.__dialogsClosed = true;
      };
      port2.postMessage(null);
    }, { once: true });
  }
}

// Every way a dialog's opener goes while the dialog is open: a status hides the popover's proxy
// row, a read of the inbox that finds no alerts hides the Alerts button, a posture read drops the
// attention row. Escape closes the dialog; the focus goes to the control now in the opener's
// place (`want`, as FOCUS_AFTER_DIALOG tells it), never to the page body.
const OPENER_GONE = [
  {
    name: "Network proxy, opened from the popover's row, which a status hid meanwhile",
    replies: replies({ "proxy.status": { value: { mode: "direct" } } }),
    async open(win) {
      await openPopover(win);
      await win.waitFor(() => document.getElementById("proxy-row")?.hidden === false);
      await win.run(() => document.getElementById("proxy-settings").focus());
      await win.press("Enter");
      await win.waitFor(() => document.getElementById("proxy-dialog")?.open && document.activeElement?.id === "proxy-direct");
    },
    async change(win) {
      await win.run((reply) => window.__standIn.setReply("status", { value: reply }), LOST);
      await windowFocus(win);
      await win.waitFor(() => document.getElementById("proxy-row").hidden && !document.getElementById("health-card").classList.contains("compact-status"));
    },
    // The popover opens again, on the control after where the row stood.
    want: { at: "#retry", popover: true, dialog: null },
  },
  {
    name: "the alerts inbox, opened from the Alerts button, which a read that found no alerts hid meanwhile",
    replies: alertReplies(1),
    async open(win) {
      await openInbox(win);
    },
    async change(win) {
      await win.run((reply) => window.__standIn.setReply("alerts.list", { value: reply }), inbox());
      await refreshBy("#refresh-alerts")(win);
      await win.waitFor(() => document.getElementById("open-alerts").hidden && document.querySelectorAll("#alerts-list .alert-row").length === 0);
    },
    want: { at: "#sensor-status", popover: false, dialog: null },
  },
  {
    name: "a posture asset's details, opened from its attention row, which a read dropped meanwhile",
    async open(win) {
      await openPosture(win);
      await win.waitFor(atRest);
      await win.click(".rororid-overview .rororid-row");
      await win.waitFor(() => document.getElementById("rororid-detail")?.open && document.activeElement?.closest("dialog") !== null);
    },
    async change(win) {
      const reply = posture({ attention: 0 });
      reply.groups.components.items[5] = { ...reply.groups.components.items[5], attention: true, findings: [{ title: "Known vulnerable", detail: "Update it." }] };
      await win.run((r) => window.__standIn.setReply("rororid.summary", { value: r }), reply);
      await refreshBy("#rororid-refresh")(win);
      await win.waitFor(() => document.querySelector(".rororid-overview .rororid-row")?.textContent.includes("asset-c5"));
    },
    want: { at: 'asset-row "asset-c5"', popover: false, dialog: null },
  },
];

describePart("keyboard", "a dialog whose opener went gives the focus to the control in its place in WebKitGTK", () => {
  for (const row of OPENER_GONE) {
    test(row.name, async () => {
      const win = suite.window;
      await win.open({ script: { replies: row.replies ?? replies() } });
      await win.waitFor(() => document.getElementById("usage-content")?.hidden === false && document.getElementById("page-navigation")?.hidden === false);
      await row.open(win);
      await row.change(win);
      await win.waitFor(atRest, true);
      await win.run(noteClose);
      await win.press("Escape");
      // The page gives the focus back as the dialog's close is handled; once that is over and the
      // page is at rest, where the focus is, right or wrong, stays.
      await win.waitFor(`() => window.__dialogsClosed && (${atRest})(true)`);
      assert.deepEqual(await win.run(FOCUS_AFTER_DIALOG), row.want, "the focus after the dialog closed");
    });
  }
});

// A switch to another window and back while Rororid's Refresh has the focus: held by its read
// that ends while the window is away (`ends` "away"), or after it is back ("back"), or not held at
// all (null). Away, the page keeps its focus on the control, still only held; back, the control has
// the focus, held until its read ends.
const WINDOW_SWITCH = [
  { name: "the read ends while the window is away", ends: "away" },
  { name: "the read ends after the window is back", ends: "back" },
  { name: "Refresh available throughout", ends: null },
];

describePart("place", "the focus comes back to a held control when the window does in WebKitGTK", () => {
  for (const row of WINDOW_SWITCH) {
    test(row.name, async () => {
      const win = suite.window;
      const other = await suite.inScheme("dark");
      await win.open({ script: { replies: replies() } });
      await win.waitFor(() => document.getElementById("usage-content")?.hidden === false && document.getElementById("page-navigation")?.hidden === false);
      await openPosture(win);
      await win.waitFor(atRest);
      await win.run(() => document.getElementById("rororid-refresh").focus());
      const held = row.ends !== null;
      if (held) {
        await win.run(() => window.__standIn.setReply("rororid.summary", { hold: true }));
        await win.press("Enter");
        await win.waitFor(() => document.activeElement?.getAttribute("aria-disabled") === "true");
      }
      const look = () => win.run(heldState, "#rororid-refresh", "rororid.summary");
      const pick = ({ focused, held, disabled }) => ({ focused, held, disabled });
      await win.leaveFor(other);
      const away = pick(await look());
      const release = () => win.run((reply) => window.__standIn.release("rororid.summary", { value: reply }), rororidReply());
      if (row.ends === "away") {
        await release();
        await win.waitFor(() => document.getElementById("rororid-refresh").getAttribute("aria-disabled") === null);
      }
      await win.comeBack();
      const back = pick(await look());
      if (row.ends === "back") {
        await release();
        await win.waitFor(() => document.getElementById("rororid-refresh").getAttribute("aria-disabled") === null);
      }
      const end = pick(await look());
      assert.deepEqual(
        { away, back, end },
        {
          away: { focused: true, held, disabled: false },
          back: { focused: true, held: row.ends === "back", disabled: false },
          end: { focused: true, held: false, disabled: false },
        },
        "the refresh button keeps the focus, held only while its read runs, with the window away, back, and after the read",
      );
    });
  }
});

// In the page: the status description's box and text, and where its text ends.
function description() {
  const node = document.getElementById("health-description");
  const range = document.createRange();
  range.selectNodeContents(node);
  const lines = [...range.getClientRects()];
  const box = node.getBoundingClientRect();
  return {
    title: document.getElementById("health-title").textContent,
    text: node.textContent,
    popover: node.closest(".status-popover") !== null,
    clamp: getComputedStyle(node).webkitLineClamp,
    // The text past the box's bottom edge, in pixels: what a clamp cuts off.
    cut: Math.max(0, Math.round(node.scrollHeight - node.clientHeight), Math.round((lines.at(-1)?.bottom ?? 0) - box.bottom)),
    height: Math.round(box.height),
  };
}

const LONG_SETUP_ERROR =
  "The sensor could not install the Cursor hooks because its settings file is not writable: /home/user/.cursor/hooks.json is owned by another account. " +
  "Give your account write access to that file, or remove it so that the sensor can write a new one, then select Retry setup.";
const clients = (...names) => names.map((process_name, i) => ({ process_name, pid: 4242 + i, started_at: "2026-12-12T10:00:00Z" }));

// Status descriptions longer than three lines: the popover shows each whole, in both schemes.
const DESCRIPTIONS = [
  {
    name: "Agent sessions need a restart, with three sessions listed",
    title: "Agent sessions need a restart",
    replies: replies({ status: { value: telemetry({ authentication_failed: true, authentication_failures: 3, authentication_clients: clients("cursor", "codex", "claude") }) } }),
  },
  {
    name: "Setup needs attention, with a long setup error",
    title: "Setup needs attention",
    replies: replies({ status: { value: status() }, setup: { error: LONG_SETUP_ERROR } }),
  },
];

describePart("place", "the status popover shows its whole description in WebKitGTK; the main column keeps three lines", () => {
  for (const scheme of ["light", "dark"]) {
    for (const row of DESCRIPTIONS) {
      test(`${scheme}: ${row.name}`, async () => {
        const win = await suite.inScheme(scheme);
        await win.open({ script: { replies: row.replies } });
        await win.waitFor((title) => document.getElementById("health-title")?.textContent === title && document.getElementById("sensor-status")?.hidden === false, row.title);
        await win.click("#sensor-status");
        await win.waitFor(() => document.activeElement?.id === "close-status");
        await win.waitFor(creditsSettled);
        const slug = `${scheme}-${row.title}`.toLowerCase().replace(/[^a-z0-9]+/g, "-");
        await win.screenshot(suite.shots, `webkit-popover-description-${slug}.png`);
        const seen = await win.run(description);
        assert.ok(seen.popover && seen.text.length > 150, `the popover shows "${seen.text}"`);
        assert.deepEqual({ clamp: seen.clamp, cut: seen.cut }, { clamp: "none", cut: 0 }, `the description is ${seen.height} px high and cut: "${seen.text}"`);
      });
    }
  }
  test("the main column's card keeps its description to three lines", async () => {
    const win = suite.window;
    await win.open({ script: { replies: replies({ status: { value: settled({ desktop_removal: { state: "running", errors: ["Could not remove the hook configuration."] } }) } }) } });
    await win.waitFor(() => document.getElementById("health-title")?.textContent === "Removal needs attention");
    const seen = await win.run(description);
    assert.deepEqual([seen.popover, seen.clamp], [false, "3"]);
  });
});

// In the page: the gap between the proxy row's "Network proxy" and its "›".
function proxyMarkGap() {
  const button = document.getElementById("proxy-settings");
  const words = [...button.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
  const range = document.createRange();
  range.selectNodeContents(words);
  const mark = button.querySelector("[aria-hidden]");
  return { words: words.textContent, mark: mark.textContent, gap: Math.round((mark.getBoundingClientRect().left - range.getBoundingClientRect().right) * 10) / 10 };
}

describePart("place", "the popover's proxy row in WebKitGTK", () => {
  for (const scheme of ["light", "dark"]) {
    test(`${scheme}: the "›" stands apart from "Network proxy"`, async () => {
      const win = await suite.inScheme(scheme);
      await win.open({ script: { replies: replies() } });
      await win.waitFor(() => document.getElementById("sensor-status")?.hidden === false);
      await win.click("#sensor-status");
      await win.waitFor(() => document.activeElement?.id === "close-status" && document.getElementById("proxy-row")?.hidden === false);
      await win.waitFor(creditsSettled);
      await win.screenshot(suite.shots, `webkit-popover-proxy-row-${scheme}.png`);
      const seen = await win.run(proxyMarkGap);
      assert.ok(seen.words === "Network proxy" && seen.mark === "›" && seen.gap >= 4, `"${seen.words}" and "${seen.mark}" are ${seen.gap} px apart`);
    });
  }
});

// The local dashboard as an organization connection: the popover's "Open dashboard" link.
const LOCAL_DASHBOARD = "http://localhost:8080";
const SIGN_IN_REFUSED = "Another account on this computer is listening on the local dashboard's port, so sign-in was stopped.";
const BUSY = "A desktop update or sensor operation is in progress. Try again shortly.";
const BY_HAND = `Could not open your browser. Open ${LOCAL_DASHBOARD}/ to view the dashboard.`;

// Each refusal of "desktop.dashboard" and what the popover says: the address to open by hand only
// when no browser could be started; any other refusal in the console's own words.
const DASHBOARD_REFUSALS = [
  { name: "no browser could be started", error: "Could not open your browser.", want: BY_HAND },
  { name: "a refusal without a sentence", error: "", want: BY_HAND },
  { name: "sign-in stopped: another account listens on the dashboard's port", error: SIGN_IN_REFUSED, want: SIGN_IN_REFUSED, picture: true },
  { name: "the console is busy", error: BUSY, want: BUSY },
];

describePart("place", "the popover's dashboard link tells why the console refused it in WebKitGTK", () => {
  for (const scheme of ["light", "dark"]) {
    // The refusals come to one page in turn, each to a click of its own on the link.
    const page = sharedPage();
    for (const row of DASHBOARD_REFUSALS) {
      test(`${scheme}: ${row.name}`, async () => {
        const win = await suite.inScheme(scheme);
        await page.take(
          async () => {
            const local = { server_url: LOCAL_DASHBOARD };
            await win.open({
              script: {
                replies: replies({
                  status: { value: settled(local) },
                  "credits.summary": { value: { ...creditsReply(), ...local } },
                  "alerts.list": { value: { ...noAlerts.value, server_url: `${LOCAL_DASHBOARD}/` } },
                  "desktop.dashboard": { error: row.error },
                }),
              },
            });
            await win.waitFor(() => document.getElementById("sensor-status")?.hidden === false);
            await win.click("#sensor-status");
            await win.waitFor(() => document.activeElement?.id === "close-status" && document.getElementById("dashboard-link")?.getClientRects().length > 0);
            await win.waitFor(creditsSettled);
          },
          () => win.run((error) => window.__standIn.setReply("desktop.dashboard", { error }), row.error),
        );
        const n = await win.run(callCount, "desktop.dashboard");
        await win.click("#dashboard-link");
        await win.waitFor(callsSince, "desktop.dashboard", n);
        await win.waitFor(() => document.getElementById("dashboard-error")?.hidden === false);
        if (row.picture) await win.screenshot(suite.shots, `webkit-popover-dashboard-refused-${scheme}.png`);
        const seen = await win.run((n) => {
          const call = window.__standIn.calls.filter((c) => c.cmd === "sensor_request" && c.args.request.action === "desktop.dashboard")[n];
          return { asked: call?.args.request.server_url, said: document.getElementById("dashboard-error").textContent };
        }, n);
        assert.deepEqual(seen, { asked: `${LOCAL_DASHBOARD}/`, said: row.want });
        page.passed();
      });
    }
  }
});

// In the page: the rectangle the alert title's focus ring is drawn on (its box grown by the
// outline's offset and width; null without an outline) and the close button's, as left, top,
// right, bottom.
function titleRing() {
  const title = document.getElementById("alert-title");
  const css = getComputedStyle(title);
  const grow = css.outlineStyle === "none" ? null : parseFloat(css.outlineWidth) + parseFloat(css.outlineOffset);
  const r = title.getBoundingClientRect();
  const c = document.getElementById("close-alert").getBoundingClientRect();
  return {
    keyboard: document.activeElement === title && title.matches(":focus-visible"),
    ring: grow === null ? null : [r.left - grow, r.top - grow, r.right + grow, r.bottom + grow],
    close: [c.left, c.top, c.right, c.bottom],
  };
}

describePart("keyboard", "an alert's title shows its focus ring around its own text in WebKitGTK", () => {
  for (const [name, alert] of [
    ["a one-line title", SHORT_ALERT],
    ["a title that scrolls", LONG_ALERT],
  ]) {
    test(`${name}: the ring leaves the close button out`, async () => {
      const win = suite.window;
      await win.open({
        script: {
          replies: replies({
            "alerts.list": { value: { server_url: SERVER + "/", sensor_id: SENSOR, scope: "ab".repeat(32), items: [alert] } },
            "alerts.received": { value: { items: [] } },
          }),
        },
      });
      await win.waitFor(() => document.getElementById("endpoint-alert")?.open && document.activeElement?.id === "alert-title");
      // Onto the close button and back, by keyboard, so that the title shows its keyboard ring.
      await win.press("Tab");
      await win.waitFor(() => document.activeElement?.id === "close-alert");
      await win.press("Shift+Tab");
      await win.waitFor(() => document.activeElement?.id === "alert-title");
      await win.screenshot(suite.shots, `webkit-alert-title-ring-${name.replace(/[^a-z]+/g, "-")}.png`);
      const { keyboard, ring, close } = await win.run(titleRing);
      assert.ok(keyboard && ring !== null, "the title has no keyboard focus ring");
      const apart = ring[2] <= close[0] || ring[0] >= close[2] || ring[3] <= close[1] || ring[1] >= close[3];
      assert.ok(apart, `the title's ring [${ring.join(", ")}] meets the close button [${close.join(", ")}]`);
    });
  }
});

// A suite in miniature: its folder and its display, started as the suite starts them; it says
// where they are, then waits to be ended.
const SMALL_SUITE = `
import { join } from "node:path";
import { startDisplay, suiteFolder } from ${JSON.stringify(new URL("./webkit.mjs", import.meta.url).href)};
const folder = suiteFolder();
const { xvfb, display } = await startDisplay(join(folder, "display.log"), { PATH: process.env.PATH });
console.log(JSON.stringify({ folder, group: xvfb.child.pid, socket: "/tmp/.X11-unix/X" + display.slice(1) }));
setInterval(() => {}, 1 << 30);
`;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

describePart("keyboard", "what the suite starts ends with it, however it ends", () => {
  for (const signal of ["SIGTERM", "SIGKILL"]) {
    test(`${signal}: its display ends and removes its socket, and its folder goes`, async () => {
      const child = spawn(process.execPath, ["--input-type=module", "-e", SMALL_SUITE], { stdio: ["ignore", "pipe", "inherit"] });
      const ended = new Promise((done) => child.once("exit", done));
      let text = "";
      for await (const chunk of child.stdout) {
        text += chunk;
        if (text.includes("\n")) break;
      }
      const started = JSON.parse(text);
      const running = () => {
        try {
          process.kill(-started.group, 0);
          return true;
        } catch {
          return false;
        }
      };
      const left = () => [running() && `the display's processes (group ${started.group})`, existsSync(started.socket) && started.socket, existsSync(started.folder) && started.folder].filter(Boolean);
      try {
        assert.equal(left().length, 3, "the small suite has no display, socket or folder to end");
        child.kill(signal);
        await ended;
        // The keeper gives the display the suite's grace to end before it kills it.
        const end = Date.now() + 60_000;
        while (left().length > 0 && Date.now() < end) await sleep(50);
        assert.deepEqual(left(), [], `left after the suite ended by ${signal}`);
      } finally {
        child.kill("SIGKILL");
        try {
          process.kill(-started.group, "SIGKILL");
        } catch {}
      }
    });
  }
});
