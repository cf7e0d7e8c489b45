// The usage panel's rules on one "usage.summary" reply: checking it, the figures the page
// computes itself (average, peak, ranking, grouping) and the wording of its lines. Pure.
import { isObject, type JsonObject } from "../status/model";
import { money, text } from "./rules";

export type Period = 1 | 30;

export const USAGE_TEXTS = {
  loading: "Loading usage…",
  invalid: "Usage data stored on this device is unavailable. Try again later.",
  unavailable: "Usage is unavailable. Try again later.",
  previously: "Showing previously loaded usage. ",
  processing: "Recent usage is still processing.",
  hookOnly: "No reported usage for this period. Partial hook estimates are shown below.",
  localEmpty: "No usage stored for this period. Use a connected coding agent to get started. Earlier uploads are not stored here.",
  historyIncomplete: "No usage available. Older activity may be missing for this device.",
  empty: "No usage yet for this period. Use a connected coding agent to get started.",
  unattributed: "Unattributed usage has no recorded app identity. Older sensor versions did not retain it.",
  sourcesUnreadable: "Some history sources could not be read.",
  blocked: "Some history could not be matched safely to existing usage.",
  invalidRecords: "Some history records could not be recovered.",
  unreconciled: "Some older history could not be updated.",
  pendingFiles: "Waiting for history files to finish writing.",
  excludesUnpriced: "Excludes calls without a known cost.",
  costUnknown: "Cost unknown",
  modelUnknown: "Model unknown",
  assumedModel: "Assumed model: ",
} as const;

export const APPLICATIONS: ReadonlyArray<readonly [string, string]> = [
  ["codex", "Codex"],
  ["claude_code", "Claude Code"],
  ["gemini", "Gemini CLI"],
  ["cowork", "Claude Cowork"],
  ["copilot", "GitHub Copilot"],
  ["cursor", "Cursor"],
  ["hermes", "Hermes Agent"],
  ["opencode", "OpenCode"],
  ["workbuddy", "WorkBuddy"],
  ["unknown", "Unattributed"],
];

export const EFFORTS: ReadonlyArray<readonly [string, string]> = [
  ["none", "None"],
  ["minimal", "Minimal"],
  ["low", "Low"],
  ["medium", "Medium"],
  ["high", "High"],
  ["xhigh", "Extra high"],
  ["max", "Max"],
  ["ultra", "Ultra"],
  ["auto", "Auto"],
  ["unknown", "Unknown"],
];

const lookup = (table: ReadonlyArray<readonly [string, string]>, id: unknown) =>
  table.find(([key]) => key === id)?.[1] ?? "Unknown";

export const applicationName = (id: unknown) => lookup(APPLICATIONS, id);
export const effortName = (id: unknown) => lookup(EFFORTS, id);
export const modelName = (name: unknown) => text(name).replace(/qor/gi, "Guardrail");

export const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
export const costOf = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

// Cost of a point or of the summary: nothing was spent without calls, whatever the cost says.
export function pointCost(p: unknown): number | null {
  if (!isObject(p)) return null;
  return num(p.calls) === 0 ? 0 : costOf(p.cost_usd);
}

export function validUsage(reply: unknown, days: Period): reply is JsonObject {
  if (!isObject(reply) || reply.days !== days) return false;
  if (days === 1 && reply.granularity !== "hour") return false;
  const series = reply.series;
  if (!Array.isArray(series) || series.length !== (days === 1 ? 25 : 30)) return false;
  if (!isObject(reply.summary)) return false;
  return Array.isArray(reply.by_model) && Array.isArray(reply.by_reasoning_effort);
}

// The other period embedded in a reply, when it is complete and ends at the same moment.
export function embeddedPeriod(reply: JsonObject, days: Period): JsonObject | null {
  const other: Period = days === 1 ? 30 : 1;
  const periods = reply.periods;
  const embedded = isObject(periods) ? periods[String(other)] : undefined;
  if (!validUsage(embedded, other)) return null;
  return embedded.until === reply.until ? embedded : null;
}

const DIGITS = new Intl.NumberFormat("en-US");

export function unpricedSentence(row: unknown): string {
  if (!isObject(row)) return "";
  const u = num(row.calls) - num(row.priced_calls);
  if (u === 1) return "1 unpriced call excluded.";
  return u > 1 ? `${DIGITS.format(u)} unpriced calls excluded.` : "";
}

export function messageFor(r: JsonObject): string {
  const summary = isObject(r.summary) ? r.summary : {};
  const pending = num(r.pending_exports) !== 0;
  if (num(summary.calls) > 0 && !pending) return "";
  if (pending) return USAGE_TEXTS.processing;
  if (hookItems(r).length > 0) return USAGE_TEXTS.hookOnly;
  if (r.source === "local") return USAGE_TEXTS.localEmpty;
  if (r.history_incomplete === true) return USAGE_TEXTS.historyIncomplete;
  return USAGE_TEXTS.empty;
}

export function hookItems(r: JsonObject): JsonObject[] {
  const items = isObject(r.hook_estimates) ? r.hook_estimates.items : undefined;
  return Array.isArray(items) ? items.filter(isObject) : [];
}

// Tokens: "1.95 k", "12.3 M". The compact suffix is set off by a blank and thousands are a
// lower-case k.
export function tokenText(value: number, locale?: string): string {
  const parts = new Intl.NumberFormat(locale, { notation: "compact", maximumSignificantDigits: 3 }).formatToParts(value);
  let out = "";
  for (const part of parts) {
    if (part.type === "compact") out = out.trimEnd() + " " + (part.value === "K" ? "k" : part.value);
    else if (part.type !== "literal" || out !== "") out += part.value;
  }
  return out.trim();
}

export function shortTokens(value: number, locale?: string): string {
  return new Intl.NumberFormat(locale, { notation: "compact", maximumFractionDigits: 2 }).format(value);
}

export interface Row {
  name: string;
  calls: number;
  priced_calls: number;
  tokens: number;
  cost: number | null;
}

export function rank<T extends { name: string; cost: number | null }>(rows: T[]): T[] {
  const collator = new Intl.Collator("en");
  return [...rows].sort((a, b) => {
    if ((a.cost === null) !== (b.cost === null)) return a.cost === null ? 1 : -1;
    if (a.cost !== null && b.cost !== null && a.cost !== b.cost) return b.cost - a.cost;
    return collator.compare(a.name, b.name);
  });
}

export function costRows(rows: unknown, name: (id: unknown) => string): Row[] {
  if (!Array.isArray(rows)) return [];
  return rank(
    rows.filter(isObject).map((r) => ({
      name: name(r.name),
      calls: num(r.calls),
      priced_calls: num(r.priced_calls),
      tokens: num(r.tokens),
      cost: costOf(r.cost_usd),
    })),
  );
}

export interface Group extends Row {
  id: string;
  rows: Row[];
}

// Rows of one key summed: known costs add up, and a group is unknown only when every cost is.
function sum(rows: JsonObject[], key: string): Group[] {
  const groups = new Map<string, Group>();
  for (const r of rows) {
    const id = text(r[key]);
    let g = groups.get(id);
    if (!g) {
      g = { id, name: id, calls: 0, priced_calls: 0, tokens: 0, cost: null, rows: [] };
      groups.set(id, g);
    }
    g.calls += num(r.calls);
    g.priced_calls += num(r.priced_calls);
    g.tokens += num(r.tokens);
    const c = costOf(r.cost_usd);
    if (c !== null) g.cost = (g.cost ?? 0) + c;
  }
  return [...groups.values()];
}

export function groupByApplication(breakdown: unknown): Group[] {
  const rows = Array.isArray(breakdown) ? breakdown.filter(isObject) : [];
  const apps = sum(rows, "application").map((g) => {
    const own = rows.filter((r) => text(r.application) === g.id);
    const models = sum(own, "model").map((m) => ({ ...m, name: modelName(m.id) }));
    return { ...g, name: applicationName(g.id), rows: rank(models) };
  });
  return rank(apps);
}

export interface Scale {
  average: number | null;
  peak: number | null;
  scale: number;
  peakIndex: number;
}

export function chartScale(r: JsonObject): Scale {
  const series = Array.isArray(r.series) ? r.series : [];
  const total = pointCost(r.summary);
  let average: number | null = null;
  let peak: number | null = null;
  let peakIndex = -1;
  if (total !== null) {
    let divisor = 24;
    if (r.days !== 1) {
      const first = series.findIndex((p) => isObject(p) && num(p.calls) > 0);
      divisor = 30 - Math.max(first, 0);
    }
    average = total / divisor;
    peak = Math.max(0, ...series.map((p) => pointCost(p) ?? 0));
    if (peak > 0) peakIndex = series.findIndex((p) => isObject(p) && p.cost_usd === peak);
  }
  return { average, peak, peakIndex, scale: Math.max(peak ?? 0, average ?? 0) };
}

// Total tokens split into input and output only when the parts add up exactly.
export function tokenSummary(summary: unknown): { parts: string[]; tooltip: string } {
  const s = isObject(summary) ? summary : {};
  const tokens = num(s.tokens);
  const safe = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 0;
  const { cached_input_tokens: cached, uncached_input_tokens: uncached, output_tokens: output } = s;
  if (safe(cached) && safe(uncached) && safe(output) && cached + uncached + output === tokens) {
    const input = cached + uncached;
    const rate =
      input === 0 ? "N/A" : new Intl.NumberFormat(undefined, { style: "percent", maximumFractionDigits: 1 }).format(cached / input);
    return {
      parts: [`${tokenText(input)} in`, `(${rate} cached)`, `/ ${tokenText(output)} out`],
      tooltip: `${DIGITS.format(input)} input tokens (${DIGITS.format(cached)} cached), ${DIGITS.format(output)} output tokens. Cache rate is cached input divided by total input.`,
    };
  }
  return {
    parts: [tokenText(tokens)],
    tooltip: `${DIGITS.format(tokens)} total tokens. Input/output breakdown is incomplete for this period.`,
  };
}

// A date-time (it holds a T) with hour and zone; a calendar date at local noon, month and day.
export function dateLabel(value: unknown): string {
  const v = text(value);
  if (v.includes("T")) {
    return new Date(v).toLocaleString("en-US", {
      month: "short",
      day: "numeric",
      hour: "numeric",
      minute: "2-digit",
      timeZoneName: "short",
    });
  }
  const [y, m, d] = v.split("-").map(Number);
  return new Date(y, (m ?? 1) - 1, d ?? 1, 12).toLocaleDateString("en-US", { month: "short", day: "numeric" });
}

export function hourLabel(value: unknown): string {
  return new Date(text(value)).toLocaleTimeString("en-US", { hour: "numeric" });
}

const flag = (v: unknown) => v === true || (typeof v === "number" && v !== 0);

export function coverageNote(r: JsonObject): string {
  const out: string[] = [];
  const unpriced = unpricedSentence(r.summary);
  if (unpriced) out.push(unpriced);
  if (Array.isArray(r.breakdown) && r.breakdown.some((row) => isObject(row) && row.application === "unknown")) {
    out.push(USAGE_TEXTS.unattributed);
  }
  const h = r.history_recovery;
  if (isObject(h)) {
    out.push(`History recovery: ${DIGITS.format(num(h.recovered_calls))} additional calls in the last 30 days.`);
    if (text(h.last_scan_at) !== "") out.push(`Last checked ${dateLabel(h.last_scan_at)}.`);
    if (flag(h.inaccessible_sources) || flag(h.inaccessible_files)) out.push(USAGE_TEXTS.sourcesUnreadable);
    if (flag(h.blocked_files)) out.push(USAGE_TEXTS.blocked);
    if (flag(h.invalid_records) || flag(h.unsupported_records)) out.push(USAGE_TEXTS.invalidRecords);
    if (flag(h.unreconciled_records)) out.push(USAGE_TEXTS.unreconciled);
    if (flag(h.pending_files)) out.push(USAGE_TEXTS.pendingFiles);
  }
  return out.join(" ");
}

export function hookCost(item: JsonObject): string {
  const raw = item.estimated_cost_usd;
  const value = typeof raw === "string" && raw.trim() !== "" ? Number(raw) : raw;
  if (typeof value !== "number" || !Number.isFinite(value)) return USAGE_TEXTS.costUnknown;
  const amount = new Intl.NumberFormat("en-US", {
    style: "currency",
    currency: "USD",
    minimumFractionDigits: 2,
    maximumFractionDigits: 6,
  }).format(value);
  const priced = num(item.priced_observations);
  const seen = num(item.observations);
  return "~" + amount + (priced < seen ? ` (${priced}/${seen} priced)` : "");
}

export function hookModel(item: JsonObject): string {
  if (item.model === "unknown") return USAGE_TEXTS.modelUnknown;
  return (item.model_source === "configured" ? USAGE_TEXTS.assumedModel : "") + modelName(item.model);
}

export function rowTooltip(row: Row, separator: string): string {
  const base = `${row.name}: ${DIGITS.format(row.calls)} calls, ${shortTokens(row.tokens)} tokens`;
  if (row.priced_calls >= row.calls) return base;
  return separator === ";" ? base + "; costs exclude unpriced calls" : base + ". " + unpricedSentence({ calls: row.calls, priced_calls: row.priced_calls });
}

export function signature(r: JsonObject): string {
  const fields = ["days", "timezone", "summary", "series", "by_model", "by_reasoning_effort", "breakdown", "pending_exports", "history_incomplete", "source", "history_recovery"];
  const picked = fields.map((f) => r[f]);
  picked.push(hookItems(r));
  return JSON.stringify(picked);
}

export { money };
