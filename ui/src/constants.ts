// Values fixed when the page is built, shared with the console's own build identity.
export interface PageConstants {
  build: { version: string; source_commit: string; built_at: string; desktop_edition?: string };
  web_console_host: string;
  support_address: string;
  local_dashboard: string;
  local_admin: string;
  rights_notice: string;
}

export const PAGE = __PAGE_CONSTANTS__ as PageConstants;
