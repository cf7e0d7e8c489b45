import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { ShellLibrary } from "../../src/library";
import { initialState, type PageState } from "../../src/state";
import { createStatusRefresher, type RefreshDeps } from "../../src/status/refresh";
import type { Status } from "../../src/status/model";
import { BUSY_TEXT, OUTSIDE_SHELL_TEXT } from "../../src/texts";
import { createFitter, createTransport, type TransportHooks } from "../../src/transport";

type Reply = { value: unknown } | { error: unknown } | "hold";

// A scripted console: replies by action (or command), every call recorded.
function fakeLibrary(replies: Record<string, Reply[]> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const held: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const lib: ShellLibrary = {
    inShell: true,
    invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      const key = cmd === "sensor_request" ? ((args.request as { action: string }).action) : cmd;
      const queue = replies[key] ?? [];
      const reply = queue.length > 1 ? queue.shift()! : (queue[0] ?? { value: null });
      if (reply === "hold") return new Promise((resolve, reject) => held.push({ resolve, reject }));
      return "error" in reply ? Promise.reject(reply.error) : Promise.resolve(reply.value);
    },
    Channel: class {
      id = 1;
      onmessage = () => {};
    },
    addPluginListener: () => Promise.resolve(),
  };
  const actions = () => calls.filter((c) => c.cmd === "sensor_request").map((c) => (c.args.request as { action: string }).action);
  return { lib, calls, held, actions };
}

function hooks(overrides: Partial<TransportHooks> = {}) {
  const log: string[] = [];
  const h: TransportHooks = {
    updateControls: () => log.push("controls"),
    renderStatus: (s) => log.push(`render:${JSON.stringify(s)}`),
    refreshAfterChange: async () => void log.push("refresh"),
    showNotice: (text, kind = "success") => log.push(`notice:${kind}:${text}`),
    connected: (action) => log.push(`connected:${action}`),
    apiKeyFailed: (text) => log.push(`api-key:${text}`),
    connectFinished: () => log.push("focus"),
    ...overrides,
  };
  return { h, log };
}

describe("sensorRequest", () => {
  test("sends the action beside its fields and settles as the command does", async () => {
    const { lib, calls } = fakeLibrary({ "usage.summary": [{ value: { days: 7 } }], status: [{ error: "Sensor returned an invalid response." }] });
    const t = createTransport(initialState(), () => lib, hooks().h);
    await expect(t.sensorRequest("usage.summary", { days: 7 })).resolves.toEqual({ days: 7 });
    await expect(t.sensorRequest("status")).rejects.toBe("Sensor returned an invalid response.");
    expect(calls.map((c) => c.args)).toEqual([{ request: { days: 7, action: "usage.summary" } }, { request: { action: "status" } }]);
  });

  test("outside the console nothing is sent and every request fails with the outside text", async () => {
    const t = createTransport(initialState(), () => null, hooks().h);
    await expect(t.sensorRequest("status")).rejects.toThrow(OUTSIDE_SHELL_TEXT);
  });
});

describe("exclusive work", () => {
  test("a second exclusive request while the first runs is refused with the busy text and sends nothing", async () => {
    const { lib, held, actions } = fakeLibrary({ "guardrails.configure": ["hold"] });
    const state = initialState();
    const { h, log } = hooks();
    const t = createTransport(state, () => lib, h);
    const first = t.exclusiveRequest("guardrails.configure", { agent: "codex", enabled: true });
    expect(state.busy).toBe(true);
    await expect(t.exclusiveRequest("guardrails.configure", { agent: "claude", enabled: true })).rejects.toThrow(BUSY_TEXT);
    await expect(t.runExclusive(async () => 1)).rejects.toThrow(BUSY_TEXT);
    expect(actions()).toEqual(["guardrails.configure"]);
    held[0].resolve({ enrolled: true });
    await expect(first).resolves.toEqual({ enrolled: true });
    expect(state.busy).toBe(false);
    // Rendered as the new status, then busy cleared, then a status refresh awaited.
    expect(log).toEqual(["controls", 'render:{"enrolled":true}', "controls", "refresh"]);
  });

  test("only object replies are rendered as a status, and a failure still clears busy and refreshes", async () => {
    const { lib } = fakeLibrary({ a: [{ value: null }], b: [{ error: "Nope." }] });
    const state = initialState();
    const { h, log } = hooks();
    const t = createTransport(state, () => lib, h);
    await t.exclusiveRequest("a");
    await expect(t.exclusiveRequest("b")).rejects.toBe("Nope.");
    expect(log.filter((l) => l.startsWith("render"))).toEqual([]);
    expect(log.filter((l) => l === "refresh")).toHaveLength(2);
    expect(state.busy).toBe(false);
  });

  test("runExclusive clears busy however the job ends and does not refresh", async () => {
    const state = initialState();
    const { h, log } = hooks();
    const t = createTransport(state, () => null, h);
    await expect(t.runExclusive(async () => {
      expect(state.busy).toBe(true);
      throw new Error("job failed");
    })).rejects.toThrow("job failed");
    expect(state.busy).toBe(false);
    expect(log).not.toContain("refresh");
  });
});

describe("connectRequest", () => {
  let state: PageState;
  beforeEach(() => {
    state = initialState();
  });

  test("while busy it resolves false without a notice or a request", async () => {
    const { lib, calls } = fakeLibrary();
    const { h, log } = hooks();
    state.busy = true;
    await expect(createTransport(state, () => lib, h).connectRequest("free.connect")).resolves.toBe(false);
    expect(calls).toEqual([]);
    expect(log).toEqual([]);
  });

  test("success resets the connection flow and takes the setup error from the reply", async () => {
    const { lib } = fakeLibrary({ "enrollment.connect": [{ value: { service_error: "Service did not start." } }] });
    const { h, log } = hooks();
    Object.assign(state, { apiKeyOffered: true, organizationChosen: true, settingsOpen: true, setupAttempts: 2, firstSilentAt: 5 });
    const ok = await createTransport(state, () => lib, h, () => 1000).connectRequest("enrollment.connect", { link: "x", tenant_id: "t" });
    expect(ok).toBe(true);
    expect(state).toMatchObject({
      apiKeyOffered: false,
      organizationChosen: false,
      settingsOpen: false,
      setupAttempts: 0,
      setupError: "Service did not start.",
      connectGraceUntil: 121_000,
      firstSilentAt: null,
      busy: false,
    });
    expect(log).toEqual([
      "controls",
      "notice:pending:Connecting…",
      "connected:enrollment.connect",
      "notice:success:",
      "controls",
      "refresh",
      "focus",
    ]);
  });

  test.each([
    ["free.connect", "Free setup is rate limited. Try later.", { apiKeyOffered: true }, ["notice:error:Free setup is rate limited. Try later."]],
    ["google.connect", "Free setup is rate limited. Try later.", { apiKeyOffered: false }, ["notice:error:Free setup is rate limited. Try later."]],
    ["api-key.connect", "Enter a valid Kestrivane API key.", { apiKeyOffered: false }, ["api-key:Enter a valid Kestrivane API key.", "notice:success:"]],
    ["enrollment.connect", "Preview the organization before connecting.", {}, ["notice:error:Preview the organization before connecting."]],
  ])("%s refused with %j", async (action, text, expectedState, expectedLog) => {
    const { lib } = fakeLibrary({ [action]: [{ error: text }] });
    const { h, log } = hooks();
    await expect(createTransport(state, () => lib, h).connectRequest(action)).resolves.toBe(false);
    expect(state).toMatchObject({ ...expectedState, busy: false });
    expect(log.filter((l) => l.startsWith("notice:error") || l.startsWith("api-key") || l === "notice:success:")).toEqual(expectedLog);
    expect(log.slice(-2)).toEqual(["refresh", "focus"]);
  });
});

describe("fitToContent", () => {
  test("sends a height only when it changed, resends after a failure, and never while hidden", async () => {
    let height = 300.2;
    let hidden = false;
    const { lib, calls } = fakeLibrary({ fit_window: [{ value: null }, { error: "Cannot resize the window." }, { value: null }] });
    const fitter = createFitter(() => lib, () => hidden, () => height);
    fitter.fitToContent();
    fitter.fitToContent();
    height = 420;
    fitter.fitToContent();
    await Promise.resolve();
    await Promise.resolve();
    expect(fitter.lastHeight()).toBe(0);
    fitter.fitToContent();
    hidden = true;
    height = 500;
    fitter.fitToContent();
    expect(calls.map((c) => c.args)).toEqual([{ height: 301 }, { height: 420 }, { height: 420 }]);
  });

  test("outside the console nothing is sent", () => {
    const fitter = createFitter(() => null, () => false, () => 200);
    fitter.fitToContent();
    expect(fitter.lastHeight()).toBe(0);
  });
});

describe("status refresh and timer", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function refresher(replies: Record<string, Reply[]>, over: Partial<RefreshDeps> = {}) {
    const fake = fakeLibrary(replies);
    const state = initialState();
    const rendered: (Status | string)[] = [];
    const t = createTransport(state, () => fake.lib, hooks().h);
    const deps: RefreshDeps = {
      state,
      sensorRequest: (a) => t.sensorRequest(a),
      hidden: () => false,
      now: () => Date.now(),
      render: (s) => {
        state.lastStatus = s;
        rendered.push(s);
      },
      renderFailure: (text) => rendered.push(text),
      updateControls: () => {},
      watchLayout: () => {},
      clearNotice: () => {},
      automaticSetup: async () => {},
      refreshPanels: () => rendered.push("panels"),
      ...over,
    };
    return { r: createStatusRefresher(deps), state, rendered, ...fake };
  }

  const silent = { enrolled: true, service: "active", running: false };
  const connected = { enrolled: true, service: "running", running: true, heartbeat: { last_success_at: new Date().toISOString() } };

  test("busy refusal polls every 3 seconds; the same text with a trailing blank is an ordinary failure", async () => {
    const { r, state, actions } = refresher({ status: [{ error: BUSY_TEXT }, { error: BUSY_TEXT + " " }, { value: connected }] });
    await r.refreshStatus();
    expect(state.statusBusy).toBe(true);
    expect(r.pendingDelay()).toBe(3000);
    await vi.advanceTimersByTimeAsync(3000);
    expect(actions()).toEqual(["status", "status"]);
    expect(state.statusBusy).toBe(false);
    expect(state.lastStatus).toBeNull();
    expect(r.pendingDelay()).toBe(15_000);
  });

  test("a silent sensor is asked every second and its first silent moment is kept", async () => {
    const { r, state, actions, rendered } = refresher({ status: [{ value: silent }] });
    await r.refreshStatus();
    const first = state.firstSilentAt;
    expect(first).not.toBeNull();
    expect(r.pendingDelay()).toBe(1000);
    await vi.advanceTimersByTimeAsync(3000);
    expect(actions()).toHaveLength(4);
    expect(state.firstSilentAt).toBe(first);
    // No panel refresh while the sensor is silent.
    expect(rendered).not.toContain("panels");
  });

  test("never overlaps itself, never runs while busy, and re-arms when due while busy", async () => {
    const { r, state, actions, held } = refresher({ status: ["hold"] });
    const first = r.refreshStatus();
    void r.refreshStatus();
    expect(actions()).toEqual(["status"]);
    held[0].resolve(connected);
    await first;
    expect(r.pendingDelay()).toBe(15_000);
    state.busy = true;
    await vi.advanceTimersByTimeAsync(15_000);
    expect(actions()).toEqual(["status"]);
    expect(r.pendingDelay()).toBe(15_000);
    await r.refreshStatus();
    expect(actions()).toEqual(["status"]);
  });

  test("a reply that is not an object is a failure and clears the last status", async () => {
    const { r, state, rendered } = refresher({ status: [{ value: connected }, { value: [1, 2] }] });
    await r.refreshStatus();
    expect(state.lastStatus).not.toBeNull();
    await r.refreshStatus();
    expect(state.lastStatus).toBeNull();
    expect(state.statusFailed).toBe(true);
    expect(typeof rendered.at(-1)).toBe("string");
  });

  test("a cached answer runs no setup and refreshes no panel, and leaves the silent clock alone", async () => {
    const setup = vi.fn(async () => {});
    const cached = { ...silent, desktop_update: { state: "installing", status_cached: true } };
    const { r, state, rendered } = refresher({ status: [{ value: cached }] }, { automaticSetup: setup });
    state.firstSilentAt = null;
    await r.refreshStatus();
    expect(setup).toHaveBeenCalledTimes(1);
    expect(rendered).not.toContain("panels");
    expect(state.firstSilentAt).toBeNull();
  });

  test("a connected sensor ends the connect grace and gets its panels refreshed", async () => {
    const { r, state, rendered } = refresher({ status: [{ value: connected }] });
    state.connectGraceUntil = Date.now() + 100_000;
    await r.refreshStatus();
    expect(state.connectGraceUntil).toBe(0);
    expect(rendered).toContain("panels");
  });

  // A read the timer sent before a connect may be answered from the state before it.
  test.each([
    ["answered", (h: { resolve: (v: unknown) => void }) => h.resolve({ ...connected, connection_mode: "free" })],
    ["refused", (h: { reject: (e: unknown) => void }) => h.reject("Could not reach the local sensor.")],
  ])("a read still out when a connect ends is not used (%s): the connect settles on a read sent after it", async (_how, settleOld) => {
    const { r, state, rendered, held, actions, lib } = refresher({ status: ["hold", "hold"], "google.connect": [{ value: {} }] });
    const linked = { ...connected, connection_mode: "free", google_account: { email: "ann@example.com" } };
    void r.refreshStatus(false);
    const t = createTransport(state, () => lib, hooks({ refreshAfterChange: () => r.refreshAfterChange() }).h);
    let verdict: boolean | null = null;
    void t.connectRequest("google.connect").then((ok) => (verdict = ok));
    await vi.advanceTimersByTimeAsync(0);
    expect(actions()).toEqual(["status", "google.connect"]);
    expect(verdict, "the connect waits for a status read sent after it").toBeNull();
    settleOld(held[0]);
    await vi.advanceTimersByTimeAsync(0);
    expect(actions()).toEqual(["status", "google.connect", "status"]);
    expect(rendered, "the read sent before the connect is not rendered").toEqual([]);
    expect(verdict, "the connect waits for a status read sent after it").toBeNull();
    held[1].resolve(linked);
    await vi.advanceTimersByTimeAsync(0);
    expect(verdict).toBe(true);
    expect(state.lastStatus).toEqual(linked);
    expect(rendered.filter((x) => x !== "panels")).toEqual([linked]);
  });

  test("while hidden the timer runs every 15 seconds without sending", async () => {
    let hidden = false;
    const { r, actions } = refresher({ status: [{ value: silent }] }, { hidden: () => hidden });
    await r.refreshStatus();
    hidden = true;
    await vi.advanceTimersByTimeAsync(1000);
    expect(actions()).toHaveLength(1);
    expect(r.pendingDelay()).toBe(15_000);
  });
});

describe("plugin listeners", () => {
  test("registration is retried once under the other name, and removal names the channel", async () => {
    const { addPluginListener } = await import("../../src/library");
    const { lib, calls } = fakeLibrary({
      "plugin:notification|register_listener": [{ error: "Unknown command." }],
      "plugin:notification|registerListener": [{ value: null }],
    });
    const listener = await addPluginListener(lib, "notification", "actionPerformed", () => {});
    await listener.unregister();
    expect(calls.map((c) => c.cmd)).toEqual([
      "plugin:notification|register_listener",
      "plugin:notification|registerListener",
      "plugin:notification|remove_listener",
    ]);
    expect(calls[2].args).toEqual({ event: "actionPerformed", channelId: listener.channelId });
  });

  test("a second refusal fails the registration", async () => {
    const { addPluginListener } = await import("../../src/library");
    const { lib } = fakeLibrary({
      "plugin:notification|register_listener": [{ error: "No." }],
      "plugin:notification|registerListener": [{ error: "Still no." }],
    });
    await expect(addPluginListener(lib, "notification", "actionPerformed", () => {})).rejects.toBe("Still no.");
  });
});
