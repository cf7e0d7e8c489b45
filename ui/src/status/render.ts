// Drawing one status reply (or a failed status request) into the status card, the status
// button, the panels and the connection views.
import { byId, keepFocus, show } from "../dom";
import type { Shell, ShellModules } from "../page/shell";
import type { PageState } from "../state";
import { BUSY_TEXT, TEXTS } from "../texts";
import {
  groupedErrorText,
  hasRemoval,
  health,
  isCached,
  isDisabled,
  isEnrolled,
  isObject,
  nextConnectionLoss,
  popoverMode,
  type Health,
  type Status,
} from "./model";

export interface StatusViewModules extends ShellModules {
  cloudProtection: { setStatus(status: Status | null, toleratedFree?: boolean): void };
  updateNotice: { render(update: unknown): void; resetDialog(): void };
  removal: { refreshButtons(): void; renderCard(status: Status | null): void };
  details: { placeDashboardRow(): void; render(status: Status, verdict: Health): void };
}

export interface StatusView {
  renderStatus(status: Status): void;
  renderFailure(text: string, userInitiated: boolean): void;
}

export function createStatusView(state: PageState, shell: Shell, modules: StatusViewModules, now: () => number = Date.now): StatusView {
  const app = () => byId("app");

  function panelsStatus(status: Status | null) {
    modules.usage.setStatus(status);
    modules.guardrails.setStatus(status);
    modules.posture.setStatus(status);
  }

  function renderStatus(s: Status) {
    const previous = state.lastStatus;
    // A failed status (no last status) counts as one without a removal.
    if (hasRemoval(s) !== (previous !== null && hasRemoval(previous))) {
      const deleteData = byId<HTMLInputElement>("delete-data");
      if (deleteData) deleteData.checked = false;
      state.updateStatus = null;
      state.updateGeneration += 1;
      modules.updateNotice.resetDialog();
    }
    state.lastStatus = s;
    modules.credits.setStatus(s);
    modules.google.setStatus(s);
    modules.details.placeDashboardRow();
    if (modules.localRuntime.isOpen()) {
      // A removal closes an idle view, and closing draws this status again.
      if (hasRemoval(s)) modules.localRuntime.dismiss();
      if (modules.localRuntime.isOpen()) shell.updateControls();
      return;
    }

    const t = now();
    state.connectionLoss = nextConnectionLoss(state.connectionLoss, s, t);
    const verdict = health(
      s,
      {
        now: t,
        setupError: state.setupError,
        settingsOpen: state.settingsOpen,
        connectGraceUntil: state.connectGraceUntil,
        firstSilentAt: state.firstSilentAt,
      },
      state.connectionLoss,
    );
    const removal = hasRemoval(s);
    const enrolled = isEnrolled(s);
    const cached = isCached(s);
    const popover = popoverMode(s);

    app()?.classList.toggle("removal-complete", removal && isObject(s.desktop_removal) && s.desktop_removal.state === "complete");
    shell.setText("health-title", verdict.title);
    shell.setText("health-description", verdict.description);

    modules.details.render(s, verdict);
    const errorBox = byId("health-error");
    if (errorBox) {
      const visible = verdict.lines.length > 0 && !verdict.toleratedFree && !cached && !removal;
      const words = visible ? groupedErrorText(verdict.lines) : "";
      if (errorBox.textContent !== words) errorBox.textContent = words;
      errorBox.hidden = !visible;
    }
    shell.renderStatusButton(verdict.tone, verdict.button, popover);
    show("sensor-details", popover);
    if (byId("health-card")?.classList.contains("compact-status")) show("collection-guidance", false);

    modules.removal.renderCard(s);

    panelsStatus(s);
    show("page-navigation", enrolled && !isDisabled(s) && !removal);
    modules.alerts.setStatus(s);
    modules.cloudProtection.setStatus(s, verdict.toleratedFree);

    const retry = byId("retry");
    if (retry) retry.textContent = state.setupError !== "" ? TEXTS.retrySetup : TEXTS.checkAgain;
    show("retry-row", (state.setupError !== "" || verdict.tone === "warning") && !cached && !state.settingsOpen && !removal);

    show("stats", enrolled && !removal);

    modules.removal.refreshButtons();
    show("use-api-key", state.apiKeyOffered);

    const welcome = !enrolled && !removal && !state.settingsOpen && !state.organizationChosen;
    show("setup-choices", welcome);
    byId("health-card")?.classList.toggle("setup-welcome", welcome);
    if (!enrolled && state.organizationChosen && !state.settingsOpen && !removal) show("health-card", false);
    shell.showConnectCard(!removal && ((!enrolled && state.organizationChosen) || state.settingsOpen));

    modules.updateNotice.render(s.desktop_update);
    shell.updateControls();
  }

  function renderFailure(text: string, userInitiated: boolean) {
    const busy = text === BUSY_TEXT;
    show("setup-choices", false);
    byId("health-card")?.classList.remove("setup-welcome");
    app()?.classList.remove("removal-complete");
    panelsStatus(null);
    modules.alerts.setStatus(null);
    modules.cloudProtection.setStatus(null, false);
    modules.credits.setStatus(null);
    modules.google.setStatus(null);
    show("page-navigation", false);
    modules.details.placeDashboardRow();
    modules.updateNotice.render(undefined);

    for (const id of ["queued", "sent", "delivery", "activity-queued"]) shell.setText(id, TEXTS.notAvailable);

    const popover = shell.popoverMode();
    const description = byId("health-description");
    if (busy) {
      shell.setText("health-title", TEXTS.updatingTitle);
      if (description) {
        description.textContent = "";
        description.removeAttribute("title");
      }
      shell.renderStatusButton("busy", TEXTS.updatingButton, popover);
    } else {
      shell.setText("health-title", TEXTS.statusUnavailable);
      shell.setText("health-description", TEXTS.couldNotReach);
      shell.renderStatusButton("error", TEXTS.offlineButton, popover);
    }

    for (const id of ["sensor-state", "server-state", "connected-agents"]) {
      const node = byId(id);
      if (node) {
        node.textContent = TEXTS.unknown;
        node.className = "";
      }
    }
    const details = !busy && popover;
    show("sensor-details", details);
    show("sensor-facts", details);
    show("stats", details);
    show("collection-guidance", false);
    show("telemetry-auth", false);
    show("counter-note", false);
    const errorBox = byId("health-error");
    if (errorBox) {
      errorBox.textContent = busy ? "" : text;
      errorBox.hidden = busy;
    }

    const retry = byId("retry");
    if (retry) retry.textContent = busy ? TEXTS.checkAgain : TEXTS.retryStatus;
    show("retry-row", true);

    if (busy) shell.showNotice("");
    else if (userInitiated && !popover) shell.showNotice(text, "error");
  }

  // Drawn at every status (every few seconds, and when the window gets the focus): a control the
  // drawing hides or disables hands the focus on instead of dropping it.
  return {
    renderStatus: (s) => keepFocus(() => renderStatus(s)),
    renderFailure: (text, userInitiated) => keepFocus(() => renderFailure(text, userInitiated)),
  };
}
