// The alerts inbox: header button, inbox and alert dialogs, the 60-second poll (also while
// the window is hidden), receipts, acknowledgments and desktop notifications.
import { byId, drawEntries, h, keepFocus, setDisabled, show } from "../dom";
import { openModal } from "../modal";
import { addPluginListener, notificationPermitted, type ShellLibrary } from "../library";
import type { Status } from "../status/model";
import { failureText } from "../transport";
import {
  ALERT_TEXTS as T,
  alertsButton,
  confirmedAcknowledgement,
  connectionKey,
  isActive,
  newAlerts,
  notificationTitle,
  POLL_MS,
  readList,
  unreceivedIds,
  type Alert,
} from "./model";

export interface InboxDeps {
  request(action: string, fields?: Record<string, unknown>): Promise<unknown>;
  library(): ShellLibrary | null;
  fitToContent(): void;
  now?: () => number;
  pollMs?: number;
}

const formatTime = (value: string) => {
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? value : d.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
};

// A long version is cut to the value's width; its tooltip keeps the whole text.
function versionPair(label: string, valueId: string) {
  return h("span", { class: "alert-version" }, h("span", { class: "alert-version-label" }, label), " ", h("span", { id: valueId, class: "alert-version-value mono" }));
}

// `titleStop`: a title of the sender's words may pass the header's height and scroll, so it is
// a Tab stop of its own, which the keyboard can scroll.
function dialogFrame(id: string, titleId: string, closeId: string, closeName: string, body: HTMLElement[], footer: HTMLElement[], titleStop = false) {
  return h(
    "dialog",
    { id, class: "simulation-dialog flow-dialog alerts-dialog endpoint-alert-dialog", "aria-labelledby": titleId },
    h(
      "div",
      { class: "alerts-header" },
      h("h2", { id: titleId, class: titleStop ? "scroll-region" : undefined, tabindex: titleStop ? "0" : "-1" }),
      h("button", { id: closeId, type: "button", class: "close-button alert-close", "aria-label": closeName }, "×"),
    ),
    h("div", { class: "alerts-body" }, ...body),
    h("div", { class: "alerts-footer dialog-actions" }, ...footer),
  );
}

export function createAlertsInbox(app: HTMLElement, deps: InboxDeps) {
  const now = deps.now ?? Date.now;
  const pollMs = deps.pollMs ?? POLL_MS;
  const button = h("button", { id: "open-alerts", type: "button", class: "button-secondary", "aria-controls": "alerts-inbox", hidden: true }, "Alerts");
  byId("header-actions")?.prepend(button);
  const inbox = dialogFrame(
    "alerts-inbox",
    "alerts-title",
    "close-alerts",
    "Close alerts",
    [
      h("p", {}, "Messages from your organization’s security team."),
      h("p", { id: "alerts-error", class: "error-text", role: "alert", hidden: true }),
      h("p", { id: "alerts-notification", role: "status", hidden: true }),
      h("div", { id: "alerts-list", "aria-labelledby": "alerts-title", hidden: true }),
      h("p", { id: "alerts-empty", hidden: true }, T.noAlerts),
    ],
    [h("button", { id: "refresh-alerts", type: "button", class: "button-secondary" }, "Refresh"), h("button", { id: "close-alerts-footer", type: "button" }, "Close")],
  );
  const alertDialog = dialogFrame(
    "endpoint-alert",
    "alert-title",
    "close-alert",
    "Close alert",
    [
      h("p", { id: "alert-message", class: "alert-message" }),
      h(
        "div",
        { id: "alert-versions", class: "alert-versions", hidden: true },
        versionPair(T.installed, "alert-installed-version"),
        h("span", { class: "alert-version-arrow", "aria-hidden": "true" }, "→"),
        versionPair(T.required, "alert-required-version"),
      ),
      h(
        "section",
        { id: "alert-command-section", hidden: true },
        h(
          "div",
          { class: "alert-command-head" },
          h("h3", { id: "alert-command-title" }),
          h("button", { id: "copy-alert-command", type: "button", class: "button-secondary" }, T.copy),
        ),
        h("pre", { id: "alert-command", class: "mono scroll-region", tabindex: "0", role: "region", "aria-labelledby": "alert-command-title" }),
        h("p", { id: "alert-copy-status", role: "status" }),
      ),
      h("p", { id: "alert-action-error", class: "error-text", role: "alert", hidden: true }),
      h("p", { class: "alert-meta" }, h("span", { id: "alert-sender" }), " ", h("time", { id: "alert-time" })),
    ],
    [
      h("p", { id: "alert-receipt-note" }),
      h("button", { id: "close-alert-footer", type: "button", class: "button-secondary" }, "Close"),
      h("button", { id: "acknowledge-alert", type: "button" }, T.acknowledge),
    ],
    true,
  );
  app.append(inbox, alertDialog);
  byId("alerts-title")!.textContent = "Alerts";

  let key = "";
  let scope: unknown = undefined;
  let alerts: Alert[] = [];
  let shownId: string | null = null;
  let waitingId: string | null = null;
  let generation = 0;
  let loading = false;
  let acknowledging = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const announced = new Set<string>();
  let listener: Promise<unknown> | null = null;
  let fromInbox = false;
  let errorText = "";

  const setText = (id: string, value: string) => {
    const node = byId(id);
    if (node) node.textContent = value;
  };
  const active = () => alerts.filter((a) => isActive(a, now()));
  const anyDialogOpen = () => [...document.querySelectorAll("dialog")].some((d) => d.open);

  function setError(text: string) {
    errorText = text;
    setText("alerts-error", text);
    show("alerts-error", text !== "");
  }

  function setNotification(text: string) {
    setText("alerts-notification", text);
    show("alerts-notification", text !== "");
  }

  // Drawn again at every read, also while the inbox is open: the focus stays where it was.
  function render() {
    keepFocus(draw);
  }

  function draw() {
    const list = active();
    const b = alertsButton(list);
    show(button, list.length > 0 || errorText !== "");
    if (button.textContent !== b.label) button.textContent = b.label;
    button.setAttribute("aria-label", b.name);
    button.classList.toggle("button-danger", b.danger);
    button.classList.toggle("button-secondary", !b.danger);

    const container = byId("alerts-list")!;
    drawEntries(
      container,
      list.map((a) => {
        const row = h(
          "button",
          { type: "button", class: "alert-row alert-inbox-row", "data-alert-id": a.id },
          h("strong", {}, a.title),
          h("span", {}, `${formatTime(a.created_at)} · ${a.acknowledged_at ? T.acknowledged : T.notAcknowledged}`),
        );
        row.addEventListener("click", () => openAlert(a.id, true));
        return { key: a.id, node: row };
      }),
      { list: true },
    );
    // An empty inbox says so outside the list, which is then not there.
    container.hidden = list.length === 0;
    show("alerts-empty", list.length === 0 && errorText === "");

    const shown = list.find((a) => a.id === shownId);
    if (alertDialog.open && !shown) alertDialog.close();
    if (shown) {
      setText("alert-title", shown.title);
      setText("alert-message", shown.message);
      const versions = shown.installed_version !== "" && shown.required_version !== "";
      setText("alert-installed-version", versions ? shown.installed_version : "");
      setText("alert-required-version", versions ? shown.required_version : "");
      byId("alert-installed-version")!.title = versions ? shown.installed_version : "";
      byId("alert-required-version")!.title = versions ? shown.required_version : "";
      show("alert-versions", versions);
      show("alert-command-section", shown.command !== "");
      setText("alert-command-title", shown.required_version !== "" ? T.upgradeCommand : T.command);
      setText("alert-command", shown.command);
      setText("alert-sender", shown.sender_name);
      setText("alert-time", formatTime(shown.created_at));
      byId("alert-time")?.setAttribute("datetime", shown.created_at);
      setText("alert-receipt-note", shown.acknowledged_at ? T.receiptDone : T.receiptOnly);
      const main = byId<HTMLButtonElement>("acknowledge-alert")!;
      const label = shown.acknowledged_at ? T.done : T.acknowledge;
      if (main.textContent !== label) main.textContent = label;
      setDisabled(main, acknowledging);
    }
    requestAnimationFrame(() => deps.fitToContent());
  }

  function openAlert(id: string, viaInbox: boolean) {
    if (!active().some((a) => a.id === id)) return;
    shownId = id;
    fromInbox = viaInbox;
    if (inbox.open) inbox.close();
    if (anyDialogOpen()) {
      waitingId = id;
      return;
    }
    waitingId = null;
    show("alert-action-error", false);
    setText("alert-copy-status", "");
    setText("copy-alert-command", T.copy);
    render();
    openModal(alertDialog);
    alertDialog.querySelector(".alerts-body")?.scrollTo(0, 0);
    byId("alert-title")?.focus();
    deps.fitToContent();
  }

  function tryWaiting() {
    if (waitingId !== null && document.visibilityState === "visible" && !anyDialogOpen()) openAlert(waitingId, false);
  }

  async function permitted(lib: ShellLibrary): Promise<boolean> {
    if (await notificationPermitted(lib)) return true;
    if (typeof Notification !== "undefined" && Notification.permission === "denied") return false;
    return (await lib.invoke("plugin:notification|request_permission")) === "granted";
  }

  async function announce(fresh: Alert[], g: number) {
    const lib = deps.library();
    if (!lib) return;
    try {
      listener ??= addPluginListener(lib, "notification", "actionPerformed", (message) => {
        const m = message as { notification?: { extra?: Record<string, unknown> }; extra?: Record<string, unknown> } | null;
        const extra = m?.notification?.extra ?? m?.extra;
        const id = extra?.alert_id;
        if (!extra || extra.scope !== scope || scope === undefined || typeof id !== "string") return;
        if (!active().some((a) => a.id === id)) return;
        deps.request("alerts.focus").then(() => openAlert(id, false), () => {});
      }).catch((e) => {
        listener = null;
        throw e;
      });
      await listener;
      const granted = await permitted(lib);
      if (g !== generation) return;
      if (!granted) return setNotification(T.notificationsOff);
      await lib.invoke("plugin:notification|notify", {
        options: { title: notificationTitle(fresh), body: T.notificationBody, extra: { scope, alert_id: fresh[0].id } },
      });
    } catch {
      if (g === generation) setNotification(T.notificationsUnavailable);
    }
  }

  function arm(delay: number) {
    if (timer !== null) clearTimeout(timer);
    timer = key === "" ? null : setTimeout(() => void load(), delay);
  }

  async function load() {
    if (key === "" || loading) return;
    loading = true;
    const refresh = byId<HTMLButtonElement>("refresh-alerts")!;
    setDisabled(refresh, true);
    if (timer !== null) clearTimeout(timer);
    timer = null;
    const g = generation;
    try {
      const reply = await deps.request("alerts.list");
      if (g !== generation) return;
      const outcome = readList(reply, key, alerts);
      if (outcome.kind === "unsupported") {
        alerts = [];
        setError("");
        render();
        return;
      }
      if (outcome.kind === "failed") throw new Error(T.readFailed);
      scope = outcome.scope;
      alerts = outcome.alerts;
      setError("");
      const fresh = newAlerts(alerts, announced, now());
      for (const a of fresh) announced.add(a.id);
      render();
      if (fresh.length > 0) {
        waitingId = fresh[0].id;
        tryWaiting();
        void announce(fresh, g);
      }
      const ids = unreceivedIds(alerts, now());
      if (ids.length > 0) {
        const receipt = await deps.request("alerts.received", { ids, scope });
        if (g !== generation) return;
        const items = (receipt as { items?: unknown } | null)?.items;
        for (const item of Array.isArray(items) ? items : []) {
          const alert = alerts.find((a) => a.id === item?.alert_id);
          if (alert && typeof item.received_at === "string") alert.received_at = item.received_at;
        }
        render();
      }
    } catch (error) {
      if (g === generation) {
        setError(failureText(error));
        render();
      }
    } finally {
      loading = false;
      setDisabled(refresh, false);
      if (key !== "") arm(g === generation ? pollMs : 0);
    }
  }

  async function acknowledge() {
    const shown = active().find((a) => a.id === shownId);
    if (!shown || acknowledging) return;
    if (shown.acknowledged_at) return alertDialog.close();
    acknowledging = true;
    show("alert-action-error", false);
    render();
    const g = generation;
    try {
      const reply = await deps.request("alerts.acknowledge", { id: shown.id, scope });
      if (g !== generation) return;
      const confirmed = confirmedAcknowledgement(reply, shown.id);
      if (!confirmed) throw new Error(T.notConfirmed);
      shown.acknowledged_at = confirmed.acknowledged_at;
      if (confirmed.received_at) shown.received_at = confirmed.received_at;
    } catch (error) {
      if (g === generation) {
        setText("alert-action-error", failureText(error));
        show("alert-action-error", true);
      }
    } finally {
      acknowledging = false;
      render();
    }
  }

  async function copyCommand() {
    const shown = active().find((a) => a.id === shownId);
    if (!shown) return;
    const id = shown.id;
    try {
      await navigator.clipboard.writeText(shown.command);
      if (shownId === id) setText("copy-alert-command", T.copied);
    } catch {
      if (shownId !== id) return;
      const node = byId("alert-command")!;
      const range = document.createRange();
      range.selectNodeContents(node);
      const selection = window.getSelection();
      selection?.removeAllRanges();
      selection?.addRange(range);
      node.focus();
      setText("alert-copy-status", T.selected);
      deps.fitToContent();
    }
  }

  button.addEventListener("click", () => {
    render();
    openModal(inbox);
    byId("alerts-title")?.focus();
    deps.fitToContent();
    void load();
  });
  byId("refresh-alerts")?.addEventListener("click", () => void load());
  for (const id of ["close-alerts", "close-alerts-footer"]) byId(id)?.addEventListener("click", () => inbox.close());
  for (const id of ["close-alert", "close-alert-footer"]) byId(id)?.addEventListener("click", () => alertDialog.close());
  byId("acknowledge-alert")?.addEventListener("click", () => void acknowledge());
  byId("copy-alert-command")?.addEventListener("click", () => void copyCommand());
  alertDialog.addEventListener("close", () => {
    if (fromInbox && key !== "") {
      fromInbox = false;
      openModal(inbox);
      byId("alerts-title")?.focus();
    } else if (!anyDialogOpen() && !button.hidden) button.focus();
    deps.fitToContent();
  });
  inbox.addEventListener("close", () => deps.fitToContent());
  // Any dialog of the page closing may free the way for a waiting alert.
  document.addEventListener("close", () => queueMicrotask(tryWaiting), true);
  document.addEventListener("visibilitychange", tryWaiting);

  function dialogHeight(d: HTMLDialogElement): number {
    let sum = 0;
    for (const part of d.querySelectorAll<HTMLElement>(".alerts-header, .alerts-body, .alerts-footer")) sum += part.scrollHeight;
    return sum + 34;
  }

  return {
    setStatus(status: Status | null) {
      const next = connectionKey(status);
      if (next === key) return;
      key = next;
      generation += 1;
      scope = undefined;
      alerts = [];
      announced.clear();
      waitingId = null;
      shownId = null;
      fromInbox = false;
      if (inbox.open) inbox.close();
      if (alertDialog.open) alertDialog.close();
      setError("");
      setNotification("");
      if (timer !== null) clearTimeout(timer);
      timer = null;
      render();
      if (key !== "") void load();
    },
    preferredHeight(): number {
      if (alertDialog.open) return dialogHeight(alertDialog);
      if (inbox.open) return dialogHeight(inbox);
      return 0;
    },
  };
}
