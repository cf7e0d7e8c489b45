// The status request and its timer: at most one "status" in flight, never while a
// state-changing request runs, and the next one due after 1, 3 or 15 seconds.
import type { PageState } from "../state";
import { failureText } from "../transport";
import { BUSY_TEXT, TEXTS } from "../texts";
import { isCached, isEnrolled, isObject, isRunning, sensorSilent, serviceRunning, statusDelay, type Status } from "./model";

export interface RefreshDeps {
  state: PageState;
  sensorRequest(action: string): Promise<unknown>;
  hidden(): boolean;
  now(): number;
  render(status: Status): void;
  renderFailure(text: string, userInitiated: boolean): void;
  updateControls(): void;
  watchLayout(): void;
  clearNotice(): void;
  automaticSetup(status: Status): Promise<void>;
  refreshPanels(userInitiated: boolean): void;
}

export interface StatusRefresher {
  refreshStatus(userInitiated?: boolean): Promise<void>;
  // The read that follows a change the page made (a connect, a saved setting): a read still out
  // may have been answered from the state before the change, so its answer is dropped and, once
  // it is back, the status is read again.
  refreshAfterChange(): Promise<void>;
  scheduleStatus(): void;
  // Milliseconds of the armed timer, or null when none is armed (for diagnostics and tests).
  pendingDelay(): number | null;
}

export function createStatusRefresher(deps: RefreshDeps): StatusRefresher {
  const { state } = deps;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let delay: number | null = null;
  // Raised by each change; a read sent under an older value is not used.
  let changes = 0;
  // Settles when the read in flight is back and handled.
  let readBack: Promise<void> = Promise.resolve();

  function cancelTimer() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    delay = null;
  }

  function scheduleStatus() {
    cancelTimer();
    delay = statusDelay(deps.hidden(), state.statusBusy, state.lastStatus, state.setupError);
    timer = setTimeout(() => {
      timer = null;
      delay = null;
      if (deps.hidden() || state.busy || state.statusInFlight) scheduleStatus();
      else void refreshStatus(false);
    }, delay);
  }

  async function refreshStatus(userInitiated = true): Promise<void> {
    if (state.statusInFlight || state.busy) return;
    cancelTimer();
    state.statusInFlight = true;
    const sentAt = changes;
    let back = () => {};
    readBack = new Promise((done) => (back = done));
    deps.updateControls();
    let good: Status | null = null;
    try {
      let reply: unknown;
      let failure: string | null = null;
      try {
        reply = await deps.sensorRequest("status");
        if (!isObject(reply)) failure = TEXTS.statusReplyInvalid;
      } catch (error) {
        failure = failureText(error);
      }
      if (sentAt !== changes) {
        // Outrun by a change: the read after it tells what is true now.
      } else if (failure === null) {
        const status = reply as Status;
        state.statusBusy = false;
        if (state.statusFailed) {
          state.statusFailed = false;
          deps.clearNotice();
        }
        if (!isCached(status)) {
          if (isRunning(status)) state.connectGraceUntil = 0;
          const silent = isEnrolled(status) && serviceRunning(status) && !isRunning(status);
          state.firstSilentAt = silent ? (state.firstSilentAt ?? deps.now()) : null;
        }
        good = status;
        deps.render(status);
      } else {
        state.statusBusy = failure === BUSY_TEXT;
        state.statusFailed = true;
        state.lastStatus = null;
        deps.renderFailure(failure, userInitiated);
      }
    } finally {
      state.statusInFlight = false;
      back();
      deps.updateControls();
      deps.watchLayout();
    }
    try {
      if (good !== null && !deps.hidden()) {
        await deps.automaticSetup(good);
        if (!isCached(good) && !sensorSilent(state.lastStatus, state.setupError)) deps.refreshPanels(userInitiated);
      }
    } finally {
      scheduleStatus();
    }
  }

  async function refreshAfterChange(): Promise<void> {
    changes += 1;
    while (state.statusInFlight) await readBack;
    await refreshStatus(false);
  }

  return { refreshStatus, refreshAfterChange, scheduleStatus, pendingDelay: () => delay };
}
