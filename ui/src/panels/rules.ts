// Rules the tab panels share: who a reply belongs to, how money and credits are written, and
// the counter that lets a panel drop replies that arrive after its connection moved on.
import { hasRemoval, isDisabled, isEnrolled, isObject, type Status } from "../status/model";

export const NOT_AVAILABLE = "N/A";

// Server URLs are compared with one trailing "/" removed on both sides, so a server that
// echoes its address with or without the slash is still the same server.
export function trimSlash(url: string): string {
  return url.endsWith("/") ? url.slice(0, -1) : url;
}

export function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

// A connection-scoped reply is taken only when it names the sensor and server shown.
export function echoesConnection(reply: unknown, status: Status | null): boolean {
  if (!isObject(reply) || status === null) return false;
  if (typeof reply.sensor_id !== "string" || typeof reply.server_url !== "string") return false;
  return reply.sensor_id === text(status.sensor_id) && trimSlash(reply.server_url) === trimSlash(text(status.server_url));
}

// Panels read only while an enrolled, running connection is shown.
export function connectionShown(status: Status | null): status is Status {
  return status !== null && isEnrolled(status) && !isDisabled(status) && !hasRemoval(status);
}

// The connection key from the given status fields joined by "/", empty without a shown
// connection.
export function connectionKey(status: Status | null, fields: readonly string[]): string {
  if (!connectionShown(status)) return "";
  return fields.map((f) => text(status[f])).join("/");
}

const MONEY = new Intl.NumberFormat("en-US", { style: "currency", currency: "USD" });

export function money(value: number | null | undefined): string {
  return typeof value === "number" && Number.isFinite(value) ? MONEY.format(value) : NOT_AVAILABLE;
}

const CREDIT_AMOUNT = /^(0|[1-9]\d{0,9})(?:\.(\d{1,6}))?$/;
const MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);

// A credit amount as exact millionths, or null when the text is not a valid amount. The
// arithmetic is done on big integers: ten integer digits times a million does not fit a
// double exactly.
export function creditMillionths(value: unknown): number | null {
  if (typeof value !== "string") return null;
  const m = CREDIT_AMOUNT.exec(value);
  if (!m) return null;
  const total = BigInt(m[1]) * 1_000_000n + BigInt((m[2] ?? "").padEnd(6, "0"));
  return total > MAX_SAFE ? null : Number(total);
}

export function isTimestamp(value: unknown): value is string {
  return typeof value === "string" && value !== "" && !Number.isNaN(Date.parse(value));
}

export function isSafeCount(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

// The generation and the one read in flight. A read takes the generation when it starts;
// its reply is used only while the generation is unchanged.
export class ReadGate {
  generation = 0;
  inFlight: Promise<void> | null = null;

  bump(): number {
    this.generation += 1;
    return this.generation;
  }

  current(generation: number): boolean {
    return generation === this.generation;
  }

  // Runs one read at a time; the read's own body checks `current` before using a reply.
  run(read: (generation: number) => Promise<void>): Promise<void> {
    const generation = this.generation;
    const flight = read(generation).finally(() => {
      if (this.inFlight === flight) this.inFlight = null;
    });
    this.inFlight = flight;
    return flight;
  }
}

// The message of a rejection, or the fallback when it carries none.
export function rejectionText(error: unknown, fallback: string): string {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return message.trim() === "" ? fallback : message;
}
