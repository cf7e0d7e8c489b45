import { describe, expect, test } from "vitest";
import {
  certificateFileProblem,
  certificateTextProblem,
  ENROLLMENT_TEXTS as T,
  expiryText,
  linkOrigin,
  previewFacts,
  previewGenerationOf,
} from "../../src/flows/enrollmentRules";

describe("enrollment rules", () => {
  test.each([
    ["  https://acme.example:8443/enroll?t=1 ", "https://acme.example:8443"],
    ["http://acme.example/x", "http://acme.example"],
    ["", ""],
    ["not a link", ""],
    ["mailto:a@b.example", ""],
  ])("origin of %j is %j", (link, origin) => expect(linkOrigin(link)).toBe(origin));

  test.each([
    [{ generation: 0 }, 0],
    [{ generation: 7 }, 7],
    [{ generation: 2 ** 53 - 1 }, 2 ** 53 - 1],
    [{ generation: 2 ** 53 }, null],
    [{ generation: -1 }, null],
    [{ generation: 1.5 }, null],
    [{ generation: "3" }, null],
    [null, null],
    [[{ generation: 1 }], null],
  ])("invalidation reply %j gives generation %j", (reply, expected) => expect(previewGenerationOf(reply)).toBe(expected));

  test.each([
    ["", 100, T.needsHttps],
    ["http://acme.example", 100, T.needsHttps],
    ["https://acme.example", 0, T.badSize],
    ["https://acme.example", 32769, T.badSize],
    ["https://acme.example", 32768, null],
    ["https://acme.example", 1, null],
  ])("certificate for %j of %d bytes", (origin, size, problem) => expect(certificateFileProblem(origin, size)).toBe(problem));

  test("certificate text must be ASCII", () => {
    expect(certificateTextProblem("-----BEGIN CERTIFICATE-----\n\x7f")).toBeNull();
    expect(certificateTextProblem("-----BEGIN\u0080")).toBe(T.notAscii);
  });

  test("preview facts need the tenant's id; expiry is formatted or named unknown", () => {
    expect(previewFacts({ tenant: { name: "Acme" }, server_url: "https://a" })).toBeNull();
    expect(previewFacts({ tenant: { id: "t", name: "" }, server_url: "https://a", expires_at: "x" })).toEqual({
      tenantId: "t",
      tenantName: "",
      serverUrl: "https://a",
      expiresAt: "x",
    });
    expect(expiryText("2026-12-20T10:30:00Z", "en-US")).toMatch(/^Expires Dec 20, 2026, \d+:30 [AP]M\.$/);
    expect(expiryText("soon")).toBe("Expiry unknown.");
    expect(expiryText(undefined)).toBe("Expiry unknown.");
  });
});
