// The page's fixed template: regions and element ids that every screen builds on.
import { h, statusGlyph, svg } from "../dom";
import { DETAIL_TEXTS } from "../status/details";
import { TEXTS } from "../texts";

// The status card's fixed labels.
export const CARD_TEXTS = {
  rejectedReports: "Rejected local reports",
  affectedSessions: "Affected running sessions",
  sensorDetails: "Sensor details",
  sensor: "Sensor",
  server: "Server",
  configuredAgents: "Configured agents",
  counters: "Sensor counters",
  received: "Records received",
  receivedTooltip: "Records received since the sensor last started",
  queuedExports: "Queued exports",
  queuedExportsTooltip: "OpenTelemetry export batches waiting to be sent",
  queuedActivity: "Queued activity",
  queuedActivityTooltip: "Guardrail and transcript activity records waiting to be sent",
  deleteData: "Delete local data",
  viewFiles: "View files",
  // Names of the boxes that scroll: each is a Tab stop of its own, so the keyboard can scroll it.
  errorDetails: "Error details",
  removalIssues: "Removal issues",
  retainedFiles: "Files kept on this device",
  reinstall: "Reinstall",
  trash: "Move app to Trash",
} as const;

export const PAGE_TABS = [
  { page: "usage", tab: "usage-tab", panel: "usage-panel", label: "Usage" },
  { page: "guardrails", tab: "guardrails-tab", panel: "guardrails-page", label: "Guardrails" },
  { page: "rororid", tab: "rororid-tab", panel: "rororid-page", label: "Rororid" },
] as const;

function chevron(): SVGElement {
  return svg(
    "svg",
    { class: "chevron", viewBox: "0 0 12 12", "aria-hidden": "true", focusable: "false" },
    svg("path", { d: "M3 4.5l3 3 3-3" }),
  );
}

function gearIcon(): SVGElement {
  return svg(
    "svg",
    { viewBox: "0 0 16 16", "aria-hidden": "true", focusable: "false" },
    svg("circle", { cx: "8", cy: "8", r: "2.2" }),
    svg("path", {
      d: "M8 1.8v1.6M8 12.6v1.6M1.8 8h1.6M12.6 8h1.6M3.6 3.6l1.1 1.1M11.3 11.3l1.1 1.1M3.6 12.4l1.1-1.1M11.3 4.7l1.1-1.1",
    }),
  );
}

function infoIcon(): SVGElement {
  return svg(
    "svg",
    { viewBox: "0 0 16 16", "aria-hidden": "true", focusable: "false" },
    svg("circle", { cx: "8", cy: "8", r: "6" }),
    svg("path", { d: "M8 7.2v4M8 4.8v.2" }),
  );
}

function fact(label: string, id: string): HTMLElement {
  return h("div", { class: "fact" }, h("dt", {}, label), h("dd", { id }, TEXTS.unknown));
}

function counter(label: string, id: string, tooltip: string, labelId?: string): HTMLElement {
  return h(
    "div",
    { class: "stat", title: labelId ? undefined : tooltip },
    h("span", { class: "stat-label", id: labelId, title: labelId ? tooltip : undefined }, label),
    h("strong", { id }, TEXTS.notAvailable),
  );
}

function dialog(id: string, className: string, ...children: HTMLElement[]): HTMLDialogElement {
  return h("dialog", { id, class: `simulation-dialog ${className}`.trim() }, ...children);
}

// Fills "app" and gives back the root elements.
export function buildTemplate(app: HTMLElement, edition: string) {
  const tabs = h(
    "nav",
    { id: "page-navigation", class: "app-pages", role: "tablist", "aria-label": "App pages", hidden: true },
    ...PAGE_TABS.map((t, i) =>
      h(
        "button",
        {
          id: t.tab,
          type: "button",
          role: "tab",
          "aria-controls": t.panel,
          "aria-selected": i === 0 ? "true" : "false",
          tabindex: i === 0 ? "0" : "-1",
        },
        t.label,
      ),
    ),
  );

  const header = h(
    "header",
    {},
    h("div", { class: "brand" }, h("img", { src: "/icon.svg", alt: "", width: "24", height: "24" }), h("span", {}, "Halvenor")),
    tabs,
    h(
      "div",
      { id: "header-actions", class: "buttons" },
      h("span", { id: "update-notice", class: "update-notice", role: "status", hidden: true }),
      h(
        "button",
        {
          id: "sensor-status",
          type: "button",
          class: "status-button loading",
          "aria-controls": "health-card",
          "aria-expanded": "false",
          "aria-label": TEXTS.sensorStatusLabel + TEXTS.checkingButton,
          hidden: true,
        },
        h("span", { class: "status-icon" }, ...statusGlyph()),
        h("span", { id: "status-label" }, TEXTS.checkingButton),
        chevron(),
      ),
    ),
  );

  const card = h(
    "section",
    { id: "health-card", "data-tone": "loading", "aria-labelledby": "health-title" },
    h("button", { id: "close-status", type: "button", class: "close-button close-status", "aria-label": "Close sensor status", hidden: true }, "×"),
    h(
      "div",
      { class: "health-summary" },
      h("span", { id: "health-dot", class: "health-dot loading", "aria-hidden": "true" }, ...statusGlyph()),
      h(
        "div",
        { class: "health-copy" },
        h("h1", { id: "health-title" }, TEXTS.checkingTitle),
        h("p", { id: "health-description" }, TEXTS.checkingDescription),
      ),
    ),
    h(
      "section",
      { id: "telemetry-auth", "aria-label": CARD_TEXTS.rejectedReports, hidden: true },
      h("p", { id: "telemetry-auth-summary", hidden: true }),
      h("p", { id: "telemetry-clients-title", hidden: true }, CARD_TEXTS.affectedSessions),
      h("ul", { id: "telemetry-clients", role: "list", "aria-labelledby": "telemetry-clients-title", hidden: true }),
    ),
    h("p", { id: "dashboard-error", role: "alert", hidden: true }),
    h("div", { id: "collection-guidance", hidden: true }),
    h("pre", { id: "health-error", class: "scroll-region", tabindex: "0", role: "region", "aria-label": CARD_TEXTS.errorDetails, hidden: true }),
    h(
      "details",
      { id: "sensor-details", hidden: true },
      h("summary", {}, CARD_TEXTS.sensorDetails),
      h(
        "dl",
        { id: "sensor-facts" },
        fact(CARD_TEXTS.sensor, "sensor-state"),
        fact(CARD_TEXTS.server, "server-state"),
        fact(CARD_TEXTS.configuredAgents, "connected-agents"),
      ),
      h(
        "div",
        { id: "stats", class: "stats", role: "group", "aria-label": CARD_TEXTS.counters, hidden: true },
        counter(CARD_TEXTS.received, "delivery", CARD_TEXTS.receivedTooltip),
        counter(DETAIL_TEXTS.forwardedLabel, "sent", DETAIL_TEXTS.forwardedTooltip, "processed-label"),
        counter(CARD_TEXTS.queuedExports, "queued", CARD_TEXTS.queuedExportsTooltip),
        counter(CARD_TEXTS.queuedActivity, "activity-queued", CARD_TEXTS.queuedActivityTooltip),
      ),
      h("p", { id: "counter-note", hidden: true }),
    ),
    h("div", { id: "retry-row", hidden: true }, h("button", { id: "retry", type: "button", class: "button-secondary" }, TEXTS.retrySetup)),
    h("div", { id: "removal-details", class: "scroll-region", tabindex: "0", role: "region", "aria-label": CARD_TEXTS.removalIssues, hidden: true }),
    h(
      "div",
      { id: "removal-data", hidden: true },
      h("label", { id: "delete-data-label" }, h("input", { id: "delete-data", type: "checkbox" }), CARD_TEXTS.deleteData),
      h(
        "details",
        { id: "retained-data-details", hidden: true },
        h("summary", {}, CARD_TEXTS.viewFiles),
        h("p", { id: "retained-data", class: "scroll-region", tabindex: "0", role: "region", "aria-label": CARD_TEXTS.retainedFiles }),
      ),
    ),
    h("p", { id: "removal-data-note", hidden: true }, DETAIL_TEXTS.removalKept),
    h(
      "div",
      { id: "removal-actions", hidden: true },
      h("button", { id: "resume-app", type: "button", class: "button-secondary" }, CARD_TEXTS.reinstall),
      h("button", { id: "trash-app", type: "button" }, CARD_TEXTS.trash),
    ),
  );

  const panels = PAGE_TABS.map((t) =>
    h("section", t.page === "usage" ? { id: t.panel, role: "tabpanel", "aria-labelledby": t.tab, hidden: true } : { id: t.panel, hidden: true }),
  );

  const main = h(
    "main",
    { id: "main", "data-desktop-edition": edition },
    header,
    h("div", { id: "update-guidance", role: "region", "aria-label": "Update details", tabindex: "0", hidden: true }),
    h("div", { id: "notice", hidden: true }, h("span", { id: "notice-message", role: "status", "aria-live": "polite" })),
    ...panels,
    card,
    h("section", { id: "setup-choices", "aria-label": "Choose how to get started", hidden: true }),
    h(
      "section",
      { id: "connect-card", hidden: true },
      h(
        "div",
        { id: "connection-heading", class: "section-heading" },
        h("h2", { id: "connection-title" }, "Connect your organization"),
        h("button", { id: "back-to-choices", type: "button", class: "text-button", hidden: true }, "Back"),
      ),
    ),
    h(
      "footer",
      { id: "status-footer" },
      h(
        "button",
        { id: "change-connection", type: "button", class: "button text-button", "aria-controls": "connection-dialog", "aria-expanded": "false" },
        gearIcon(),
        "Settings",
      ),
      h("button", { id: "check-update", type: "button", class: "text-button" }, "Check updates"),
      h("button", { id: "show-about", type: "button", class: "button text-button" }, infoIcon(), "About"),
      h("span", { id: "build-info" }),
    ),
  );

  const dialogs = [
    dialog("api-key-dialog", "", h("p", { id: "api-key-error", class: "error-text", role: "alert", hidden: true })),
    dialog("data-use-dialog", ""),
    dialog(
      "connection-dialog",
      "connection-dialog",
      h(
        "div",
        { class: "section-heading" },
        h("h2", {}, "Settings"),
        h("button", { id: "close-connection", type: "button", class: "close-button", "aria-label": "Close Settings" }, "×"),
      ),
      h("div", { id: "settings-actions", class: "settings-actions" }, h("button", { id: "cancel-change", type: "button" }, "Done")),
    ),
    dialog("remove-dialog", ""),
  ];

  app.replaceChildren(main, ...dialogs);
  return { main, card };
}
