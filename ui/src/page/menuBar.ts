// The bridge to the console's status icon ("menu bar"): its Settings entry, the label
// pushed at every status render, and the three events the console dispatches.
import { h, setDisabled } from "../dom";
import type { ShellLibrary } from "../library";
import { failureText } from "../transport";
import { MENU_BAR_TEXTS } from "../texts";

export const PAGE_EVENTS = {
  visibility: "halvenor-window-visibility",
  tray: "halvenor-tray-availability",
  background: "halvenor-background-status",
} as const;

export interface MenuBarBridge {
  hidden(): boolean;
  update(label: string, attention: boolean): void;
  supported(): boolean;
}

export function createMenuBarBridge(
  library: () => ShellLibrary | null,
  onShown: () => void,
  fit: () => void,
): MenuBarBridge {
  let supported = false;
  let enabled = false;
  let windowVisible = true;
  let last = { label: MENU_BAR_TEXTS.checking as string, attention: false };

  const checkbox = h("input", { id: "show-menu-bar", type: "checkbox" });
  const labelText = h("span", { id: "menu-bar-label" }, MENU_BAR_TEXTS.label);
  const description = h("p", { id: "menu-bar-description" }, MENU_BAR_TEXTS.description);
  const error = h("p", { id: "menu-bar-error", role: "alert", hidden: true });
  const entry = h("div", { id: "menu-bar-setting", class: "desktop-preference", hidden: true }, h("label", {}, checkbox, labelText), description, error);
  const actions = document.getElementById("settings-actions");
  actions?.parentElement?.insertBefore(entry, actions);

  function describe(available: unknown) {
    description.textContent = available === false ? MENU_BAR_TEXTS.noTray : MENU_BAR_TEXTS.description;
  }

  function push() {
    const lib = library();
    if (!supported || !lib) return;
    lib.invoke("menu_bar_health", { label: last.label, attention: last.attention }).catch(() => {});
  }

  const lib = library();
  if (lib) {
    lib
      .invoke("menu_bar_settings", {})
      .then((reply) => {
        const r = (typeof reply === "object" && reply !== null ? reply : {}) as Record<string, unknown>;
        supported = r.supported === true;
        entry.hidden = !supported;
        enabled = r.enabled === true;
        checkbox.checked = enabled;
        if (typeof r.label === "string") labelText.textContent = r.label;
        describe(r.available);
        if (supported) push();
      })
      .catch(() => {});
  }

  checkbox.addEventListener("change", () => {
    const lib = library();
    if (!lib) {
      checkbox.checked = enabled;
      return;
    }
    setDisabled(checkbox, true);
    error.hidden = true;
    lib
      .invoke("menu_bar_settings", { enabled: checkbox.checked })
      .then((reply) => {
        enabled = (reply as Record<string, unknown> | null)?.enabled === true;
      })
      .catch((e) => {
        error.textContent = failureText(e);
        error.hidden = false;
      })
      .finally(() => {
        checkbox.checked = enabled;
        setDisabled(checkbox, false);
        fit();
      });
  });

  const bridge: MenuBarBridge = {
    hidden: () => !windowVisible || document.hidden,
    update(label, attention) {
      last = { label, attention };
      push();
    },
    supported: () => supported,
  };

  window.addEventListener(PAGE_EVENTS.tray, (event) => {
    describe((event as CustomEvent).detail === false ? false : true);
    if (supported) fit();
  });
  window.addEventListener(PAGE_EVENTS.visibility, (event) => {
    const shown = (event as CustomEvent).detail;
    windowVisible = shown !== false;
    if (shown === true) {
      onShown();
      fit();
    }
  });
  window.addEventListener(PAGE_EVENTS.background, () => {
    if (enabled && bridge.hidden()) onShown();
  });

  return bridge;
}
