// The status card's details below its headline, derived from one status and its health
// verdict: sensor facts, configured agents, collection guidance, rejected local reports,
// counters, the dashboard address and the removal card's texts. Pure: no DOM.
import {
  agentAvailable,
  agentNames,
  authenticationFailed,
  HOOK_AGENTS,
  isDisabled,
  isFreeType,
  isObject,
  isRunning,
  isSet,
  lastSuccess,
  serviceRunning,
  telemetryConnected,
  telemetryDisabled,
  telemetryOptedOut,
  TELEMETRY_AGENTS,
  type Health,
  type Json,
  type Status,
} from "./model";

export const DETAIL_TEXTS = {
  updating: "Updating",
  disabled: "Disabled",
  running: "Running",
  starting: "Starting",
  notResponding: "Not responding",
  stopped: "Stopped",
  notChecked: "Not checked",
  unreachable: "Unreachable",
  connected: "Connected",
  connecting: "Connecting",
  unknown: "Unknown",
  none: "None",
  listedProcesses:
    "The listed processes sent reports with invalid local credentials. Their warnings stay visible until those processes exit or reconnect successfully.",
  additionalClient: "An additional client",
  theClient: "The client",
  unidentifiedTail:
    " could not be identified. Its warning clears after five minutes without another rejection. Each rejection restarts that timer.",
  collecting: "Collecting activity in the background.",
  collectionStopped: "Activity collection is stopped.",
  restartAfterSetup: " Restart coding-agent sessions after setup or an app update.",
  rejectedLocal: " rejected local ",
  report: "report",
  reports: "reports",
  sinceStarted: " since the sensor started.",
  lastRejection: "Last rejection: ",
  pid: " · PID ",
  started: "Started ",
  startUnavailable: "Start time unavailable",
  noteCached: "Last known counters before the update.",
  noteRunning: "Record counters are from the current sensor session.",
  noteStopped: "Last known counters before the sensor stopped.",
  processedLabel: "Processed locally",
  processedTooltip: "Records processed on this device since the sensor last started",
  forwardedLabel: "Records forwarded",
  forwardedTooltip: "Records forwarded since the sensor last started",
  removalDeleted: "Local data deleted. Uploaded data is kept.",
  removalDeletionStarted: "Some local data may remain. Retry deletion. Uploaded data is kept.",
  removalKept: "Uploaded data is kept.",
  retainedSensor: "Sensor data: ",
  retainedEnrollment: "Enrollment and recovery files: ",
  retainedEnrollmentPath: "~/Library/Application Support/Halvenor",
  retainedQuit: "Quit the app after removal completes before deleting these files.",
} as const;

function member(value: unknown, key: string): Json | undefined {
  return isObject(value) ? value[key] : undefined;
}

export interface Fact {
  text: string;
  className: string;
}

export interface FactInputs {
  cached: boolean;
  verdict: Pick<Health, "tone" | "tolerated" | "connectedText">;
}

export function sensorFact(s: Status, { cached, verdict }: FactInputs): Fact {
  const running = isRunning(s);
  const disabled = isDisabled(s);
  let text: string;
  if (cached) text = DETAIL_TEXTS.updating;
  else if (disabled) text = DETAIL_TEXTS.disabled;
  else if (running) text = DETAIL_TEXTS.running;
  else if (verdict.tone === "loading") text = DETAIL_TEXTS.starting;
  else if (serviceRunning(s)) text = DETAIL_TEXTS.notResponding;
  else text = DETAIL_TEXTS.stopped;
  const error = !cached && !disabled && !running && verdict.tone !== "loading";
  return { text, className: error ? "error" : "" };
}

export function serverFact(s: Status, { cached, verdict }: FactInputs): Fact {
  if (cached || !isRunning(s)) return { text: DETAIL_TEXTS.notChecked, className: "" };
  const connectionError = typeof member(s.heartbeat, "error") === "string" && member(s.heartbeat, "error") !== "";
  const success = lastSuccess(s) !== null;
  let text: string;
  if (verdict.tolerated) text = verdict.connectedText;
  else if (connectionError) text = DETAIL_TEXTS.unreachable;
  else if (success) text = DETAIL_TEXTS.connected;
  else if (isSet(s.heartbeat)) text = DETAIL_TEXTS.connecting;
  else text = DETAIL_TEXTS.unknown;
  const className = connectionError && !verdict.tolerated ? "warning" : success ? "online" : "";
  return { text, className };
}

// Agents whose telemetry or guardrail hooks are working, in setup order.
export function configuredAgents(s: Status): string[] {
  if (isDisabled(s)) return [];
  return HOOK_AGENTS.filter((agent) => {
    if (!agentAvailable(s, agent)) return false;
    const telemetry =
      TELEMETRY_AGENTS.includes(agent) && !telemetryDisabled(s) && !telemetryOptedOut(s, agent) && telemetryConnected(s, agent);
    const hook = member(s.hooks, agent);
    const hookCurrent =
      isObject(hook) &&
      !isSet(hook.opted_out) &&
      !isSet(hook.disabled) &&
      !isSet(hook.approval_pending) &&
      (hook.current !== undefined ? isSet(hook.current) : isSet(hook.installed) && (agent !== "codex" || isSet(hook.trusted)));
    return telemetry || hookCurrent;
  });
}

export function agentsFact(s: Status, cached: boolean): string {
  if (cached || !isRunning(s)) return DETAIL_TEXTS.notChecked;
  const names = configuredAgents(s).map((id) => agentNames.find(([a]) => a === id)?.[1] ?? id);
  return names.length > 0 ? names.join(", ") : DETAIL_TEXTS.none;
}

function clients(s: Status): Json[] {
  const list = member(s.telemetry, "authentication_clients");
  return Array.isArray(list) ? list : [];
}

// The guidance paragraph, or null when it is hidden.
export function collectionGuidance(s: Status, popover: boolean, cached: boolean): string | null {
  if (!popover || cached || isDisabled(s) || (telemetryDisabled(s) && configuredAgents(s).length === 0)) return null;
  if (authenticationFailed(s)) {
    const listed = clients(s).length > 0;
    const flag = member(s.telemetry, "authentication_unidentified");
    const unidentified = flag !== undefined ? isSet(flag) : !listed;
    const parts: string[] = [];
    if (listed) parts.push(DETAIL_TEXTS.listedProcesses);
    if (unidentified) parts.push((listed ? DETAIL_TEXTS.additionalClient : DETAIL_TEXTS.theClient) + DETAIL_TEXTS.unidentifiedTail);
    return parts.join(" ");
  }
  return (isRunning(s) ? DETAIL_TEXTS.collecting : DETAIL_TEXTS.collectionStopped) + DETAIL_TEXTS.restartAfterSetup;
}

// The display name of a reporting process: an agent's own name for its id in any letter
// case, with or without ".exe", else the process name as it is.
export function clientName(processName: string): string {
  const id = processName.toLowerCase().replace(/\.exe$/, "");
  return agentNames.find(([agent]) => agent === id)?.[1] ?? processName;
}

export interface Formats {
  number: Intl.NumberFormat;
  time: Intl.DateTimeFormat;
}

export function defaultFormats(locale?: string, timeZone?: string): Formats {
  return {
    number: new Intl.NumberFormat(locale),
    time: new Intl.DateTimeFormat(locale, { dateStyle: "short", timeStyle: "medium", timeZone }),
  };
}

function time(value: unknown, formats: Formats): string | null {
  if (typeof value !== "string") return null;
  const at = Date.parse(value);
  return Number.isFinite(at) ? formats.time.format(at) : null;
}

export interface RejectedClient {
  name: string;
  pid: string;
  started: string;
}

export interface RejectedReports {
  summary: string;
  clients: RejectedClient[];
}

export function rejectedReports(s: Status, popover: boolean, cached: boolean, formats: Formats): RejectedReports | null {
  if (!popover || cached || isDisabled(s) || !isRunning(s) || !authenticationFailed(s)) return null;
  const parts: string[] = [];
  const failures = member(s.telemetry, "authentication_failures");
  if (typeof failures === "number") {
    parts.push(
      formats.number.format(failures) +
        DETAIL_TEXTS.rejectedLocal +
        (failures === 1 ? DETAIL_TEXTS.report : DETAIL_TEXTS.reports) +
        DETAIL_TEXTS.sinceStarted,
    );
  }
  const last = time(member(s.telemetry, "authentication_last_failed_at"), formats);
  if (last !== null) parts.push(DETAIL_TEXTS.lastRejection + last + ".");
  const list = clients(s).map((client) => {
    const processName = member(client, "process_name");
    const pid = member(client, "pid");
    const started = time(member(client, "started_at"), formats);
    return {
      name: typeof processName === "string" ? clientName(processName) : "",
      pid: typeof pid === "number" || typeof pid === "string" ? String(pid) : "",
      started: started !== null ? DETAIL_TEXTS.started + started : DETAIL_TEXTS.startUnavailable,
    };
  });
  return { summary: parts.join(" "), clients: list };
}

export function counterNote(s: Status, cached: boolean): string {
  if (cached) return DETAIL_TEXTS.noteCached;
  return isRunning(s) ? DETAIL_TEXTS.noteRunning : DETAIL_TEXTS.noteStopped;
}

export interface Counters {
  queued: Json | undefined;
  activityQueued: Json | undefined;
  sent: Json | undefined;
  delivery: Json | undefined;
  sentLabel: string;
  sentTooltip: string;
}

export function counters(s: Status): Counters {
  const telemetry = s.telemetry;
  const live = s.live !== undefined ? s.live : s.status;
  const queued = isObject(telemetry) && telemetry.queue_depth !== undefined ? telemetry.queue_depth : member(live, "queue_depth");
  const free = isFreeType(s);
  return {
    queued,
    activityQueued: member(s.activity, "queue_depth"),
    sent: member(telemetry, free ? "processed_locally" : "forwarded"),
    delivery: member(telemetry, "received"),
    sentLabel: free ? DETAIL_TEXTS.processedLabel : DETAIL_TEXTS.forwardedLabel,
    sentTooltip: free ? DETAIL_TEXTS.processedTooltip : DETAIL_TEXTS.forwardedTooltip,
  };
}

// The organization's dashboard: the server address when it is a bare origin with "/".
export function dashboardAddress(s: Status | null, popover: boolean): string | null {
  if (s === null || !popover || isFreeType(s) || typeof s.server_url !== "string") return null;
  let url: URL;
  try {
    url = new URL(s.server_url);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") return null;
  const address = url.origin + "/";
  return url.href === address ? address : null;
}

export interface RemovalTexts {
  errors: string[];
  dataShown: boolean;
  deleteShown: boolean;
  note: string;
  uncheck: boolean;
  retained: string | null;
}

export function removalTexts(s: Status, removalSupported: boolean): RemovalTexts | null {
  const removal = s.desktop_removal;
  if (!isSet(removal)) return null;
  const errors = member(removal, "errors");
  const deleted = isSet(member(removal, "data_deleted"));
  const started = isSet(member(removal, "data_deletion_started"));
  const retained = member(removal, "retained_data");
  return {
    errors: Array.isArray(errors) ? errors.filter((e): e is string => typeof e === "string") : [],
    dataShown: !deleted,
    deleteShown: removalSupported && member(removal, "state") === "complete",
    note: deleted ? DETAIL_TEXTS.removalDeleted : started ? DETAIL_TEXTS.removalDeletionStarted : DETAIL_TEXTS.removalKept,
    uncheck: deleted,
    retained: typeof retained === "string" && retained !== "" ? retained : null,
  };
}
