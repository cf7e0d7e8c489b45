// Small modules the start sequence needs before their full screens exist: the update-status
// poll, the enrollment preview reset and the device simulation's first read.
import type { PageState } from "../state";
import { isObject } from "../status/model";

type Request = (action: string, fields?: Record<string, unknown>) => Promise<unknown>;

const UPDATE_PERIOD = { normal: 15_000, active: 1_000 } as const;
const UPDATE_ACTIVE = new Set(["checking", "downloading", "installing", "restarting"]);

export function createUpdatePoll(request: Request, state: PageState, hidden: () => boolean, onStatus: () => void) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const stop = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  function poll() {
    stop();
    const generation = state.updateGeneration;
    request("desktop.update.status")
      .then((reply) => {
        if (generation !== state.updateGeneration) return;
        state.updateStatus = reply;
        onStatus();
      })
      .catch(() => {})
      .finally(() => {
        if (generation !== state.updateGeneration || hidden()) return;
        const active = isObject(state.updateStatus) && UPDATE_ACTIVE.has(String(state.updateStatus.state));
        stop();
        timer = setTimeout(poll, active ? UPDATE_PERIOD.active : UPDATE_PERIOD.normal);
      });
  }
  return { poll, stop };
}

// Every reset waits for the ones before it, so the first goes out after the start code.
export function createEnrollmentPreview(request: Request) {
  let chain: Promise<unknown> = Promise.resolve();
  let generation: number | null = null;
  return {
    reset() {
      chain = chain
        .then(() => request("enrollment.preview.invalidate"))
        .then((reply) => {
          if (isObject(reply) && typeof reply.generation === "number") generation = reply.generation;
        })
        .catch(() => {});
      return chain;
    },
    generation: () => generation,
  };
}

export function createSimulation(request: Request) {
  let enabled = false;
  return {
    start() {
      request("simulation.status")
        .then((reply) => {
          enabled = isObject(reply) && reply.enabled === true;
        })
        .catch(() => {
          enabled = false;
        });
    },
    enabled: () => enabled,
  };
}
