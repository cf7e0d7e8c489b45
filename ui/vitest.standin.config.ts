import { tmpdir } from "node:os";
import { join } from "node:path";
import { defineConfig } from "vitest/config";

// The page's checks held against the built stand-in sensor: run by CTest, which names the
// stand-in and the console's request tool in the environment (tests/standin).
export default defineConfig({
  cacheDir: join(tmpdir(), "halvenor-page-vitest"),
  test: {
    include: ["tests/standin/**/*.test.ts"],
    environment: "node",
    // A case, or the connecting of a device before its cases, starts up to some fifty short
    // processes one after another; a loaded machine stretches that, and a hung process is
    // already cut at its own limit.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
