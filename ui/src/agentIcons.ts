// The page's own copy of the agent icon catalogue (the same map is served as
// /agent-icons/index.js). The lookup is exact: no trimming, no case folding, no prefixes.
export const AGENT_ICONS: ReadonlyMap<string, string> = new Map([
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

export function agentIcon(product: unknown): string | undefined {
  const file = typeof product === "string" ? AGENT_ICONS.get(product) : undefined;
  return file === undefined ? undefined : "/agent-icons/" + file;
}

// An agent image beside a visible name: empty alternative text, scaled into its slot. The
// Codex image can be asked to sit on its black square.
export function agentImage(product: unknown, codexMark = false): HTMLImageElement | null {
  const src = agentIcon(product);
  if (src === undefined) return null;
  const img = document.createElement("img");
  // Panels build their rows while still hidden; a lazy image is fetched and decoded only when
  // it is about to be seen, so a hidden panel costs no requests at start.
  img.loading = "lazy";
  img.src = src;
  img.alt = "";
  img.className = "agent-image";
  if (codexMark && src.endsWith("/codex.png")) img.classList.add("codex-mark");
  return img;
}
