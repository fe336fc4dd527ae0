import { useEffect, useState } from "react";
import { listen } from "../shell";
import { mountPage } from "../shell/page";
import { SettingsDialog, SettingsStore, ShortcutCapture } from "../settings";
import { WindowIdentity } from "./WindowIdentity";
import "./style.css";

// The settings form lives as long as the page: loaded at start, reloaded on
// "settings-updated". Until the main window's shell page takes over, the page
// shows the Settings dialog while its address fragment is "settings".
type Toast = { id: number; kind: "success" | "info" | "error"; message: string };
let toastId = 0;
let pushToast: (kind: Toast["kind"], message: string) => void = () => {};
const settings = new SettingsStore({ notify: (kind, message) => pushToast(kind, message) });
settings.start();
const capture = new ShortcutCapture(settings);

function MainPage() {
  const [section, setSection] = useState(() => location.hash.slice(1));
  const [toasts, setToasts] = useState<Toast[]>([]);
  useEffect(() => {
    pushToast = (kind, message) => {
      const id = ++toastId;
      setToasts((t) => [...t, { id, kind, message }]);
      if (kind !== "error") setTimeout(() => setToasts((t) => t.filter((x) => x.id !== id)), kind === "success" ? 3500 : 4000);
    };
    const onHash = () => setSection(location.hash.slice(1));
    window.addEventListener("hashchange", onHash);
    const off = listen<string>("main-navigate", (s) => (location.hash = s));
    return () => {
      window.removeEventListener("hashchange", onHash);
      off.then((f) => f(), () => {});
    };
  }, []);
  useEffect(() => {
    if (section !== "settings") settings.leftSettings();
  }, [section]);
  return (
    <>
      <WindowIdentity label="main" title="Vantor Vuzoz" />
      {section === "settings" ? <SettingsDialog store={settings} capture={capture} onClose={() => (location.hash = "home")} /> : null}
      <div className="toasts">
        {toasts.map((t) => (
          <div key={t.id} className={`toast ${t.kind}`} role={t.kind === "error" ? "alert" : "status"}>
            {t.message}
            {t.kind === "error" ? (
              <button type="button" aria-label="Dismiss notification" onClick={() => setToasts((x) => x.filter((y) => y.id !== t.id))}>×</button>
            ) : null}
          </div>
        ))}
      </div>
    </>
  );
}

mountPage(<MainPage />);
