// The Diagnostics section and the feedback dialog as the main window's shell
// mounts them, joined to the shell's bridge.
import { commands, events } from "../../generated/bindings";
import { errorText, updater } from "../../shell";
import type { SectionRegistry } from "../../main/MainShell";
import { DiagnosticsSection, FeedbackDialogForm, type UpdateCheckSource } from "./DiagnosticsSection";
import { DiagnosticsStore, type DiagnosticsPorts, type SubmitFeedback, type UpdateCheck } from "./logic";

export { DiagnosticsSection, FeedbackDialogForm } from "./DiagnosticsSection";
export type { UpdateCheckSource } from "./DiagnosticsSection";
export * from "./logic";

export function bridgeDiagnosticsPorts(): DiagnosticsPorts {
  const byName = {
    "model-status": events.modelStatus,
    "account-state-changed": events.accountStateChanged,
    "diagnostics-updated": events.diagnosticsUpdated,
  } as const;
  return {
    getDiagnostics: () => commands.getDiagnostics(),
    copyBundle: () => commands.copyDiagnosticsBundle(),
    listen: (event, handler) => byName[event].listen(() => handler()),
  };
}

export const bridgeSubmitFeedback: SubmitFeedback = (feedback, category, include) =>
  commands.submitFeedback(feedback, category, include);

// The update check as the page learns it from the shell's updater: one
// check when the page starts, its refusal shown as the check's error.
export function updaterCheckSource(check: () => Promise<{ version: string } | null> = updater.check): UpdateCheckSource {
  let state: UpdateCheck = { status: "checking" };
  const listeners = new Set<() => void>();
  const set = (next: UpdateCheck) => {
    state = next;
    for (const l of [...listeners]) l();
  };
  check().then(
    (found) => set(found ? { status: "available", newVersion: found.version } : { status: "up_to_date" }),
    (e) => set({ status: "error", error: errorText(e) }),
  );
  return {
    get: () => state,
    subscribe: (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
  };
}

// The two entries of the shell's section registry. The store is started
// here, when the page starts, whichever section is shown first.
export function diagnosticsSections({
  ports = bridgeDiagnosticsPorts(), updates = updaterCheckSource(), submit = bridgeSubmitFeedback,
}: { ports?: DiagnosticsPorts; updates?: UpdateCheckSource; submit?: SubmitFeedback } = {}): SectionRegistry {
  const store = new DiagnosticsStore(ports);
  void store.start();
  return {
    diagnostics: { render: (ctx) => <DiagnosticsSection store={store} updates={updates} notify={ctx.notify} /> },
    feedback: { render: () => <FeedbackDialogForm submit={submit} /> },
  };
}
