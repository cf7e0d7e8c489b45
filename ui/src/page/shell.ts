// The page shell: notice line, texts, the control enabling rule, page tabs, the status
// button with its popover, the connect card's place, build information and layout fitting.
import { byId, setDisabled as holdOff, show } from "../dom";
import { openModal } from "../modal";
import type { ShellLibrary } from "../library";
import type { PageName, PageState } from "../state";
import { compactStatus, isCached, isEnrolled, sensorSilent, type Tone } from "../status/model";
import { TEXTS, TRAY_UNAVAILABLE } from "../texts";
import type { NoticeKind } from "../transport";
import type { AlertsModule, Panel, UsageAvailability } from "./panels";
import { PAGE_TABS } from "./template";

export const LONG_COUNTERS = ["queued", "sent", "delivery", "activity-queued"];
const TOOLTIP_TEXTS = ["health-description", "link-organization", "link-server", "link-feedback"];
const ALWAYS_ENABLED = new Set(["sensor-status", "close-status", "show-about"]);
const POPOVER_GAP = 8;
const POPOVER_EDGE = 12;
const POPOVER_FIT_MARGIN = 14;

// What `setText` writes: "N/A" for nothing, numbers in the user's locale, else the text.
export function displayText(value: unknown, numbers: Intl.NumberFormat = new Intl.NumberFormat()): string {
  if (value === null || value === undefined || value === "") return TEXTS.notAvailable;
  if (typeof value === "number") return numbers.format(value);
  return String(value);
}

export function noticeClass(kind: NoticeKind): string {
  return kind === "error" ? "error" : `${kind}-notice`;
}

export interface ShellModules {
  usage: Panel<UsageAvailability>;
  guardrails: Panel;
  posture: Panel;
  alerts: AlertsModule;
  credits: Panel & { hasConnection(): boolean };
  google: Panel;
  updateDialog: { availability(inside: boolean): void };
  localRuntime: { isOpen(): boolean; availability(): void; dismiss(): void };
  menuBar: { hidden(): boolean; update(label: string, attention: boolean): void } | null;
}

export interface Shell {
  showNotice(text: string, kind?: NoticeKind, timeout?: number): void;
  setText(id: string, value: unknown): void;
  updateControls(): void;
  showConnectCard(show: boolean): void;
  toggleStatusPopover(open: boolean, moveFocus?: boolean): void;
  renderStatusButton(tone: Tone, text: string, popoverMode: boolean): void;
  selectPage(page: PageName): void;
  // The height the window needs for the page as it is now.
  measure(): number;
  watchLayout(): void;
  layoutWatched(): boolean;
  popoverMode(): boolean;
}

export interface ShellDeps {
  state: PageState;
  library: () => ShellLibrary | null;
  modules: ShellModules;
  fit: () => void;
  // The dashboard row follows the credits section wherever that section shows.
  creditsToggled?: () => void;
}

export function createShell(deps: ShellDeps): Shell {
  const { state, modules } = deps;
  const inside = () => deps.library() !== null;
  let noticeTimer: ReturnType<typeof setTimeout> | null = null;
  let inPopoverMode = false;
  let observers: { resize: ResizeObserver; mutation: MutationObserver } | null = null;
  const numberFormat = new Intl.NumberFormat();

  function showNotice(text: string, kind: NoticeKind = "success", timeout = 0) {
    const notice = byId("notice");
    const message = byId("notice-message");
    if (noticeTimer !== null) clearTimeout(noticeTimer);
    noticeTimer = null;
    if (!notice || !message) return;
    if (text === "") {
      notice.hidden = true;
      message.textContent = "";
      notice.removeAttribute("title");
      return;
    }
    message.textContent = text;
    notice.title = text;
    notice.className = noticeClass(kind);
    notice.hidden = false;
    if (timeout > 0) {
      noticeTimer = setTimeout(() => {
        noticeTimer = null;
        showNotice("");
      }, timeout);
    }
  }

  function setText(id: string, value: unknown) {
    const node = byId(id);
    if (!node) return;
    const text = displayText(value, numberFormat);
    if (node.textContent !== text) node.textContent = text;
    if (LONG_COUNTERS.includes(id)) node.classList.toggle("long-count", text.length > 10);
    if (id === "health-description" && inPopoverMode) node.removeAttribute("title");
    else if (TOOLTIP_TEXTS.includes(id)) node.title = text;
  }

  // A control that has the focus when it goes unavailable keeps the focus (holdOff).
  function setDisabled(node: Element | null, disabled: boolean) {
    if (node instanceof HTMLButtonElement || node instanceof HTMLInputElement) holdOff(node, disabled);
  }

  function updateControls() {
    const inShell = inside();
    const busy = state.busy;
    const last = state.lastStatus;
    const silent = sensorSilent(last, state.setupError);
    const cached = last !== null && isCached(last);
    setDisabled(byId("enrollment-link"), busy);
    setDisabled(byId("api-key"), busy);
    setDisabled(byId("enrollment-ca"), busy || !inShell);
    for (const root of ["main", "connection-dialog", "api-key-dialog"]) {
      for (const button of byId(root)?.querySelectorAll("button") ?? []) {
        // The retry button follows its own rule below.
        if (button.id !== "retry") setDisabled(button, ALWAYS_ENABLED.has(button.id) ? false : busy || !inShell);
      }
    }
    let usage: UsageAvailability = "enabled";
    if (!inShell || (busy && !state.setupRunning)) usage = "disabled";
    else if (busy || silent || cached) usage = "cached";
    modules.usage.setAvailability(usage);
    const panelsAvailable = inShell && !busy && !silent && !cached;
    modules.credits.setAvailability(panelsAvailable);
    modules.guardrails.setAvailability(panelsAvailable);
    modules.posture.setAvailability(panelsAvailable);
    modules.google.setAvailability(inShell && !busy && !cached);
    modules.updateDialog.availability(inShell);
    setDisabled(byId("change-connection"), busy || !inShell || modules.localRuntime.isOpen());
    const retry = byId<HTMLButtonElement>("retry");
    if (retry) {
      setDisabled(retry, busy || !inShell || state.statusInFlight);
      retry.setAttribute("aria-busy", state.statusInFlight ? "true" : "false");
    }
    setDisabled(byId("cancel-remove"), busy);
    setDisabled(byId("confirm-remove"), busy);
    setDisabled(byId("delete-data"), busy || !inShell);
    modules.localRuntime.availability();
  }

  function selectPage(page: PageName) {
    state.selectedPage = page;
    for (const t of PAGE_TABS) {
      const tab = byId(t.tab);
      const selected = t.page === page;
      tab?.setAttribute("aria-selected", selected ? "true" : "false");
      tab?.setAttribute("tabindex", selected ? "0" : "-1");
    }
    modules.usage.setVisible(page === "usage");
    modules.guardrails.setVisible(page === "guardrails");
    modules.posture.setVisible(page === "rororid");
  }

  function wireTabs() {
    PAGE_TABS.forEach((t, i) => {
      const tab = byId(t.tab);
      tab?.addEventListener("click", () => selectPage(t.page));
      tab?.addEventListener("keydown", (event) => {
        const last = PAGE_TABS.length - 1;
        const target =
          event.key === "ArrowRight" ? (i + 1) % PAGE_TABS.length
          : event.key === "ArrowLeft" ? (i + last) % PAGE_TABS.length
          : event.key === "Home" ? 0
          : event.key === "End" ? last
          : -1;
        if (target < 0) return;
        event.preventDefault();
        selectPage(PAGE_TABS[target].page);
        byId(PAGE_TABS[target].tab)?.focus();
      });
    });
  }

  // Under the status button, its right edge on the button's as far as the window's edges allow:
  // a header that wraps (beside an update notice, say) puts the button at the left of a second
  // row, where a card aligned with it would run off the window.
  function positionPopover() {
    const card = byId("health-card");
    const button = byId("sensor-status");
    if (!card || !button) return;
    const rect = button.getBoundingClientRect();
    card.style.setProperty("--health-top", `${rect.bottom + POPOVER_GAP}px`);
    const width = card.getBoundingClientRect().width;
    const aligned = window.innerWidth - rect.right;
    card.style.right = `${Math.max(POPOVER_EDGE, Math.min(aligned, window.innerWidth - POPOVER_EDGE - width))}px`;
  }

  // The credits section shows only with a connection to read credits for: an empty section
  // would leave the popover's first rule standing under nothing.
  function setCreditsVisible(visible: boolean) {
    show("free-plan", visible && modules.credits.hasConnection());
    deps.creditsToggled?.();
  }

  function toggleStatusPopover(open: boolean, moveFocus = true) {
    state.popoverOpen = open;
    setCreditsVisible(open);
    show("health-card", open);
    byId("sensor-status")?.setAttribute("aria-expanded", open ? "true" : "false");
    if (open) positionPopover();
    if (moveFocus) byId(open ? "close-status" : "sensor-status")?.focus({ preventScroll: true });
    deps.fit();
  }

  function wirePopover() {
    const card = () => byId("health-card");
    const button = () => byId("sensor-status");
    const within = (node: EventTarget | null) =>
      node instanceof Node && (card()?.contains(node) === true || button()?.contains(node) === true);
    button()?.addEventListener("click", () => toggleStatusPopover(!state.popoverOpen));
    byId("close-status")?.addEventListener("click", () => toggleStatusPopover(false));
    document.addEventListener("pointerdown", (event) => {
      if (state.popoverOpen && inPopoverMode && !within(event.target)) toggleStatusPopover(false, false);
    });
    document.addEventListener("keydown", (event) => {
      if (event.key !== "Escape" || !state.popoverOpen || !inPopoverMode) return;
      event.preventDefault();
      toggleStatusPopover(false);
    });
    document.addEventListener("focusin", (event) => {
      if (state.popoverOpen && inPopoverMode && !within(event.target)) toggleStatusPopover(false, false);
    });
    byId("app")?.addEventListener("scroll", () => {
      if (state.popoverOpen && inPopoverMode) toggleStatusPopover(false, false);
    });
    window.addEventListener("resize", () => {
      if (state.popoverOpen && inPopoverMode) positionPopover();
    });
    // The header changes under an open popover too: a notice comes or goes, a label grows.
    const header = new ResizeObserver(() => {
      if (state.popoverOpen && inPopoverMode) positionPopover();
    });
    for (const node of [byId("header-actions"), byId("sensor-status"), byId("header-actions")?.parentElement]) if (node) header.observe(node);
  }

  function renderStatusButton(tone: Tone, text: string, popover: boolean) {
    const titleText = byId("health-title")?.textContent ?? "";
    let label: string;
    if (state.statusFailed && !state.statusBusy) label = TRAY_UNAVAILABLE;
    else if (popover) label = text.replace(TEXTS.running, TEXTS.sensorRunning);
    else label = titleText || text;
    modules.menuBar?.update(label, tone === "warning" || tone === "error");

    const button = byId("sensor-status");
    const card = byId("health-card");
    show(button, popover);
    show("close-status", popover);
    if (button) {
      button.className = `status-button ${tone}`;
      button.setAttribute("aria-label", TEXTS.sensorStatusLabel + text);
    }
    const label2 = byId("status-label");
    if (label2 && label2.textContent !== text) label2.textContent = text;
    const dot = byId("health-dot");
    if (dot) dot.className = `health-dot ${tone}`;
    show("health-description", tone !== "busy");
    if (!card) return;
    card.dataset.tone = tone;

    const compact = compactStatus(state.lastStatus, tone, text);
    card.classList.toggle("compact-status", compact);
    card.setAttribute("aria-labelledby", compact ? "credit-title" : "health-title");

    const wasPopover = inPopoverMode;
    inPopoverMode = popover;
    card.classList.toggle("status-popover", popover);
    const description = byId("health-description");
    if (description) {
      if (popover) description.removeAttribute("title");
      else description.title = description.textContent ?? "";
    }
    if (wasPopover && !popover && state.popoverOpen) {
      state.popoverOpen = false;
      button?.setAttribute("aria-expanded", "false");
    }
    if (popover) {
      card.hidden = !state.popoverOpen;
      card.setAttribute("role", "dialog");
      setCreditsVisible(state.popoverOpen);
    } else {
      card.hidden = false;
      card.removeAttribute("role");
    }
    button?.setAttribute("aria-expanded", state.popoverOpen ? "true" : "false");
  }

  function showConnectCard(visible: boolean) {
    const card = byId("connect-card");
    const dialog = byId<HTMLDialogElement>("connection-dialog");
    const notice = byId("notice");
    const enrolled = state.lastStatus !== null && isEnrolled(state.lastStatus);
    show(card, visible);
    show("back-to-choices", visible && !state.settingsOpen && !enrolled);
    byId("change-connection")?.setAttribute("aria-expanded", state.settingsOpen ? "true" : "false");
    const title = byId("connection-title");
    if (title) title.textContent = state.settingsOpen ? TEXTS.connection : TEXTS.connectOrganization;

    if (card && dialog) {
      if (state.settingsOpen && !dialog.open) {
        dialog.insertBefore(card, byId("settings-actions"));
        if (notice) byId("connection-heading")?.after(notice);
        openModal(dialog);
        const menuEntry = byId("menu-bar-setting");
        const target =
          menuEntry && !menuEntry.hidden ? byId("show-menu-bar")
          : visible ? byId("enrollment-link")
          : byId("close-connection");
        target?.focus({ preventScroll: true });
      } else if (!state.settingsOpen && dialog.open) {
        dialog.close();
        const healthCard = byId("health-card");
        if (notice && healthCard) healthCard.before(notice);
        byId("status-footer")?.before(card);
      }
    }

    const view = visible ? "link" : "status";
    if (view !== state.focusView) {
      state.focusView = view;
      if (!state.settingsOpen) byId(visible ? "enrollment-link" : "change-connection")?.focus({ preventScroll: true });
    }
  }

  function measure(): number {
    const heights: number[] = [byId("main")?.getBoundingClientRect().height ?? 0];
    const card = byId("health-card");
    if (state.popoverOpen && card) heights.push(card.getBoundingClientRect().top + card.scrollHeight + POPOVER_FIT_MARGIN);
    heights.push(modules.alerts.preferredHeight());
    for (const dialog of document.querySelectorAll<HTMLDialogElement>("dialog[open]")) {
      const style = getComputedStyle(dialog);
      const borders = (parseFloat(style.borderTopWidth) || 0) + (parseFloat(style.borderBottomWidth) || 0);
      const max = parseFloat(style.maxHeight);
      const spare = Number.isFinite(max) ? Math.max(0, window.innerHeight - max) : 0;
      heights.push(dialog.scrollHeight + borders + spare);
    }
    return Math.max(...heights);
  }

  function watchLayout() {
    if (observers) return;
    const resize = new ResizeObserver(() => deps.fit());
    const observeDialogs = () => {
      for (const dialog of document.querySelectorAll("dialog")) {
        resize.observe(dialog);
        for (const child of dialog.children) resize.observe(child);
      }
    };
    for (const id of ["main", "health-card", "connect-card"]) {
      const node = byId(id);
      if (node) resize.observe(node);
    }
    for (const child of byId("health-card")?.children ?? []) resize.observe(child);
    observeDialogs();
    const mutation = new MutationObserver(observeDialogs);
    mutation.observe(document.body, { childList: true });
    observers = { resize, mutation };
  }

  wireTabs();
  wirePopover();

  return {
    showNotice,
    setText,
    updateControls,
    showConnectCard,
    toggleStatusPopover,
    renderStatusButton,
    selectPage,
    measure,
    watchLayout,
    layoutWatched: () => observers !== null,
    popoverMode: () => inPopoverMode,
  };
}
