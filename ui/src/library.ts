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

export interface PluginListener {
  plugin: string;
  event: string;
  channelId: number;
  unregister(): Promise<unknown>;
}

// Registers a channel as the listener of a plugin event. Plugins that name the command in
// the other spelling get one more try under it.
export async function addPluginListener(
  lib: ShellLibrary,
  plugin: string,
  event: string,
  handler: (message: unknown) => void,
): Promise<PluginListener> {
  const channel = new lib.Channel();
  channel.onmessage = handler;
  const register = (name: string) => lib.invoke(`plugin:${plugin}|${name}`, { event, handler: channel });
  try {
    await register("register_listener");
  } catch {
    await register("registerListener");
  }
  return {
    plugin,
    event,
    channelId: channel.id,
    unregister: () => lib.invoke(`plugin:${plugin}|remove_listener`, { event, channelId: channel.id }),
  };
}

// Whether desktop notifications may be shown, without asking the user: a permission the page
// already knows decides; only an undecided one is asked of the shell.
export async function notificationPermitted(lib: ShellLibrary): Promise<boolean> {
  const decided = typeof Notification === "undefined" ? "default" : Notification.permission;
  if (decided !== "default") return decided === "granted";
  return (await lib.invoke("plugin:notification|is_permission_granted")) === true;
}
