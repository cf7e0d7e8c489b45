// The contract between the page shell and its panels. Screens that are not built yet stand
// in with the same methods, so the shell's wiring stays as it will be.
import type { Status } from "../status/model";

export type UsageAvailability = "disabled" | "cached" | "enabled";

export interface Panel<A = boolean> {
  setStatus(status: Status | null, ...extra: unknown[]): void;
  setAvailability(available: A): void;
  setVisible(visible: boolean): void;
  refresh(userInitiated?: boolean): void;
}

export interface AlertsModule {
  setStatus(status: Status | null): void;
  preferredHeight(): number;
}

export function placeholderPanel<A = boolean>(): Panel<A> {
  return { setStatus() {}, setAvailability() {}, setVisible() {}, refresh() {} };
}

export function placeholderAlerts(): AlertsModule {
  return { setStatus() {}, preferredHeight: () => 0 };
}
