// The welcome choices, the data-use dialog and the connection card with its enrollment-link
// form: a live preview of the organization, debounced, with an optional CA certificate.
import { byId, h, show, svg } from "../dom";
import { openModal } from "../modal";
import type { PageState } from "../state";
import { hasRemoval, isDisabled, isEnrolled, type Status } from "../status/model";
import { failureText, type NoticeKind } from "../transport";
import {
  certificateFileProblem,
  certificateTextProblem,
  ENROLLMENT_TEXTS as T,
  expiryText,
  linkOrigin,
  PREVIEW_DEBOUNCE_MS,
  PREVIEW_UNREADABLE,
  previewFacts,
  previewGenerationOf,
  type PreviewFacts,
} from "./enrollmentRules";

export const DATA_USE_PARAGRAPHS = [
  "Usage totals and guardrail activity stay on this device. Redacted prompts and tool details needed for a guardrail check are sent to the Kestrivane cloud service.",
  "The service processes request content without retaining it. It keeps metadata such as installation identity, IP address, usage, and cost for accounting and abuse prevention.",
  "Free guardrails start in Shadow mode. Checks are recorded and actions continue. If the service is unavailable or the allowance is exhausted, actions still continue and the app shows that protection is inactive.",
];

type Request = (action: string, fields?: Record<string, unknown>) => Promise<unknown>;

export interface FirstRunDeps {
  state: PageState;
  request: Request;
  connectRequest(action: string, fields?: Record<string, unknown>): Promise<boolean>;
  renderStatus(status: Status): void;
  setText(id: string, value: unknown): void;
  showNotice(text: string, kind?: NoticeKind, timeout?: number): void;
  updateControls(): void;
  toggleStatusPopover(open: boolean): void;
  // Starts the Google sign-in; false when it did not begin.
  startGoogle(): Promise<boolean>;
  openApiKey(): void;
  openLocalRuntime(): void;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

export interface FirstRun {
  resetPreview(clear?: boolean): Promise<number>;
  // Applies the card's own enabling rule on top of the shell's.
  applyControls(): void;
}

function twoLines(first: string, second: string): Node[] {
  return [document.createTextNode(first), h("br"), document.createTextNode(second)];
}

// Each choice is headed by a small line drawing on a tile: a gift for the free plan, a
// building for an organization.
const CHOICE_DRAWINGS = {
  free: ["M4 10h16v10H4z", "M3 7h18v3H3z", "M12 7v13", "M12 7c-1.5-3-5-3.5-5-1.2C7 7 9.5 7 12 7c2.5 0 5 0 5-1.2C17 3.5 13.5 4 12 7z"],
  organization: ["M5 20V5h9v15", "M14 10h5v10", "M3 20h18", "M8 8h3M8 11h3M8 14h3", "M16.5 13v.01M16.5 16v.01"],
} as const;

function choiceHeading(kind: keyof typeof CHOICE_DRAWINGS, title: HTMLElement): HTMLElement {
  const drawing = svg(
    "svg",
    { viewBox: "0 0 24 24", "aria-hidden": "true", focusable: "false" },
    ...CHOICE_DRAWINGS[kind].map((d) => svg("path", { d })),
  );
  return h("div", { class: "setup-option-head" }, h("span", { class: "choice-icon" }, drawing), title);
}

function buildChoices(): void {
  const choices = byId("setup-choices")!;
  const freeTitle = h("h2", { id: "free-title" });
  freeTitle.append(...twoLines("Use Halvenor", "for free"));
  const orgTitle = h("h2", { id: "organization-title" });
  orgTitle.append(...twoLines("Connect to your", "organization"));
  choices.replaceChildren(
    h(
      "div",
      { class: "setup-options" },
      h(
        "div",
        { class: "setup-option free-choice" },
        choiceHeading("free", freeTitle),
        h("p", {}, "Get 200 free credits each week with Google. Or try Halvenor without an account."),
        h(
          "div",
          { class: "buttons" },
          h("button", { id: "setup-google-signin", type: "button" }, "Sign in with Google"),
          h("button", { id: "continue-free", type: "button", class: "button-secondary" }, "Continue without signing in"),
        ),
        h(
          "div",
          { class: "setup-links" },
          h("button", { id: "use-api-key", type: "button", class: "text-button", hidden: true }, "Use an API key"),
          h("button", { id: "data-use", type: "button", class: "text-button", "aria-controls": "data-use-dialog" }, "How your data is used"),
        ),
      ),
      h(
        "div",
        { class: "setup-option organization-choice" },
        choiceHeading("organization", orgTitle),
        h("p", {}, "Use an enrollment link, or set up a local runtime on this computer."),
        h("button", { id: "choose-organization", type: "button", class: "button-secondary" }, "Connect organization"),
      ),
    ),
    h("p", { class: "setup-later" }, "You can connect to an organization later in Settings."),
  );

  const dataUse = byId<HTMLDialogElement>("data-use-dialog")!;
  dataUse.setAttribute("aria-labelledby", "data-use-title");
  dataUse.replaceChildren(
    h("h2", { id: "data-use-title" }, "How your data is used"),
    ...DATA_USE_PARAGRAPHS.map((p) => h("p", {}, p)),
    h("div", { class: "dialog-actions" }, h("button", { id: "close-data-use", type: "button" }, "Done")),
  );
}

// Each value takes its direction from its own text, so that a right-to-left name starts at
// the right and the ellipsis cuts its end, not its beginning.
function fact(label: string, id: string): HTMLElement {
  return h("div", { class: "fact" }, h("dt", {}, label), h("dd", { id, dir: "auto", class: id === "link-server" ? "mono one-line" : "one-line" }));
}

function buildCard(): void {
  const card = byId("connect-card")!;
  const form = h(
    "form",
    { id: "link-enrollment", novalidate: true },
    h("label", { for: "enrollment-link" }, "Enrollment link"),
    h(
      "div",
      { class: "enrollment-link-entry" },
      h("input", {
        id: "enrollment-link",
        type: "password",
        class: "mono",
        placeholder: "Paste your enrollment link",
        maxlength: "8192",
        required: true,
        autocomplete: "off",
        spellcheck: "false",
      }),
      h("button", { id: "connect-link", type: "submit", disabled: true }, "Connect"),
    ),
    h("p", { id: "link-feedback", class: "link-feedback", role: "status", "aria-live": "polite", title: T.linkHint }, T.linkHint),
    h(
      "details",
      { id: "certificate-options" },
      h("summary", {}, "Private server certificate (optional)"),
      h(
        "p",
        { id: "certificate-help" },
        "Choose the public CA certificate from your administrator. Only Halvenor uses it, and it is saved only after you connect.",
      ),
      h("label", { for: "enrollment-ca" }, "Organization CA certificate"),
      h("input", { id: "enrollment-ca", type: "file", accept: ".pem,.crt,.cer" }),
      h("p", { id: "certificate-feedback", role: "status" }, T.certificateHint),
      h("button", { id: "remove-certificate", type: "button", class: "text-button", hidden: true }, "Remove file"),
    ),
    h("dl", { id: "link-preview", class: "link-preview connection-preview", hidden: true }, fact("Organization", "link-organization"), fact("Server", "link-server")),
  );
  const local = h(
    "div",
    { class: "connection-option" },
    h("h3", {}, "Set up on this computer"),
    h("p", { class: "option-lead" }, "Your own local runtime and dashboard."),
    h("p", {}, "Halvenor creates the runtime and connects this device automatically. No enrollment link needed."),
    h("button", { id: "choose-local-runtime", type: "button", class: "button-secondary" }, "Set up local runtime →"),
    h("p", { class: "option-hint" }, ...twoLines("Requires Docker with Compose.", "AI checks use the cloud.")),
  );
  card.append(
    h("p", { class: "connection-lead" }, "Use an enrollment link, or get started on this computer."),
    h(
      "div",
      { id: "connection-options", class: "connection-options" },
      h("div", { class: "connection-option enterprise-connection" }, h("h3", {}, "I have an enrollment link"), h("p", { class: "option-lead" }, "Join an existing organization."), form),
      local,
    ),
  );
}

export function createFirstRun(deps: FirstRunDeps): FirstRun {
  const { state } = deps;
  const setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = deps.clearTimer ?? ((t) => clearTimeout(t as ReturnType<typeof setTimeout>));
  buildChoices();
  buildCard();

  const link = byId<HTMLInputElement>("enrollment-link")!;
  const file = byId<HTMLInputElement>("enrollment-ca")!;
  const feedback = byId("link-feedback")!;
  const certFeedback = byId("certificate-feedback")!;
  const certOptions = byId<HTMLDetailsElement>("certificate-options")!;
  const dataUse = byId<HTMLDialogElement>("data-use-dialog")!;

  let previewGeneration = 0;
  let invalidationChain: Promise<unknown> = Promise.resolve();
  let preview: PreviewFacts | null = null;
  let previewPending = false;
  let previewTimer: unknown = null;
  let selectedCertificate: { pem: string; origin: string } | null = null;

  function linkFeedback(text: string, error = false) {
    feedback.textContent = text;
    feedback.title = text;
    feedback.classList.toggle("error-text", error);
  }

  function applyControls() {
    const button = byId<HTMLButtonElement>("connect-link");
    if (button) button.disabled = button.disabled || preview === null || previewPending;
  }

  function updateControls() {
    deps.updateControls();
    applyControls();
  }

  function resetCertificate(clearFile = true) {
    selectedCertificate = null;
    if (clearFile) file.value = "";
    show("remove-certificate", false);
    certFeedback.classList.remove("error-text");
    certFeedback.textContent = T.certificateHint;
  }

  function resetPreview(clear = true): Promise<number> {
    previewGeneration += 1;
    const invalidation = invalidationChain.then(async () => {
      const generation = previewGenerationOf(await deps.request("enrollment.preview.invalidate"));
      if (generation === null) throw new Error(T.resetFailed);
      return generation;
    });
    invalidationChain = invalidation.catch(() => {});
    if (previewTimer !== null) clearTimer(previewTimer);
    previewTimer = null;
    preview = null;
    previewPending = false;
    show("link-preview", false);
    linkFeedback(T.linkHint);
    if (clear) {
      link.value = "";
      resetCertificate(true);
      certOptions.open = false;
    }
    updateControls();
    return invalidation;
  }

  function schedulePreview() {
    const invalidation = resetPreview(false);
    // The caller of a reset does not always wait; its failure is reported below or dropped.
    invalidation.catch(() => {});
    const trimmed = link.value.trim();
    if (trimmed === "") return;
    const pem = selectedCertificate?.pem;
    const generation = previewGeneration;
    previewPending = true;
    linkFeedback(T.checking);
    updateControls();
    previewTimer = setTimer(() => {
      previewTimer = null;
      void (async () => {
        try {
          const nativeGeneration = await invalidation;
          if (generation !== previewGeneration) return;
          const fields: Record<string, unknown> = { link: trimmed, generation: nativeGeneration };
          if (pem !== undefined) fields.ca_certificate = pem;
          const reply = await deps.request("enrollment.preview", fields);
          if (generation !== previewGeneration) return;
          const facts = previewFacts(reply);
          if (!facts) throw new Error(PREVIEW_UNREADABLE);
          preview = facts;
          deps.setText("link-organization", facts.tenantName);
          deps.setText("link-server", facts.serverUrl);
          for (const id of ["link-organization", "link-server"]) {
            const node = byId(id);
            if (node) node.title = node.textContent ?? "";
          }
          linkFeedback(expiryText(facts.expiresAt));
          show("link-preview", true);
        } catch (error) {
          if (generation !== previewGeneration) return;
          linkFeedback(failureText(error), true);
        }
        if (generation !== previewGeneration) return;
        previewPending = false;
        updateControls();
      })();
    }, PREVIEW_DEBOUNCE_MS);
  }

  link.addEventListener("input", () => {
    if (selectedCertificate === null || selectedCertificate.origin !== linkOrigin(link.value)) resetCertificate(true);
    schedulePreview();
  });

  file.addEventListener("change", () => {
    void resetPreview(false).catch(() => {});
    resetCertificate(false);
    const chosen = file.files?.[0];
    if (!chosen) {
      schedulePreview();
      return;
    }
    const generation = previewGeneration;
    previewPending = true;
    updateControls();
    const fail = (text: string) => {
      if (generation !== previewGeneration) return;
      resetCertificate(true);
      certFeedback.textContent = text;
      certFeedback.classList.add("error-text");
      linkFeedback(T.chooseValid);
      previewPending = false;
      updateControls();
    };
    const origin = linkOrigin(link.value);
    const early = certificateFileProblem(origin, chosen.size);
    if (early) return fail(early);
    chosen
      .text()
      .then((text) => {
        if (generation !== previewGeneration) return;
        const problem = certificateTextProblem(text);
        if (problem) return fail(problem);
        selectedCertificate = { pem: text, origin };
        certFeedback.textContent = `${chosen.name} selected for ${origin}.`;
        show("remove-certificate", true);
        schedulePreview();
      })
      .catch(() => fail(T.badSize));
  });

  byId("remove-certificate")?.addEventListener("click", () => {
    resetCertificate(true);
    schedulePreview();
  });

  byId("link-enrollment")?.addEventListener("submit", (event) => {
    event.preventDefault();
    if (preview === null || previewPending || state.busy) return;
    const fields: Record<string, unknown> = { link: link.value.trim(), tenant_id: preview.tenantId };
    if (selectedCertificate) fields.ca_certificate = selectedCertificate.pem;
    void resetPreview(true).catch(() => {});
    void deps.connectRequest("enrollment.connect", fields);
  });

  byId("choose-organization")?.addEventListener("click", () => {
    state.organizationChosen = true;
    deps.showNotice("");
    if (state.lastStatus) deps.renderStatus(state.lastStatus);
    link.focus({ preventScroll: true });
  });

  byId("back-to-choices")?.addEventListener("click", () => {
    state.organizationChosen = false;
    void resetPreview(true).catch(() => {});
    deps.showNotice("");
    if (state.lastStatus) deps.renderStatus(state.lastStatus);
    byId("choose-organization")?.focus({ preventScroll: true });
  });

  byId("continue-free")?.addEventListener("click", () => void deps.connectRequest("free.connect"));

  byId("setup-google-signin")?.addEventListener("click", async () => {
    if (!(await deps.connectRequest("free.connect"))) return;
    const s = state.lastStatus;
    const ready = s !== null && isEnrolled(s) && s.connection_mode === "free" && !isDisabled(s) && !hasRemoval(s);
    if (ready) {
      deps.toggleStatusPopover(true);
      if (await deps.startGoogle()) return;
    }
    deps.showNotice(T.googleNotStarted, "success");
  });

  byId("use-api-key")?.addEventListener("click", () => deps.openApiKey());
  byId("choose-local-runtime")?.addEventListener("click", () => deps.openLocalRuntime());
  byId("data-use")?.addEventListener("click", () => openModal(dataUse));
  byId("close-data-use")?.addEventListener("click", () => dataUse.close());
  dataUse.addEventListener("close", () => byId("data-use")?.focus({ preventScroll: true }));

  return { resetPreview, applyControls };
}
