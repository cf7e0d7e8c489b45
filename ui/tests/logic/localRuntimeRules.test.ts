import { describe, expect, test } from "vitest";
import {
  LOCAL_RUNTIME_TEXTS as T,
  needsSignIn,
  readRuntime,
  setupIncomplete,
  stepsFor,
  viewControls,
  viewLayout,
} from "../../src/flows/localRuntimeRules";

const ready = { docker_ready: true, docker_action: "none" };

describe("reading a runtime reply", () => {
  test.each([
    [null, { dockerReady: false, dockerAction: "", existing: false, managed: false, connected: false, message: "" }],
    ["ready", { dockerReady: false, dockerAction: "", existing: false, managed: false, connected: false, message: "" }],
    [
      { docker_ready: "true", docker_action: 1, existing: 1, managed: null, connected: "yes", message: ["x"] },
      { dockerReady: false, dockerAction: "", existing: false, managed: false, connected: false, message: "" },
    ],
    [
      { docker_ready: true, docker_action: "start", existing: true, managed: true, connected: true, message: "m" },
      { dockerReady: true, dockerAction: "start", existing: true, managed: true, connected: true, message: "m" },
    ],
  ])("%j reads as %j", (reply, state) => expect(readRuntime(reply)).toEqual(state));

  test.each([
    [{ ...ready, existing: true }, true],
    [{ ...ready, existing: true, managed: true }, false],
    [{ ...ready, existing: true, connected: true }, false],
    [{ docker_action: "start", existing: true }, false],
    [ready, false],
  ])("sign-in needed for %j: %s", (reply, expected) => expect(needsSignIn(readRuntime(reply))).toBe(expected));

  test.each([
    [{ steps: [{ ok: true }, { ok: true }] }, false],
    [{ steps: [] }, false],
    [{}, false],
    [null, false],
    [{ steps: [{ ok: true }, { ok: false }] }, true],
    // A step that does not say it succeeded did not.
    [{ steps: [{ ok: true }, { step: "hooks.install" }] }, true],
    [{ steps: [{ ok: true }, "done"] }, true],
  ])("set-up reply %j incomplete: %s", (reply, expected) => expect(setupIncomplete(reply)).toBe(expected));

  test("an existing runtime skips preparing and starting", () => {
    expect(stepsFor(readRuntime(ready)).map((s) => s.action)).toEqual(["local-runtime.prepare", "local-runtime.start", "local-runtime.connect", "setup"]);
    expect(stepsFor(readRuntime({ ...ready, existing: true })).map((s) => s.action)).toEqual(["local-runtime.connect", "setup"]);
  });
});

describe("what the view shows and allows", () => {
  // connected, reply (undefined: no reply yet), password field value (null: no field), working
  //   → heading, Docker summary, paragraph, sign-in, credentials, start label, start hidden/disabled, check hidden
  const rows: [string, boolean, unknown, string | null, boolean, Record<string, unknown>][] = [
    ["checking", false, undefined, null, true, { heading: T.setupTitle, docker: T.dockerChecking, dockerParagraph: T.otherParagraph, signIn: false, startLabel: T.retrySetup, startHidden: true, startDisabled: true, checkHidden: true, buttonsDisabled: true }],
    ["failed first check", false, undefined, null, false, { docker: T.dockerChecking, dockerParagraph: T.otherParagraph, startHidden: true, checkHidden: false, buttonsDisabled: false }],
    ["docker missing", false, { docker_action: "install" }, null, false, { docker: T.dockerMissing, dockerParagraph: T.installParagraph, startHidden: false, startDisabled: false, checkHidden: true }],
    ["docker stopped", false, { docker_action: "start" }, null, false, { docker: T.dockerNotReady, dockerParagraph: T.startParagraph, startHidden: false, checkHidden: true }],
    ["docker impossible", false, { docker_action: "none", message: "No Docker." }, null, false, { docker: T.dockerNotReady, dockerParagraph: T.otherParagraph, startHidden: true, startDisabled: true, checkHidden: false }],
    ["ready, no runtime", false, ready, null, false, { heading: T.setupTitle, docker: T.dockerReady, dockerParagraph: null, signIn: false, startLabel: T.retrySetup, startHidden: false, startDisabled: false, checkHidden: false }],
    ["existing, empty password", false, { ...ready, existing: true }, "", false, { heading: T.foundTitle, signIn: true, startLabel: T.connectDevice, startHidden: false, startDisabled: true }],
    ["existing, spaces", false, { ...ready, existing: true }, "   ", false, { signIn: true, startDisabled: true }],
    ["existing, password", false, { ...ready, existing: true }, " pw ", false, { signIn: true, startDisabled: false }],
    ["existing and managed", false, { ...ready, existing: true, managed: true }, null, false, { heading: T.foundTitle, signIn: false, startLabel: T.retrySetup }],
    ["connected, managed", true, { ...ready, existing: true, managed: true, connected: true }, null, false, { heading: T.connectedTitle, intro: T.connectedIntro, dockerParagraph: null, result: true, credentials: true, startLabel: null }],
    ["connected, not managed", true, { ...ready, existing: true, connected: true }, null, false, { heading: T.connectedTitle, signIn: false, result: true, credentials: false }],
  ];
  test.each(rows)("%s", (_name, connected, reply, password, working, expected) => {
    const runtime = reply === undefined ? null : readRuntime(reply);
    const shown = { ...viewLayout(connected, runtime), ...viewControls(working, runtime, password) };
    expect(shown).toMatchObject(expected);
  });
});
