// The main window's page: the shell over the account, with the sections and
// the Settings dialog registered. The states live as long as the page and
// follow their events whatever section is shown.
import { mountPage } from "../shell/page";
import { SettingsStore, ShortcutCapture } from "../settings";
import { DictionaryStore, HistoryStore, SnippetsStore, attachDictionary, attachHistory, attachSnippets } from "../sections";
import { mainUpdates } from "../updates";
import { MainShell } from "./MainShell";
import { sectionRegistry } from "./registry";
import { diagnosticsSections } from "../sections/diagnostics";
import { Toasts } from "./toasts";
import { bridgeAccount, bridgePorts } from "./wire";
import logo from "../../public/icon.png";
import "./page.css";

const toasts = new Toasts();
const settings = new SettingsStore({ notify: (kind, message) => void toasts.show(kind, message) });
settings.start();
const stores = {
  settings,
  capture: new ShortcutCapture(settings),
  history: new HistoryStore(),
  dictionary: new DictionaryStore(),
  snippets: new SnippetsStore(),
  updates: mainUpdates(),
};
void attachHistory(stores.history);
void attachDictionary(stores.dictionary);
void attachSnippets(stores.snippets);
void stores.history.loadHistory();
void stores.updates.start();

const ports = bridgePorts();
const account = bridgeAccount(ports.inShell);
const sections = { ...sectionRegistry(stores), ...diagnosticsSections({ updates: stores.updates }) };

mountPage(<MainShell ports={ports} account={account} sections={sections} toasts={toasts} logo={{ new: logo, draft: logo }} />);
