// The sensor's health, derived from one "status" reply and the page's clock. Pure: no DOM,
// no requests, so every rule can be checked on its own.
import { MANUAL_TEXT, RESTART_TEXT, TEXTS } from "../texts";

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };
export type Status = JsonObject;
export type Tone = "online" | "idle" | "busy" | "warning" | "error" | "loading";

export function isObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// A flag or value counts as set when present and none of false, 0, "" and null.
export function isSet(value: unknown): boolean {
  return value !== undefined && value !== null && value !== false && value !== 0 && value !== "";
}

function member(value: unknown, key: string): Json | undefined {
  return isObject(value) ? value[key] : undefined;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export const agentNames: ReadonlyArray<readonly [string, string]> = [
  ["codex", "Codex"],
  ["claude", "Claude Code"],
  ["hermes", "Hermes Agent"],
  ["copilot", "GitHub Copilot"],
  ["cursor", "Cursor"],
  ["antigravity", "Antigravity"],
  ["opencode", "OpenCode"],
  ["workbuddy", "WorkBuddy"],
];

export const HOOK_AGENTS = ["codex", "claude", "copilot", "cursor", "antigravity", "opencode", "hermes", "workbuddy"];
export const TELEMETRY_AGENTS = ["codex", "claude"];

export function agentName(id: string): string {
  return agentNames.find(([agent]) => agent === id)?.[1] ?? id;
}

export interface HookEntry {
  agent: string;
  state: Json | undefined;
  profile: string | undefined;
  id: string;
  name: string;
}

export function hookEntries(status: Status | null): HookEntry[] {
  const hooks = member(status, "hooks");
  const entries: HookEntry[] = [];
  for (const [agent, display] of agentNames) {
    const state = member(hooks, agent);
    const profiles = agent === "codex" ? member(state, "profiles") : undefined;
    if (Array.isArray(profiles) && profiles.length > 0) {
      for (const profile of profiles) {
        const path = typeof member(profile, "config_path") === "string" ? text(member(profile, "config_path")) : undefined;
        entries.push({
          agent,
          state: profile,
          profile: path,
          id: path ?? agent,
          name: `${display} (${text(member(profile, "name"))})`,
        });
      }
    } else {
      entries.push({ agent, state, profile: undefined, id: agent, name: display });
    }
  }
  return entries;
}

export function serviceText(status: Status): string {
  const service = status.service;
  let result: string;
  if (typeof service === "string") result = service;
  else if (typeof member(service, "status") === "string") result = text(member(service, "status"));
  else if (member(service, "running") === true) result = "running";
  else if (member(service, "installed") === true) result = "stopped";
  else result = "not installed";
  return result === "" ? "unknown" : result;
}

export function serviceRunning(status: Status): boolean {
  const t = serviceText(status).toLowerCase();
  return t === "running" || t === "active";
}

export const isEnrolled = (s: Status) => isSet(s.enrolled);
export const isRunning = (s: Status) => isSet(s.running);
export const isDisabled = (s: Status) => isSet(s.disabled);
export const hasRemoval = (s: Status) => isSet(s.desktop_removal);
export const isCached = (s: Status) => member(s.desktop_update, "status_cached") === true;
export const isFreeType = (s: Status) => s.connection_mode === "free" || s.connection_mode === "api_key";
export const foregroundRunning = (s: Status) => isSet(s.foreground) && isSet(s.running);
export const versionMismatch = (s: Status) => text(s.version) !== "" && s.version !== s.service_version;
export const restartNeeded = (s: Status) => isSet(s.settings_stale) && foregroundRunning(s);
export const popoverMode = (s: Status | null) => s !== null && isEnrolled(s) && !hasRemoval(s);
export const telemetryDisabled = (s: Status) => member(s.telemetry, "enabled") === false;
export const authenticationFailed = (s: Status) => isSet(member(s.telemetry, "authentication_failed"));

export function agentAvailable(s: Status, agent: string): boolean {
  const entry = member(s.hooks, agent);
  if (isObject(entry) && entry.available !== undefined) return isSet(entry.available);
  if (TELEMETRY_AGENTS.includes(agent)) return isSet(member(s.telemetry, `${agent}_available`));
  return false;
}

export function telemetryConnected(s: Status, agent: string): boolean {
  const current = member(s.telemetry, `${agent}_current`);
  return isSet(current !== undefined ? current : member(s.telemetry, `${agent}_installed`));
}

export function telemetryOptedOut(s: Status, agent: string): boolean {
  return member(s.telemetry, `${agent}_opted_out`) === true;
}

// Last successful connection, as milliseconds since the epoch, or null when absent or invalid.
export function lastSuccess(s: Status): number | null {
  const raw = member(s.heartbeat, "last_success_at");
  if (typeof raw !== "string") return null;
  const at = Date.parse(raw);
  return Number.isFinite(at) ? at : null;
}

export function ageText(ageMs: number): string {
  if (!(ageMs >= 60_000)) return "just now";
  const minutes = Math.max(0, Math.floor(ageMs / 60_000));
  return `${minutes} ${minutes === 1 ? "min" : "mins"} ago`;
}

// Setup progress the page reads for the health table and the status timer.
export interface SetupContext {
  now: number;
  setupError: string;
  settingsOpen: boolean;
  connectGraceUntil: number;
  firstSilentAt: number | null;
}

export function sensorSilent(s: Status | null, setupError: string): boolean {
  return (
    s !== null &&
    isEnrolled(s) &&
    serviceRunning(s) &&
    !isRunning(s) &&
    !hasRemoval(s) &&
    !isCached(s) &&
    setupError === ""
  );
}

export interface SetupNeeds {
  service: boolean;
  version: boolean;
  settings: boolean;
  unreachable: boolean;
  agents: string[];
  hooks: string[];
  any: boolean;
}

export const START_GRACE_MS = 15_000;

export function setupNeeds(s: Status, ctx: Pick<SetupContext, "now" | "connectGraceUntil" | "firstSilentAt">): SetupNeeds {
  const runs = serviceRunning(s);
  const running = isRunning(s);
  const disabled = isDisabled(s);
  const inGrace = ctx.now < ctx.connectGraceUntil;
  const silentInGrace =
    runs && !running && (inGrace || ctx.firstSilentAt === null || ctx.now - ctx.firstSilentAt < START_GRACE_MS);
  const service = !runs && !foregroundRunning(s);
  const version = runs && running && versionMismatch(s);
  const settings = runs && isSet(s.settings_stale);
  const unreachable = runs && !running && !silentInGrace;
  let agents: string[] = [];
  if (!(telemetryDisabled(s) || disabled || restartNeeded(s) || silentInGrace)) {
    agents = TELEMETRY_AGENTS.filter(
      (id) =>
        member(s.telemetry, `${id}_available`) === true && !telemetryOptedOut(s, id) && !telemetryConnected(s, id),
    );
  }
  let hooks: string[] = [];
  if (!(disabled || silentInGrace)) {
    const entries = hookEntries(s);
    hooks = HOOK_AGENTS.filter((agent) =>
      entries.some((e) => {
        if (e.agent !== agent || !isObject(e.state)) return false;
        const st = e.state;
        const available = st.available !== undefined ? isSet(st.available) : agentAvailable(s, agent);
        const current =
          st.current !== undefined ? isSet(st.current) : isSet(st.installed) && (agent !== "codex" || isSet(st.trusted));
        return available && !isSet(st.opted_out) && !isSet(st.disabled) && !isSet(st.approval_pending) && !current;
      }),
    );
  }
  const any = service || version || settings || unreachable || agents.length > 0 || hooks.length > 0;
  return { service, version, settings, unreachable, agents, hooks, any };
}

// Error lines and connection loss.

export interface ErrorLine {
  label: string;
  text: string;
}

export function errorLines(s: Status): ErrorLine[] {
  const lines: ErrorLine[] = [];
  const connection = text(member(s.heartbeat, "error"));
  if (connection) lines.push({ label: isFreeType(s) ? "Cloud service connection" : "Organization connection", text: connection });
  const activity = text(member(s.activity, "last_error"));
  if (activity) lines.push({ label: "Activity upload", text: activity });
  const live = s.live !== undefined ? s.live : s.status;
  const telemetry =
    [member(s.telemetry, "last_error"), member(live, "last_error"), member(live, "last_send_error")]
      .map(text)
      .find((t) => t !== "") ?? "";
  if (telemetry) lines.push({ label: "Telemetry upload", text: telemetry });
  return lines;
}

const NETWORK_ERROR =
  /^(?:\[(?:Errno|WinError) -?\d+\] )?(?:connection (?:refused|reset|aborted)|(?:network|host) is (?:unreachable|down)|no route to host|temporary failure in name resolution|name or service not known|nodename nor servname provided|(?:the )?(?:(?:read|write|connect) )?operation timed out|timed out|all connection attempts failed|server disconnected)|^Server error '50[234]\b/i;

export function isNetworkError(errorText: string, freeType: boolean): boolean {
  return NETWORK_ERROR.test(errorText) || (freeType && errorText === "Intelligence service unavailable");
}

export function groupedErrorText(lines: ErrorLine[]): string {
  const groups: { text: string; labels: string[] }[] = [];
  for (const line of lines) {
    const group = groups.find((g) => g.text === line.text);
    if (group) group.labels.push(line.label);
    else groups.push({ text: line.text, labels: [line.label] });
  }
  return groups.map((g) => `${g.labels.join(", ")}: ${g.text}`).join("\n");
}

export interface ConnectionLoss {
  sensorId: Json | undefined;
  serverUrl: Json | undefined;
  mode: Json | undefined;
  since: number;
}

// The streak record after status S: kept for the same identity, started on the first
// network-type error, cleared once no error is network-type. A cached status changes nothing.
export function nextConnectionLoss(previous: ConnectionLoss | null, s: Status, now: number): ConnectionLoss | null {
  if (isCached(s)) return previous;
  const free = isFreeType(s);
  if (!errorLines(s).some((l) => isNetworkError(l.text, free))) return null;
  if (
    previous &&
    previous.sensorId === s.sensor_id &&
    previous.serverUrl === s.server_url &&
    previous.mode === s.connection_mode
  ) {
    return previous;
  }
  const success = lastSuccess(s);
  const since = !free && success !== null && success <= now ? success : now;
  return { sensorId: s.sensor_id, serverUrl: s.server_url, mode: s.connection_mode, since };
}

export const TOLERANCE = {
  free: { ageMs: 180_000, streakMs: 15_000 },
  organization: { ageMs: 900_000, streakMs: 900_000 },
} as const;

export function lossTolerated(s: Status, loss: ConnectionLoss | null, now: number): boolean {
  const lines = errorLines(s);
  const free = isFreeType(s);
  if (!isRunning(s) || isDisabled(s) || lines.length === 0) return false;
  if (!lines.every((l) => isNetworkError(l.text, free))) return false;
  const limits = free ? TOLERANCE.free : TOLERANCE.organization;
  const success = lastSuccess(s);
  const age = success === null ? Infinity : now - success;
  const streak = loss === null ? Infinity : now - loss.since;
  return age >= 0 && age < limits.ageMs && streak >= 0 && streak < limits.streakMs;
}

// The whole health verdict for one status.

export interface Health {
  title: string;
  description: string;
  tone: Tone;
  button: string;
  lines: ErrorLine[];
  tolerated: boolean;
  toleratedFree: boolean;
  connectionLost: boolean;
  // What the button reads when connected: with the age while a loss is tolerated.
  connectedText: string;
  needs: SetupNeeds;
}

export function health(s: Status, ctx: SetupContext, loss: ConnectionLoss | null): Health {
  const now = ctx.now;
  const needs = setupNeeds(s, ctx);
  const lines = errorLines(s);
  const free = isFreeType(s);
  const tolerated = lossTolerated(s, loss, now);
  const running = isRunning(s);
  const disabled = isDisabled(s);
  const cached = isCached(s);
  const removal = hasRemoval(s);
  const success = lastSuccess(s);
  const age = ageText(success === null ? Infinity : now - success);
  const hasConnectionError = text(member(s.heartbeat, "error")) !== "";
  const connectionLost =
    running && (hasConnectionError || lines.some((l) => isNetworkError(l.text, free))) && !tolerated;

  let title = "";
  let description = "";
  let tone = "loading" as Tone;
  const row = (t: string, d: string, k: Tone) => {
    title = t;
    description = d;
    tone = k;
  };

  if (removal && member(s.desktop_removal, "state") === "complete") {
    row("Background services stopped.", "Restart Codex and Claude Code to finish removal.", "online");
  } else if (removal) {
    row("Removal needs attention", "Fix the issues below and retry removal. Setup and updates are paused.", "error");
  } else if (cached) {
    row("Updating sensor", "Showing status from before the update.", "loading");
  } else if (!isEnrolled(s)) {
    row("Welcome to Halvenor", "Choose how to get started on this device.", "idle");
  } else if (ctx.setupError !== "") {
    const tail = restartNeeded(s) ? " " + RESTART_TEXT : foregroundRunning(s) ? " " + MANUAL_TEXT : "";
    row("Setup needs attention", ctx.setupError + tail, "error");
  } else if (ctx.settingsOpen && needs.any) {
    row("Setup paused", "Connect or close Settings to resume setup.", "warning");
  } else if (needs.any) {
    const d = needs.version
      ? "Updating the sensor to version " + text(s.version) + "."
      : needs.settings || needs.unreachable
        ? "Restarting the sensor."
        : "Starting the sensor and connecting your coding agents.";
    row("Setting up this device…", d, "loading");
  } else if (running && versionMismatch(s)) {
    row(
      "Sensor version mismatch",
      "Halvenor requires sensor " +
        text(s.version) +
        "; the running sensor reports " +
        (text(s.service_version) || "an unknown version") +
        ". " +
        (isSet(s.foreground) ? MANUAL_TEXT : "Retry setup to finish replacing the background sensor."),
      "warning",
    );
  } else if (disabled) {
    row("Sensor disabled by your organization", "Activity collection is off. Contact your administrator to enable it.", "idle");
  } else if (restartNeeded(s)) {
    row("Sensor needs a restart", RESTART_TEXT, "warning");
  } else if (foregroundRunning(s)) {
    row("Sensor is running manually", MANUAL_TEXT, "warning");
  } else if (running && isObject(s.heartbeat) && !isSet(s.heartbeat.last_success_at)) {
    const t = free
      ? isSet(s.google_account)
        ? "Connecting your Google account"
        : s.connection_mode === "api_key"
          ? "Connecting with your API key"
          : "Connecting to the free service"
      : "Waiting for your organization";
    row(t, "The sensor is making its first connection.", "loading");
  } else if (running && telemetryDisabled(s)) {
    row(
      "Telemetry is disabled",
      "Agent telemetry is disabled in sensor settings. Guardrails can still collect activity.",
      "warning",
    );
  } else if (running && authenticationFailed(s) && clientsListed(s)) {
    row(
      "Agent sessions need a restart",
      "Save your work, then fully quit and reopen the affected agents listed below. Starting a new chat may keep the same agent process. Saved usage remains available.",
      "warning",
    );
  } else if (running && authenticationFailed(s)) {
    row(
      "Usage collection needs attention",
      "Some local reports were rejected. Restart running coding-agent sessions to reload their connection settings. Saved usage remains available.",
      "warning",
    );
  } else if (running) {
    let d: string;
    if (tolerated) d = "Last connected " + age + ". Retrying automatically.";
    else if (success !== null && free)
      d = isSet(s.google_account)
        ? "Connected to your Google account. Usage stays on this device."
        : s.connection_mode === "api_key"
          ? "Connected with your API key. Usage stays on this device."
          : "Connected to the free service. Usage stays on this device.";
    else if (success !== null)
      d = "The sensor is running and connected to " + (text(s.tenant_name).trim() || "your organization") + ".";
    else d = "The sensor is running on this device.";
    const optedOut = TELEMETRY_AGENTS.filter((id) => telemetryOptedOut(s, id)).map(agentName);
    if (optedOut.length > 0) d += " " + optedOut.join(" and ") + " telemetry is disconnected.";
    row(success !== null ? "Sensor connected" : "Sensor is running", d, "online");
  } else {
    row("Sensor is starting", "Waiting for the sensor to respond.", "loading");
  }

  // Overrides, in order.
  const settled = ctx.setupError === "" && !needs.any && !cached && !removal;
  if (lines.length > 0 && !tolerated && isEnrolled(s) && settled) {
    tone = "warning";
    const explained =
      disabled ||
      versionMismatch(s) ||
      foregroundRunning(s) ||
      restartNeeded(s) ||
      telemetryDisabled(s) ||
      authenticationFailed(s);
    if (!explained) {
      title = connectionLost ? "Server connection lost" : "Sensor needs attention";
      description = connectionLost
        ? free
          ? "Usage stays on this device. Cloud guardrails are unavailable; actions continue."
          : "The sensor is running. Uploads are waiting for a connection."
        : "The sensor reported an error. See the details below.";
    }
  }
  if (running && !disabled && settled) {
    const entries = hookEntries(s).filter((e) => {
      const own = member(e.state, "available");
      return own !== undefined ? isSet(own) : agentAvailable(s, e.agent);
    });
    const optedOut = entries.filter((e) => isSet(member(e.state, "opted_out"))).map((e) => e.name);
    if (optedOut.length > 0) {
      description += " " + optedOut.join(" and ") + " guardrails are disconnected.";
      tone = "warning";
    }
    const hermes = member(s.hooks, "hermes");
    if (isSet(member(hermes, "approval_pending")) && !isSet(member(hermes, "opted_out"))) {
      description += " Hermes Agent guardrails need approval. Start Hermes chat and approve the Halvenor hooks.";
      tone = "warning";
    }
    const off = entries.filter((e) => isSet(member(e.state, "disabled"))).map((e) => e.name);
    if (off.length > 0) {
      description +=
        " " + off.join(" and ") + " guardrails are disabled in agent settings. Enable hooks there, then return to this window.";
      tone = "warning";
    }
  }

  const connectedText = tolerated && !free ? "Connected (" + age + ")" : "Connected";
  let button: string;
  switch (tone) {
    case "online":
      button = success !== null ? connectedText : TEXTS.running;
      break;
    case "error":
      button = running ? "Setup failed" : TEXTS.offlineButton;
      break;
    case "loading":
      button = cached ? TEXTS.updatingButton : TEXTS.connectingButton;
      break;
    default:
      button = disabled ? "Disabled" : tone === "warning" && connectionLost ? "Connection lost" : "Attention";
  }

  return {
    title,
    description,
    tone,
    button,
    lines,
    tolerated,
    toleratedFree: tolerated && free,
    connectionLost,
    connectedText,
    needs,
  };
}

function clientsListed(s: Status): boolean {
  const clients = member(s.telemetry, "authentication_clients");
  return Array.isArray(clients) && clients.length > 0;
}

// Status timer: milliseconds until the next status request.
export const STATUS_PERIOD = { normal: 15_000, busy: 3_000, fast: 1_000 } as const;

export function firstConnectionAwaited(s: Status | null, setupError: string): boolean {
  return (
    s !== null &&
    isEnrolled(s) &&
    isRunning(s) &&
    isObject(s.heartbeat) &&
    !isSet(s.heartbeat.last_success_at) &&
    !isSet(s.heartbeat.error) &&
    !isDisabled(s) &&
    !hasRemoval(s) &&
    !isCached(s) &&
    setupError === ""
  );
}

export function statusDelay(hidden: boolean, statusBusy: boolean, last: Status | null, setupError: string): number {
  if (hidden) return STATUS_PERIOD.normal;
  if (statusBusy) return STATUS_PERIOD.busy;
  if (sensorSilent(last, setupError) || firstConnectionAwaited(last, setupError)) return STATUS_PERIOD.fast;
  return STATUS_PERIOD.normal;
}

// Compact status: popover mode, connected, and neither Codex nor Claude Code opted out.
export function compactStatus(s: Status | null, tone: Tone, buttonText: string): boolean {
  return (
    popoverMode(s) &&
    tone === "online" &&
    buttonText === "Connected" &&
    !TELEMETRY_AGENTS.some((id) => member(s!.telemetry, `${id}_opted_out`) === true)
  );
}
