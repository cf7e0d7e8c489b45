// The page keeps an enrolled sensor whole by itself: after every good status it works out
// what is missing and asks the sensor to repair it, at most twice before it gives up and
// tells the user why.
import type { PageState } from "../state";
import {
  agentName,
  hasRemoval,
  isCached,
  isEnrolled,
  isObject,
  isRunning,
  serviceRunning,
  setupNeeds,
  type SetupNeeds,
  type Status,
} from "../status/model";
import type { NoticeKind } from "../transport";
import { failureText } from "../transport";

export const SETUP_LIMITS = { attempts: 2, noticeMs: 60_000 } as const;

export const SETUP_TEXTS = {
  running: "Setting up this device…",
  failurePrefix: "Setup incomplete: ",
  failureSuffix: ". Retry setup or contact your administrator.",
  service: "the sensor is not running",
  version: "the sensor still runs version ",
  settings: "the sensor settings have not updated",
  unreachable: "the sensor is not responding",
  agents: " telemetry is disconnected",
  hooks: " guardrails are not connected",
  stepFailed: " failed: ",
  unknownError: "unknown error",
  telemetryConnected: " telemetry connected",
  guardrailsUpdated: " guardrails updated",
  restartSuffix: ". Restart these agents to apply changes.",
  restartPrefix: "Restart ",
  restartAny: "coding-agent",
  restartTail: " sessions to apply the new settings.",
  unreadable: "The sensor returned a setup result that could not be read.",
} as const;

const STEP_LABELS: Record<string, string> = {
  "service.status": "Checking the sensor",
  "service.install": "Installing the sensor",
  "service.start": "Starting the sensor",
  "service.restart": "Restarting the sensor",
  "telemetry.install": "Connecting coding agents",
  "hooks.install": "Installing agent guardrails",
};

// Steps that start a sensor process: the start grace begins again after them.
const STARTING_STEPS = new Set(["service.install", "service.start", "service.restart"]);

const names = (ids: string[]) => ids.map(agentName).join(" and ");

function stepAgents(step: unknown): string[] {
  const agents = isObject(step) ? step.agents : undefined;
  return Array.isArray(agents) ? agents.filter((a): a is string => typeof a === "string") : [];
}

export function stepLabel(step: unknown): string {
  const name = isObject(step) && typeof step.step === "string" ? step.step : "";
  const agents = stepAgents(step);
  if (name === "telemetry.install" && agents.length > 0) return "Connecting " + names(agents);
  if (name === "hooks.install" && agents.length > 0) return "Installing " + names(agents) + " guardrails";
  return STEP_LABELS[name] ?? name;
}

export function setupFailureText(needs: SetupNeeds, s: Status): string {
  const parts: string[] = [];
  if (needs.service) parts.push(SETUP_TEXTS.service);
  if (needs.version) parts.push(SETUP_TEXTS.version + (typeof s.service_version === "string" ? s.service_version : ""));
  if (needs.settings) parts.push(SETUP_TEXTS.settings);
  if (needs.unreachable) parts.push(SETUP_TEXTS.unreachable);
  if (needs.agents.length > 0) parts.push(names(needs.agents) + SETUP_TEXTS.agents);
  if (needs.hooks.length > 0) parts.push(names(needs.hooks) + SETUP_TEXTS.hooks);
  return SETUP_TEXTS.failurePrefix + parts.join("; ") + SETUP_TEXTS.failureSuffix;
}

// What one setup reply means for the page.
export interface SetupOutcome {
  // A sensor process was (re)started: its start grace begins now.
  restarted: boolean;
  // The failure text, "" when every step succeeded.
  error: string;
  // The restart notice, or null to clear the notice line.
  notice: string | null;
}

export function setupOutcome(reply: Status): SetupOutcome {
  const steps = Array.isArray(reply.steps) ? reply.steps : [];
  const ok = (step: unknown) => isObject(step) && step.ok === true;
  const name = (step: unknown) => (isObject(step) && typeof step.step === "string" ? step.step : "");
  const restarted = steps.some((step) => ok(step) && STARTING_STEPS.has(name(step)));
  const failed = steps.filter((step) => !ok(step));
  const connected = steps.filter((step) => ok(step) && name(step) === "telemetry.install").flatMap(stepAgents);
  const updated = steps.filter((step) => ok(step) && name(step) === "hooks.install").flatMap(stepAgents);

  const notes: string[] = [];
  if (connected.length > 0) notes.push(names(connected) + SETUP_TEXTS.telemetryConnected);
  if (updated.length > 0) notes.push(names(updated) + SETUP_TEXTS.guardrailsUpdated);
  const suffix = notes.length > 0 ? " " + notes.join("; ") + SETUP_TEXTS.restartSuffix : "";

  let error = "";
  if (failed.length > 0) {
    error =
      failed
        .map((step) => {
          const raw = isObject(step) && typeof step.error === "string" && step.error !== "" ? step.error : SETUP_TEXTS.unknownError;
          return stepLabel(step) + SETUP_TEXTS.stepFailed + raw.replace(/\.$/, "") + ".";
        })
        .join(" ") + suffix;
  }

  const restart = [...new Set([...connected, ...updated])];
  let notice: string | null = null;
  if (failed.length === 0 && (reply.restart_required === true || restart.length > 0)) {
    notice =
      SETUP_TEXTS.restartPrefix + (restart.length === 1 ? agentName(restart[0]) : SETUP_TEXTS.restartAny) + SETUP_TEXTS.restartTail;
  }
  return { restarted, error, notice };
}

export type SetupAction =
  | { kind: "none" }
  | { kind: "settled"; clearedError: boolean }
  | { kind: "fail"; text: string }
  | { kind: "run" };

export interface SetupGate {
  busy: boolean;
  settingsOpen: boolean;
  // The local runtime view or the removal dialog is open.
  otherFlowOpen: boolean;
  setupAttempts: number;
  setupError: string;
  now: number;
  connectGraceUntil: number;
  firstSilentAt: number | null;
}

// The decision for one good status, without side effects.
export function setupAction(s: Status, gate: SetupGate): SetupAction {
  if (!isEnrolled(s) || gate.busy || gate.settingsOpen || gate.otherFlowOpen || hasRemoval(s) || isCached(s)) {
    return { kind: "none" };
  }
  const needs = setupNeeds(s, gate);
  if (!needs.any) {
    if (serviceRunning(s) && !isRunning(s)) return { kind: "none" };
    return { kind: "settled", clearedError: gate.setupError !== "" };
  }
  if (gate.setupError !== "") return { kind: "none" };
  if (gate.setupAttempts >= SETUP_LIMITS.attempts) return { kind: "fail", text: setupFailureText(needs, s) };
  return { kind: "run" };
}

export interface SetupDeps {
  state: PageState;
  sensorRequest(action: string): Promise<unknown>;
  now(): number;
  otherFlowOpen(): boolean;
  updateControls(): void;
  showNotice(text: string, kind?: NoticeKind, timeout?: number): void;
  renderStatus(status: Status): void;
}

export interface AutomaticSetup {
  automaticSetup(s: Status): Promise<void>;
  runSetup(): Promise<void>;
}

export function createAutomaticSetup(deps: SetupDeps): AutomaticSetup {
  const { state } = deps;

  async function runSetup() {
    if (state.busy) return;
    state.busy = true;
    state.setupRunning = true;
    deps.updateControls();
    deps.showNotice(SETUP_TEXTS.running, "pending");
    try {
      const reply = await deps.sensorRequest("setup");
      if (!isObject(reply)) throw new Error(SETUP_TEXTS.unreadable);
      const outcome = setupOutcome(reply);
      if (outcome.restarted) state.firstSilentAt = deps.now();
      if (outcome.error !== "") state.setupError = outcome.error;
      if (outcome.notice !== null) deps.showNotice(outcome.notice, "success", SETUP_LIMITS.noticeMs);
      else deps.showNotice("");
      const rendered: Status = { ...reply };
      if (rendered.desktop_update === undefined && state.lastStatus?.desktop_update !== undefined) {
        rendered.desktop_update = state.lastStatus.desktop_update;
      }
      deps.renderStatus(rendered);
    } catch (error) {
      const text = failureText(error);
      state.setupError = text;
      if (state.lastStatus !== null) {
        deps.showNotice("");
        deps.renderStatus(state.lastStatus);
      } else {
        deps.showNotice(text, "error");
      }
    } finally {
      state.busy = false;
      state.setupRunning = false;
      deps.updateControls();
    }
  }

  async function automaticSetup(s: Status) {
    const action = setupAction(s, {
      busy: state.busy,
      settingsOpen: state.settingsOpen,
      otherFlowOpen: deps.otherFlowOpen(),
      setupAttempts: state.setupAttempts,
      setupError: state.setupError,
      now: deps.now(),
      connectGraceUntil: state.connectGraceUntil,
      firstSilentAt: state.firstSilentAt,
    });
    switch (action.kind) {
      case "settled":
        state.setupAttempts = 0;
        if (action.clearedError) {
          state.setupError = "";
          deps.showNotice("");
          deps.renderStatus(s);
        }
        return;
      case "fail":
        state.setupError = action.text;
        deps.renderStatus(s);
        return;
      case "run":
        state.setupAttempts += 1;
        await runSetup();
        return;
      default:
        return;
    }
  }

  return { automaticSetup, runSetup };
}
