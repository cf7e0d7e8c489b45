// The guardrails panel's rules on "guardrails.summary" and on the hook states of the status.
// Pure.
import { isObject, type HookEntry, type JsonObject, type Status } from "../status/model";
import { echoesConnection, isSafeCount, isTimestamp } from "./rules";

export const GUARDRAIL_TEXTS = {
  loading: "Loading guardrail activity…",
  unsupported: "Activity requires an updated organization server. Agent setup is available below.",
  invalid: "Guardrail activity is unavailable. Try again shortly.",
  noChecks: "No checks reported in this period.",
  saving: "Saving agent setup…",
  saved: "Saved. Start a new agent session to use this setup.",
  opened: "Opened the configuration folder.",
  configUnavailable: "Configuration path unavailable",
  capabilitiesUnavailable: "Capabilities unavailable",
  noChecksInPeriod: "No checks in this period",
  lastCheckUnavailable: "Last check unavailable",
  notDetected: "Agent not detected",
  postToolTip: "Requires a compatible agent version and enabled content capture.",
} as const;

export const PRODUCT_IDS: Record<string, string> = {
  codex: "codex-cli",
  claude: "claude-code",
  hermes: "hermes-agent",
  copilot: "github-copilot",
  cursor: "cursor",
  antigravity: "antigravity",
  opencode: "opencode",
  workbuddy: "workbuddy",
};

export const FAILURE_REASONS: Record<string, string> = {
  timeout: "Check timed out.",
  capture_disabled: "Required content capture is off.",
  evidence_truncated: "Captured evidence was truncated.",
  evidence_unavailable: "Required evidence was unavailable.",
  evidence_too_large: "Evidence exceeded the service limit.",
  authentication_failed: "The service rejected the credentials.",
  credits_exhausted: "Service credits were exhausted or reserved.",
  rate_limited: "The service rate limit was reached.",
  policy_unavailable: "The local rules file could not be loaded.",
  service_unavailable: "The service was unavailable.",
  service_rejected: "The service rejected the check.",
  connection_failed: "Could not connect to the service.",
  invalid_response: "The service response was invalid.",
  unscored: "The service returned no assessment score.",
  outcome_unknown: "No completion result was recorded.",
};

export function failureReason(reason: unknown): string {
  return (typeof reason === "string" && Object.hasOwn(FAILURE_REASONS, reason) ? FAILURE_REASONS[reason] : undefined) ?? "Reason not recorded.";
}

export function hookEventName(event: string, agent: string): string {
  if (event === "UserPromptSubmit") return "User prompts";
  if (event === "PreToolUse") return "Tool calls";
  if (event === "PostToolUse") return agent === "claude" ? "Bash results" : "Tool results";
  return event;
}

const flag = (state: JsonObject, key: string) => state[key] === true;

export function stateLabel(state: unknown): string {
  if (!isObject(state)) return "Status unavailable";
  if (flag(state, "opted_out")) return "Guardrails off";
  if (flag(state, "approval_pending")) return "Approval needed";
  if (flag(state, "disabled")) return "Disabled in agent";
  if (flag(state, "partial") || (flag(state, "installed") && state.current === false)) return "Needs repair";
  if (flag(state, "installed")) return "Installed · On";
  if (flag(state, "available")) return "Not installed";
  return GUARDRAIL_TEXTS.notDetected;
}

export function productName(product: unknown, agents: ReadonlyArray<readonly [string, string]>): string {
  const hit = agents.find(([id]) => PRODUCT_IDS[id] === product);
  return hit ? hit[1] : typeof product === "string" ? product : "";
}

const COUNTERS = ["completed", "allow", "warn", "ask", "deny", "unavailable", "pending"] as const;
const DECISIONS = ["allow", "warn", "ask", "deny"];
const MODES = ["shadow", "enforce"];

function counters(value: unknown): value is Record<(typeof COUNTERS)[number], number> {
  if (!isObject(value) || !COUNTERS.every((c) => isSafeCount(value[c]))) return false;
  const v = value as Record<string, number>;
  return v.completed === v.allow + v.warn + v.ask + v.deny;
}

function recentValid(item: unknown): boolean {
  if (!isObject(item)) return false;
  if (typeof item.id !== "string" || typeof item.product !== "string" || typeof item.hook_event !== "string") return false;
  if (!isTimestamp(item.created_at) || !MODES.includes(item.mode as string)) return false;
  if (item.status === "evaluated") {
    return DECISIONS.includes(item.evaluated_decision as string) && DECISIONS.includes(item.returned_decision as string);
  }
  if (item.status !== "unavailable" && item.status !== "pending") return false;
  return item.evaluated_decision === null && item.returned_decision === null;
}

// Null when the reply may be shown; else the sentence to show instead.
export function summaryProblem(reply: unknown, days: number, status: Status | null): string | null {
  if (isObject(reply) && reply.supported === false) return GUARDRAIL_TEXTS.unsupported;
  if (!isObject(reply) || reply.supported !== true) return GUARDRAIL_TEXTS.invalid;
  if (reply.mode !== "shadow" && reply.mode !== "enforce") return GUARDRAIL_TEXTS.invalid;
  const byMode = reply.by_mode;
  if (!isObject(byMode) || !counters(reply.summary) || !counters(byMode.shadow) || !counters(byMode.enforce)) return GUARDRAIL_TEXTS.invalid;
  const [sum, shadow, enforce] = [reply.summary, byMode.shadow, byMode.enforce] as Record<string, number>[];
  if (!COUNTERS.every((c) => sum[c] === shadow[c] + enforce[c])) return GUARDRAIL_TEXTS.invalid;
  if (!isTimestamp(reply.until) || !isTimestamp(reply.since)) return GUARDRAIL_TEXTS.invalid;
  const byAgent = reply.by_agent;
  if (!Array.isArray(byAgent) || byAgent.length > 20) return GUARDRAIL_TEXTS.invalid;
  if (!byAgent.every((a) => isObject(a) && typeof a.product === "string" && isTimestamp(a.last_check_at))) return GUARDRAIL_TEXTS.invalid;
  const recent = reply.recent;
  if (!Array.isArray(recent) || recent.length > 20 || !recent.every(recentValid)) return GUARDRAIL_TEXTS.invalid;
  if (reply.days !== days || !echoesConnection(reply, status)) return GUARDRAIL_TEXTS.invalid;
  return null;
}

export function reinstallLabel(state: unknown): string {
  const s = isObject(state) ? state : {};
  return flag(s, "installed") || flag(s, "partial") || flag(s, "disabled") ? "Reinstall guardrails" : "Install guardrails";
}

export function guidance(entry: HookEntry): string {
  const s = isObject(entry.state) ? entry.state : {};
  const name = entry.name;
  if (flag(s, "approval_pending")) return "Start Hermes chat and approve the Halvenor hook commands. Approval must be given in Hermes.";
  if (flag(s, "disabled")) return `Hooks are disabled in ${name}. Check the agent settings before starting a new session.`;
  if (flag(s, "opted_out")) return "Guardrails are off for this agent. Enable them to install hooks for new sessions.";
  if (!flag(s, "available") && !flag(s, "installed")) return `Install ${name} on this device to set up guardrails.`;
  return `Changes apply to new ${name} sessions. Installed settings do not confirm hooks are loaded in a running session.`;
}

export function policyLine(summary: JsonObject | null, connectionMode: unknown): string {
  const continues = summary === null || summary.mode === "shadow";
  if (connectionMode === "free" || connectionMode === "api_key") {
    const parts = connectionMode === "api_key" ? ["API key"] : [];
    parts.push(continues ? "Actions continue" : "Local rules");
    return parts.join(" · ");
  }
  return continues ? "Organization policy · Actions continue" : "Organization policy";
}
