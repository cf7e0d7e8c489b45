// The update dialog's behaviour without its elements: which status it shows, the check,
// install and cancel requests, and the version remembered across the relaunch an update
// causes. The elements are drawn by a surface (see dialog.ts).
import { isObject } from "../status/model";
import { failureText } from "../transport";
import {
  checkButtonLabel,
  dialogView,
  inProgress,
  undismissable,
  updateState,
  type DialogView,
  type UpdateAction,
  type UpdateStatus,
} from "./model";

export const UPDATE_CONTROLLER_TEXTS = {
  unreadable: "The console returned an update status that could not be read.",
} as const;

export interface DialogSurface {
  draw(view: DialogView, button: { label: string; busy: boolean; disabled: boolean }, actionsDisabled: boolean): void;
  open(): void;
  // Closes the dialog; true when it was open.
  close(): boolean;
  // Focus back on the footer button, once it is drawn enabled again.
  focusOpener(): void;
  isOpen(): boolean;
}

// The version whose installation the user started here; storage failures read as nothing.
export interface PendingStore {
  get(): string | null;
  set(version: string): void;
  remove(): void;
}

export function localPendingStore(key = "halvenor-pending-update", storage: () => Storage = () => window.localStorage): PendingStore {
  return {
    get() {
      try {
        return storage().getItem(key);
      } catch {
        return null;
      }
    },
    set(version) {
      try {
        storage().setItem(key, version);
      } catch {
        // Without storage the success message after the relaunch is not shown.
      }
    },
    remove() {
      try {
        storage().removeItem(key);
      } catch {
        // As above.
      }
    },
  };
}

export interface UpdateControllerDeps {
  request(action: string, fields?: Record<string, unknown>): Promise<unknown>;
  buildVersion: string;
  store: PendingStore;
  onStatus(status: UpdateStatus): void;
  surface: DialogSurface;
  // Every button in the page's main area is disabled while a state-changing request runs.
  pageBusy(): boolean;
}

export interface UpdateController {
  availability(inside: boolean): void;
  render(status?: unknown): void;
  reset(): void;
  footer(): void;
  primary(): void;
  secondary(): void;
  // Escape or a click on the backdrop: false when the dialog must stay open.
  dismiss(): boolean;
  shown(): UpdateStatus;
  running(): UpdateAction | null;
}

export function createUpdateController(deps: UpdateControllerDeps): UpdateController {
  const idle = (): UpdateStatus => ({ state: "idle", latest: deps.buildVersion });
  let shown = idle();
  let action: UpdateAction | null = null;
  let cancelling = false;
  let awaiting = false;
  let counter = 0;
  let inside = true;
  let cancelError: string | null = null;

  const busy = () => action !== null || inProgress(shown);

  function show(status: UpdateStatus) {
    shown = status;
    cancelError = null;
  }

  function draw() {
    const view = dialogView(shown, { buildVersion: deps.buildVersion, action, cancelling });
    if (cancelError !== null) view.detail = cancelError;
    deps.surface.draw(
      view,
      {
        label: checkButtonLabel(shown, action),
        busy: busy(),
        disabled: !inside || deps.pageBusy() || (busy() && deps.surface.isOpen()),
      },
      !inside || cancelling,
    );
  }

  function open() {
    draw();
    deps.surface.open();
    draw();
  }

  function close(moveFocus = true) {
    const wasOpen = deps.surface.close();
    draw();
    if (wasOpen && moveFocus) deps.surface.focusOpener();
  }

  function render(g?: unknown) {
    if (!isObject(g)) {
      if (action === null && !awaiting) show(idle());
      draw();
      return;
    }
    if (action !== null && !inProgress(g)) return draw();
    if (action === null && inProgress(g)) awaiting = false;
    if (awaiting && action === null && !inProgress(g) && updateState(g) !== "updated") return draw();
    const pending = deps.store.get();
    if (updateState(g) === "updated" && pending !== null && g.latest === pending) {
      if (deps.buildVersion !== pending) {
        // The update landed, but this window still runs the old version.
        show({ ...g, state: "restarting" });
      } else {
        deps.store.remove();
        show(g);
        open();
        return;
      }
    } else {
      show(g);
    }
    draw();
  }

  async function start(kind: UpdateAction) {
    if (busy()) {
      open();
      return;
    }
    const mine = ++counter;
    awaiting = true;
    const offered = typeof shown.latest === "string" ? shown.latest : deps.buildVersion;
    action = kind;
    if (kind === "install") deps.store.set(offered);
    const first: UpdateStatus =
      kind === "check" ? { state: "checking", latest: deps.buildVersion } : { state: "downloading", latest: offered };
    show(first);
    deps.onStatus(first);
    open();
    try {
      const answer =
        kind === "check"
          ? await deps.request("desktop.update.check")
          : await deps.request("desktop.update.install", { version: offered });
      if (mine !== counter) return;
      if (!isObject(answer)) throw new Error(UPDATE_CONTROLLER_TEXTS.unreadable);
      show(answer);
      if (answer.setup === true && updateState(answer) === "installing") awaiting = false;
      if (["error", "unavailable"].includes(updateState(answer))) deps.store.remove();
      deps.onStatus(answer);
    } catch (error) {
      if (mine !== counter) return;
      deps.store.remove();
      const failed: UpdateStatus = { state: "error", latest: offered, error: failureText(error) };
      show(failed);
      deps.onStatus(failed);
    } finally {
      if (mine === counter) {
        action = null;
        cancelling = false;
        draw();
      }
    }
  }

  async function cancel() {
    if (cancelling) return;
    cancelling = true;
    draw();
    try {
      await deps.request("desktop.update.cancel");
      deps.store.remove();
      cancelling = false;
      close();
    } catch (error) {
      cancelError = failureText(error);
    } finally {
      cancelling = false;
      draw();
    }
  }

  return {
    availability(flag) {
      inside = flag;
      draw();
    },
    render,
    reset() {
      counter += 1;
      action = null;
      cancelling = false;
      awaiting = false;
      show(idle());
      deps.store.remove();
      close(false);
    },
    footer() {
      if (busy()) open();
      else void start("check");
    },
    primary() {
      const state = updateState(shown);
      if (state === "available") void start("install");
      else if (state === "error") void start("check");
      else close();
    },
    secondary() {
      if (action !== null) void cancel();
      else close();
    },
    dismiss() {
      if (undismissable(shown)) return false;
      close();
      return true;
    },
    shown: () => shown,
    running: () => action,
  };
}
