import { expect, test } from "vitest";
import { progressStage, removalButtons } from "../../src/flows/removalRules";

test.each([
  ["not supported, whatever the status", false, { desktop_removal: { state: "complete" } }, false, { removeShown: false, resumeShown: false, trashShown: false }],
  ["installed", true, { enrolled: true }, false, { removeShown: true, removeLabel: "Uninstall", resumeShown: false, trashShown: false }],
  ["removal needs attention", true, { desktop_removal: { state: "failed" } }, false, { removeShown: true, removeLabel: "Retry uninstall", resumeShown: true, trashShown: false }],
  ["complete", true, { desktop_removal: { state: "complete" } }, false, { removeShown: false, resumeShown: true, trashShown: true, trashLabel: "Move app to Trash" }],
  ["complete, delete ticked", true, { desktop_removal: { state: "complete" } }, true, { trashShown: true, trashLabel: "Delete data and move to Trash" }],
])("removal buttons: %s", (_name, supported, status, ticked, expected) => {
  expect(removalButtons(supported, status, ticked)).toMatchObject(expected);
});

test.each([
  [{ event: "start", stage: "scan" }, "Checking local files…"],
  [{ event: "start", stage: "trash" }, "Local data deleted. Moving Halvenor to Trash…"],
  [{ event: "complete", stage: "scan" }, null],
  [{ event: "start", stage: "unknown" }, null],
  [{ event: "start", stage: "toString" }, null],
  ["start", null],
])("progress message %j moves the stage line to %j", (message, stage) => expect(progressStage(message)).toBe(stage));
