import { describe, expect, test } from "vitest";
import { buildInfoTooltip } from "../../src/page/buildInfo";
import { displayText } from "../../src/page/shell";

describe("page texts", () => {
  const numbers = new Intl.NumberFormat("en-US");
  test.each([
    [0, "0"],
    [1234567, "1,234,567"],
    [null, "N/A"],
    [undefined, "N/A"],
    ["", "N/A"],
    ["Running", "Running"],
    [false, "false"],
  ])("%j is written as %j", (value, expected) => {
    expect(displayText(value, numbers)).toBe(expected);
  });

});

describe("build information", () => {
  test("build time in the locale's medium date and long time, then the commit", () => {
    expect(buildInfoTooltip("2026-11-12T08:46:34+00:00", "6ec31af".padEnd(40, "0"), "en-US", "UTC")).toBe(
      "Built Nov 12, 2026, 8:46:34 AM UTC, commit 6ec31af000000000000000000000000000000000",
    );
  });

  test("an unreadable build time is shown as it is", () => {
    expect(buildInfoTooltip("soon", "abc", "en-US", "UTC")).toBe("Built soon, commit abc");
  });
});
