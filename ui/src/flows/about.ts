// The About dialog: the application's name, its open-source notices and "Contact support".
import apacheLicense from "/usr/share/common-licenses/Apache-2.0?raw";
import geistLicense from "../../node_modules/geist/LICENSE.txt?raw";
import { byId, drawEntries, h } from "../dom";
import { openModal } from "../modal";
import osqueryLicense from "../licenses/osquery-LICENSE.md?raw";
import osqueryPythonLicense from "../licenses/osquery-python-LICENSE?raw";
import osqueryPythonPatents from "../licenses/osquery-python-PATENTS?raw";

export const NOTICES: readonly { summary: string; text: string }[] = [
  { summary: "Geist fonts", text: geistLicense },
  { summary: "osquery (macOS)", text: osqueryLicense },
  { summary: "Apache License 2.0", text: apacheLicense },
  { summary: "osquery Python bindings (macOS)", text: osqueryPythonLicense },
  { summary: "osquery Python patent grant (macOS)", text: osqueryPythonPatents },
];

export const supportFailureText = (address: string) => `Could not open your email app. Email ${address} for support.`;

export interface AboutDeps {
  request(action: string): Promise<unknown>;
  inside(): boolean;
  supportAddress: string;
  rightsNotice: string;
}

// A click on the dimmed backdrop lands on the dialog element itself, outside its box.
export function onBackdrop(dialog: HTMLElement, event: MouseEvent): boolean {
  if (event.target !== dialog) return false;
  const r = dialog.getBoundingClientRect();
  return event.clientX < r.left || event.clientX > r.right || event.clientY < r.top || event.clientY > r.bottom;
}

export function createAbout(app: HTMLElement, deps: AboutDeps): void {
  const opener = byId<HTMLButtonElement>("show-about")!;
  const error = h("p", { id: "about-support-error", class: "error-text", role: "alert", hidden: true });
  const toggle = h(
    "button",
    { id: "show-licenses", type: "button", class: "text-button", "aria-controls": "about-licenses", "aria-expanded": "false" },
    "Licenses and acknowledgements",
  );
  const contact = h("a", { id: "contact-support", href: `mailto:${deps.supportAddress}` }, "Contact support");
  const licenses = h(
    "section",
    { id: "about-licenses", "aria-labelledby": "licenses-title", hidden: true },
    h("h3", { id: "licenses-title", tabindex: "-1" }, "Licenses and acknowledgements"),
    h("p", {}, "Halvenor uses open source software. The notices below are included with this app."),
  );
  // The notices are long texts most sessions never show: they join the page on first opening.
  const addNotices = () => {
    if (licenses.querySelector(".license-entry") !== null) return;
    const entries = h("div", { class: "license-list", "aria-labelledby": "licenses-title" });
    drawEntries(
      entries,
      NOTICES.map((n) => ({
        key: n.summary,
        node: h(
          "details",
          { class: "license-entry" },
          h("summary", {}, n.summary),
          // A notice scrolls inside its block: a Tab stop of its own, so the keyboard can scroll it.
          h("pre", { class: "license-text scroll-region", tabindex: "0", role: "region", "aria-label": n.summary }, n.text),
        ),
      })),
      { list: true },
    );
    licenses.append(entries);
  };
  const dialog = h(
    "dialog",
    { id: "about-dialog", class: "simulation-dialog about-dialog", "aria-label": "About Halvenor" },
    h("button", { id: "close-about", type: "button", class: "close-button", "aria-label": "Close About Halvenor" }, "×"),
    h("img", { class: "about-mark", src: "/icon.svg", alt: "", width: "80", height: "80" }),
    h("h2", { id: "about-title", tabindex: "-1" }, "Halvenor"),
    h("div", { class: "about-links" }, toggle, contact),
    error,
    h("p", { class: "about-rights" }, deps.rightsNotice),
    licenses,
  );
  app.append(dialog);
  opener.setAttribute("aria-controls", "about-dialog");
  opener.setAttribute("aria-expanded", "false");

  opener.addEventListener("click", () => {
    error.hidden = true;
    openModal(dialog);
    opener.setAttribute("aria-expanded", "true");
    byId("about-title")?.focus({ preventScroll: true });
  });
  byId("close-about")?.addEventListener("click", () => dialog.close());
  dialog.addEventListener("click", (event) => {
    if (onBackdrop(dialog, event)) dialog.close();
  });
  dialog.addEventListener("close", () => {
    opener.setAttribute("aria-expanded", "false");
    licenses.hidden = true;
    toggle.setAttribute("aria-expanded", "false");
    opener.focus({ preventScroll: true });
  });
  toggle.addEventListener("click", () => {
    addNotices();
    licenses.hidden = !licenses.hidden;
    toggle.setAttribute("aria-expanded", licenses.hidden ? "false" : "true");
    if (!licenses.hidden) byId("licenses-title")?.focus();
  });
  contact.addEventListener("click", (event) => {
    if (!deps.inside()) return;
    event.preventDefault();
    error.hidden = true;
    deps.request("desktop.support").catch(() => {
      error.textContent = supportFailureText(deps.supportAddress);
      error.hidden = false;
    });
  });
}
