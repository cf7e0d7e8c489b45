// The two parts that the tab panels share: the message line under a panel's heading and the
// timer of its next read.

// The line says something or takes no room.
export function showMessage(line: HTMLElement, value: string): void {
  line.textContent = value;
  line.hidden = value === "";
}

// At most one read is pending: arming again replaces the pending one.
export class PollTimer {
  private handle: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly fire: () => void) {}

  get armed(): boolean {
    return this.handle !== null;
  }

  cancel(): void {
    if (this.handle !== null) clearTimeout(this.handle);
    this.handle = null;
  }

  // Cancels the pending read, then, when `active`, arms one for `ms` from now.
  rearm(active: boolean, ms: number): void {
    this.cancel();
    if (!active) return;
    this.handle = setTimeout(() => {
      this.handle = null;
      this.fire();
    }, ms);
  }
}
