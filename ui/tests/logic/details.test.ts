import { describe, expect, test } from "vitest";
import {
  agentsFact,
  clientName,
  collectionGuidance,
  counters,
  dashboardAddress,
  defaultFormats,
  rejectedReports,
  removalTexts,
  sensorFact,
  serverFact,
} from "../../src/status/details";
import { dashboardRefusal } from "../../src/status/detailsView";
import type { Status, Tone } from "../../src/status/model";

function org(over: Status = {}): Status {
  return {
    enrolled: true,
    connection_mode: "organization",
    running: true,
    service: "running",
    heartbeat: { last_success_at: "2026-12-12T11:59:00Z" },
    telemetry: { enabled: true },
    ...over,
  };
}

const verdict = (tone: Tone, tolerated = false) => ({ tone, tolerated, connectedText: "Connected (5 mins ago)" });

describe("sensor facts", () => {
  test.each([
    ["cached", org(), true, "loading", { text: "Updating", className: "" }],
    ["disabled", org({ disabled: true, running: false }), false, "idle", { text: "Disabled", className: "" }],
    ["running", org(), false, "online", { text: "Running", className: "" }],
    ["silent within the start grace", org({ service: "active", running: false }), false, "loading", { text: "Starting", className: "" }],
    ["silent after a failed setup", org({ service: "active", running: false }), false, "error", { text: "Not responding", className: "error" }],
    ["stopped", org({ service: "stopped", running: false }), false, "error", { text: "Stopped", className: "error" }],
  ] as [string, Status, boolean, Tone, object][])("sensor: %s", (_name, s, cached, tone, expected) => {
    expect(sensorFact(s, { cached, verdict: verdict(tone) })).toEqual(expected);
  });

  test.each([
    ["not running", org({ running: false }), false, { text: "Not checked", className: "" }],
    ["tolerated loss", org({ heartbeat: { last_success_at: "2026-12-12T11:55:00Z", error: "timed out" } }), true, { text: "Connected (5 mins ago)", className: "online" }],
    ["connection error", org({ heartbeat: { last_success_at: "2026-12-12T11:00:00Z", error: "timed out" } }), false, { text: "Unreachable", className: "warning" }],
    ["connected", org(), false, { text: "Connected", className: "online" }],
    ["first connection", org({ heartbeat: {} }), false, { text: "Connecting", className: "" }],
    ["no heartbeat", org({ heartbeat: null }), false, { text: "Unknown", className: "" }],
  ] as [string, Status, boolean, object][])("server: %s", (_name, s, tolerated, expected) => {
    expect(serverFact(s, { cached: false, verdict: verdict("online", tolerated) })).toEqual(expected);
  });

  test.each([
    [
      "telemetry and current hooks, in setup order",
      org({
        telemetry: { enabled: true, claude_available: true, claude_current: true, codex_available: true, codex_opted_out: true, codex_current: true },
        hooks: {
          workbuddy: { available: true, current: true },
          codex: { available: true, installed: true, trusted: false },
          cursor: { available: true, installed: true },
          hermes: { available: true, current: true, approval_pending: true },
          copilot: { available: false, current: true },
        },
      }),
      "Claude Code, Cursor, WorkBuddy",
    ],
    ["none", org(), "None"],
    ["disabled", org({ disabled: true, hooks: { cursor: { available: true, current: true } } }), "None"],
    ["not running", org({ running: false }), "Not checked"],
  ])("configured agents: %s", (_name, s, text) => {
    expect(agentsFact(s, false)).toBe(text);
  });
});

describe("collection guidance and rejected reports", () => {
  const formats = defaultFormats("en-US", "UTC");
  const failed = (telemetry: Status) => org({ telemetry: { enabled: true, authentication_failed: true, ...telemetry } });
  const two = [
    { process_name: "CURSOR.EXE", pid: 41, started_at: "2026-12-12T10:00:00Z" },
    { process_name: "node", pid: 42, started_at: "soon" },
  ];

  test.each([
    [
      "listed clients and an unidentified one",
      failed({ authentication_clients: two, authentication_unidentified: true }),
      "The listed processes sent reports with invalid local credentials. Their warnings stay visible until those processes exit or reconnect successfully. An additional client could not be identified. Its warning clears after five minutes without another rejection. Each rejection restarts that timer.",
    ],
    [
      "no clients, flag absent",
      failed({}),
      "The client could not be identified. Its warning clears after five minutes without another rejection. Each rejection restarts that timer.",
    ],
    ["running", org(), "Collecting activity in the background. Restart coding-agent sessions after setup or an app update."],
    ["stopped", org({ running: false }), "Activity collection is stopped. Restart coding-agent sessions after setup or an app update."],
    ["telemetry off and nothing configured", org({ telemetry: { enabled: false } }), null],
  ])("guidance: %s", (_name, s, text) => {
    expect(collectionGuidance(s, true, false)).toBe(text);
  });

  test("rejected reports name the clients and their start times", () => {
    const s = failed({ authentication_clients: two, authentication_failures: 1234, authentication_last_failed_at: "2026-12-12T11:30:05Z" });
    expect(rejectedReports(s, true, false, formats)).toEqual({
      summary: "1,234 rejected local reports since the sensor started. Last rejection: 12/12/26, 11:30:05 AM.",
      clients: [
        { name: "Cursor", pid: "41", started: "Started 12/12/26, 10:00:00 AM" },
        { name: "node", pid: "42", started: "Start time unavailable" },
      ],
    });
    expect(rejectedReports(failed({ authentication_failures: 1, authentication_last_failed_at: "never" }), true, false, formats)?.summary).toBe(
      "1 rejected local report since the sensor started.",
    );
    expect(rejectedReports(s, true, true, formats)).toBeNull();
  });

  test.each([
    ["cursor", "Cursor"],
    ["Cursor.exe", "Cursor"],
    ["cursor.exe.bak", "cursor.exe.bak"],
    ["Code Helper", "Code Helper"],
  ])("client %s is listed as %s", (name, shown) => {
    expect(clientName(name)).toBe(shown);
  });
});

describe("counters", () => {
  test.each([
    [
      "organization",
      org({ telemetry: { received: 10, forwarded: 9, processed_locally: 12, queue_depth: 0 }, live: { queue_depth: 5 }, activity: { queue_depth: 2 } }),
      { delivery: 10, sent: 9, sentLabel: "Records forwarded", queued: 0, activityQueued: 2 },
    ],
    [
      "free connection, queue from the live record",
      org({ connection_mode: "free", telemetry: { processed_locally: 12 }, live: { queue_depth: 5 } }),
      { sent: 12, sentLabel: "Processed locally", sentTooltip: "Records processed on this device since the sensor last started", queued: 5 },
    ],
    ["queue from the older status record", org({ telemetry: {}, status: { queue_depth: 7 } }), { queued: 7, delivery: undefined, activityQueued: undefined }],
  ])("%s", (_name, s, expected) => {
    expect(counters(s)).toMatchObject(expected);
  });
});

describe("dashboard address", () => {
  test.each([
    ["https://acme.example", "https://acme.example/"],
    ["https://acme.example/", "https://acme.example/"],
    ["http://acme.example:8443", "http://acme.example:8443/"],
    ["https://acme.example/console", null],
    ["https://acme.example/?q=1", null],
    ["https://acme.example/#x", null],
    ["https://user@acme.example/", null],
    ["ftp://acme.example/", null],
    ["not a url", null],
  ])("%s gives %s", (url, address) => {
    expect(dashboardAddress(org({ server_url: url }), true)).toBe(address);
  });

  test("never on a free-type connection or outside popover mode", () => {
    expect(dashboardAddress(org({ server_url: "https://acme.example/", connection_mode: "api_key" }), true)).toBeNull();
    expect(dashboardAddress(org({ server_url: "https://acme.example/" }), false)).toBeNull();
  });
});

describe("dashboard refusal", () => {
  const byHand = "Could not open your browser. Open http://localhost:8080/ to view the dashboard.";
  const signIn = "Another account on this computer is listening on the local dashboard's port, so sign-in was stopped.";
  test.each([
    ["the browser's failure", "Could not open your browser.", byHand],
    ["no sentence", "", byHand],
    ["blanks", "  ", byHand],
    ["no text at all", null, byHand],
    ["an object", { code: 1 }, byHand],
    ["a sign-in refusal", signIn, signIn],
    ["the busy text", "A desktop update or sensor operation is in progress. Try again shortly.", "A desktop update or sensor operation is in progress. Try again shortly."],
    ["the page's own error", new Error("Halvenor is not running."), "Halvenor is not running."],
  ])("%s", (_name, refusal, said) => {
    expect(dashboardRefusal(refusal, "http://localhost:8080/")).toBe(said);
  });
});

describe("removal card", () => {
  test.each([
    [{ state: "complete", data_deleted: true }, true, { dataShown: false, note: "Local data deleted. Uploaded data is kept.", uncheck: true }],
    [{ state: "complete", data_deletion_started: true }, true, { dataShown: true, deleteShown: true, note: "Some local data may remain. Retry deletion. Uploaded data is kept." }],
    [{ state: "complete" }, false, { deleteShown: false, note: "Uploaded data is kept." }],
    [{ state: "failed", errors: ["Could not stop the service.", 3], retained_data: "/home/u/.local/share/halvenor" }, true, { errors: ["Could not stop the service."], deleteShown: false, retained: "/home/u/.local/share/halvenor" }],
  ])("%j", (removal, supported, expected) => {
    expect(removalTexts(org({ desktop_removal: removal }), supported)).toMatchObject(expected);
  });
});
