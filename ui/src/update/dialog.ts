// The update dialog's elements, the footer button that controls it, and the header notice
// and guidance paragraph. Every text from the console is written as text.
import { byId, h, setDisabled, svg } from "../dom";
import { openModal } from "../modal";
import { createUpdateController, type DialogSurface, type PendingStore, type UpdateController } from "./controller";
import { guidanceText, noticeText, noticeTooltip, UPDATE_TEXTS, type DialogIcon, type DialogView, type UpdateStatus } from "./model";

function refreshIcon(): SVGElement {
  return svg(
    "svg",
    { class: "update-check-icon", viewBox: "0 0 16 16", "aria-hidden": "true", focusable: "false" },
    svg("path", { d: "M13 8a5 5 0 1 1-1.5-3.6" }),
    svg("path", { d: "M13 2.5v3h-3" }),
  );
}

const ICON_PATHS: Record<Exclude<DialogIcon, "spinner">, string> = {
  success: "M4.5 8.3l2.3 2.3 4.7-5",
  info: "M8 11.5V4.5M5 7.5l3-3 3 3",
  warning: "M8 4.2v4.6M8 11.2v.3",
};

function iconContent(icon: DialogIcon): Node {
  if (icon === "spinner") return h("span", { class: "update-spinner", "aria-hidden": "true" });
  return svg("svg", { viewBox: "0 0 16 16", "aria-hidden": "true", focusable: "false" }, svg("path", { d: ICON_PATHS[icon] }));
}

export interface UpdateDialogDeps {
  request(action: string, fields?: Record<string, unknown>): Promise<unknown>;
  buildVersion: string;
  store: PendingStore;
  onStatus(status: UpdateStatus): void;
  pageBusy(): boolean;
}

export function createUpdateDialog(app: HTMLElement, deps: UpdateDialogDeps): UpdateController {
  const footerButton = byId<HTMLButtonElement>("check-update")!;
  const label = h("span", { id: "check-update-label" }, UPDATE_TEXTS.checkButton);
  footerButton.replaceChildren(refreshIcon(), label);
  footerButton.title = UPDATE_TEXTS.buttonTooltip;
  footerButton.setAttribute("aria-controls", "update-panel");
  footerButton.setAttribute("aria-expanded", "false");

  const close = h("button", { id: "close-update", type: "button", class: "close-button", "aria-label": UPDATE_TEXTS.close }, "×");
  const icon = h("span", { id: "update-icon", class: "overlay-icon", "aria-hidden": "true" });
  const title = h("h2", { id: "update-title", tabindex: "-1" });
  const version = h("p", { id: "update-version" });
  const message = h("p", { id: "update-message" });
  const bar = h("progress", { id: "update-bar", max: "100", "aria-label": UPDATE_TEXTS.progressLabel });
  const percent = h("span", { id: "update-percent" });
  const bytes = h("span", { id: "update-bytes" });
  const progressBlock = h("div", { id: "update-progress", hidden: true }, bar, percent, bytes);
  const detail = h("p", { id: "update-detail" });
  const secondary = h("button", { id: "update-secondary", type: "button", class: "button-secondary" });
  const primary = h("button", { id: "update-primary", type: "button" });
  const actions = h("div", { class: "update-actions" }, secondary, primary);
  const panel = h(
    "dialog",
    { id: "update-panel", class: "simulation-dialog update-panel", "aria-labelledby": "update-title" },
    close,
    h("div", { class: "update-heading" }, icon, h("div", {}, title, version)),
    h("div", { class: "update-body", "aria-live": "polite" }, message, progressBlock, detail),
    actions,
  );
  app.append(panel);

  const setText = (node: HTMLElement, text: string | null) => {
    node.hidden = text === null;
    if (node.textContent !== (text ?? "")) node.textContent = text ?? "";
  };

  let drawnIcon: DialogIcon | null = null;
  const surface: DialogSurface = {
    draw(view: DialogView, button, actionsDisabled) {
      panel.dataset.state = view.state;
      setText(title, view.title);
      setText(version, view.version);
      setText(message, view.message);
      setText(detail, view.detail);
      if (drawnIcon !== view.icon) {
        drawnIcon = view.icon;
        icon.className = `overlay-icon ${view.icon === "spinner" ? "" : view.icon}`.trim();
        icon.replaceChildren(iconContent(view.icon));
      }
      progressBlock.hidden = view.progress === null;
      if (view.progress?.percent != null) {
        bar.value = view.progress.percent;
        setText(percent, `${view.progress.percent}%`);
      } else {
        bar.removeAttribute("value");
        setText(percent, null);
      }
      setText(bytes, view.progress?.bytes ?? null);
      setText(primary, view.primary);
      setText(secondary, view.secondary);
      actions.hidden = view.primary === null && view.secondary === null;
      primary.disabled = actionsDisabled;
      secondary.disabled = actionsDisabled;
      close.hidden = !view.closable;

      setText(label, button.label);
      footerButton.classList.toggle("update-busy", button.busy);
      footerButton.setAttribute("aria-busy", button.busy ? "true" : "false");
      setDisabled(footerButton, button.disabled);
    },
    open() {
      openModal(panel);
      footerButton.setAttribute("aria-expanded", "true");
      title.focus();
    },
    close() {
      const wasOpen = panel.open;
      if (wasOpen) panel.close();
      footerButton.setAttribute("aria-expanded", "false");
      return wasOpen;
    },
    focusOpener: () => footerButton.focus({ preventScroll: true }),
    isOpen: () => panel.open,
  };

  const controller = createUpdateController({ ...deps, surface });

  footerButton.addEventListener("click", () => controller.footer());
  primary.addEventListener("click", () => controller.primary());
  secondary.addEventListener("click", () => controller.secondary());
  close.addEventListener("click", () => controller.dismiss());
  panel.addEventListener("cancel", (event) => {
    event.preventDefault();
    controller.dismiss();
  });
  panel.addEventListener("click", (event) => {
    if (event.target !== panel) return;
    const box = panel.getBoundingClientRect();
    const inBox =
      event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
    if (!inBox) controller.dismiss();
  });
  controller.render();
  return controller;
}

// The header notice and the guidance paragraph for one update status.
export function drawUpdateNotice(status: unknown): boolean {
  const notice = byId("update-notice");
  const guidance = byId("update-guidance");
  const text = noticeText(status);
  // Drawn at every update poll: a text that did not change is left as it is.
  if (notice) {
    notice.hidden = text === null;
    if (notice.textContent !== (text ?? "")) notice.textContent = text ?? "";
    if (text === null) {
      notice.removeAttribute("title");
      notice.removeAttribute("aria-label");
    } else {
      const tooltip = noticeTooltip(status, text);
      notice.title = tooltip;
      notice.setAttribute("aria-label", tooltip);
    }
  }
  if (guidance) {
    const words = guidanceText(status);
    guidance.hidden = words === null;
    if (guidance.textContent !== (words ?? "")) guidance.textContent = words ?? "";
  }
  return text !== null;
}
