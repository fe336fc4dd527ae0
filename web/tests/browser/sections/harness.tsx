// Mounts one main-window section on demand, in the window's frame and look,
// for the browser test; the bridge is the test's stand-in (window.webkit
// installed before the page loads).
import { createRoot, type Root } from "react-dom/client";
import {
  DashboardSection,
  DictionarySection,
  DictionaryStore,
  HistorySection,
  HistoryStore,
  InsightsSection,
  renderShareImage,
  SnippetsSection,
  SnippetsStore,
} from "../../../src/sections";
import { insights } from "../../../src/sections/history/search";
import { MainFrame } from "../mainFrame";

let root: Root | null = null;
const history = new HistoryStore();
const dictionary = new DictionaryStore();
const snippets = new SnippetsStore();

declare global {
  interface Window {
    __mount(section: string): void;
    __shareImageSize(): Promise<[number, number]>;
  }
}

window.__mount = (section: string) => {
  root?.unmount();
  root = createRoot(document.getElementById("root")!);
  const nav = () => {};
  const view =
    section === "history" ? <HistorySection store={history} dictionary={dictionary} />
    : section === "dictionary" ? <DictionarySection store={dictionary} onOpenSettings={nav} />
    : section === "snippets" ? <SnippetsSection store={snippets} />
    : section === "insights" ? <InsightsSection store={history} onNavigate={nav} notify={() => {}} />
    : <DashboardSection store={history} dictionary={dictionary} modelId="small" onNavigate={nav} />;
  root.render(<MainFrame>{view}</MainFrame>);
};

window.__shareImageSize = async () => {
  await history.loadHistory();
  const blob = await renderShareImage(insights(history.get().entries));
  const bitmap = await createImageBitmap(blob);
  return [bitmap.width, bitmap.height];
};
