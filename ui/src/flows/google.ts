// Google sign-in for a device on the free service, in the status popover, and the API key
// dialog offered after a rate-limited free setup.
import { byId, h, setDisabled, show } from "../dom";
import { openModal } from "../modal";
import { hasRemoval, isDisabled, isEnrolled, isObject, type Status } from "../status/model";
import type { PageState } from "../state";

export const GOOGLE_TEXTS = {
  signIn: "Sign in with Google to get 200 credits each week",
  openConsole: "Open console",
  cancel: "Cancel sign-in",
  opening: "Opening Google sign-in in your browser…",
  finish: "Finish Google sign-in and confirm this device in your browser.",
  connecting: "Connecting your Google account…",
  expired: "Sign-in expired. Start again from this app.",
  paused: "Sign-in paused. Select Sign in with Google to resume.",
  startFailed: "Could not start Google sign-in. Try again.",
  verifyFailed: "Could not verify Google sign-in. Try again.",
  connectFailed: "Could not connect your Google account. Select Sign in with Google to retry.",
  browserFailed: (address: string) => `Could not open your browser. Open ${address} to view your account.`,
} as const;

export const POLL_MS = 5000;

// Who the sign-in is for; empty when the section does not apply to this status.
export function identityKey(s: Status | null): string {
  if (!s || !isEnrolled(s) || isDisabled(s) || hasRemoval(s)) return "";
  const account = isObject(s.google_account) ? s.google_account : null;
  if (s.connection_mode !== "free" && !(s.connection_mode === "api_key" && account)) return "";
  const email = account && typeof account.email === "string" ? account.email : "";
  return `${s.connection_mode}/${String(s.sensor_id ?? "")}/${String(s.server_url ?? "")}/${email}`;
}

class PageFailure extends Error {}

export interface GoogleDeps {
  request(action: string, fields?: Record<string, unknown>): Promise<unknown>;
  // "google.connect" through the page's connect path; true when it succeeded.
  connect(): Promise<boolean>;
  lastStatus(): Status | null;
  webConsole: string;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

export interface GoogleModule {
  start(): Promise<boolean>;
  setAvailability(available: boolean): void;
  setStatus(status: Status | null): void;
  setVisible(visible: boolean): void;
  refresh(): void;
}

export function createGoogle(deps: GoogleDeps): GoogleModule {
  const setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = deps.clearTimer ?? ((t) => clearTimeout(t as ReturnType<typeof setTimeout>));
  const section = h(
    "section",
    { id: "google-connection", class: "google-connection", hidden: true },
    h("button", { id: "google-signin", type: "button" }, GOOGLE_TEXTS.signIn),
    h("button", { id: "google-console", type: "button", class: "text-button", hidden: true }, GOOGLE_TEXTS.openConsole),
    h("p", { id: "google-message", role: "status", hidden: true }),
    h("button", { id: "google-cancel", type: "button", class: "text-button", hidden: true }, GOOGLE_TEXTS.cancel),
  );
  byId("health-card")?.querySelector(".health-summary")?.before(section);

  let signInAvailable = false;
  let signInRunning = false;
  let signInAttempt = 0;
  let pollTimer: unknown = null;
  let key = "";

  const button = (id: string) => byId<HTMLButtonElement>(id)!;

  function message(text: string) {
    const node = byId("google-message")!;
    node.textContent = text;
    show(node, text !== "");
  }

  function enabling() {
    setDisabled(button("google-signin"), !signInAvailable || signInRunning);
    setDisabled(button("google-console"), !signInAvailable);
    setDisabled(button("google-cancel"), !signInAvailable);
  }

  function stop() {
    if (pollTimer !== null) clearTimer(pollTimer);
    pollTimer = null;
    signInRunning = false;
    show("google-cancel", false);
    signInAttempt += 1;
    enabling();
  }

  const current = (attempt: number) => attempt === signInAttempt;

  async function poll(attempt: number): Promise<void> {
    pollTimer = null;
    if (!current(attempt) || !signInRunning) return;
    if (!signInAvailable) {
      pollTimer = setTimer(() => void poll(attempt), POLL_MS);
      return;
    }
    try {
      const reply = await deps.request("google.poll");
      if (!current(attempt)) return;
      const status = isObject(reply) ? reply.status : undefined;
      if (status === "approved") {
        show("google-cancel", false);
        message(GOOGLE_TEXTS.connecting);
        const ok = await deps.connect();
        const linked = ok && isObject(deps.lastStatus()?.google_account);
        if (!linked) throw new PageFailure(GOOGLE_TEXTS.connectFailed);
        if (current(attempt)) stop();
      } else if (status === "expired") {
        stop();
        message(GOOGLE_TEXTS.expired);
      } else if (status === "pending") {
        pollTimer = setTimer(() => void poll(attempt), POLL_MS);
      } else {
        throw new PageFailure(GOOGLE_TEXTS.verifyFailed);
      }
    } catch (error) {
      if (!current(attempt)) return;
      stop();
      message(error instanceof PageFailure ? error.message : GOOGLE_TEXTS.verifyFailed);
    }
  }

  async function start(): Promise<boolean> {
    if (!signInAvailable || signInRunning || key === "") return false;
    signInRunning = true;
    signInAttempt += 1;
    const attempt = signInAttempt;
    show("google-cancel", true);
    enabling();
    message(GOOGLE_TEXTS.opening);
    try {
      const reply = await deps.request("google.start");
      if (!current(attempt)) return true;
      if (isObject(reply) && reply.status === "expired") {
        stop();
        message(GOOGLE_TEXTS.expired);
        return true;
      }
      message(GOOGLE_TEXTS.finish);
      await poll(attempt);
    } catch {
      if (current(attempt)) {
        stop();
        message(GOOGLE_TEXTS.startFailed);
      }
    }
    return true;
  }

  button("google-signin").addEventListener("click", () => void start());
  button("google-cancel").addEventListener("click", () => {
    stop();
    message(GOOGLE_TEXTS.paused);
  });
  button("google-console").addEventListener("click", () => {
    deps.request("desktop.dashboard", { server_url: deps.webConsole }).catch(() => message(GOOGLE_TEXTS.browserFailed(deps.webConsole)));
  });

  return {
    start,
    setAvailability(available) {
      signInAvailable = available;
      enabling();
    },
    setStatus(status) {
      const next = identityKey(status);
      if (next !== key) {
        stop();
        message("");
        key = next;
      }
      const linked = status !== null && isObject(status.google_account);
      show(section, key !== "");
      show("google-signin", !linked);
      show("google-console", linked);
    },
    setVisible() {},
    refresh() {},
  };
}

export interface ApiKeyDialog {
  open(): void;
  applyControls(): void;
}

export function createApiKeyDialog(deps: {
  state: PageState;
  connectRequest(action: string, fields: Record<string, unknown>): Promise<boolean>;
  updateControls(): void;
}): ApiKeyDialog {
  const dialog = byId<HTMLDialogElement>("api-key-dialog")!;
  const error = byId("api-key-error")!;
  dialog.setAttribute("aria-labelledby", "api-key-title");
  const field = h("input", {
    id: "api-key",
    type: "password",
    maxlength: "256",
    required: true,
    autocomplete: "off",
    autocapitalize: "off",
    spellcheck: "false",
  });
  const form = h(
    "form",
    { id: "api-key-form", novalidate: true },
    h("h2", { id: "api-key-title" }, "Connect with an API key"),
    h("p", {}, "Enter an Kestrivane API key to use cloud guardrails. Usage stays on this device, and checks run in Shadow mode."),
    h("label", { for: "api-key" }, "Kestrivane API key"),
    field,
    error,
    h(
      "div",
      { class: "dialog-actions" },
      h("button", { id: "cancel-api-key", type: "button", class: "button-secondary" }, "Cancel"),
      h("button", { id: "connect-api-key", type: "submit" }, "Connect"),
    ),
  );
  dialog.replaceChildren(form);
  dialog.classList.add("flow-dialog");

  function applyControls() {
    const connect = byId<HTMLButtonElement>("connect-api-key");
    if (connect && field.value.trim() === "") setDisabled(connect, true);
  }

  field.addEventListener("input", () => deps.updateControls());
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const key = field.value.trim();
    if (deps.state.busy || key === "") return;
    field.value = "";
    error.hidden = true;
    void deps.connectRequest("api-key.connect", { api_key: key });
  });
  byId("cancel-api-key")?.addEventListener("click", () => {
    if (!deps.state.busy) dialog.close();
  });
  dialog.addEventListener("cancel", (event) => {
    if (deps.state.busy) event.preventDefault();
  });
  dialog.addEventListener("close", () => {
    field.value = "";
    const offer = byId("use-api-key");
    if (offer && !offer.hidden) offer.focus();
  });

  return {
    open() {
      error.hidden = true;
      field.value = "";
      deps.updateControls();
      openModal(dialog);
      field.focus();
    },
    applyControls,
  };
}
