// Denied and ask checks opened from the guardrail counters: a list of at most 20 per page,
// one check with its request and reasons, and the report of a denial as incorrect. A report
// that failed is retried with the same request id, so the service can tell it is one report.
import { agentImage } from "../agentIcons";
import { drawEntries, h, setDisabled } from "../dom";
import { agentNames, isObject, type JsonObject } from "../status/model";
import { productName } from "./guardrailsModel";
import { rejectionText, text } from "./rules";
import {
  DENIAL_TEXTS,
  LABELS,
  actionRows,
  checkProblem,
  gapText,
  listValid,
  modePhrase,
  preview,
  reviewProblem,
  wrapperProblem,
  type Origin,
} from "./denialsModel";
import type { DenialsSection } from "./guardrails";

type Decision = "deny" | "ask";

const WORDS = {
  deny: { title: "Denied checks", loading: "Loading denied checks…", empty: "No denied checks in this period.", why: "Why Guardrail recommends denial", threshold: "Configured deny threshold" },
  ask: { title: "Ask checks", loading: "Loading ask checks…", empty: "No ask checks in this period.", why: "Why Guardrail recommends asking", threshold: "Configured ask threshold" },
} as const;

const NOTE_MAX = 2000;

export function createDenials(
  section: HTMLElement,
  sensorRequest: (action: string, fields?: Record<string, unknown>) => Promise<unknown>,
  uuid: () => string = () => crypto.randomUUID(),
): DenialsSection {
  let decision: Decision = "deny";
  let origin: Origin | null = null;
  let scope = "";
  let items: JsonObject[] = [];
  let nextCursor = "";
  let shownCursor = "";
  let check: JsonObject | null = null;
  let openItem: JsonObject | null = null;
  let version = 0;
  let pending: { key: string; payload: Record<string, unknown> } | null = null;
  let counter = 0;
  let busy = false;
  let available = false;
  let retry: (() => void) | null = null;

  const title = h("h3", { id: "denials-heading", tabindex: "-1" });
  const back = h("button", { type: "button", class: "text-button", hidden: true }, "‹ Back to checks");
  const close = h("button", { type: "button", class: "button-secondary" }, "Close");
  const statusLine = h("p", { id: "denials-status", class: "panel-message", role: "status", hidden: true });
  const list = h("div", { id: "denials-list", class: "asset-list", "aria-labelledby": "denials-heading" });
  const latest = h("button", { type: "button", class: "button-secondary", hidden: true }, "Latest checks");
  const older = h("button", { type: "button", class: "button-secondary", hidden: true }, "Older checks");
  const retryButton = h("button", { type: "button", class: "button-secondary", hidden: true }, "Retry");
  const checkTitle = h("h3", { tabindex: "-1" });
  const checkIcon = h("span", { class: "check-icon" });
  const report = h("button", { type: "submit", value: "report" }, "This is incorrect");
  const why = h("h4", {});
  const rule = h("p", { class: "muted", hidden: true });
  const reason = h("p", {});
  const assessment = h("p", {});
  const score = h("dd", {});
  const scoreRow = h("div", {}, h("dt", {}, "Risk score"), score);
  const thresholdLabel = h("dt", {});
  const threshold = h("dd", {});
  const thresholdRow = h("div", {}, thresholdLabel, threshold);
  const thresholds = h("dl", { class: "denials-thresholds" }, scoreRow, thresholdRow);
  const previewBox = h("pre", { id: "denials-preview", "aria-label": "Request preview", class: "denials-preview" });
  const feedback = h("p", { id: "denials-feedback", class: "panel-message", role: "status", hidden: true });
  const note = h("textarea", { rows: "2", maxlength: String(NOTE_MAX), placeholder: "What looks incorrect?", "aria-label": "Note (optional)" });
  const noteSummary = h("summary", {}, "Add a note");
  const saveNote = h("button", { type: "submit", value: "note" }, "Save note");
  const cancelNote = h("button", { type: "button", class: "button-secondary" }, "Cancel");
  const noteBox = h("details", { class: "denials-note", hidden: true }, noteSummary, note, h("div", { class: "buttons" }, saveNote, cancelNote));
  const detailsLine = h("p", { class: "muted" });
  const boundary = h("p", { class: "muted" });
  const saved = h("p", { hidden: true });
  const fullSummary = h("summary", {}, "Full request");
  const userRequestText = h("p", {});
  const userRequest = h("div", { class: "denials-user-request", hidden: true }, h("h4", {}, "User request"), userRequestText);
  const actionsBox = h("div", {});
  // Each block scrolls past its height: the keyboard reaches it, and it is named after its
  // disclosure.
  const block = (name: string) => h("pre", { class: "scroll-region", tabindex: "0", role: "region", "aria-label": name });
  const raw = block("Raw request");
  const context = block("Prior request context");
  const policy = block("Policy and decision");
  const assessmentJson = block("Assessment");
  const gaps = h("ul", {});
  const contextBlock = h(
    "div",
    {},
    h("details", {}, h("summary", {}, "Prior request context"), context),
    h("details", {}, h("summary", {}, "Policy and decision"), policy),
    h("details", {}, h("summary", {}, "Assessment"), assessmentJson),
    h("details", {}, h("summary", {}, "Evidence gaps"), gaps),
  );
  const legacy = h("p", { class: "muted", hidden: true }, DENIAL_TEXTS.legacy);
  const form = h(
    "form",
    { id: "denials-detail", hidden: true },
    h("div", { class: "card-head" }, checkIcon, checkTitle, report),
    h("div", { class: "denial-explanation", role: "group", "aria-label": "Decision reason" }, why, rule, reason, h("h4", {}, "Guardrail assessment"), assessment, thresholds),
    previewBox,
    feedback,
    noteBox,
    h(
      "details",
      {},
      h("summary", {}, "Details"),
      detailsLine,
      boundary,
      h("p", { class: "muted denials-sharing" }, "Feedback is shared with your organization and attributed to this device. Policy is unchanged."),
      saved,
      h("details", {}, fullSummary, userRequest, actionsBox, h("details", {}, h("summary", {}, "Raw request"), raw)),
      contextBlock,
      legacy,
    ),
  );
  section.replaceChildren(h("div", { class: "card-head" }, title, back, close), statusLine, list, h("div", { class: "buttons" }, latest, older, retryButton), form);

  const products = (p: unknown) => productName(p, agentNames);
  const counterButton = () => document.getElementById(decision === "deny" ? "guardrails-deny" : "guardrails-ask");

  function message(value: string) {
    const target = check !== null ? feedback : statusLine;
    const other = check !== null ? statusLine : feedback;
    target.textContent = value;
    target.hidden = value === "";
    other.textContent = "";
    other.hidden = true;
  }

  function fillOpen(isOpen: boolean) {
    section.closest(".guardrails-panel")?.classList.toggle("review-open", isOpen);
  }

  function controls() {
    const off = busy || !available;
    for (const b of [back, latest, older, retryButton, saveNote, cancelNote]) setDisabled(b, off);
    note.disabled = off;
    for (const b of list.querySelectorAll("button")) setDisabled(b, off);
    const ask = decision === "ask";
    report.hidden = ask;
    section.querySelector<HTMLElement>(".denials-sharing")!.hidden = ask;
    const reported = check?.label === "false_positive";
    report.textContent = reported ? "Reported" : "This is incorrect";
    report.classList.toggle("reported", reported);
    report.title = "Send feedback to your organization. Policy is unchanged.";
    setDisabled(report, off || check === null || reported);
    noteBox.hidden = ask || !reported;
    noteSummary.textContent = check && typeof check.note === "string" && check.note !== "" ? "Edit note" : "Add a note";
    const label = check?.label;
    saved.hidden = ask || check === null || label === null || label === "false_positive";
    if (!saved.hidden) {
      saved.replaceChildren(`Saved review: ${LABELS[text(label)]}`, ...(typeof check!.note === "string" && check!.note ? [h("br"), check!.note] : []));
    }
  }

  async function request(action: string, fields: Record<string, unknown>): Promise<JsonObject> {
    const body = { ...fields };
    if (decision === "ask") body.decision = "ask";
    if (version === 1) body.review_version = 1;
    const reply = await sensorRequest(action, body);
    const problem = wrapperProblem(reply, origin);
    if (problem !== null) throw new Error(problem);
    return reply as JsonObject;
  }

  function showList() {
    check = null;
    openItem = null;
    pending = null;
    form.hidden = true;
    list.hidden = false;
    title.hidden = false;
    back.hidden = true;
    fillOpen(false);
    older.hidden = nextCursor === "";
    latest.hidden = shownCursor === "";
    drawEntries(
      list,
      items.map((item) => {
        let second = `${new Date(text(item.created_at)).toLocaleString()} · ${text(item.hook_event)}`;
        if (decision === "deny") second += " · " + (item.label === null ? "Not reviewed" : LABELS[text(item.label)]);
        const row = h("button", { type: "button", class: "guardrail-denial-row" }, h("span", { class: "asset-text" }, h("strong", {}, `${products(item.product)} · ${modePhrase(item.mode, decision)}`), h("span", {}, second)));
        const key = text(item.id);
        // A row left in place from an earlier page opens the check as this page lists it.
        row.addEventListener("click", () => void openCheck(items.find((i) => text(i.id) === key) ?? item));
        return { key, node: row };
      }),
      { list: true },
    );
    // "No denied checks in this period." is said on the status line; the list is then not there.
    list.hidden = items.length === 0;
    controls();
  }

  async function load(cursor: string) {
    if (origin === null || busy) return;
    const mine = ++counter;
    busy = true;
    message(WORDS[decision].loading);
    retryButton.hidden = true;
    controls();
    try {
      const fields = { days: origin.days, until: origin.until, cursor };
      let reply = await request("guardrails.denials", fields);
      if (version === 0 && reply.review_version === 1 && mine === counter) {
        version = 1;
        reply = await request("guardrails.denials", fields);
      }
      if (mine !== counter) return;
      if (!listValid(reply)) throw new Error(DENIAL_TEXTS.invalidList);
      scope = text(reply.scope);
      items = reply.items as JsonObject[];
      nextCursor = text(reply.next_cursor);
      shownCursor = cursor;
      showList();
      message(items.length === 0 ? WORDS[decision].empty : "");
    } catch (error) {
      if (mine !== counter) return;
      message(rejectionText(error, DENIAL_TEXTS.invalidList));
      retry = () => void load(cursor);
      retryButton.hidden = false;
    } finally {
      if (mine === counter) {
        busy = false;
        controls();
      }
    }
  }

  async function openCheck(item: JsonObject) {
    const mine = ++counter;
    busy = true;
    message(DENIAL_TEXTS.loadingRequest);
    retryButton.hidden = true;
    controls();
    try {
      const reply = await request("guardrails.check", { id: item.id, scope });
      if (mine !== counter) return;
      const problem = checkProblem(reply, text(item.id), scope, version);
      if (problem !== null) throw new Error(problem);
      check = reply;
      openItem = item;
      pending = null;
      renderCheck(item);
    } catch (error) {
      if (mine !== counter) return;
      message(rejectionText(error, DENIAL_TEXTS.invalidCheck));
      retry = () => void openCheck(item);
      retryButton.hidden = false;
    } finally {
      if (mine === counter) {
        busy = false;
        controls();
      }
    }
  }

  function renderCheck(item: JsonObject) {
    const c = check!;
    list.hidden = true;
    latest.hidden = true;
    older.hidden = true;
    title.hidden = true;
    form.hidden = false;
    back.hidden = false;
    fillOpen(true);
    checkTitle.textContent = `${products(item.product)} · ${modePhrase(item.mode, decision)}`;
    // The product as the sensor reported it, looked up in the whole catalogue, aliases included.
    const image = agentImage(item.product, true);
    checkIcon.replaceChildren(...(image ? [image] : []));
    checkIcon.hidden = image === null;
    detailsLine.textContent = `${new Date(text(item.created_at)).toLocaleString()} · Returned: ${text(c.returned_decision)} · Enforcement unconfirmed`;
    boundary.textContent = `Mode: ${item.mode === "shadow" ? "Monitoring (Shadow)" : "Enforce"}. Hook: ${text(item.hook_event)}. Returned decisions do not confirm enforcement.`;
    why.textContent = WORDS[decision].why;
    const evidence = version === 1 && isObject(c.evidence) ? c.evidence : null;
    const basis = evidence && isObject(evidence.decision_basis) ? evidence.decision_basis : null;
    const matched = basis && isObject(basis.matched_rule) ? basis.matched_rule : null;
    rule.hidden = !(matched && matched.action === decision && typeof matched.name === "string");
    rule.textContent = rule.hidden ? "" : text(matched!.name);
    reason.textContent = text(c.reason) !== "" ? text(c.reason) : DENIAL_TEXTS.noReason;
    const a = evidence && isObject(evidence.assessment) ? evidence.assessment : null;
    const scored = a !== null && a.status === "scored";
    assessment.textContent = scored && typeof a.reason === "string" && a.reason.trim() !== "" ? a.reason : DENIAL_TEXTS.noAssessment;
    const inRange = (v: unknown): v is number => typeof v === "number" && v >= 0 && v <= 100;
    scoreRow.hidden = !(scored && inRange(a.score));
    score.textContent = scoreRow.hidden ? "" : `${a!.score} / 100`;
    const risk = basis && isObject(basis.risk_settings) ? basis.risk_settings : null;
    const limit = risk ? (decision === "ask" ? risk.ask_threshold : risk.block_threshold) : undefined;
    thresholdRow.hidden = !(scored && risk?.enabled === true && inRange(limit));
    thresholdLabel.textContent = WORDS[decision].threshold;
    threshold.textContent = thresholdRow.hidden ? "" : String(limit);
    thresholds.hidden = scoreRow.hidden && thresholdRow.hidden;
    const actions = c.actions as unknown[];
    previewBox.textContent = preview(actions, decision);
    fullSummary.textContent = actions.length > 1 ? `Full request (${actions.length} actions)` : "Full request";
    const state = evidence && isObject(evidence.assessment_input) && isObject(evidence.assessment_input.state) ? evidence.assessment_input.state : null;
    const prompt = state && isObject(state.latest_prompt) ? state.latest_prompt.text : undefined;
    userRequest.hidden = !(typeof prompt === "string" && prompt !== "");
    userRequestText.textContent = userRequest.hidden ? "" : (prompt as string);
    actionsBox.replaceChildren(
      ...(actions.length === 0
        ? [h("p", {}, preview([], decision))]
        : actions.map((act) =>
            h("dl", { class: "asset-facts denial-request" }, ...actionRows(act).flatMap((row) => [h("dt", {}, row.label), h("dd", { class: row.prose ? undefined : "mono" }, row.value)])),
          )),
    );
    raw.textContent = JSON.stringify(actions, null, 2);
    contextBlock.hidden = version !== 1;
    legacy.hidden = version === 1;
    if (evidence) {
      context.textContent = state ? JSON.stringify({ latest_prompt: state.latest_prompt, prior_events: state.prior_events }, null, 2) : "The original request context was not retained.";
      policy.textContent = JSON.stringify({ policy: evidence.decision_basis, decision: evidence.decision }, null, 2);
      assessmentJson.textContent = a ? JSON.stringify(a, null, 2) : "No assessment was retained.";
      gaps.replaceChildren(...(evidence.gaps as string[]).map((g) => h("li", {}, gapText(g))));
    }
    for (const d of form.querySelectorAll("details")) d.open = false;
    note.value = typeof c.note === "string" ? c.note : "";
    message("");
    controls();
    checkTitle.focus();
  }

  async function review(kind: "report" | "note") {
    const c = check;
    if (decision === "ask" || busy || !available || c === null) return;
    const reported = c.label === "false_positive";
    if ((kind === "report" && reported) || (kind === "note" && !reported)) return;
    const mine = counter;
    busy = true;
    message(kind === "report" ? DENIAL_TEXTS.reporting : DENIAL_TEXTS.savingNote);
    controls();
    const content: Record<string, unknown> = {
      id: c.id,
      scope,
      label: "false_positive",
      note: kind === "report" ? text(c.note) : note.value,
    };
    if (version === 1) {
      content.review_version = 1;
      content.evidence_sha256 = c.evidence_sha256;
      content.expected_revision = c.review_revision;
    }
    const key = JSON.stringify(content);
    if (pending === null || pending.key !== key) pending = { key, payload: version === 1 ? { ...content, request_id: uuid() } : content };
    try {
      const reply = await sensorRequest("guardrails.review", pending.payload);
      if (mine !== counter) return;
      const problem = wrapperProblem(reply, origin) ?? reviewProblem(reply, text(c.id), scope, version);
      if (problem !== null) throw new Error(problem);
      const r = reply as JsonObject;
      check = { ...c, label: r.label, note: r.note, reviewed_at: r.reviewed_at, ...(version === 1 ? { review_revision: r.review_revision } : {}) };
      if (openItem) Object.assign(openItem, { label: r.label, note: r.note, reviewed_at: r.reviewed_at });
      pending = null;
      note.value = typeof r.note === "string" ? r.note : "";
      noteBox.open = false;
      message(kind === "report" ? DENIAL_TEXTS.reported : DENIAL_TEXTS.noteSaved);
      controls();
      noteSummary.focus();
    } catch (error) {
      if (mine !== counter) return;
      message(rejectionText(error, DENIAL_TEXTS.notConfirmed));
    } finally {
      if (mine === counter) {
        busy = false;
        controls();
      }
    }
  }

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const submitter = (event as SubmitEvent).submitter as HTMLButtonElement | null;
    void review(submitter?.value === "note" ? "note" : "report");
  });
  cancelNote.addEventListener("click", () => {
    note.value = typeof check?.note === "string" ? check.note : "";
    noteBox.open = false;
    message("");
    noteSummary.focus();
  });
  back.addEventListener("click", () => {
    counter++;
    busy = false;
    showList();
    message(items.length === 0 ? WORDS[decision].empty : "");
    list.querySelector<HTMLElement>("button")?.focus();
  });
  older.addEventListener("click", () => void load(nextCursor));
  latest.addEventListener("click", () => void load(""));
  retryButton.addEventListener("click", () => retry?.());

  function reset() {
    counter++;
    counterButton()?.setAttribute("aria-expanded", "false");
    origin = null;
    scope = "";
    items = [];
    nextCursor = "";
    shownCursor = "";
    check = null;
    openItem = null;
    pending = null;
    busy = false;
    retry = null;
    list.replaceChildren();
    message("");
    form.hidden = true;
    // Back to the list view, so that the next open starts from its title; the list shows once
    // it has checks to hold.
    list.hidden = true;
    title.hidden = false;
    back.hidden = true;
    latest.hidden = true;
    older.hidden = true;
    retryButton.hidden = true;
    section.hidden = true;
    fillOpen(false);
  }
  close.addEventListener("click", () => {
    const button = counterButton();
    reset();
    button?.focus();
  });

  return {
    open(summary: JsonObject, which: Decision) {
      reset();
      decision = which;
      version = 0;
      origin = { days: summary.days as number, until: text(summary.until), sensor_id: text(summary.sensor_id), server_url: text(summary.server_url) };
      section.dataset.decision = which;
      section.setAttribute("aria-label", WORDS[which].title);
      title.textContent = WORDS[which].title;
      why.textContent = WORDS[which].why;
      section.hidden = false;
      counterButton()?.setAttribute("aria-expanded", "true");
      title.focus();
      void load("");
    },
    reset,
    setAvailability(flag: boolean) {
      available = flag;
      controls();
    },
  };
}
