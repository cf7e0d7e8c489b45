// Page-wide state: in memory only, read and written on the page's single event loop.
import type { ConnectionLoss, Status } from "./status/model";

export type PageName = "usage" | "guardrails" | "rororid";

export interface PageState {
  busy: boolean;
  setupRunning: boolean;
  lastStatus: Status | null;
  statusInFlight: boolean;
  statusFailed: boolean;
  statusBusy: boolean;
  connectionLoss: ConnectionLoss | null;
  setupAttempts: number;
  setupError: string;
  firstSilentAt: number | null;
  connectGraceUntil: number;
  settingsOpen: boolean;
  organizationChosen: boolean;
  apiKeyOffered: boolean;
  removalSupported: boolean;
  nativeUninstaller: boolean;
  updateStatus: unknown;
  updateGeneration: number;
  focusView: "status" | "link";
  selectedPage: PageName;
  popoverOpen: boolean;
}

export function initialState(): PageState {
  return {
    busy: false,
    setupRunning: false,
    lastStatus: null,
    statusInFlight: false,
    statusFailed: false,
    statusBusy: false,
    connectionLoss: null,
    setupAttempts: 0,
    setupError: "",
    firstSilentAt: null,
    connectGraceUntil: 0,
    settingsOpen: false,
    organizationChosen: false,
    apiKeyOffered: false,
    removalSupported: false,
    nativeUninstaller: false,
    updateStatus: undefined,
    updateGeneration: 0,
    focusView: "status",
    selectedPage: "usage",
    popoverOpen: false,
  };
}
