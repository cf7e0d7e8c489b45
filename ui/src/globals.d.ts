declare const __PAGE_CONSTANTS__: unknown;
