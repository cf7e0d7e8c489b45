// The proxy entry's pure rules: URL and bypass checks, the request fields and the row summary.

export const PROXY_EXAMPLE_URL = "http://proxy.example.com:8080";
export const PROXY_EXAMPLE_BYPASS = "intranet.example.com, *.example.org";
export const BYPASS_MAX_ENTRIES = 64;

export const PROXY_TEXTS = {
  enterUrl: "Enter a proxy URL.",
  separateCredentials: "Enter the user name and password separately, not in the URL.",
  badUrl: `Enter a URL such as ${PROXY_EXAMPLE_URL}.`,
  badScheme: "Use an http:// or https:// proxy URL.",
  removePath: "Remove the path from the proxy URL.",
  tooManyBypass: "Enter up to 64 bypass entries.",
  enterUsername: "Enter the proxy user name.",
  enterPassword: "Enter the proxy password.",
  direct: "Direct connection",
  through: "Through proxy ",
  needsAttention: "Proxy setting needs attention",
  testing: "Testing connection…",
  saving: "Saving and restarting the sensor…",
  savedPassword: "Saved password",
} as const;

export const badBypassText = (entry: string) => `“${entry}” is not a host name, domain, or IP address.`;

const CREDENTIALS_IN_AUTHORITY = /^[A-Za-z][A-Za-z0-9+.-]*:\/\/[^/?#]*@/;

// The first fault of a proxy URL, or null.
export function proxyUrlProblem(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed === "") return PROXY_TEXTS.enterUrl;
  if (CREDENTIALS_IN_AUTHORITY.test(text)) return PROXY_TEXTS.separateCredentials;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return PROXY_TEXTS.badUrl;
  }
  // Credentials can also arrive in spellings the authority check does not see ("http:u@host"):
  // they are refused like any other URL that cannot be used, so none is ever stored.
  if (url.host === "" || url.username !== "" || url.password !== "") return PROXY_TEXTS.badUrl;
  if (url.protocol !== "http:" && url.protocol !== "https:") return PROXY_TEXTS.badScheme;
  if (url.pathname !== "/" || url.search !== "" || url.hash !== "") return PROXY_TEXTS.removePath;
  return null;
}

// Entries split at whitespace, commas and semicolons, lower-cased, first occurrences kept.
export function normaliseBypass(text: string): string[] {
  const seen = new Set<string>();
  for (const piece of text.split(/[\s,;]+/)) {
    const entry = piece.trim().toLowerCase();
    if (entry !== "") seen.add(entry);
  }
  return [...seen];
}

const LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;
const IPV4_PART = /^(?:[0-9]{1,2}|1[0-9]{2}|2[0-4][0-9]|25[0-5])$/;
const IPV6 = /^\[?[0-9a-f:.]*:[0-9a-f:.]*\]?$/;

function hostOrDomain(entry: string): boolean {
  const rest = entry.startsWith("*.") ? entry.slice(2) : entry.startsWith(".") ? entry.slice(1) : entry;
  if (rest.length < 1 || rest.length > 253) return false;
  return rest.split(".").every((label) => LABEL.test(label));
}

function ipv4(entry: string): boolean {
  const parts = entry.split(".");
  return parts.length === 4 && parts.every((p) => IPV4_PART.test(p));
}

export function validBypassEntry(entry: string): boolean {
  return hostOrDomain(entry) || ipv4(entry) || IPV6.test(entry);
}

export function bypassProblem(entries: string[]): string | null {
  if (entries.length > BYPASS_MAX_ENTRIES) return PROXY_TEXTS.tooManyBypass;
  const bad = entries.find((e) => !validBypassEntry(e));
  return bad === undefined ? null : badBypassText(bad);
}

export interface ProxyForm {
  manual: boolean;
  url: string;
  bypass: string;
  auth: boolean;
  username: string;
  password: string;
}

export interface ProxyState {
  mode?: unknown;
  url?: unknown;
  bypass?: unknown;
  username?: unknown;
  password_saved?: unknown;
  error?: unknown;
}

export type ProxyField = "proxy-url" | "proxy-bypass" | "proxy-username" | "proxy-password";

export type ProxyBuild = { ok: true; fields: Record<string, unknown> } | { ok: false; text: string; field: ProxyField };

// The request fields of a test or save, or the first fault with the field to focus.
export function buildProxyRequest(form: ProxyForm, saved: ProxyState): ProxyBuild {
  if (!form.manual) return { ok: true, fields: { mode: "direct" } };
  const urlProblem = proxyUrlProblem(form.url);
  if (urlProblem) return { ok: false, text: urlProblem, field: "proxy-url" };
  const bypass = normaliseBypass(form.bypass);
  const bypassFault = bypassProblem(bypass);
  if (bypassFault) return { ok: false, text: bypassFault, field: "proxy-bypass" };
  const username = form.auth ? form.username.trim() : "";
  const keepSaved = saved.password_saved === true && saved.username === username;
  if (form.auth && username === "") return { ok: false, text: PROXY_TEXTS.enterUsername, field: "proxy-username" };
  if (form.auth && form.password === "" && !keepSaved) return { ok: false, text: PROXY_TEXTS.enterPassword, field: "proxy-password" };
  const fields: Record<string, unknown> = { mode: "manual", url: form.url.trim(), bypass, username };
  if (username !== "" && form.password !== "") fields.password = form.password;
  return { ok: true, fields };
}

// The status popover row's one line for the status's `network_proxy`.
export function proxySummary(networkProxy: unknown): string {
  if (typeof networkProxy !== "object" || networkProxy === null || Array.isArray(networkProxy)) return PROXY_TEXTS.direct;
  const p = networkProxy as Record<string, unknown>;
  if (p.mode === "invalid") return PROXY_TEXTS.needsAttention;
  if (p.mode !== "manual" || typeof p.url !== "string" || p.url === "") return PROXY_TEXTS.direct;
  try {
    const host = new URL(p.url).host;
    return PROXY_TEXTS.through + (host === "" ? p.url : host);
  } catch {
    return PROXY_TEXTS.through + p.url;
  }
}
