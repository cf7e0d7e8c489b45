import { expect, test } from "vitest";
import { simulationView } from "../../src/flows/simulation";

const en = new Intl.NumberFormat("en-US");

test.each([
  ["stopped and not configured", {}, false, { state: "Stopped", action: "Start simulation", actionDisabled: true, destination: "Not configured", counts: "0/100 enrolled · 0 records sent · 0 errors" }],
  ["stopped and configured", { state: "stopped", configured: true, destination: "https://t.example" }, false, { action: "Start simulation", actionDisabled: false, destination: "https://t.example" }],
  ["running", { state: "running", enrolled: 40, records_sent: 12345, errors: 2 }, false, { state: "Running", running: true, action: "Stop simulation", actionDisabled: false, counts: "40/100 enrolled · 12,345 records sent · 2 errors" }],
  ["an action in flight", { state: "starting", configured: true }, true, { state: "Starting…", action: "Stop simulation", actionDisabled: true }],
  ["error with text", { state: "error", error: "Workspace refused." }, false, { state: "Needs attention", error: "Workspace refused.", action: "Start simulation" }],
  ["an unknown state", { state: "paused" }, false, { state: "Status unavailable" }],
])("simulation view: %s", (_name, reply, running, expected) => {
  expect(simulationView(reply, running, en)).toMatchObject(expected);
});
