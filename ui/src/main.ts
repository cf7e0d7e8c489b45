import "./styles/base.css";
import "./styles/components.css";
import { PAGE } from "./constants";
import { byId, keepFocus } from "./dom";
import { shellLibrary } from "./library";
import { renderBuildInfo } from "./page/buildInfo";
import { createMenuBarBridge, type MenuBarBridge } from "./page/menuBar";
import { createAlertsInbox } from "./alerts/inbox";
import { createShell } from "./page/shell";
import { createSimulation } from "./flows/simulation";
import { createFirstRun, type FirstRun } from "./flows/firstRun";
import { createProxy, type ProxyModule } from "./flows/proxyDialog";
import { createSettings, type Settings } from "./flows/settings";
import { createAbout } from "./flows/about";
import { createLocalRuntimeView, type LocalRuntimeView } from "./flows/localRuntime";
import { createApiKeyDialog, createGoogle, type ApiKeyDialog } from "./flows/google";
import { buildTemplate } from "./page/template";
import { initialState } from "./state";
import { createStatusRefresher } from "./status/refresh";
import { createStatusDetails } from "./status/detailsView";
import { createStatusView } from "./status/render";
import { createFitter, createTransport } from "./transport";
import { createAutomaticSetup } from "./setup/automaticSetup";
import { localPendingStore, type UpdateController } from "./update/controller";
import { createUpdateDialog, drawUpdateNotice } from "./update/dialog";
import { createUpdatePoll } from "./update/poll";
import { isEnrolled, isObject } from "./status/model";
import { TEXTS } from "./texts";
// Tab panels.
import { createUsagePanel } from "./panels/usage";
import { createGuardrailsPanel } from "./panels/guardrails";
import { createCloudProtection } from "./panels/cloudProtection";
import { createRororidPanel } from "./panels/rororid";
import { createCredits } from "./panels/credits";
import { createDenials } from "./panels/denials";

const state = initialState();
const app = byId("app")!;
buildTemplate(app, PAGE.build.desktop_edition ?? "standard");

// Screens in the order the shell makes them; the ones still to come stand in with the same
// methods.
const usage = createUsagePanel({
  section: byId("usage-panel")!,
  sensorRequest: (action, fields) => transport.sensorRequest(action, fields),
  visible: () => state.selectedPage === "usage" && !hidden(),
});
const guardrails = createGuardrailsPanel({
  section: byId("guardrails-page")!,
  sensorRequest: (action, fields) => transport.sensorRequest(action, fields),
  exclusiveRequest: (action, fields) => transport.exclusiveRequest(action, fields),
  visible: () => !hidden(),
  denials: (section) => createDenials(section, (action, fields) => transport.sensorRequest(action, fields)),
  locked: () => state.busy || shellLibrary() === null,
});
const posture = createRororidPanel({
  section: byId("rororid-page")!,
  sensorRequest: (action, fields) => transport.sensorRequest(action, fields),
  visible: () => !hidden(),
  locked: () => state.busy || shellLibrary() === null,
});
// The alerts inbox polls on its own, also while the window is hidden to the status icon.
const alerts = createAlertsInbox(app, {
  request: (action, fields) => transport.sensorRequest(action, fields),
  library: shellLibrary,
  fitToContent: () => fitToContent(),
});
const cloudProtection = createCloudProtection({ after: byId("update-guidance")!, library: shellLibrary });
const credits = createCredits({
  card: byId("health-card")!,
  sensorRequest: (action, fields) => transport.sensorRequest(action, fields),
  visible: () => !document.hidden && !hidden(),
});
// The credit summary reads only while the status card is open as a popover.
new MutationObserver(() => credits.setVisible(state.popoverOpen)).observe(byId("health-card")!, {
  attributes: true,
  attributeFilter: ["hidden"],
});
const google = createGoogle({
  request: (action, fields) => transport.sensorRequest(action, fields),
  connect: () => transport.connectRequest("google.connect"),
  lastStatus: () => state.lastStatus,
  webConsole: `https://${PAGE.web_console_host}/`,
});
let apiKey: ApiKeyDialog | null = null;
// The connection card's own enabling rule runs at the end of every control update.
let firstRun: FirstRun | null = null;
let localView: LocalRuntimeView | null = null;
const localRuntime = {
  isOpen: () => localView?.isOpen() ?? false,
  availability: () => (firstRun?.applyControls(), apiKey?.applyControls(), localView?.availability()),
  dismiss: () => localView?.dismiss(),
};
let updateController: UpdateController | null = null;
const updateDialog = { availability: (inside: boolean) => updateController?.availability(inside) };

let menuBar: MenuBarBridge | null = null;
const hidden = () => menuBar?.hidden() ?? document.hidden;
const fitter = createFitter(shellLibrary, hidden, () => shell.measure());
const fitToContent = () => fitter.fitToContent();

const shell = createShell({
  state,
  library: shellLibrary,
  modules: {
    usage,
    guardrails,
    posture,
    alerts,
    credits,
    google,
    updateDialog,
    localRuntime,
    get menuBar() {
      return menuBar;
    },
  },
  fit: fitToContent,
  creditsToggled: () => details.placeDashboardRow(),
});

const details = createStatusDetails({
  state,
  setText: (id, value) => shell.setText(id, value),
  showNotice: (text) => shell.showNotice(text),
  refreshStatus: (userInitiated) => refresher.refreshStatus(userInitiated),
  request: (action, fields) => transport.sensorRequest(action, fields),
  inside: () => shellLibrary() !== null,
});

// The status popover's proxy row follows the status button's compact state.
let proxy: ProxyModule | null = null;
let settings: Settings | null = null;
const statusShell: typeof shell = {
  ...shell,
  renderStatusButton(tone, text, popover) {
    shell.renderStatusButton(tone, text, popover);
    const s = state.lastStatus;
    const compact = byId("health-card")?.classList.contains("compact-status") === true;
    proxy?.update(compact && typeof s?.sensor_id === "string" && s.sensor_id !== "", s?.network_proxy);
  },
};
const view = createStatusView(state, statusShell, {
  usage,
  guardrails,
  posture,
  alerts,
  credits,
  google,
  updateDialog,
  localRuntime,
  menuBar: null,
  cloudProtection,
  updateNotice: {
    render: (update) => updatePoll.renderUpdateNotice(update),
    resetDialog: () => updateController?.reset(),
  },
  removal: { refreshButtons: () => settings?.refreshRemovalButtons(), renderCard: (s) => details.renderCard(s) },
  details,
});

// A connection just made, before a status says so: the card reads as checking, and neither
// the welcome choices nor the connect card stand in for it.
function showConnecting() {
  byId<HTMLDialogElement>("api-key-dialog")?.close();
  const choices = byId("setup-choices");
  if (choices) choices.hidden = true;
  shell.showConnectCard(false);
  shell.setText("health-title", TEXTS.checkingTitle);
  shell.setText("health-description", TEXTS.deviceConnected);
  shell.renderStatusButton("loading", TEXTS.connectingButton, shell.popoverMode());
  for (const id of ["sensor-facts", "collection-guidance", "telemetry-auth", "counter-note", "health-error", "stats", "retry-row"]) {
    const node = byId(id);
    if (node) node.hidden = true;
  }
}

const transport = createTransport(state, shellLibrary, {
  updateControls: () => shell.updateControls(),
  renderStatus: (s) => view.renderStatus(s),
  refreshAfterChange: () => refresher.refreshAfterChange(),
  showNotice: (text, kind, timeout) => shell.showNotice(text, kind, timeout),
  connected: () => showConnecting(),
  apiKeyFailed(text) {
    const node = byId("api-key-error");
    if (node) {
      node.textContent = text;
      node.hidden = false;
    }
  },
  connectFinished() {
    const apiKey = byId<HTMLDialogElement>("api-key-dialog");
    const focus = (id: string) => byId(id)?.focus({ preventScroll: true });
    if (apiKey?.open) return focus("api-key");
    if (state.focusView !== "status") return;
    const choicesHidden = byId("setup-choices")?.hidden !== false;
    if (state.lastStatus !== null && isEnrolled(state.lastStatus)) focus("change-connection");
    else if (choicesHidden && shell.popoverMode()) focus("sensor-status");
    else if (choicesHidden) focus("retry");
    else focus("continue-free");
  },
});

const updatePoll = createUpdatePoll({
  state,
  request: (action) => transport.sensorRequest(action),
  hidden,
  // Drawn at every update poll: the guidance that a focus may be in can go.
  draw: (status) =>
    keepFocus(() => {
      updateController?.render(status);
      return drawUpdateNotice(status);
    }),
  watchLayout: () => shell.watchLayout(),
});
updateController = createUpdateDialog(app, {
  request: (action, fields) => transport.sensorRequest(action, fields),
  buildVersion: PAGE.build.version,
  store: localPendingStore(),
  onStatus: (status) => updatePoll.onStatus(status),
  pageBusy: () => state.busy,
});

const setup = createAutomaticSetup({
  state,
  sensorRequest: (action) => transport.sensorRequest(action),
  now: Date.now,
  otherFlowOpen: () => localRuntime.isOpen() || byId<HTMLDialogElement>("remove-dialog")?.open === true,
  updateControls: () => shell.updateControls(),
  showNotice: (text, kind, timeout) => shell.showNotice(text, kind, timeout),
  renderStatus: (s) => view.renderStatus(s),
});

const refresher = createStatusRefresher({
  state,
  sensorRequest: (action) => transport.sensorRequest(action),
  hidden,
  now: Date.now,
  render: (s) => view.renderStatus(s),
  renderFailure: (text, userInitiated) => view.renderFailure(text, userInitiated),
  updateControls: () => shell.updateControls(),
  watchLayout: () => shell.watchLayout(),
  clearNotice: () => shell.showNotice(""),
  automaticSetup: (s) => setup.automaticSetup(s),
  refreshPanels: (userInitiated) => {
    usage.refresh(userInitiated);
    credits.refresh();
    guardrails.refresh();
    posture.refresh();
  },
});

menuBar = createMenuBarBridge(
  shellLibrary,
  () => {
    void refresher.refreshStatus(false);
    if (!hidden()) updatePoll.poll();
  },
  fitToContent,
);

apiKey = createApiKeyDialog({
  state,
  connectRequest: (action, fields) => transport.connectRequest(action, fields),
  updateControls: () => shell.updateControls(),
});
firstRun = createFirstRun({
  state,
  request: (action, fields) => transport.sensorRequest(action, fields),
  connectRequest: (action, fields) => transport.connectRequest(action, fields),
  renderStatus: (s) => view.renderStatus(s),
  setText: (id, value) => shell.setText(id, value),
  showNotice: (text, kind, timeout) => shell.showNotice(text, kind, timeout),
  updateControls: () => shell.updateControls(),
  toggleStatusPopover: (open) => shell.toggleStatusPopover(open),
  startGoogle: () => google.start(),
  openApiKey: () => apiKey?.open(),
  openLocalRuntime: () => localView?.open(),
});
localView = createLocalRuntimeView({
  card: byId("connect-card")!,
  sensorRequest: (action, fields) => transport.sensorRequest(action, fields),
  runExclusive: (job) => transport.runExclusive(job),
  done(connected) {
    if (connected) {
      state.organizationChosen = false;
      state.settingsOpen = false;
      state.setupAttempts = 0;
      state.setupError = "";
    }
    // The controls last took the open view into account ("Settings" disabled): the focus
    // that follows the connect card's removal must find them as they are now.
    shell.updateControls();
    // A verified connection whose status has not been read yet is drawn as a fresh connect
    // is, not as the welcome choices the last status would bring back.
    if (connected && (state.lastStatus === null || !isEnrolled(state.lastStatus))) showConnecting();
    else if (state.lastStatus !== null) view.renderStatus(state.lastStatus);
    void refresher.refreshAfterChange();
  },
  dashboardAddress: PAGE.local_dashboard,
  adminName: PAGE.local_admin,
});
const simulation = createSimulation(transport.sensorRequest);
proxy = createProxy(app, {
  request: (action, fields) => transport.sensorRequest(action, fields),
  saved: () => void refresher.refreshAfterChange(),
  reopenPopover: () => shell.toggleStatusPopover(true, false),
});

createAbout(app, {
  request: (action) => transport.sensorRequest(action),
  inside: () => shellLibrary() !== null,
  supportAddress: PAGE.support_address,
  rightsNotice: PAGE.rights_notice,
});
renderBuildInfo(byId("build-info"), PAGE.build.version, PAGE.build.built_at, PAGE.build.source_commit);

// Settings: the connection card moves into the dialog while it is open.
settings = createSettings({
  state,
  request: (action, fields, channel) => transport.sensorRequest(action, fields, channel),
  newChannel: () => {
    const lib = shellLibrary();
    return lib ? new lib.Channel() : null;
  },
  renderStatus: (s) => view.renderStatus(s),
  refreshStatus: (userInitiated) => refresher.refreshStatus(userInitiated),
  refreshAfterChange: () => refresher.refreshAfterChange(),
  showNotice: (text, kind, timeout) => shell.showNotice(text, kind, timeout),
  showConnectCard: (visible) => shell.showConnectCard(visible),
  updateControls: () => shell.updateControls(),
  fitToContent,
  resetPreview: () => void firstRun?.resetPreview(true).catch(() => {}),
  dismissLocalRuntime: () => localRuntime.dismiss(),
});

shell.selectPage(state.selectedPage);
shell.updateControls();

// Start requests, sent back to back without waiting for one another.
void firstRun.resetPreview(true).catch(() => {});
void refresher.refreshStatus(true);
updatePoll.poll();
transport
  .sensorRequest("desktop.capabilities")
  .then((reply) => {
    const r = isObject(reply) ? reply : {};
    state.removalSupported = r.removal_supported === true;
    state.nativeUninstaller = r.native_uninstaller === true;
    settings?.refreshRemovalButtons();
    // The delete-data choice depends on both answers, whichever comes last.
    if (state.lastStatus !== null) details.renderCard(state.lastStatus);
    if (state.lastStatus !== null) fitToContent();
  })
  .catch(() => {});
simulation.start();

function onFocusOrVisibility() {
  if (hidden()) {
    updatePoll.stop();
    return;
  }
  if (shell.layoutWatched()) fitToContent();
  void refresher.refreshStatus(false);
  updatePoll.poll();
}
window.addEventListener("focus", onFocusOrVisibility);
document.addEventListener("visibilitychange", onFocusOrVisibility);
