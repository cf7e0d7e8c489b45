// The page's file layout: the paths the console embeds, with the content-hash names
// of the script, the style sheet and the fonts matched by pattern.
import { readdirSync } from "node:fs";
import { join, relative } from "node:path";

export const layout = [
  /^index\.html$/,
  /^assets\/index-[A-Za-z0-9_-]+\.js$/,
  /^assets\/index-[A-Za-z0-9_-]+\.css$/,
  /^assets\/Geist-Variable-[A-Za-z0-9_-]+\.woff2$/,
  /^assets\/GeistMono-Variable-[A-Za-z0-9_-]+\.woff2$/,
  /^icon\.svg$/,
  /^licenses\/Geist-OFL\.txt$/,
  /^agent-icons\/index\.js$/,
  /^agent-icons\/README\.md$/,
  /^agent-icons\/codex\.png$/,
  /^agent-icons\/claude-code\.png$/,
  /^agent-icons\/gemini-cli\.png$/,
  /^agent-icons\/github-copilot\.png$/,
  /^agent-icons\/cursor\.png$/,
  /^agent-icons\/antigravity\.svg$/,
  /^agent-icons\/opencode\.png$/,
  /^agent-icons\/hermes\.png$/,
  /^agent-icons\/aider\.png$/,
  /^agent-icons\/windsurf\.svg$/,
  /^agent-icons\/workbuddy\.svg$/,
  /^agent-icons\/opencode\.LICENSE$/,
  /^agent-icons\/hermes\.LICENSE$/,
  /^agent-icons\/aider\.LICENSE$/,
];

export function listFiles(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out.push(relative(dir, p).split("\\").join("/"));
    }
  };
  walk(dir);
  return out.sort();
}

// Every pattern matched by exactly one file and every file by a pattern.
export function expectedLayout(files) {
  const problems = [];
  for (const pattern of layout) {
    const hits = files.filter((f) => pattern.test(f));
    if (hits.length !== 1) problems.push(`${pattern}: ${hits.length} files`);
  }
  for (const f of files) if (!layout.some((p) => p.test(f))) problems.push(`unexpected file ${f}`);
  return problems;
}
