// The Diagnostics section and the feedback dialog as the main window's shell
// mounts them, joined to the shell's bridge.
import { commands, events } from "../../generated/bindings";
import { mainUpdates } from "../../updates/mainPage";
import { SectionDialog, type SectionRegistry } from "../../main/MainShell";
import { DiagnosticsSection, FeedbackDialogForm, type UpdateCheckSource } from "./DiagnosticsSection";
import { DiagnosticsStore, type DiagnosticsPorts, type SubmitFeedback } from "./logic";

export { DiagnosticsSection, FeedbackDialogForm } from "./DiagnosticsSection";
export type { UpdateCheckSource } from "./DiagnosticsSection";
export * from "./logic";

export function bridgeDiagnosticsPorts(): DiagnosticsPorts {
  const byName = {
    "model-status": events.modelStatus,
    "account-state-changed": events.accountStateChanged,
    "diagnostics-updated": events.diagnosticsUpdated,
    "permissions-changed": events.permissionsChanged,
  } as const;
  return {
    getDiagnostics: () => commands.getDiagnostics(),
    copyBundle: () => commands.copyDiagnosticsBundle(),
    listen: (event, handler) => byName[event].listen(() => handler()),
  };
}

export const bridgeSubmitFeedback: SubmitFeedback = (feedback, category, include) =>
  commands.submitFeedback(feedback, category, include);

// The two entries of the shell's section registry. The store is started
// here, when the page starts, whichever section is shown first; the Updater
// row reads the main page's one update state.
export function diagnosticsSections({
  ports = bridgeDiagnosticsPorts(), updates = mainUpdates(), submit = bridgeSubmitFeedback,
}: { ports?: DiagnosticsPorts; updates?: UpdateCheckSource; submit?: SubmitFeedback } = {}): SectionRegistry {
  const store = new DiagnosticsStore(ports);
  void store.start();
  return {
    diagnostics: { render: (ctx) => <DiagnosticsSection store={store} updates={updates} notify={ctx.notify} /> },
    feedback: {
      render: (ctx) => (
        <SectionDialog id="feedback" onClose={ctx.closeDialog}>
          <FeedbackDialogForm submit={submit} />
        </SectionDialog>
      ),
    },
  };
}
