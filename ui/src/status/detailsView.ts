// Drawing the status card's details, the dashboard link with its row, the removal card and
// the retry button. Sensor texts are always written as text.
import { byId, drawEntries, h, show } from "../dom";
import type { PageState } from "../state";
import {
  agentsFact,
  collectionGuidance,
  counterNote,
  counters,
  dashboardAddress,
  defaultFormats,
  DETAIL_TEXTS,
  rejectedReports,
  removalTexts,
  sensorFact,
  serverFact,
  type Fact,
} from "./details";
import { isCached, popoverMode, type Health, type Status } from "./model";

// The console's refusal when no browser could be started: the address is then given to open by
// hand.
const BROWSER_FAILED = "Could not open your browser.";

export const DASHBOARD_TEXTS = {
  link: "Open dashboard",
  tooltip: "Open dashboard in your browser",
  browserFailed: BROWSER_FAILED,
  failure: (address: string) => `${BROWSER_FAILED} Open ${address} to view the dashboard.`,
} as const;

// What "dashboard-error" says when the console refused to open the dashboard at `address`. Only
// a browser that could not be started (or a refusal that gives no sentence) sends the user to the
// address by hand; any other refusal (a sign-in stopped because another account holds the local
// dashboard's port, the busy text) is the console's own sentence, since that advice would lead
// the browser to where sign-in was just refused.
export function dashboardRefusal(error: unknown, address: string): string {
  const sentence = (typeof error === "string" ? error : error instanceof Error ? error.message : "").trim();
  return sentence === "" || sentence === DASHBOARD_TEXTS.browserFailed ? DASHBOARD_TEXTS.failure(address) : sentence;
}

export interface DetailsDeps {
  state: PageState;
  setText(id: string, value: unknown): void;
  showNotice(text: string): void;
  refreshStatus(userInitiated: boolean): Promise<void>;
  request(action: string, fields: Record<string, unknown>): Promise<unknown>;
  inside(): boolean;
}

export interface StatusDetails {
  render(status: Status, verdict: Health): void;
  placeDashboardRow(): void;
  renderCard(status: Status | null): void;
}

function drawFact(id: string, fact: Fact) {
  const node = byId(id);
  if (!node) return;
  if (node.textContent !== fact.text) node.textContent = fact.text;
  node.className = fact.className;
}

export function createStatusDetails(deps: DetailsDeps): StatusDetails {
  const { state } = deps;
  const formats = defaultFormats();

  const link = h("a", {
    id: "dashboard-link",
    target: "_blank",
    rel: "noopener noreferrer",
    referrerpolicy: "no-referrer",
    title: DASHBOARD_TEXTS.tooltip,
  }, DASHBOARD_TEXTS.link);
  const row = h("p", { id: "dashboard-row", hidden: true }, h("span", { id: "dashboard-address" }));
  let address: string | null = null;

  link.addEventListener("click", (event) => {
    if (!deps.inside() || address === null) return;
    event.preventDefault();
    const asked = address;
    show("dashboard-error", false);
    deps.request("desktop.dashboard", { server_url: asked }).catch((refusal: unknown) => {
      if (!link.isConnected || address !== asked) return;
      const error = byId("dashboard-error");
      if (!error) return;
      error.textContent = dashboardRefusal(refusal, asked);
      error.hidden = false;
    });
  });

  function setDashboard(next: string | null) {
    if (next !== address) show("dashboard-error", false);
    address = next;
    const holder = byId("dashboard-address") ?? row.querySelector("#dashboard-address");
    if (next === null) {
      link.remove();
      link.removeAttribute("href");
      row.hidden = true;
      return;
    }
    link.href = next;
    if (link.parentElement !== holder) holder?.append(link);
    row.hidden = false;
  }

  function placeDashboardRow() {
    const credits = byId("free-plan");
    const message = byId("free-plan-message");
    if (credits && message && !credits.hidden && message.parentElement) {
      if (row.nextElementSibling !== message) message.parentElement.insertBefore(row, message);
      return;
    }
    const errorBox = byId("health-error");
    if (errorBox?.parentElement && row.nextElementSibling !== errorBox) errorBox.parentElement.insertBefore(row, errorBox);
  }

  function renderRejected(s: Status, popover: boolean, cached: boolean) {
    const section = byId("telemetry-auth");
    const summary = byId("telemetry-auth-summary");
    const title = byId("telemetry-clients-title");
    const list = byId("telemetry-clients");
    const reports = rejectedReports(s, popover, cached, formats);
    show(section, reports !== null);
    if (!summary || !title || !list) return;
    summary.textContent = reports?.summary ?? "";
    summary.hidden = !reports?.summary;
    const listed = (reports?.clients.length ?? 0) > 0;
    title.hidden = !listed;
    list.hidden = !listed;
    drawEntries(
      list,
      (reports?.clients ?? []).map((client, i) => ({
        key: `${i}/${client.pid}`,
        node: h("li", {}, h("span", {}, h("strong", {}, client.name), DETAIL_TEXTS.pid + client.pid), h("span", { class: "client-started" }, client.started)),
      })),
    );
  }

  function render(s: Status, verdict: Health) {
    const popover = popoverMode(s);
    const cached = isCached(s);
    setDashboard(dashboardAddress(s, popover));

    show("sensor-facts", popover);
    drawFact("sensor-state", sensorFact(s, { cached, verdict }));
    drawFact("server-state", serverFact(s, { cached, verdict }));
    drawFact("connected-agents", { text: agentsFact(s, cached), className: "" });

    const guidance = byId("collection-guidance");
    const words = collectionGuidance(s, popover, cached);
    if (guidance) {
      guidance.textContent = words ?? "";
      guidance.hidden = words === null;
    }
    renderRejected(s, popover, cached);

    const note = byId("counter-note");
    if (note) {
      note.textContent = popover ? counterNote(s, cached) : "";
      note.hidden = !popover;
    }

    const c = counters(s);
    deps.setText("queued", c.queued);
    deps.setText("activity-queued", c.activityQueued);
    deps.setText("sent", c.sent);
    deps.setText("delivery", c.delivery);
    const label = byId("processed-label");
    if (label) {
      label.textContent = c.sentLabel;
      label.title = c.sentTooltip;
    }
  }

  function renderCard(s: Status | null) {
    const texts = s === null ? null : removalTexts(s, state.removalSupported);
    const details = byId("removal-details");
    if (details) {
      // Drawn at every status while a removal runs; a reader scrolled into the box keeps the place.
      drawEntries(details, (texts?.errors ?? []).map((text, i) => ({ key: String(i), node: h("p", {}, text) })));
      details.hidden = (texts?.errors.length ?? 0) === 0;
    }
    show("removal-data", texts?.dataShown ?? false);
    show("delete-data-label", texts?.deleteShown ?? false);
    const note = byId("removal-data-note");
    if (note) {
      note.textContent = texts?.note ?? "";
      note.hidden = texts === null;
    }
    const checkbox = byId<HTMLInputElement>("delete-data");
    if (checkbox && texts?.uncheck) checkbox.checked = false;

    show("retained-data-details", texts?.retained != null);
    const retained = byId("retained-data");
    if (retained && texts?.retained != null) {
      const wanted = [
        DETAIL_TEXTS.retainedSensor + texts.retained,
        DETAIL_TEXTS.retainedEnrollment + DETAIL_TEXTS.retainedEnrollmentPath,
        DETAIL_TEXTS.retainedQuit,
      ].join("\n");
      if (retained.dataset.text !== wanted) {
        retained.dataset.text = wanted;
        retained.replaceChildren(
          DETAIL_TEXTS.retainedSensor,
          h("code", {}, texts.retained),
          h("br"),
          DETAIL_TEXTS.retainedEnrollment,
          h("code", {}, DETAIL_TEXTS.retainedEnrollmentPath),
          h("br"),
          DETAIL_TEXTS.retainedQuit,
        );
      }
    }
  }

  byId("retry")?.addEventListener("click", () => {
    if (!state.statusFailed) {
      state.setupError = "";
      state.setupAttempts = 0;
    }
    deps.showNotice("");
    void deps.refreshStatus(true);
  });

  placeDashboardRow();
  return { render, placeDashboardRow, renderCard };
}
