// Dialogs opened over one another. The engine of the console's window makes the page outside
// the modal dialogs inert, but not a modal dialog that another one covers: Tab and Shift+Tab
// from the upper dialog would walk into the one below, and on out of the page. So each dialog
// opens through `openModal`, which makes every dialog it covers inert for as long as it stays
// open; when it closes, the dialog now on top takes the keyboard back before any handler of
// the closed dialog returns the focus to its opener, and, when no such handler did, the focus
// goes back to where it was in that dialog when the upper one opened.

interface Layer {
  dialog: HTMLDialogElement;
  // What had the focus when the dialog opened.
  from: HTMLElement | null;
}

const layers: Layer[] = [];
const covered = new Set<HTMLDialogElement>();
let watching = false;

export function openModal(dialog: HTMLDialogElement): void {
  if (dialog.open) return;
  watch();
  const from = document.activeElement;
  dialog.showModal();
  layers.push({ dialog, from: from instanceof HTMLElement ? from : null });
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
  const top = layers.at(-1)?.dialog;
  // Without a dialog below, the page's own rule for the closed dialog stands.
  if (!top?.open) return;
  if (top.contains(document.activeElement)) return;
  const from = closed.from;
  if (from && from.isConnected && top.contains(from) && from.closest("[hidden]") === null) from.focus({ preventScroll: true });
}
