import { describe, expect, test } from "vitest";
import { creditTitle, expiryDelay, readCredits, resetsIn, type CreditFigures } from "../../src/panels/creditsModel";
import type { Status } from "../../src/status/model";

const NOW = Date.UTC(2026, 11, 12, 12, 0, 0);
const iso = (ms: number) => new Date(ms).toISOString();
const freeStatus = { sensor_id: "s", server_url: "https://a/", connection_mode: "free", enrolled: true } as Status;

function freeReply(usage: Record<string, unknown> = {}, extra: Record<string, unknown> = {}) {
  return {
    sensor_id: "s",
    server_url: "https://a",
    plan: "free",
    policy: "google_weekly",
    usage: {
      status: "active",
      checked_at: iso(NOW - 10_000),
      used: "10.5",
      reserved: "0.000001",
      available: "189.499999",
      allowance: "200",
      starts_at: iso(NOW - 86_400_000),
      resets_at: iso(NOW + 49 * 3_600_000),
      ...usage,
    },
    ...extra,
  };
}

describe("credit summary checks", () => {
  test("a reply that adds up exactly is shown", () => {
    const out = readCredits(freeReply(), freeStatus, NOW);
    expect(out.kind).toBe("figures");
  });

  test("each broken rule withholds the figures", () => {
    const cases: Array<[string, unknown, Status?]> = [
      ["one millionth off", freeReply({ available: "189.499998" })],
      ["active with nothing available", freeReply({ available: "0", used: "199.999999" })],
      ["exhausted with credits left", freeReply({ status: "exhausted" })],
      ["checked 31 s ahead", freeReply({ checked_at: iso(NOW + 31_000) })],
      ["checked 181 s ago", freeReply({ checked_at: iso(NOW - 181_000) })],
      ["another sensor", freeReply({}, { sensor_id: "t" })],
      ["paid plan on a free connection", freeReply({}, { plan: "paid", policy: undefined })],
      ["starter trial with a reset", freeReply({}, { policy: "anonymous_trial" })],
      ["past its period", freeReply({ resets_at: iso(NOW - 1000), starts_at: iso(NOW - 100_000_000), checked_at: iso(NOW - 2000) })],
      ["free plan on api key without a Google account", freeReply(), { ...freeStatus, connection_mode: "api_key" }],
    ];
    for (const [name, reply, status] of cases) expect(readCredits(reply, status ?? freeStatus, NOW).kind, name).toBe("invalid");
    const google = { ...freeStatus, connection_mode: "api_key", google_account: { email: "a@b" } } as Status;
    expect(readCredits(freeReply(), google, NOW).kind).toBe("figures");
  });

  test("a reply whose figures fail their checks still gives the plan the section is titled by", () => {
    const starter = (usage: Record<string, unknown>, extra: Record<string, unknown> = {}) => freeReply({ resets_at: null, ...usage }, { policy: "anonymous_trial", ...extra });
    const cases: Array<[string, unknown, string | null]> = [
      ["used as a number", starter({ used: 10.5 }), "Starter credits"],
      ["checked 200 s ago", starter({ checked_at: iso(NOW - 200_000) }), "Starter credits"],
      ["usage not an object", freeReply({}, { usage: "none" }), "200 free credits each week"],
      // Identity and plan come first: a reply that fails them names nothing.
      ["another sensor", starter({ used: 10.5 }, { sensor_id: "t" }), null],
    ];
    for (const [name, reply, title] of cases) {
      const out = readCredits(reply, freeStatus, NOW);
      expect(out.kind, name).toBe("invalid");
      const named = out.kind === "invalid" && out.plan !== undefined ? creditTitle(freeStatus, out.plan, out.policy ?? "") : null;
      expect(named, name).toBe(title);
    }
  });

  test("paid plans start at the first instant of the UTC month", () => {
    const paidStatus = { ...freeStatus, connection_mode: "api_key" } as Status;
    const paid = (starts: number) => ({
      sensor_id: "s",
      server_url: "https://a",
      plan: "paid",
      usage: { status: "active", checked_at: iso(NOW), used: "5", available: "95", starts_at: iso(starts) },
    });
    expect(readCredits(paid(Date.UTC(2026, 11, 1)), paidStatus, NOW).kind).toBe("figures");
    expect(readCredits(paid(Date.UTC(2026, 10, 1)), paidStatus, NOW).kind).toBe("invalid");
  });

  test("credits off and the figures' expiry", () => {
    expect(readCredits({ ...freeReply(), usage: null }, freeStatus, NOW).kind).toBe("disabled");
    const out = readCredits(freeReply({ checked_at: iso(NOW - 170_000) }), freeStatus, NOW);
    expect(out.kind).toBe("figures");
    expect(expiryDelay((out as { figures: CreditFigures }).figures, NOW)).toBe(10_000);
  });

  test("reset wording and titles", () => {
    expect(resetsIn(NOW + 49 * 3_600_000, NOW)).toBe("Resets in 2 days, 1 hour");
    expect(resetsIn(NOW + 30 * 60_000, NOW)).toBe("Resets in less than 1 hour");
    expect(resetsIn(NOW + 24 * 3_600_000, NOW)).toBe("Resets in 1 day");
    expect(creditTitle(freeStatus, "free", "anonymous_trial")).toBe("Starter credits");
    expect(creditTitle({ ...freeStatus, connection_mode: "organization" } as Status, "paid", "")).toBe("Enterprise · Paid");
    expect(creditTitle({ ...freeStatus, connection_mode: "api_key" } as Status, "paid", "")).toBe("Personal · Paid");
  });
});
