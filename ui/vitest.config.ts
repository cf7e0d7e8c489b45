import { tmpdir } from "node:os";
import { join } from "node:path";
import { defineConfig } from "vitest/config";

// The tests run as an unprivileged user who cannot write to node_modules: keep every cache
// in the temporary folder.
export default defineConfig({
  cacheDir: join(tmpdir(), "halvenor-page-vitest"),
  test: {
    include: ["tests/logic/**/*.test.ts"],
    environment: "node",
  },
});
