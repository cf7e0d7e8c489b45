// The cloud protection notice: shown under the update guidance whenever the cloud checks of
// the guardrails are not active, from the `cloud_protection` object of each status. Entering
// the exhausted or unavailable state also raises one desktop notification.
import { h } from "../dom";
import { notificationPermitted, type ShellLibrary } from "../library";
import { isFreeType, isObject, type JsonObject, type Status } from "../status/model";
import { connectionShown, text } from "./rules";

export const CLOUD_TEXTS = {
  label: "Cloud protection",
  inactive: "Cloud guardrails inactive",
  connecting: "Connecting cloud protection",
  creditsExhausted: "Service credits are exhausted or reserved for pending usage.",
  freeExhausted: "The free cloud protection allowance is exhausted or reserved for pending usage.",
  connectingText: "Connecting to the cloud protection service.",
  unavailableText: "Cloud protection is unavailable. Halvenor will reconnect automatically.",
  localRemain: "Local rules and collection remain available.",
  personalRemain: "Usage stays on this device. Actions continue.",
  notificationTitle: "Halvenor cloud guardrails inactive",
} as const;

const STATES = ["connecting", "active", "exhausted", "unavailable"];
const CREDIT_STATES = ["disabled", "unconfigured", "active", "exhausted", "unavailable", null];
const KEYS = ["schema_version", "state", "checked_at", "guardrail_configured", "guardrail_available", "credit_status", "credits_per_usd", "reset_at"];

export const UNAVAILABLE_DEFAULT: JsonObject = {
  schema_version: 1,
  state: "unavailable",
  checked_at: null,
  guardrail_configured: false,
  guardrail_available: false,
  credit_status: "unavailable",
  credits_per_usd: "100",
  reset_at: null,
};

function wellFormed(v: unknown): v is JsonObject {
  if (!isObject(v)) return false;
  const keys = Object.keys(v);
  if (keys.length !== KEYS.length || !KEYS.every((k) => Object.hasOwn(v, k))) return false;
  const checked = v.checked_at;
  return (
    v.schema_version === 1 &&
    STATES.includes(v.state as string) &&
    (checked === null || (typeof checked === "number" && Number.isFinite(checked) && checked >= 0)) &&
    typeof v.guardrail_configured === "boolean" &&
    typeof v.guardrail_available === "boolean" &&
    CREDIT_STATES.includes(v.credit_status as string | null) &&
    v.credits_per_usd === "100" &&
    (v.reset_at === null || (typeof v.reset_at === "string" && !Number.isNaN(Date.parse(v.reset_at))))
  );
}

// A wrong shape, an old reading, or an "active" that the other fields contradict, all read as
// unavailable.
export function normalise(value: unknown, nowMs: number): JsonObject {
  if (!wellFormed(value)) return UNAVAILABLE_DEFAULT;
  const checked = value.checked_at as number | null;
  const nowS = nowMs / 1000;
  const stale = checked === null || checked - nowS > 30 || nowS - checked > 180;
  if (stale && checked !== null) return UNAVAILABLE_DEFAULT;
  if (value.state === "active") {
    const credit = value.credit_status;
    if (stale || !value.guardrail_available || !value.guardrail_configured || !(credit === null || credit === "disabled" || credit === "active")) {
      return UNAVAILABLE_DEFAULT;
    }
  }
  return value;
}

export interface Notice {
  heading: string;
  text: string;
  warning: boolean;
  key: string;
  state: string;
}

export function cloudNotice(status: Status | null, tolerated: boolean, nowMs: number): Notice | null {
  if (status === null || status.cloud_protection === undefined) return null;
  const cp = normalise(status.cloud_protection, nowMs);
  const state = cp.state as string;
  const passing = tolerated && state === "unavailable" && cp.checked_at !== null && cp.credit_status !== "exhausted" && cp.credit_status !== "unconfigured";
  if (state === "active" || passing || !connectionShown(status)) return null;
  const remain = isFreeType(status) ? CLOUD_TEXTS.personalRemain : CLOUD_TEXTS.localRemain;
  let heading: string = CLOUD_TEXTS.inactive;
  let body: string;
  if (state === "exhausted") {
    if (cp.credit_status === "exhausted") body = CLOUD_TEXTS.creditsExhausted;
    else {
      body = CLOUD_TEXTS.freeExhausted;
      if (typeof cp.reset_at === "string") body += ` Free protection resets ${new Date(cp.reset_at).toLocaleDateString()}.`;
    }
  } else if (state === "connecting") {
    heading = CLOUD_TEXTS.connecting;
    body = CLOUD_TEXTS.connectingText;
  } else body = CLOUD_TEXTS.unavailableText;
  return {
    heading,
    text: `${body} ${remain}`,
    warning: state === "exhausted" || state === "unavailable",
    key: `${text(status.server_url)}:${text(status.sensor_id)}:${state}`,
    state,
  };
}

export function createCloudProtection(deps: { after: HTMLElement; library: () => ShellLibrary | null; now?: () => number }) {
  const now = deps.now ?? Date.now;
  const headingNode = h("span", { class: "cloud-credit-heading" });
  const body = h("p", { role: "status" });
  const details = h("details", { id: "cloud-credit", class: "cloud-credit", "aria-label": CLOUD_TEXTS.label, hidden: true }, h("summary", {}, headingNode), body);
  deps.after.after(details);
  let shownKey = "";
  let generation = 0;

  async function notify(text: string, at: number) {
    const lib = deps.library();
    if (!lib) return;
    try {
      if (!(await notificationPermitted(lib)) || at !== generation) return;
      await lib.invoke("plugin:notification|notify", { options: { title: CLOUD_TEXTS.notificationTitle, body: text } });
    } catch {
      // A desktop without notifications still shows the notice.
    }
  }

  return {
    setStatus(status: Status | null, tolerated = false) {
      const notice = cloudNotice(status, tolerated, now());
      if (notice === null) {
        details.hidden = true;
        shownKey = "";
        generation += 1;
        return;
      }
      headingNode.textContent = notice.heading;
      body.textContent = notice.text;
      details.classList.toggle("warning", notice.warning);
      details.hidden = false;
      if (notice.key === shownKey) return;
      details.open = true;
      shownKey = notice.key;
      generation += 1;
      if (notice.warning) void notify(notice.text, generation);
    },
  };
}
