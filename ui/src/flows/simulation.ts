// The device simulation: a development aid that exists only when the console enables it.
import { byId, h, show, svg } from "../dom";
import { openModal } from "../modal";
import { failureText } from "../transport";

export const SIMULATION_TEXTS = {
  notConfigured: "Not configured",
  readFailed: "Cannot read simulation status. Try Stop or reopen the panel.",
  running: "Device simulation is running",
  idle: "Simulate 100 devices",
  start: "Start simulation",
  stop: "Stop simulation",
} as const;

const STATE_TEXTS: Record<string, string> = {
  stopped: "Stopped",
  starting: "Starting…",
  running: "Running",
  stopping: "Stopping…",
  error: "Needs attention",
};

export type SimulationState = Record<string, unknown>;

const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const stateOf = (s: SimulationState) => (s.state === undefined ? "stopped" : s.state);

export function simulationActive(s: SimulationState): boolean {
  const state = stateOf(s);
  return state === "starting" || state === "running" || state === "stopping";
}

export interface SimulationView {
  destination: string;
  state: string;
  running: boolean;
  counts: string;
  error: string;
  action: string;
  actionDisabled: boolean;
}

export function simulationView(s: SimulationState, actionRunning: boolean, numbers = new Intl.NumberFormat()): SimulationView {
  const state = stateOf(s);
  const active = simulationActive(s);
  return {
    destination: typeof s.destination === "string" && s.destination !== "" ? s.destination : SIMULATION_TEXTS.notConfigured,
    state: typeof state === "string" && Object.hasOwn(STATE_TEXTS, state) ? STATE_TEXTS[state] : "Status unavailable",
    running: state === "running",
    counts: `${count(s.enrolled)}/100 enrolled · ${numbers.format(count(s.records_sent))} records sent · ${count(s.errors)} errors`,
    error: typeof s.error === "string" ? s.error : "",
    action: active ? SIMULATION_TEXTS.stop : SIMULATION_TEXTS.start,
    actionDisabled: actionRunning || (!active && s.configured !== true),
  };
}

// The refusal of the user's last start or stop, and the state the simulation was in when it
// was asked. A status read that still reports that state says nothing new about the refusal.
export interface Refusal {
  before: unknown;
  state: string;
  error: string;
}

// A status read as it is shown: a refused start or stop stays in view (with its state) while
// the simulation has not moved on, so a poll right after the refusal cannot wipe the answer to
// the user's click before it is seen. The read's own figures are taken either way.
export function withRefusal(reply: SimulationState, refusal: Refusal | null): SimulationState {
  if (refusal === null || stateOf(reply) !== refusal.before) return reply;
  return { ...reply, state: refusal.state, error: refusal.error };
}

type Request = (action: string) => Promise<unknown>;

const asObject = (v: unknown): SimulationState | null =>
  typeof v === "object" && v !== null && !Array.isArray(v) ? (v as SimulationState) : null;

function devicesIcon(): SVGElement {
  return svg(
    "svg",
    { viewBox: "0 0 16 16", "aria-hidden": "true", focusable: "false" },
    svg("rect", { x: "1.5", y: "3", width: "9", height: "6.5", rx: "1" }),
    svg("rect", { x: "11.5", y: "5", width: "3", height: "6", rx: "0.8" }),
    svg("path", { d: "M4 12.5h4" }),
  );
}

export function createSimulation(request: Request, periodMs = 2000) {
  let simulationState: SimulationState = {};
  let actionRunning = false;
  let refreshRunning = false;
  let actionCount = 0;
  let refusal: Refusal | null = null;
  let dialog: HTMLDialogElement | null = null;
  let button: HTMLButtonElement | null = null;

  function render() {
    if (!dialog || !button) return;
    const v = simulationView(simulationState, actionRunning);
    const set = (id: string, value: string) => {
      const node = byId(id);
      if (node && node.textContent !== value) node.textContent = value;
    };
    set("simulation-destination", v.destination);
    set("simulation-state", v.state);
    byId("simulation-state")?.classList.toggle("simulation-state-running", v.running);
    set("simulation-counts", v.counts);
    const error = byId("simulation-error");
    if (error) {
      error.textContent = v.error;
      error.title = v.error;
      show(error, v.error !== "");
    }
    const action = byId<HTMLButtonElement>("simulation-action");
    if (action) {
      action.textContent = v.action;
      action.disabled = v.actionDisabled;
    }
    const active = simulationActive(simulationState);
    button.classList.toggle("simulation-running", active);
    button.title = active ? SIMULATION_TEXTS.running : SIMULATION_TEXTS.idle;
  }

  async function refresh() {
    if (actionRunning || refreshRunning) return;
    refreshRunning = true;
    const asked = actionCount;
    try {
      const reply = asObject(await request("simulation.status"));
      if (asked === actionCount && reply) {
        simulationState = withRefusal(reply, refusal);
        if (simulationState === reply) refusal = null;
      }
    } catch {
      if (asked === actionCount) {
        refusal = null;
        simulationState = { ...simulationState, error: SIMULATION_TEXTS.readFailed };
      }
    }
    refreshRunning = false;
    render();
  }

  async function act() {
    if (actionRunning) return;
    const stop = simulationActive(simulationState);
    const before = stateOf(simulationState);
    actionCount += 1;
    actionRunning = true;
    refusal = null;
    simulationState = { ...simulationState, state: stop ? "stopping" : "starting", error: "" };
    render();
    try {
      const reply = asObject(await request(stop ? "simulation.stop" : "simulation.start"));
      if (reply) simulationState = reply;
    } catch (e) {
      refusal = { before, state: stop ? "running" : "error", error: failureText(e) };
      simulationState = { ...simulationState, state: refusal.state, error: refusal.error };
    }
    actionRunning = false;
    render();
  }

  function build() {
    button = h(
      "button",
      { id: "show-simulation", type: "button", class: "button text-button button-secondary", "aria-haspopup": "dialog" },
      devicesIcon(),
      "Simulation",
    );
    byId("change-connection")?.after(button);
    const fact = (label: string, value: HTMLElement | string) => h("div", { class: "fact" }, h("dt", {}, label), h("dd", {}, value));
    dialog = h(
      "dialog",
      { class: "simulation-dialog flow-dialog", "aria-labelledby": "simulation-title" },
      h(
        "div",
        { class: "section-heading simulation-heading" },
        h("span", { class: "simulation-name" }, "Simulation"),
        h("span", { class: "badge simulation-badge" }, "Development only"),
        h("button", { id: "simulation-dismiss", type: "button", class: "close-button", "aria-label": "Close simulation" }, "×"),
      ),
      h("h2", { id: "simulation-title" }, SIMULATION_TEXTS.idle),
      h("p", { class: "simulation-description" }, "Send varied activity and inventory to your test workspace."),
      h(
        "dl",
        { class: "simulation-facts" },
        fact("Destination", h("span", { id: "simulation-destination", class: "mono" })),
        fact("Devices", "100"),
        fact("Inventory", "Stable subsets of this device"),
      ),
      h("div", { class: "simulation-status", role: "status", "aria-live": "polite" }, h("span", { id: "simulation-state" }), " ", h("span", { id: "simulation-counts" })),
      h("p", { id: "simulation-error", class: "error-text", role: "alert", hidden: true }),
      h(
        "div",
        { class: "dialog-actions" },
        h("button", { id: "simulation-close", type: "button", class: "button-secondary" }, "Close"),
        h("button", { id: "simulation-action", type: "button" }, SIMULATION_TEXTS.start),
      ),
    );
    document.body.append(dialog);
    const d = dialog;
    const b = button;
    b.addEventListener("click", () => {
      // A fresh look: the status read on opening is shown as it comes.
      refusal = null;
      render();
      openModal(d);
      void refresh();
    });
    byId("simulation-close")?.addEventListener("click", () => d.close());
    byId("simulation-dismiss")?.addEventListener("click", () => d.close());
    d.addEventListener("close", () => b.focus());
    byId("simulation-action")?.addEventListener("click", () => void act());
    render();
    setInterval(() => {
      if (d.open || simulationActive(simulationState)) void refresh();
    }, periodMs);
  }

  return {
    start() {
      request("simulation.status")
        .then((reply) => {
          const r = asObject(reply);
          if (!r || r.enabled !== true) return;
          simulationState = r;
          build();
        })
        .catch(() => {});
    },
    enabled: () => simulationState.enabled === true,
  };
}
