import { describe, expect, test } from "vitest";
import { buildProxyRequest, normaliseBypass, PROXY_TEXTS as T, proxySummary, proxyUrlProblem, validBypassEntry, bypassProblem } from "../../src/flows/proxyRules";

const form = (over = {}) => ({ manual: true, url: "http://proxy.example.com:8080", bypass: "", auth: false, username: "", password: "", ...over });

describe("proxy URL", () => {
  test.each([
    ["   ", T.enterUrl],
    ["http://user:pw@proxy.example.com:8080", T.separateCredentials],
    ["HTTPS://user@proxy.example.com", T.separateCredentials],
    ["http:user@proxy.example.com:8080", T.badUrl],
    ["http:\\\\user:pw@proxy.example.com", T.badUrl],
    ["proxy.example.com:8080", T.badUrl],
    ["not a url", T.badUrl],
    ["socks5://proxy.example.com:1080", T.badScheme],
    ["ftp://proxy.example.com", T.badScheme],
    ["http://proxy.example.com:8080/path", T.removePath],
    ["http://proxy.example.com:8080?x=1", T.removePath],
    ["http://proxy.example.com:8080#top", T.removePath],
    ["http://proxy.example.com:8080", null],
    [" https://proxy.example.com:8443/ ", null],
    ["http://proxy.example.com/path@x", T.removePath],
  ])("%j → %j", (url, problem) => expect(proxyUrlProblem(url)).toBe(problem));
});

describe("bypass list", () => {
  test("splits, lower-cases and keeps the first of repeats in order", () => {
    expect(normaliseBypass("Intranet.Example.com;intranet.example.com  build.example.org,,")).toEqual(["intranet.example.com", "build.example.org"]);
  });

  test.each([
    ["*.example.org", true],
    [".example.org", true],
    ["localhost", true],
    ["10.0.0.255", true],
    ["10.01.0.1", true],
    ["[::1]", true],
    ["fe80::1", true],
    ["-bad.example.com", false],
    ["bad-.example.com", false],
    ["two..dots.example", false],
    ["trailing.dot.", false],
    ["under_score.example", false],
    ["a".repeat(64) + ".example", false],
  ])("%j valid: %j", (entry, valid) => expect(validBypassEntry(entry)).toBe(valid));

  test("at most 64 entries; the first bad entry is named", () => {
    const hosts = (n: number) => Array.from({ length: n }, (_, i) => `h${i}.example`);
    expect(bypassProblem(hosts(64))).toBeNull();
    expect(bypassProblem(hosts(65))).toBe(T.tooManyBypass);
    expect(bypassProblem(["ok.example", "-x", "y_"])).toBe("“-x” is not a host name, domain, or IP address.");
  });
});

describe("request fields", () => {
  test("direct sends the mode only, with no checks", () => {
    expect(buildProxyRequest(form({ manual: false, url: "junk" }), {})).toEqual({ ok: true, fields: { mode: "direct" } });
  });

  test("credentials: a saved password is kept for the same user only; unchecking turns them off", () => {
    const saved = { password_saved: true, username: "ann" };
    expect(buildProxyRequest(form({ auth: true, username: " ann " }), saved)).toEqual({
      ok: true,
      fields: { mode: "manual", url: "http://proxy.example.com:8080", bypass: [], username: "ann" },
    });
    expect(buildProxyRequest(form({ auth: true, username: "bob" }), saved)).toEqual({ ok: false, text: T.enterPassword, field: "proxy-password" });
    expect(buildProxyRequest(form({ auth: true, username: " " }), saved)).toEqual({ ok: false, text: T.enterUsername, field: "proxy-username" });
    expect(buildProxyRequest(form({ auth: true, username: "bob", password: " p w " }), {})).toMatchObject({ ok: true, fields: { username: "bob", password: " p w " } });
    const off = buildProxyRequest(form({ auth: false, username: "ann", password: "secret" }), saved);
    expect(off).toEqual({ ok: true, fields: { mode: "manual", url: "http://proxy.example.com:8080", bypass: [], username: "" } });
  });

  test("the first fault wins in the order URL, bypass, credentials", () => {
    expect(buildProxyRequest(form({ url: "", bypass: "-x", auth: true }), {})).toMatchObject({ field: "proxy-url" });
    expect(buildProxyRequest(form({ bypass: "-x", auth: true }), {})).toMatchObject({ field: "proxy-bypass" });
  });
});

test.each([
  [undefined, "Direct connection"],
  [{ mode: "direct" }, "Direct connection"],
  [{ mode: "manual" }, "Direct connection"],
  [{ mode: "invalid", url: "http://x" }, "Proxy setting needs attention"],
  [{ mode: "manual", url: "http://proxy.example.com:8080" }, "Through proxy proxy.example.com:8080"],
  [{ mode: "manual", url: "http://proxy.example.com:80/" }, "Through proxy proxy.example.com"],
  [{ mode: "manual", url: "garbage" }, "Through proxy garbage"],
])("row summary of %j is %j", (networkProxy, text) => expect(proxySummary(networkProxy)).toBe(text));
