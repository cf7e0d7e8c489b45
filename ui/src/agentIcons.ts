// The agent icon catalogue is the one served as /agent-icons/index.js: the page's script is
// built from that same file.
import { agentIcon } from "../static/agent-icons/index.js";

export { AGENT_ICONS, agentIcon } from "../static/agent-icons/index.js";

// Images drawn in one ink (black where shown as an image): the dark scheme turns them light,
// or they would all but vanish on its navy surfaces.
const ONE_INK = new Set(["github-copilot.png", "cursor.png", "opencode.png", "hermes.png", "windsurf.svg"]);
// Images too pale for the light surfaces: under 3:1 on the page, the hover or the selected
// shade (WorkBuddy even on white, about 2:1). The light scheme darkens each just enough:
// WorkBuddy a quarter (class agent-pale), the others less (class agent-soft), so that they
// keep their colours as far as they can.
const PALE = new Map([
  ["workbuddy.svg", "agent-pale"],
  ["claude-code.png", "agent-soft"],
  ["antigravity.svg", "agent-soft"],
]);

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
  const file = src.slice(src.lastIndexOf("/") + 1);
  if (ONE_INK.has(file)) img.classList.add("agent-one-ink");
  const shade = PALE.get(file);
  if (shade !== undefined) img.classList.add(shade);
  return img;
}
