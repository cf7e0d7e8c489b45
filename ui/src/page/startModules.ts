// Small modules the start sequence needs before their full screens exist: the enrollment
// preview reset and the device simulation's first read.
import { isObject } from "../status/model";

type Request = (action: string, fields?: Record<string, unknown>) => Promise<unknown>;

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
