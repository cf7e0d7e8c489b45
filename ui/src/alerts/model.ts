// The alerts inbox's pure rules: the connection key, which alerts count, merging a list
// reply with what the page already recorded, and the header button's texts.
import { hasRemoval, isDisabled, isEnrolled, type Status } from "../status/model";

export const ALERT_TEXTS = {
  readFailed: "Could not read alerts. Try again.",
  notConfirmed: "Acknowledgement was not confirmed. Try again.",
  notificationsOff: "System notifications are off. Alerts remain available here.",
  notificationsUnavailable: "System notifications are unavailable. Alerts remain available here.",
  notificationBody: "Your security team sent instructions. Open Halvenor to review them.",
  noAlerts: "No active alerts.",
  acknowledged: "Acknowledged",
  notAcknowledged: "Not acknowledged",
  receiptDone: "Receipt acknowledged. Follow the instructions above.",
  receiptOnly: "Confirms receipt only. Follow the instructions above.",
  copy: "Copy command",
  copied: "Copied",
  selected: "Command selected. Press Command+C or Ctrl+C to copy.",
  done: "Done",
  acknowledge: "Acknowledge",
  upgradeCommand: "Upgrade command",
  command: "Command",
  installed: "Installed",
  required: "Required",
} as const;

export const POLL_MS = 60_000;

export interface Alert {
  id: string;
  title: string;
  message: string;
  created_at: string;
  expires_at: string;
  received_at: string | null;
  acknowledged_at: string | null;
  installed_version: string;
  required_version: string;
  command: string;
  sender_name: string;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");
const stamp = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);
const asObject = (v: unknown): Record<string, unknown> | null =>
  typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
export const trimSlash = (url: string) => (url.endsWith("/") ? url.slice(0, -1) : url);

export function connectionKey(s: Status | null): string {
  if (!s || !isEnrolled(s) || isDisabled(s) || hasRemoval(s)) return "";
  if (typeof s.server_url !== "string" || s.server_url === "" || typeof s.sensor_id !== "string" || s.sensor_id === "") return "";
  return `${trimSlash(s.server_url)}|${s.sensor_id}`;
}

export function isActive(alert: Alert, now: number): boolean {
  const t = Date.parse(alert.expires_at);
  return Number.isFinite(t) && t > now;
}

export type ListOutcome = { kind: "unsupported" } | { kind: "failed" } | { kind: "items"; scope: unknown; alerts: Alert[] };

// A list reply read against the connection shown and the alerts already known.
export function readList(reply: unknown, key: string, known: Alert[]): ListOutcome {
  const r = asObject(reply);
  if (r && r.supported === false) return { kind: "unsupported" };
  if (!r || !Array.isArray(r.items) || `${trimSlash(String(r.server_url))}|${String(r.sensor_id)}` !== key) return { kind: "failed" };
  const before = new Map(known.map((a) => [a.id, a]));
  const alerts: Alert[] = [];
  for (const item of r.items) {
    const i = asObject(item);
    if (!i || typeof i.id !== "string") continue;
    const old = before.get(i.id);
    alerts.push({
      id: i.id,
      title: text(i.title),
      message: text(i.message),
      created_at: text(i.created_at),
      expires_at: text(i.expires_at),
      // A list that trails the page's own receipt or acknowledgment does not undo it.
      received_at: stamp(i.received_at) ?? old?.received_at ?? null,
      acknowledged_at: stamp(i.acknowledged_at) ?? old?.acknowledged_at ?? null,
      installed_version: text(i.installed_version),
      required_version: text(i.required_version),
      command: text(i.command),
      sender_name: text(i.sender_name),
    });
  }
  return { kind: "items", scope: r.scope, alerts };
}

export function newAlerts(alerts: Alert[], announced: Set<string>, now: number): Alert[] {
  return alerts.filter((a) => isActive(a, now) && a.received_at === null && a.acknowledged_at === null && !announced.has(a.id));
}

export function unreceivedIds(alerts: Alert[], now: number): string[] {
  return alerts.filter((a) => isActive(a, now) && a.received_at === null).map((a) => a.id);
}

export function notificationTitle(fresh: Alert[]): string {
  return fresh.length === 1 && fresh[0].title !== "" ? fresh[0].title : `${fresh.length} new security alerts`;
}

export function alertsButton(active: Alert[]): { label: string; name: string; danger: boolean } {
  const n = active.filter((a) => a.acknowledged_at === null).length;
  return n > 0 ? { label: `Alerts (${n})`, name: `Alerts, ${n} awaiting acknowledgment`, danger: true } : { label: "Alerts", name: "Alerts", danger: false };
}

// The acknowledged item for this alert in an acknowledge reply, or null when not confirmed.
export function confirmedAcknowledgement(reply: unknown, id: string): { acknowledged_at: string; received_at: string | null } | null {
  const items = asObject(reply)?.items;
  if (!Array.isArray(items)) return null;
  for (const item of items) {
    const i = asObject(item);
    if (i && i.alert_id === id && typeof i.acknowledged_at === "string" && i.acknowledged_at !== "")
      return { acknowledged_at: i.acknowledged_at, received_at: stamp(i.received_at) };
  }
  return null;
}
