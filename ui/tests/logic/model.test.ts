import { describe, expect, test } from "vitest";
import {
  ageText,
  agentNames,
  groupedErrorText,
  health,
  hookEntries,
  isNetworkError,
  lossTolerated,
  nextConnectionLoss,
  serviceRunning,
  setupNeeds,
  statusDelay,
  type ConnectionLoss,
  type SetupContext,
  type Status,
} from "../../src/status/model";

const NOW = Date.parse("2026-12-12T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const MIN = 60_000;

function ctx(over: Partial<SetupContext> = {}): SetupContext {
  return { now: NOW, setupError: "", settingsOpen: false, connectGraceUntil: 0, firstSilentAt: null, ...over };
}

function org(over: Status = {}): Status {
  return {
    enrolled: true,
    connection_mode: "organization",
    running: true,
    service: "running",
    version: "1.2",
    service_version: "1.2",
    sensor_id: "s1",
    server_url: "https://acme.example/",
    heartbeat: { last_success_at: ago(10_000) },
    telemetry: { enabled: true },
    ...over,
  };
}

const verdict = (s: Status, c: SetupContext = ctx(), loss: ConnectionLoss | null = nextConnectionLoss(null, s, NOW)) =>
  health(s, c, loss);

describe("health table", () => {
  const rows: [string, Status, Partial<SetupContext>, { title: string; tone: string; button?: string; description?: string }][] = [
    ["removal complete", org({ desktop_removal: { state: "complete" } }), {}, { title: "Background services stopped.", tone: "online" }],
    ["removal failed", org({ desktop_removal: { state: "failed" } }), {}, { title: "Removal needs attention", tone: "error", button: "Setup failed" }],
    ["cached", org({ desktop_update: { state: "installing", status_cached: true } }), {}, { title: "Updating sensor", tone: "loading", button: "Updating" }],
    ["not enrolled", { enrolled: false, running: true }, {}, { title: "Welcome to Halvenor", tone: "idle", button: "Attention" }],
    [
      "setup error with a stale foreground sensor",
      org({ foreground: true, settings_stale: true }),
      { setupError: "Setup incomplete." },
      {
        title: "Setup needs attention",
        tone: "error",
        button: "Setup failed",
        description:
          "Setup incomplete. The manually started sensor is using old settings. Stop the manually started sensor, then return to this window to run it in the background.",
      },
    ],
    ["settings open with needs", org({ service: "stopped", running: false }), { settingsOpen: true }, { title: "Setup paused", tone: "warning" }],
    [
      "version needed",
      org({ service_version: "1.1" }),
      {},
      { title: "Setting up this device…", tone: "loading", button: "Connecting", description: "Updating the sensor to version 1.2." },
    ],
    [
      "service stopped",
      org({ service: "stopped", running: false }),
      {},
      { title: "Setting up this device…", description: "Starting the sensor and connecting your coding agents.", tone: "loading" },
    ],
    [
      "foreground version mismatch",
      org({ service: "stopped", foreground: true, service_version: "" }),
      {},
      {
        title: "Sensor version mismatch",
        tone: "warning",
        description:
          "Halvenor requires sensor 1.2; the running sensor reports an unknown version. Stop the manually started sensor, then return to this window to run it in the background.",
      },
    ],
    ["disabled", org({ disabled: true }), {}, { title: "Sensor disabled by your organization", tone: "idle", button: "Disabled" }],
    ["manual sensor", org({ service: "stopped", foreground: true }), {}, { title: "Sensor is running manually", tone: "warning" }],
    ["first connection, organization", org({ heartbeat: {} }), {}, { title: "Waiting for your organization", tone: "loading" }],
    [
      "first connection, API key",
      org({ connection_mode: "api_key", heartbeat: {} }),
      {},
      { title: "Connecting with your API key", tone: "loading" },
    ],
    ["telemetry off", org({ telemetry: { enabled: false } }), {}, { title: "Telemetry is disabled", tone: "warning" }],
    [
      "rejected reports with clients",
      org({ telemetry: { enabled: true, authentication_failed: true, authentication_clients: [{ process_name: "codex" }] } }),
      {},
      { title: "Agent sessions need a restart", tone: "warning" },
    ],
    [
      "connected organization",
      org({ tenant_name: "  Acme  " }),
      {},
      { title: "Sensor connected", tone: "online", button: "Connected", description: "The sensor is running and connected to Acme." },
    ],
    [
      "connected free service with opted-out agents",
      org({ connection_mode: "free", telemetry: { enabled: true, codex_opted_out: true, claude_opted_out: true } }),
      {},
      {
        title: "Sensor connected",
        tone: "online",
        description: "Connected to the free service. Usage stays on this device. Codex and Claude Code telemetry is disconnected.",
      },
    ],
    [
      "running without any heartbeat",
      org({ heartbeat: undefined as unknown as Status }),
      {},
      { title: "Sensor is running", tone: "online", button: "Running", description: "The sensor is running on this device." },
    ],
    ["not running, no service", org({ service: undefined as unknown as Status, running: false }), { connectGraceUntil: NOW + 1 }, { title: "Setting up this device…", tone: "loading" }],
  ];
  test.each(rows)("%s", (_name, status, c, expected) => {
    const v = verdict(JSON.parse(JSON.stringify(status)), ctx(c));
    expect(v).toMatchObject(expected);
  });
});

describe("connection loss", () => {
  const refused = "[Errno 111] Connection Refused";

  test.each([
    [refused, false, true],
    ["connection refused", false, true],
    ["[WinError -10060] timed out", false, true],
    ["The read operation timed out", false, true],
    ["Server error '503 Service Unavailable'", false, true],
    ["Server error '500 Internal Server Error'", false, false],
    ["Server error '5030'", false, false],
    ["Intelligence service unavailable", true, true],
    ["Intelligence service unavailable", false, false],
    ["Upload rejected: connection refused", false, false],
  ])("%j on a free-type connection %s is network-type: %s", (text, free, expected) => {
    expect(isNetworkError(text, free)).toBe(expected);
  });

  test("organization: tolerated while the last success is under 15 minutes old", () => {
    const status = org({ heartbeat: { last_success_at: ago(10 * MIN), error: refused } });
    const loss = nextConnectionLoss(null, status, NOW);
    expect(loss?.since).toBe(NOW - 10 * MIN);
    expect(verdict(status, ctx(), loss)).toMatchObject({
      title: "Sensor connected",
      description: "Last connected 10 mins ago. Retrying automatically.",
      button: "Connected (10 mins ago)",
      tone: "online",
    });
    const later = org({ heartbeat: { last_success_at: ago(15 * MIN), error: refused } });
    expect(verdict(later, ctx(), nextConnectionLoss(loss, later, NOW))).toMatchObject({
      title: "Server connection lost",
      description: "The sensor is running. Uploads are waiting for a connection.",
      button: "Connection lost",
      tone: "warning",
    });
  });

  test("free: tolerated for the first 15 seconds the page sees the error", () => {
    const status = org({ connection_mode: "free", heartbeat: { last_success_at: ago(MIN), error: refused } });
    const loss = nextConnectionLoss(null, status, NOW);
    expect(loss?.since).toBe(NOW);
    expect(health(status, ctx(), loss).toleratedFree).toBe(true);
    expect(lossTolerated(status, loss, NOW + 14_999)).toBe(true);
    const late = health(status, ctx({ now: NOW + 15_000 }), nextConnectionLoss(loss, status, NOW + 15_000));
    expect(late).toMatchObject({
      toleratedFree: false,
      title: "Server connection lost",
      description: "Usage stays on this device. Cloud guardrails are unavailable; actions continue.",
    });
    // A last success older than three minutes is never tolerated.
    const stale = org({ connection_mode: "free", heartbeat: { last_success_at: ago(3 * MIN), error: refused } });
    expect(lossTolerated(stale, nextConnectionLoss(null, stale, NOW), NOW)).toBe(false);
  });

  test("the record follows the identity, survives cached answers and ends without network errors", () => {
    const status = org({ heartbeat: { last_success_at: ago(MIN), error: refused } });
    const loss = nextConnectionLoss(null, status, NOW)!;
    expect(nextConnectionLoss(loss, status, NOW + 5000)).toBe(loss);
    const cached = { ...status, heartbeat: {}, desktop_update: { status_cached: true } };
    expect(nextConnectionLoss(loss, cached, NOW + 5000)).toBe(loss);
    const other = nextConnectionLoss(loss, { ...status, sensor_id: "s2" }, NOW + 5000);
    expect(other).not.toBe(loss);
    expect(nextConnectionLoss(loss, org(), NOW + 5000)).toBeNull();
  });

  test("a future last success or a mixed error set is not tolerated", () => {
    const future = org({ heartbeat: { last_success_at: new Date(NOW + MIN).toISOString(), error: refused } });
    expect(lossTolerated(future, nextConnectionLoss(null, future, NOW), NOW)).toBe(false);
    const mixed = org({ heartbeat: { last_success_at: ago(MIN), error: refused }, activity: { last_error: "Quota exceeded." } });
    const v = verdict(mixed);
    expect(v.tolerated).toBe(false);
    expect(v.title).toBe("Server connection lost");
  });

  test("error lines group repeated texts under their labels", () => {
    const v = verdict(
      org({
        heartbeat: { last_success_at: ago(MIN), error: "boom" },
        activity: { last_error: "boom" },
        live: { last_error: "", last_send_error: "late" },
        telemetry: { enabled: true },
      }),
    );
    expect(groupedErrorText(v.lines)).toBe("Organization connection, Activity upload: boom\nTelemetry upload: late");
    // Any connection error means the connection is lost.
    expect(v).toMatchObject({ title: "Server connection lost", button: "Connection lost", connectionLost: true });
    const upload = verdict(org({ activity: { last_error: "Quota exceeded." } }));
    expect(upload).toMatchObject({
      title: "Sensor needs attention",
      description: "The sensor reported an error. See the details below.",
      tone: "warning",
      button: "Attention",
    });
  });
});

describe("agent notes", () => {
  test("opted-out, approval-pending and disabled hooks each add their sentence and turn the tone to warning", () => {
    const status = org({
      tenant_name: "Acme",
      hooks: {
        claude: { available: true, opted_out: true, current: true },
        cursor: { available: true, disabled: true, current: true },
        hermes: { available: true, approval_pending: true },
      },
    });
    const v = verdict(status);
    expect(v.tone).toBe("warning");
    expect(v.button).toBe("Attention");
    expect(v.description).toBe(
      "The sensor is running and connected to Acme. Claude Code guardrails are disconnected. Hermes Agent guardrails need approval. Start Hermes chat and approve the Halvenor hooks. Cursor guardrails are disabled in agent settings. Enable hooks there, then return to this window.",
    );
  });
});

describe("derived values", () => {
  test.each([
    [{ service: "Active" }, true],
    [{ service: { status: "running" } }, true],
    [{ service: { running: true } }, true],
    [{ service: { installed: true } }, false],
    [{ service: "" }, false],
    [{}, false],
  ])("service %j runs: %s", (status, expected) => {
    expect(serviceRunning(status as Status)).toBe(expected);
  });

  test.each([
    [0, "just now"],
    [59_999, "just now"],
    [60_000, "1 min ago"],
    [10 * MIN + 59_000, "10 mins ago"],
  ])("age %d reads %s", (age, expected) => {
    expect(ageText(age)).toBe(expected);
  });

  test("agent names keep their order", () => {
    expect(agentNames.map(([id]) => id)).toEqual(["codex", "claude", "hermes", "copilot", "cursor", "antigravity", "opencode", "workbuddy"]);
  });

  test("hook entries: one per agent, Codex profiles expanded", () => {
    const entries = hookEntries({
      hooks: {
        codex: { profiles: [{ config_path: "/home/u/.codex/a.toml", name: "work" }, { config_path: "/home/u/.codex/b.toml", name: "home" }] },
        claude: { installed: true },
      },
    });
    expect(entries.map((e) => [e.agent, e.id, e.name])).toEqual([
      ["codex", "/home/u/.codex/a.toml", "Codex (work)"],
      ["codex", "/home/u/.codex/b.toml", "Codex (home)"],
      ["claude", "claude", "Claude Code"],
      ["hermes", "hermes", "Hermes Agent"],
      ["copilot", "copilot", "GitHub Copilot"],
      ["cursor", "cursor", "Cursor"],
      ["antigravity", "antigravity", "Antigravity"],
      ["opencode", "opencode", "OpenCode"],
      ["workbuddy", "workbuddy", "WorkBuddy"],
    ]);
    expect(entries[1].profile).toBe("/home/u/.codex/b.toml");
    expect(entries[2].state).toEqual({ installed: true });
    expect(hookEntries(null)).toHaveLength(8);
  });
});

describe("setup needs", () => {
  test("agents and hooks to connect, in setup order", () => {
    const needs = setupNeeds(
      org({
        telemetry: { enabled: true, codex_available: true, claude_available: true, claude_current: true },
        hooks: {
          workbuddy: { available: true },
          codex: { available: true, installed: true },
          claude: { available: true, installed: true },
          cursor: { available: false },
          copilot: { available: true, opted_out: true },
        },
      }),
      ctx(),
    );
    expect(needs).toMatchObject({ agents: ["codex"], hooks: ["codex", "workbuddy"], any: true });
  });

  test("a silent sensor is in grace for 15 seconds after it went quiet, or during the connect grace", () => {
    const silent = org({ running: false });
    expect(setupNeeds(silent, ctx({ firstSilentAt: NOW - 14_999 }))).toMatchObject({ unreachable: false, any: false });
    expect(setupNeeds(silent, ctx({ firstSilentAt: NOW - 15_000 }))).toMatchObject({ unreachable: true, any: true });
    expect(setupNeeds(silent, ctx({ firstSilentAt: NOW - 60_000, connectGraceUntil: NOW + 1 })).unreachable).toBe(false);
  });
});

describe("status timer", () => {
  test.each([
    ["hidden", true, false, org({ running: false }), "", 15_000],
    ["busy refusal", false, true, null, "", 3_000],
    ["failed request", false, false, null, "", 15_000],
    ["silent sensor", false, false, org({ service: "active", running: false }), "", 1_000],
    ["silent sensor after setup failed", false, false, org({ service: "active", running: false }), "Setup failed.", 15_000],
    ["first connection awaited", false, false, org({ heartbeat: {} }), "", 1_000],
    ["connected", false, false, org(), "", 15_000],
    ["cached", false, false, org({ running: false, desktop_update: { status_cached: true } }), "", 15_000],
  ])("%s", (_name, hidden, busy, status, setupError, expected) => {
    expect(statusDelay(hidden as boolean, busy as boolean, status as Status | null, setupError as string)).toBe(expected);
  });
});
