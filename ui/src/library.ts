// The console's page-side library, injected into the page before any script runs. Outside
// the console (a plain browser) it is absent and the page sends nothing.

export interface ShellChannel {
  readonly id: number;
  onmessage: (message: unknown) => void;
}

export interface ShellLibrary {
  inShell: boolean;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  Channel: new () => ShellChannel;
  addPluginListener(plugin: string, event: string, handler: (message: unknown) => void): Promise<unknown>;
}

declare global {
  interface Window {
    __HALVENOR__?: ShellLibrary;
  }
}

export function shellLibrary(): ShellLibrary | null {
  const lib = typeof window === "undefined" ? undefined : window.__HALVENOR__;
  return lib && lib.inShell === true && typeof lib.invoke === "function" ? lib : null;
}
