// The posture panel's rules on one "rororid.summary" reply: the strict inventory checks,
// the lenient automatic-checks block, and the search and paging of a group. Pure.
import { isObject, type JsonObject } from "../status/model";
import { isSafeCount, text } from "./rules";

export const RORORID_TEXTS = {
  loading: "Loading posture…",
  mismatch: "Rororid response does not match this device.",
  invalid: "Rororid data is unavailable. Try refreshing shortly.",
  unavailable: "Rororid is unavailable. Try refreshing shortly.",
  previously: "Showing previously loaded posture. ",
  updateApp: "Update Halvenor to view local posture for this connection.",
  updateServer: "Rororid inventory is unavailable on this server. Ask your administrator to update it.",
  confirmFailed: "Could not confirm the saved setting. Refresh before trying again.",
  saveFailed: "Could not save the setting. Refresh and try again.",
  enabled: "Automatic checks enabled.",
  paused: "Paused. Admitted checks may finish.",
  notReported: "Not reported",
} as const;

export const GROUPS = [
  { key: "apps", label: "AI Apps", noun: "apps", column: "Application" },
  { key: "components", label: "Supply Chain", noun: "components", column: "Component" },
  { key: "skills", label: "AI Skills", noun: "skills", column: "Skill" },
] as const;
export type GroupKey = (typeof GROUPS)[number]["key"];

export const APPROVAL: Record<string, string> = {
  approved: "Approved",
  unapproved: "Unapproved",
  monitoring: "Monitoring",
  unavailable: "Review unavailable",
};
export const ASSESSMENT: Record<string, string> = {
  complete: "Complete",
  partial: "Partial",
  pending: "Pending",
  failed: "Failed",
  stale: "Stale",
  unsupported: "Not assessed",
  disabled: "Disabled",
};
export const CHECK_STATES: Record<string, string> = {
  running: "Checking",
  idle: "Watching for changes",
  waiting: "Waiting for the worker",
  exhausted: "Out of credits",
  unavailable: "Checks unavailable",
  suspended: "Account restricted",
  disabled: "Paused",
};

export const PAGE_SIZE = 6;

const own = (table: Record<string, string>, key: unknown) => typeof key === "string" && Object.hasOwn(table, key);
const nullableText = (v: unknown) => v === null || typeof v === "string";
export const isStamp = (v: unknown) => v === null || (typeof v === "string" && !Number.isNaN(Date.parse(v)));

function assetValid(a: unknown): boolean {
  if (!isObject(a)) return false;
  if (![a.id, a.name, a.kind].every((v) => typeof v === "string")) return false;
  if (![a.source, a.path, a.version, a.publisher, a.scope, a.root_status, a.product].every(nullableText)) return false;
  if (!isStamp(a.last_seen_at) || typeof a.attention !== "boolean") return false;
  if (!own(APPROVAL, a.approval_status) || !own(ASSESSMENT, a.assessment_status)) return false;
  if (!isObject(a.metadata) || typeof a.findings_truncated !== "boolean") return false;
  const f = a.findings;
  return Array.isArray(f) && f.length <= 10 && f.every((x) => isObject(x) && typeof x.title === "string" && typeof x.detail === "string");
}

function groupValid(g: unknown): boolean {
  if (!isObject(g) || !Array.isArray(g.items) || g.items.length > 200) return false;
  if (!isSafeCount(g.total) || g.total < g.items.length || typeof g.truncated !== "boolean") return false;
  if (!g.truncated && g.total !== g.items.length) return false;
  if (!g.items.every(assetValid)) return false;
  const ids = new Set(g.items.map((a) => (a as JsonObject).id));
  return ids.size === g.items.length;
}

function coverageValid(c: unknown): boolean {
  if (!isObject(c) || !["complete", "partial", "unavailable"].includes(c.status as string)) return false;
  const s = c.sources;
  return (
    Array.isArray(s) &&
    s.length <= 100 &&
    s.every(
      (x) =>
        isObject(x) &&
        typeof x.source === "string" &&
        typeof x.message === "string" &&
        ["ok", "partial", "error", "unavailable"].includes(x.status as string) &&
        isStamp(x.collected_at),
    )
  );
}

// The inventory part of a supported reply: every rule must hold.
export function inventoryValid(r: JsonObject): boolean {
  if (r.supported !== true || r.schema_version !== 1 || !isStamp(r.collected_at) || r.collected_at === null) return false;
  if (r.source !== undefined && r.source !== "local") return false;
  if (!isObject(r.groups) || !coverageValid(r.coverage)) return false;
  const groups = r.groups;
  return GROUPS.every((g) => groupValid(groups[g.key]));
}

const AMOUNT = /^(0|[1-9]\d*)(\.\d{1,6})?$/;
const amount = (v: unknown) => typeof v === "string" && v.length <= 40 && AMOUNT.test(v);

export interface ChecksBlock {
  enabled: boolean;
  state: string;
  billing: JsonObject | null;
  usage: JsonObject | null;
}

// The automatic checks block is read leniently: parts that do not count are left out.
export function checksBlock(value: unknown): ChecksBlock | null {
  if (!isObject(value) || typeof value.enabled !== "boolean" || typeof value.state !== "string") return null;
  const b = value.billing;
  const billing =
    isObject(b) && typeof b.status === "string" && amount(b.available) && amount(b.reserved) && amount(b.used) && isStamp(b.resets_at) && typeof b.checked_at === "string" && isStamp(b.checked_at)
      ? b
      : null;
  const u = value.usage;
  const usage = isObject(u) && amount(u.credits_charged) && amount(u.credits_reserved) && isSafeCount(u.unknown_attempts) ? u : null;
  return { enabled: value.enabled, state: value.state, billing, usage };
}

export function checksStateText(block: ChecksBlock | null): string {
  if (block === null) return "Settings unavailable";
  if (!block.enabled) return "Paused";
  return CHECK_STATES[block.state] ?? "Checks unavailable";
}

export function matches(asset: JsonObject, search: string, attentionOnly: boolean): boolean {
  if (attentionOnly && asset.attention !== true) return false;
  const needle = search.trim().toLocaleLowerCase();
  if (needle === "") return true;
  return [asset.name, asset.kind, asset.source, asset.publisher, asset.path].some(
    (v) => typeof v === "string" && v.toLocaleLowerCase().includes(needle),
  );
}

export function pageWindow(count: number, page: number): { page: number; pages: number; first: number; last: number } {
  const pages = Math.max(1, Math.ceil(count / PAGE_SIZE));
  const p = Math.min(Math.max(page, 1), pages);
  const first = count === 0 ? 0 : (p - 1) * PAGE_SIZE + 1;
  return { page: p, pages, first, last: Math.min(count, p * PAGE_SIZE) };
}

export function resultLine(count: number, page: number, truncated: boolean, noun: string): string {
  const w = pageWindow(count, page);
  const range = count === 0 ? "0" : `${w.first}–${w.last} of ${count}`;
  return range + (truncated ? " loaded" : "") + ` ${noun}`;
}

export function findingsBadge(asset: JsonObject): string {
  const n = Array.isArray(asset.findings) ? asset.findings.length : 0;
  const plus = asset.findings_truncated === true ? "+" : "";
  return `${n}${plus} ${n === 1 && !plus ? "finding" : "findings"}`;
}

export function attentionLine(n: number, truncated: boolean): string {
  return `${n}${truncated ? " loaded" : ""} ${n === 1 ? "needs" : "need"} attention`;
}

export const timeLabel = (v: unknown) =>
  typeof v === "string" && v !== ""
    ? new Date(v).toLocaleString(undefined, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" })
    : RORORID_TEXTS.notReported;

export { text };
