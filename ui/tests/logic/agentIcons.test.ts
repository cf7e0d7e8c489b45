import { readFileSync } from "node:fs";
import { describe, expect, test } from "vitest";
import { AGENT_ICONS, agentIcon } from "../../src/agentIcons";

describe("agent icons", () => {
  test.each([
    ["codex", "/agent-icons/codex.png"],
    ["codex-cli", "/agent-icons/codex.png"],
    ["claude_code", "/agent-icons/claude-code.png"],
    ["cowork", "/agent-icons/claude-code.png"],
    ["claude-ai", "/agent-icons/claude-code.png"],
    ["windsurf", "/agent-icons/windsurf.svg"],
    ["Codex", undefined],
    ["gemini", undefined],
    [" codex", undefined],
    ["", undefined],
    [null, undefined],
  ])("%j gives %j", (product, expected) => {
    expect(agentIcon(product)).toBe(expected);
  });

  test("the page's copy and the served catalogue hold the same map in the same order", async () => {
    const served = await import(/* @vite-ignore */ new URL("../../static/agent-icons/index.js", import.meta.url).href);
    for (const [id, file] of AGENT_ICONS) expect(served.agentIcon(id)).toBe("/agent-icons/" + file);
    const source = readFileSync(new URL("../../static/agent-icons/index.js", import.meta.url), "utf8");
    const ids = [...source.matchAll(/\["([^"]+)", "[^"]+"\]/g)].map((m) => m[1]);
    expect(ids).toEqual([...AGENT_ICONS.keys()]);
    expect(new Set(AGENT_ICONS.values()).size).toBe(11);
  });
});
