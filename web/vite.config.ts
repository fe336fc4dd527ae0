/// <reference types="vitest/config" />
import { resolve } from "node:path";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// One entry per window; the output is embedded into the executable and served
// from the application's own scheme, so every URL stays relative.
export default defineConfig({
  base: "./",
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
  },
});
