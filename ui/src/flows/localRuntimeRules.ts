// The local runtime set-up: its texts, how a sensor reply is read, and what the view shows
// and allows for a given state. No DOM here.
import { TEXTS } from "../texts";

export const LOCAL_RUNTIME_TEXTS = {
  back: "Back",
  connectedTitle: "Your local runtime is connected",
  foundTitle: "Local runtime found",
  setupTitle: "Set up local runtime",
  connectedIntro:
    "This device is connected to Halvenor on this computer. Restart running coding-agent sessions to apply the new connection settings.",
  intro: "A local dashboard and storage for this device. AI checks use Kestrivane cloud services and your free allowance.",
  docker: "Docker with Compose",
  dockerReady: "Installed and running",
  dockerMissing: "Not installed",
  dockerNotReady: "Not ready",
  dockerChecking: "Checking…",
  installParagraph:
    "Halvenor will download and install Docker Desktop, then create your local runtime. macOS may ask for permission. Accept Docker’s terms in its setup window to continue.",
  startParagraph: "Halvenor will open Docker Desktop and continue when it is ready. Finish any prompts in Docker’s setup window.",
  otherParagraph: "Install Docker with Compose, or start your existing local Docker engine, then check again.",
  checkAgain: TEXTS.checkAgain,
  signInBefore: "Your existing data and settings are kept. Sign in as ",
  signInAfter: " to connect this device.",
  password: "Local administrator password",
  dashboard: "Dashboard",
  guardrails: "Guardrails",
  shadowMode: "Shadow mode by default",
  guidance: "Guardrails record decisions while actions continue. Manage guardrails in the dashboard.",
  showSignIn: "Show dashboard sign-in",
  hideSignIn: "Hide dashboard sign-in",
  done: "Done",
  openDashboard: "Open dashboard",
  connectDevice: "Connect this device",
  retrySetup: TEXTS.retrySetup,
  hint: "Keep Docker running. The runtime is accessible only on this computer. Closing Halvenor keeps the runtime running.",
  installingDocker:
    "Installing and starting Docker. Approve the macOS prompt and finish Docker’s setup window if asked. This may take several minutes.",
  startingDocker: "Starting Docker. Finish any prompts in Docker’s setup window. Setup will continue automatically.",
  dockerStillNotReady: "Docker is not ready yet. Finish its setup and retry.",
  setupIncomplete: "The runtime is connected, but sensor setup is incomplete. Retry setup to finish.",
  notVerified: "The local connection could not be verified. Retry setup; your data is kept.",
} as const;

const T = LOCAL_RUNTIME_TEXTS;

// The numbered progress list; the steps below point into it.
export const PROGRESS_ITEMS = ["Prepare Docker", "Prepare the runtime", "Start local services", T.connectDevice, "Set up the sensor and guardrails"] as const;
export const DOCKER_ITEM = 0;

export interface RuntimeStep {
  action: string;
  message: string;
  item: number;
}

// In order; a runtime that already exists skips the first two.
export const RUNTIME_STEPS: readonly RuntimeStep[] = [
  { action: "local-runtime.prepare", message: "Preparing the runtime. First-time setup may take several minutes.", item: 1 },
  { action: "local-runtime.start", message: "Starting the database and dashboard.", item: 2 },
  { action: "local-runtime.connect", message: "Connecting this device.", item: 3 },
  { action: "setup", message: "Setting up the sensor and guardrails.", item: 4 },
];

export function stepsFor(runtime: RuntimeState): readonly RuntimeStep[] {
  return runtime.existing ? RUNTIME_STEPS.slice(2) : RUNTIME_STEPS;
}

// A "local-runtime.check" or "local-runtime.docker-setup" reply. The sensor owns the meaning
// of these fields; a missing or mistyped one reads as false or empty.
export interface RuntimeState {
  dockerReady: boolean;
  dockerAction: string;
  existing: boolean;
  managed: boolean;
  connected: boolean;
  message: string;
}

const asObject = (v: unknown): Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const text = (v: unknown): string => (typeof v === "string" ? v : "");

export function readRuntime(reply: unknown): RuntimeState {
  const r = asObject(reply);
  return {
    dockerReady: r.docker_ready === true,
    dockerAction: text(r.docker_action),
    existing: r.existing === true,
    managed: r.managed === true,
    connected: r.connected === true,
    message: text(r.message),
  };
}

export function dockerActionPossible(runtime: RuntimeState | null): boolean {
  return runtime !== null && (runtime.dockerAction === "install" || runtime.dockerAction === "start");
}

export function dockerReady(runtime: RuntimeState | null): boolean {
  return runtime !== null && runtime.dockerReady;
}

// An existing runtime that the app did not create and that this device is not connected to:
// joining it takes the local administrator's password.
export function needsSignIn(runtime: RuntimeState | null): boolean {
  return runtime !== null && runtime.dockerReady && runtime.existing && !runtime.managed && !runtime.connected;
}

// The set-up reply is incomplete when any step did not report success.
export function setupIncomplete(reply: unknown): boolean {
  const steps = asObject(reply).steps;
  return Array.isArray(steps) && steps.some((step) => asObject(step).ok !== true);
}

export function readCredentials(reply: unknown): { email: string; password: string } {
  const r = asObject(reply);
  return { email: text(r.email), password: text(r.password) };
}

export function dockerSummary(runtime: RuntimeState | null): string {
  if (runtime === null) return T.dockerChecking;
  if (runtime.dockerReady) return T.dockerReady;
  if (runtime.dockerAction === "install") return T.dockerMissing;
  return T.dockerNotReady;
}

// What the view shows, top to bottom, for its state.
export interface ViewLayout {
  heading: string;
  intro: string;
  docker: string;
  // The paragraph above "Check again", shown only while Docker is not ready.
  dockerParagraph: string | null;
  signIn: boolean;
  result: boolean;
  credentials: boolean;
  startLabel: string | null;
}

export function viewLayout(connected: boolean, runtime: RuntimeState | null): ViewLayout {
  const ready = dockerReady(runtime);
  let dockerParagraph: string | null = null;
  if (!connected && !ready) {
    const action = runtime?.dockerAction;
    dockerParagraph = action === "install" ? T.installParagraph : action === "start" ? T.startParagraph : T.otherParagraph;
  }
  return {
    heading: connected ? T.connectedTitle : runtime?.existing ? T.foundTitle : T.setupTitle,
    intro: connected ? T.connectedIntro : T.intro,
    docker: dockerSummary(runtime),
    dockerParagraph,
    signIn: !connected && needsSignIn(runtime),
    result: connected,
    credentials: connected && runtime?.managed === true,
    startLabel: connected ? null : needsSignIn(runtime) ? T.connectDevice : T.retrySetup,
  };
}

// The view's button rule. `password` is the password field's value, null without a field.
export interface ViewControls {
  buttonsDisabled: boolean;
  startHidden: boolean;
  startDisabled: boolean;
  checkHidden: boolean;
}

export function viewControls(working: boolean, runtime: RuntimeState | null, password: string | null): ViewControls {
  const stuck = !dockerReady(runtime) && !dockerActionPossible(runtime);
  const startHidden = working || stuck;
  return {
    buttonsDisabled: working,
    startHidden,
    startDisabled: startHidden || (password !== null && password.trim() === ""),
    checkHidden: working || dockerActionPossible(runtime),
  };
}
