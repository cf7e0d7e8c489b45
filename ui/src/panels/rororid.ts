// The Rororid tab: the sensor's inventory of AI assets on this device in three groups, with
// the assets that need attention, a browser with search and pages of six, a detail dialog
// per asset and, for a local inventory, the automatic checks that use credits.
import { agentImage } from "../agentIcons";
import { drawEntries, h, keepFocus, setDisabled, svg } from "../dom";
import { openModal } from "../modal";
import { isObject, type JsonObject, type Status } from "../status/model";
import { PollTimer, showMessage } from "./panelParts";
import { ReadGate, connectionKey, echoesConnection, text } from "./rules";
import {
  APPROVAL,
  ASSESSMENT,
  GROUPS,
  PAGE_SIZE,
  RORORID_TEXTS,
  attentionLine,
  checksBlock,
  checksStateText,
  findingsBadge,
  inventoryValid,
  matches,
  pageWindow,
  resultLine,
  timeLabel,
  type GroupKey,
} from "./rororidModel";

// Each group has a line drawing of its own, drawn on a 24-unit grid in the current text
// colour: a chip with pins for applications, a package cube for supply-chain components and
// an open book for skills.
const GROUP_DRAWINGS: Record<GroupKey, readonly string[]> = {
  apps: [
    "M8 6h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2z",
    "M10 10h4v4h-4z",
    "M9.5 2.5V6M14.5 2.5V6M9.5 18v3.5M14.5 18v3.5M2.5 9.5H6M2.5 14.5H6M18 9.5h3.5M18 14.5h3.5",
  ],
  components: ["M12 2.8l8 4.6v9.2l-8 4.6-8-4.6V7.4z", "M4 7.4l8 4.6 8-4.6", "M12 12v9.2", "M8 5.1l8 4.6v3.2"],
  skills: [
    "M12 6.8C10 5.3 7 4.7 3 4.9v13.2c4-.2 7 .4 9 1.9 2-1.5 5-2.1 9-1.9V4.9c-4-.2-7 .4-9 1.9z",
    "M12 6.8V20",
  ],
};

function groupSymbol(key: GroupKey): HTMLElement {
  const drawing = svg(
    "svg",
    { viewBox: "0 0 24 24", "aria-hidden": "true", focusable: "false" },
    ...GROUP_DRAWINGS[key].map((d) => svg("path", { d })),
  );
  return h("span", { class: `group-symbol rororid-symbol group-${key}`, "aria-hidden": "true" }, drawing);
}

export const RORORID_LABELS = {
  pages: "Rororid pages",
  overview: "Overview",
  heading: "AI posture",
  refresh: "Refresh",
  search: "Search loaded assets",
  attention: "Needs attention",
  noAttention: "No attention items in loaded records.",
  more: "Open a category for more.",
  previous: "Previous asset page",
  next: "Next asset page",
  checks: "Automatic checks",
  saving: "Saving…",
  pause: "Pause checks",
  enable: "Enable automatic checks",
  accountAvailable: "Account available",
  charged: "Rororid charged on this device",
  unavailable: "Unavailable",
  checksNote: "Sends package identifiers and skill content to Kestrivane and uses credits. One billed request per skill; AI review is partial.",
  creditNote: "Rororid totals cover retained checks for this connection on this device. Unconfirmed charges are excluded. Pausing stops new checks; admitted checks may finish.",
  creditDetails: "Credit details",
  collection: "Collection details",
  // Shown as "Details ›": the mark is drawn apart so that it can turn when the card opens.
  collectionToggle: "Details",
  noSources: "No collection source details were reported.",
  close: "Close asset details",
  done: "Done",
  footer: "Reported data · This device",
  findings: "Reported findings",
  nextStep: "Suggested next step",
  emptyFiltered: "No matching assets. Clear the search or attention filter.",
  emptyGroup: "No assets have been reported in this category.",
  assessment: "Assessment",
  review: "Organization review",
} as const;

export const POLL_MS = 30_000;

type PageKey = "overview" | GroupKey;

export interface RororidDeps {
  section: HTMLElement;
  sensorRequest(action: string, fields?: Record<string, unknown>): Promise<unknown>;
  visible(): boolean;
  // True while the page holds every button off (busy, or outside the console).
  locked?: () => boolean;
  now?: () => number;
  pollMs?: number;
}

const notErrorObject = (e: unknown) => !(e instanceof Error);

export function createRororidPanel(deps: RororidDeps) {
  let atEdge = { first: true, last: true };
  const now = deps.now ?? Date.now;
  const pollMs = deps.pollMs ?? POLL_MS;
  const gate = new ReadGate();
  let status: Status | null = null;
  let key = "";
  let shownFlag = true;
  let available = false;
  let loading = false;
  let saving = false;
  let lastEnd = 0;
  let data: JsonObject | null = null;
  let page: PageKey = "overview";
  let pageIndex = 1;
  const timer = new PollTimer(() => void read(false));
  // The row that opened the detail dialog, by its key: the row may be drawn anew meanwhile.
  let openedFrom: string | null = null;
  // What each row shown stands for, by its key, as of the last drawing.
  const shownAssets = new Map<string, { asset: JsonObject; group: (typeof GROUPS)[number] }>();
  const el = buildTemplate(deps.section);

  const active = () => shownFlag && available && key !== "" && deps.visible();

  const setMessage = (value: string) => showMessage(el.message, value);
  const rearm = () => timer.rearm(active(), pollMs);

  async function read(force: boolean): Promise<void> {
    if (!active() || loading || saving) return;
    if (!force && lastEnd !== 0 && now() - lastEnd < pollMs) return;
    loading = true;
    updateControls();
    const started = gate.generation;
    try {
      const reply = await deps.sensorRequest("rororid.summary");
      if (!gate.current(started)) return;
      if (!isObject(reply) || !echoesConnection(reply, status) || typeof reply.scope !== "string" || reply.scope === "") {
        throw new Error(RORORID_TEXTS.mismatch);
      }
      if (reply.supported === false) {
        keepFocus(() => {
          data = null;
          el.content.hidden = true;
          el.checks.hidden = true;
          el.dialog.close();
          setMessage(reply.reason === "connection_mode" ? RORORID_TEXTS.updateApp : RORORID_TEXTS.updateServer);
        });
        return;
      }
      if (!inventoryValid(reply)) throw new Error(RORORID_TEXTS.invalid);
      if (data !== null && data.scope !== reply.scope) {
        setCheckMessage("");
        el.creditDetails.open = false;
      }
      data = reply;
      setMessage("");
      render();
    } catch (error) {
      if (!gate.current(started)) return;
      const reason = notErrorObject(error) ? RORORID_TEXTS.unavailable : (error as Error).message;
      setMessage((data !== null ? RORORID_TEXTS.previously : "") + reason);
    } finally {
      loading = false;
      if (gate.current(started)) {
        lastEnd = now();
        updateControls();
        rearm();
      } else void read(true);
    }
  }

  const setCheckMessage = (value: string) => showMessage(el.checkMessage, value);

  const groupOf = (k: GroupKey) => ((data?.groups as JsonObject)[k] as JsonObject) ?? { items: [], total: 0, truncated: false };
  const itemsOf = (k: GroupKey) => (groupOf(k).items as JsonObject[]) ?? [];
  const local = () => data?.source === "local";

  // Drawn again after every read: the focus stays on the same card or row, or on the one that
  // took its place.
  function render() {
    keepFocus(draw);
  }

  function draw() {
    if (data === null) return;
    shownAssets.clear();
    el.content.hidden = false;
    renderChecks();
    el.overview.hidden = page !== "overview";
    el.groupPage.hidden = page === "overview";
    if (page === "overview") renderOverview();
    else renderGroup(page);
    renderCollection();
    updateControls();
  }

  function renderChecks() {
    el.checks.hidden = !local();
    if (!local()) return;
    const block = checksBlock(data!.assessments);
    el.checkState.textContent = checksStateText(block);
    el.checkButton.textContent = saving ? RORORID_LABELS.saving : block?.enabled ? RORORID_LABELS.pause : RORORID_LABELS.enable;
    el.accountAvailable.textContent = block?.billing ? `${text(block.billing.available)} credits` : RORORID_LABELS.unavailable;
    el.charged.textContent = block?.usage ? `${text(block.usage.credits_charged)} credits` : RORORID_LABELS.unavailable;
    const b = block?.billing;
    const account = b
      ? `Account: ${text(b.status)}. Reserved: ${text(b.reserved)} credits. Used: ${text(b.used)} credits. Updated ${timeLabel(b.checked_at)}.` +
        (typeof b.resets_at === "string" ? ` Resets ${timeLabel(b.resets_at)}.` : "")
      : "Account credit details unavailable.";
    const u = block?.usage;
    const receipts = u
      ? `Rororid reserved: ${text(u.credits_reserved)} credits. Unconfirmed checks: ${u.unknown_attempts}. Their results or charges are uncertain; held checks do not retry automatically.`
      : "Rororid receipt totals unavailable.";
    el.creditText.textContent = `${account} ${receipts}`;
  }

  function attentionOf(asset: JsonObject): string {
    const findings = Array.isArray(asset.findings) ? (asset.findings as JsonObject[]) : [];
    if (findings.length > 0) return text(findings[0].title);
    return asset.approval_status === "unapproved" && !local() ? "Awaiting review" : "";
  }

  function badgeOf(asset: JsonObject, component: boolean): string {
    const n = Array.isArray(asset.findings) ? asset.findings.length : 0;
    if (local() || component) return n > 0 || asset.findings_truncated === true ? findingsBadge(asset) : ASSESSMENT[text(asset.assessment_status)];
    return APPROVAL[text(asset.approval_status)];
  }

  const assetKey = (asset: JsonObject, group: (typeof GROUPS)[number]) => `${group.key}/${text(asset.id)}`;

  function assetRow(asset: JsonObject, group: (typeof GROUPS)[number], second: string): { key: string; node: HTMLElement } {
    const icon = agentImage(asset.product) ?? groupSymbol(group.key);
    const badge = h("span", { class: "badge rororid-badge" + (asset.attention === true ? " rororid-warning" : "") }, badgeOf(asset, group.key === "components"));
    const row = h(
      "button",
      { type: "button", class: "asset-row rororid-row" },
      icon,
      h("span", { class: "asset-text" }, h("strong", {}, text(asset.name)), second ? h("span", {}, second) : null),
      badge,
      h("span", { class: "chevron-text", "aria-hidden": "true" }, "›"),
    );
    const key = assetKey(asset, group);
    shownAssets.set(key, { asset, group });
    // A row left in place from an earlier drawing opens what it stands for now.
    row.addEventListener("click", () => {
      const shown = shownAssets.get(key);
      if (shown) openDetail(shown.asset, shown.group, key);
    });
    return { key, node: row };
  }

  function renderOverview() {
    const anyTruncated = GROUPS.some((g) => groupOf(g.key).truncated === true);
    drawEntries(
      el.groupCards,
      GROUPS.map((g) => {
        const group = groupOf(g.key);
        const n = itemsOf(g.key).filter((a) => a.attention === true).length;
        const card = h(
          "button",
          { type: "button", class: "group-card" },
          // The name starts "View <group>" and still holds every word shown on the card.
          h("span", { class: "visually-hidden" }, "View "),
          groupSymbol(g.key),
          h("strong", {}, g.label),
          h("span", { class: "group-total" }, new Intl.NumberFormat().format(group.total as number)),
          h("span", { class: "muted" }, attentionLine(n, group.truncated === true)),
        );
        card.addEventListener("click", () => {
          selectPage(g.key);
          el.tabs.find((t) => t.dataset.page === g.key)?.focus();
        });
        return { key: g.key, node: card };
      }),
    );
    const attention = GROUPS.flatMap((g) => itemsOf(g.key).filter((a) => a.attention === true).map((a) => [a, g] as const));
    el.attentionCount.textContent = String(attention.length) + (anyTruncated ? " loaded" : "");
    // The list holds the rows alone; what is said about them stands beside it.
    const rows = attention.slice(0, 3).map(([a, g]) => assetRow(a, g, attentionOf(a)));
    drawEntries(el.attentionRows, rows, { list: true });
    el.attentionRows.hidden = rows.length === 0;
    showMessage(el.attentionNote, attention.length === 0 ? RORORID_LABELS.noAttention : attention.length > 3 ? RORORID_LABELS.more : "");
  }

  function renderGroup(k: GroupKey) {
    const g = GROUPS.find((x) => x.key === k)!;
    const group = groupOf(k);
    const filtered = itemsOf(k).filter((a) => matches(a, el.search.value, el.attentionBox.checked));
    const w = pageWindow(filtered.length, pageIndex);
    pageIndex = w.page;
    el.columns.replaceChildren(h("span", {}, g.column), h("span", {}, local() || k === "components" ? RORORID_LABELS.assessment : RORORID_LABELS.review));
    const rows = filtered.slice((w.page - 1) * PAGE_SIZE, w.page * PAGE_SIZE).map((a) => {
      const second = [k === "components" ? a.kind : null, a.version, a.publisher ?? a.source].filter((v) => typeof v === "string" && v !== "").join(" · ");
      return assetRow(a, g, second);
    });
    drawEntries(el.assets, rows, { list: true });
    el.assets.hidden = rows.length === 0;
    showMessage(el.assetsNote, rows.length > 0 ? "" : itemsOf(k).length > 0 ? RORORID_LABELS.emptyFiltered : RORORID_LABELS.emptyGroup);
    el.result.textContent = resultLine(filtered.length, w.page, group.truncated === true, g.noun);
    el.pageLine.textContent = `${w.page} / ${w.pages}`;
    atEdge = { first: w.page <= 1, last: w.page >= w.pages };
    applyPaging();
  }

  // The page arrows follow the page position only (and the page-wide lock), so they are set
  // again after every control update of the page.
  function applyPaging() {
    const locked = deps.locked?.() ?? false;
    setDisabled(el.previous, locked || atEdge.first);
    setDisabled(el.next, locked || atEdge.last);
  }

  function renderCollection() {
    const coverage = data!.coverage as JsonObject;
    const state = coverage.status;
    el.collectionTitle.textContent = state === "complete" ? "Collection complete" : state === "partial" ? "Collection incomplete" : "Collection unavailable";
    const truncated = GROUPS.filter((g) => groupOf(g.key).truncated === true).map((g) => `${g.label}: ${itemsOf(g.key).length} of ${groupOf(g.key).total} loaded`);
    el.collectionNote.textContent = truncated.join(" · ");
    el.collectionNote.hidden = truncated.length === 0;
    const notes: string[] = [];
    if (truncated.length > 0) notes.push(truncated.join("; ") + ". Search and attention counts cover loaded records only.");
    notes.push(
      local()
        ? "Inventory is collected on this device. When enabled, automatic checks send selected data for assessment. Collection alone does not assess security."
        : page === "components"
          ? "Assessment status is separate from organization approval."
          : "Organization approval is separate from security assessment.",
    );
    el.collectionOldest.textContent = `Oldest source update: ${timeLabel(data!.collected_at)}`;
    el.collectionText.textContent = notes.join(" ");
    const sources = (coverage.sources as JsonObject[]) ?? [];
    el.sources.replaceChildren(
      ...sources.map((s) =>
        h("li", {}, h("strong", {}, `${text(s.source)}: ${text(s.status)}`), ` · ${timeLabel(s.collected_at)}` + (text(s.message) ? ` · ${text(s.message)}` : "")),
      ),
    );
    el.sources.hidden = sources.length === 0;
    showMessage(el.noSources, sources.length === 0 ? RORORID_LABELS.noSources : "");
  }

  function openDetail(asset: JsonObject, group: (typeof GROUPS)[number], key: string) {
    openedFrom = key;
    const component = group.key === "components";
    el.dialogTitle.textContent = text(asset.name);
    const assessment = `Assessment: ${ASSESSMENT[text(asset.assessment_status)]}` + (component && !local() ? ` · Organization review: ${APPROVAL[text(asset.approval_status)]}` : "");
    const findings = (asset.findings as JsonObject[]) ?? [];
    const facts: Array<[string, unknown]> = [
      ["Kind", asset.kind],
      ["Source", asset.source],
      ["Publisher", asset.publisher],
      ["Version", asset.version],
      ["Scope", asset.scope],
      ["Location", asset.path],
      ["Root status", asset.root_status],
      ["Last detected", timeLabel(asset.last_seen_at)],
    ];
    const meta = isObject(asset.metadata) ? asset.metadata : {};
    const metaLabels: Array<[string, string]> = [
      ["description", "Description"],
      ["license", "License"],
      ["repository_url", "Repository"],
      ["source_url", "Source URL"],
      ["revision", "Revision"],
      ["content_sha256", "Content hash"],
      ["tools", "Tools"],
      ["assessment_scope", "Review scope"],
      ["assessment_coverage", "Review coverage"],
    ];
    for (const [k, label] of metaLabels) {
      const v = meta[k];
      if (typeof v === "string") facts.push([label, v]);
      else if (Array.isArray(v) && v.every((x) => typeof x === "string")) facts.push([label, v.join(", ")]);
    }
    const prepared = meta.assessment_prepared_at;
    if (typeof prepared === "number" && Number.isFinite(prepared) && !Number.isNaN(new Date(prepared * 1000).getTime())) {
      facts.push(["Prepared", timeLabel(new Date(prepared * 1000).toISOString())]);
    }
    const parts: Array<HTMLElement | null> = [
      h("p", { class: "asset-state" }, h("span", { class: "badge rororid-badge" + (asset.attention === true ? " rororid-warning" : "") }, badgeOf(asset, component)), " ", assessment),
      h("h3", {}, RORORID_LABELS.findings),
      ...(findings.length > 0
        ? findings.map((f) => h("p", {}, h("strong", {}, text(f.title)), " ", text(f.detail)))
        : [h("p", { class: "muted" }, asset.assessment_status === "complete" ? "No findings were included in the completed assessment." : "No completed finding details are available.")]),
      asset.findings_truncated === true
        ? h("p", { class: "muted" }, local() ? "Additional findings are not shown in this view." : "Additional findings are available in the dashboard.")
        : null,
      asset.attention === true
        ? h(
            "div",
            {},
            h("h3", {}, RORORID_LABELS.nextStep),
            h(
              "p",
              {},
              local()
                ? "Review the reported findings and source details before using this asset."
                : "Review the reported findings and source with your administrator in the dashboard. This view does not change approval or agent configuration.",
            ),
          )
        : null,
      h("dl", { class: "asset-facts" }, ...facts.filter(([, v]) => typeof v === "string" && v !== "").flatMap(([label, v]) => [h("dt", {}, label), h("dd", {}, v as string)])),
    ];
    el.dialogBody.replaceChildren(...parts.filter((p): p is HTMLElement => p !== null));
    openModal(el.dialog);
    el.dialogBody.scrollTop = 0;
    el.dialogClose.focus();
  }

  el.dialog.addEventListener("close", () => {
    const key = openedFrom;
    openedFrom = null;
    const focus = document.activeElement;
    const visibleRow = [...deps.section.querySelectorAll<HTMLElement>(".rororid-row")].find((r) => r.closest("[data-key]")?.getAttribute("data-key") === key && r.getClientRects().length > 0);
    if (visibleRow && !deps.section.hidden && (focus === document.body || focus === null || el.dialog.contains(focus))) visibleRow.focus();
  });
  el.dialogClose.addEventListener("click", () => el.dialog.close());
  el.dialogDone.addEventListener("click", () => el.dialog.close());

  async function toggleChecks() {
    const block = data ? checksBlock(data.assessments) : null;
    if (!active() || data === null || !local() || block === null || loading || saving) return;
    const started = gate.generation;
    const scope = text(data.scope);
    const wanted = !block.enabled;
    saving = true;
    setCheckMessage("");
    render();
    try {
      const reply = await deps.sensorRequest("rororid.configure", { automatic: wanted, scope });
      if (!gate.current(started) || text(data?.scope) !== scope) return;
      if (!isObject(reply) || reply.scope !== scope || reply.enabled !== wanted) throw new Error(RORORID_TEXTS.confirmFailed);
      data = { ...data!, assessments: { ...(data!.assessments as JsonObject), enabled: wanted, state: wanted ? "waiting" : "disabled" } };
      setCheckMessage(wanted ? RORORID_TEXTS.enabled : RORORID_TEXTS.paused);
    } catch (error) {
      if (!gate.current(started)) return;
      setCheckMessage(notErrorObject(error) ? RORORID_TEXTS.saveFailed : (error as Error).message);
    } finally {
      saving = false;
      render();
      void read(true);
    }
  }
  el.checkButton.addEventListener("click", () => void toggleChecks());
  el.refresh.addEventListener("click", () => void read(true));

  function selectPage(next: PageKey) {
    page = next;
    pageIndex = 1;
    el.search.value = "";
    el.attentionBox.checked = false;
    for (const tab of el.tabs) {
      const selected = tab.dataset.page === next;
      tab.setAttribute("aria-selected", selected ? "true" : "false");
      tab.tabIndex = selected ? 0 : -1;
    }
    const g = GROUPS.find((x) => x.key === next);
    el.heading.textContent = g ? g.label : RORORID_LABELS.heading;
    el.search.placeholder = g ? `Search ${g.noun}` : RORORID_LABELS.search;
    render();
  }
  el.tabs.forEach((tab, i) => {
    tab.addEventListener("click", () => selectPage(tab.dataset.page as PageKey));
    tab.addEventListener("keydown", (event) => {
      const n = el.tabs.length;
      const target = event.key === "ArrowRight" ? (i + 1) % n : event.key === "ArrowLeft" ? (i + n - 1) % n : event.key === "Home" ? 0 : event.key === "End" ? n - 1 : -1;
      if (target < 0) return;
      event.preventDefault();
      selectPage(el.tabs[target].dataset.page as PageKey);
      el.tabs[target].focus();
    });
  });
  const filterChanged = () => {
    pageIndex = 1;
    render();
  };
  el.search.addEventListener("input", filterChanged);
  el.attentionBox.addEventListener("change", filterChanged);
  el.previous.addEventListener("click", () => {
    pageIndex -= 1;
    render();
  });
  el.next.addEventListener("click", () => {
    pageIndex += 1;
    render();
  });

  // Run by every read as it starts and ends: a control that has the focus keeps it (setDisabled).
  function updateControls() {
    setDisabled(el.refresh, !available || loading || saving);
    const block = data ? checksBlock(data.assessments) : null;
    setDisabled(el.checkButton, !available || loading || saving || block === null);
    for (const tab of el.tabs) setDisabled(tab, !available);
    setDisabled(el.search, !available);
    setDisabled(el.attentionBox, !available);
    for (const b of deps.section.querySelectorAll<HTMLButtonElement>(".asset-row, .group-card")) setDisabled(b, !available);
    applyPaging();
  }

  return {
    setStatus(next: Status | null) {
      status = next;
      const nextKey = connectionKey(next, ["connection_mode", "server_url", "sensor_id"]);
      keepFocus(() => {
        if (nextKey !== key) {
          key = nextKey;
          gate.bump();
          lastEnd = 0;
          data = null;
          if (el.dialog.open) el.dialog.close();
          el.content.hidden = true;
          el.checks.hidden = true;
          setCheckMessage("");
          el.creditDetails.open = false;
          el.collection.open = false;
          selectPage("overview");
          setMessage(RORORID_TEXTS.loading);
        }
        deps.section.hidden = !(key !== "" && shownFlag);
      });
      rearm();
    },
    setAvailability(flag: boolean) {
      available = flag;
      updateControls();
      rearm();
    },
    setVisible(flag: boolean) {
      shownFlag = flag;
      deps.section.hidden = !(key !== "" && shownFlag);
      if (!flag && el.dialog.open) el.dialog.close();
      rearm();
      if (flag) void read(false);
    },
    refresh(force = false) {
      void read(force);
    },
  };
}

function buildTemplate(section: HTMLElement) {
  const tabs = [["overview", RORORID_LABELS.overview] as const, ...GROUPS.map((g) => [g.key, g.label] as const)].map(([pageKey, label], i) =>
    h("button", { type: "button", role: "tab", "data-page": pageKey, "aria-selected": i === 0 ? "true" : "false", tabindex: i === 0 ? "0" : "-1" }, label),
  );
  const heading = h("h2", { id: "rororid-heading" }, RORORID_LABELS.heading);
  const refresh = h("button", { id: "rororid-refresh", type: "button", class: "button-secondary" }, RORORID_LABELS.refresh);
  const message = h("p", { id: "rororid-message", class: "panel-message", role: "status" }, RORORID_TEXTS.loading);
  const checkState = h("span", { class: "rororid-check-state" });
  const checkButton = h("button", { id: "rororid-check-toggle", type: "button" }, RORORID_LABELS.enable);
  const checkMessage = h("p", { id: "rororid-check-message", class: "panel-message", role: "status", hidden: true });
  const accountAvailable = h("strong", {});
  const charged = h("strong", {});
  const creditText = h("p", { class: "muted" });
  const creditDetails = h("details", { class: "rororid-credit-details" }, h("summary", {}, RORORID_LABELS.creditDetails), creditText, h("p", { class: "muted" }, RORORID_LABELS.creditNote));
  const checks = h(
    "section",
    { id: "rororid-checks", class: "panel-card", "aria-label": RORORID_LABELS.checks, hidden: true },
    h("div", { class: "card-head" }, h("h3", {}, RORORID_LABELS.checks), checkState),
    h("p", { class: "muted" }, RORORID_LABELS.checksNote),
    h("div", { class: "rororid-credits" }, h("div", {}, h("span", { class: "stat-label" }, RORORID_LABELS.accountAvailable), accountAvailable), h("div", {}, h("span", { class: "stat-label" }, RORORID_LABELS.charged), charged)),
    h("div", { class: "buttons" }, checkButton),
    checkMessage,
    creditDetails,
  );
  const groupCards = h("div", { class: "group-cards rororid-stats" });
  const attentionCount = h("strong", {});
  const attentionRows = h("div", { class: "asset-list", "aria-labelledby": "rororid-attention-title" });
  const attentionNote = h("p", { class: "muted rororid-note", hidden: true });
  const overview = h(
    "div",
    { class: "rororid-overview" },
    groupCards,
    h("section", { class: "panel-card" }, h("div", { class: "card-head" }, h("h3", { id: "rororid-attention-title" }, RORORID_LABELS.attention), attentionCount), attentionRows, attentionNote),
  );
  const search = h("input", { type: "search", "aria-label": RORORID_LABELS.search, placeholder: RORORID_LABELS.search });
  const attentionBox = h("input", { type: "checkbox" });
  const columns = h("div", { class: "asset-columns" });
  const assets = h("div", { class: "asset-list", "aria-labelledby": "rororid-heading" });
  const assetsNote = h("p", { class: "muted rororid-note", hidden: true });
  const result = h("span", { class: "muted" });
  const pageLine = h("span", { class: "muted" });
  const previous = h("button", { type: "button", class: "button-secondary", "aria-label": RORORID_LABELS.previous }, "‹");
  const next = h("button", { type: "button", class: "button-secondary", "aria-label": RORORID_LABELS.next }, "›");
  const groupPage = h(
    "section",
    { class: "panel-card rororid-group", hidden: true },
    h("div", { class: "rororid-filters" }, search, h("label", { class: "agent-switch" }, attentionBox, RORORID_LABELS.attention)),
    columns,
    assets,
    assetsNote,
    h("div", { class: "rororid-paging" }, result, h("span", { class: "buttons" }, previous, pageLine, next)),
  );
  const collectionTitle = h("strong", {});
  const collectionNote = h("span", { class: "muted", hidden: true });
  const collectionOldest = h("p", { class: "muted" });
  const collectionText = h("p", { class: "muted" });
  const sources = h("ul", { class: "rororid-sources" });
  const noSources = h("p", { class: "rororid-sources-note", hidden: true });
  const collection = h(
    "details",
    { class: "panel-card rororid-collection rororid-coverage", "aria-label": RORORID_LABELS.collection },
    h(
      "summary",
      {},
      h("span", {}, collectionTitle, " ", collectionNote),
      h("span", { class: "rororid-coverage-toggle" }, RORORID_LABELS.collectionToggle + " ", h("span", { class: "disclosure-mark", "aria-hidden": "true" }, "›")),
    ),
    collectionOldest,
    collectionText,
    sources,
    noSources,
  );
  const content = h("div", { id: "rororid-content", class: "rororid-content", hidden: true }, overview, groupPage, collection);
  const dialogTitle = h("h2", {});
  const dialogClose = h("button", { type: "button", class: "close-button", "aria-label": RORORID_LABELS.close }, "×");
  const dialogBody = h("div", { class: "asset-detail" });
  const dialogDone = h("button", { type: "button" }, RORORID_LABELS.done);
  const dialog = h(
    "dialog",
    { id: "rororid-detail", class: "simulation-dialog rororid-dialog" },
    h("div", { class: "section-heading" }, dialogTitle, dialogClose),
    dialogBody,
    h("div", { class: "card-head" }, h("span", {}, RORORID_LABELS.footer), dialogDone),
  );
  section.classList.add("tab-panel", "rororid-panel");
  section.setAttribute("role", "tabpanel");
  section.setAttribute("aria-labelledby", "rororid-tab");
  section.replaceChildren(
    h("div", { class: "panel-heading" }, heading, refresh),
    h("div", { class: "rororid-nav", role: "tablist", "aria-label": RORORID_LABELS.pages }, ...tabs),
    message,
    checks,
    content,
    dialog,
  );
  return { tabs, heading, refresh, message, checks, checkState, checkButton, checkMessage, accountAvailable, charged, creditText, creditDetails, groupCards, attentionCount, attentionRows, attentionNote, overview, search, attentionBox, columns, assets, assetsNote, result, pageLine, previous, next, groupPage, collection, collectionTitle, collectionNote, collectionOldest, collectionText, sources, noSources, content, dialog, dialogTitle, dialogClose, dialogBody, dialogDone };
}
