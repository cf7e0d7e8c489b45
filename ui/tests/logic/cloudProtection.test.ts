import { describe, expect, test } from "vitest";
import { UNAVAILABLE_DEFAULT, cloudNotice, normalise } from "../../src/panels/cloudProtection";
import type { Status } from "../../src/status/model";

const NOW = 1_800_000_000_000;
const fresh = {
  schema_version: 1,
  state: "active",
  checked_at: NOW / 1000 - 10,
  guardrail_configured: true,
  guardrail_available: true,
  credit_status: "active",
  credits_per_usd: "100",
  reset_at: null,
};
const status = (cp: unknown, extra = {}) =>
  ({ enrolled: true, sensor_id: "s", server_url: "https://a", connection_mode: "organization", cloud_protection: cp, ...extra }) as Status;

describe("cloud protection", () => {
  test("wrong shapes, stale readings and contradicted active states read as unavailable", () => {
    expect(normalise(fresh, NOW)).toBe(fresh);
    const cases: Array<[string, unknown]> = [
      ["extra key", { ...fresh, extra: 1 }],
      ["missing key", { ...fresh, reset_at: undefined }],
      ["wrong rate", { ...fresh, credits_per_usd: 100 }],
      ["200 s old", { ...fresh, checked_at: NOW / 1000 - 200 }],
      ["31 s ahead", { ...fresh, checked_at: NOW / 1000 + 31 }],
      ["active with exhausted credits", { ...fresh, credit_status: "exhausted" }],
      ["active without the guardrail", { ...fresh, guardrail_available: false }],
      ["bad reset date", { ...fresh, reset_at: "later" }],
    ];
    for (const [name, value] of cases) expect(normalise(value, NOW), name).toBe(UNAVAILABLE_DEFAULT);
    const connecting = { ...fresh, state: "connecting", checked_at: null };
    expect(normalise(connecting, NOW)).toBe(connecting);
  });

  test("notice texts by state and connection type", () => {
    expect(cloudNotice(status(fresh), false, NOW)).toBeNull();
    expect(cloudNotice(status(undefined), false, NOW)).toBeNull();
    const connecting = cloudNotice(status({ ...fresh, state: "connecting", checked_at: null }), false, NOW);
    expect(connecting).toMatchObject({
      heading: "Connecting cloud protection",
      text: "Connecting to the cloud protection service. Local rules and collection remain available.",
      warning: false,
    });
    const exhausted = cloudNotice(status({ ...fresh, state: "exhausted", credit_status: "exhausted" }, { connection_mode: "free" }), false, NOW);
    expect(exhausted).toMatchObject({
      heading: "Cloud guardrails inactive",
      text: "Service credits are exhausted or reserved for pending usage. Usage stays on this device. Actions continue.",
      warning: true,
      key: "https://a:s:exhausted",
    });
    expect(cloudNotice(status({ ...fresh, extra: true }), false, NOW)?.text).toBe(
      "Cloud protection is unavailable. Halvenor will reconnect automatically. Local rules and collection remain available.",
    );
  });

  test("a passing unavailability during a tolerated loss is not shown, unless credits are the cause", () => {
    const unavailable = { ...fresh, state: "unavailable", credit_status: null };
    expect(cloudNotice(status(unavailable), true, NOW)).toBeNull();
    expect(cloudNotice(status(unavailable), false, NOW)).not.toBeNull();
    expect(cloudNotice(status({ ...unavailable, credit_status: "unconfigured" }), true, NOW)).not.toBeNull();
    expect(cloudNotice(status(unavailable, { disabled: true }), false, NOW)).toBeNull();
  });
});
