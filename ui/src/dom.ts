// Small DOM helpers. Every text goes in as text: nothing from the sensor or the network is
// ever parsed as HTML.

type Attrs = Record<string, string | boolean | undefined>;
type Child = Node | string | null | undefined | false;

export function h<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Attrs = {}, ...children: Child[]): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  setAttrs(node, attrs);
  for (const child of children) if (child) node.append(child);
  return node;
}

const SVG_NS = "http://www.w3.org/2000/svg";

export function svg(tag: string, attrs: Attrs = {}, ...children: Child[]): SVGElement {
  const node = document.createElementNS(SVG_NS, tag);
  setAttrs(node, attrs);
  for (const child of children) if (child) node.append(child);
  return node;
}

function setAttrs(node: Element, attrs: Attrs) {
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === false) continue;
    node.setAttribute(name, value === true ? "" : value);
  }
}

export function byId<T extends HTMLElement = HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

// Keeping the user's place. The engine of the console's window drops the focus to the page
// body when the focused control is removed, hidden or disabled: a screen reader then reports
// nothing focused, and the next Tab starts over. So every part of the page that draws again on
// a timer, a refresh or a reply goes through the helpers below.

const FOCUSABLE = "a[href], button, input, select, textarea, summary, [tabindex]";

const shown = (node: Element) => node.isConnected && node.getClientRects().length > 0 && node.closest("[inert]") === null;

// Whether Tab could stop on `node` now.
function tabStop(node: Element): node is HTMLElement {
  return node instanceof HTMLElement && node.tabIndex >= 0 && !(node as HTMLButtonElement).disabled && shown(node);
}

// Where a control stands in the Tab order of the dialog or popover it is in (or of `scope`), so
// that, should it go, the control that then stands in its place can take the focus.
export interface Place {
  was: HTMLElement;
  scope: Element;
  before: Element[];
  at: number;
}

export function notePlace(was: Element | null, scope?: Element): Place | null {
  if (!(was instanceof HTMLElement) || was === document.body) return null;
  const within = scope ?? was.closest("dialog, .status-popover") ?? document.body;
  const before = [...within.querySelectorAll(FOCUSABLE)];
  return { was, scope: within, before, at: before.indexOf(was) };
}

// Gives the focus back to the control of `place` when it can still take it; else to the control
// that now stands in its place in the Tab order (the next one, or the one before when none
// follows), within the same scope. Whether a control took it.
export function takePlace(place: Place): boolean {
  const { was, scope, before, at } = place;
  if (was.isConnected && shown(was) && !(was as HTMLButtonElement).disabled) {
    if (document.activeElement !== was) was.focus({ preventScroll: true });
    return true;
  }
  if (!scope.isConnected || at < 0) return false;
  const after = [...scope.querySelectorAll(FOCUSABLE)].filter(tabStop);
  if (after.length === 0) return false;
  // The nearest control before it that is still there marks where it stood.
  let mark = -1;
  for (let i = at - 1; i >= 0 && mark < 0; i--) mark = after.indexOf(before[i] as HTMLElement);
  (after[mark + 1] ?? after[mark] ?? after[0]).focus({ preventScroll: true });
  return true;
}

// Runs `change`. When the focus was on a control that the change removed, hid or disabled, it
// goes to the control that now stands in its place in the Tab order, within the dialog or
// popover it was in. A focus that was on the page body, or that the change itself moved on
// purpose, is left alone.
export function keepFocus<T>(change: () => T): T {
  const place = notePlace(document.activeElement);
  if (place === null) return change();
  const result = change();
  const now = document.activeElement;
  if (now !== place.was && now !== null && now !== document.body && now.isConnected) return result;
  takePlace(place);
  return result;
}

// One entry of a container drawn from data, known by a key that stays the same from one
// drawing to the next (an id, a date, a name).
export interface Entry {
  key: string;
  node: HTMLElement;
}

// Puts `entries` into `container`, in their order. An entry drawn exactly as the one of the
// same key already there keeps the node that is there, so that a focused control stays focused
// and nothing new is announced; a focused entry drawn anew hands the focus to its new node; the
// focus on an entry that went goes to the neighbour that took its place (keepFocus).
// With `list`, the container is a list drawn without markers: the engine of the console's window
// announces it as a list only when its role is given and its entries are items. Each entry then
// goes into an item of its own that takes no box, so the entries lay out as the list's children.
export function drawEntries(container: HTMLElement, entries: Entry[], { list = false } = {}): void {
  if (list) container.setAttribute("role", "list");
  keepFocus(() => {
    const active = document.activeElement;
    let focused: { key: string | undefined; path: number[] } | null = null;
    if (active instanceof HTMLElement && active !== container && container.contains(active)) {
      const path: number[] = [];
      let node: Element = active;
      while (node.parentElement !== container) {
        path.unshift([...node.parentElement!.children].indexOf(node));
        node = node.parentElement!;
      }
      focused = { key: (node as HTMLElement).dataset.key, path };
    }
    const old = new Map<string, HTMLElement>();
    for (const child of container.children) {
      if (child instanceof HTMLElement && child.dataset.key !== undefined) old.set(child.dataset.key, child);
    }
    const next = entries.map(({ key, node }) => {
      const fresh = list ? h("div", { role: "listitem", class: "list-entry" }, node) : node;
      fresh.dataset.key = key;
      const kept = old.get(key);
      if (kept === undefined || !kept.isEqualNode(fresh)) return fresh;
      old.delete(key);
      return kept;
    });
    // Only what changed moves: a node left in place keeps its focus.
    const wanted = new Set<Node>(next);
    for (const child of [...container.childNodes]) if (!wanted.has(child)) child.remove();
    let at: ChildNode | null = container.firstChild;
    for (const node of next) {
      if (node === at) at = at.nextSibling;
      else container.insertBefore(node, at);
    }
    if (focused === null || document.activeElement === active) return;
    const entry = next.find((n) => n.dataset.key === focused.key);
    if (entry === undefined) return;
    let target: Element | undefined = entry;
    for (const i of focused.path) target = target?.children[i];
    const same = target !== undefined && target.matches(FOCUSABLE) ? target : [entry, ...entry.querySelectorAll(FOCUSABLE)].find(tabStop);
    if (same instanceof HTMLElement) same.focus({ preventScroll: true });
  });
}

// A control that has to become unavailable while it has the focus (a Refresh button while its
// read runs, say) is marked unavailable instead and keeps the focus: it does nothing, by pointer
// or by any key, and becomes disabled for real once the focus leaves it. Any other control is
// simply disabled or enabled.
type Control = HTMLButtonElement | HTMLInputElement;
const heldOff = new WeakSet<Control>();
const watched = new WeakSet<Control>();
// Held controls whose window went to the background with the focus on them.
const awayWith = new Set<Control>();
// The held control Tab or Shift+Tab was last pressed on, until the focus leaves it or another
// key comes.
let tabbedFrom: Control | null = null;
let guarding = false;

export function setDisabled(control: Control, off: boolean): void {
  if (!off) {
    release(control);
    control.disabled = false;
    return;
  }
  if (control.disabled || heldOff.has(control)) return;
  if (document.activeElement !== control) {
    control.disabled = true;
    return;
  }
  guard();
  heldOff.add(control);
  control.setAttribute("aria-disabled", "true");
  if (control instanceof HTMLInputElement && !control.readOnly) {
    control.readOnly = true;
    control.dataset.heldReadOnly = "";
  }
  if (watched.has(control)) return;
  watched.add(control);
  control.addEventListener("blur", () => {
    if (!heldOff.has(control)) return;
    const tabbed = tabbedFrom === control;
    tabbedFrom = null;
    // Another window taking the keyboard blurs the control as well, but the page keeps its focus
    // there and gives it back when the window returns: the user has not left it. Tab or Shift+Tab
    // from the page's first or last stop takes the keyboard out of the page and blurs it the same
    // way, but that is the user leaving.
    if (!tabbed && document.activeElement === control && !document.hasFocus()) {
      awayWith.add(control);
      return;
    }
    letGo(control);
  });
}

// Whether the control is unavailable, disabled or held off.
export function isDisabled(control: Control): boolean {
  return control.disabled || heldOff.has(control);
}

function release(control: Control) {
  awayWith.delete(control);
  if (!heldOff.delete(control)) return;
  control.removeAttribute("aria-disabled");
  if (control.dataset.heldReadOnly !== undefined) {
    (control as HTMLInputElement).readOnly = false;
    delete control.dataset.heldReadOnly;
  }
}

// The focus has left a held control: it is disabled for real.
function letGo(control: Control) {
  release(control);
  control.disabled = true;
}

// Keys that leave a held control alone: Tab and Shift+Tab take the focus away (WebKitGTK names
// Shift+Tab "Unidentified"; its code still says Tab), Escape closes what the control stands in,
// and a modifier pressed alone does nothing.
const PASSING_KEYS = new Set(["Tab", "Escape", "Shift", "Control", "Alt", "AltGraph", "Meta", "CapsLock", "NumLock"]);
const isTab = (event: KeyboardEvent) => event.key === "Tab" || event.code === "Tab";
const passes = (event: KeyboardEvent) => PASSING_KEYS.has(event.key) || isTab(event) || event.code === "Escape";

// Keys that scroll the page from a control that leaves them to it. An available control takes
// some for itself: a tab the keys that move along its bar, a text field those that move its caret
// (all but PageUp and PageDown; with Shift, those too select). Space, which presses a button,
// ticks a box or types, is not among them.
const SCROLL_KEYS = new Set(["PageUp", "PageDown", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End"]);
const TAB_BAR_KEYS = new Set(["ArrowLeft", "ArrowRight", "Home", "End"]);
const FIELD_SCROLL_KEYS = new Set(["PageUp", "PageDown"]);
// Inputs with no caret, which leave those keys to the page as a button does.
const NO_CARET = new Set(["checkbox", "file"]);

// Whether `event`, on the held `control`, is a key that control leaves to the page around it.
function leftToThePage(control: Control, event: KeyboardEvent): boolean {
  if (event.ctrlKey || event.altKey || event.metaKey || !SCROLL_KEYS.has(event.key)) return false;
  if (control instanceof HTMLInputElement && !NO_CARET.has(control.type)) return !event.shiftKey && FIELD_SCROLL_KEYS.has(event.key);
  return !(control.getAttribute("role") === "tab" && TAB_BAR_KEYS.has(event.key));
}

function heldTarget(event: Event): Control | null {
  const target = event.target instanceof Element ? event.target.closest("button, input") : null;
  return target !== null && heldOff.has(target as Control) ? (target as Control) : null;
}

function stop(event: Event) {
  event.preventDefault();
  event.stopImmediatePropagation();
}

// A held control does what a disabled one does: nothing. Its clicks (the pointer's, and those
// Return and Space make), its keys, and any editing or change of its value stop here, before the
// page's own handlers (a tab bar's arrow keys, say) see them. Listening on the window while
// capturing comes before every listener of the page. A key the control would leave to the page
// (PageDown, say) still scrolls it, as it does around a disabled control; the page's handlers do
// not see it either.
function guard() {
  if (guarding) return;
  guarding = true;
  const capture = { capture: true };
  for (const type of ["click", "beforeinput", "input", "change"]) {
    window.addEventListener(type, (event) => {
      if (heldTarget(event)) stop(event);
    }, capture);
  }
  for (const type of ["keydown", "keypress", "keyup"]) {
    window.addEventListener(type, (event) => {
      const key = event as KeyboardEvent;
      const control = heldTarget(event);
      if (type === "keydown") tabbedFrom = control !== null && isTab(key) ? control : null;
      if (control === null || passes(key)) return;
      if (leftToThePage(control, key)) event.stopImmediatePropagation();
      else stop(event);
    }, capture);
  }
  // Back in the window, a held control that no longer has the focus is left for good.
  window.addEventListener("focus", (event) => {
    if (event.target !== window) return;
    tabbedFrom = null;
    for (const control of [...awayWith]) {
      awayWith.delete(control);
      if (heldOff.has(control) && document.activeElement !== control) letGo(control);
    }
  });
}

export function show(id: string | HTMLElement | null, visible: boolean) {
  const node = typeof id === "string" ? byId(id) : id;
  if (node) node.hidden = !visible;
}

// The status drawing: one picture with four marks, of which the tone class shows one, and
// a ring that stands in for it while loading.
export function statusGlyph(): Node[] {
  const glyph = svg(
    "svg",
    { class: "status-glyph", viewBox: "0 0 24 24", "aria-hidden": "true", focusable: "false" },
    svg("path", { class: "mark-check", d: "M6.5 12.5l3.7 3.7 7.3-8" }),
    svg("g", { class: "mark-clock" }, svg("circle", { cx: "12", cy: "12", r: "6.5" }), svg("path", { d: "M12 8.5V12l2.5 1.8" })),
    svg("path", { class: "mark-alert", d: "M12 6.5v7M12 17.2v.3" }),
    svg("path", { class: "mark-error", d: "M7.5 7.5l9 9M16.5 7.5l-9 9" }),
  );
  const spinner = h("span", { class: "status-spinner", "aria-hidden": "true" });
  return [glyph, spinner];
}
