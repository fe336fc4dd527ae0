// Mounts the Dashboard's update banner and the Updates tab over one update
// state whose updater and store the browser test drives through window.__ctl.
import { createRoot } from "react-dom/client";
import { UpdateBanner, UpdateModel, UpdatesPage, type DownloadEvent, type FoundUpdate } from "../../../src/updates";
import "../../../src/settings/settings.css";
import { MainFrame } from "../mainFrame";

type Answer = { update: FoundUpdate | null } | { error: string };
interface Ctl {
  answer: Answer;
  writes: Array<[string, unknown]>;
  stored: Record<string, unknown>;
  restarts: number;
  // The checks the model has made, for a test to wait on the next one.
  checks?: number;
  emit?: (e: DownloadEvent) => void;
  finish?: (error?: string) => void;
}
declare global {
  interface Window {
    __ctl: Ctl;
  }
}

const ctl: Ctl = (window.__ctl ??= { answer: { update: null }, writes: [], stored: {}, restarts: 0 });
const model = new UpdateModel({
  check: async () => {
    ctl.checks = (ctl.checks ?? 0) + 1;
    const a = ctl.answer;
    if ("error" in a) throw a.error;
    return a.update;
  },
  downloadAndInstall: (on) =>
    new Promise<void>((resolve, reject) => {
      ctl.emit = on;
      ctl.finish = (error) => (error ? reject(error) : resolve());
    }),
  restart: async () => void ctl.restarts++,
  getVersion: async () => "0.8.0-beta.137.1",
  readSetting: async (k) => ctl.stored[k],
  writeSetting: async (k, v) => void ctl.writes.push([k, v]),
});
void model.start();

createRoot(document.getElementById("root")!).render(
  <MainFrame style={{ padding: 16 }}>
    <div data-testid="dashboard">
      <UpdateBanner model={model} />
    </div>
    <div className="settings-dialog" data-testid="updates-tab" style={{ display: "block", position: "static" }}>
      <div className="settings-panel">
        <div className="settings-content">
          <UpdatesPage model={model} />
        </div>
      </div>
    </div>
  </MainFrame>,
);
