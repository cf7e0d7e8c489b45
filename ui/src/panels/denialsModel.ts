// The denied and ask checks' rules: the reply wrapper, the list and check validation, and the
// texts built from one check. Pure.
import { isObject, type JsonObject } from "../status/model";
import { isSafeCount, isTimestamp, text, trimSlash } from "./rules";

export const DENIAL_TEXTS = {
  unsupported: "Inspecting checks requires an updated service.",
  mismatch: "Could not load this device’s checks. Reopen checks.",
  invalidList: "Invalid checks response.",
  invalidCheck: "Invalid check details.",
  invalidContext: "Invalid review context. Reopen the check.",
  notConfirmed: "Could not confirm the report. Reopen the check.",
  revisionNotConfirmed: "Could not confirm the saved revision. Reopen the check.",
  noReason: "No decision reason was recorded.",
  noAssessment: "No scored assessment explanation was retained.",
  legacy: "Update your organization server to review policy and earlier context.",
  reported: "Report sent.",
  noteSaved: "Note saved.",
  reporting: "Reporting…",
  savingNote: "Saving note…",
  loadingRequest: "Loading request…",
} as const;

export const LABELS: Record<string, string> = {
  correct_denial: "Correct denial",
  false_positive: "Reported",
  insufficient_context: "Insufficient context",
};

export const GAPS: Record<string, string> = {
  bounded_context: "Only a bounded portion of earlier activity was included.",
  no_prior_context: "Only this action was assessed; earlier conversation context was not included.",
  assessment_not_retained: "The assessment details were not retained.",
  assessment_input_not_retained: "The original assessment input was not retained.",
  policy_snapshot_not_retained: "The original policy was not retained.",
  content_redacted: "Some captured content was redacted.",
  redaction_status_unknown: "Redaction details were not retained.",
  context_truncated: "Some earlier activity was omitted to fit the assessment.",
  content_truncated: "Some captured content was shortened.",
  capture_disabled: "Content capture was disabled.",
  unsupported_boundary: "This agent action did not support enforcement.",
  retained_evidence_not_in_snapshot: "Some retained evidence cannot be shown in this review.",
  service_request_mapping_unavailable: "The assessment service reference was not retained.",
  unknown: "Capture details were not retained.",
};

export const gapText = (id: string) => (Object.hasOwn(GAPS, id) ? GAPS[id] : "Additional evidence is unavailable.");

export interface Origin {
  days: number;
  until: string;
  sensor_id: string;
  server_url: string;
}

// Every reply first: the right service, the right device, a scope.
export function wrapperProblem(reply: unknown, origin: Origin | null): string | null {
  if (isObject(reply) && reply.supported === false) return DENIAL_TEXTS.unsupported;
  if (origin === null || !isObject(reply) || reply.supported !== true) return DENIAL_TEXTS.mismatch;
  if (reply.sensor_id !== origin.sensor_id || typeof reply.server_url !== "string") return DENIAL_TEXTS.mismatch;
  if (trimSlash(reply.server_url) !== trimSlash(origin.server_url) || typeof reply.scope !== "string") return DENIAL_TEXTS.mismatch;
  return null;
}

// The review state every listed check, opened check and review reply carries.
export function hasReviewState(v: unknown): v is JsonObject {
  if (!isObject(v) || typeof v.id !== "string") return false;
  for (const k of ["label", "note", "reviewed_at"]) if (!Object.hasOwn(v, k)) return false;
  if (v.label !== null && !(typeof v.label === "string" && Object.hasOwn(LABELS, v.label))) return false;
  if (v.note !== null && typeof v.note !== "string") return false;
  return v.reviewed_at === null || isTimestamp(v.reviewed_at);
}

export function listValid(reply: JsonObject): boolean {
  const items = reply.items;
  if (!Array.isArray(items) || items.length > 20 || typeof reply.next_cursor !== "string") return false;
  return items.every(
    (i) =>
      hasReviewState(i) &&
      isTimestamp(i.created_at) &&
      typeof i.product === "string" &&
      typeof i.hook_event === "string" &&
      (i.mode === "shadow" || i.mode === "enforce"),
  );
}

export function checkProblem(reply: JsonObject, itemId: string, scope: string, version: number): string | null {
  if (!hasReviewState(reply) || reply.id !== itemId || reply.scope !== scope || !Array.isArray(reply.actions) || typeof reply.reason !== "string") {
    return DENIAL_TEXTS.invalidCheck;
  }
  if (version !== 1) return null;
  const evidence = reply.evidence;
  const ok =
    reply.review_version === 1 &&
    isSafeCount(reply.review_revision) &&
    typeof reply.evidence_sha256 === "string" &&
    /^[0-9a-f]{64}$/.test(reply.evidence_sha256) &&
    isObject(evidence) &&
    Array.isArray(evidence.gaps) &&
    evidence.gaps.every((g) => typeof g === "string");
  return ok ? null : DENIAL_TEXTS.invalidContext;
}

export function reviewProblem(reply: unknown, id: string, scope: string, version: number): string | null {
  if (!hasReviewState(reply) || reply.id !== id || reply.scope !== scope || reply.label !== "false_positive") return DENIAL_TEXTS.notConfirmed;
  if (version === 1) {
    const r = reply.review_revision;
    if (reply.review_version !== 1 || typeof r !== "number" || !Number.isSafeInteger(r) || r < 1) return DENIAL_TEXTS.revisionNotConfirmed;
  }
  return null;
}

export function modePhrase(mode: unknown, decision: "deny" | "ask"): string {
  if (mode === "shadow") return decision === "deny" ? "Would deny" : "Would ask";
  return decision === "deny" ? "Deny decision" : "Ask decision";
}

const json = (v: unknown) => JSON.stringify(v, null, 2);
const shown = (v: unknown) => (typeof v === "string" ? v : json(v));

export function preview(actions: unknown[], decision: "deny" | "ask"): string {
  if (actions.length === 0) return decision === "deny" ? "Request content was not captured." : "Request content was not retained.";
  const a = actions[0];
  const o = isObject(a) ? a : {};
  const member = (x: unknown, k: string) => (isObject(x) ? x[k] : undefined);
  const candidates = [member(o.command, "text"), o.text === undefined ? undefined : member(o.text, "text") ?? o.text, member(o.tool, "input"), member(o.tool, "output"), member(o.file, "path"), member(o.network, "url"), member(o.network, "host")];
  const hit = candidates.find((c) => c !== undefined && c !== null);
  return shown(hit ?? a);
}

// One row of an action's full request. Prose (what the user or the agent wrote, and the
// page's own notes) is set in the text font; commands, paths and JSON keep the code font.
export interface ActionRow {
  label: string;
  value: string;
  prose: boolean;
}

export function actionRows(action: unknown): ActionRow[] {
  const o = isObject(action) ? action : {};
  const rows: ActionRow[] = [];
  const add = (label: string, v: unknown, prose = false) => {
    if (v !== undefined && v !== null) rows.push({ label, value: shown(v), prose: prose && typeof v === "string" });
  };
  const note = (label: string, value: string) => rows.push({ label, value, prose: true });
  const cmd = isObject(o.command) ? o.command : {};
  add("Command", cmd.text);
  add("Working directory", cmd.cwd);
  add("Exit code", cmd.exit_code);
  if (isObject(o.text)) add(o.text.kind === "prompt" ? "Prompt" : o.text.kind === "response" ? "Response" : "Text", o.text.text, true);
  const tool = isObject(o.tool) ? o.tool : {};
  add("Tool", tool.name);
  if (tool.is_error === true) note("Result", "Error");
  add("Input", tool.input);
  add("Output", tool.output);
  const file = isObject(o.file) ? o.file : {};
  add("File", file.path);
  add("Operation", file.op);
  const net = isObject(o.network) ? o.network : {};
  add("URL", net.url);
  add("Host", net.host);
  if (rows.length === 0) {
    if (isObject(action) && Object.keys(action).length > 0) add("Request", action);
    else note("Request", "No request content was retained.");
  }
  if (o.truncated === true) note("Capture note", "The captured content was shortened.");
  return rows;
}

export { text };
