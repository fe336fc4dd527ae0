// The page's one history state, shared by History, the Dashboard and
// Insights: the entries last loaded, the search, filters, selection and
// saved views. Loads are numbered so that only the latest answer counts and
// a load started before a local removal cannot bring removed entries back.
import { commands, type HistoryEntry } from "../../generated/bindings";
import { errorText } from "../../shell/ipc";
import { confirm } from "../../shell/dialog";
import { Observable } from "../common";
import {
  exportFileName,
  NO_FILTERS,
  readSavedViews,
  withSavedView,
  writeSavedViews,
  type HistoryFilters,
  type SavedView,
} from "./search";

export type HistoryState = {
  entries: HistoryEntry[];
  loading: boolean;
  error: string | null;
  search: string;
  filters: HistoryFilters;
  selected: Set<string>;
  savedViews: SavedView[];
  appliedViewId: string | null;
};

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

export class HistoryStore extends Observable<HistoryState> {
  private loads = 0;

  constructor(private readonly clock: () => number = Date.now) {
    super({
      entries: [],
      loading: true,
      error: null,
      search: "",
      filters: { ...NO_FILTERS },
      selected: new Set(),
      savedViews: readSavedViews(storage()),
      appliedViewId: null,
    });
  }

  async loadHistory(): Promise<void> {
    const mine = ++this.loads;
    this.set({ loading: true });
    try {
      const answer: unknown = await commands.getHistory();
      if (mine !== this.loads) return;
      const entries = Array.isArray(answer) ? (answer as HistoryEntry[]).filter((e) => e && typeof e.id === "string") : [];
      this.set({ entries, error: null, loading: false });
    } catch (e) {
      if (mine !== this.loads) return;
      this.set({ error: `Could not load transcript history. ${errorText(e)}`, loading: false });
    }
  }

  // Removes entries locally at once; loads already under way are void.
  private dropLocally(keep: (e: HistoryEntry) => boolean): void {
    this.loads++;
    const entries = this.state.entries.filter(keep);
    const ids = new Set(entries.map((e) => e.id));
    this.set({ entries, selected: new Set([...this.state.selected].filter((id) => ids.has(id))), error: null, loading: false });
  }

  async clearHistory(cutoff: number | null): Promise<void> {
    try {
      if (cutoff === null) await commands.clearHistory();
      else await commands.deleteHistoryBefore(cutoff);
    } catch (e) {
      await this.loadHistory();
      this.set({ error: errorText(e) });
      return;
    }
    this.dropLocally((e) => cutoff !== null && !(e.timestamp < cutoff));
    this.set({ selected: new Set() });
    await this.loadHistory();
  }

  copyEntry(id: string): Promise<null> {
    return commands.copyHistoryEntry(id);
  }

  async deleteEntry(id: string): Promise<void> {
    await commands.deleteHistoryEntry(id);
    this.dropLocally((e) => e.id !== id);
    await this.loadHistory();
  }

  async deleteEntries(ids: string[]): Promise<void> {
    const unique = [...new Set(ids)];
    if (unique.length === 0) return;
    const n = unique.length;
    const ok = await confirm(`Delete ${n} transcript ${n === 1 ? "entry" : "entries"}?`, {
      title: "Delete History Entries",
      kind: "warning",
    }).catch(() => false);
    if (!ok) return;
    const deleted = new Set<string>();
    let failed = 0;
    for (const id of unique) {
      try {
        await commands.deleteHistoryEntry(id);
        deleted.add(id);
      } catch {
        failed++;
      }
    }
    this.dropLocally((e) => !deleted.has(e.id));
    await this.loadHistory();
    if (failed > 0) this.set({ error: `Could not delete ${failed} transcript entries.` });
  }

  async exportEntries(entries: HistoryEntry[]): Promise<void> {
    if (entries.length === 0) return;
    try {
      const n = await commands.exportHistoryEntries(
        entries.map((e) => e.id),
        exportFileName(this.clock()),
      );
      if (n !== null) this.set({ error: null });
    } catch (e) {
      console.error("History export failed:", e);
      this.set({ error: errorText(e) });
    }
  }

  setSearch(text: string): void {
    this.set({ search: text, selected: new Set(), appliedViewId: null });
  }
  setFilter<K extends keyof HistoryFilters>(key: K, value: HistoryFilters[K]): void {
    this.set({ filters: { ...this.state.filters, [key]: value }, selected: new Set(), appliedViewId: null });
  }
  clearFilters(): void {
    this.set({ search: "", filters: { ...NO_FILTERS }, selected: new Set(), appliedViewId: null });
  }
  toggleSelection(id: string): void {
    const selected = new Set(this.state.selected);
    if (!selected.delete(id)) selected.add(id);
    this.set({ selected });
  }
  selectOnly(ids: string[]): void {
    this.set({ selected: new Set(ids) });
  }
  clearSelection(): void {
    this.set({ selected: new Set() });
  }

  saveView(name: string): void {
    const views = withSavedView(this.state.savedViews, name, this.state.search, this.state.filters, this.clock());
    if (views === this.state.savedViews) return;
    writeSavedViews(storage(), views);
    this.set({ savedViews: views });
  }
  applyView(id: string): void {
    const v = this.state.savedViews.find((x) => x.id === id);
    if (!v) return;
    this.set({ search: v.query ?? "", filters: { ...v.filters }, selected: new Set(), appliedViewId: id });
  }
  deleteView(id: string): void {
    const views = this.state.savedViews.filter((v) => v.id !== id);
    writeSavedViews(storage(), views);
    this.set({ savedViews: views, appliedViewId: this.state.appliedViewId === id ? null : this.state.appliedViewId });
  }
}
