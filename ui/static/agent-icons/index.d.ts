// Types of the served agent icon catalogue, for the page's own script that imports it.
export declare const AGENT_ICONS: ReadonlyMap<string, string>;
export declare function agentIcon(product: unknown): string | undefined;
