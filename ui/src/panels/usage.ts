// The Usage tab: what the coding agents on this device consumed, read from "usage.summary"
// once a second while the window has focus. A reply whose shown fields did not change
// rebuilds nothing, so a focused bar or an open tooltip stays where it is.
import { agentImage } from "../agentIcons";
import { drawEntries, h, keepFocus, setDisabled } from "../dom";
import type { UsageAvailability } from "../page/panels";
import { isCached, isObject, type JsonObject, type Status } from "../status/model";
import { PollTimer, showMessage } from "./panelParts";
import { ReadGate, connectionKey, money, rejectionText } from "./rules";
import {
  USAGE_TEXTS,
  chartScale,
  costRows,
  coverageNote,
  dateLabel,
  effortName,
  embeddedPeriod,
  groupByApplication,
  hookCost,
  hookItems,
  hookModel,
  hourLabel,
  messageFor,
  modelName,
  num,
  pointCost,
  rowTooltip,
  signature,
  tokenSummary,
  tokenText,
  unpricedSentence,
  validUsage,
  type Group,
  type Period,
  type Row,
} from "./usageModel";

export const USAGE_LABELS = {
  heading: "Your usage",
  periods: "Usage period",
  day: "24 hours",
  month: "30 days",
  tools: "Coding tools detected on this device",
  detected: "Detected on this device",
  trend: "Usage trend",
  totalTokens: "Total tokens",
  cost: "Estimated cost (API equivalent)",
  costInfo: "Cost estimate information",
  costInfoTip: "Historical cost may be incomplete.",
  applications: "Applications",
  average: "Average",
  models: "Models",
  efforts: "Reasoning effort",
  estCost: "Est. cost",
  hooks: "Hook estimates",
  hooksTag: "Partial captured text",
  hooksNote: "Approximate tokens and list-price cost for observed text. Excludes hidden and repeated context. Separate from usage above; not billed spend.",
  hooksRows: "Estimates by agent and model",
  estimatedCost: "Estimated cost",
  tipRegion: (date: string) => `Usage details for ${date}`,
  hourly: { range: "Last 24 hours", chart: "Hourly estimated cost", chartName: "Hourly estimated cost in USD", average: "Hourly average", current: "This hour", peak: "Peak hour" },
  daily: { range: "Last 30 days", chart: "Daily estimated cost", chartName: "Daily estimated cost in USD", average: "Daily average", current: "Today", peak: "Peak day" },
} as const;

const TOOLS = [
  { product: "codex-cli", name: "Codex", shown: (s: Status) => member(s.telemetry, "codex_available") === true },
  { product: "claude-code", name: "Claude Code", shown: (s: Status) => member(s.telemetry, "claude_available") === true },
  { product: "hermes-agent", name: "Hermes Agent", shown: (s: Status) => member(member(s.hooks, "hermes"), "available") === true },
  { product: "workbuddy", name: "WorkBuddy", shown: (s: Status) => member(s.telemetry, "workbuddy_available") === true },
];

function member(value: unknown, key: string): unknown {
  return isObject(value) ? value[key] : undefined;
}

export const POLL_MS = { focused: 1_000, unfocused: 10_000 } as const;

export interface UsageDeps {
  section: HTMLElement;
  sensorRequest(action: string, fields?: Record<string, unknown>): Promise<unknown>;
  visible(): boolean;
  now?: () => number;
  poll?: typeof POLL_MS;
}

interface CacheEntry {
  data: JsonObject | null;
  readAt: number;
}

export function createUsagePanel(deps: UsageDeps) {
  const now = deps.now ?? Date.now;
  const poll = deps.poll ?? POLL_MS;
  const gate = new ReadGate();
  const cache = new Map<Period, CacheEntry>();
  let period: Period = 30;
  let shownFlag = true;
  let key = "";
  let availability: UsageAvailability = "enabled";
  let focused = document.hasFocus();
  let renderedSignature = "";
  const timer = new PollTimer(() => void refreshPeriod(period, false));
  // The current hour's or day's cost counts up when a newer reply raises it.
  const anim = { key: "", shown: null as number | null, target: null as number | null, frame: 0 };
  const reducedMotion = window.matchMedia("(prefers-reduced-motion: reduce)");

  const el = buildTemplate(deps.section);

  const pollMs = () => (focused ? poll.focused : poll.unfocused);
  const panelShown = () => shownFlag && key !== "";
  const active = () => panelShown() && availability === "enabled" && deps.visible();

  const setMessage = (value: string) => showMessage(el.message, value);

  function finishAnimation() {
    if (anim.frame) cancelAnimationFrame(anim.frame);
    anim.frame = 0;
    anim.shown = anim.target;
    el.current.textContent = money(anim.target);
  }

  function forgetAnimation() {
    finishAnimation();
    anim.key = "";
    anim.shown = null;
    anim.target = null;
  }

  const motionAllowed = () => !reducedMotion.matches && focused && deps.visible() && panelShown() && !el.content.hidden && availability === "enabled";

  function showCurrent(key: string, value: number | null) {
    const from = anim.shown;
    const same = key === anim.key;
    if (anim.frame) cancelAnimationFrame(anim.frame);
    anim.frame = 0;
    anim.key = key;
    anim.target = value;
    if (!same || from === null || value === null || value <= from || !motionAllowed()) {
      anim.shown = value;
      el.current.textContent = money(value);
      return;
    }
    const start = performance.now();
    const step = (t: number) => {
      const share = Math.min(1, (t - start) / 250);
      anim.shown = from + (value - from) * share;
      const textValue = money(anim.shown);
      if (el.current.textContent !== textValue) el.current.textContent = textValue;
      anim.frame = share < 1 ? requestAnimationFrame(step) : 0;
    };
    anim.frame = requestAnimationFrame(step);
  }

  function rearm() {
    if (!active()) {
      timer.cancel();
      finishAnimation();
      return;
    }
    if (timer.armed || gate.inFlight !== null) return;
    timer.rearm(true, pollMs());
  }

  function updatePeriodButtons() {
    for (const button of el.periodButtons) {
      const days = Number(button.dataset.days) as Period;
      button.setAttribute("aria-pressed", days === period ? "true" : "false");
      setDisabled(button, availability === "disabled" || (availability === "cached" && !cache.get(days)?.data));
    }
  }

  async function refreshPeriod(p: Period, force: boolean): Promise<void> {
    if (!panelShown() || availability !== "enabled" || !deps.visible()) return;
    const generation = gate.generation;
    const entry = cache.get(p);
    if (!force && entry && now() - entry.readAt < pollMs()) {
      rearm();
      return;
    }
    if (gate.inFlight !== null) {
      await gate.inFlight.catch(() => {});
      if (gate.current(generation)) await refreshPeriod(p, false);
      return;
    }
    if (!cache.has(p)) cache.set(p, { data: null, readAt: 0 });
    timer.cancel();
    await gate.run(async (g) => {
      try {
        const reply = await deps.sensorRequest("usage.summary", { days: p });
        if (!gate.current(g)) return;
        if (!validUsage(reply, p)) throw new Error(USAGE_TEXTS.invalid);
        const readAt = now();
        cache.set(p, { data: reply, readAt });
        const other: Period = p === 1 ? 30 : 1;
        const embedded = embeddedPeriod(reply, p);
        if (embedded) {
          cache.set(other, { data: embedded, readAt });
          if (other === period) render(embedded);
        }
        if (p === period) render(reply);
      } catch (error) {
        if (!gate.current(g)) return;
        const entry = cache.get(p) ?? { data: null, readAt: 0 };
        entry.readAt = now();
        cache.set(p, entry);
        if (p !== period) return;
        finishAnimation();
        renderedSignature = "";
        const cached = entry.data !== null;
        el.content.hidden = !cached;
        const textValue = rejectionText(error, USAGE_TEXTS.unavailable);
        setMessage(cached ? USAGE_TEXTS.previously + textValue : textValue);
      }
    });
    updatePeriodButtons();
    rearm();
    if (gate.current(generation) && p === period && cache.get(p)?.data) {
      await refreshPeriod(p === 1 ? 30 : 1, false);
    }
  }

  // The points and the legend of the reply drawn last: a bar left in place from an earlier
  // drawing shows the tooltip of its point as it is now.
  let drawn: { series: JsonObject[]; legend: Group[] | null } = { series: [], legend: null };
  const pointOf = (date: string | undefined) => drawn.series.find((p) => String(p.date ?? "") === date);

  function render(r: JsonObject) {
    const sig = signature(r);
    if (sig === renderedSignature) return;
    renderedSignature = sig;
    keepFocus(() => draw(r));
  }

  function draw(r: JsonObject) {
    const tipDate = el.tooltip.hidden ? null : (tooltipBar?.dataset.date ?? null);
    const tipFocused = el.tooltip.contains(document.activeElement);
    const tipScroll = el.tooltip.scrollTop;

    el.content.hidden = false;
    setMessage(messageFor(r));
    const hourly = r.days === 1;
    const labels = hourly ? USAGE_LABELS.hourly : USAGE_LABELS.daily;
    const summary = isObject(r.summary) ? r.summary : {};
    const series = (Array.isArray(r.series) ? r.series : []).filter(isObject);

    renderHooks(hookItems(r));

    const tokens = tokenSummary(summary);
    el.tokens.replaceChildren(...tokens.parts.map((part) => h("span", {}, part)));
    el.tokens.title = tokens.tooltip;
    el.cost.textContent = money(pointCost(summary));
    if (num(summary.priced_calls) < num(summary.calls)) el.cost.title = USAGE_TEXTS.excludesUnpriced;
    else el.cost.removeAttribute("title");

    const note = coverageNote(r);
    el.coverage.textContent = note;
    el.coverage.hidden = note === "";

    el.range.textContent = labels.range;
    el.chartTitle.textContent = labels.chart;
    el.chart.setAttribute("aria-label", labels.chartName);
    el.averageLabel.textContent = labels.average;
    el.currentLabel.textContent = labels.current;

    const legend = Array.isArray(r.breakdown) ? groupByApplication(r.breakdown) : null;
    drawn = { series, legend };
    el.legend.hidden = legend === null;
    el.legend.replaceChildren(
      ...(legend ?? []).map((g) => h("span", { class: "usage-legend-item", "data-application": g.id }, h("span", { class: "usage-swatch" }), g.name)),
    );

    const { average, peak, peakIndex, scale } = chartScale(r);
    el.averageLine.hidden = average === null || scale === 0;
    if (average !== null && scale > 0) el.averageLine.style.top = `calc(${(1 - average / scale) * 100}% - 1px)`;

    drawEntries(
      el.bars,
      series.map((p) => {
        const cost = pointCost(p);
        const unpriced = unpricedSentence(p);
        const bar = h("span", { class: "usage-bar-fill" });
        bar.style.height = `${scale > 0 ? ((cost ?? 0) / scale) * 100 : 0}%`;
        if (legend && Array.isArray(p.breakdown)) {
          bar.classList.add("usage-stack");
          const groups = groupByApplication(p.breakdown);
          const total = costOf(p.cost_usd);
          for (const app of legend) {
            const g = groups.find((x) => x.id === app.id);
            if (!g) continue;
            const seg = h("span", { class: "usage-segment", "data-application": g.id });
            seg.style.height = `${total ? ((g.cost ?? 0) / total) * 100 : 0}%`;
            bar.append(seg);
          }
        }
        const node = h(
          "button",
          {
            type: "button",
            class: "usage-bar",
            "data-date": String(p.date ?? ""),
            "aria-label": `${dateLabel(p.date)}: ${money(cost)} estimated cost.` + (unpriced ? " " + unpriced : ""),
          },
          bar,
        );
        const open = () => {
          const point = pointOf(node.dataset.date);
          if (point) showTooltip(node, point, drawn.legend);
        };
        node.addEventListener("pointerenter", open);
        node.addEventListener("focus", open);
        node.addEventListener("blur", (event) => {
          const next = event.relatedTarget as Node | null;
          if (!next || !el.tooltip.contains(next)) hideTooltip();
        });
        return { key: String(p.date ?? ""), node };
      }),
    );
    el.tooltip.hidden = true;

    const marks = hourly ? [0, 6, 12, 18, 24] : [0, series.length - 1];
    el.axis.replaceChildren(
      ...marks.filter((i) => series[i]).map((i) => h("span", {}, hourly ? hourLabel(series[i].date) : dateLabel(series[i].date))),
    );

    el.average.textContent = money(average);
    el.peak.textContent = money(peak);
    const peakPoint = peakIndex >= 0 ? series[peakIndex] : undefined;
    el.peakLabel.textContent = peakPoint ? "Peak · " + (hourly ? hourLabel(peakPoint.date) : dateLabel(peakPoint.date)) : labels.peak;
    const last = series[series.length - 1];
    showCurrent(`${r.days}|${String(r.timezone)}|${String(last?.date)}`, last ? pointCost(last) : null);

    renderRows(el.models, costRows(r.by_model, modelName));
    renderRows(el.efforts, costRows(r.by_reasoning_effort, effortName));

    // An open tooltip stays open on the same point, with its focus and scroll position.
    const tipBar = tipDate === null ? null : el.bars.querySelector<HTMLElement>(`.usage-bar[data-date="${CSS.escape(tipDate)}"]`);
    const tipPoint = series.find((p) => String(p.date ?? "") === tipDate);
    if (tipBar && tipPoint) {
      showTooltip(tipBar, tipPoint, legend);
      el.tooltip.scrollTop = tipScroll;
      if (tipFocused) el.tooltip.focus({ preventScroll: true });
    } else hideTooltip();
  }

  function renderRows(list: HTMLElement, rows: Row[]) {
    const top = Math.max(0, ...rows.map((r) => r.cost ?? 0));
    drawEntries(
      list,
      rows.map((row, i) => {
        const fill = h("span", { class: "usage-track-fill" });
        fill.style.width = `${top > 0 ? ((row.cost ?? 0) / top) * 100 : 0}%`;
        const node = h(
          "li",
          { class: "usage-row", title: rowTooltip(row, ";") },
          h("span", { class: "usage-row-name", title: row.name }, row.name),
          h("span", { class: "usage-row-cost" }, money(row.cost)),
          h("span", { class: "usage-track" }, fill),
        );
        return { key: `${i}/${row.name}`, node };
      }),
    );
  }

  function renderHooks(items: JsonObject[]) {
    el.hooks.hidden = items.length === 0;
    drawEntries(
      el.hookRows,
      items.map((item, i) => ({
        key: String(i),
        node: h(
          "li",
          { class: "usage-hook-row" },
          h("strong", {}, item.application === "github-copilot" ? "GitHub Copilot" : "Cursor"),
          h("span", {}, hookCost(item)),
          h("span", {}, hookModel(item)),
          h("span", {}, `~${tokenText(num(item.estimated_input_tokens))} in / ~${tokenText(num(item.estimated_output_tokens))} out`),
        ),
      })),
    );
  }

  function showTooltip(bar: HTMLElement, p: JsonObject, legend: Group[] | null) {
    // Value rows are spread to both ends; the blank between the halves keeps the text readable.
    const row = (attrs: Record<string, string>, label: (Node | string)[], value: string) =>
      h("div", { ...attrs, class: `usage-tip-row ${attrs.class ?? ""}`.trim() }, h("span", {}, ...label), " ", h("span", { class: "usage-tip-value" }, value));
    const blocks: Node[] = [h("strong", {}, dateLabel(p.date)), row({}, [USAGE_LABELS.estimatedCost], money(pointCost(p)))];
    if (legend && Array.isArray(p.breakdown)) {
      for (const g of groupByApplication(p.breakdown)) {
        blocks.push(
          h(
            "div",
            { class: "usage-application", "data-application": g.id },
            row({ class: "usage-tip-app", "data-application": g.id, title: rowTooltip(g, ".") }, [h("span", { class: "usage-swatch" }), g.name], money(g.cost)),
            ...g.rows.map((m) => row({ class: "usage-tip-model", title: rowTooltip(m, ".") }, [m.name], money(m.cost))),
          ),
        );
      }
    }
    const unpriced = unpricedSentence(p);
    if (unpriced) blocks.push(h("div", { class: "usage-tip-note" }, unpriced));
    el.tooltip.replaceChildren(...blocks);
    el.tooltip.hidden = false;
    tooltipBar = bar;
    tooltipName = USAGE_LABELS.tipRegion(dateLabel(p.date));
    placeTooltip();
  }

  let tooltipBar: HTMLElement | null = null;
  let tooltipName = "";

  function hideTooltip() {
    el.tooltip.hidden = true;
    tooltipBar = null;
  }

  function placeTooltip() {
    if (el.tooltip.hidden || tooltipBar === null || !tooltipBar.isConnected) return;
    const rect = tooltipBar.getBoundingClientRect();
    const tip = el.tooltip.getBoundingClientRect();
    const left = rect.left > window.innerWidth / 2 ? rect.left - tip.width - 4 : rect.right + 4;
    el.tooltip.style.left = `${Math.max(8, Math.min(left, window.innerWidth - tip.width - 8))}px`;
    el.tooltip.style.top = `${Math.max(8, Math.min(rect.top, window.innerHeight - tip.height - 8))}px`;
    // A tooltip taller or wider than the window scrolls, and the pointer alone could not read it
    // all: it is then a named region that Tab from its bar enters. A "tooltip" is never focused,
    // so the role changes with it. One that fits stays a tooltip out of the Tab order.
    const scrolls = el.tooltip.scrollHeight > el.tooltip.clientHeight || el.tooltip.scrollWidth > el.tooltip.clientWidth;
    el.tooltip.classList.toggle("scroll-region", scrolls);
    el.tooltip.tabIndex = scrolls ? 0 : -1;
    el.tooltip.setAttribute("role", scrolls ? "region" : "tooltip");
    if (scrolls) el.tooltip.setAttribute("aria-label", tooltipName);
    else el.tooltip.removeAttribute("aria-label");
  }

  // The Tab order runs as if a tooltip that scrolls sat right after its bar: Tab from the bar
  // enters it, Shift+Tab goes back to the bar and Tab on to the next bar (after the last bar, on
  // to what follows the chart). WebKitGTK names Shift+Tab "Unidentified"; its code still says Tab.
  const plainTab = (event: KeyboardEvent) => (event.key === "Tab" || event.code === "Tab") && !event.altKey && !event.ctrlKey && !event.metaKey;
  el.bars.addEventListener("keydown", (event) => {
    if (!plainTab(event) || event.shiftKey || el.tooltip.hidden || el.tooltip.tabIndex < 0) return;
    if (tooltipBar === null || (event.target as Element).closest(".usage-bar") !== tooltipBar) return;
    event.preventDefault();
    el.tooltip.focus({ preventScroll: true });
  });
  el.tooltip.addEventListener("keydown", (event) => {
    if (!plainTab(event) || tooltipBar === null) return;
    const next = event.shiftKey ? tooltipBar : tooltipBar.nextElementSibling;
    if (!(next instanceof HTMLElement)) return;
    event.preventDefault();
    next.focus();
  });

  const within = (node: unknown, ...roots: HTMLElement[]) => node instanceof Node && roots.some((r) => r.contains(node));

  // Escape also quiets the hover tooltips of the detected tools and the cost information until
  // the pointer or the focus comes back to them.
  function quietHoverTexts() {
    for (const node of deps.section.querySelectorAll<HTMLElement>(".usage-tool, .usage-cost-info")) {
      node.classList.add("tooltip-dismissed");
      const restore = () => node.classList.remove("tooltip-dismissed");
      node.addEventListener("pointerenter", restore, { once: true });
      node.addEventListener("focus", restore, { once: true });
    }
  }

  function choosePeriod(days: Period) {
    if (days === period) return;
    period = days;
    forgetAnimation();
    renderedSignature = "";
    hideTooltip();
    const entry = cache.get(days);
    if (entry?.data) render(entry.data);
    else {
      el.content.hidden = true;
      setMessage(USAGE_TEXTS.loading);
    }
    updatePeriodButtons();
    void refreshPeriod(days, !entry?.data);
  }

  for (const button of el.periodButtons) {
    button.addEventListener("click", () => choosePeriod(Number(button.dataset.days) as Period));
  }
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    // From inside the tooltip the focus goes back to its bar, which the tooltip then leaves.
    if (tooltipBar !== null && el.tooltip.contains(document.activeElement)) tooltipBar.focus({ preventScroll: true });
    hideTooltip();
    quietHoverTexts();
  });
  document.addEventListener("pointermove", (event) => {
    if (el.tooltip.hidden || within(event.target, el.tooltip) || (event.target as Element | null)?.closest?.(".usage-bar")) return;
    if (!within(document.activeElement, el.chart, el.tooltip)) hideTooltip();
  });
  el.tooltip.addEventListener("focusout", (event) => {
    if (!within(event.relatedTarget, el.chart, el.tooltip)) hideTooltip();
  });
  document.getElementById("app")?.addEventListener("scroll", placeTooltip, { passive: true });
  window.addEventListener("resize", placeTooltip);
  window.addEventListener("focus", () => {
    focused = true;
    void refreshPeriod(period, false);
  });
  window.addEventListener("blur", () => {
    focused = false;
    finishAnimation();
  });
  reducedMotion.addEventListener("change", () => {
    if (reducedMotion.matches) finishAnimation();
  });
  document.addEventListener("visibilitychange", rearm);
  window.addEventListener("halvenor-window-visibility", () => queueMicrotask(rearm));

  function showPanel() {
    deps.section.hidden = !panelShown();
  }

  return {
    setStatus(status: Status | null) {
      keepFocus(() => drawStatus(status));
    },
    setAvailability(mode: UsageAvailability) {
      availability = mode;
      updatePeriodButtons();
      rearm();
    },
    setVisible(flag: boolean) {
      shownFlag = flag;
      showPanel();
      if (!flag) hideTooltip();
      rearm();
      if (flag) void refreshPeriod(period, false);
    },
    refresh(force = false) {
      void refreshPeriod(period, force);
    },
  };

  // Every status draws the detected tools again: a tile that stays is left in place, focus and all
  // (and a tooltip that Escape quieted stays quiet).
  function drawStatus(status: Status | null) {
    const tools = status && !isCached(status) ? TOOLS.filter((t) => t.shown(status)) : [];
    const quiet = (product: string) => el.tools.querySelector(`:scope > [data-key="${CSS.escape(product)}"]`)?.classList.contains("tooltip-dismissed") === true;
    drawEntries(
      el.tools,
      tools.map((t) => ({
        key: t.product,
        node: h(
          "span",
          { class: quiet(t.product) ? "usage-tool tooltip-dismissed" : "usage-tool", tabindex: "0", role: "img", "aria-label": t.name, "aria-describedby": `detected-${t.product}` },
          agentImage(t.product, true),
          h("span", { id: `detected-${t.product}`, class: "detected-tooltip", role: "tooltip" }, h("strong", {}, t.name), h("span", {}, USAGE_LABELS.detected)),
        ),
      })),
    );
    el.tools.hidden = tools.length === 0;
    const next = connectionKey(status, ["server_url", "sensor_id"]);
    if (next !== key) {
      key = next;
      hideTooltip();
      forgetAnimation();
      renderedSignature = "";
      gate.bump();
      gate.inFlight = null;
      cache.clear();
      el.content.hidden = true;
      setMessage(USAGE_TEXTS.loading);
    }
    showPanel();
    updatePeriodButtons();
    rearm();
  }
}

function costOf(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) && v !== 0 ? v : null;
}

function buildTemplate(section: HTMLElement) {
  const periodButtons = [
    h("button", { type: "button", "data-days": "1", "aria-pressed": "false" }, USAGE_LABELS.day),
    h("button", { type: "button", "data-days": "30", "aria-pressed": "true" }, USAGE_LABELS.month),
  ];
  const tools = h("div", { id: "usage-tools", class: "usage-tools detected-tools", role: "group", "aria-label": USAGE_LABELS.tools, hidden: true });
  const message = h("p", { id: "usage-message", class: "panel-message", role: "status" }, USAGE_TEXTS.loading);
  const tokens = h("strong", { id: "usage-tokens" });
  const cost = h("strong", { id: "usage-cost" });
  const range = h("span", { class: "usage-range" });
  const chartTitle = h("h3", { class: "usage-chart-title" });
  const legend = h("div", { id: "usage-legend", class: "usage-legend", role: "group", "aria-label": USAGE_LABELS.applications, hidden: true });
  const bars = h("div", { class: "usage-bars" });
  const averageLine = h("div", { id: "usage-average-line", class: "usage-average-line", "aria-label": USAGE_LABELS.average, role: "img", hidden: true });
  const tooltip = h("div", { id: "usage-tooltip", class: "usage-tooltip", role: "tooltip", tabindex: "-1", hidden: true });
  const chart = h("div", { id: "usage-chart", class: "usage-chart", role: "group" }, bars, averageLine);
  const axis = h("div", { id: "usage-axis", class: "usage-axis", "aria-hidden": "true" });
  const averageLabel = h("span", {});
  const average = h("strong", { id: "usage-average" });
  const peakLabel = h("span", {});
  const peak = h("strong", { id: "usage-peak" });
  const currentLabel = h("span", {});
  const current = h("strong", { id: "usage-current" });
  const coverage = h("p", { id: "usage-coverage", class: "usage-coverage", hidden: true });
  // The lists scroll past a few rows: each is a Tab stop, so the keyboard can scroll it.
  const models = h("ul", { id: "usage-models", class: "usage-rows scroll-region", role: "list", "aria-label": USAGE_LABELS.models, tabindex: "0" });
  const efforts = h("ul", { id: "usage-efforts", class: "usage-rows scroll-region", role: "list", "aria-label": USAGE_LABELS.efforts, tabindex: "0" });
  const hookRows = h("ul", { class: "usage-hook-rows scroll-region", role: "list", "aria-label": USAGE_LABELS.hooksRows, tabindex: "0" });
  const hooks = h(
    "section",
    { id: "usage-hooks", class: "usage-card usage-hook-estimates", hidden: true },
    h("div", { class: "usage-card-head" }, h("h3", {}, USAGE_LABELS.hooks), h("span", { class: "usage-tag" }, USAGE_LABELS.hooksTag)),
    h("p", { class: "usage-note" }, USAGE_LABELS.hooksNote),
    hookRows,
  );
  const breakdown = (title: string, list: HTMLElement) =>
    h("section", { class: "usage-card" }, h("div", { class: "usage-card-head" }, h("h3", {}, title), h("span", {}, USAGE_LABELS.estCost)), list);
  const metric = (label: HTMLElement, value: HTMLElement) => h("div", { class: "usage-metric" }, label, value);
  const content = h(
    "div",
    { id: "usage-content", hidden: true },
    h(
      "section",
      { class: "usage-card usage-trend", "aria-label": USAGE_LABELS.trend },
      h(
        "div",
        { class: "usage-totals" },
        h("div", {}, h("span", {}, USAGE_LABELS.totalTokens), tokens),
        h(
          "div",
          {},
          h(
            "span",
            { class: "usage-cost-label" },
            USAGE_LABELS.cost,
            h(
              "button",
              { type: "button", class: "info-button usage-cost-info", "aria-label": USAGE_LABELS.costInfo, "aria-describedby": "usage-cost-tip" },
              "i",
              h("span", { id: "usage-cost-tip", class: "detected-tooltip", role: "tooltip" }, USAGE_LABELS.costInfoTip),
            ),
          ),
          cost,
        ),
      ),
      h("div", { class: "usage-chart-head" }, chartTitle, range),
      legend,
      h("div", { class: "usage-plot" }, chart, tooltip),
      axis,
      h("div", { class: "usage-metrics" }, metric(averageLabel, average), metric(peakLabel, peak), metric(currentLabel, current)),
      coverage,
    ),
    h("div", { class: "usage-breakdowns" }, breakdown(USAGE_LABELS.models, models), breakdown(USAGE_LABELS.efforts, efforts)),
    hooks,
  );
  section.classList.add("tab-panel", "usage-panel");
  section.replaceChildren(
    h(
      "div",
      { class: "panel-heading" },
      h("h2", {}, USAGE_LABELS.heading),
      tools,
      h("div", { class: "usage-period", role: "group", "aria-label": USAGE_LABELS.periods }, ...periodButtons),
    ),
    message,
    content,
  );
  return { periodButtons, tools, message, content, tokens, cost, range, chartTitle, legend, bars, averageLine, tooltip, chart, axis, averageLabel, average, peakLabel, peak, currentLabel, current, coverage, models, efforts, hooks, hookRows };
}
