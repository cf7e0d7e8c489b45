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
    // Each file still runs in a worker and a module graph of its own; a worker thread is
    // cheaper to start than a child process. The tests use no process-wide state (working
    // folder, environment, time zone), which threads would share. Beside busy loops on two
    // processors and two disk writers this took a fifth off the run (33 and 49 s against
    // 43 and 60 s, each pair run side by side).
    pool: "threads",
    // Timers, Date and performance as Vitest fakes them by default, but not process.hrtime:
    // node 18 computes the real performance.now() from it, so faking it freezes the runner's
    // own clock and every fake-timer test there ends in a time-out.
    fakeTimers: {
      toFake: [
        "setTimeout",
        "clearTimeout",
        "setInterval",
        "clearInterval",
        "setImmediate",
        "clearImmediate",
        "Date",
        "performance",
      ],
    },
  },
});
