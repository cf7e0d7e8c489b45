// The credit summary inside the status popover: the plan of the connection and the credits
// used, read from "credits.summary" only while the popover is open.
import { h, setDisabled } from "../dom";
import type { Status } from "../status/model";
import { PollTimer } from "./panelParts";
import { ReadGate, connectionShown } from "./rules";
import { CREDIT_TEXTS, creditKey, creditTitle, expiryDelay, ownerLine, readCredits, resetsIn, type CreditFigures } from "./creditsModel";

export const POLL_MS = 60_000;

export interface CreditsDeps {
  card: HTMLElement;
  sensorRequest(action: string, fields?: Record<string, unknown>): Promise<unknown>;
  visible(): boolean;
  now?: () => number;
}

export function createCredits(deps: CreditsDeps) {
  const now = deps.now ?? Date.now;
  const gate = new ReadGate();
  let status: Status | null = null;
  let key = "";
  let open = false;
  let available = false;
  let lastStart = 0;
  const timer = new PollTimer(() => void read(false));
  let expiry: ReturnType<typeof setTimeout> | null = null;
  const el = buildTemplate();
  deps.card.querySelector(".health-summary")?.before(el.section);

  const active = () => key !== "" && open && available && deps.visible();

  function showMessage(text: string, openDetails: boolean) {
    if (expiry !== null) clearTimeout(expiry);
    expiry = null;
    el.message.textContent = text;
    el.message.hidden = false;
    el.data.hidden = true;
    el.metadata.hidden = true;
    if (openDetails) setDetails(true);
  }

  function setDetails(expanded: boolean) {
    el.details.hidden = !expanded;
    el.toggle.setAttribute("aria-expanded", expanded ? "true" : "false");
  }

  function setTitle(plan: string | null, policy: string) {
    if (status === null) return;
    el.title.textContent = creditTitle(status, plan, policy);
  }

  const rearm = () => timer.rearm(active(), POLL_MS);

  async function read(force: boolean) {
    if (!active() || gate.inFlight !== null) return;
    if (!force && lastStart !== 0 && now() - lastStart < POLL_MS) return;
    lastStart = now();
    setDisabled(el.refresh, true);
    const started = gate.generation;
    await gate.run(async (g) => {
      let reply: unknown;
      try {
        reply = await deps.sensorRequest("credits.summary");
      } catch {
        if (gate.current(g)) showMessage(CREDIT_TEXTS.unavailable, true);
        return;
      }
      if (!gate.current(g) || status === null) return;
      const outcome = readCredits(reply, status, now());
      if (outcome.kind === "invalid") {
        if (outcome.plan !== undefined) setTitle(outcome.plan, outcome.policy ?? "");
        return showMessage(CREDIT_TEXTS.unavailable, true);
      }
      if (outcome.kind === "disabled") {
        setTitle(outcome.plan, outcome.policy);
        return showMessage(CREDIT_TEXTS.notEnabled, false);
      }
      setTitle(outcome.figures.plan, outcome.figures.policy);
      showFigures(outcome.figures);
    });
    setDisabled(el.refresh, !available);
    rearm();
    if (!gate.current(started) && active()) void read(true);
  }

  function showFigures(f: CreditFigures) {
    const full = new Intl.NumberFormat(undefined, { maximumFractionDigits: 6 });
    const short = (m: number) =>
      new Intl.NumberFormat(undefined, { maximumFractionDigits: 2, notation: m >= 1_000_000 * 1_000_000 ? "compact" : "standard" }).format(m / 1_000_000);
    const fmt = (m: number) => full.format(m / 1_000_000);
    el.message.hidden = true;
    el.data.hidden = false;
    el.metadata.hidden = false;
    const starter = f.policy === "anonymous_trial";
    if (f.plan === "free") {
      el.used.textContent = fmt(f.usedM);
      el.allowance.textContent = ` of ${fmt(f.allowanceM)} credits used`;
      el.total.className = "credit-total";
      el.total.setAttribute("aria-label", `${fmt(f.usedM)} of ${fmt(f.allowanceM)} credits used`);
      el.total.removeAttribute("title");
      el.progress.hidden = false;
      el.progress.max = f.allowanceM === 0 ? 1 : f.allowanceM;
      el.progress.value = f.usedM;
      el.reset.hidden = false;
      el.reset.textContent = starter ? CREDIT_TEXTS.starterReset : resetsIn(f.resetsAt!, now());
      el.resetAt.hidden = starter;
      if (!starter) {
        el.resetAt.textContent = `Resets ${new Date(f.resetsAt!).toLocaleString(undefined, { timeZone: "UTC", month: "short", day: "numeric", hour: "numeric", minute: "2-digit", timeZoneName: "short" })}.`;
      }
      el.period.hidden = true;
    } else {
      const availableM = f.availableM;
      el.used.textContent = `${short(f.usedM)}/${short(availableM)}`;
      el.allowance.textContent = " credits used/available";
      el.total.className = "credit-total credit-ratio";
      const label = `${fmt(f.usedM)} credits used this month (UTC); ${fmt(availableM)} credits available`;
      el.total.setAttribute("aria-label", label);
      el.total.title = label;
      el.progress.hidden = true;
      el.reset.hidden = true;
      el.resetAt.hidden = true;
      el.period.hidden = false;
      el.period.textContent = `Used this month (UTC): ${fmt(f.usedM)} settled credits.`;
    }
    el.note.textContent = (f.plan === "paid" ? "" : starter ? CREDIT_TEXTS.starterNote : CREDIT_TEXTS.freeNote) + CREDIT_TEXTS.separate;
    el.checked.textContent = `Last updated ${new Date(f.checkedAt).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit", second: "2-digit" })}.`;
    if (expiry !== null) clearTimeout(expiry);
    expiry = setTimeout(() => showMessage(CREDIT_TEXTS.expired, true), expiryDelay(f, now()));
  }

  el.toggle.addEventListener("click", () => setDetails(el.details.hidden));
  el.refresh.addEventListener("click", () => void read(true));

  return {
    setStatus(next: Status | null) {
      status = next;
      const nextKey = connectionShown(next) ? creditKey(next) : "";
      if (next !== null) el.owner.textContent = ownerLine(next);
      el.owner.hidden = el.owner.textContent === "";
      if (nextKey !== key) {
        key = nextKey;
        gate.bump();
        lastStart = 0;
        setDetails(false);
        if (next !== null) {
          const mode = next.connection_mode;
          setTitle(mode === "free" ? "free" : mode === "api_key" ? "paid" : null, "");
        }
        showMessage(CREDIT_TEXTS.loading, false);
        el.body.hidden = key === "";
        void read(false);
      }
    },
    setAvailability(flag: boolean) {
      const changed = flag !== available;
      available = flag;
      setDisabled(el.refresh, !flag || gate.inFlight !== null);
      if (!changed) return;
      rearm();
      if (active()) void read(false);
    },
    setVisible(flag: boolean) {
      if (flag === open) return;
      open = flag;
      rearm();
      if (flag) void read(true);
    },
    refresh() {
      void read(false);
    },
    // Whether the section has a connection to show credits for; without one it takes no
    // place in the popover.
    hasConnection: () => key !== "",
  };
}

function buildTemplate() {
  const title = h("h2", { id: "credit-title" }, CREDIT_TEXTS.title);
  const owner = h("p", { id: "credit-owner", hidden: true });
  const message = h("p", { id: "free-plan-message", class: "panel-message", role: "status" }, CREDIT_TEXTS.loading);
  const used = h("strong", { id: "free-plan-used" });
  const allowance = h("span", { id: "free-plan-allowance" });
  const total = h("p", { class: "credit-total", role: "group" }, used, allowance);
  const progress = h("progress", { id: "free-plan-progress", "aria-label": CREDIT_TEXTS.progress });
  const reset = h("p", { id: "free-plan-reset", class: "muted" });
  const data = h("div", { id: "free-plan-data", hidden: true }, total, progress, reset);
  const toggle = h("button", { id: "free-plan-toggle", type: "button", class: "text-button credit-disclosure", "aria-controls": "free-plan-details", "aria-expanded": "false" }, CREDIT_TEXTS.details + " ", h("span", { class: "disclosure-mark", "aria-hidden": "true" }, "›"));
  const resetAt = h("p", { id: "free-plan-reset-at" });
  const period = h("p", { id: "free-plan-period", hidden: true });
  const checked = h("p", { id: "free-plan-checked" });
  const metadata = h("div", { id: "free-plan-metadata", hidden: true }, resetAt, period, checked);
  const note = h("p", { id: "free-plan-note", class: "muted" }, CREDIT_TEXTS.separate);
  const refresh = h("button", { id: "free-plan-refresh", type: "button", class: "button-secondary" }, CREDIT_TEXTS.refresh);
  const details = h("div", { id: "free-plan-details", hidden: true }, metadata, note, refresh);
  const body = h("div", { class: "credit-body", hidden: true }, title, owner, message, data, toggle, details);
  const section = h("section", { id: "free-plan", class: "credit-summary", "aria-label": "Service credits", hidden: true }, body);
  return { section, body, title, owner, message, used, allowance, total, progress, reset, data, toggle, resetAt, period, checked, metadata, note, refresh, details };
}
