import { describe, expect, test } from "vitest";
import { ReadGate, connectionKey, creditMillionths, echoesConnection, money } from "../../src/panels/rules";
import {
  chartScale,
  embeddedPeriod,
  groupByApplication,
  messageFor,
  modelName,
  pointCost,
  tokenSummary,
  tokenText,
  unpricedSentence,
  validUsage,
} from "../../src/panels/usageModel";

describe("shared panel rules", () => {
  test("credit amounts are exact millionths with the allowed shapes only", () => {
    const cases: Array<[unknown, number | null]> = [
      ["0.5", 500_000],
      ["0", 0],
      ["10.000001", 10_000_001],
      ["9007199254.740991", 9_007_199_254_740_991],
      ["9007199254.740992", null],
      ["9999999999.999999", null],
      ["01", null],
      [".5", null],
      ["1.", null],
      ["-1", null],
      ["1.1234567", null],
      ["12345678901", null],
      [" 1", null],
      [1, null],
    ];
    for (const [value, expected] of cases) expect(creditMillionths(value), String(value)).toBe(expected);
  });

  test("money is en-US dollars with cents, unknown is N/A", () => {
    expect(money(1234.5)).toBe("$1,234.50");
    expect(money(0)).toBe("$0.00");
    expect(money(null)).toBe("N/A");
    expect(money(Number.NaN)).toBe("N/A");
  });

  test("a reply echoes the connection when sensor and server match, one trailing slash aside", () => {
    const status = { sensor_id: "s1", server_url: "https://a.example/" };
    expect(echoesConnection({ sensor_id: "s1", server_url: "https://a.example" }, status)).toBe(true);
    expect(echoesConnection({ sensor_id: "s1", server_url: "https://a.example/" }, status)).toBe(true);
    expect(echoesConnection({ sensor_id: "s1", server_url: "https://a.example//" }, status)).toBe(false);
    expect(echoesConnection({ sensor_id: "s2", server_url: "https://a.example" }, status)).toBe(false);
    expect(echoesConnection({ server_url: "https://a.example" }, status)).toBe(false);
    expect(echoesConnection("text", status)).toBe(false);
  });

  test("the connection key is empty unless an enrolled, enabled connection is shown", () => {
    const base = { enrolled: true, server_url: "https://a", sensor_id: "s" };
    expect(connectionKey(base, ["server_url", "sensor_id"])).toBe("https://a/s");
    expect(connectionKey({ ...base, disabled: true }, ["server_url", "sensor_id"])).toBe("");
    expect(connectionKey({ ...base, desktop_removal: { state: "x" } }, ["server_url", "sensor_id"])).toBe("");
    expect(connectionKey({ ...base, enrolled: false }, ["server_url", "sensor_id"])).toBe("");
    expect(connectionKey(null, ["server_url"])).toBe("");
  });

  test("a read started under an older generation is not current", async () => {
    const gate = new ReadGate();
    let release = () => {};
    const seen: boolean[] = [];
    const flight = gate.run(async (g) => {
      await new Promise<void>((done) => (release = done));
      seen.push(gate.current(g));
    });
    expect(gate.inFlight).not.toBeNull();
    gate.bump();
    release();
    await flight;
    expect(seen).toEqual([false]);
    expect(gate.inFlight).toBeNull();
  });
});

function series(days: 1 | 30, calls: (i: number) => number, cost: (i: number) => number | null) {
  return Array.from({ length: days === 1 ? 25 : 30 }, (_, i) => ({ date: `d${i}`, calls: calls(i), priced_calls: calls(i), cost_usd: cost(i) }));
}

function reply(days: 1 | 30, extra: Record<string, unknown> = {}) {
  return {
    days,
    granularity: days === 1 ? "hour" : "day",
    until: "u",
    series: series(days, () => 1, () => 1),
    summary: { calls: 30, priced_calls: 30, cost_usd: 30, tokens: 0 },
    by_model: [],
    by_reasoning_effort: [],
    ...extra,
  };
}

describe("usage reply rules", () => {
  test("validation needs the period, hourly granularity, the exact point count and the lists", () => {
    expect(validUsage(reply(30), 30)).toBe(true);
    expect(validUsage(reply(1), 1)).toBe(true);
    expect(validUsage(reply(1), 30)).toBe(false);
    expect(validUsage(reply(1, { granularity: "day" }), 1)).toBe(false);
    expect(validUsage(reply(1, { series: series(1, () => 1, () => 1).slice(1) }), 1)).toBe(false);
    expect(validUsage(reply(30, { summary: undefined }), 30)).toBe(false);
    expect(validUsage(reply(30, { by_model: {} }), 30)).toBe(false);
    expect(validUsage(null, 30)).toBe(false);
  });

  test("an embedded other period is used only when valid and ending at the same time", () => {
    expect(embeddedPeriod(reply(30, { periods: { 1: reply(1) } }), 30)).not.toBeNull();
    expect(embeddedPeriod(reply(30, { periods: { 1: reply(1, { until: "v" }) } }), 30)).toBeNull();
    expect(embeddedPeriod(reply(30, { periods: { 1: reply(1, { granularity: "day" }) } }), 30)).toBeNull();
  });

  test("average divides by 24 hourly and by the days since the first call daily; unknown cost leaves no average", () => {
    const daily = reply(30, { series: series(30, (i) => (i < 10 ? 0 : 1), (i) => (i < 10 ? 0 : 2)), summary: { calls: 20, cost_usd: 40 } });
    expect(chartScale(daily)).toMatchObject({ average: 2, peak: 2, scale: 2, peakIndex: 10 });
    const hourly = reply(1, { summary: { calls: 5, cost_usd: 48 } });
    expect(chartScale(hourly).average).toBe(2);
    const unknown = reply(30, { summary: { calls: 5, cost_usd: null } });
    expect(chartScale(unknown)).toMatchObject({ average: null, peak: null, scale: 0 });
    expect(pointCost({ calls: 0, cost_usd: null })).toBe(0);
  });

  test("the message line picks the first matching case", () => {
    const empty = { summary: { calls: 0 }, pending_exports: 0 };
    expect(messageFor({ summary: { calls: 3 }, pending_exports: 0 })).toBe("");
    expect(messageFor({ summary: { calls: 3 }, pending_exports: 2 })).toBe("Recent usage is still processing.");
    expect(messageFor({ ...empty, hook_estimates: { items: [{}] }, source: "local" })).toMatch(/^No reported usage/);
    expect(messageFor({ ...empty, source: "local", history_incomplete: true })).toMatch(/^No usage stored/);
    expect(messageFor({ ...empty, history_incomplete: true })).toMatch(/^No usage available/);
    expect(messageFor(empty)).toBe("No usage yet for this period. Use a connected coding agent to get started.");
  });

  test("tokens split into input and output only when the parts add up", () => {
    expect(tokenSummary({ tokens: 3000, cached_input_tokens: 500, uncached_input_tokens: 1500, output_tokens: 1000 }).parts).toEqual([
      "2 k in",
      "(25% cached)",
      "/ 1 k out",
    ]);
    expect(tokenSummary({ tokens: 100, cached_input_tokens: 0, uncached_input_tokens: 0, output_tokens: 100 }).parts[1]).toBe("(N/A cached)");
    const off = tokenSummary({ tokens: 3001, cached_input_tokens: 500, uncached_input_tokens: 1500, output_tokens: 1000 });
    expect(off.parts).toEqual(["3 k"]);
    expect(off.tooltip).toBe("3,001 total tokens. Input/output breakdown is incomplete for this period.");
    expect(tokenText(1950, "en-US")).toBe("1.95 k");
    expect(tokenText(12_345_678, "en-US")).toBe("12.3 M");
    expect(tokenText(42, "en-US")).toBe("42");
  });

  test("grouping sums known costs, ranks known before unknown and renames models", () => {
    const groups = groupByApplication([
      { application: "codex", model: "m", calls: 1, priced_calls: 1, tokens: 1, cost_usd: 1 },
      { application: "codex", model: "m", calls: 1, priced_calls: 0, tokens: 1, cost_usd: null },
      { application: "gemini", model: "QOR-1", calls: 1, priced_calls: 0, tokens: 1, cost_usd: null },
      { application: "claude_code", model: "x", calls: 1, priced_calls: 1, tokens: 1, cost_usd: 3 },
      { application: "other", model: "x", calls: 1, priced_calls: 1, tokens: 1, cost_usd: 3 },
    ]);
    expect(groups.map((g) => [g.name, g.cost])).toEqual([
      ["Claude Code", 3],
      ["Unknown", 3],
      ["Codex", 1],
      ["Gemini CLI", null],
    ]);
    expect(groups[2].rows).toMatchObject([{ calls: 2, priced_calls: 1 }]);
    expect(groups[3].rows[0].name).toBe("Guardrail-1");
    expect(modelName("a-qor-Qor")).toBe("a-Guardrail-Guardrail");
  });

  test("unpriced sentence counts calls without a cost", () => {
    expect(unpricedSentence({ calls: 5, priced_calls: 5 })).toBe("");
    expect(unpricedSentence({ calls: 5, priced_calls: 4 })).toBe("1 unpriced call excluded.");
    expect(unpricedSentence({ calls: 2000, priced_calls: 0 })).toBe("2,000 unpriced calls excluded.");
  });
});
