// The credit summary's rules on one "credits.summary" reply: nothing is shown unless the
// figures add up exactly, in integer millionths. Pure.
import { isObject, type JsonObject, type Status } from "../status/model";
import { creditMillionths, echoesConnection, text } from "./rules";

export const CREDIT_TEXTS = {
  title: "Credits",
  loading: "Loading credit usage…",
  notEnabled: "Credits are not enabled for this connection yet.",
  unavailable: "Usage unavailable. Try refreshing shortly.",
  expired: "Usage unavailable. Refresh to check your current balance.",
  separate: "Coding-agent tokens and costs are separate.",
  starterNote: "Starter credits do not renew. ",
  freeNote: "Unused credits expire at the reset. ",
  starterReset: "One-time starter credits. These do not renew.",
  details: "Credit details",
  refresh: "Refresh usage",
  progress: "Free credits used",
  shared: "Shared organization credits",
} as const;

export interface CreditFigures {
  plan: "free" | "paid";
  policy: string;
  used: string;
  available: string;
  allowance: string;
  usedM: number;
  availableM: number;
  allowanceM: number;
  checkedAt: number;
  resetsAt: number | null;
  periodEnd: number | null;
}

const MAX_AGE_S = 180;
const MAX_AHEAD_S = 30;

const googleAccount = (status: Status) => isObject(status.google_account);

export function planAccepted(plan: string, policy: string | undefined, status: Status): boolean {
  if (plan !== "free" && plan !== "paid") return false;
  if (policy !== undefined && policy !== "anonymous_trial" && policy !== "google_weekly") return false;
  if (policy !== undefined && plan !== "free") return false;
  if (status.connection_mode === "free") return plan === "free";
  if (status.connection_mode === "api_key") return plan === "paid" || (policy === "google_weekly" && googleAccount(status));
  return true;
}

const monthStart = (ms: number, offset = 0) => {
  const d = new Date(ms);
  return Date.UTC(d.getUTCFullYear(), d.getUTCMonth() + offset, 1);
};

// An invalid reply whose identity and plan passed still names the plan the section is titled
// by; only its figures are withheld.
export type CreditOutcome =
  | { kind: "invalid"; plan?: string; policy?: string }
  | { kind: "disabled"; plan: string; policy: string }
  | { kind: "figures"; figures: CreditFigures };

export function readCredits(reply: unknown, status: Status, nowMs: number): CreditOutcome {
  const invalid = { kind: "invalid" } as const;
  if (!isObject(reply) || !echoesConnection(reply, status)) return invalid;
  const plan = text(reply.plan);
  const policy = reply.policy === undefined ? undefined : text(reply.policy);
  if (!planAccepted(plan, policy, status)) return invalid;
  const unusable = { kind: "invalid", plan, policy: policy ?? "" } as const;
  const usage = reply.usage;
  if (usage === null || (isObject(usage) && usage.status === "disabled")) return { kind: "disabled", plan, policy: policy ?? "" };
  if (!isObject(usage) || (usage.status !== "active" && usage.status !== "exhausted")) return unusable;
  const checked = Date.parse(text(usage.checked_at));
  if (Number.isNaN(checked)) return unusable;
  const age = (nowMs - checked) / 1000;
  if (age < -MAX_AHEAD_S || age > MAX_AGE_S) return unusable;
  const used = creditMillionths(usage.used);
  const available = creditMillionths(usage.available);
  if (used === null || available === null) return unusable;
  const starts = Date.parse(text(usage.starts_at));
  let allowance = 0;
  let resets: number | null = null;
  let periodEnd: number | null;
  if (plan === "free") {
    const a = creditMillionths(usage.allowance);
    const reserved = creditMillionths(usage.reserved);
    if (a === null || reserved === null || Number.isNaN(starts) || starts > checked) return unusable;
    allowance = a;
    if (policy === "anonymous_trial") {
      if (usage.resets_at !== null) return unusable;
      periodEnd = null;
    } else {
      resets = Date.parse(text(usage.resets_at));
      if (Number.isNaN(resets) || !(checked < resets) || allowance <= 0) return unusable;
      periodEnd = resets;
    }
    // Exact sums: the amounts are integer millionths well inside the safe range.
    if (BigInt(allowance) !== BigInt(used) + BigInt(reserved) + BigInt(available)) return unusable;
    if ((usage.status === "exhausted") !== (available === 0)) return unusable;
  } else {
    if (starts !== monthStart(checked)) return unusable;
    periodEnd = monthStart(checked, 1);
  }
  if (periodEnd !== null && nowMs >= periodEnd) return unusable;
  return {
    kind: "figures",
    figures: {
      plan: plan as "free" | "paid",
      policy: policy ?? "",
      used: text(usage.used),
      available: text(usage.available),
      allowance: text(usage.allowance),
      usedM: used,
      availableM: available,
      allowanceM: allowance,
      checkedAt: checked,
      resetsAt: resets,
      periodEnd,
    },
  };
}

// When the figures must be withdrawn: 180 s after the check, or at the period end.
export function expiryDelay(f: CreditFigures, nowMs: number): number {
  const byAge = f.checkedAt + MAX_AGE_S * 1000 - nowMs;
  const byEnd = f.periodEnd === null ? Infinity : f.periodEnd - nowMs;
  return Math.max(0, Math.min(byAge, byEnd));
}

export function resetsIn(resetsAt: number, nowMs: number): string {
  const hours = Math.max(0, Math.floor((resetsAt - nowMs) / 3_600_000));
  const d = Math.floor(hours / 24);
  const r = hours % 24;
  const parts = [d ? `${d} ${d === 1 ? "day" : "days"}` : "", r ? `${r} ${r === 1 ? "hour" : "hours"}` : ""].filter(Boolean);
  return "Resets in " + (parts.length ? parts.join(", ") : "less than 1 hour");
}

export function creditTitle(status: Status, plan: string | null, policy: string): string {
  const personal = status.connection_mode === "free" || status.connection_mode === "api_key";
  if (personal) {
    if (policy === "anonymous_trial") return "Starter credits";
    if (policy === "google_weekly") return "200 free credits each week";
    if (googleAccount(status)) return "Personal account";
    if (plan === "free") return "Free plan";
    return "Personal · Paid";
  }
  return "Enterprise" + (plan === "free" ? " · Free" : plan === "paid" ? " · Paid" : "");
}

export function ownerLine(status: Status): string {
  const account = status.google_account;
  if (isObject(account) && typeof account.email === "string") return account.email;
  if (status.connection_mode === "free" || status.connection_mode === "api_key") return "";
  return [text(status.tenant_name).trim(), CREDIT_TEXTS.shared].filter(Boolean).join(" · ");
}

export function creditKey(status: Status | null): string {
  if (status === null) return "";
  const account = isObject(status.google_account) ? text(status.google_account.email) : "";
  return [text(status.connection_mode), text(status.server_url), text(status.sensor_id), account].join("/");
}

export type { JsonObject };
