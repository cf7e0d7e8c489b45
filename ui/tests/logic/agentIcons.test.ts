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

  test("the page looks icons up in the served catalogue, which holds eleven images", async () => {
    const served = await import(/* @vite-ignore */ new URL("../../static/agent-icons/index.js", import.meta.url).href);
    expect(agentIcon).toBe(served.agentIcon);
    expect(AGENT_ICONS).toBe(served.AGENT_ICONS);
    expect(new Set(AGENT_ICONS.values()).size).toBe(11);
  });
});
