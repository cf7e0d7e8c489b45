import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createUpdateController, localPendingStore, type DialogSurface, type PendingStore } from "../../src/update/controller";
import { checkButtonLabel, dialogView, guidanceText, noticeText, noticeTooltip, progress, type DialogView } from "../../src/update/model";
import { createUpdatePoll } from "../../src/update/poll";
import { initialState } from "../../src/state";
import type { JsonObject } from "../../src/status/model";

const BUILD = "2026.12.1+abcdef0";
const NEXT = "2026.12.9+1234567";

describe("header notice and guidance", () => {
  test.each([
    [{ state: "downloading", downloaded_bytes: 52_428_800, total_bytes: 104_857_600 }, "Downloading update 50%"],
    [{ state: "downloading", downloaded_bytes: 52_428_800 }, "Downloading update 50.0 MiB"],
    [{ state: "downloading", downloaded_bytes: 52_428_800, total_bytes: 1_000 }, "Downloading update 50.0 MiB"],
    [{ state: "downloading", downloaded_bytes: 1_073_741_825, total_bytes: 2_000_000_000 }, "Downloading update…"],
    [{ state: "downloading", downloaded_bytes: 1.5, total_bytes: 10 }, "Downloading update…"],
    [{ state: "available", latest: NEXT }, "Update available"],
    [{ state: "error", error: "Cannot check the release server. The current app was kept.", warning_deferred: true }, null],
    [{ state: "error", setup: true }, "App setup needs attention"],
    [{ state: "installing", setup: true }, "Setting up automatic updates…"],
    [{ state: "idle" }, null],
    [{ state: "updated" }, null],
    [null, null],
    ["idle", null],
  ])("%j reads %j", (status, text) => {
    expect(noticeText(status)).toBe(text);
  });

  test("tooltip joins the text, the version and the error", () => {
    expect(noticeTooltip({ state: "error", latest: NEXT, error: "Disk full." }, "Update needs attention")).toBe(
      `Update needs attention Version ${NEXT}. Disk full.`,
    );
  });

  test.each([
    [{ state: "error", error: "Signature mismatch." }, "Signature mismatch. Contact your administrator if the problem continues."],
    [{ state: "error", warning_deferred: true, error: "x" }, null],
    [{ state: "unavailable" }, "Reopen the app after fixing the installation. Contact your administrator for help."],
    [{ state: "available" }, null],
  ])("guidance for %j", (status, text) => {
    expect(guidanceText(status)).toBe(text);
  });

  test("progress figures are believed only as whole bytes within 1 GiB", () => {
    expect(progress({ downloaded_bytes: 10, total_bytes: 5 })).toEqual({ downloaded: 10, total: null, percent: null });
    expect(progress({ downloaded_bytes: 0, total_bytes: 0 })).toEqual({ downloaded: 0, total: null, percent: null });
    expect(progress({ downloaded_bytes: 1, total_bytes: 3 })).toEqual({ downloaded: 1, total: 3, percent: 33 });
  });
});

describe("dialog view", () => {
  const ctx = { buildVersion: BUILD, action: null, cancelling: false } as const;
  test("download progress in the dialog", () => {
    const view = dialogView({ state: "downloading", latest: NEXT, downloaded_bytes: 52_428_800, total_bytes: 104_857_600 }, { ...ctx, action: "install" });
    expect(view).toMatchObject({
      title: "Downloading update...",
      message: null,
      secondary: "Cancel download",
      version: `Version ${NEXT}`,
      icon: "info",
      progress: { percent: 50, bytes: "50.0 MiB of 100.0 MiB" },
      closable: true,
    });
  });

  test.each([
    ["idle", { state: "idle", latest: NEXT }, {}, { title: "You're up to date", version: `Version ${BUILD}`, primary: "Done", secondary: null, icon: "success" }],
    ["checking from a poll", { state: "checking" }, {}, { secondary: null, icon: "spinner", progress: null }],
    ["own check", { state: "checking" }, { action: "check" }, { secondary: "Cancel" }],
    ["cancelling", { state: "checking" }, { action: "check", cancelling: true }, { secondary: "Cancelling..." }],
    ["installing", { state: "installing", latest: NEXT }, {}, { closable: false, progress: { percent: null, bytes: null }, icon: "spinner" }],
    ["setup installing", { state: "installing", setup: true }, {}, { title: "Setting up Halvenor...", message: "Verifying and installing this app with automatic updates. Halvenor will reopen when setup finishes." }],
    ["setup error", { state: "error", setup: true, error: "No space." }, {}, { title: "Could not finish app setup", message: "No space.", primary: "Try again" }],
    ["deferred", { state: "error", warning_deferred: true }, {}, { title: "Check delayed", message: "The update server is temporarily unavailable. You can try again later.", icon: "info" }],
    ["unavailable", { state: "unavailable" }, {}, { message: "In-app updates are not supported by this build.", primary: null, secondary: "Close", icon: "warning" }],
  ] as [string, JsonObject, object, Partial<DialogView>][])("%s", (_name, status, over, expected) => {
    expect(dialogView(status, { ...ctx, ...over })).toMatchObject(expected);
  });

  test.each([
    [{ state: "idle" }, null, "Check updates"],
    [{ state: "checking" }, null, "Checking..."],
    [{ state: "installing" }, null, "Updating..."],
    [{ state: "downloading" }, "install", "Updating..."],
    [{ state: "available" }, "check", "Checking..."],
  ] as const)("footer button for %j with action %s", (status, action, label) => {
    expect(checkButtonLabel(status, action)).toBe(label);
  });
});

function memoryStore(initial: string | null = null): PendingStore & { value: string | null } {
  const store = {
    value: initial,
    get: () => store.value,
    set: (v: string) => void (store.value = v),
    remove: () => void (store.value = null),
  };
  return store;
}

// A controller over a recording surface and scripted requests that the test settles.
function controller(build = BUILD, store = memoryStore()) {
  const sent: { action: string; fields?: Record<string, unknown> }[] = [];
  const pending: { action: string; resolve(v: unknown): void; reject(e: unknown): void }[] = [];
  const statuses: object[] = [];
  let open = false;
  let last: { view: DialogView; button: { label: string; busy: boolean; disabled: boolean }; actionsDisabled: boolean } | null = null;
  const focus: string[] = [];
  const surface: DialogSurface = {
    draw: (view, button, actionsDisabled) => void (last = { view, button, actionsDisabled }),
    open: () => {
      open = true;
      focus.push("title");
    },
    close: () => {
      const was = open;
      open = false;
      return was;
    },
    focusOpener: () => focus.push("footer"),
    isOpen: () => open,
  };
  const c = createUpdateController({
    request: (action, fields) => {
      sent.push({ action, fields });
      return new Promise((resolve, reject) => pending.push({ action, resolve, reject }));
    },
    buildVersion: build,
    store,
    onStatus: (s) => statuses.push(s),
    surface,
    pageBusy: () => false,
  });
  // Settles the oldest request in flight, or the oldest of the given action.
  const settle = async (value: unknown, fail = false, action?: string) => {
    const i = action === undefined ? 0 : pending.findIndex((p) => p.action === action);
    const [p] = pending.splice(i, 1);
    if (fail) p.reject(value);
    else p.resolve(value);
    await Promise.resolve();
    await Promise.resolve();
    await Promise.resolve();
  };
  return { c, sent, statuses, store, focus, settle, isOpen: () => open, drawn: () => last! };
}

describe("update dialog behaviour", () => {
  test("install: stores the version, shows downloading at once, keeps the answer against idle polls", async () => {
    const t = controller();
    t.c.render({ state: "available", latest: NEXT });
    t.c.primary();
    expect(t.sent).toEqual([{ action: "desktop.update.install", fields: { version: NEXT } }]);
    expect(t.store.value).toBe(NEXT);
    expect(t.statuses).toEqual([{ state: "downloading", latest: NEXT }]);
    expect(t.isOpen()).toBe(true);
    expect(t.drawn().button).toMatchObject({ label: "Updating...", busy: true, disabled: true });

    // A second action while one runs only opens the dialog.
    t.c.footer();
    expect(t.sent).toHaveLength(1);

    t.c.render({ state: "idle" });
    expect(t.c.shown().state).toBe("downloading");
    await t.settle({ state: "installing", latest: NEXT });
    expect(t.c.running()).toBeNull();
    expect(t.c.dismiss()).toBe(false);
    expect(t.drawn().view.closable).toBe(false);
  });

  test("a check's answer is kept until an in-progress state or updated is seen", async () => {
    const t = controller();
    t.c.footer();
    expect(t.sent.map((s) => s.action)).toEqual(["desktop.update.check"]);
    t.c.render({ state: "idle" });
    expect(t.c.shown().state).toBe("checking");
    await t.settle({ state: "available", latest: NEXT });
    t.c.render({ state: "idle" });
    t.c.render(undefined);
    expect(t.c.shown()).toEqual({ state: "available", latest: NEXT });
    t.c.render({ state: "downloading", latest: NEXT });
    t.c.render({ state: "idle" });
    expect(t.c.shown().state).toBe("idle");
  });

  test("a rejected install shows the console's text and forgets the version", async () => {
    const t = controller();
    t.c.render({ state: "available", latest: NEXT });
    t.c.primary();
    await t.settle(new Error("A desktop update or sensor operation is in progress. Try again shortly."), true);
    expect(t.store.value).toBeNull();
    expect(t.c.shown()).toEqual({ state: "error", latest: NEXT, error: "A desktop update or sensor operation is in progress. Try again shortly." });
    expect(t.drawn().view).toMatchObject({ primary: "Try again", secondary: "Close" });
    t.c.primary();
    expect(t.sent.at(-1)?.action).toBe("desktop.update.check");
  });

  test("cancel: a failure shows its text under the status, a success closes and forgets the version", async () => {
    const t = controller();
    t.c.render({ state: "available", latest: NEXT });
    t.c.primary();
    t.c.secondary();
    expect(t.drawn()).toMatchObject({ actionsDisabled: true, view: { secondary: "Cancelling..." } });
    t.c.secondary();
    expect(t.sent.map((s) => s.action)).toEqual(["desktop.update.install", "desktop.update.cancel"]);
    await t.settle(new Error("Installation has started and cannot be cancelled."), true, "desktop.update.cancel");
    expect(t.drawn()).toMatchObject({ actionsDisabled: false, view: { detail: "Installation has started and cannot be cancelled.", secondary: "Cancel download" } });
    expect([t.c.running(), t.isOpen(), t.store.value]).toEqual(["install", true, NEXT]);

    t.c.secondary();
    await t.settle({ state: "idle" }, false, "desktop.update.cancel");
    expect([t.isOpen(), t.store.value, t.focus.at(-1)]).toEqual([false, null, "footer"]);
  });

  test("the relaunched page shows the success once, and an old window shows restarting", () => {
    const landed = controller(NEXT, memoryStore(NEXT));
    landed.c.render({ state: "updated", latest: NEXT });
    expect(landed.isOpen()).toBe(true);
    expect(landed.drawn().view.message).toBe("The update was installed successfully.");
    expect(landed.store.value).toBeNull();

    const old = controller(BUILD, memoryStore(NEXT));
    old.c.render({ state: "updated", latest: NEXT });
    expect(old.c.shown().state).toBe("restarting");
    expect(old.isOpen()).toBe(false);
    expect(old.store.value).toBe(NEXT);
  });

  test("reset drops the answer in flight and closes without moving the focus", async () => {
    const t = controller();
    t.c.footer();
    t.c.reset();
    expect(t.isOpen()).toBe(false);
    expect(t.focus).toEqual(["title"]);
    await t.settle({ state: "available", latest: NEXT });
    expect(t.c.shown()).toEqual({ state: "idle", latest: BUILD });
    expect(t.statuses).toHaveLength(1);
  });
});

describe("pending version storage", () => {
  test("storage failures read as nothing", () => {
    const broken = () => {
      throw new Error("denied");
    };
    const store = localPendingStore("halvenor-pending-update", broken as unknown as () => Storage);
    expect(() => store.set("1")).not.toThrow();
    expect(store.get()).toBeNull();
    expect(() => store.remove()).not.toThrow();
  });
});

describe("update poll", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function poller(replies: unknown[]) {
    const state = initialState();
    let hidden = false;
    const sent: number[] = [];
    const drawn: unknown[] = [];
    const p = createUpdatePoll({
      state,
      request: () => {
        sent.push(Date.now());
        const reply = replies.length > 1 ? replies.shift() : replies[0];
        return reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply);
      },
      hidden: () => hidden,
      draw: (s) => {
        drawn.push(s);
        return noticeText(s) !== null;
      },
      watchLayout: () => {},
    });
    return { state, p, sent, drawn, hide: (h: boolean) => (hidden = h) };
  }

  test("every 15 seconds, every second while in progress, and after a failure 15 seconds", async () => {
    const t = poller([{ state: "idle" }, { state: "downloading" }, { state: "installing" }, new Error("x"), { state: "idle" }]);
    t.p.poll();
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(15_000);
    await vi.advanceTimersByTimeAsync(1_000);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(t.state.updateStatus).toEqual({ state: "installing" });
    await vi.advanceTimersByTimeAsync(15_000);
    expect(t.sent.map((at) => at - t.sent[0])).toEqual([0, 15_000, 16_000, 17_000, 32_000]);
  });

  test("no polls while hidden; an answer overtaken by a dialog status is dropped", async () => {
    const t = poller([{ state: "idle" }]);
    t.hide(true);
    t.p.poll();
    expect(t.sent).toHaveLength(0);
    t.hide(false);
    t.p.poll();
    t.p.onStatus({ state: "checking", latest: BUILD });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.state.updateStatus).toEqual({ state: "checking", latest: BUILD });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(t.sent).toHaveLength(2);
    expect(t.state.updateStatus).toEqual({ state: "idle" });
  });

  test("while a removal is shown the notice gets nothing; before any poll the status reply's own", () => {
    const t = poller([{ state: "idle" }]);
    t.p.renderUpdateNotice({ state: "available" });
    t.state.lastStatus = { desktop_removal: { state: "failed" } };
    t.state.updateStatus = { state: "error" };
    t.p.renderUpdateNotice({ state: "available" });
    expect(t.drawn).toEqual([{ state: "available" }, undefined]);
  });
});
