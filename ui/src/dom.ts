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

// A list drawn without markers: the engine of the console's window announces it as a list only
// when its role is given and its entries are items. Each entry goes into an item of its own that
// takes no box, so the entries lay out as the list's children.
export function listItems(list: HTMLElement, entries: Node[]) {
  list.setAttribute("role", "list");
  list.replaceChildren(...entries.map((entry) => h("div", { role: "listitem", class: "list-entry" }, entry)));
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
