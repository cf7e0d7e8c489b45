// Reading the console's public update status: the header notice, the guidance paragraph and
// what the update dialog shows. Pure: no DOM, no requests.
import { isObject, type JsonObject } from "../status/model";

export type UpdateStatus = JsonObject;
export type UpdateAction = "check" | "install";

export const UPDATE_POLL_MS = { normal: 15_000, active: 1_000 } as const;
const PROGRESS_LIMIT = 1_073_741_824;
const MIB = 1_048_576;

export const UPDATE_NOTICE_TEXTS: Record<string, string> = {
  available: "Update available",
  checking: "Checking updates…",
  downloading: "Downloading update…",
  installing: "Installing update…",
  restarting: "Restarting after update…",
  error: "Update needs attention",
  unavailable: "In-app updates unavailable",
};

export const UPDATE_TEXTS = {
  setupError: "App setup needs attention",
  setupRunning: "Setting up automatic updates…",
  downloadingPrefix: "Downloading update ",
  versionPrefix: "Version ",
  guidanceError: "Contact your administrator if the problem continues.",
  guidanceUnavailable: "Reopen the app after fixing the installation. Contact your administrator for help.",
  checkButton: "Check updates",
  checkingButton: "Checking...",
  updatingButton: "Updating...",
  buttonTooltip: "Check for a new version of Halvenor without leaving the app.",
  close: "Close update status",
  progressLabel: "Update progress",
  cancelling: "Cancelling...",
  setupErrorTitle: "Could not finish app setup",
  setupTitle: "Setting up Halvenor...",
  setupInstalling:
    "Verifying and installing this app with automatic updates. Halvenor will reopen when setup finishes.",
  deferredTitle: "Check delayed",
  deferredMessage: "The update server is temporarily unavailable. You can try again later.",
  of: " of ",
  mib: " MiB",
} as const;

interface DialogRow {
  title: string;
  message: string | null;
  detail: string | null;
  primary: string | null;
  secondary: string | null;
}

const DIALOG_ROWS: Record<string, DialogRow> = {
  idle: {
    title: "You're up to date",
    message: "You're using the latest available version of Halvenor.",
    detail: "Last checked just now",
    primary: "Done",
    secondary: null,
  },
  available: {
    title: "Update available",
    message: "A newer version of Halvenor is ready.",
    detail: "The app will restart to finish updating.",
    primary: "Update now",
    secondary: "Later",
  },
  checking: { title: "Checking for updates...", message: "Looking for the latest version of Halvenor.", detail: null, primary: null, secondary: "Cancel" },
  downloading: { title: "Downloading update...", message: null, detail: "Halvenor will restart when ready.", primary: null, secondary: "Cancel download" },
  installing: {
    title: "Installing update...",
    message: "Halvenor will restart automatically.",
    detail: "This should only take a moment.",
    primary: null,
    secondary: null,
  },
  restarting: {
    title: "Restarting Halvenor...",
    message: "Finishing the app update.",
    detail: "This should only take a moment.",
    primary: null,
    secondary: null,
  },
  updated: {
    title: "Halvenor is up to date",
    message: "The update was installed successfully.",
    detail: "You're ready to continue.",
    primary: "Done",
    secondary: null,
  },
  error: { title: "Could not update Halvenor", message: "The update could not finish. Please try again.", detail: null, primary: "Try again", secondary: "Close" },
  unavailable: {
    title: "In-app updates unavailable",
    message: "In-app updates are not supported by this build.",
    detail: null,
    primary: null,
    secondary: "Close",
  },
};

const IN_PROGRESS = new Set(["checking", "downloading", "installing", "restarting"]);

export function updateState(u: unknown): string {
  return isObject(u) && typeof u.state === "string" ? u.state : "";
}

export const inProgress = (u: unknown) => IN_PROGRESS.has(updateState(u));
export const deferredWarning = (u: unknown) => updateState(u) === "error" && isObject(u) && u.warning_deferred === true;
export const undismissable = (u: unknown) => ["installing", "restarting"].includes(updateState(u));
const isSetup = (u: unknown) => isObject(u) && u.setup === true;
const textOf = (u: unknown, key: string) => (isObject(u) && typeof u[key] === "string" ? (u[key] as string) : null);

function byteCount(value: unknown): number | null {
  return typeof value === "number" && Number.isInteger(value) && value >= 0 && value <= PROGRESS_LIMIT ? value : null;
}

export interface Progress {
  downloaded: number | null;
  total: number | null;
  percent: number | null;
}

// Download progress, each figure only when it can be believed.
export function progress(u: unknown): Progress {
  const downloaded = isObject(u) ? byteCount(u.downloaded_bytes) : null;
  let total = isObject(u) ? byteCount(u.total_bytes) : null;
  if (total !== null && (total === 0 || (downloaded !== null && total < downloaded))) total = null;
  const percent = downloaded !== null && total !== null ? Math.floor((downloaded * 100) / total) : null;
  return { downloaded, total, percent };
}

export const mib = (bytes: number) => (bytes / MIB).toFixed(1) + UPDATE_TEXTS.mib;

export function noticeText(u: unknown): string | null {
  const state = updateState(u);
  let text: string | null = UPDATE_NOTICE_TEXTS[state] ?? null;
  if (text === null || deferredWarning(u)) return null;
  if (isSetup(u)) return state === "error" ? UPDATE_TEXTS.setupError : UPDATE_TEXTS.setupRunning;
  if (state === "downloading") {
    const p = progress(u);
    if (p.downloaded !== null) text = UPDATE_TEXTS.downloadingPrefix + (p.percent !== null ? `${p.percent}%` : mib(p.downloaded));
  }
  return text;
}

export function noticeTooltip(u: unknown, text: string): string {
  const latest = textOf(u, "latest");
  const error = textOf(u, "error");
  return [text, latest !== null ? UPDATE_TEXTS.versionPrefix + latest + "." : null, error].filter((t) => t !== null).join(" ");
}

export function guidanceText(u: unknown): string | null {
  const state = updateState(u);
  let tail: string;
  if (state === "error" && !deferredWarning(u)) tail = UPDATE_TEXTS.guidanceError;
  else if (state === "unavailable") tail = UPDATE_TEXTS.guidanceUnavailable;
  else return null;
  const error = textOf(u, "error");
  return error !== null && error !== "" ? error + " " + tail : tail;
}

export interface DialogContext {
  buildVersion: string;
  action: UpdateAction | null;
  cancelling: boolean;
}

export type DialogIcon = "success" | "info" | "spinner" | "warning";

export interface DialogView {
  state: string;
  title: string;
  message: string | null;
  detail: string | null;
  primary: string | null;
  secondary: string | null;
  version: string;
  icon: DialogIcon;
  // null: no progress block; percent null: an indeterminate bar.
  progress: { percent: number | null; bytes: string | null } | null;
  closable: boolean;
}

export function dialogView(shown: UpdateStatus, ctx: DialogContext): DialogView {
  const state = updateState(shown);
  const row = DIALOG_ROWS[state] ?? DIALOG_ROWS.error;
  const setup = isSetup(shown);
  const deferred = deferredWarning(shown);
  let { title, message, detail, primary, secondary } = row;
  if (state === "error" || state === "unavailable") message = textOf(shown, "error") ?? message;
  if (state === "checking" && ctx.action !== "check") secondary = null;
  if (state === "downloading" && ctx.action !== "install") secondary = null;
  if (setup) {
    title = state === "error" ? UPDATE_TEXTS.setupErrorTitle : UPDATE_TEXTS.setupTitle;
    if (state === "installing") message = UPDATE_TEXTS.setupInstalling;
  }
  if (deferred) {
    title = UPDATE_TEXTS.deferredTitle;
    message = UPDATE_TEXTS.deferredMessage;
  }
  if (ctx.cancelling && secondary !== null) secondary = UPDATE_TEXTS.cancelling;

  const latest = textOf(shown, "latest");
  const version =
    UPDATE_TEXTS.versionPrefix + (["idle", "checking", "unavailable"].includes(state) ? ctx.buildVersion : (latest ?? ctx.buildVersion));

  let icon: DialogIcon = "warning";
  if (state === "idle" || state === "updated") icon = "success";
  else if (deferred || state === "available" || state === "downloading") icon = "info";
  else if (inProgress(shown) || ctx.action !== null) icon = "spinner";

  let shownProgress: DialogView["progress"] = null;
  if (["downloading", "installing", "restarting"].includes(state)) {
    shownProgress = { percent: null, bytes: null };
    const p = progress(shown);
    if (state === "downloading" && p.downloaded !== null) {
      shownProgress.percent = p.percent;
      shownProgress.bytes = p.total !== null ? mib(p.downloaded) + UPDATE_TEXTS.of + mib(p.total) : mib(p.downloaded);
    }
  }
  return { state, title, message, detail, primary, secondary, version, icon, progress: shownProgress, closable: !undismissable(shown) };
}

export function checkButtonLabel(shown: UpdateStatus, action: UpdateAction | null): string {
  if (!(action !== null || inProgress(shown))) return UPDATE_TEXTS.checkButton;
  return action === "check" || (action === null && updateState(shown) === "checking")
    ? UPDATE_TEXTS.checkingButton
    : UPDATE_TEXTS.updatingButton;
}
