import { describe, expect, test } from "vitest";
import { actionRows, checkProblem, gapText, listValid, preview, reviewProblem, wrapperProblem } from "../../src/panels/denialsModel";
import type { JsonObject } from "../../src/status/model";

const origin = { days: 1, until: "2026-12-12T00:00:00Z", sensor_id: "s", server_url: "https://a/" };
const state = { id: "i", label: null, note: null, reviewed_at: null };
const item = { ...state, created_at: "2026-12-12T00:00:00Z", product: "cursor", hook_event: "PreToolUse", mode: "shadow" };

describe("checks replies", () => {
  test("the wrapper wants the service, the device and a scope", () => {
    expect(wrapperProblem({ supported: true, sensor_id: "s", server_url: "https://a", scope: "x" }, origin)).toBeNull();
    expect(wrapperProblem({ supported: false }, origin)).toBe("Inspecting checks requires an updated service.");
    for (const bad of [{ supported: true, sensor_id: "t", server_url: "https://a", scope: "x" }, { supported: true, sensor_id: "s", server_url: "https://a" }]) {
      expect(wrapperProblem(bad, origin)).toBe("Could not load this device’s checks. Reopen checks.");
    }
    expect(wrapperProblem({ supported: true, sensor_id: "s", server_url: "https://a", scope: "x" }, null)).not.toBeNull();
  });

  test("list validation", () => {
    const list = (items: unknown[], cursor: unknown = "") => ({ items, next_cursor: cursor }) as JsonObject;
    expect(listValid(list([item]))).toBe(true);
    const { reviewed_at: _dropped, ...withoutReviewedAt } = item;
    void _dropped;
    expect(listValid(list([withoutReviewedAt]))).toBe(false);
    expect(listValid(list(Array(21).fill(item)))).toBe(false);
    expect(listValid(list([item], 5))).toBe(false);
    expect(listValid(list([{ ...item, label: "approved" }]))).toBe(false);
  });

  test("opened checks and review confirmations under review version 1", () => {
    const check = { ...state, scope: "sc", actions: [], reason: "", review_version: 1, review_revision: 0, evidence_sha256: "f".repeat(64), evidence: { gaps: [] } } as JsonObject;
    expect(checkProblem(check, "i", "sc", 1)).toBeNull();
    expect(checkProblem({ ...check, evidence_sha256: "F".repeat(64) }, "i", "sc", 1)).toBe("Invalid review context. Reopen the check.");
    expect(checkProblem({ ...check, evidence_sha256: "F" }, "i", "sc", 0)).toBeNull();
    expect(checkProblem(check, "other", "sc", 1)).toBe("Invalid check details.");
    const reply = { ...state, scope: "sc", label: "false_positive", review_version: 1, review_revision: 1 };
    expect(reviewProblem(reply, "i", "sc", 1)).toBeNull();
    expect(reviewProblem({ ...reply, review_revision: 0 }, "i", "sc", 1)).toBe("Could not confirm the saved revision. Reopen the check.");
    expect(reviewProblem({ ...reply, label: null }, "i", "sc", 1)).toBe("Could not confirm the report. Reopen the check.");
  });

  test("request texts", () => {
    expect(preview([], "deny")).toBe("Request content was not captured.");
    expect(preview([], "ask")).toBe("Request content was not retained.");
    expect(preview([{ tool: { input: { a: 1 } } }], "deny")).toBe('{\n  "a": 1\n}');
    expect(gapText("content_redacted")).toBe("Some captured content was redacted.");
    expect(gapText("constructor")).toBe("Additional evidence is unavailable.");
  });
});

// Rows of one action's full request as [label, value, set in the text font].
describe("full request rows", () => {
  const rows = (action: unknown) => actionRows(action).map((r) => [r.label, r.value, r.prose]);
  test.each([
    ["prompt, error and capture note", { text: { kind: "prompt", text: "hi" }, tool: { is_error: true }, truncated: true }, [["Prompt", "hi", true], ["Result", "Error", true], ["Capture note", "The captured content was shortened.", true]]],
    ["response and other text", { text: { kind: "response", text: "ok" } }, [["Response", "ok", true]]],
    ["text that is not a string stays JSON", { text: { kind: "note", text: { a: 1 } } }, [["Text", '{\n  "a": 1\n}', false]]],
    ["command and its paths", { command: { text: "ls -l", cwd: "/tmp", exit_code: 2 } }, [["Command", "ls -l", false], ["Working directory", "/tmp", false], ["Exit code", "2", false]]],
    ["tool with JSON input", { tool: { name: "Bash", input: { cmd: "ls" } } }, [["Tool", "Bash", false], ["Input", '{\n  "cmd": "ls"\n}', false]]],
    ["file and network", { file: { path: "/etc/hosts", op: "write" }, network: { url: "https://x.example/", host: "x.example" } }, [["File", "/etc/hosts", false], ["Operation", "write", false], ["URL", "https://x.example/", false], ["Host", "x.example", false]]],
    ["an unknown action as JSON", { other: true }, [["Request", '{\n  "other": true\n}', false]]],
    ["nothing retained", {}, [["Request", "No request content was retained.", true]]],
  ])("%s", (_name, action, expected) => {
    expect(rows(action)).toEqual(expected);
  });
});
