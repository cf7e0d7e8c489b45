import { readFileSync } from "node:fs";
import { defineConfig } from "vite";

// Build identity and deployment values, shared with the console executable.
function pageConstants(): unknown {
  const path = process.env.HALVENOR_PAGE_CONSTANTS;
  if (!path) throw new Error("HALVENOR_PAGE_CONSTANTS must name the page constants file");
  return JSON.parse(readFileSync(path, "utf8"));
}

export default defineConfig({
  base: "/",
  define: { __PAGE_CONSTANTS__: JSON.stringify(pageConstants()) },
  build: {
    target: "es2022",
    // A font or image as a data URL is blocked by the page's policy; keep every asset a file.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        // The single style sheet is named after the page's entry, like the script.
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
        inlineDynamicImports: true,
      },
    },
  },
});
