// Every fixed text the page core shows or compares, in one place.

export const BUSY_TEXT = "A desktop update or sensor operation is in progress. Try again shortly.";
export const OUTSIDE_SHELL_TEXT = "Open the Halvenor desktop app to connect to your sensor.";

export const MANUAL_TEXT =
  "Stop the manually started sensor, then return to this window to run it in the background.";
export const RESTART_TEXT = "The manually started sensor is using old settings. " + MANUAL_TEXT;

export const TEXTS = {
  checkingTitle: "Checking sensor…",
  checkingDescription: "Reading sensor status.",
  checkingButton: "Checking",
  connecting: "Connecting…",
  connectingButton: "Connecting",
  deviceConnected: "Device connected.",
  statusUnavailable: "Status unavailable",
  couldNotReach: "Could not reach the local sensor.",
  updatingTitle: "Halvenor is updating.",
  updatingButton: "Updating",
  offlineButton: "Offline",
  unknown: "Unknown",
  checkAgain: "Check again",
  retryStatus: "Retry status",
  retrySetup: "Retry setup",
  notAvailable: "N/A",
  statusReplyInvalid: "The sensor returned a status that could not be read.",
  sensorStatusLabel: "Sensor status: ",
  sensorRunning: "Sensor running",
  running: "Running",
  buildPrefix: "Ver. ",
  builtPrefix: "Built ",
  commitPrefix: "commit ",
  connection: "Connection",
  connectOrganization: "Connect your organization",
  freeRateLimited: "Free setup is rate limited.",
} as const;

export const MENU_BAR_TEXTS = {
  label: "Show in menu bar",
  description: "Keep status available when the window is closed. Quitting the app leaves the sensor running.",
  noTray: "No system tray is available. Closing the window exits the app and leaves the sensor running.",
  checking: TEXTS.checkingTitle,
} as const;

// Status icon label while the last status request failed for another reason than the
// busy refusal; the console uses the same words when a label goes stale.
export const TRAY_UNAVAILABLE = TEXTS.statusUnavailable;
