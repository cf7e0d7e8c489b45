import { describe, expect, test } from "vitest";
import { failureReason, hookEventName, policyLine, stateLabel, summaryProblem } from "../../src/panels/guardrailsModel";

const status = { sensor_id: "s1", server_url: "https://a.example" };
const zero = { completed: 0, allow: 0, warn: 0, ask: 0, deny: 0, unavailable: 0, pending: 0 };
const shadow = { completed: 4, allow: 1, warn: 1, ask: 1, deny: 1, unavailable: 2, pending: 1 };
const evaluated = { id: "1", product: "cursor", hook_event: "PreToolUse", created_at: "2026-12-01T00:00:00Z", mode: "enforce", status: "evaluated", evaluated_decision: "deny", returned_decision: "deny" };

function reply(overrides: Record<string, unknown> = {}) {
  return {
    supported: true,
    days: 1,
    sensor_id: "s1",
    server_url: "https://a.example/",
    mode: "enforce",
    since: "2026-12-01T00:00:00Z",
    until: "2026-12-02T00:00:00Z",
    summary: shadow,
    by_mode: { shadow, enforce: zero },
    by_agent: [],
    recent: [evaluated],
    ...overrides,
  };
}

describe("guardrail summary checks", () => {
  test("good replies pass, one trailing slash aside", () => {
    expect(summaryProblem(reply(), 1, status)).toBeNull();
    expect(summaryProblem(reply({ server_url: "https://a.example" }), 1, { ...status, server_url: "https://a.example/" })).toBeNull();
  });

  test("each broken rule refuses the reply", () => {
    const invalid = "Guardrail activity is unavailable. Try again shortly.";
    const cases: Array<[string, Record<string, unknown>, number?]> = [
      ["counters that do not add up", { summary: { ...shadow, completed: 5 }, by_mode: { shadow: { ...shadow, completed: 5 }, enforce: zero } }],
      ["summary unequal to shadow plus enforce", { summary: { ...shadow, pending: 2 } }],
      ["negative counter", { summary: { ...zero, pending: -1 }, by_mode: { shadow: { ...zero, pending: -1 }, enforce: zero } }],
      ["evaluated without a returned decision", { recent: [{ ...evaluated, returned_decision: null }] }],
      ["pending with a decision", { recent: [{ ...evaluated, status: "pending", returned_decision: null }] }],
      ["21 recent checks", { recent: Array(21).fill(evaluated) }],
      ["unknown mode", { mode: "audit" }],
      ["unparseable until", { until: "soon" }],
      ["another sensor", { sensor_id: "s2" }],
      ["another period", {}, 30],
      ["by_agent without a time", { by_agent: [{ product: "cursor" }] }],
    ];
    for (const [name, overrides, days] of cases) expect(summaryProblem(reply(overrides), days ?? 1, status), name).toBe(invalid);
    expect(summaryProblem({ supported: false }, 1, status)).toBe(
      "Activity requires an updated organization server. Agent setup is available below.",
    );
  });
});

describe("agent wording", () => {
  test("state label takes the first matching flag", () => {
    const cases: Array<[unknown, string]> = [
      [undefined, "Status unavailable"],
      [{ opted_out: true, installed: true }, "Guardrails off"],
      [{ approval_pending: true, disabled: true }, "Approval needed"],
      [{ disabled: true, installed: true }, "Disabled in agent"],
      [{ installed: true, current: false }, "Needs repair"],
      [{ partial: true }, "Needs repair"],
      [{ installed: true, current: true }, "Installed · On"],
      [{ available: true }, "Not installed"],
      [{}, "Agent not detected"],
    ];
    for (const [state, label] of cases) expect(stateLabel(state)).toBe(label);
  });

  test("hook events, failure reasons and the policy line", () => {
    expect(hookEventName("PostToolUse", "claude")).toBe("Bash results");
    expect(hookEventName("PostToolUse", "codex")).toBe("Tool results");
    expect(hookEventName("Stop", "codex")).toBe("Stop");
    expect(failureReason("rate_limited")).toBe("The service rate limit was reached.");
    expect(failureReason("toString")).toBe("Reason not recorded.");
    expect(failureReason(null)).toBe("Reason not recorded.");
    expect(policyLine(null, "api_key")).toBe("API key · Actions continue");
    expect(policyLine({ mode: "enforce" }, "free")).toBe("Local rules");
    expect(policyLine({ mode: "enforce" }, "organization")).toBe("Organization policy");
  });
});
