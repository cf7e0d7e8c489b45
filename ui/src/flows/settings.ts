// Settings (the connection card inside a dialog) and the removal controls, which show only
// when the console declares removal supported.
import { byId, h, show, svg } from "../dom";
import { openModal } from "../modal";
import type { ShellChannel } from "../library";
import type { PageState } from "../state";
import type { Status } from "../status/model";
import { failureText, type NoticeKind } from "../transport";
import { elapsedText, progressStage, REMOVAL_TEXTS as T, removalButtons, removalOf } from "./removalRules";

type RemovalAction = "desktop.remove" | "desktop.resume" | "desktop.trash";

export interface SettingsDeps {
  state: PageState;
  request(action: string, fields?: Record<string, unknown>, channel?: ShellChannel): Promise<unknown>;
  newChannel(): ShellChannel | null;
  renderStatus(status: Status): void;
  refreshStatus(userInitiated: boolean): Promise<void>;
  // The status read after a removal step: it reflects the state the step left.
  refreshAfterChange(): Promise<void>;
  showNotice(text: string, kind?: NoticeKind, timeout?: number): void;
  showConnectCard(show: boolean): void;
  updateControls(): void;
  fitToContent(): void;
  resetPreview(): void;
  dismissLocalRuntime(): void;
  now?: () => number;
}

export interface Settings {
  closeSettings(): void;
  refreshRemovalButtons(): void;
}

function trashIcon(): SVGElement {
  return svg(
    "svg",
    { viewBox: "0 0 16 16", "aria-hidden": "true", focusable: "false" },
    svg("path", { d: "M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.6 8.5h5.8l.6-8.5" }),
  );
}

export function createSettings(deps: SettingsDeps): Settings {
  const { state } = deps;
  const now = deps.now ?? Date.now;
  const connection = byId<HTMLDialogElement>("connection-dialog")!;
  connection.setAttribute("aria-labelledby", "settings-title");
  connection.querySelector(".section-heading h2")?.setAttribute("id", "settings-title");

  const removeButton = h(
    "button",
    { id: "remove-app", type: "button", class: "button text-button", "aria-controls": "remove-dialog", hidden: true },
    trashIcon(),
    h("span", { id: "remove-app-label" }, T.uninstall),
  );
  byId("change-connection")?.after(removeButton);

  const dialog = byId<HTMLDialogElement>("remove-dialog")!;
  dialog.setAttribute("aria-labelledby", "remove-title");
  dialog.replaceChildren(
    h("h2", { id: "remove-title" }),
    h("p", { id: "remove-description" }),
    h("p", { id: "removal-retention" }),
    h("div", { id: "removal-progress", hidden: true }, h("p", { id: "removal-stage" }), h("p", { id: "removal-elapsed" })),
    h("p", { id: "remove-error", class: "error-text", role: "alert", hidden: true }),
    h(
      "div",
      { class: "dialog-actions" },
      h("button", { id: "cancel-remove", type: "button", class: "button-secondary" }, "Cancel"),
      h("button", { id: "confirm-remove", type: "button", class: "button-danger" }, T.uninstallHalvenor),
    ),
  );
  byId("trash-app")?.classList.add("button-danger");

  const text = (id: string, value: string) => {
    const node = byId(id);
    if (node) node.textContent = value;
  };

  let removalAction: RemovalAction = "desktop.remove";
  let resumePending = false;
  let progressTimer: ReturnType<typeof setInterval> | null = null;
  let progressLive = false;

  // Settings.
  function openSettings() {
    state.settingsOpen = true;
    deps.showNotice("");
    if (state.lastStatus) deps.renderStatus(state.lastStatus);
    else deps.showConnectCard(false);
    deps.fitToContent();
  }

  function closeSettings() {
    if (state.busy) return;
    deps.dismissLocalRuntime();
    state.settingsOpen = false;
    deps.resetPreview();
    deps.showNotice("");
    const s = state.lastStatus;
    deps.showConnectCard(s !== null && s.enrolled !== true && state.organizationChosen && removalOf(s) === null);
    byId("change-connection")?.focus({ preventScroll: true });
    void deps.refreshStatus(true);
  }

  byId("change-connection")?.addEventListener("click", openSettings);
  byId("close-connection")?.addEventListener("click", closeSettings);
  byId("cancel-change")?.addEventListener("click", closeSettings);
  connection.addEventListener("cancel", (event) => {
    event.preventDefault();
    closeSettings();
  });

  // Removal.
  function refreshRemovalButtons() {
    const ticked = byId<HTMLInputElement>("delete-data")?.checked === true;
    const b = removalButtons(state.removalSupported, state.lastStatus, ticked);
    show(removeButton, b.removeShown);
    text("remove-app-label", b.removeLabel);
    show("resume-app", b.resumeShown);
    show("removal-actions", b.resumeShown);
    show("trash-app", b.trashShown);
    if (!b.trashShown) show("delete-data-label", false);
    const trash = byId<HTMLButtonElement>("trash-app");
    if (trash && trash.getAttribute("aria-busy") !== "true") trash.textContent = b.trashLabel;
    const resume = byId<HTMLButtonElement>("resume-app");
    const removal = removalOf(state.lastStatus);
    if (resume && removal?.data_deletion_started === true && removal.data_deleted !== true) resume.disabled = true;
  }

  function openDialog(title: string, description: string, retention: string, confirm: string) {
    text("remove-title", title);
    text("remove-description", description);
    text("removal-retention", retention);
    text("confirm-remove", confirm);
    show("remove-error", false);
    openModal(dialog);
    deps.fitToContent();
    byId("cancel-remove")?.focus();
  }

  function startProgress(): ShellChannel | null {
    const started = now();
    text("removal-stage", T.waiting);
    const tick = () => text("removal-elapsed", elapsedText(Math.floor((now() - started) / 1000)));
    tick();
    progressTimer = setInterval(tick, 1000);
    progressLive = true;
    show("removal-progress", true);
    deps.fitToContent();
    const channel = deps.newChannel();
    if (channel) {
      channel.onmessage = (message) => {
        if (!progressLive) return;
        const stage = progressStage(message);
        if (stage !== null) text("removal-stage", stage);
      };
    }
    return channel;
  }

  function stopProgress() {
    progressLive = false;
    if (progressTimer !== null) clearInterval(progressTimer);
    progressTimer = null;
    show("removal-progress", false);
  }

  function setBusy(value: boolean) {
    state.busy = value;
    deps.updateControls();
  }

  async function runRemoval() {
    if (state.busy) return;
    const action = removalAction;
    const button = byId<HTMLButtonElement>(action === "desktop.resume" ? "resume-app" : "confirm-remove")!;
    const label = button.textContent ?? "";
    const removal = removalOf(state.lastStatus);
    setBusy(true);
    button.textContent =
      action === "desktop.trash" ? (removal?.data_deleted === true ? T.movingToTrash : T.deletingData)
      : action === "desktop.resume" ? T.installing
      : state.nativeUninstaller ? T.openingUninstaller
      : T.uninstalling;
    button.setAttribute("aria-busy", "true");
    if (action === "desktop.resume") deps.showNotice("");
    show("remove-error", false);
    deps.resetPreview();
    let keepBusy = false;
    try {
      if (action === "desktop.trash") {
        const channel = startProgress();
        const fields: Record<string, unknown> = removal?.data_deleted === true ? {} : { delete_data: true };
        await deps.request(action, fields, channel ?? undefined);
        keepBusy = true;
      } else {
        const reply = resumePending ? undefined : await deps.request(action);
        if (state.nativeUninstaller && action === "desktop.remove") {
          keepBusy = true;
        } else {
          if (action === "desktop.resume") resumePending = true;
          state.setupError = "";
          state.setupAttempts = 0;
          state.settingsOpen = false;
          deps.showNotice("");
          if (resumePending) {
            const status = await deps.request("status");
            if (removalOf(status) !== null) throw new Error(T.stillFinishing);
            if (typeof status === "object" && status !== null && !Array.isArray(status)) deps.renderStatus(status as Status);
            resumePending = false;
          } else if (removalOf(reply) !== null) {
            deps.renderStatus(reply as Status);
          }
          if (action !== "desktop.resume") dialog.close();
        }
      }
    } catch (error) {
      const message = failureText(error);
      if (action === "desktop.resume") deps.showNotice(message, "error");
      else {
        text("remove-error", message);
        show("remove-error", true);
      }
    }
    stopProgress();
    if (keepBusy) return;
    button.textContent = label;
    button.removeAttribute("aria-busy");
    setBusy(false);
    await deps.refreshAfterChange();
    if (action === "desktop.trash" && removalOf(state.lastStatus)?.data_deleted === true) {
      text("remove-title", T.deletedTitle);
      text("remove-description", T.deletedDescription);
      text("confirm-remove", T.moveToTrash);
    }
  }

  removeButton.addEventListener("click", () => {
    if (state.busy || !state.removalSupported) return;
    removalAction = "desktop.remove";
    resumePending = false;
    openDialog(
      T.uninstallTitle,
      state.nativeUninstaller ? T.uninstallNative : T.uninstallPlain,
      T.uninstallRetention,
      state.nativeUninstaller ? T.openUninstaller : T.uninstallHalvenor,
    );
  });

  byId("trash-app")?.addEventListener("click", async () => {
    if (state.busy || removalOf(state.lastStatus)?.state !== "complete") return;
    if (byId<HTMLInputElement>("delete-data")?.checked) {
      removalAction = "desktop.trash";
      openDialog(T.deleteTitle, T.deleteDescription, T.deleteRetention, T.deleteAndTrash);
      return;
    }
    const trash = byId<HTMLButtonElement>("trash-app")!;
    setBusy(true);
    deps.showNotice("");
    trash.textContent = T.movingToTrash;
    try {
      await deps.request("desktop.trash");
    } catch (error) {
      deps.showNotice(failureText(error), "error");
      setBusy(false);
      refreshRemovalButtons();
    }
  });

  byId("resume-app")?.addEventListener("click", () => {
    if (state.busy || !state.removalSupported) return;
    removalAction = "desktop.resume";
    void runRemoval();
  });
  byId("confirm-remove")?.addEventListener("click", () => void runRemoval());
  byId("cancel-remove")?.addEventListener("click", () => dialog.close());
  byId("delete-data")?.addEventListener("change", refreshRemovalButtons);
  dialog.addEventListener("cancel", (event) => {
    if (state.busy) event.preventDefault();
  });
  dialog.addEventListener("close", () => {
    deps.fitToContent();
    if (removalAction === "desktop.trash" && !state.busy) byId("trash-app")?.focus();
  });

  refreshRemovalButtons();
  return { closeSettings, refreshRemovalButtons };
}
