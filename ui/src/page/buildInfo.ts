// "Ver. <version>" in the footer, with the build time and commit as its tooltip.
import { TEXTS } from "../texts";

export function buildInfoTooltip(builtAt: string, commit: string, locale?: string, timeZone?: string): string {
  const at = new Date(builtAt);
  let when = builtAt;
  if (builtAt !== "" && Number.isFinite(at.getTime())) {
    const date = at.toLocaleDateString(locale, { dateStyle: "medium", timeZone });
    const time = at.toLocaleTimeString(locale, { timeStyle: "long", timeZone });
    when = `${date}, ${time}`;
  }
  return `${TEXTS.builtPrefix}${when}, ${TEXTS.commitPrefix}${commit}`;
}

export function renderBuildInfo(node: HTMLElement | null, version: string, builtAt: string, commit: string) {
  if (!node) return;
  node.textContent = TEXTS.buildPrefix + version;
  node.title = buildInfoTooltip(builtAt, commit);
}
