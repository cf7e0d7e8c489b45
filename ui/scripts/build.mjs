// Builds the page into one folder of exactly the files the console embeds.
//
//   node scripts/build.mjs --out DIST_DIR --stage STAGING_DIR
//
// The page constants (build identity and deployment values) come from the JSON file named
// by HALVENOR_PAGE_CONSTANTS. Files copied as they are (mark, icons, licence texts) are
// staged first and handed to Vite as its public folder; the agent images are rendered
// from the icon collection's SVG files here, so the repository holds no binary images.
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { expectedLayout, listFiles } from "./layout.mjs";

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");

function argument(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`missing ${name}`);
  return resolve(process.argv[i + 1]);
}

const outDir = argument("--out");
const stageDir = argument("--stage");
const constantsPath = process.env.HALVENOR_PAGE_CONSTANTS;
if (!constantsPath) throw new Error("HALVENOR_PAGE_CONSTANTS must name the page constants file");
JSON.parse(readFileSync(constantsPath, "utf8")); // fail early on a broken file

const lobe = join(uiDir, "node_modules/@lobehub/icons-static-svg/icons");
const geist = join(uiDir, "node_modules/geist");
const staticDir = join(uiDir, "static");
const pixels = 128; // twice the largest slot an agent image is shown in, for sharp HiDPI

// Debian's tools, by absolute path so that no stand-in on PATH is picked up.
const rsvg = "/usr/bin/rsvg-convert";
const imagemagick = "/usr/bin/convert";

function copy(from, to) {
  mkdirSync(dirname(join(stageDir, to)), { recursive: true });
  copyFileSync(from, join(stageDir, to));
}

function renderPng(svg, to, palette = false) {
  const target = join(stageDir, to);
  mkdirSync(dirname(target), { recursive: true });
  execFileSync(rsvg, ["-w", String(pixels), "-h", String(pixels), "-f", "png", "-o", target, svg]);
  if (palette) execFileSync(imagemagick, [target, "-strip", `PNG8:${target}`]);
  else execFileSync(imagemagick, [target, "-strip", "-define", "png:color-type=6", `PNG32:${target}`]);
}

rmSync(stageDir, { recursive: true, force: true });
mkdirSync(stageDir, { recursive: true });

copy(join(staticDir, "icon.svg"), "icon.svg");
copy(join(geist, "LICENSE.txt"), "licenses/Geist-OFL.txt");
copy(join(staticDir, "agent-icons/index.js"), "agent-icons/index.js");
copy(join(staticDir, "agent-icons/README.md"), "agent-icons/README.md");
copy(join(staticDir, "agent-icons/MIT.LICENSE"), "agent-icons/opencode.LICENSE");
copy(join(staticDir, "agent-icons/MIT.LICENSE"), "agent-icons/hermes.LICENSE");
copy("/usr/share/common-licenses/Apache-2.0", "agent-icons/aider.LICENSE");
copy(join(lobe, "antigravity-color.svg"), "agent-icons/antigravity.svg");
copy(join(lobe, "windsurf.svg"), "agent-icons/windsurf.svg");
copy(join(lobe, "workbuddy-color.svg"), "agent-icons/workbuddy.svg");
renderPng(join(lobe, "codex-color.svg"), "agent-icons/codex.png");
renderPng(join(lobe, "claudecode-color.svg"), "agent-icons/claude-code.png");
renderPng(join(lobe, "geminicli-color.svg"), "agent-icons/gemini-cli.png", true);
renderPng(join(lobe, "githubcopilot.svg"), "agent-icons/github-copilot.png");
renderPng(join(lobe, "cursor.svg"), "agent-icons/cursor.png");
renderPng(join(lobe, "opencode.svg"), "agent-icons/opencode.png");
renderPng(join(lobe, "hermesagent.svg"), "agent-icons/hermes.png");
renderPng(join(staticDir, "agent-icons/aider.svg"), "agent-icons/aider.png");

await build({
  configFile: join(uiDir, "vite.config.ts"),
  root: uiDir,
  publicDir: stageDir,
  logLevel: "warn",
  build: { outDir, emptyOutDir: true },
});

// The console embeds every file of the folder: refuse to hand it anything unexpected.
const files = listFiles(outDir);
const problems = expectedLayout(files);
if (problems.length > 0) {
  console.error(`page build produced an unexpected layout:\n  ${problems.join("\n  ")}`);
  process.exit(1);
}
console.log(`page built: ${files.length} files in ${outDir}`);
