import { describe, expect, test } from "vitest";
import {
  createAutomaticSetup,
  setupAction,
  setupFailureText,
  setupOutcome,
  stepLabel,
  type SetupGate,
} from "../../src/setup/automaticSetup";
import { initialState } from "../../src/state";
import { setupNeeds, type Status } from "../../src/status/model";

const NOW = Date.parse("2026-12-12T12:00:00Z");

function enrolled(over: Status = {}): Status {
  return {
    enrolled: true,
    connection_mode: "organization",
    running: true,
    service: "running",
    version: "1.2",
    service_version: "1.2",
    heartbeat: { last_success_at: "2026-12-12T11:59:00Z" },
    telemetry: { enabled: true },
    ...over,
  };
}

const stopped = enrolled({ service: "stopped", running: false });
const silent = enrolled({ service: "active", running: false });

describe("step labels", () => {
  test.each([
    [{ step: "service.start" }, "Starting the sensor"],
    [{ step: "telemetry.install", agents: [] }, "Connecting coding agents"],
    [{ step: "telemetry.install", agents: ["codex", "claude"] }, "Connecting Codex and Claude Code"],
    [{ step: "hooks.install", agents: ["cursor", "newagent"] }, "Installing Cursor and newagent guardrails"],
    [{ step: "something.else" }, "something.else"],
  ])("%j reads %j", (step, label) => {
    expect(stepLabel(step)).toBe(label);
  });
});

describe("failure text", () => {
  test("names every need in order", () => {
    const s = enrolled({
      service_version: "1.1",
      settings_stale: true,
      telemetry: { enabled: true, codex_available: true, claude_available: true },
      hooks: { cursor: { installed: false, available: true }, copilot: { available: true, current: false } },
    });
    const needs = setupNeeds(s, { now: NOW, connectGraceUntil: 0, firstSilentAt: null });
    expect(setupFailureText(needs, s)).toBe(
      "Setup incomplete: the sensor still runs version 1.1; the sensor settings have not updated; " +
        "Codex and Claude Code telemetry is disconnected; GitHub Copilot and Cursor guardrails are not connected. " +
        "Retry setup or contact your administrator.",
    );
  });
});

describe("setup reply", () => {
  test.each([
    [
      "restart required without agents",
      { restart_required: true, steps: [{ step: "service.status", ok: true }] },
      { restarted: false, error: "", notice: "Restart coding-agent sessions to apply the new settings." },
    ],
    [
      "one agent connected and updated",
      {
        restart_required: false,
        steps: [
          { step: "telemetry.install", ok: true, agents: ["claude"] },
          { step: "hooks.install", ok: true, agents: ["claude"] },
        ],
      },
      { restarted: false, error: "", notice: "Restart Claude Code sessions to apply the new settings." },
    ],
    [
      "nothing to restart",
      { restart_required: false, steps: [{ step: "service.start", ok: true }] },
      { restarted: true, error: "", notice: null },
    ],
    [
      "failed steps keep one period and carry the change note",
      {
        restart_required: true,
        steps: [
          { step: "service.restart", ok: false, error: "Permission denied." },
          { step: "hooks.install", ok: true, agents: ["codex", "cursor"] },
          { step: "telemetry.install", agents: ["claude"] },
        ],
      },
      {
        restarted: false,
        error:
          "Restarting the sensor failed: Permission denied. Connecting Claude Code failed: unknown error. " +
          "Codex and Cursor guardrails updated. Restart these agents to apply changes.",
        notice: null,
      },
    ],
  ])("%s", (_name, reply, expected) => {
    expect(setupOutcome(reply as Status)).toEqual(expected);
  });
});

describe("decision", () => {
  const gate = (over: Partial<SetupGate> = {}): SetupGate => ({
    busy: false,
    settingsOpen: false,
    otherFlowOpen: false,
    setupAttempts: 0,
    setupError: "",
    now: NOW,
    connectGraceUntil: 0,
    firstSilentAt: null,
    ...over,
  });

  test.each([
    ["not enrolled", { ...stopped, enrolled: false }, {}],
    ["busy", stopped, { busy: true }],
    ["settings open", stopped, { settingsOpen: true }],
    ["local runtime or removal dialog open", stopped, { otherFlowOpen: true }],
    ["removal in progress", { ...stopped, desktop_removal: { state: "failed" } }, {}],
    ["cached during an update", { ...stopped, desktop_update: { state: "installing", status_cached: true } }, {}],
    ["a failure waits for the user", stopped, { setupError: "Earlier failure." }],
    ["a silent sensor in its grace keeps the counters", silent, { setupAttempts: 1, firstSilentAt: NOW - 5_000 }],
  ] as [string, Status, Partial<SetupGate>][])("nothing happens: %s", (_name, s, over) => {
    expect(setupAction(s, gate(over))).toEqual({ kind: "none" });
  });

  test("a status without needs settles and clears a failure", () => {
    expect(setupAction(enrolled(), gate({ setupAttempts: 2, setupError: "x" }))).toEqual({ kind: "settled", clearedError: true });
  });
});

// A page state, a scripted "setup" answer and a record of what the page did.
function harness(replies: (Status | Error | string)[]) {
  const state = initialState();
  let now = NOW;
  const sent: string[] = [];
  const rendered: Status[] = [];
  const notices: [string, string | undefined, number | undefined][] = [];
  const setup = createAutomaticSetup({
    state,
    now: () => now,
    otherFlowOpen: () => false,
    sensorRequest: async (action) => {
      sent.push(action);
      const reply = replies.shift();
      if (reply instanceof Error || typeof reply === "string") throw reply;
      return reply;
    },
    updateControls: () => {},
    showNotice: (text, kind, timeout) => notices.push([text, kind, timeout]),
    renderStatus: (s) => {
      state.lastStatus = s;
      rendered.push(s);
    },
  });
  // What refreshStatus does with a good status before it hands it over.
  const status = async (s: Status) => {
    const silentNow = s.service === "active" && s.running === false;
    state.firstSilentAt = silentNow ? (state.firstSilentAt ?? now) : null;
    state.lastStatus = s;
    await setup.automaticSetup(s);
  };
  return { state, sent, rendered, notices, setup, status, advance: (ms: number) => (now += ms) };
}

describe("setup cycle", () => {
  test("a stopped service is set up at once, waits out the start grace, tries twice, then gives up", async () => {
    const started = { ...silent, steps: [{ step: "service.start", ok: true }], restart_required: false };
    const restarted = { ...silent, steps: [{ step: "service.restart", ok: true }], restart_required: false };
    const h = harness([started, restarted]);
    await h.status(stopped);
    expect(h.sent).toEqual(["setup"]);
    expect(h.notices[0]).toEqual(["Setting up this device…", "pending", undefined]);
    expect(h.state.busy).toBe(false);

    for (let second = 1; second < 15; second++) {
      h.advance(1_000);
      await h.status(silent);
    }
    expect(h.sent).toEqual(["setup"]);

    h.advance(1_000);
    await h.status(silent);
    expect(h.sent).toEqual(["setup", "setup"]);
    expect(h.state.setupAttempts).toBe(2);

    h.advance(10_000);
    await h.status(silent);
    expect(h.state.setupError).toBe("");
    h.advance(5_000);
    await h.status(silent);
    expect(h.sent).toHaveLength(2);
    expect(h.state.setupError).toBe(
      "Setup incomplete: the sensor is not responding. Retry setup or contact your administrator.",
    );
    expect(h.rendered.at(-1)).toBe(silent);

    // The retry button's reset starts the count again from one.
    h.state.setupError = "";
    h.state.setupAttempts = 0;
    await h.status(silent);
    expect(h.sent).toHaveLength(3);
    expect(h.state.setupAttempts).toBe(1);
  });

  test("a rejected setup becomes the failure and redraws the last status", async () => {
    const h = harness([new Error("The sensor did not respond within 60 seconds. Check the background service and try again.")]);
    await h.status(stopped);
    expect(h.state.setupError).toBe("The sensor did not respond within 60 seconds. Check the background service and try again.");
    expect(h.rendered).toEqual([stopped]);
    expect(h.notices.at(-1)).toEqual(["", undefined, undefined]);
    expect(h.state.busy || h.state.setupRunning).toBe(false);

    // No further attempt until the failure is cleared; a status without needs clears it.
    await h.status(stopped);
    expect(h.sent).toHaveLength(1);
    await h.status(enrolled());
    expect([h.state.setupError, h.state.setupAttempts]).toEqual(["", 0]);
  });

  test("without a known status a failed setup is an error notice; an answer that is not an object fails too", async () => {
    const h = harness(["Cannot start the sensor: No such file or directory.", [] as unknown as Status]);
    h.state.lastStatus = null;
    await h.setup.runSetup();
    expect(h.notices.at(-1)).toEqual(["Cannot start the sensor: No such file or directory.", "error", undefined]);
    h.state.setupError = "";
    await h.setup.runSetup();
    expect(h.state.setupError).toBe("The sensor returned a setup result that could not be read.");
  });

  test("the reply is drawn with the update status of the last status and the restart notice lasts a minute", async () => {
    const h = harness([{ ...enrolled(), restart_required: true, steps: [] }]);
    h.state.lastStatus = enrolled({ desktop_update: { state: "idle" } });
    await h.setup.runSetup();
    expect(h.rendered.at(-1)?.desktop_update).toEqual({ state: "idle" });
    expect(h.notices.at(-1)).toEqual(["Restart coding-agent sessions to apply the new settings.", "success", 60_000]);
  });
});
