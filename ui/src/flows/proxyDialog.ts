// The network proxy dialog and the status popover's proxy row. Test and save run without
// the page's busy flag; the dialog's own working flag keeps to one request at a time.
import { byId, h, show } from "../dom";
import { openModal } from "../modal";
import { failureText } from "../transport";
import { buildProxyRequest, PROXY_EXAMPLE_BYPASS, PROXY_EXAMPLE_URL, PROXY_TEXTS as T, proxySummary, type ProxyState } from "./proxyRules";

export interface ProxyDeps {
  request(action: string, fields?: Record<string, unknown>): Promise<unknown>;
  // After a save: read the status again.
  saved(): void;
  // A dialog opened from the status card closed: open the popover again, focus unmoved.
  reopenPopover(): void;
}

export interface ProxyModule {
  update(show: boolean, networkProxy: unknown): void;
  isOpen(): boolean;
}

const asObject = (v: unknown): Record<string, unknown> | null =>
  typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

function field(label: string, input: HTMLElement, hint?: HTMLElement): HTMLElement {
  return h("div", { class: "field" }, h("label", { for: input.id }, label), input, hint);
}

function build(): HTMLDialogElement {
  const radio = (id: string, value: string, label: string) =>
    h("label", { class: "radio" }, h("input", { id, type: "radio", name: "proxy-mode", value }), label);
  const form = h(
    "form",
    { id: "proxy-form", novalidate: true },
    h("h2", { id: "proxy-title" }, "Network proxy"),
    h("p", {}, "Send Halvenor sensor and update traffic through an HTTP or HTTPS proxy. Agent hooks still reach the sensor on this computer directly."),
    h("fieldset", { class: "proxy-mode" }, h("legend", {}, "Connection"), radio("proxy-direct", "direct", "No proxy"), radio("proxy-manual", "manual", "Use a proxy server")),
    h(
      "div",
      { id: "proxy-fields", hidden: true },
      field(
        "Proxy URL",
        h("input", { id: "proxy-url", type: "url", maxlength: "2048", placeholder: PROXY_EXAMPLE_URL, autocomplete: "off", spellcheck: "false", class: "mono" }),
        h("p", { id: "proxy-url-hint", class: "hint" }, "Starts with http:// or https://. The connection to the Halvenor server stays encrypted and verified end to end."),
      ),
      field(
        "Bypass proxy for (optional)",
        h("input", { id: "proxy-bypass", type: "text", maxlength: "4096", placeholder: PROXY_EXAMPLE_BYPASS, autocomplete: "off", spellcheck: "false" }),
        h("p", { id: "proxy-bypass-hint", class: "hint" }, "Host names, domains, or IP addresses, separated by commas."),
      ),
      h("label", { class: "checkbox" }, h("input", { id: "proxy-auth", type: "checkbox" }), "Proxy requires a user name and password"),
      h(
        "div",
        { id: "proxy-credentials", hidden: true },
        field("User name", h("input", { id: "proxy-username", type: "text", maxlength: "256", autocomplete: "off", spellcheck: "false" })),
        field(
          "Password",
          h("input", { id: "proxy-password", type: "password", maxlength: "1024", autocomplete: "off" }),
          h("p", { id: "proxy-password-hint", class: "hint" }, "Saved in this computer's credential store, never in the sensor configuration."),
        ),
      ),
    ),
    h("p", { id: "proxy-test-result", role: "status", "aria-live": "polite" }),
    h("p", { id: "proxy-error", class: "error-text", role: "alert", hidden: true }),
    h(
      "div",
      { class: "dialog-actions" },
      h("button", { id: "test-proxy", type: "button", class: "button-secondary" }, "Test connection"),
      h("button", { id: "cancel-proxy", type: "button", class: "button-secondary" }, "Cancel"),
      h("button", { id: "save-proxy", type: "submit" }, "Save"),
    ),
  );
  return h("dialog", { id: "proxy-dialog", class: "simulation-dialog flow-dialog proxy-dialog", "aria-labelledby": "proxy-title" }, form);
}

export function createProxy(app: HTMLElement, deps: ProxyDeps): ProxyModule {
  const dialog = build();
  app.append(dialog);
  const row = h(
    "div",
    { id: "proxy-row", hidden: true },
    h("button", { id: "proxy-settings", type: "button", class: "disclosure-button" }, "Network proxy", h("span", { class: "disclosure-mark", "aria-hidden": "true" }, "›")),
    h("span", { id: "proxy-summary", class: "one-line" }, T.direct),
  );
  byId("retry-row")?.before(row);
  const settingsButton = h("button", { id: "settings-proxy", type: "button", class: "button-secondary" }, "Network proxy");
  byId("settings-actions")?.prepend(settingsButton);

  const input = <T extends HTMLElement = HTMLInputElement>(id: string) => byId<T>(id) as T;
  const direct = input("proxy-direct");
  const manual = input("proxy-manual");
  const url = input("proxy-url");
  const bypass = input("proxy-bypass");
  const auth = input("proxy-auth");
  const username = input("proxy-username");
  const password = input("proxy-password");
  const result = input<HTMLElement>("proxy-test-result");
  const error = input<HTMLElement>("proxy-error");

  let proxyState: ProxyState = { mode: "default" };
  let proxyWorking = false;
  // The stored setting could not be read: saving now could overwrite it blindly.
  let readFailed = false;
  let proxyOpener: HTMLElement | null = null;
  let opening = false;

  function showError(text: string) {
    error.textContent = text;
    show(error, text !== "");
  }

  function showResult(text: string, tone: "" | "success" | "error" = "") {
    result.textContent = text;
    result.classList.toggle("error-text", tone === "error");
    result.classList.toggle("success-text", tone === "success");
  }

  function availability() {
    const isManual = manual.checked;
    for (const node of [url, bypass, auth, username, password]) node.disabled = proxyWorking || !isManual;
    show("proxy-fields", isManual);
    show("proxy-credentials", auth.checked);
    input<HTMLButtonElement>("save-proxy").disabled = proxyWorking || readFailed;
    input<HTMLButtonElement>("cancel-proxy").disabled = proxyWorking;
    input<HTMLButtonElement>("test-proxy").disabled = proxyWorking || !isManual;
  }

  async function open(opener: HTMLElement) {
    if (opening || dialog.open) return;
    opening = true;
    proxyOpener = opener;
    showError("");
    showResult("");
    password.value = "";
    readFailed = false;
    let failure = "";
    try {
      const reply = asObject(await deps.request("proxy.status"));
      proxyState = reply ?? { mode: "default" };
    } catch (e) {
      proxyState = { mode: "default" };
      readFailed = true;
      failure = failureText(e);
    }
    opening = false;
    const s = proxyState;
    manual.checked = s.mode === "manual";
    direct.checked = !manual.checked;
    url.value = typeof s.url === "string" ? s.url : "";
    bypass.value = Array.isArray(s.bypass) ? s.bypass.filter((b) => typeof b === "string").join(", ") : "";
    auth.checked = typeof s.username === "string" && s.username !== "";
    username.value = typeof s.username === "string" ? s.username : "";
    password.placeholder = s.password_saved === true ? T.savedPassword : "";
    if (failure) showError(failure);
    else if (s.mode === "invalid" && typeof s.error === "string") showError(s.error);
    availability();
    openModal(dialog);
    (manual.checked ? url : direct).focus();
  }

  async function run(action: "proxy.test" | "proxy.save") {
    if (proxyWorking || (action === "proxy.save" && readFailed)) return;
    const built = buildProxyRequest(
      { manual: manual.checked, url: url.value, bypass: bypass.value, auth: auth.checked, username: username.value, password: password.value },
      proxyState,
    );
    if (!built.ok) {
      showError(built.text);
      byId(built.field)?.focus();
      return;
    }
    showError("");
    proxyWorking = true;
    availability();
    showResult(action === "proxy.test" ? T.testing : T.saving);
    try {
      const reply = await deps.request(action, built.fields);
      if (action === "proxy.test") {
        const r = asObject(reply) ?? {};
        showResult(typeof r.message === "string" ? r.message : "", r.ok === true ? "success" : "error");
      } else {
        proxyState = asObject(reply) ?? { mode: "default" };
        password.value = "";
        proxyWorking = false;
        dialog.close();
        deps.saved();
      }
    } catch (e) {
      showResult("");
      showError(failureText(e));
    }
    proxyWorking = false;
    availability();
  }

  for (const node of [direct, manual, auth]) node.addEventListener("change", availability);
  byId("test-proxy")?.addEventListener("click", () => void run("proxy.test"));
  byId("proxy-form")?.addEventListener("submit", (event) => {
    event.preventDefault();
    void run("proxy.save");
  });
  byId("cancel-proxy")?.addEventListener("click", () => {
    if (!proxyWorking) dialog.close();
  });
  dialog.addEventListener("cancel", (event) => {
    if (proxyWorking) event.preventDefault();
  });
  dialog.addEventListener("close", () => {
    password.value = "";
    const opener = proxyOpener;
    proxyOpener = null;
    if (opener && byId("health-card")?.contains(opener)) deps.reopenPopover();
    if (opener && opener.isConnected && opener.closest("[hidden]") === null) opener.focus({ preventScroll: true });
  });
  byId("proxy-settings")?.addEventListener("click", (e) => void open(e.currentTarget as HTMLElement));
  settingsButton.addEventListener("click", () => void open(settingsButton));

  return {
    update(visible, networkProxy) {
      show(row, visible);
      const summary = proxySummary(networkProxy);
      const node = byId("proxy-summary");
      if (node && node.textContent !== summary) {
        node.textContent = summary;
        node.title = summary;
      }
    },
    isOpen: () => dialog.open,
  };
}
