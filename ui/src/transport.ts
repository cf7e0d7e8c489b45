// The page's requests to the console: one command per call, no retries or queues, and the
// `busy` flag that lets only one state-changing request run at a time.
import type { ShellChannel, ShellLibrary } from "./library";
import type { PageState } from "./state";
import { isObject, type Status } from "./status/model";
import { BUSY_TEXT, OUTSIDE_SHELL_TEXT, TEXTS } from "./texts";

export type NoticeKind = "success" | "error" | "pending";

export const CONNECT_ACTIONS = ["free.connect", "api-key.connect", "enrollment.connect", "google.connect"] as const;
export const CONNECT_GRACE_MS = 120_000;

// The text shown for a failed request: our own error's message, else the console's sentence.
export function failureText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export interface TransportHooks {
  updateControls(): void;
  renderStatus(status: Status): void;
  // The status read after the request: it reflects the state the request left.
  refreshAfterChange(): Promise<void>;
  showNotice(text: string, kind?: NoticeKind, timeout?: number): void;
  // A connect action succeeded: close the connection views and show the interim status.
  connected(action: string, reply: unknown): void;
  // "api-key.connect" failed: the text goes under the API key field.
  apiKeyFailed(text: string): void;
  // The connect flow ended and the status was refreshed: move the focus.
  connectFinished(): void;
}

export interface Transport {
  sensorRequest(action: string, fields?: Record<string, unknown>, channel?: ShellChannel): Promise<unknown>;
  exclusiveRequest(action: string, fields?: Record<string, unknown>): Promise<unknown>;
  runExclusive<T>(job: () => Promise<T>): Promise<T>;
  connectRequest(action: string, fields?: Record<string, unknown>): Promise<boolean>;
}

export function createTransport(
  state: PageState,
  library: () => ShellLibrary | null,
  hooks: TransportHooks,
  now: () => number = Date.now,
): Transport {
  function sensorRequest(action: string, fields: Record<string, unknown> = {}, channel?: ShellChannel) {
    const lib = library();
    if (!lib) return Promise.reject(new Error(OUTSIDE_SHELL_TEXT));
    const args: Record<string, unknown> = { request: { ...fields, action } };
    if (channel) args.onProgress = channel;
    return lib.invoke("sensor_request", args);
  }

  function enterBusy() {
    state.busy = true;
    hooks.updateControls();
  }

  function leaveBusy() {
    state.busy = false;
    hooks.updateControls();
  }

  async function exclusiveRequest(action: string, fields: Record<string, unknown> = {}) {
    if (state.busy) throw new Error(BUSY_TEXT);
    enterBusy();
    try {
      const reply = await sensorRequest(action, fields);
      // Only an object reply can stand for a status.
      if (isObject(reply)) hooks.renderStatus(reply);
      return reply;
    } finally {
      leaveBusy();
      await hooks.refreshAfterChange();
    }
  }

  async function runExclusive<T>(job: () => Promise<T>): Promise<T> {
    if (state.busy) throw new Error(BUSY_TEXT);
    enterBusy();
    try {
      return await job();
    } finally {
      leaveBusy();
    }
  }

  async function connectRequest(action: string, fields: Record<string, unknown> = {}) {
    if (state.busy) return false;
    enterBusy();
    hooks.showNotice(TEXTS.connecting, "pending");
    let ok = false;
    try {
      const reply = await sensorRequest(action, fields);
      if ((CONNECT_ACTIONS as readonly string[]).includes(action)) {
        state.apiKeyOffered = false;
        state.organizationChosen = false;
        state.settingsOpen = false;
        state.setupAttempts = 0;
        const serviceError = isObject(reply) ? reply.service_error : undefined;
        state.setupError = typeof serviceError === "string" ? serviceError : "";
        hooks.connected(action, reply);
      }
      hooks.showNotice("");
      ok = true;
    } catch (error) {
      const text = failureText(error);
      if (action === "free.connect" && text.startsWith(TEXTS.freeRateLimited)) {
        // The refusal replaces the pending "Connecting…" line, and the API key path opens.
        state.apiKeyOffered = true;
        hooks.showNotice(text, "error");
      } else if (action === "api-key.connect") {
        hooks.apiKeyFailed(text);
        hooks.showNotice("");
      } else {
        hooks.showNotice(text, "error");
      }
    }
    state.connectGraceUntil = now() + CONNECT_GRACE_MS;
    state.firstSilentAt = null;
    leaveBusy();
    await hooks.refreshAfterChange();
    hooks.connectFinished();
    return ok;
  }

  return { sensorRequest, exclusiveRequest, runExclusive, connectRequest };
}

// Window height: the page measures its content and the console sizes the window to it.
export interface Fitter {
  fitToContent(): void;
  lastHeight(): number;
}

export function createFitter(library: () => ShellLibrary | null, hidden: () => boolean, measure: () => number): Fitter {
  let last = 0;
  return {
    fitToContent() {
      if (hidden()) return;
      const height = Math.ceil(measure());
      const lib = library();
      if (!lib || height === last) return;
      last = height;
      lib.invoke("fit_window", { height }).catch(() => {
        // The next change notification sends the height again.
        last = 0;
      });
    },
    lastHeight: () => last,
  };
}
