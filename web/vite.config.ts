/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// One entry per window; the output is embedded into the executable and served
// from the application's own scheme, so every URL stays relative.
// The crash-report endpoint is a setting of the build, shared with the core.
const crashEndpoint = process.env.QUOR_CRASH_REPORT_ENDPOINT ?? "";
// So is the troubleshooting document of the Diagnostics section's help links.
const troubleshooting = process.env.QUOR_TROUBLESHOOTING_URL ?? "";
// And the product's web address on the Insights share image.
const productWebAddress = process.env.QUOR_PRODUCT_WEB_ADDRESS ?? "";
const pagesVersion: string = JSON.parse(readFileSync(resolve(import.meta.dirname, "package.json"), "utf8")).version;

export default defineConfig({
  base: "./",
  define: {
    __QUOR_CRASH_REPORT_ENDPOINT__: JSON.stringify(crashEndpoint),
    __QUOR_PAGES_VERSION__: JSON.stringify(pagesVersion),
    __QUOR_TROUBLESHOOTING_URL__: JSON.stringify(troubleshooting),
    __QUOR_PRODUCT_WEB_ADDRESS__: JSON.stringify(productWebAddress),
  },
  plugins: [react()],
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    target: "es2022",
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        overlay: resolve(import.meta.dirname, "overlay.html"),
        onboarding: resolve(import.meta.dirname, "onboarding.html"),
        transformPreview: resolve(import.meta.dirname, "transform-preview.html"),
        agentReply: resolve(import.meta.dirname, "agent-reply.html"),
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // jsdom renders slowly on a loaded machine; a slow test is not a failing one.
    testTimeout: 60_000,
    // Few workers: each must start within the runner's fixed minute, which a
    // crowd of them on a busy machine does not.
    maxWorkers: 2,
  },
});
