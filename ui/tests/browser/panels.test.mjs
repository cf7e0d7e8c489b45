// The tab panels in the built page under the console's policy with the scripted page-side
// library: what each shows for a good reply, and what it says when a reply is refused.
//
//   node tests/browser/panels.test.mjs --dist DIST --policy-tool TOOL --shots DIR [--part usage|guardrails]
import assert from "node:assert/strict";
import { test } from "node:test";
import { SENSOR, SERVER, asset, creditsReply, guardrailsReply, rororidReply, status, usageReply } from "./fixtures.mjs";
import { AGENT_ICONS } from "../../static/agent-icons/index.js";
import { answered, calls, openFirstDeniedCheck, openPage, pageSuite, requestKey, screenshot, suiteParts } from "./harness.mjs";

const suite = pageSuite();
const describePart = suiteParts(["usage", "guardrails"]);
const shots = suite.shots;

async function open(replies, options = {}) {
  const opened = await openPage(suite, { script: { replies: { status: { value: status() }, ...replies } }, height: 900, ...options });
  return opened;
}

const sent = async (page, action) => (await calls(page)).filter((c) => requestKey(c) === action).map((c) => c.args.request);
const textOf = (page, id) => page.evaluate((i) => document.getElementById(i)?.textContent ?? null, id);

describePart("usage", "usage panel", () => {
  test("renders totals, chart, rows and the embedded 24-hour period", async () => {
    const month = usageReply(30);
    month.periods = { 1: usageReply(1) };
    // Later reads are held, so only the first reply and the embedded period can be shown. The
    // page's time stands still: the embedded period is as fresh when the page looks at it as
    // when it came, however long a busy machine takes in between.
    const { page, problems, close } = await open({ "usage.summary": [{ value: month }, { hold: true }] }, { clock: "fixed" });
    await page.waitForFunction(() => document.getElementById("usage-content")?.hidden === false);
    // The embedded 24-hour period is fresh: no prefetch of it follows the 30-day read.
    assert.deepEqual((await sent(page, "usage.summary")).filter((r) => r.days === 1), []);
    const view = await page.evaluate(() => ({
      tokens: document.getElementById("usage-tokens").textContent,
      tokensTip: document.getElementById("usage-tokens").title,
      cost: document.getElementById("usage-cost").textContent,
      costTip: document.getElementById("usage-cost").title,
      bars: document.querySelectorAll("#usage-chart .usage-bar").length,
      models: [...document.querySelectorAll("#usage-models .usage-row-name")].map((n) => n.textContent),
      efforts: [...document.querySelectorAll("#usage-efforts .usage-row-name")].map((n) => n.textContent),
      legend: [...document.querySelectorAll("#usage-legend .usage-legend-item")].map((n) => n.textContent),
      message: document.getElementById("usage-message").hidden,
      tools: document.querySelectorAll("#usage-tools .usage-tool").length,
    }));
    assert.deepEqual(view.bars, 30);
    assert.equal(view.tokens, "12 kin(75% cached)/ 7.5 kout".replace("kin", "k in").replace("kout", "k out"));
    assert.match(view.tokensTip, /^12,000 input tokens \(9,000 cached\), 7,500 output tokens\./);
    assert.match(view.cost, /^\$\d+\.\d\d$/);
    assert.equal(view.costTip, "Excludes calls without a known cost.");
    assert.deepEqual(view.models, ["gpt-x", "opus-Guardrail"]);
    assert.deepEqual(view.efforts, ["Extra high"]);
    assert.deepEqual(view.legend, ["Codex", "Claude Code"]);
    assert.equal(view.message, true);
    assert.equal(view.tools, 2);
    await screenshot(page, shots, "panel-usage.png");

    // The 24-hour view came embedded with the same end: the switch shows it at once.
    await page.click('#usage-panel button[data-days="1"]');
    assert.equal(await page.locator("#usage-chart .usage-bar").count(), 25);
    assert.equal(await page.evaluate(() => document.getElementById("usage-content").hidden), false);
    assert.deepEqual(problems, []);
    await close();
  });

  test("an invalid reply is refused with the stored-data sentence, after cached data with its prefix", async () => {
    const bad = usageReply(30);
    bad.series = bad.series.slice(1);
    const { page, close } = await open({ "usage.summary": [{ value: usageReply(30) }, { value: bad }] });
    await page.waitForFunction(() => document.getElementById("usage-content")?.hidden === false);
    await page.waitForFunction(() => document.getElementById("usage-message")?.textContent.startsWith("Showing"), null, { timeout: 15_000 });
    assert.equal(
      await textOf(page, "usage-message"),
      "Showing previously loaded usage. Usage data stored on this device is unavailable. Try again later.",
    );
    assert.equal(await page.evaluate(() => document.getElementById("usage-content").hidden), false);
    await close();
  });
});

describePart("usage", "usage panel connection change", () => {
  test("a reply for the previous sensor is dropped and the new sensor's reply is shown", async () => {
    const { page, close } = await open({ "usage.summary": { hold: true } });
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.args?.request?.action === "usage.summary"));
    await page.evaluate((s) => window.__standIn.setReply("status", { value: s }), status({ sensor_id: "sensor-2" }));
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction(() => window.__standIn.calls.filter((c) => c.args?.request?.action === "usage.summary").length >= 2);
    const release = (reply) => page.evaluate((r) => window.__standIn.release("usage.summary", { value: r }), reply);
    assert.equal(await release(usageReply(30)), true);
    // The previous sensor's usage would be drawn while its answer is handled.
    await answered(page);
    assert.equal(await textOf(page, "usage-message"), "Loading usage…");
    assert.equal(await page.evaluate(() => document.getElementById("usage-content").hidden), true);
    assert.equal(await release(usageReply(30)), true);
    await page.waitForFunction(() => document.getElementById("usage-content")?.hidden === false);
    await close();
  });
});

describePart("guardrails", "guardrails panel", () => {
  test("shadow-only activity, recent checks and the agent setup", async () => {
    const { page, problems, close } = await open({ "guardrails.summary": { value: guardrailsReply() } });
    await page.click("#guardrails-tab");
    await page.waitForFunction(() => document.getElementById("guardrails-data")?.hidden === false);
    await page.click("#guardrails-view");
    const view = await page.evaluate(() => ({
      mode: document.getElementById("guardrails-mode").textContent,
      policy: document.getElementById("guardrails-policy").textContent,
      counts: ["guardrails-completed", "guardrails-allow", "guardrails-deny", "guardrails-ask"].map((id) => document.getElementById(id).textContent),
      recent: [...document.querySelectorAll("#guardrails-recent li strong")].map((n) => n.textContent),
      rows: [...document.querySelectorAll(".agent-row .agent-row-text")].map((n) => n.textContent),
      config: document.querySelector(".agent-config").textContent,
    }));
    assert.equal(view.mode, "Monitoring (Shadow)");
    assert.equal(view.policy, "Organization policy · Actions continue");
    assert.deepEqual(view.counts, ["10", "6", "Would deny2", "Would ask1"]);
    assert.deepEqual(view.recent, ["Codex · deny", "other-tool · unavailable"]);
    assert.equal(view.rows.length, 8);
    assert.equal(view.rows[0], "CodexInstalled · On");
    assert.equal(view.rows[1], "Claude CodeNot installed");
    assert.equal(view.rows.at(-1), "WorkBuddyStatus unavailable");
    assert.equal(view.config, "/home/u/.codex/hooks.json");
    await screenshot(page, shots, "panel-guardrails.png");
    assert.deepEqual(problems, []);
    await close();
  });

  test("the exceptions line belongs to the summary: a period change that fails leaves none behind", async () => {
    const { page, problems, close } = await open({ "guardrails.summary": { value: guardrailsReply() } });
    await page.click("#guardrails-tab");
    await page.waitForFunction(() => document.getElementById("guardrails-data")?.hidden === false);
    const line = () =>
      page.evaluate(() => {
        const node = document.querySelector(".guardrails-exceptions");
        return node.hidden || node.getBoundingClientRect().height === 0 ? null : node.textContent;
      });
    assert.equal(await line(), "1 warn decisions · 1 checks unavailable");
    await page.evaluate(() => window.__standIn.setReply("guardrails.summary", { error: "Sensor said no." }));
    await page.click('#guardrails-page button[data-days="30"]');
    await page.waitForFunction(() => document.getElementById("guardrails-message")?.textContent === "Sensor said no.");
    assert.equal(await page.evaluate(() => document.getElementById("guardrails-data").hidden), true);
    assert.equal(await line(), null);
    // Back on a good period the line comes back with the new summary.
    await page.evaluate((r) => window.__standIn.setReply("guardrails.summary", { value: r }), guardrailsReply(1));
    await page.click('#guardrails-page button[data-days="1"]');
    await page.waitForFunction(() => document.getElementById("guardrails-data")?.hidden === false);
    assert.equal(await line(), "1 warn decisions · 1 checks unavailable");
    assert.deepEqual(problems, []);
    await close();
  });

  test("while the panel is unavailable (a cached status) the agent rows still choose an agent", async () => {
    const cached = status({ desktop_update: { state: "installing", status_cached: true } });
    const { page, problems, close } = await open({ status: { value: cached } });
    await page.click("#guardrails-tab");
    await page.waitForSelector(".agent-row");
    const rows = await page.$$eval(".agent-row", (all) => all.map((r) => r.disabled));
    assert.ok(rows.length > 1 && rows.every((d) => d === false), JSON.stringify(rows));
    await page.click(".agent-list [role=listitem]:nth-child(2) .agent-row");
    assert.equal(await page.getAttribute(".agent-list [role=listitem]:nth-child(2) .agent-row", "aria-pressed"), "true");
    // The actions that need the sensor stay off.
    assert.equal(await page.evaluate(() => document.getElementById("guardrails-enable").disabled), true);
    assert.deepEqual(problems, []);
    await close();
  });

  test("a reply for another sensor, or whose counters do not add up, is refused", async () => {
    for (const bad of [guardrailsReply(1, { sensor_id: "other" }), guardrailsReply(1, { summary: { ...guardrailsReply().summary, completed: 11 } })]) {
      const { page, close } = await open({ "guardrails.summary": { value: bad } });
      await page.click("#guardrails-tab");
      await page.waitForFunction(() => document.getElementById("guardrails-message")?.textContent !== "Loading guardrail activity…");
      assert.equal(await textOf(page, "guardrails-message"), "Guardrail activity is unavailable. Try again shortly.");
      assert.equal(await page.evaluate(() => document.getElementById("guardrails-data").hidden), true);
      await close();
    }
  });
});

describePart("usage", "cloud protection notice", () => {
  test("an exhausted allowance shows the warning notice and notifies once", async () => {
    const cloud = {
      schema_version: 1,
      state: "exhausted",
      checked_at: Date.now() / 1000,
      guardrail_configured: true,
      guardrail_available: true,
      credit_status: "exhausted",
      credits_per_usd: "100",
      reset_at: null,
    };
    const { page, close } = await openPage(suite, {
      script: { replies: { status: { value: status({ cloud_protection: cloud }) }, "plugin:notification|is_permission_granted": { value: true } } },
    });
    await page.waitForFunction(() => document.getElementById("cloud-credit")?.hidden === false);
    const notice = await page.evaluate(() => {
      const node = document.getElementById("cloud-credit");
      return { open: node.open, warning: node.classList.contains("warning"), text: node.textContent };
    });
    assert.deepEqual(notice, {
      open: true,
      warning: true,
      text: "Cloud guardrails inactiveService credits are exhausted or reserved for pending usage. Local rules and collection remain available.",
    });
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "plugin:notification|notify"));
    // The same state again: no second notification, and a collapsed notice stays collapsed.
    await page.evaluate(() => (document.getElementById("cloud-credit").open = false));
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction(() => window.__standIn.calls.filter((c) => c.cmd === "sensor_request" && c.args.request.action === "status").length >= 2);
    // A second notification would follow the second status answer, after the permission is
    // asked (a request of its own, answered in turn).
    await answered(page);
    const notifies = (await calls(page)).filter((c) => c.cmd === "plugin:notification|notify");
    assert.equal(notifies.length, 1);
    assert.deepEqual(notifies[0].args.options.title, "Halvenor cloud guardrails inactive");
    assert.equal(await page.evaluate(() => document.getElementById("cloud-credit").open), false);
    await close();
  });
});

describePart("guardrails", "rororid panel", () => {
  test("overview, a paged group with its result line, and the detail dialog written as text", async () => {
    const { page, problems, close } = await open({ "rororid.summary": { value: rororidReply() } });
    await page.click("#rororid-tab");
    await page.waitForFunction(() => document.getElementById("rororid-content")?.hidden === false);
    const overview = await page.evaluate(() => ({
      cards: [...document.querySelectorAll(".group-card")].map((n) => n.querySelector("strong").textContent + "|" + n.querySelector(".muted").textContent),
      labels: [...document.querySelectorAll(".group-card")].filter((n) => n.hasAttribute("aria-label")).length,
      attention: [...document.querySelectorAll(".rororid-overview .asset-row strong")].map((n) => n.textContent),
      account: document.querySelector(".rororid-credits strong").textContent,
      button: document.getElementById("rororid-check-toggle").textContent,
    }));
    assert.deepEqual(overview.cards, ["AI Apps|0 need attention", "Supply Chain|1 needs attention", "AI Skills|0 need attention"]);
    // Each card is named "View <group>" and its name still holds every word it shows.
    assert.equal(overview.labels, 0);
    for (const name of [/^View AI Apps\b.*0 need attention$/, /^View Supply Chain\b.*1 needs attention$/, /^View AI Skills\b.*0 need attention$/]) {
      assert.equal(await page.getByRole("button", { name }).count(), 1, String(name));
    }
    assert.deepEqual(overview.attention, ["asset-c2"]);
    assert.equal(overview.account, "12.5 credits");
    assert.equal(overview.button, "Enable automatic checks");
    await screenshot(page, shots, "panel-rororid.png");

    await page.click('[data-page="components"]');
    const line = () => page.evaluate(() => document.querySelector(".rororid-paging .muted").textContent);
    assert.equal(await line(), "1–6 of 14 components");
    await page.click('[aria-label="Next asset page"]');
    await page.click('[aria-label="Next asset page"]');
    assert.equal(await line(), "13–14 of 14 components");
    await page.click('[aria-label="Previous asset page"]');
    await page.click('[aria-label="Previous asset page"]');
    await page.click(".rororid-group [role=listitem]:nth-child(3) .asset-row");
    const detail = await page.evaluate(() => ({
      open: document.getElementById("rororid-detail").open,
      html: document.querySelector(".asset-detail").innerHTML.includes("<b>"),
      text: document.querySelector(".asset-detail").textContent.includes("<b>not html</b>"),
      focus: document.activeElement?.getAttribute("aria-label"),
    }));
    assert.deepEqual(detail, { open: true, html: false, text: true, focus: "Close asset details" });
    await screenshot(page, shots, "panel-rororid-detail.png");
    assert.deepEqual(problems, []);
    await close();
  });

  test("refusals: another device, a broken group, an unsupported connection", async () => {
    const cases = [
      [rororidReply({ server_url: "https://other.example" }), "Rororid response does not match this device."],
      [rororidReply({ groups: { ...rororidReply().groups, skills: { items: [asset("s")], total: 0, truncated: true } } }), "Rororid data is unavailable. Try refreshing shortly."],
      [{ sensor_id: SENSOR, server_url: SERVER + "/", scope: "b".repeat(64), supported: false, reason: "connection_mode" }, "Update Halvenor to view local posture for this connection."],
    ];
    for (const [reply, expected] of cases) {
      const { page, close } = await open({ "rororid.summary": { value: reply } });
      await page.click("#rororid-tab");
      await page.waitForFunction(() => document.getElementById("rororid-message")?.textContent !== "Loading posture…");
      assert.equal(await textOf(page, "rororid-message"), expected);
      assert.equal(await page.evaluate(() => document.getElementById("rororid-content").hidden), true);
      await close();
    }
  });
});

describePart("usage", "cloud protection notice and the page's own notification setting", () => {
  test("a permission the page already knows decides; the console is asked only while it is undecided", async () => {
    const cloud = { schema_version: 1, state: "unavailable", checked_at: null, guardrail_configured: true, guardrail_available: false, credit_status: "active", credits_per_usd: "100", reset_at: null };
    for (const [permissions, asked] of [[["notifications"], false], [undefined, true]]) {
      const { page, close } = await openPage(suite, {
        permissions,
        script: { replies: { status: { value: status({ cloud_protection: cloud }) }, "plugin:notification|is_permission_granted": { value: true } } },
      });
      await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "plugin:notification|notify"));
      const all = await calls(page);
      assert.equal(all.some((c) => c.cmd === "plugin:notification|is_permission_granted"), asked, `permissions ${permissions}`);
      await close();
    }
  });
});

describePart("usage", "credit summary", () => {
  test("opening the status popover reads the credits and shows the exact figures", async () => {
    const reply = creditsReply();
    const { page, problems, close } = await open({ "credits.summary": { value: reply } });
    await page.waitForFunction(() => !document.getElementById("sensor-status").hidden);
    await page.click("#sensor-status");
    // The dashboard row moves into the credits section as soon as the popover shows it.
    assert.equal(await page.evaluate(() => document.getElementById("dashboard-row")?.nextElementSibling?.id), "free-plan-message");
    await page.waitForFunction(() => document.getElementById("free-plan-data")?.hidden === false);
    const view = await page.evaluate(() => ({
      title: document.getElementById("credit-title").textContent,
      owner: document.getElementById("credit-owner").textContent,
      total: document.querySelector("#free-plan-data .credit-total").textContent,
      reset: document.getElementById("free-plan-reset").textContent,
      progress: [document.getElementById("free-plan-progress").value, document.getElementById("free-plan-progress").max],
      note: document.getElementById("free-plan-note")?.textContent,
    }));
    assert.deepEqual(view, {
      title: "Enterprise · Free",
      owner: "Acme · Shared organization credits",
      total: "10.5 of 200 credits used",
      reset: "Resets in 2 days, 1 hour",
      progress: [10_500_000, 200_000_000],
      note: "Unused credits expire at the reset. Coding-agent tokens and costs are separate.",
    });
    await screenshot(page, shots, "panel-credits.png");
    assert.deepEqual(problems, []);
    await close();
  });
});

describePart("usage", "credit summary of a reply whose figures fail their checks", () => {
  // A free connection on its starter credits: the title comes from the reply's plan even
  // when its figures cannot be shown.
  const starter = (usage) => {
    const now = Date.now();
    return {
      sensor_id: SENSOR,
      server_url: SERVER,
      plan: "free",
      policy: "anonymous_trial",
      usage: { status: "active", checked_at: new Date(now - 5_000).toISOString(), used: "1", reserved: "0", available: "4", allowance: "5", starts_at: new Date(now - 86_400_000).toISOString(), resets_at: null, ...usage },
    };
  };
  const cases = [
    ["a number where a decimal text is due", { used: 1 }],
    ["read 200 s ago", { checked_at: new Date(Date.now() - 200_000).toISOString() }],
  ];
  for (const [name, usage] of cases) {
    test(`${name}: the reply's title beside the message`, async () => {
      const { page, problems, close } = await open({ status: { value: status({ connection_mode: "free", tenant_name: undefined }) }, "credits.summary": { value: starter(usage) } });
      await page.waitForFunction(() => !document.getElementById("sensor-status").hidden);
      await page.click("#sensor-status");
      await page.waitForFunction(() => document.getElementById("free-plan-details")?.hidden === false);
      const view = await page.evaluate(() => ({
        title: document.getElementById("credit-title").textContent,
        message: document.getElementById("free-plan-message").hidden ? null : document.getElementById("free-plan-message").textContent,
        figures: document.getElementById("free-plan-data").hidden,
      }));
      assert.deepEqual(view, { title: "Starter credits", message: "Usage unavailable. Try refreshing shortly.", figures: true });
      assert.deepEqual(problems, []);
      await close();
    });
  }
});

describePart("guardrails", "denied checks", () => {
  test("list, open a check, and a retried report keeps its request id", async () => {
    const scope = "c".repeat(64);
    const id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const item = { id, label: null, note: null, reviewed_at: null, created_at: "2026-12-12T15:30:00Z", product: "codex-cli", hook_event: "PreToolUse", mode: "enforce" };
    const echo = { supported: true, sensor_id: SENSOR, server_url: SERVER, scope };
    const list = { ...echo, review_version: 1, items: [item], next_cursor: "" };
    const check = {
      ...echo,
      id,
      label: null,
      note: null,
      reviewed_at: null,
      actions: [{ command: { text: "rm -rf <b>/</b>", cwd: "/tmp" } }, { tool: { name: "Bash", input: { cmd: "ls" } } }],
      reason: "Deletes the disk.",
      returned_decision: "deny",
      review_version: 1,
      review_revision: 3,
      evidence_sha256: "a".repeat(64),
      evidence: {
        gaps: ["no_prior_context"],
        assessment: { status: "scored", reason: "Destructive.", score: 92 },
        assessment_input: { state: { latest_prompt: { text: "delete everything" } } },
      },
    };
    const reviewed = { ...echo, id, label: "false_positive", note: "", reviewed_at: "2026-12-12T16:00:00Z", review_version: 1, review_revision: 4 };
    const enforce = { completed: 3, allow: 2, warn: 0, ask: 0, deny: 1, unavailable: 0, pending: 0 };
    const zero = { completed: 0, allow: 0, warn: 0, ask: 0, deny: 0, unavailable: 0, pending: 0 };
    const summary = guardrailsReply(1, { mode: "enforce", summary: enforce, by_mode: { shadow: zero, enforce }, server_url: SERVER });
    const { page, problems, close } = await open({
      "guardrails.summary": { value: summary },
      "guardrails.denials": { value: list },
      "guardrails.check": { value: check },
      "guardrails.review": [{ error: "A desktop update or sensor operation is in progress. Try again shortly." }, { value: reviewed }],
    });
    await openFirstDeniedCheck(page);
    assert.equal(await textOf(page, "denials-preview"), "rm -rf <b>/</b>");
    await page.click('#denials-detail button[value="report"]');
    await page.waitForFunction(() => document.getElementById("denials-feedback").textContent.includes("in progress"));
    await page.click('#denials-detail button[value="report"]');
    await page.waitForFunction(() => document.getElementById("denials-feedback").textContent === "Report sent.");
    await screenshot(page, shots, "panel-denials.png");
    const sentLists = await sent(page, "guardrails.denials");
    assert.equal(sentLists.length, 2);
    assert.equal(sentLists[0].review_version, undefined);
    assert.equal(sentLists[1].review_version, 1);
    const reviews = await sent(page, "guardrails.review");
    assert.equal(reviews.length, 2);
    assert.equal(reviews[0].request_id, reviews[1].request_id);
    assert.deepEqual({ ...reviews[0], request_id: undefined }, { action: "guardrails.review", id, scope, label: "false_positive", note: "", review_version: 1, evidence_sha256: "a".repeat(64), expected_revision: 3, request_id: undefined });
    assert.equal(await page.evaluate(() => document.querySelector('#denials-detail button[value="report"]').textContent), "Reported");

    // The explanation: a labelled score row, the user's request under its own label, and a
    // JSON value that keeps its indentation on screen.
    const detail = await page.evaluate(() => {
      const shown = (n) => n !== null && n.getClientRects().length > 0;
      const json = [...document.querySelectorAll(".denial-request dd")].find((n) => n.textContent.startsWith("{"));
      return {
        score: [...document.querySelectorAll(".denials-thresholds > div")].filter(shown).map((n) => n.textContent),
        request: document.querySelector(".denials-user-request")?.textContent,
        json: json?.textContent,
        jsonLines: json ? Math.round(json.getBoundingClientRect().height / parseFloat(getComputedStyle(json).lineHeight)) : 0,
        whiteSpace: json ? getComputedStyle(json).whiteSpace : "",
      };
    });
    assert.deepEqual(detail.score, ["Risk score92 / 100"]);
    assert.equal(detail.request, "User requestdelete everything");
    assert.equal(detail.json, '{\n  "cmd": "ls"\n}');
    assert.equal(detail.whiteSpace, "pre-wrap");

    // Close from the open check, then reopen: the list view with its title, focused.
    await page.click("#guardrails-review .card-head button.button-secondary");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "guardrails-deny");
    await page.click("#guardrails-deny");
    await page.waitForSelector("#denials-list .guardrail-denial-row");
    const reopened = await page.evaluate(() => {
      const seen = (id) => {
        const n = document.getElementById(id);
        return n !== null && n.getClientRects().length > 0;
      };
      const back = [...document.querySelectorAll("#guardrails-review button")].find((b) => b.textContent === "‹ Back to checks");
      return {
        title: seen("denials-heading") ? document.getElementById("denials-heading").textContent : null,
        back: back.getClientRects().length > 0,
        list: seen("denials-list"),
        detail: seen("denials-detail"),
        focus: document.activeElement?.id,
      };
    });
    assert.deepEqual(reopened, { title: "Denied checks", back: false, list: true, detail: false, focus: "denials-heading" });
    assert.deepEqual(problems, []);
    await close();
  });
});

// Every product id of the agent image catalogue with its image, and one id outside it.
const CATALOGUE = [...AGENT_ICONS, ["gemini", null]];

describePart("guardrails", "a denied check's agent image", () => {
  test("any product of the catalogue shows its image, the Codex image on its square; a product outside it leaves no slot", async () => {
    const scope = "e".repeat(64);
    const echo = { supported: true, sensor_id: SENSOR, server_url: SERVER, scope };
    const review = (i) => ({ id: `0f8fad5b-d9cb-469f-a165-${String(i).padStart(12, "0")}`, label: null, note: null, reviewed_at: null });
    const items = CATALOGUE.map(([product], i) => ({ ...review(i), created_at: "2026-12-12T15:30:00Z", product, hook_event: "PreToolUse", mode: "shadow" }));
    const { page, problems, close } = await open({ "guardrails.summary": { value: guardrailsReply() }, "guardrails.denials": { value: { ...echo, items, next_cursor: "" } } });
    await page.click("#guardrails-tab");
    await page.waitForFunction(() => document.getElementById("guardrails-data")?.hidden === false);
    await page.click("#guardrails-deny");
    await page.waitForFunction((n) => document.querySelectorAll("#denials-list .guardrail-denial-row").length === n, items.length);
    const seen = [];
    for (let i = 0; i < items.length; i += 1) {
      await page.evaluate((r) => window.__standIn.setReply("guardrails.check", { value: r }), { ...echo, ...review(i), actions: [], reason: "Deletes files.", returned_decision: "allow" });
      await page.locator("#denials-list .guardrail-denial-row").nth(i).click();
      await page.waitForFunction(() => document.getElementById("denials-detail")?.hidden === false);
      seen.push(
        await page.evaluate((product) => {
          const slot = document.querySelector("#denials-detail .check-icon");
          const image = slot.querySelector("img");
          const file = image === null ? null : new URL(image.src).pathname.replace("/agent-icons/", "");
          return [product, file, image?.classList.contains("codex-mark") ?? false, slot.getClientRects().length > 0];
        }, items[i].product),
      );
      await page.getByRole("button", { name: "‹ Back to checks" }).click();
      await page.waitForFunction(() => document.querySelector("#denials-list .guardrail-denial-row")?.getClientRects().length > 0);
    }
    assert.deepEqual(
      seen,
      CATALOGUE.map(([product, file]) => [product, file, file === "codex.png", file !== null]),
    );
    assert.deepEqual(problems, []);
    await close();
  });
});

describePart("usage", "usage tooltip", () => {
  test("a bar's tooltip lists its applications as text and Escape closes it", async () => {
    const { page, problems, close } = await open({ "usage.summary": { value: usageReply(30) } });
    await page.waitForFunction(() => document.getElementById("usage-content")?.hidden === false);
    await page.focus("#usage-chart .usage-bar:nth-child(2)");
    await page.waitForFunction(() => document.getElementById("usage-tooltip")?.hidden === false);
    const lines = await page.evaluate(() => [...document.querySelectorAll("#usage-tooltip > strong, #usage-tooltip .usage-tip-row")].map((n) => n.textContent));
    assert.deepEqual(lines, ["Nov 14", "Estimated cost $3.00", "Codex $1.80", "gpt-x $1.80", "Claude Code $1.20", "opus-Guardrail $1.20"]);
    const blocks = await page.$$eval("#usage-tooltip > .usage-application", (all) => all.map((n) => n.dataset.application));
    assert.deepEqual(blocks, ["codex", "claude_code"]);
    await screenshot(page, shots, "panel-usage-tooltip.png");
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => document.getElementById("usage-tooltip").hidden), true);
    assert.deepEqual(problems, []);
    await close();
  });

  test("a detected tool shows its tooltip while hovered or focused from the keyboard; Escape quiets it", async () => {
    const { page, close } = await open({ "usage.summary": { value: usageReply(30) } });
    await page.waitForFunction(() => document.getElementById("usage-tools")?.hidden === false);
    const tip = () =>
      page.evaluate(() => {
        const shown = [...document.querySelectorAll("#usage-tools .detected-tooltip")].filter((n) => n.getClientRects().length > 0);
        return shown.map((n) => n.textContent);
      });
    assert.deepEqual(await tip(), []);
    await page.hover("#usage-tools .usage-tool:nth-child(1)");
    assert.deepEqual(await tip(), ["CodexDetected on this device"]);
    await page.keyboard.press("Escape");
    assert.deepEqual(await tip(), []);
    // Tab from the heading reaches the tiles: the focused one shows its tooltip.
    await page.mouse.move(0, 500);
    await page.focus("#usage-page h2, .usage-panel h2").catch(() => {});
    await page.evaluate(() => document.querySelector("#usage-tools .usage-tool:nth-child(2)").previousElementSibling.focus());
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Claude Code");
    assert.deepEqual(await tip(), ["Claude CodeDetected on this device"]);
    await close();
  });
});
