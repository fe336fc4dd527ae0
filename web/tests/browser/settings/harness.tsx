// Mounts the Settings dialog in the main window's frame and look for the
// browser test; the bridge is the test's stand-in (window.webkit installed
// before the page loads).
import { createRoot } from "react-dom/client";
import { SettingsDialog, SettingsStore, ShortcutCapture } from "../../../src/settings";
import { MainFrame } from "../mainFrame";

declare global {
  interface Window {
    __toasts: Array<[string, string]>;
    __closed: number;
  }
}

window.__toasts = [];
window.__closed = 0;
const store = new SettingsStore({ notify: (kind, message) => window.__toasts.push([kind, message]) });
store.start();
const capture = new ShortcutCapture(store);
createRoot(document.getElementById("root")!).render(
  <MainFrame>
    <SettingsDialog store={store} capture={capture} onClose={() => window.__closed++} />
  </MainFrame>,
);
