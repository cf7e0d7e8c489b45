// The Guardrails tab: what the guardrail checks decided in the period ("guardrails.summary",
// re-read every 15 seconds while shown) and the setup of each coding agent's hooks, taken
// from the status.
import { agentImage } from "../agentIcons";
import { drawEntries, h, keepFocus, setDisabled } from "../dom";
import { agentName, agentNames, hookEntries, isFreeType, isObject, type HookEntry, type JsonObject, type Status } from "../status/model";
import { PollTimer, showMessage } from "./panelParts";
import { ReadGate, connectionKey, rejectionText, text } from "./rules";
import {
  GUARDRAIL_TEXTS,
  PRODUCT_IDS,
  failureReason,
  guidance,
  hookEventName,
  policyLine,
  productName,
  reinstallLabel,
  stateLabel,
  summaryProblem,
} from "./guardrailsModel";

export const GUARDRAIL_LABELS = {
  heading: "Guardrails",
  periods: "Guardrail period",
  day: "24 hours",
  month: "30 days",
  activity: "Guardrail activity",
  actions: "Guardrail actions",
  view: "View activity",
  hide: "Hide activity",
  policyUnavailable: "Policy unavailable",
  shadow: "Monitoring (Shadow)",
  enforce: "Enforce",
  checks: "Checks",
  checksTip: "Checks completed",
  allow: "Allow",
  allowTip: "Allow decisions",
  deny: "Deny",
  wouldDeny: "Would deny",
  denyTip: "Review denied checks",
  denyFreeTip: "Cloud checks are shown in View activity.",
  ask: "Ask",
  wouldAsk: "Would ask",
  askTip: "Inspect ask checks",
  recent: "Recent guardrail activity",
  recentNote: "Latest 20 checks in this period. Policy decisions do not confirm delivery or enforcement.",
  setup: "Agent setup",
  agents: "Coding agents",
  enable: "Enable guardrails",
  supported: "Supported checks",
  configFile: "Configuration file",
  showConfig: "Show configuration",
} as const;

export const POLL_MS = 15_000;

export interface DenialsSection {
  open(summary: JsonObject, decision: "deny" | "ask"): void;
  reset(): void;
  setAvailability(flag: boolean): void;
}

export interface GuardrailsDeps {
  section: HTMLElement;
  sensorRequest(action: string, fields?: Record<string, unknown>): Promise<unknown>;
  exclusiveRequest(action: string, fields?: Record<string, unknown>): Promise<unknown>;
  visible(): boolean;
  denials?: (section: HTMLElement) => DenialsSection;
  // True while the page holds every button off (busy, or outside the console).
  locked?: () => boolean;
  pollMs?: number;
}

const DIGITS = () => new Intl.NumberFormat();
const timeText = (value: unknown) =>
  new Date(text(value)).toLocaleString(undefined, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });

export function createGuardrailsPanel(deps: GuardrailsDeps) {
  const gate = new ReadGate();
  let period = 1;
  let selected = "codex";
  let summary: JsonObject | null = null;
  let status: Status | null = null;
  let key = "";
  let shownFlag = true;
  let available = false;
  let saving = false;
  const timer = new PollTimer(() => void read());
  const el = buildTemplate(deps.section);
  const denials: DenialsSection = deps.denials?.(el.review) ?? { open() {}, reset() {}, setAvailability() {} };

  const panelShown = () => shownFlag && key !== "";

  const setMessage = (value: string) => showMessage(el.message, value);
  const rearm = () => timer.rearm(panelShown() && available && deps.visible(), deps.pollMs ?? POLL_MS);

  async function read(): Promise<void> {
    if (gate.inFlight !== null || !panelShown() || !available || !deps.visible()) return;
    const started = gate.generation;
    await gate.run(async (g) => {
      let outcome: string | null;
      let reply: unknown = null;
      try {
        reply = await deps.sensorRequest("guardrails.summary", { days: period });
        if (!gate.current(g)) return;
        outcome = summaryProblem(reply, period, status);
      } catch (error) {
        if (!gate.current(g)) return;
        outcome = rejectionText(error, GUARDRAIL_TEXTS.invalid);
      }
      summary = outcome === null ? (reply as JsonObject) : null;
      setMessage(outcome ?? "");
    });
    if (gate.current(started)) {
      keepFocus(render);
      rearm();
    } else {
      // Overtaken by a new period or connection: read again for the new one.
      void read();
    }
  }

  function render() {
    const mode = summary?.mode;
    el.data.hidden = summary === null;
    el.mode.textContent = mode === "shadow" ? GUARDRAIL_LABELS.shadow : mode === "enforce" ? GUARDRAIL_LABELS.enforce : GUARDRAIL_LABELS.policyUnavailable;
    el.policy.textContent = policyLine(summary, status?.connection_mode);
    if (summary === null) {
      // The exceptions belong to the summary that is gone.
      el.exceptions.textContent = "";
      el.exceptions.hidden = true;
      el.activity.hidden = true;
      el.view.textContent = GUARDRAIL_LABELS.view;
      el.view.setAttribute("aria-expanded", "false");
      renderAgents();
      return;
    }
    const counts = summary.summary as Record<string, number>;
    const byMode = summary.by_mode as Record<string, Record<string, number>>;
    const digits = DIGITS();
    el.completed.textContent = digits.format(counts.completed);
    el.allow.textContent = digits.format(counts.allow);
    el.deny.textContent = digits.format(counts.deny);
    el.ask.textContent = digits.format(counts.ask);
    const wouldOnly = byMode.enforce.completed === 0 && byMode.shadow.completed > 0;
    el.denyLabel.textContent = wouldOnly ? GUARDRAIL_LABELS.wouldDeny : GUARDRAIL_LABELS.deny;
    el.askLabel.textContent = wouldOnly ? GUARDRAIL_LABELS.wouldAsk : GUARDRAIL_LABELS.ask;
    const exceptions = [
      counts.warn ? `${digits.format(counts.warn)} warn decisions` : "",
      counts.unavailable ? `${digits.format(counts.unavailable)} checks unavailable` : "",
      counts.pending ? `${digits.format(counts.pending)} pending` : "",
    ].filter(Boolean);
    el.exceptions.textContent = exceptions.join(" · ");
    el.exceptions.hidden = exceptions.length === 0;

    const personal = status !== null && isFreeType(status);
    const recent = (summary.recent as JsonObject[]) ?? [];
    el.recent.replaceChildren(
      ...recent.map((item) => {
        const decision = item.status === "evaluated" ? text(item.evaluated_decision) : text(item.status);
        let second = `${timeText(item.created_at)} · ${item.mode === "shadow" ? "Shadow" : "Enforce"} · ${text(item.hook_event)}`;
        if (typeof item.returned_decision === "string") second += ` · Response: ${item.returned_decision}`;
        return h(
          "li",
          { class: "guardrail-check guardrail-activity-row" },
          h("strong", {}, `${productName(item.product, agentNames)} · ${decision}`),
          h("span", {}, second),
          personal && item.status === "unavailable" ? h("span", { class: "check-reason" }, failureReason(item.failure_reason)) : null,
        );
      }),
    );
    // A period without checks says so beside the list, which then is not there.
    el.recent.hidden = recent.length === 0;
    el.noRecent.hidden = recent.length > 0;
    renderAgents();
  }

  function entryTitle(entry: HookEntry) {
    return agentName(entry.agent);
  }

  function profileName(entry: HookEntry) {
    return entry.profile !== undefined && isObject(entry.state) ? text(entry.state.name) : "";
  }

  function renderAgents() {
    const entries = hookEntries(status);
    if (!entries.some((e) => e.id === selected) && entries.length > 0) selected = entries[0].id;
    const ordered = [
      ...entries.filter((e) => stateLabel(e.state) !== GUARDRAIL_TEXTS.notDetected),
      ...entries.filter((e) => stateLabel(e.state) === GUARDRAIL_TEXTS.notDetected),
    ];
    const order = ordered.map((e) => e.id).join("\n");
    if (el.agents.dataset.order !== order) {
      el.agents.dataset.order = order;
      drawEntries(
        el.agents,
        ordered.map((e) => {
          const row = h("button", { type: "button", class: "agent-row", "data-entry": e.id }, agentImage(PRODUCT_IDS[e.agent]), h("span", { class: "agent-row-text" }, h("strong", {}, entryTitle(e)), h("span", { class: "agent-row-state" })), h("span", { class: "agent-chevron", "aria-hidden": "true" }, "›"));
          row.addEventListener("click", () => {
            selected = e.id;
            setFeedback("");
            renderAgents();
          });
          return { key: e.id, node: row };
        }),
        { list: true },
      );
    }
    for (const row of el.agents.querySelectorAll<HTMLButtonElement>(".agent-row")) {
      const entry = ordered.find((e) => e.id === row.dataset.entry);
      if (!entry) continue;
      const profile = profileName(entry);
      row.querySelector(".agent-row-state")!.textContent = (entry.profile !== undefined ? `${profile} · ` : "") + stateLabel(entry.state);
      row.title = entry.profile ?? entryTitle(entry);
      row.setAttribute("aria-pressed", entry.id === selected ? "true" : "false");
      setDisabled(row, saving || (deps.locked?.() ?? false));
    }

    const entry = entries.find((e) => e.id === selected);
    el.detail.hidden = entry === undefined;
    if (!entry) return;
    const s = isObject(entry.state) ? entry.state : {};
    const label = stateLabel(entry.state);
    el.agentTitle.textContent = entryTitle(entry) + (entry.profile !== undefined ? ` · ${profileName(entry)}` : "");
    el.badge.textContent = label === "Installed · On" ? "Installed" : label;
    el.badge.dataset.tone = label === "Installed · On" ? "success" : "neutral";
    el.toggle.checked = s.installed === true && s.opted_out !== true && s.disabled !== true;
    const product = PRODUCT_IDS[entry.agent];
    const last = summary && Array.isArray(summary.by_agent) ? (summary.by_agent as JsonObject[]).find((a) => a.product === product) : undefined;
    el.lastCheck.textContent = last
      ? (entry.profile !== undefined ? "Last Codex check (all profiles) " : "Last check ") + timeText(last.last_check_at)
      : summary
        ? GUARDRAIL_TEXTS.noChecksInPeriod
        : GUARDRAIL_TEXTS.lastCheckUnavailable;
    el.configPath.textContent = typeof s.config_path === "string" && s.config_path !== "" ? s.config_path : GUARDRAIL_TEXTS.configUnavailable;
    const events = Array.isArray(s.control_events) ? s.control_events.filter((x): x is string => typeof x === "string") : [];
    el.events.replaceChildren(...events.map((ev) => h("li", { title: ev === "PostToolUse" ? GUARDRAIL_TEXTS.postToolTip : undefined }, hookEventName(ev, entry.agent))));
    el.events.hidden = events.length === 0;
    el.noEvents.hidden = events.length > 0;
    el.reinstall.textContent = reinstallLabel(entry.state);
    el.guidance.textContent = guidance({ ...entry, name: agentName(entry.agent) });
    const actionable = available && !saving && ["available", "installed", "partial", "opted_out"].some((k) => s[k] === true);
    setDisabled(el.toggle, !actionable || (s.disabled === true && entry.agent !== "codex" && entry.agent !== "antigravity"));
    setDisabled(el.reinstall, !actionable);
    setDisabled(el.showConfig, !available || saving || s.config_exists !== true);
    for (const b of el.periodButtons) setDisabled(b, !available);
    setDisabled(el.view, summary === null);
    setDisabled(el.askButton, !available || summary === null);
    const personal = status !== null && isFreeType(status);
    setDisabled(el.denyButton, !available || summary === null || personal);
    el.denyButton.title = personal ? GUARDRAIL_LABELS.denyFreeTip : GUARDRAIL_LABELS.denyTip;
  }

  function setFeedback(value: string) {
    el.feedback.textContent = value;
    el.feedback.hidden = value === "";
  }

  async function configure(enabled: boolean) {
    const entry = hookEntries(status).find((e) => e.id === selected);
    if (saving || !entry) return;
    saving = true;
    setFeedback(GUARDRAIL_TEXTS.saving);
    renderAgents();
    const fields: Record<string, unknown> = { agent: entry.agent, enabled };
    if (entry.profile !== undefined) fields.profile = entry.profile;
    try {
      await deps.exclusiveRequest("guardrails.configure", fields);
      setFeedback(GUARDRAIL_TEXTS.saved);
    } catch (error) {
      setFeedback(rejectionText(error, GUARDRAIL_TEXTS.invalid));
    } finally {
      saving = false;
      renderAgents();
    }
  }

  el.toggle.addEventListener("change", () => void configure(el.toggle.checked));
  el.reinstall.addEventListener("click", () => void configure(true));
  el.showConfig.addEventListener("click", async () => {
    const entry = hookEntries(status).find((e) => e.id === selected);
    if (!entry) return;
    const fields: Record<string, unknown> = { agent: entry.agent };
    if (entry.profile !== undefined) fields.profile = entry.profile;
    try {
      await deps.sensorRequest("guardrails.configuration", fields);
      setFeedback(GUARDRAIL_TEXTS.opened);
    } catch (error) {
      setFeedback(rejectionText(error, GUARDRAIL_TEXTS.invalid));
    }
  });
  el.view.addEventListener("click", () => {
    const open = el.activity.hidden;
    el.activity.hidden = !open;
    el.view.textContent = open ? GUARDRAIL_LABELS.hide : GUARDRAIL_LABELS.view;
    el.view.setAttribute("aria-expanded", open ? "true" : "false");
  });
  el.denyButton.addEventListener("click", () => summary && denials.open(summary, "deny"));
  el.askButton.addEventListener("click", () => summary && denials.open(summary, "ask"));
  for (const button of el.periodButtons) {
    button.addEventListener("click", () => {
      const days = Number(button.dataset.days);
      if (days === period) return;
      period = days;
      startOver();
      for (const b of el.periodButtons) b.setAttribute("aria-pressed", b === button ? "true" : "false");
      render();
      void read();
    });
  }

  // A new period or connection: what was shown belongs to the old one.
  function startOver() {
    gate.bump();
    gate.inFlight = null;
    summary = null;
    denials.reset();
    setMessage(GUARDRAIL_TEXTS.loading);
  }

  return {
    setStatus(next: Status | null) {
      status = next;
      const nextKey = connectionKey(next, ["server_url", "sensor_id"]);
      if (nextKey !== key) {
        key = nextKey;
        startOver();
        setFeedback("");
      }
      keepFocus(() => {
        deps.section.hidden = !panelShown();
        render();
      });
      rearm();
    },
    setAvailability(flag: boolean) {
      available = flag;
      denials.setAvailability(flag);
      keepFocus(renderAgents);
      rearm();
    },
    setVisible(flag: boolean) {
      shownFlag = flag;
      deps.section.hidden = !panelShown();
      rearm();
      if (flag) void read();
    },
    refresh() {
      void read();
    },
  };
}

function buildTemplate(section: HTMLElement) {
  const periodButtons = [
    h("button", { type: "button", "data-days": "1", "aria-pressed": "true" }, GUARDRAIL_LABELS.day),
    h("button", { type: "button", "data-days": "30", "aria-pressed": "false" }, GUARDRAIL_LABELS.month),
  ];
  const view = h("button", { id: "guardrails-view", type: "button", class: "text-button", "aria-controls": "guardrails-activity", "aria-expanded": "false" }, GUARDRAIL_LABELS.view);
  const mode = h("span", { id: "guardrails-mode", class: "badge mode-badge" }, GUARDRAIL_LABELS.policyUnavailable);
  const policy = h("span", { id: "guardrails-policy", class: "muted" }, "Organization policy");
  const message = h("p", { id: "guardrails-message", class: "panel-message", role: "status" }, GUARDRAIL_TEXTS.loading);
  const completed = h("strong", { id: "guardrails-completed" });
  const allow = h("strong", { id: "guardrails-allow" });
  const deny = h("strong", { id: "guardrails-deny-count" });
  const ask = h("strong", { id: "guardrails-ask-count" });
  const denyLabel = h("span", { class: "stat-label" }, GUARDRAIL_LABELS.deny);
  const askLabel = h("span", { class: "stat-label" }, GUARDRAIL_LABELS.ask);
  const denyButton = h("button", { id: "guardrails-deny", type: "button", class: "stat stat-button metric-deny", title: GUARDRAIL_LABELS.denyTip, "aria-expanded": "false" }, denyLabel, deny);
  const askButton = h("button", { id: "guardrails-ask", type: "button", class: "stat stat-button metric-ask", title: GUARDRAIL_LABELS.askTip, "aria-expanded": "false" }, askLabel, ask);
  const exceptions = h("p", { class: "panel-message guardrails-exceptions guardrail-statusline", hidden: true });
  const data = h(
    "div",
    { id: "guardrails-data", class: "guardrail-counters guardrail-metrics", hidden: true },
    h("div", { class: "stat", title: GUARDRAIL_LABELS.checksTip }, h("span", { class: "stat-label" }, GUARDRAIL_LABELS.checks), completed),
    h("div", { class: "stat metric-allow", title: GUARDRAIL_LABELS.allowTip }, h("span", { class: "stat-label" }, GUARDRAIL_LABELS.allow), allow),
    denyButton,
    askButton,
  );
  const recent = h("ul", { id: "guardrails-recent", class: "guardrail-recent", role: "list", "aria-label": GUARDRAIL_LABELS.recent });
  const noRecent = h("p", { class: "guardrail-empty", hidden: true }, GUARDRAIL_TEXTS.noChecks);
  const activity = h("section", { id: "guardrails-activity", class: "panel-card", "aria-label": GUARDRAIL_LABELS.recent, hidden: true }, recent, noRecent, h("p", { class: "panel-message" }, GUARDRAIL_LABELS.recentNote));
  const review = h("section", { id: "guardrails-review", class: "panel-card", hidden: true });
  const agents = h("div", { class: "agent-list", role: "list", "aria-label": GUARDRAIL_LABELS.agents });
  const agentTitle = h("h3", {});
  const badge = h("span", { class: "badge installation-badge" });
  const lastCheck = h("p", { class: "panel-message" });
  const toggle = h("input", { type: "checkbox", role: "switch", id: "guardrails-enable" });
  const events = h("ul", { class: "agent-events agent-checks", role: "list", "aria-labelledby": "guardrails-checks-title" });
  const noEvents = h("p", { class: "agent-checks-note", hidden: true }, GUARDRAIL_TEXTS.capabilitiesUnavailable);
  const configPath = h("code", { class: "agent-config agent-path" });
  const showConfig = h("button", { type: "button", class: "button-secondary" }, GUARDRAIL_LABELS.showConfig);
  const reinstall = h("button", { type: "button" }, "Reinstall guardrails");
  const guidanceLine = h("p", { class: "panel-message" });
  const feedback = h("p", { id: "agent-feedback", class: "panel-message", role: "status", hidden: true });
  const detail = h(
    "div",
    { class: "agent-detail" },
    h("div", { class: "card-head" }, agentTitle, badge),
    lastCheck,
    h("label", { class: "agent-switch" }, toggle, GUARDRAIL_LABELS.enable),
    h("div", {}, h("span", { id: "guardrails-checks-title", class: "stat-label" }, GUARDRAIL_LABELS.supported), events, noEvents),
    h("div", {}, h("span", { class: "stat-label" }, GUARDRAIL_LABELS.configFile), configPath),
    h("div", { class: "buttons agent-actions" }, showConfig, reinstall),
    guidanceLine,
    feedback,
  );
  section.classList.add("tab-panel", "guardrails-panel");
  section.setAttribute("role", "tabpanel");
  section.setAttribute("aria-labelledby", "guardrails-tab");
  const activityCard = h(
    "section",
    { class: "panel-card guardrail-overview", "aria-label": GUARDRAIL_LABELS.activity },
    h("div", { class: "card-head" }, h("h3", {}, GUARDRAIL_LABELS.actions), view),
    h("div", { class: "guardrail-policy" }, mode, policy),
    message,
    data,
    exceptions,
  );
  const setupHeading = h("div", { class: "panel-heading" }, h("h2", {}, GUARDRAIL_LABELS.setup), h("span", { class: "muted" }, `${agentNames.length} supported agents`));
  const agentCard = h("section", { class: "panel-card agent-card agent-setup", "aria-label": GUARDRAIL_LABELS.setup }, agents, detail);
  section.replaceChildren(
    h("div", { class: "panel-heading" }, h("h2", {}, GUARDRAIL_LABELS.heading), h("div", { class: "segmented", role: "group", "aria-label": GUARDRAIL_LABELS.periods }, ...periodButtons)),
    activityCard,
    activity,
    review,
    setupHeading,
    agentCard,
  );
  return { periodButtons, view, mode, policy, message, completed, allow, deny, ask, denyLabel, askLabel, denyButton, askButton, exceptions, data, recent, noRecent, activity, review, agents, agentTitle, badge, lastCheck, toggle, events, noEvents, configPath, showConfig, reinstall, guidance: guidanceLine, feedback, detail };
}
