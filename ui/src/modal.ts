// Dialogs opened over one another. The engine of the console's window makes the page outside
// the modal dialogs inert, but not a modal dialog that another one covers: Tab and Shift+Tab
// from the upper dialog would walk into the one below, and on out of the page. So each dialog
// opens through `openModal`, which makes every dialog it covers inert for as long as it stays
// open; when it closes, the dialog now on top takes the keyboard back before any handler of
// the closed dialog returns the focus to its opener, and, when no such handler did, the focus
// goes back to where it was in that dialog when the upper one opened.
// A dialog's opener may be gone by the time the dialog closes: a status drawn meanwhile hid the
// popover's row that opened it, or a read removed the row. The focus then goes to the control
// that now stands in the opener's place (never to the page body, where the next Tab starts over).
import { notePlace, takePlace, type Place } from "./dom";

interface Layer {
  dialog: HTMLDialogElement;
  // Where the focus was when the dialog opened: in the opener's own dialog or popover, and in
  // the page as a whole.
  places: Place[];
}

const layers: Layer[] = [];
const covered = new Set<HTMLDialogElement>();
let watching = false;

export function openModal(dialog: HTMLDialogElement): void {
  if (dialog.open) return;
  watch();
  const from = document.activeElement;
  const own = notePlace(from);
  const places = own === null ? [] : own.scope === document.body ? [own] : [own, notePlace(from, document.body)!];
  dialog.showModal();
  layers.push({ dialog, places });
  settle();
}

// Only the most recently opened dialog that is still open keeps the keyboard.
function settle() {
  for (let i = layers.length - 1; i >= 0; i--) if (!layers[i].dialog.open) layers.splice(i, 1);
  const top = layers.at(-1)?.dialog ?? null;
  for (const dialog of document.querySelectorAll("dialog")) {
    const cover = dialog.open && top !== null && dialog !== top;
    if (cover && !dialog.inert) {
      dialog.inert = true;
      covered.add(dialog);
    } else if (!cover && covered.has(dialog)) {
      dialog.inert = false;
      covered.delete(dialog);
    }
  }
}

function watch() {
  if (watching) return;
  watching = true;
  // Capturing on the document runs before the closed dialog's own listeners, so that the focus
  // they give back lands in a dialog that is no longer inert.
  document.addEventListener(
    "close",
    (event) => {
      const dialog = event.target;
      if (!(dialog instanceof HTMLDialogElement)) return;
      const layer = layers.find((l) => l.dialog === dialog);
      settle();
      // Added now, it runs after the dialog's own listeners.
      if (layer) dialog.addEventListener("close", () => giveBack(layer), { once: true });
    },
    true,
  );
}

function giveBack(closed: Layer) {
  if (closed.dialog.open) return;
  const now = document.activeElement;
  const top = layers.at(-1)?.dialog;
  if (top?.open) {
    if (top.contains(now)) return;
    // Back to where it was in the dialog now on top, or to what stands there now.
    const within = closed.places.find((p) => p.scope === top);
    if (within) takePlace(within);
    return;
  }
  // Without a dialog below, the page's own rule for the closed dialog stands; only where it found
  // no control to give the focus to (the focus is still in the closed dialog, which the engine
  // then drops to the page body, or is there already) does the opener's place decide.
  if (now !== null && now !== document.body && now.isConnected && !closed.dialog.contains(now)) return;
  for (const place of closed.places) if (takePlace(place)) return;
}
