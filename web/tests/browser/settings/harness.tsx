// Mounts the Settings dialog for the browser test; the bridge is the test's
// stand-in (window.webkit installed before the page loads).
import { createRoot } from "react-dom/client";
import { SettingsDialog, SettingsStore, ShortcutCapture } from "../../../src/settings";
import "../../../src/pages/style.css";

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
  <div style={{ background: "Canvas", minHeight: "100vh" }}>
    <SettingsDialog store={store} capture={capture} onClose={() => window.__closed++} />
  </div>,
);
