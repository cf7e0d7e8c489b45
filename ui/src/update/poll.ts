// Polling "desktop.update.status": every 15 seconds, every second while an update is in
// progress, never while the page is hidden; and the header notice drawn from what is kept.
import type { PageState } from "../state";
import { hasRemoval } from "../status/model";
import { inProgress, UPDATE_POLL_MS, type UpdateStatus } from "./model";

export interface UpdatePollDeps {
  state: PageState;
  request(action: string): Promise<unknown>;
  hidden(): boolean;
  // Renders the status in the dialog, then draws the header notice; true when it is shown.
  draw(status: unknown): boolean;
  watchLayout(): void;
  periods?: { normal: number; active: number };
}

export interface UpdatePoll {
  poll(): void;
  stop(): void;
  renderUpdateNotice(fromStatus?: unknown): boolean;
  // Every status the update dialog produces.
  onStatus(status: UpdateStatus): void;
}

export function createUpdatePoll(deps: UpdatePollDeps): UpdatePoll {
  const { state } = deps;
  const periods = deps.periods ?? UPDATE_POLL_MS;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let inFlight = false;

  function stop() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  function arm(delay: number) {
    stop();
    timer = setTimeout(() => {
      timer = null;
      poll();
    }, delay);
  }

  function renderUpdateNotice(fromStatus?: unknown): boolean {
    let shown: unknown;
    if (state.lastStatus !== null && hasRemoval(state.lastStatus)) shown = undefined;
    else if (state.updateStatus !== undefined) shown = state.updateStatus;
    else shown = fromStatus;
    return deps.draw(shown);
  }

  function poll() {
    if (deps.hidden() || inFlight) return;
    stop();
    inFlight = true;
    const generation = state.updateGeneration;
    let outcome: "kept" | "dropped" | "failed" = "failed";
    let answer: unknown;
    deps
      .request("desktop.update.status")
      .then((reply) => {
        if (generation !== state.updateGeneration) {
          outcome = "dropped";
          return;
        }
        outcome = "kept";
        answer = reply;
        state.updateStatus = reply;
        if (renderUpdateNotice()) deps.watchLayout();
      })
      .catch(() => {})
      .finally(() => {
        inFlight = false;
        if (deps.hidden()) return;
        if (outcome === "kept") arm(inProgress(answer) ? periods.active : periods.normal);
        // A poll that a newer status already asked for (sooner) stays as it is.
        else if (timer === null) arm(periods.normal);
      });
  }

  function onStatus(status: UpdateStatus) {
    state.updateGeneration += 1;
    state.updateStatus = status;
    renderUpdateNotice();
    deps.watchLayout();
    arm(periods.active);
  }

  return { poll, stop, renderUpdateNotice, onStatus };
}
