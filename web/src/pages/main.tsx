import { useEffect, useState, useSyncExternalStore } from "react";
import { listen } from "../shell";
import { mountPage } from "../shell/page";
import { SettingsDialog, SettingsStore, ShortcutCapture } from "../settings";
import {
  DashboardSection,
  DictionarySection,
  DictionaryStore,
  HistorySection,
  HistoryStore,
  InsightsSection,
  SnippetsSection,
  SnippetsStore,
  attachDictionary,
  attachHistory,
  attachSnippets,
} from "../sections";
import { UpdateBanner, UpdatesPage, mainUpdates } from "../updates";
import { WindowIdentity } from "./WindowIdentity";
import "./style.css";

// The settings form and the sections' states live as long as the page,
// loaded at start and reloaded on their events. Until the main window's shell
// page takes over, the address fragment picks the section ("home" the
// Dashboard), and "settings" shows the Settings dialog over the section
// behind it.
type Toast = { id: number; kind: "success" | "info" | "error"; message: string };
let toastId = 0;
let pushToast: (kind: Toast["kind"], message: string) => void = () => {};
const settings = new SettingsStore({ notify: (kind, message) => pushToast(kind, message) });
settings.start();
const capture = new ShortcutCapture(settings);
const history = new HistoryStore();
const dictionary = new DictionaryStore();
const snippets = new SnippetsStore();
void attachHistory(history);
void attachDictionary(dictionary);
void attachSnippets(snippets);
void history.loadHistory();
void dictionary.loadList();
void snippets.load();
const updates = mainUpdates();
void updates.start();

const SECTIONS = ["home", "insights", "history", "dictionary", "snippets"];
const navigate = (section: string) => (location.hash = section);

function MainPage() {
  const [section, setSection] = useState(() => location.hash.slice(1));
  const [behind, setBehind] = useState("home");
  const model = useSyncExternalStore((l) => settings.subscribe(l), () => settings.get().form.model);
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
    // The tray's "Check for Updates…" after it brought up the Dashboard.
    const offUpdates = listen("check-for-updates", () => {
      void updates.checkForUpdate().then((answer) => {
        if (answer === "up_to_date") pushToast("success", "Vantor Vuzoz is up to date.");
        else if (answer === "idle") pushToast("info", "A newer version is available, but you skipped it.");
      });
    });
    return () => {
      window.removeEventListener("hashchange", onHash);
      off.then((f) => f(), () => {});
      offUpdates.then((f) => f(), () => {});
    };
  }, []);
  useEffect(() => {
    if (section !== "settings") settings.leftSettings();
    if (SECTIONS.includes(section)) setBehind(section);
  }, [section]);
  const notify = (kind: Toast["kind"], message: string) => pushToast(kind, message);
  const shown = SECTIONS.includes(section) ? section : behind;
  return (
    <>
      <WindowIdentity label="main" title="Vantor Vuzoz" />
      <div className="main-section" data-section={shown}>
        {shown === "insights" ? <InsightsSection store={history} onNavigate={navigate} notify={notify} />
        : shown === "history" ? <HistorySection store={history} dictionary={dictionary} />
        : shown === "dictionary" ? <DictionarySection store={dictionary} onOpenSettings={() => navigate("settings")} />
        : shown === "snippets" ? <SnippetsSection store={snippets} />
        : <><UpdateBanner model={updates} /><DashboardSection store={history} dictionary={dictionary} modelId={model} onNavigate={navigate} /></>}
      </div>
      {section === "settings" ? <SettingsDialog store={settings} capture={capture} onClose={() => navigate(behind)} updatesPage={<UpdatesPage model={updates} />} /> : null}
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
