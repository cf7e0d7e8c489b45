import { describe, expect, test } from "vitest";
import { simulationView, withRefusal } from "../../src/flows/simulation";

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

describe("a status read after a refused start or stop", () => {
  const startRefused = { before: "stopped", state: "error", error: "Refused." };
  const stopRefused = { before: "running", state: "running", error: "Did not stop." };
  test.each([
    ["no refusal: the read as it came", { state: "stopped" }, null, { state: "stopped" }],
    ["still stopped: the refusal stays", { state: "stopped", configured: true }, startRefused, { state: "error", error: "Refused.", configured: true }],
    ["a read without a state counts as stopped", {}, startRefused, { state: "error", error: "Refused." }],
    ["started meanwhile: the read wins", { state: "running" }, startRefused, { state: "running" }],
    ["still running: new counts, the refusal stays", { state: "running", records_sent: 9 }, stopRefused, { state: "running", records_sent: 9, error: "Did not stop." }],
    ["stopped meanwhile: the read wins", { state: "stopped" }, stopRefused, { state: "stopped" }],
  ])("%s", (_name, reply, refusal, expected) => {
    expect(withRefusal(reply, refusal)).toEqual(expected);
  });
});
