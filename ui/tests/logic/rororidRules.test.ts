import { describe, expect, test } from "vitest";
import { checksBlock, findingsBadge, inventoryValid, matches, resultLine } from "../../src/panels/rororidModel";
import type { JsonObject } from "../../src/status/model";

function asset(id: string, extra: JsonObject = {}): JsonObject {
  return {
    id,
    name: "n",
    kind: "k",
    source: null,
    path: null,
    version: null,
    publisher: null,
    scope: null,
    root_status: null,
    product: null,
    last_seen_at: null,
    attention: false,
    approval_status: "approved",
    assessment_status: "pending",
    metadata: {},
    findings: [],
    findings_truncated: false,
    ...extra,
  };
}

function reply(apps: JsonObject, extra: JsonObject = {}): JsonObject {
  const empty = { items: [], total: 0, truncated: false };
  return {
    supported: true,
    schema_version: 1,
    collected_at: "2026-12-12T10:00:00Z",
    coverage: { status: "complete", sources: [] },
    groups: { apps, components: { items: [asset("x")], total: 1, truncated: false }, skills: empty },
    ...extra,
  };
}

describe("inventory checks", () => {
  test("group sizes, totals, ids and asset fields", () => {
    const items = (n: number) => Array.from({ length: n }, (_, i) => asset(`a${i}`));
    const cases: Array<[string, JsonObject, boolean]> = [
      ["good", { items: items(6), total: 6, truncated: false }, true],
      ["truncated with more", { items: items(6), total: 50, truncated: true }, true],
      ["201 items", { items: items(201), total: 201, truncated: true }, false],
      ["total below count", { items: items(6), total: 5, truncated: true }, false],
      ["untruncated total mismatch", { items: items(6), total: 7, truncated: false }, false],
      ["repeated id", { items: [asset("a"), asset("a")], total: 2, truncated: false }, false],
      ["same id as another group is fine", { items: [asset("x")], total: 1, truncated: false }, true],
      ["11 findings", { items: [asset("a", { findings: Array(11).fill({ title: "t", detail: "d" }) })], total: 1, truncated: false }, false],
      ["bad last_seen_at", { items: [asset("a", { last_seen_at: "yesterday" })], total: 1, truncated: false }, false],
      ["unknown approval", { items: [asset("a", { approval_status: "maybe" })], total: 1, truncated: false }, false],
    ];
    for (const [name, apps, ok] of cases) expect(inventoryValid(reply(apps)), name).toBe(ok);
    const good = { items: [], total: 0, truncated: false };
    expect(inventoryValid(reply(good, { source: "cloud" }))).toBe(false);
    expect(inventoryValid(reply(good, { schema_version: 2 }))).toBe(false);
  });

  test("the checks block keeps itself but drops parts that do not count", () => {
    const billing = { status: "active", available: "1.1234567", reserved: "0", used: "1", resets_at: null, checked_at: "2026-12-12T10:00:00Z" };
    const block = checksBlock({ enabled: true, state: "idle", billing, usage: { credits_charged: "2", credits_reserved: "0", unknown_attempts: 1 } });
    expect(block?.billing).toBeNull();
    expect(block?.usage).not.toBeNull();
    expect(checksBlock({ enabled: true, state: "idle", billing: { ...billing, available: "1.5" } })?.billing).not.toBeNull();
    expect(checksBlock({ enabled: "yes", state: "idle" })).toBeNull();
  });
});

describe("browsing", () => {
  test("search covers the listed fields and the attention box", () => {
    const a = asset("a", { name: "Left-Pad", publisher: "ACME", attention: true });
    expect(matches(a, "  pad ", false)).toBe(true);
    expect(matches(a, "acme", true)).toBe(true);
    expect(matches(a, "zzz", false)).toBe(false);
    expect(matches(asset("b"), "", true)).toBe(false);
  });

  test("result lines, pages and finding badges", () => {
    expect(resultLine(14, 1, false, "components")).toBe("1–6 of 14 components");
    expect(resultLine(14, 3, false, "components")).toBe("13–14 of 14 components");
    expect(resultLine(14, 9, true, "apps")).toBe("13–14 of 14 loaded apps");
    expect(resultLine(0, 1, false, "skills")).toBe("0 skills");
    expect(findingsBadge(asset("a", { findings: [{ title: "t", detail: "d" }] }))).toBe("1 finding");
    expect(findingsBadge(asset("a", { findings: [{ title: "t", detail: "d" }], findings_truncated: true }))).toBe("1+ findings");
  });
});
