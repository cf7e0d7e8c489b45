// What a person sees, in both colour schemes: geometry in the real page (nothing past its box,
// boxes that scroll instead of squashing), the colours of danger, disclosure, metric and
// selected states taken from the theme, and a screenshot of each main state to look at.
//
//   node tests/browser/looks.test.mjs --dist DIST --policy-tool TOOL --shots DIR
//     [--part light_status|light_panels|dark_status|dark_panels]
import assert from "node:assert/strict";
import { it } from "node:test";
import { AGENT_ICONS } from "../../static/agent-icons/index.js";
import { SENSOR, SERVER, asset, creditsReply, creditsSettled, guardrailsReply, menuBar, noAlerts, rororidReply, settled, status, usageReply } from "./fixtures.mjs";
import { answered, openFirstDeniedCheck, openPage, pageSuite, screenshot, suiteParts, tokenColor } from "./harness.mjs";

const suite = pageSuite();
const shots = suite.shots;

const SCHEMES = ["light", "dark"];
// Each scheme in two parts of about the same length.
const GROUPS = { status: "the status card, setting up and the dialogs", panels: "the tab panels and the agent images" };
const describePart = suiteParts(SCHEMES.flatMap((scheme) => Object.keys(GROUPS).map((group) => `${scheme}_${group}`)));
const LONG_ERROR = Array.from({ length: 14 }, (_, i) => `[Errno 111] Connection refused (attempt ${i + 1})`).join("\n");

const freeStatus = () =>
  settled({ connection_mode: "free", tenant_name: undefined, network_proxy: { mode: "manual", url: "http://proxy.example.com:8080/a/very/long/path/that/does/not/fit" } });
const lostStatus = (error = LONG_ERROR) => settled({ heartbeat: { last_success_at: new Date(Date.now() - 3_600_000).toISOString(), error } });
const LONG_PREVIEW = {
  tenant: { id: "0b6f5a0e-2f7c-4d3e-9a52-0c3f9f4c1a11", name: "Acme Corporation International Holdings" },
  server_url: "https://guardrails.acme-corporation.example",
  expires_at: "2026-12-20T10:30:00Z",
};
// A paid month's figures as the service gives them.
function paidCredits(used, available, now = Date.now()) {
  const checked = new Date(now - 5_000);
  return {
    sensor_id: SENSOR,
    server_url: SERVER,
    plan: "paid",
    usage: {
      status: "active",
      checked_at: checked.toISOString(),
      used,
      available,
      allowance: "0",
      reserved: "0",
      starts_at: new Date(Date.UTC(checked.getUTCFullYear(), checked.getUTCMonth(), 1)).toISOString(),
      resets_at: null,
    },
  };
}

async function open(scheme, replies, { height = 900, reducedMotion } = {}) {
  const opened = await openPage(suite, {
    colorScheme: scheme,
    height,
    reducedMotion,
    script: {
      replies: {
        menu_bar_settings: menuBar,
        status: { value: settled() },
        "alerts.list": noAlerts,
        "usage.summary": { value: usageReply(30) },
        "guardrails.summary": { value: guardrailsReply() },
        "rororid.summary": { value: rororidReply() },
        "rororid.configure": { error: "The posture service did not answer." },
        "credits.summary": { value: creditsReply() },
        ...replies,
      },
    },
  });
  await opened.page.waitForFunction(() => document.getElementById("health-title")?.textContent !== "Checking sensor…");
  return opened;
}

const style = (page, selector, property) =>
  page.evaluate(([s, p]) => {
    const node = document.querySelector(s);
    return node ? getComputedStyle(node)[p] : null;
  }, [selector, property]);

// Every shown control inside `root` that sticks out of it (by more than half a pixel).
function outside(page, root) {
  return page.evaluate((r) => {
    const box = document.querySelector(r).getBoundingClientRect();
    return [...document.querySelector(r).querySelectorAll("button, a, input, summary, select, textarea")]
      .filter((n) => n.getClientRects().length > 0 && !n.closest("[hidden]"))
      .filter((n) => {
        const b = n.getBoundingClientRect();
        return b.left < box.left - 0.5 || b.right > box.right + 0.5 || b.width > box.width;
      })
      .map((n) => n.id || n.textContent.trim());
  }, root);
}

// What runs wider than the window (the page itself never does), with its width.
const widerThanWindow = (page) =>
  page.evaluate(() =>
    [
      ["the document", document.documentElement.scrollWidth],
      ["#app", document.getElementById("app").scrollWidth],
    ]
      .filter(([, width]) => width > window.innerWidth)
      .map(([what, width]) => `${what}: ${width} px in a ${window.innerWidth} px window`),
  );

// How far each control's text starts right of its column (its parent's content edge), in
// whole pixels: a disclosure's text lines up with the text around it.
function indents(page, selectors) {
  return page.evaluate((all) =>
    all.map((s) => {
      const node = document.querySelector(s);
      if (node === null || node.getClientRects().length === 0) return [s, "not shown"];
      const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT, { acceptNode: (t) => (t.textContent.trim() ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_SKIP) });
      const range = document.createRange();
      range.selectNodeContents(walker.nextNode());
      const column = node.parentElement;
      const css = getComputedStyle(column);
      const edge = column.getBoundingClientRect().left + parseFloat(css.borderLeftWidth) + parseFloat(css.paddingLeft);
      return [s, Math.round(range.getBoundingClientRect().left - edge)];
    }),
  selectors);
}

// Pairs of horizontal rules inside `root` with nothing drawn between them: a double rule.
function doubleRules(page, root) {
  return page.evaluate((r) => {
    const box = document.querySelector(r);
    const shown = (n) => n.getClientRects().length > 0;
    const name = (n) => n.id || n.className || n.tagName;
    const rules = [];
    for (const n of box.querySelectorAll("*")) {
      if (!shown(n)) continue;
      const css = getComputedStyle(n);
      // Only lines across the box: a framed control has side borders too.
      if (parseFloat(css.borderLeftWidth) > 0 || parseFloat(css.borderRightWidth) > 0) continue;
      const b = n.getBoundingClientRect();
      if (parseFloat(css.borderTopWidth) > 0 && css.borderTopStyle !== "none") rules.push({ y: b.top, who: name(n) });
      if (parseFloat(css.borderBottomWidth) > 0 && css.borderBottomStyle !== "none") rules.push({ y: b.bottom, who: name(n) });
    }
    const drawn = [];
    const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      if (t.textContent.trim() === "") continue;
      const range = document.createRange();
      range.selectNodeContents(t);
      for (const rect of range.getClientRects()) drawn.push([rect.top, rect.bottom]);
    }
    for (const n of box.querySelectorAll("button, input, progress, img, svg")) {
      if (!shown(n)) continue;
      const b = n.getBoundingClientRect();
      drawn.push([b.top, b.bottom]);
    }
    rules.sort((a, b) => a.y - b.y);
    const doubles = [];
    for (let i = 1; i < rules.length; i += 1) {
      const [a, b] = [rules[i - 1], rules[i]];
      if (b.y - a.y < 1) continue;
      if (!drawn.some(([top, bottom]) => bottom > a.y + 0.5 && top < b.y - 0.5)) doubles.push(`${a.who} / ${b.who}: ${Math.round(b.y - a.y)} px apart`);
    }
    return doubles;
  }, root);
}

// A disclosure's turned mark looks the same whether the pointer is on its row or not (no
// hover underline turning with it). The mark is at the row's right end.
async function markUnchangedOnHover(page, row) {
  const b = await page.locator(row).boundingBox();
  const clip = { x: b.x + b.width - 20, y: b.y, width: 20, height: b.height };
  await page.mouse.move(1, 1);
  const still = await page.screenshot({ clip, animations: "disabled" });
  await page.hover(row);
  const hovered = await page.screenshot({ clip, animations: "disabled" });
  await page.mouse.move(1, 1);
  return still.equals(hovered);
}

async function openPopover(page) {
  await page.click("#sensor-status");
  await page.waitForFunction(() => document.getElementById("health-card")?.classList.contains("status-popover") && !document.getElementById("health-card").hidden);
  await page.waitForFunction(creditsSettled);
}

// A rule inside `root` with nothing drawn above it: the first line across the box comes before
// any text or control of the box's flow (a control placed over the box, such as its close
// button, does not count).
function ruleUnderNothing(page, root) {
  return page.evaluate((r) => {
    const box = document.querySelector(r);
    const shown = (n) => n.getClientRects().length > 0;
    const placed = (n) => {
      for (let p = n instanceof Element ? n : n.parentElement; p && p !== box; p = p.parentElement) {
        const position = getComputedStyle(p).position;
        if (position === "absolute" || position === "fixed") return true;
      }
      return false;
    };
    let first = null;
    for (const n of box.querySelectorAll("*")) {
      if (!shown(n)) continue;
      const css = getComputedStyle(n);
      if (parseFloat(css.borderLeftWidth) > 0 || parseFloat(css.borderRightWidth) > 0) continue;
      if (!(parseFloat(css.borderTopWidth) > 0 && css.borderTopStyle !== "none")) continue;
      const y = n.getBoundingClientRect().top;
      if (first === null || y < first.y) first = { y, who: n.id || n.className || n.tagName };
    }
    if (first === null) return [];
    const top = box.getBoundingClientRect().top;
    const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      if (t.textContent.trim() === "" || placed(t)) continue;
      const range = document.createRange();
      range.selectNodeContents(t);
      if ([...range.getClientRects()].some((rect) => rect.height > 0 && rect.bottom <= first.y + 0.5 && rect.top >= top)) return [];
    }
    for (const n of box.querySelectorAll("button, input, progress, img, svg")) {
      if (!shown(n) || placed(n)) continue;
      const b = n.getBoundingClientRect();
      if (b.bottom <= first.y + 0.5 && b.top >= top) return [];
    }
    return [`${first.who}: ${Math.round(first.y - top)} px below the top, nothing above it`];
  }, root);
}

// Names in the accessibility tree that read out a disclosure's "›" mark.
async function namesWithMarks(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  await cdp.detach();
  return nodes.filter((n) => !n.ignored && String(n.name?.value ?? "").includes("›")).map((n) => `${n.role?.value}: ${n.name.value}`);
}

// Width and height of a control, in whole pixels.
const size = (page, selector) =>
  page.$eval(selector, (n) => {
    const r = n.getBoundingClientRect();
    return [Math.round(r.width), Math.round(r.height)];
  });

// Relative luminance and contrast ratio of two sRGB colours ([r, g, b], 0-255).
const luminance = ([r, g, b]) => {
  const c = (v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
  return 0.2126 * c(r) + 0.7152 * c(g) + 0.0722 * c(b);
};
const contrast = (a, b) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};

// Each shown agent image inside `scope` as drawn: its pixels (after its style's filter, over
// its own background where it has one), the colour of the surface it sits on, and whether it
// sits on the Codex image's black square.
function agentImages(page, scope = "body") {
  return page.evaluate(async (scope) => {
    const rgb = (text) => text.match(/[\d.]+/g).slice(0, 4).map(Number);
    const surface = (n) => {
      for (let p = n; p; p = p.parentElement) {
        const c = rgb(getComputedStyle(p).backgroundColor);
        if (c.length < 4 || c[3] > 0) return c.slice(0, 3);
      }
      return [255, 255, 255];
    };
    const out = [];
    for (const img of document.querySelectorAll(`${scope} img.agent-image`)) {
      if (img.getClientRects().length === 0) continue;
      img.loading = "eager";
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 32;
      const ctx = canvas.getContext("2d", { willReadFrequently: true });
      const own = rgb(getComputedStyle(img).backgroundColor);
      const behind = surface(img.parentElement);
      ctx.fillStyle = `rgb(${behind.join(",")})`;
      ctx.fillRect(0, 0, 32, 32);
      if (own.length < 4 || own[3] > 0) {
        ctx.fillStyle = `rgb(${own.slice(0, 3).join(",")})`;
        ctx.fillRect(0, 0, 32, 32);
      }
      const filter = getComputedStyle(img).filter;
      ctx.filter = filter === "none" ? "none" : filter;
      ctx.drawImage(img, 0, 0, 32, 32);
      const mask = document.createElement("canvas");
      mask.width = mask.height = 32;
      const m = mask.getContext("2d", { willReadFrequently: true });
      m.drawImage(img, 0, 0, 32, 32);
      const alpha = m.getImageData(0, 0, 32, 32).data;
      const drawn = ctx.getImageData(0, 0, 32, 32).data;
      const pixels = [];
      for (let i = 0; i < drawn.length; i += 4) if (alpha[i + 3] >= 128 || own.length < 4 || own[3] > 0) pixels.push([drawn[i], drawn[i + 1], drawn[i + 2]]);
      const css = getComputedStyle(img);
      const square = css.backgroundColor === "rgb(0, 0, 0)" && css.borderTopLeftRadius === "5px";
      out.push({ src: img.getAttribute("src"), behind, pixels, square });
    }
    return out;
  }, scope);
}

// The share of an image's drawn pixels that stand at 3:1 or more against the surface: the
// part of the image by which it can be made out.
async function iconContrast(page, scope) {
  return (await agentImages(page, scope)).map(({ src, behind, pixels, square }) => {
    const strong = pixels.filter((p) => contrast(p, behind) >= 3).length;
    return [src.split("/").pop(), Math.round((100 * strong) / pixels.length), square];
  });
}

// The shares of every image in `scope` against each surface its place gives it: at rest,
// under the pointer (each `row` in turn) and, where rows can be chosen, chosen.
async function iconsInEveryState(page, scope, { row, choose = false } = {}) {
  await page.mouse.move(0, 0);
  const seen = (await iconContrast(page, scope)).map((icon) => ["at rest", ...icon]);
  if (row === undefined) return seen;
  const rows = page.locator(`${scope} ${row}`);
  for (let i = 0; i < (await rows.count()); i += 1) {
    await rows.nth(i).hover();
    seen.push(...(await iconContrast(page, `${scope} ${row}:hover`)).map((icon) => ["hovered", ...icon]));
    if (!choose) continue;
    await rows.nth(i).click();
    seen.push(...(await iconContrast(page, `${scope} ${row}[aria-pressed="true"]`)).map((icon) => ["chosen", ...icon]));
  }
  await page.mouse.move(0, 0);
  return seen;
}

for (const scheme of SCHEMES) for (const [group, what] of Object.entries(GROUPS)) {
  describePart(`${scheme}_${group}`, `the page in the ${scheme} scheme: ${what}`, () => {
    // Only this part's tests are declared.
    const test = (part, name, body) => {
      if (part === group) it(name, body);
    };
    test("status", "welcome: two choice cards side by side, a sign-in pair of equal buttons, nothing past the window; the local runtime view", async () => {
      const { page, problems, close } = await open(scheme, {
        status: { value: { enrolled: false, running: true, service: "running" } },
        "local-runtime.check": { value: { docker_ready: false, docker_action: "install" } },
        "local-runtime.docker-setup": { hold: true },
      });
      await page.waitForFunction(() => document.getElementById("setup-choices")?.hidden === false);
      const cards = await page.$$eval(".setup-option", (all) => all.map((n) => n.getBoundingClientRect()).map((r) => ({ top: Math.round(r.top), width: Math.round(r.width) })));
      assert.equal(cards.length, 2);
      assert.equal(cards[0].top, cards[1].top);
      assert.equal(cards[0].width, cards[1].width);
      assert.equal(await style(page, ".setup-option h2", "fontSize"), "16px");
      // Each heading row: a 34 px tile beside the title, accent on the free choice, muted on the other.
      const tiles = await page.$$eval(".setup-option-head", (rows) =>
        rows.map((row) => {
          const tile = row.querySelector(".choice-icon");
          const t = tile.getBoundingClientRect();
          const title = row.querySelector("h2").getBoundingClientRect();
          const drawing = tile.querySelector("svg").getBoundingClientRect();
          const css = getComputedStyle(tile);
          return {
            size: [Math.round(t.width), Math.round(t.height), Math.round(drawing.width)],
            beside: t.right <= title.left && Math.abs(t.top + t.height / 2 - (title.top + title.height / 2)) < 2,
            row: row.getBoundingClientRect().height >= 42,
            background: css.backgroundColor,
            ink: getComputedStyle(tile.querySelector("path")).stroke,
          };
        }),
      );
      assert.deepEqual(
        tiles.map((t) => ({ size: t.size, beside: t.beside, row: t.row })),
        [0, 1].map(() => ({ size: [34, 34, 21], beside: true, row: true })),
      );
      assert.deepEqual(
        tiles.map((t) => [t.background, t.ink]),
        [
          [await tokenColor(page, "--info-bg"), await tokenColor(page, "--accent")],
          [await tokenColor(page, "--surface-2"), await tokenColor(page, "--muted")],
        ],
      );
      assert.deepEqual(
        [await style(page, "#data-use", "fontSize"), await style(page, "#data-use", "color"), await style(page, "#data-use", "textDecorationLine")],
        ["11px", await tokenColor(page, "--accent"), "underline"],
      );
      // The sign-in pair: two columns 8 px apart, both buttons as high as the taller one.
      const pair = await page.$$eval(".setup-option .buttons button", (all) => all.map((n) => n.getBoundingClientRect()).map((r) => ({ top: Math.round(r.top), height: Math.round(r.height), left: Math.round(r.left), right: Math.round(r.right) })));
      assert.equal(pair.length, 2);
      assert.deepEqual([pair[0].top, pair[0].height], [pair[1].top, pair[1].height]);
      assert.equal(pair[1].left - pair[0].right, 8);
      // Both cards' texts end on one line (each at least 54 px high), and so do their actions:
      // the sign-in pair stays as high as the other card's single button.
      const texts = await page.$$eval(".setup-option > p", (all) => all.map((n) => [Math.round(n.getBoundingClientRect().bottom), getComputedStyle(n).minHeight]));
      assert.deepEqual(texts, [0, 1].map(() => [texts[0][0], "54px"]));
      const actions = await page.$$eval("#setup-google-signin, #continue-free, #choose-organization", (all) =>
        all.map((n) => {
          const r = n.getBoundingClientRect();
          return [n.id, Math.round(r.bottom), Math.round(r.height)];
        }),
      );
      const end = actions.find(([id]) => id === "choose-organization")[1];
      assert.deepEqual(actions, [
        ["setup-google-signin", end, 48],
        ["continue-free", end, 48],
        ["choose-organization", end, 48],
      ]);
      assert.deepEqual(await widerThanWindow(page), []);
      assert.deepEqual(await outside(page, ".setup-options"), []);
      await screenshot(page, shots, `look-welcome-${scheme}.png`);

      // The organization card: the link field at the control height with its button 8 px to its right.
      await page.click("#choose-organization");
      await page.waitForFunction(() => document.getElementById("connect-card")?.hidden === false);
      const entry = await page.evaluate(() => {
        const field = document.getElementById("enrollment-link").getBoundingClientRect();
        const button = document.getElementById("connect-link").getBoundingClientRect();
        const height = getComputedStyle(document.documentElement).getPropertyValue("--control-height").trim();
        return { height: `${Math.round(field.height)}px` === height, gap: Math.round(button.left - field.right), middle: Math.abs(field.top + field.height / 2 - (button.top + button.height / 2)) < 1 };
      });
      assert.deepEqual(entry, { height: true, gap: 8, middle: true });
      // Certificate options, open: an 11 px column 6 px apart with a file field of at least 28 px.
      await page.click("#certificate-options > summary");
      const certificate = await page.$eval("#certificate-options", (n) => {
        const css = getComputedStyle(n);
        return { column: [css.flexDirection, css.rowGap, css.fontSize], field: document.getElementById("enrollment-ca").getBoundingClientRect().height >= 28 };
      });
      assert.deepEqual(certificate, { column: ["column", "6px", "11px"], field: true });
      assert.deepEqual(await outside(page, "#connection-options"), []);
      assert.deepEqual(await widerThanWindow(page), []);
      await screenshot(page, shots, `look-connect-${scheme}.png`);

      // The local runtime view while Docker is set up: no empty row between the text and the steps.
      await page.click("#choose-local-runtime");
      await page.waitForFunction(() => document.getElementById("local-progress")?.hidden === false);
      const gap = await page.evaluate(() => {
        const list = document.getElementById("local-progress");
        let before = list.previousElementSibling;
        while (before && before.getClientRects().length === 0) before = before.previousElementSibling;
        return { before: before.textContent.slice(0, 30), gap: Math.round(list.getBoundingClientRect().top - before.getBoundingClientRect().bottom) };
      });
      assert.deepEqual(gap, { before: "Halvenor will download and ins", gap: 16 });
      await screenshot(page, shots, `look-local-runtime-docker-${scheme}.png`);
      assert.deepEqual(problems, []);
      await close();
    });

    test("panels", "free connection: usage sizes, the popover keeps the sign-in and proxy rows inside", async () => {
      const { page, problems, close } = await open(scheme, { status: { value: freeStatus() } });
      await page.waitForFunction(() => document.getElementById("usage-content")?.hidden === false);
      assert.equal(await style(page, ".usage-chart", "height"), "76px");
      assert.equal(await style(page, ".usage-metric strong", "fontSize"), "18px");
      assert.equal(await style(page, ".usage-panel .panel-heading h2", "fontSize"), "19px");
      // The period switch is built like the page tabs: the pressed one on the thumb.
      assert.equal(await style(page, '.usage-period button[aria-pressed="true"]', "backgroundColor"), await tokenColor(page, "--thumb"));
      assert.equal(await style(page, '.usage-period button[aria-pressed="false"]', "backgroundColor"), "rgba(0, 0, 0, 0)");
      assert.deepEqual(await widerThanWindow(page), []);
      await screenshot(page, shots, `look-free-${scheme}.png`);

      // A day's tooltip: one block per application under a rule, its model lines indented 13 px.
      await page.focus("#usage-chart .usage-bar:nth-child(2)");
      await page.waitForFunction(() => document.getElementById("usage-tooltip")?.hidden === false);
      const blocks = await page.$$eval("#usage-tooltip > .usage-application", (all) =>
        all.map((n) => {
          const head = n.querySelector(".usage-tip-app").getBoundingClientRect();
          const model = n.querySelector(".usage-tip-model > span").getBoundingClientRect();
          const css = getComputedStyle(n);
          return { rule: `${css.borderTopWidth} ${css.borderTopColor}`, indent: Math.round(model.left - head.left), spread: Math.round(n.getBoundingClientRect().right - n.querySelector(".usage-tip-value").getBoundingClientRect().right) };
        }),
      );
      const rule = `1px ${await tokenColor(page, "--border")}`;
      assert.deepEqual(blocks, [
        { rule, indent: 13, spread: 0 },
        { rule, indent: 13, spread: 0 },
      ]);
      await screenshot(page, shots, `look-usage-tooltip-${scheme}.png`);
      await page.keyboard.press("Escape");

      await openPopover(page);
      await page.waitForFunction(() => document.getElementById("google-connection")?.hidden === false && document.getElementById("proxy-row")?.hidden === false);
      assert.deepEqual(await outside(page, "#health-card"), []);
      // The disclosure-styled proxy button has no box; the summary is cut to one line.
      assert.equal(await style(page, "#proxy-settings", "backgroundColor"), "rgba(0, 0, 0, 0)");
      assert.equal(await style(page, "#proxy-settings", "color"), await tokenColor(page, "--muted"));
      const summary = await page.$eval("#proxy-summary", (n) => ({ one: n.getBoundingClientRect().height <= 20, cut: n.scrollWidth > n.clientWidth }));
      assert.deepEqual(summary, { one: true, cut: true });
      const column = ["#free-plan-toggle", "#sensor-details > summary", "#proxy-settings"];
      assert.deepEqual(await indents(page, column), column.map((s) => [s, 0]));
      assert.deepEqual(await doubleRules(page, "#health-card"), []);
      assert.deepEqual(await namesWithMarks(page), []);
      await screenshot(page, shots, `look-free-popover-${scheme}.png`);
      await page.click("#free-plan-toggle");
      await page.waitForFunction(() => document.getElementById("free-plan-details")?.hidden === false);
      assert.equal(await markUnchangedOnHover(page, "#free-plan-toggle"), true, "the turned mark of #free-plan-toggle changes under the pointer");
      assert.deepEqual(problems, []);
      await close();
    });

    test("panels", "organization: the usage panel and the popover, one rule after the credit block, disclosure marks unchanged on hover", async () => {
      const { page, problems, close } = await open(scheme, {});
      await page.waitForFunction(() => document.getElementById("usage-content")?.hidden === false);
      assert.deepEqual(await widerThanWindow(page), []);
      await screenshot(page, shots, `look-organization-${scheme}.png`);

      // The compact popover: the credit block, then one rule above "Sensor details".
      await openPopover(page);
      await page.waitForFunction(() => document.getElementById("free-plan")?.hidden === false && document.getElementById("free-plan-data")?.hidden === false);
      assert.equal(await page.evaluate(() => document.getElementById("health-card").classList.contains("compact-status")), true);
      assert.deepEqual(await doubleRules(page, "#health-card"), []);
      assert.deepEqual(await namesWithMarks(page), []);
      await screenshot(page, shots, `look-organization-popover-${scheme}.png`);
      await page.evaluate(() => (document.getElementById("sensor-details").open = true));
      assert.equal(await markUnchangedOnHover(page, "#sensor-details > summary"), true, "the turned mark of #sensor-details > summary changes under the pointer");
      await page.hover("#sensor-details > summary");
      await screenshot(page, shots, `look-organization-details-hover-${scheme}.png`);

      // With an agent that opted out of telemetry the popover keeps its headline: one rule
      // stands between the credit block and the status.
      await page.evaluate(() => (document.getElementById("sensor-details").open = false));
      await page.evaluate((s) => window.__standIn.setReply("status", { value: s }), settled({ telemetry: { ...status().telemetry, codex_opted_out: true } }));
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await page.waitForFunction(() => !document.getElementById("health-card").classList.contains("compact-status"));
      const between = await page.evaluate(() => {
        const credit = document.getElementById("free-plan").getBoundingClientRect();
        const summary = document.querySelector("#health-card .health-summary");
        return { rule: getComputedStyle(summary).borderTopWidth, below: summary.getBoundingClientRect().top >= credit.bottom };
      });
      assert.deepEqual(between, { rule: "1px", below: true });
      assert.deepEqual(await doubleRules(page, "#health-card"), []);
      await screenshot(page, shots, `look-organization-full-popover-${scheme}.png`);
      assert.deepEqual(problems, []);
      await close();
    });

    test("status", "connection lost: the error box is readable, scrolls past 110 px, and the popover scrolls at the window's limit", async () => {
      const { page, problems, close } = await open(scheme, { status: { value: lostStatus() } }, { height: 420 });
      await openPopover(page);
      await page.evaluate(() => (document.getElementById("sensor-details").open = true));
      const box = await page.$eval("#health-error", (n) => ({
        height: n.getBoundingClientRect().height,
        client: n.clientHeight,
        scroll: n.scrollHeight,
        overflow: getComputedStyle(n).overflowY,
      }));
      assert.ok(box.height >= 109 && box.height <= 111, `error box ${box.height} px high`);
      assert.ok(box.scroll > box.client, "the long error scrolls inside its box");
      assert.equal(box.overflow, "auto");
      const popover = await page.$eval("#health-card", (n) => {
        const r = n.getBoundingClientRect();
        return { bottom: r.bottom, window: window.innerHeight, scrolls: n.scrollHeight > n.clientHeight, overflow: getComputedStyle(n).overflowY };
      });
      assert.ok(popover.bottom <= popover.window - 12 + 0.5, `popover ends at ${popover.bottom} of ${popover.window}`);
      assert.equal(popover.scrolls, true);
      assert.equal(popover.overflow, "auto");
      // Facts of a lost connection: the unreachable value in the warning colour.
      assert.equal(await style(page, "#sensor-facts dd.warning", "color"), await tokenColor(page, "--warning"));
      assert.equal(await page.textContent("#health-title"), "Server connection lost");
      await page.$eval("#health-error", (n) => n.scrollIntoView({ block: "center" }));
      await screenshot(page, shots, `look-connection-lost-${scheme}.png`);

      // A short error keeps its own height instead of being squashed by its neighbours.
      await page.evaluate((s) => window.__standIn.setReply("status", { value: s }), lostStatus("[Errno 111] Connection refused"));
      await page.click("#retry");
      await page.waitForFunction(() => !document.getElementById("health-error").textContent.includes("attempt"));
      const short = await page.$eval("#health-error", (n) => ({ client: n.clientHeight, scroll: n.scrollHeight }));
      assert.equal(short.scroll, short.client);
      assert.ok(short.client >= 15, `short error box ${short.client} px high`);

      // An address with neither a hyphen nor a space wraps inside the box instead of running
      // past its edge into a sideways scroll.
      const address = "Heartbeat failed: https://acme.example/api/v1/sensors/0b6f5a0e2f7c4d3e9a520c3f9f4c1a11/heartbeat?attempt=3";
      await page.evaluate((s) => window.__standIn.setReply("status", { value: s }), lostStatus(address));
      await page.click("#retry");
      await page.waitForFunction(() => document.getElementById("health-error").textContent.includes("heartbeat?attempt=3"));
      const wrapped = await page.$eval("#health-error", (n) => ({ sideways: n.scrollWidth > n.clientWidth, lines: Math.round((n.clientHeight - 16) / 15) }));
      assert.equal(wrapped.sideways, false, "the address runs past the error box");
      assert.ok(wrapped.lines >= 2, `the address takes ${wrapped.lines} line(s)`);
      await page.$eval("#health-error", (n) => n.scrollIntoView({ block: "center" }));
      await screenshot(page, shots, `look-connection-lost-address-${scheme}.png`);
      assert.deepEqual(problems, []);
      await close();
    });

    test("panels", "guardrails: metric colours, the selected agent row, nothing past the panel; a denied check's fonts", async () => {
      const scope = "c".repeat(64);
      const id = "0f8fad5b-d9cb-469f-a165-70867728950e";
      const echo = { supported: true, sensor_id: SENSOR, server_url: SERVER, scope };
      const review = { id, label: null, note: null, reviewed_at: null };
      const item = { ...review, created_at: "2026-12-12T15:30:00Z", product: "codex-cli", hook_event: "PreToolUse", mode: "shadow" };
      const actions = [
        { command: { text: "rm -rf build/", cwd: "/home/u/project", exit_code: 1 }, text: { kind: "prompt", text: "Clean the build folder, please." } },
        { tool: { name: "Bash", input: { cmd: "ls", args: ["-l"] } }, file: { path: "/home/u/project/.env", op: "read" }, truncated: true },
      ];
      const { page, problems, close } = await open(scheme, {
        "guardrails.denials": { value: { ...echo, items: [item], next_cursor: "" } },
        "guardrails.check": { value: { ...echo, ...review, actions, reason: "Deletes files.", returned_decision: "allow" } },
      });
      await page.click("#guardrails-tab");
      await page.waitForFunction(() => document.getElementById("guardrails-data")?.hidden === false);
      assert.equal(await style(page, ".metric-allow strong", "color"), await tokenColor(page, "--success"));
      assert.equal(await style(page, ".metric-deny strong", "color"), await tokenColor(page, "--danger"));
      assert.equal(await style(page, ".metric-ask strong", "color"), await tokenColor(page, "--warning"));
      assert.equal(await style(page, "#guardrails-deny", "backgroundColor"), "rgba(0, 0, 0, 0)");
      const selected = '.agent-row[aria-pressed="true"]';
      assert.equal(await style(page, selected, "backgroundColor"), await tokenColor(page, "--info-bg"));
      assert.match(await style(page, selected, "boxShadow"), /inset$|inset /);
      assert.ok((await style(page, selected, "boxShadow")).startsWith(await tokenColor(page, "--accent")));
      assert.equal(await style(page, '.installation-badge[data-tone="success"]', "color"), await tokenColor(page, "--success-text"));
      assert.deepEqual(await outside(page, "#guardrails-page"), []);
      assert.deepEqual(await widerThanWindow(page), []);
      // Every agent image can be made out on its surface: at least a tenth of what it draws
      // (its outline, its glyph or its frame) stands at 3:1 or more.
      const icons = await iconContrast(page);
      assert.ok(icons.length >= 8, `${icons.length} agent images shown`);
      assert.deepEqual(icons.filter(([, share]) => share < 10), []);
      await screenshot(page, shots, `look-guardrails-${scheme}.png`);

      // A denied check: what the user or the agent wrote in the text font; commands, paths
      // and JSON in the code font.
      await openFirstDeniedCheck(page);
      await page.evaluate(() => {
        for (const d of document.querySelectorAll("#denials-detail details")) d.open = d.querySelector(".denial-request") !== null;
      });
      const fonts = await page.$$eval(".denial-request dd", (all) =>
        all.map((dd) => [dd.previousElementSibling.textContent, /mono/i.test(getComputedStyle(dd).fontFamily) ? "code" : "text"]),
      );
      assert.deepEqual(fonts, [
        ["Command", "code"],
        ["Working directory", "code"],
        ["Exit code", "code"],
        ["Prompt", "text"],
        ["Tool", "code"],
        ["Input", "code"],
        ["File", "code"],
        ["Operation", "code"],
        ["Capture note", "text"],
      ]);
      const shown = "#denials-detail > details:not(.denials-note)";
      const disclosures = [`${shown} > summary`, `${shown} > details > summary`, `${shown} > details > details > summary`];
      assert.deepEqual(await indents(page, disclosures), disclosures.map((s) => [s, 0]));
      // Every block that scrolls is reached by the keyboard and named.
      const blocks = await page.$$eval("#denials-detail pre", (all) =>
        all.filter((n) => getComputedStyle(n).overflowY === "auto").map((n) => [n.tabIndex, n.getAttribute("role"), n.getAttribute("aria-label") ?? ""]),
      );
      assert.deepEqual(blocks, [
        [0, "region", "Raw request"],
        [0, "region", "Prior request context"],
        [0, "region", "Policy and decision"],
        [0, "region", "Assessment"],
      ]);
      await page.$eval(".denial-request", (n) => n.scrollIntoView({ block: "start" }));
      await screenshot(page, shots, `look-denied-check-${scheme}.png`);
      assert.deepEqual(problems, []);
      await close();
    });

    test("panels", "posture: unboxed section tabs, the selected one underlined; the symbol, checks card and coverage mark sizes", async () => {
      const { page, problems, close } = await open(scheme, {});
      await page.click("#rororid-tab");
      await page.waitForFunction(() => document.getElementById("rororid-content")?.hidden === false);
      const tab = '.rororid-nav [aria-selected="true"]';
      assert.equal(await style(page, tab, "backgroundColor"), "rgba(0, 0, 0, 0)");
      assert.equal(await style(page, tab, "color"), await tokenColor(page, "--accent"));
      assert.equal(await style(page, tab, "borderBottomColor"), await tokenColor(page, "--accent"));
      assert.equal(await style(page, tab, "borderBottomWidth"), "2px");
      assert.equal(await style(page, '.rororid-nav [aria-selected="false"]', "borderBottomColor"), "rgba(0, 0, 0, 0)");
      assert.equal(await style(page, ".rororid-warning", "color"), await tokenColor(page, "--warning"));
      assert.deepEqual(await outside(page, "#rororid-page"), []);
      assert.deepEqual(await widerThanWindow(page), []);
      // The group symbols: each group a line drawing of its own (stroked, unfilled, not a
      // framed box), in the muted colour; 14 px on the overview cards, 17 px of stroke 1.7 in
      // a row's 28 px box.
      const muted = await tokenColor(page, "--muted");
      const drawings = (selector) =>
        page.$$eval(selector, (all) =>
          all.map((n) => {
            const drawing = n.querySelector("svg");
            const css = drawing ? getComputedStyle(drawing) : {};
            const strokes = drawing ? [...drawing.querySelectorAll("path")].map((p) => p.getAttribute("d")) : [];
            return {
              box: Math.round(n.getBoundingClientRect().width),
              size: drawing ? [Math.round(drawing.getBoundingClientRect().width), Math.round(drawing.getBoundingClientRect().height)] : null,
              ink: [css.stroke, css.fill, css.strokeWidth, css.strokeLinecap],
              frame: getComputedStyle(n).borderTopWidth,
              lines: strokes.length > 1,
              shape: strokes.join(" "),
            };
          }),
        );
      const cards = await drawings(".group-card .group-symbol");
      assert.deepEqual(
        cards.map(({ shape, ...look }) => look),
        [0, 1, 2].map(() => ({ box: 14, size: [14, 14], ink: [muted, "none", "2px", "round"], frame: "0px", lines: true })),
      );
      assert.equal(new Set(cards.map((c) => c.shape)).size, 3);
      const [row] = await drawings(".rororid-row .rororid-symbol");
      assert.deepEqual(row, { ...row, box: 28, size: [17, 17], ink: [muted, "none", "1.7px", "round"], frame: "1px", lines: true });
      // A row draws the same symbol as its group's card.
      assert.equal(row.shape, cards[1].shape);
      // The automatic checks card: the state as muted text, not a pill; its sizes.
      const state = await page.$eval(".rororid-check-state", (n) => {
        const css = getComputedStyle(n);
        return [css.fontSize, css.color, css.backgroundColor];
      });
      assert.deepEqual(state, ["10px", muted, "rgba(0, 0, 0, 0)"]);
      assert.equal(await style(page, "#rororid-check-toggle", "fontSize"), "11px");
      // The credit details block is 10 px throughout, its summary too, which starts on the
      // block's edge.
      assert.equal(await style(page, ".rororid-credit-details", "fontSize"), "10px");
      assert.equal(await style(page, ".rororid-credit-details > summary", "fontSize"), "10px");
      assert.deepEqual(await indents(page, [".rororid-credit-details > summary"]), [[".rororid-credit-details > summary", 0]]);
      await page.click("#rororid-check-toggle");
      await page.waitForFunction(() => document.getElementById("rororid-check-message")?.hidden === false);
      assert.deepEqual([await style(page, "#rororid-check-message", "fontSize"), await style(page, "#rororid-check-message", "color")], ["11px", muted]);
      // The collection card: "Details" and a 16 px mark at the far right that turns when open.
      const mark = () =>
        page.$eval(".rororid-coverage", (card) => {
          const summary = card.querySelector("summary").getBoundingClientRect();
          const m = card.querySelector(".disclosure-mark");
          const b = m.getBoundingClientRect();
          return { size: [Math.round(b.width), Math.round(b.height)], right: Math.round(summary.right - b.right), transform: getComputedStyle(m).transform, text: card.querySelector(".rororid-coverage-toggle").textContent };
        });
      const closed = await mark();
      assert.deepEqual(closed, { size: [16, 16], right: 0, transform: "none", text: "Details ›" });
      await page.click(".rororid-coverage > summary");
      await page.waitForFunction(() => getComputedStyle(document.querySelector(".rororid-coverage .disclosure-mark")).transform === "matrix(0, 1, -1, 0, 0, 0)");
      await page.$eval(".rororid-coverage", (n) => n.scrollIntoView({ block: "end" }));
      assert.deepEqual(await namesWithMarks(page), []);
      await screenshot(page, shots, `look-posture-${scheme}.png`);

      // The detail dialog: the state pill is centred on the line it opens.
      await page.click(".rororid-overview .rororid-row");
      await page.waitForFunction(() => document.getElementById("rororid-detail")?.open);
      const pill = await page.$eval(".asset-detail > p:first-child", (line) => {
        const badge = line.querySelector(".rororid-badge").getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(line.lastChild);
        const text = range.getBoundingClientRect();
        return { words: line.lastChild.textContent, offset: Math.abs((badge.top + badge.bottom) / 2 - (text.top + text.bottom) / 2) };
      });
      assert.equal(pill.words, "Assessment: Complete");
      assert.ok(pill.offset <= 1, `the pill's middle is ${pill.offset} px off its line's`);
      assert.deepEqual(await size(page, "#rororid-detail .close-button"), [32, 32]);
      await screenshot(page, shots, `look-posture-dialog-${scheme}.png`);
      assert.deepEqual(problems, []);
      await close();
    });

    test("panels", "agent images: each can be made out on every surface of every place it is drawn; the Codex image on its black square only among the detected agents and in a denied check", async () => {
      // One reported product for each image of the catalogue, the guardrail agents' own ids
      // among them.
      const products = ["codex-cli", "claude-code", "gemini-cli", "github-copilot", "cursor", "antigravity", "opencode", "hermes-agent", "aider", "windsurf", "workbuddy"];
      assert.deepEqual(new Set(products.map((p) => AGENT_ICONS.get(p))), new Set(AGENT_ICONS.values()));
      const scope = "d".repeat(64);
      const echo = { supported: true, sensor_id: SENSOR, server_url: SERVER, scope };
      const checkId = (i) => `0f8fad5b-d9cb-469f-a165-${String(i).padStart(12, "0")}`;
      const review = (i) => ({ id: checkId(i), label: null, note: null, reviewed_at: null });
      const base = settled();
      const { page, problems, close } = await open(
        scheme,
        {
          // Every coding tool the usage heading can show is detected.
          status: {
            value: {
              ...base,
              telemetry: { ...base.telemetry, workbuddy_available: true },
              hooks: { ...base.hooks, hermes: { available: true, installed: true, current: true } },
            },
          },
          "rororid.summary": {
            value: rororidReply({
              groups: {
                apps: { items: products.map((product, i) => asset(`p${i}`, { name: product, product, kind: "app", attention: i < 3 })), total: products.length, truncated: false },
                components: { items: [], total: 0, truncated: false },
                skills: { items: [], total: 0, truncated: false },
              },
            }),
          },
          "guardrails.denials": {
            value: { ...echo, items: products.map((product, i) => ({ ...review(i), created_at: "2026-12-12T15:30:00Z", product, hook_event: "PreToolUse", mode: "shadow" })), next_cursor: "" },
          },
        },
        // Hover and choice take their colours at once.
        { reducedMotion: "reduce" },
      );
      const seen = [];
      const note = (place, icons) => seen.push(...icons.map(([state, file, share, square]) => ({ place, state, file, share, square })));

      await page.waitForFunction(() => document.querySelectorAll("#usage-tools .usage-tool").length === 4);
      note("detected agents", await iconsInEveryState(page, "#usage-tools", { row: ".usage-tool" }));
      await screenshot(page, shots, `look-agent-images-usage-${scheme}.png`);

      await page.click("#guardrails-tab");
      await page.waitForFunction(() => document.getElementById("guardrails-data")?.hidden === false);
      note("guardrail agent list", await iconsInEveryState(page, ".agent-list", { row: ".agent-row", choose: true }));

      // Every product's denied check, opened in turn.
      await page.click("#guardrails-deny");
      await page.waitForFunction((n) => document.querySelectorAll("#denials-list .guardrail-denial-row").length === n, products.length);
      for (let i = 0; i < products.length; i += 1) {
        await page.evaluate((r) => window.__standIn.setReply("guardrails.check", { value: r }), { ...echo, ...review(i), actions: [], reason: "Deletes files.", returned_decision: "allow" });
        await page.locator("#denials-list .guardrail-denial-row").nth(i).click();
        await page.waitForFunction(() => document.getElementById("denials-detail")?.hidden === false);
        note("denied check", await iconsInEveryState(page, "#denials-detail .check-icon"));
        await page.getByRole("button", { name: "‹ Back to checks" }).click();
        await page.waitForFunction(() => document.querySelector("#denials-list .guardrail-denial-row")?.getClientRects().length > 0);
      }

      // The posture overview's attention rows, then the whole apps list, page by page.
      await page.click("#rororid-tab");
      await page.waitForFunction(() => document.getElementById("rororid-content")?.hidden === false);
      note("posture list", await iconsInEveryState(page, ".rororid-overview", { row: ".rororid-row" }));
      await page.click('.rororid-nav [data-page="apps"]');
      const next = page.getByRole("button", { name: "Next asset page" });
      for (;;) {
        await page.waitForFunction(() => document.querySelector(".rororid-group .asset-list .rororid-row")?.getClientRects().length > 0);
        note("posture list", await iconsInEveryState(page, ".rororid-group .asset-list", { row: ".rororid-row" }));
        if (await next.isDisabled()) break;
        await screenshot(page, shots, `look-agent-images-posture-${scheme}.png`);
        const first = await page.$eval(".rororid-group .asset-list .rororid-row", (n) => n.textContent);
        await next.click();
        await page.waitForFunction((f) => document.querySelector(".rororid-group .asset-list .rororid-row")?.textContent !== f, first);
      }

      const images = (place) => new Set(seen.filter((s) => s.place === place).map((s) => s.file)).size;
      assert.deepEqual(
        ["detected agents", "guardrail agent list", "denied check", "posture list"].map((place) => [place, images(place)]),
        [
          ["detected agents", 4],
          ["guardrail agent list", 8],
          ["denied check", products.length],
          ["posture list", products.length],
        ],
      );
      assert.deepEqual(seen.filter((s) => s.share < 10).map((s) => `${s.place}, ${s.state}: ${s.file} ${s.share}%`), []);
      const squares = new Set(seen.filter((s) => s.square).map((s) => `${s.place}: ${s.file}`));
      assert.deepEqual([...squares], ["detected agents: codex.png", "denied check: codex.png"]);
      assert.deepEqual(problems, []);
      await close();
    });

    test("status", "alerts: the inbox button in the danger style and the alert dialog inside the window", async () => {
      const scope = "ab".repeat(32);
      const later = new Date(Date.now() + 86_400_000).toISOString();
      const { page, problems, close } = await open(scheme, {
        "alerts.list": {
          value: {
            server_url: SERVER + "/",
            sensor_id: SENSOR,
            scope,
            items: [
              {
                id: "11111111-1111-4111-8111-111111111111",
                title: "Update the sensor on this device",
                message: "Your security team asks for the newest sensor.\nRun the command below.",
                created_at: "2026-12-12T10:00:00Z",
                expires_at: later,
                command: "sudo upgrade-sensor --channel stable --with-a-rather-long-argument-list",
                installed_version: "1.0",
                required_version: "1.2",
                sender_name: "Sec team",
              },
            ],
          },
        },
        "alerts.received": { value: { items: [] } },
      });
      await page.waitForFunction(() => document.getElementById("endpoint-alert")?.open);
      assert.equal(await style(page, "#open-alerts", "backgroundColor"), await tokenColor(page, "--red"));
      assert.equal(await style(page, "#open-alerts", "color"), "rgb(255, 255, 255)");
      const dialog = await page.$eval("#endpoint-alert", (n) => {
        const r = n.getBoundingClientRect();
        return { inside: r.left >= 16 && r.right <= window.innerWidth - 16 && r.bottom <= window.innerHeight - 16, border: getComputedStyle(n).borderTopColor };
      });
      assert.equal(dialog.inside, true);
      assert.equal(dialog.border, scheme === "dark" ? "rgb(39, 57, 92)" : "rgb(228, 231, 236)");
      assert.equal(await style(page, "#alert-command", "whiteSpace"), "pre");
      // The versions as two label-value pairs around an arrow; the copy button in the command's heading row.
      const versions = await page.evaluate(() => {
        const pairs = [...document.querySelectorAll("#alert-versions .alert-version")].map((n) => n.getBoundingClientRect());
        const arrow = document.querySelector(".alert-version-arrow").getBoundingClientRect();
        const value = getComputedStyle(document.getElementById("alert-required-version"));
        return {
          text: [...document.querySelectorAll("#alert-versions .alert-version")].map((n) => n.textContent),
          order: pairs[0].right < arrow.left && arrow.right < pairs[1].left,
          gap: Math.round(arrow.left - pairs[0].right),
          value: [value.fontSize, value.fontFamily.includes("mono") || value.fontFamily.includes("Mono")],
          label: getComputedStyle(document.querySelector(".alert-version-label")).color,
        };
      });
      assert.deepEqual(versions, { text: ["Installed 1.0", "Required 1.2"], order: true, gap: 16, value: ["14px", true], label: await tokenColor(page, "--muted") });
      const head = await page.evaluate(() => {
        const title = document.getElementById("alert-command-title").getBoundingClientRect();
        const copy = document.getElementById("copy-alert-command").getBoundingClientRect();
        const block = document.getElementById("alert-command").getBoundingClientRect();
        return { height: Math.round(copy.height), sameRow: copy.top < title.bottom && copy.bottom > title.top, right: Math.round(block.right - copy.right), above: copy.bottom <= block.top };
      });
      assert.deepEqual(head, { height: 24, sameRow: true, right: 0, above: true });
      // The command scrolls inside its block: the keyboard reaches it, and it is named.
      assert.equal(await page.getByRole("region", { name: "Upgrade command" }).evaluate((n) => [n.id, n.tabIndex].join(" ")), "alert-command 0");
      assert.deepEqual(await outside(page, "#endpoint-alert"), []);
      await screenshot(page, shots, `look-alerts-${scheme}.png`);
      assert.deepEqual(problems, []);
      await close();
    });

    test("status", "settings and proxy dialogs", async () => {
      const { page, problems, close } = await open(scheme, { status: { value: freeStatus() }, "proxy.status": { value: { mode: "manual", url: "http://proxy.example.com:8080", bypass: [], username: "", password_saved: false } } });
      await page.click("#change-connection");
      await page.waitForFunction(() => document.getElementById("connection-dialog")?.open);
      assert.deepEqual(await outside(page, "#connection-dialog"), []);
      await screenshot(page, shots, `look-settings-${scheme}.png`);
      await page.click("#cancel-change");
      await openPopover(page);
      await page.click("#proxy-settings");
      await page.waitForFunction(() => document.getElementById("proxy-dialog")?.open);
      assert.deepEqual(await outside(page, "#proxy-dialog"), []);
      await screenshot(page, shots, `look-proxy-${scheme}.png`);
      assert.deepEqual(problems, []);
      await close();
    });

    test("status", "device simulation: the running state in the accent, the footer button underlined, facts in two columns", async () => {
      const running = { enabled: true, state: "running", configured: true, destination: "https://simulation.test.example/a/rather/long/destination/path", enrolled: 100, records_sent: 1234, errors: 0 };
      const { page, problems, close } = await open(scheme, { "simulation.status": { value: running } });
      await page.waitForSelector("#show-simulation");
      await page.waitForFunction(() => document.getElementById("show-simulation").classList.contains("simulation-running"));
      const underline = await page.$eval("#show-simulation", (n) => {
        const css = getComputedStyle(n);
        return [css.textDecorationLine, css.textDecorationThickness, css.textUnderlineOffset];
      });
      assert.deepEqual(underline, ["underline", "2px", "4px"]);
      await page.click("#show-simulation");
      await page.waitForFunction(() => document.getElementById("simulation-title")?.closest("dialog").open);
      const look = await page.evaluate(() => {
        const badge = getComputedStyle(document.querySelector(".simulation-badge"));
        const close = document.getElementById("simulation-dismiss").getBoundingClientRect();
        const dialog = document.getElementById("simulation-title").closest("dialog").getBoundingClientRect();
        const label = document.querySelector(".simulation-facts dt").getBoundingClientRect();
        const value = document.querySelector(".simulation-facts dd").getBoundingClientRect();
        const state = getComputedStyle(document.getElementById("simulation-state"));
        return {
          badge: [badge.borderTopLeftRadius, badge.borderTopColor, badge.color],
          closeAtRight: dialog.right - close.right < 20,
          columns: [Math.round(label.width), Math.round(value.left - label.right)],
          state: [state.color, state.fontWeight],
        };
      });
      assert.deepEqual(look, {
        badge: ["12px", await tokenColor(page, "--input-border"), await tokenColor(page, "--muted")],
        closeAtRight: true,
        columns: [110, 12],
        state: [await tokenColor(page, "--accent"), "600"],
      });
      assert.deepEqual(await outside(page, "dialog:has(#simulation-title)"), []);
      await screenshot(page, shots, `look-simulation-${scheme}.png`);
      assert.deepEqual(problems, []);
      await close();
    });

    test("status", "enrollment preview: a long organization and server are each cut to one line inside the box, their beginning in view in either writing direction, on the main page and in Settings", async (t) => {
      const { page, problems, close } = await open(scheme, {
        status: { value: { enrolled: false, running: true, service: "running" } },
        "enrollment.preview.invalidate": { value: { generation: 1 } },
        "enrollment.preview": { value: LONG_PREVIEW },
      });
      await page.waitForFunction(() => document.getElementById("setup-choices")?.hidden === false);
      await page.click("#choose-organization");
      let links = 0;
      const preview = async (name) => {
        await page.evaluate((r) => window.__standIn.setReply("enrollment.preview", { value: r }), { ...LONG_PREVIEW, tenant: { ...LONG_PREVIEW.tenant, name } });
        links += 1;
        await page.fill("#enrollment-link", `https://guardrails.acme-corporation.example/enroll/abc${links}`);
        await page.waitForFunction((n) => document.getElementById("link-organization")?.title === n && document.getElementById("link-preview")?.hidden === false, name);
      };
      // Each value's right edge against the box's inner edge (its border and padding off),
      // the box inside its option card, and whether the value's first character is drawn
      // inside the value's own box (the cut takes the end, never the beginning).
      const measure = () =>
        page.evaluate(() => {
          const box = document.getElementById("link-preview");
          const b = box.getBoundingClientRect();
          const css = getComputedStyle(box);
          const left = b.left + parseFloat(css.borderLeftWidth) + parseFloat(css.paddingLeft);
          const right = b.right - parseFloat(css.borderRightWidth) - parseFloat(css.paddingRight);
          const card = box.closest(".connection-option").getBoundingClientRect();
          return {
            boxRight: Math.round(right * 10) / 10,
            boxInCard: b.left >= card.left - 0.5 && b.right <= card.right + 0.5,
            values: ["link-organization", "link-server"].map((id) => {
              const n = document.getElementById(id);
              const r = n.getBoundingClientRect();
              const first = document.createRange();
              first.setStart(n.firstChild, 0);
              first.setEnd(n.firstChild, 1);
              const f = first.getBoundingClientRect();
              return {
                id,
                right: Math.round(r.right * 10) / 10,
                inside: r.left >= left - 0.5 && r.right <= right + 0.5,
                oneLine: r.height <= 20,
                cut: n.scrollWidth > n.clientWidth,
                startShown: f.width > 0 && f.left >= r.left - 0.5 && f.right <= r.right + 0.5,
                title: n.title,
              };
            }),
          };
        });
      const expected = (m, name) => ({
        boxRight: m.boxRight,
        boxInCard: true,
        values: [
          { id: "link-organization", right: m.values[0].right, inside: true, oneLine: true, cut: true, startShown: true, title: name },
          { id: "link-server", right: m.values[1].right, inside: true, oneLine: true, cut: true, startShown: true, title: LONG_PREVIEW.server_url },
        ],
      });
      // Names written left to right and right to left (Arabic, Hebrew).
      const names = [LONG_PREVIEW.tenant.name, "شركة أكمي الدولية القابضة المحدودة لتقنيات الحماية", "חברת אקמי הבינלאומית לאחזקות ולטכנולוגיות הגנה"];
      const where = [
        ["main page", "look-preview"],
        ["Settings", "look-preview-settings"],
      ];
      for (const [place, shot] of where) {
        if (place === "Settings") {
          await page.click("#change-connection");
          await page.waitForFunction(() => document.getElementById("connection-dialog")?.open && document.getElementById("link-preview")?.closest("dialog") !== null);
        }
        for (const [i, name] of names.entries()) {
          await preview(name);
          const m = await measure();
          t.diagnostic(`${scheme}, ${place}, name ${i + 1}: box inner right ${m.boxRight}, ${m.values.map((v) => `${v.id} right ${v.right}`).join(", ")}`);
          assert.deepEqual(m, expected(m, name), `${place}: ${name}`);
          if (place === "Settings") assert.equal(await page.$eval("#connection-dialog", (n) => n.scrollWidth <= n.clientWidth), true);
          assert.deepEqual(await widerThanWindow(page), []);
          await screenshot(page, shots, `${shot}${i === 0 ? "" : `-${i}`}-${scheme}.png`);
        }
      }
      assert.deepEqual(problems, []);
      await close();
    });

    test("status", "the popover without credits (sensor lost, disabled by the organization) and Settings without the card: no rule under nothing, 32 px close buttons", async () => {
      const { page, problems, close } = await open(scheme, {});
      const refreshTo = async (reply, title) => {
        await page.evaluate((r) => window.__standIn.setReply("status", r), reply);
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await page.waitForFunction((t) => document.getElementById("health-title")?.textContent === t, title);
        await answered(page);
      };
      await refreshTo({ error: "Cannot start the sensor: No such file or directory." }, "Status unavailable");
      await openPopover(page);
      assert.deepEqual(await ruleUnderNothing(page, "#health-card"), []);
      assert.deepEqual(await doubleRules(page, "#health-card"), []);
      assert.deepEqual(await size(page, "#close-status"), [32, 32]);
      await screenshot(page, shots, `look-lost-popover-${scheme}.png`);
      await page.keyboard.press("Escape");

      await refreshTo({ value: settled({ disabled: true }) }, "Sensor disabled by your organization");
      await openPopover(page);
      assert.deepEqual(await ruleUnderNothing(page, "#health-card"), []);
      assert.deepEqual(await doubleRules(page, "#health-card"), []);
      await screenshot(page, shots, `look-disabled-popover-${scheme}.png`);
      await page.keyboard.press("Escape");

      await refreshTo({ error: "Cannot start the sensor: No such file or directory." }, "Status unavailable");
      await page.click("#change-connection");
      await page.waitForFunction(() => document.getElementById("connection-dialog")?.open);
      assert.equal(await page.$eval("#connect-card", (n) => n.getClientRects().length), 0);
      assert.deepEqual(await doubleRules(page, "#connection-dialog"), []);
      assert.deepEqual(await size(page, "#close-connection"), [32, 32]);
      await screenshot(page, shots, `look-settings-no-card-${scheme}.png`);
      assert.deepEqual(problems, []);
      await close();
    });

    test("status", "paid credits with six-figure balances stay inside the popover; the warning cloud notice's title in the text colour", async () => {
      const { page, problems, close } = await open(scheme, {
        // A cloud protection state that cannot be read is the unavailable warning.
        status: { value: settled({ cloud_protection: {} }) },
        "credits.summary": { value: paidCredits("987654.75", "999999.99") },
      });
      await page.waitForFunction(() => document.getElementById("cloud-credit")?.hidden === false);
      const notice = await page.$eval("#cloud-credit", (n) => ({ warning: n.classList.contains("warning"), title: getComputedStyle(n.querySelector("summary")).color, border: getComputedStyle(n).borderTopColor }));
      assert.deepEqual(notice, { warning: true, title: await tokenColor(page, "--text"), border: await tokenColor(page, "--warning") });
      await openPopover(page);
      await page.waitForFunction(() => document.getElementById("free-plan-data")?.hidden === false);
      const ratio = await page.evaluate(() => {
        const card = document.getElementById("health-card");
        const total = document.querySelector(".credit-total");
        const inner = card.getBoundingClientRect().right - parseFloat(getComputedStyle(card).paddingRight);
        return {
          text: total.textContent,
          cardScrolls: card.scrollWidth > card.clientWidth,
          cut: total.scrollWidth > total.clientWidth,
          inside: [...total.children].every((n) => n.getBoundingClientRect().right <= inner + 0.5),
        };
      });
      assert.deepEqual(ratio, { text: "987,654.75/999,999.99 credits used/available", cardScrolls: false, cut: false, inside: true });
      await screenshot(page, shots, `look-paid-credits-${scheme}.png`);
      assert.deepEqual(problems, []);
      await close();
    });

    test("status", "removal finished: the closing card, its danger buttons and the delete-data box", async () => {
      // The capabilities answer comes after the status: the delete-data choice must still appear,
      // and until then the box has nothing to frame and is not drawn.
      const removed = settled({ desktop_removal: { state: "complete" } });
      const opened = await openPage(suite, {
        colorScheme: scheme,
        height: 900,
        script: {
          replies: {
            menu_bar_settings: menuBar,
            status: { value: removed },
            "desktop.capabilities": { hold: true },
          },
        },
      });
      const { page, problems, close } = opened;
      await page.waitForFunction(() => document.getElementById("app")?.classList.contains("removal-complete"));
      assert.equal(await page.$eval("#removal-data", (n) => n.hidden === false && n.getClientRects().length === 0), true);
      assert.equal(await page.evaluate(() => window.__standIn.release("desktop.capabilities", { value: { removal_supported: true, native_uninstaller: false } })), true);
      await page.waitForFunction(() => document.getElementById("trash-app")?.hidden === false && document.getElementById("delete-data-label")?.hidden === false);
      const box = await page.$eval("#removal-data", (n) => {
        const r = n.getBoundingClientRect();
        return { height: r.height > 30, label: n.querySelector("#delete-data-label").getClientRects().length > 0 };
      });
      assert.deepEqual(box, { height: true, label: true });
      assert.equal(await style(page, "#app.removal-complete #health-title", "fontSize"), "18px");
      assert.equal(await style(page, "#app.removal-complete .health-dot", "backgroundColor"), await tokenColor(page, "--success-bg"));
      assert.equal(await style(page, "#trash-app", "backgroundColor"), await tokenColor(page, "--red"));
      await page.evaluate(() => {
        const box = document.getElementById("delete-data");
        box.checked = true;
        box.dispatchEvent(new Event("change"));
      });
      assert.equal(await style(page, "#removal-data", "backgroundColor"), await tokenColor(page, "--danger-bg"));
      assert.deepEqual(await widerThanWindow(page), []);
      assert.deepEqual(await outside(page, "#health-card"), []);
      await screenshot(page, shots, `look-removal-${scheme}.png`);
      assert.deepEqual(problems, []);
      await close();
    });
  });
}
