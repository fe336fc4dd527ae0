// The sections of the main window as the shell mounts them: one state per
// kind of data for the whole page, so the Dashboard, Insights and History
// share one history, and a section shown again finds its data where it was.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import type { SettingsStore, ShortcutCapture } from "../settings";
import { SettingsDialog } from "../settings";
import {
  ClearHistoryDialog,
  DashboardSection,
  DICTIONARY_HELP_LABEL,
  DICTIONARY_HELP_TOOLTIP,
  DictionarySection,
  dictionaryHeaderText,
  HistorySection,
  InsightsSection,
  SnippetsSection,
  snippetsHeader,
  type DictionaryStore,
  type HistoryStore,
  type SnippetsStore,
} from "../sections";
import { UpdateBanner, UpdatesPage, type UpdateModel } from "../updates";
import { commands } from "../generated/bindings";
import { TransformsModel } from "../sections/transforms/model";
import { TRANSFORMS_HELP, TransformsSection, transformsHeaderText } from "../sections/transforms/TransformsSection";
import type { SectionContext, SectionRegistry } from "./MainShell";
import type { SectionId } from "./nav";

export interface PageStores {
  settings: SettingsStore;
  capture: ShortcutCapture;
  history: HistoryStore;
  dictionary: DictionaryStore;
  snippets: SnippetsStore;
  updates: UpdateModel;
}

function useStore<S>(store: { subscribe(l: () => void): () => void; get(): S }): S {
  return useSyncExternalStore((l) => store.subscribe(l), () => store.get());
}

// Sections link to each other by plain ids; only the shell's own are followed.
const go = (ctx: SectionContext) => (section: string) => ctx.navigate(section as SectionId);

function Dashboard({ stores, ctx }: { stores: PageStores; ctx: SectionContext }) {
  const model = useStore(stores.settings).form.model;
  return (
    <>
      <UpdateBanner model={stores.updates} />
      <DashboardSection store={stores.history} dictionary={stores.dictionary} modelId={model} onNavigate={go(ctx)} />
    </>
  );
}

function ClearHistoryButton({ store }: { store: HistoryStore }) {
  const entries = useStore(store).entries;
  const [open, setOpen] = useState(false);
  if (entries.length === 0 && !open) return null;
  return (
    <>
      {entries.length > 0 ? (
        <button type="button" className="header-action" onClick={() => setOpen(true)}>
          Clear History
        </button>
      ) : null}
      {open ? (
        // Inside a section of its own, so the dialog draws with the sections' styles.
        <div className="section history dialog-host">
          <ClearHistoryDialog store={store} onClose={() => setOpen(false)} />
        </div>
      ) : null}
    </>
  );
}

function HeaderCount<S>({ store, text }: { store: { subscribe(l: () => void): () => void; get(): S }; text: () => string }) {
  useStore(store);
  const t = text();
  return t ? <span className="header-count">{t}</span> : null;
}

function Settings({ stores, ctx }: { stores: PageStores; ctx: SectionContext }) {
  // The model line the dialog showed is dropped once the dialog is left.
  useEffect(() => () => stores.settings.leftSettings(), [stores.settings]);
  return (
    <SettingsDialog
      store={stores.settings}
      capture={stores.capture}
      onClose={ctx.closeDialog}
      updatesPage={<UpdatesPage model={stores.updates} />}
    />
  );
}

// The section's own state lives while it is shown; its data is the page's
// settings form.
function Transforms({ stores }: { stores: PageStores }) {
  const model = useMemo(() => new TransformsModel(stores.settings, commands, stores.capture), [stores]);
  useEffect(() => () => model.leave(), [model]);
  return <TransformsSection model={model} form={stores.settings} capture={stores.capture} />;
}

export function sectionRegistry(stores: PageStores): SectionRegistry {
  return {
    home: { render: (ctx) => <Dashboard stores={stores} ctx={ctx} /> },
    insights: { render: (ctx) => <InsightsSection store={stores.history} onNavigate={go(ctx)} notify={ctx.notify} /> },
    history: {
      render: () => <HistorySection store={stores.history} dictionary={stores.dictionary} />,
      headerRight: () => <ClearHistoryButton store={stores.history} />,
    },
    snippets: {
      render: () => <SnippetsSection store={stores.snippets} />,
      headerRight: () => <HeaderCount store={stores.snippets} text={() => snippetsHeader(stores.snippets)} />,
    },
    dictionary: {
      render: (ctx) => <DictionarySection store={stores.dictionary} onOpenSettings={() => ctx.navigate("settings")} />,
      headerRight: () => <HeaderCount store={stores.dictionary} text={() => dictionaryHeaderText(stores.dictionary)} />,
      help: { label: DICTIONARY_HELP_LABEL, tooltip: DICTIONARY_HELP_TOOLTIP },
    },
    transforms: {
      render: () => <Transforms stores={stores} />,
      headerRight: () => <HeaderCount store={stores.settings} text={() => transformsHeaderText(stores.settings.get().form.customTransforms.length)} />,
      help: TRANSFORMS_HELP,
    },
    settings: { render: (ctx) => <Settings stores={stores} ctx={ctx} /> },
  };
}
