// The development stand-in sensor behind `make run` must answer the page's reads the way the
// page accepts them, in every kind of connection it can make, so that a first run shows the
// page working rather than its "unavailable" and "does not match" lines. Each request is
// written as the page writes it, turned into the sensor payload by the console's own request
// tool, answered by the built stand-in in a data folder of its own, and its reply is put
// through the page's own checks.
import { spawnSync } from "node:child_process";
import { accessSync, constants, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { connectionKey as alertsKey, confirmedAcknowledgement, isActive, readList } from "../../src/alerts/model";
import { previewFacts } from "../../src/flows/enrollmentRules";
import { GOOGLE_TEXTS } from "../../src/flows/google";
import { dockerActionPossible, needsSignIn, readCredentials, readRuntime, setupIncomplete, stepsFor } from "../../src/flows/localRuntimeRules";
import { cloudNotice } from "../../src/panels/cloudProtection";
import { CREDIT_TEXTS, readCredits } from "../../src/panels/creditsModel";
import { listValid, wrapperProblem } from "../../src/panels/denialsModel";
import { summaryProblem } from "../../src/panels/guardrailsModel";
import { RORORID_TEXTS, checksBlock, inventoryValid } from "../../src/panels/rororidModel";
import { echoesConnection } from "../../src/panels/rules";
import { USAGE_TEXTS, validUsage, type Period } from "../../src/panels/usageModel";
import { health, isObject, type JsonObject, type Status } from "../../src/status/model";

const STANDIN = process.env.HALVENOR_STANDIN ?? "";
const REQUEST_TOOL = process.env.HALVENOR_REQUEST_PROBE ?? "";
// A reply takes milliseconds; this only stops a stand-in that hangs from hanging the test,
// with room for a machine many times over-loaded.
const PROCESS_LIMIT_MS = 30_000;

function missingTools(): string | null {
  const missing = [
    ["HALVENOR_STANDIN", STANDIN, "the stand-in sensor (target halvenor_standin)"],
    ["HALVENOR_REQUEST_PROBE", REQUEST_TOOL, "the console's request tool (target request-probe)"],
  ].filter(([, path]) => {
    try {
      accessSync(path, constants.X_OK);
      return false;
    } catch {
      return true;
    }
  });
  if (missing.length === 0) return null;
  return "missing " + missing.map(([variable, path, what]) => `${what} at ${variable}="${path}"`).join(" and ");
}

const mustRun = process.env.CI === "true";
const missing = missingTools();
if (missing !== null && !mustRun) console.warn(`Skipping the stand-in's replies: ${missing}.`);

type Request = Record<string, unknown> & { action: string };

// One simulated device: the stand-in's state lives in a folder of its own, removed when the
// device's cases end.
class Device {
  readonly dir = mkdtempSync(join(tmpdir(), "standin-replies-"));
  private readonly env = { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: this.dir, XDG_DATA_HOME: this.dir };

  // The sensor payload the console makes of a page request.
  private payload(request: Request): string {
    const run = spawnSync(REQUEST_TOOL, [], {
      input: JSON.stringify({ request }),
      encoding: "utf8",
      timeout: PROCESS_LIMIT_MS,
      killSignal: "SIGKILL",
    });
    const line = run.stdout.trimEnd();
    expect(line.startsWith("ok "), `the console refuses ${JSON.stringify(request)}: ${line}${run.stderr}`).toBe(true);
    return line.slice(3);
  }

  // The reply's data, as the console hands it to the page.
  ask(request: Request): JsonObject {
    const payload = this.payload(request);
    const run = spawnSync(STANDIN, ["desktop-bridge"], {
      input: payload + "\n",
      env: this.env,
      encoding: "utf8",
      timeout: PROCESS_LIMIT_MS,
      killSignal: "SIGKILL",
    });
    const where = `${payload} -> ${run.stdout}${run.stderr}`;
    expect(run.status, where).toBe(0);
    const reply = JSON.parse(run.stdout) as JsonObject;
    expect(reply.ok, where).toBe(true);
    expect(isObject(reply.data), where).toBe(true);
    return reply.data as JsonObject;
  }

  // Usage goes to one long-lived helper: one reply line per request line, each an object
  // with "ok" true and an object "data".
  usage(periods: Period[]): JsonObject[] {
    const lines = periods.map((days) => this.payload({ action: "usage.summary", days }) + "\n");
    const run = spawnSync(STANDIN, ["desktop-usage"], {
      input: lines.join(""),
      env: this.env,
      encoding: "utf8",
      timeout: PROCESS_LIMIT_MS,
      killSignal: "SIGKILL",
    });
    expect(run.status, run.stderr).toBe(0);
    const replies = run.stdout.split("\n");
    expect(replies.pop(), "every reply ends with a line feed").toBe("");
    expect(replies).toHaveLength(periods.length);
    return replies.map((line) => {
      const reply = JSON.parse(line) as JsonObject;
      expect(reply.ok === true && isObject(reply.data), line).toBe(true);
      return reply.data as JsonObject;
    });
  }

  remove() {
    rmSync(this.dir, { recursive: true, force: true });
  }
}

const setupContext = () => ({ now: Date.now(), setupError: "", settingsOpen: false, connectGraceUntil: 0, firstSilentAt: null });

// The Google sign-in as the page walks it: start, poll until approved, connect.
function googleSignIn(d: Device) {
  const start = d.ask({ action: "google.start" });
  expect(start.status).toBe("pending");
  expect(String(start.verification_uri)).toMatch(/^https:\/\//);
  for (let poll = 0; ; poll++) {
    const answer = d.ask({ action: "google.poll" }).status;
    expect(["approved", "expired", "pending"], GOOGLE_TEXTS.verifyFailed).toContain(answer);
    if (answer === "approved") break;
    expect(answer).toBe("pending");
    expect(poll, "the sign-in is approved after a few polls").toBeLessThan(10);
  }
  expect(isObject(d.ask({ action: "google.connect" }).google_account), GOOGLE_TEXTS.connectFailed).toBe(true);
}

// The local runtime set-up as the page's view runs it, step by step from its own table.
function localRuntime(d: Device) {
  let runtime = readRuntime(d.ask({ action: "local-runtime.check" }));
  if (!runtime.dockerReady) {
    expect(dockerActionPossible(runtime)).toBe(true);
    runtime = readRuntime(d.ask({ action: "local-runtime.docker-setup" }));
    expect(runtime.dockerReady).toBe(true);
  }
  expect(needsSignIn(runtime)).toBe(false);
  for (const step of stepsFor(runtime)) {
    const reply = d.ask(step.action === "local-runtime.connect" ? { action: step.action, password: "" } : { action: step.action });
    if (step.action === "setup") expect(setupIncomplete(reply), JSON.stringify(reply)).toBe(false);
  }
  expect(readRuntime(d.ask({ action: "local-runtime.check" })).connected).toBe(true);
  const signIn = readCredentials(d.ask({ action: "local-runtime.credentials" }));
  expect(signIn.email !== "" && signIn.password !== "").toBe(true);
}

function enroll(d: Device) {
  const link = "https://acme.example.test/enroll?token=t0k3n";
  const preview = previewFacts(d.ask({ action: "enrollment.preview", link, generation: 0 }));
  expect(preview).not.toBeNull();
  d.ask({ action: "enrollment.connect", link, tenant_id: preview!.tenantId });
}

interface Mode {
  name: string;
  connect: (d: Device) => void;
  connectionMode: string;
  // The inventory is kept on the device (personal connections) rather than reviewed by an
  // organization.
  local: boolean;
  alerts: boolean;
}

const MODES: Mode[] = [
  { name: "free", connect: (d) => d.ask({ action: "free.connect" }), connectionMode: "free", local: true, alerts: false },
  {
    name: "free with a Google account",
    connect: (d) => {
      d.ask({ action: "free.connect" });
      googleSignIn(d);
    },
    connectionMode: "free",
    local: true,
    alerts: false,
  },
  { name: "API key", connect: (d) => d.ask({ action: "api-key.connect", api_key: "hv-test-0123456789" }), connectionMode: "api_key", local: true, alerts: false },
  {
    name: "API key with a Google account",
    connect: (d) => {
      d.ask({ action: "api-key.connect", api_key: "hv-test-0123456789" });
      googleSignIn(d);
    },
    connectionMode: "api_key",
    local: true,
    alerts: false,
  },
  { name: "organization", connect: enroll, connectionMode: "organization", local: false, alerts: true },
  { name: "local runtime", connect: localRuntime, connectionMode: "organization", local: false, alerts: true },
];

const PERIODS: Period[] = [1, 30];

function checkUsage(d: Device) {
  d.usage(PERIODS).forEach((reply, i) => expect(validUsage(reply, PERIODS[i]), `${PERIODS[i]} days: ${USAGE_TEXTS.invalid}`).toBe(true));
}

function checkGuardrails(d: Device, status: Status) {
  for (const days of PERIODS) {
    const summary = d.ask({ action: "guardrails.summary", days });
    expect(summaryProblem(summary, days, status), `${days} days`).toBeNull();
    const origin = { days, until: String(summary.until), sensor_id: String(status.sensor_id), server_url: String(status.server_url) };
    for (const decision of [undefined, "ask"]) {
      const request: Request = { action: "guardrails.denials", days, until: origin.until, cursor: "" };
      if (decision) request.decision = decision;
      const list = d.ask(request);
      expect(wrapperProblem(list, origin), `${days} days, ${decision ?? "deny"}`).toBeNull();
      expect(listValid(list), `${days} days, ${decision ?? "deny"}`).toBe(true);
    }
  }
}

function readInventory(d: Device, status: Status): JsonObject {
  const reply = d.ask({ action: "rororid.summary" });
  // The identity rule the panel applies before anything else.
  const matches = echoesConnection(reply, status) && typeof reply.scope === "string" && reply.scope !== "";
  expect(matches, RORORID_TEXTS.mismatch).toBe(true);
  expect(reply.supported === true && inventoryValid(reply), RORORID_TEXTS.invalid).toBe(true);
  return reply;
}

function checkInventory(d: Device, status: Status, local: boolean) {
  const reply = readInventory(d, status);
  expect(reply.source === "local").toBe(local);
  if (!local) return;
  const block = checksBlock(reply.assessments);
  expect(block !== null && block.billing !== null && block.usage !== null, JSON.stringify(reply.assessments)).toBe(true);
  // The button asks for the opposite state; the reply must confirm it for the same scope.
  const wanted = !block!.enabled;
  const saved = d.ask({ action: "rororid.configure", automatic: wanted, scope: reply.scope });
  expect(saved.scope === reply.scope && saved.enabled === wanted, RORORID_TEXTS.confirmFailed).toBe(true);
  expect(checksBlock(readInventory(d, status).assessments)?.enabled).toBe(wanted);
}

function checkAlerts(d: Device, status: Status, supported: boolean) {
  const list = readList(d.ask({ action: "alerts.list" }), alertsKey(status), []);
  if (!supported) {
    expect(list.kind).toBe("unsupported");
    return;
  }
  expect(list.kind).toBe("items");
  if (list.kind !== "items") return;
  const active = list.alerts.filter((a) => isActive(a, Date.now()));
  expect(active.length).toBeGreaterThan(0);
  const ids = active.map((a) => a.id);
  const received = d.ask({ action: "alerts.received", ids, scope: list.scope });
  expect((received.items as JsonObject[]).map((i) => i.alert_id)).toEqual(ids);
  const acknowledged = d.ask({ action: "alerts.acknowledge", id: ids[0], scope: list.scope });
  expect(confirmedAcknowledgement(acknowledged, ids[0])).not.toBeNull();
}

const skipped = missing !== null && !mustRun;

describe.skipIf(skipped)("the stand-in sensor's replies to the page", () => {
  beforeAll(() => {
    if (missing !== null) throw new Error(`${missing} (under CI=true every test must run)`);
  });

  test("a device not connected yet shows the welcome choices", () => {
    const d = new Device();
    try {
      expect(health(d.ask({ action: "status" }), setupContext(), null).title).toBe("Welcome to Halvenor");
      expect(dockerActionPossible(readRuntime(d.ask({ action: "local-runtime.check" })))).toBe(true);
    } finally {
      d.remove();
    }
  });

  // One device per kind of connection, connected and set up as the page does it; each panel
  // is its own case, so that every panel that would not show its data is named.
  describe.each(MODES)("$name", (mode) => {
    let d: Device;
    let status: Status;
    beforeAll(() => {
      d = new Device();
      mode.connect(d);
      const setup = d.ask({ action: "setup" });
      expect(setupIncomplete(setup), JSON.stringify(setup)).toBe(false);
      status = d.ask({ action: "status" });
    });
    afterAll(() => d?.remove());

    test("status: connected, cloud protection active", () => {
      expect(status.connection_mode).toBe(mode.connectionMode);
      const verdict = health(status, setupContext(), null);
      expect([verdict.title, verdict.tone], verdict.description).toEqual(["Sensor connected", "online"]);
      expect(cloudNotice(status, false, Date.now())).toBeNull();
    });
    test("credits", () => {
      expect(readCredits(d.ask({ action: "credits.summary" }), status, Date.now()).kind, CREDIT_TEXTS.unavailable).toBe("figures");
    });
    test("usage", () => checkUsage(d));
    test("guardrails and their checks", () => checkGuardrails(d, status));
    test("rororid", () => checkInventory(d, status, mode.local));
    test("alerts", () => checkAlerts(d, status, mode.alerts));
  });
});
