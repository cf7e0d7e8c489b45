// Product ids reported by the sensor (and the page's own aliases) mapped to the bundled
// agent images. The lookup is exact: no trimming, no case folding, no prefixes. The page's
// own script is built from this file too, so the served catalogue and the page cannot differ.
export const AGENT_ICONS = new Map([
  ["codex-cli", "codex.png"],
  ["codex", "codex.png"],
  ["claude-code", "claude-code.png"],
  ["claude_code", "claude-code.png"],
  ["cowork", "claude-code.png"],
  ["claude-ai", "claude-code.png"],
  ["gemini-cli", "gemini-cli.png"],
  ["copilot-cli", "github-copilot.png"],
  ["github-copilot", "github-copilot.png"],
  ["copilot", "github-copilot.png"],
  ["cursor", "cursor.png"],
  ["antigravity", "antigravity.svg"],
  ["opencode", "opencode.png"],
  ["hermes-agent", "hermes.png"],
  ["hermes", "hermes.png"],
  ["aider", "aider.png"],
  ["windsurf", "windsurf.svg"],
  ["workbuddy", "workbuddy.svg"],
]);

export function agentIcon(product) {
  const file = typeof product === "string" ? AGENT_ICONS.get(product) : undefined;
  return file === undefined ? undefined : "/agent-icons/" + file;
}
