// Which removal controls show and what they read, from the capabilities and the status.
export const REMOVAL_STAGES: Record<string, string> = {
  waiting: "Waiting for other operations…",
  locks: "Checking uninstall locks…",
  usage_shutdown: "Stopping activity reads…",
  preparation: "Preparing uninstall…",
  helper_startup: "Starting local cleanup…",
  validation: "Checking the local folder…",
  configuration_lock: "Waiting for local settings…",
  scan: "Checking local files…",
  services: "Checking background services are stopped…",
  integrations: "Removing remaining agent connections…",
  deletion: "Deleting local data and the app-created runtime…",
  record: "Saving cleanup status…",
  trash: "Local data deleted. Moving Halvenor to Trash…",
};

export const REMOVAL_TEXTS = {
  uninstall: "Uninstall",
  retryUninstall: "Retry uninstall",
  moveToTrash: "Move app to Trash",
  deleteAndTrash: "Delete data and move to Trash",
  movingToTrash: "Moving to Trash…",
  deletingData: "Deleting local data…",
  installing: "Installing…",
  openingUninstaller: "Opening uninstaller…",
  uninstalling: "Uninstalling…",
  stillFinishing: "Installation is still finishing. Try again shortly.",
  uninstallTitle: "Uninstall Halvenor?",
  uninstallNative:
    "Halvenor will close and open the Windows uninstaller. Follow its steps to remove the app and stop background services.",
  uninstallPlain: "Uninstalling stops the background sensor and any local runtime created by this app, and removes Halvenor’s hooks.",
  uninstallRetention: "Local and uploaded data are kept. Restart Codex and Claude Code after uninstalling.",
  openUninstaller: "Open uninstaller",
  uninstallHalvenor: "Uninstall Halvenor",
  deleteTitle: "Delete local data?",
  deleteDescription:
    "Permanently delete local activity, sensor logs, connection settings, recovery files, and the dashboard runtime and database created by this app. Then move Halvenor to Trash.",
  deleteRetention:
    "This cannot be undone. Uploaded data is kept. Separately installed runtimes are kept. Desktop diagnostic logs outside this folder are kept.",
  deletedTitle: "Local data deleted",
  deletedDescription: "Local cleanup finished. Retry moving Halvenor to Trash.",
  waiting: "Waiting for other operations…",
} as const;

export const elapsedText = (seconds: number) => `Elapsed ${seconds}s. Large folders can take several minutes.`;

const asObject = (v: unknown): Record<string, unknown> | null =>
  typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

export function removalOf(status: unknown): Record<string, unknown> | null {
  return asObject(asObject(status)?.desktop_removal);
}

export interface RemovalButtons {
  removeShown: boolean;
  removeLabel: string;
  resumeShown: boolean;
  trashShown: boolean;
  trashLabel: string;
}

export function removalButtons(supported: boolean, status: unknown, deleteTicked: boolean): RemovalButtons {
  const removal = removalOf(status);
  const complete = removal?.state === "complete";
  return {
    removeShown: supported && !complete,
    removeLabel: removal ? REMOVAL_TEXTS.retryUninstall : REMOVAL_TEXTS.uninstall,
    resumeShown: supported && removal !== null,
    trashShown: supported && complete,
    trashLabel: deleteTicked ? REMOVAL_TEXTS.deleteAndTrash : REMOVAL_TEXTS.moveToTrash,
  };
}

// The stage line's text for a progress message, or null when the message does not move it.
export function progressStage(message: unknown): string | null {
  const m = asObject(message);
  if (!m || m.event !== "start" || typeof m.stage !== "string") return null;
  return Object.hasOwn(REMOVAL_STAGES, m.stage) ? REMOVAL_STAGES[m.stage] : null;
}
