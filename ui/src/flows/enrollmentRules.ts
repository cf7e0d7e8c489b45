// The enrollment form's pure rules: the link's origin, the preview generation check and the
// CA certificate file checks. No DOM here, so each rule is tested on its own.

export const ENROLLMENT_TEXTS = {
  linkHint: "Use the enrollment link from your administrator.",
  checking: "Checking enrollment link…",
  certificateHint: "Paste your link first. PEM files only, up to 32 KiB.",
  resetFailed: "Could not reset the enrollment preview. Edit the link to try again.",
  needsHttps: "Paste an HTTPS enrollment link before choosing its certificate.",
  badSize: "Choose a PEM certificate file of at most 32 KiB.",
  notAscii: "Choose an ASCII PEM certificate file.",
  chooseValid: "Choose a valid certificate or edit the enrollment link to try again.",
  googleNotStarted:
    "Free setup completed, but Google sign-in could not start. When the sensor is available, open sensor status and select Sign in with Google to finish.",
} as const;

export const PREVIEW_UNREADABLE = "The sensor returned an enrollment preview that could not be read.";
export const CERTIFICATE_MAX_BYTES = 32 * 1024;
export const PREVIEW_DEBOUNCE_MS = 300;

// Scheme, host and port of the trimmed link, or "" when it does not parse. Schemes without
// a host give the text "null", which no certificate could be chosen for either.
export function linkOrigin(link: string): string {
  const trimmed = link.trim();
  if (trimmed === "") return "";
  try {
    const origin = new URL(trimmed).origin;
    return origin === "null" ? "" : origin;
  } catch {
    return "";
  }
}

// The native preview generation from an invalidation reply, or null when it is not a safe,
// non-negative integer.
export function previewGenerationOf(reply: unknown): number | null {
  if (typeof reply !== "object" || reply === null || Array.isArray(reply)) return null;
  const generation = (reply as Record<string, unknown>).generation;
  return typeof generation === "number" && Number.isSafeInteger(generation) && generation >= 0 ? generation : null;
}

// The checks made before a file is read: an HTTPS link and a size within the limit.
export function certificateFileProblem(origin: string, size: number): string | null {
  if (!origin.startsWith("https://")) return ENROLLMENT_TEXTS.needsHttps;
  if (size < 1 || size > CERTIFICATE_MAX_BYTES) return ENROLLMENT_TEXTS.badSize;
  return null;
}

// The check made on the file's text: only ASCII characters.
export function certificateTextProblem(text: string): string | null {
  for (let i = 0; i < text.length; i++) if (text.charCodeAt(i) > 0x7f) return ENROLLMENT_TEXTS.notAscii;
  return null;
}

// "Expires <date>." in the user's locale; a value that is no date-time is named as unknown.
export function expiryText(expiresAt: unknown, locale?: string): string {
  const date = typeof expiresAt === "string" ? new Date(expiresAt) : new Date(NaN);
  if (Number.isNaN(date.getTime())) return "Expiry unknown.";
  return "Expires " + date.toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" }) + ".";
}

export interface PreviewFacts {
  tenantId: string;
  tenantName: unknown;
  serverUrl: unknown;
  expiresAt: unknown;
}

// What the page reads of a preview reply; null when the tenant's id is missing, since the
// connect request could not name the organization.
export function previewFacts(reply: unknown): PreviewFacts | null {
  if (typeof reply !== "object" || reply === null || Array.isArray(reply)) return null;
  const r = reply as Record<string, unknown>;
  const tenant = typeof r.tenant === "object" && r.tenant !== null && !Array.isArray(r.tenant) ? (r.tenant as Record<string, unknown>) : {};
  if (typeof tenant.id !== "string") return null;
  return { tenantId: tenant.id, tenantName: tenant.name, serverUrl: r.server_url, expiresAt: r.expires_at };
}
