// Every window's page starts the same way: crash reporting first (off until
// the setting is known), then the root inside the crash boundary.
import type { ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { CrashBoundary, initCrashReporting } from "./crashReporting";

export function mountPage(root: ReactNode, element: HTMLElement | null = document.getElementById("root")): void {
  initCrashReporting();
  if (!element) throw new Error("Root container not found.");
  createRoot(element).render(<CrashBoundary>{root}</CrashBoundary>);
}
