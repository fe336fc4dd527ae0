// The dictionary section's state, kept by the main page for its whole life:
// the word list, the removal in progress, the last error and the hint status.
import { commands, type DictionaryHintStatus, type DictionaryWord } from "../../generated/bindings";
import { commandError, nextLayout, Observable, transitionsSettled } from "../common";

export const MAX_WORD_UNITS = 120;

export type DictionaryError = { source: "import" | "export" | "delete"; message: string };

export type DictionaryState = {
  words: DictionaryWord[];
  loading: boolean;
  newWord: string;
  pendingDeleteId: string | null;
  collapsingId: string | null;
  error: DictionaryError | null;
  hint: DictionaryHintStatus | null;
};

export type AddAnswer = { ok: boolean; message: string };

export const HINT_TEXTS: Record<DictionaryHintStatus["engine"], { label: string; detail: string; action?: string }> = {
  whisper: { label: "On", detail: "with Whisper. Older words may not fit." },
  parakeet: { label: "Off", detail: "with Parakeet. Your words stay saved.", action: "Switch to Whisper" },
  cloud: { label: "Off", detail: "with Cloud transcription. Your words stay saved." },
};

// JavaScript strings count UTF-16 code units, as the core's limit does.
export function utf16Length(text: string): number {
  return text.length;
}

export function wordCountText(n: number): string {
  return `${n} word${n === 1 ? "" : "s"}.`;
}

export function importNotice(n: number): string {
  return n === 0 ? "No new words imported." : `Imported ${n} word${n === 1 ? "" : "s"}.`;
}

const collator = new Intl.Collator(undefined, { sensitivity: "base" });

// The words whose lower-case form contains the trimmed, lower-cased filter,
// alphabetically, ignoring case and accents.
export function visibleWords(words: DictionaryWord[], filter: string): DictionaryWord[] {
  const f = filter.trim().toLowerCase();
  return words.filter((w) => w.word.toLowerCase().includes(f)).sort((a, b) => collator.compare(a.word, b.word));
}

export class DictionaryStore extends Observable<DictionaryState> {
  constructor() {
    super({ words: [], loading: false, newWord: "", pendingDeleteId: null, collapsingId: null, error: null, hint: null });
  }

  setNewWord(text: string): void {
    this.set({ newWord: text });
  }

  async loadList(): Promise<void> {
    this.set({ loading: true });
    let words: DictionaryWord[] = [];
    try {
      const answer: unknown = await commands.getDictionary();
      if (Array.isArray(answer)) words = answer as DictionaryWord[];
    } catch {
      // A failed load shows an empty list, without a message.
    }
    this.set({ words, loading: false });
  }

  async loadHintStatus(): Promise<void> {
    try {
      this.set({ hint: await commands.getDictionaryHintStatus() });
    } catch (e) {
      this.set({ hint: null });
      console.error("Failed to load dictionary hint status:", e);
    }
  }

  async add(text: string): Promise<AddAnswer> {
    const word = text.trim();
    if (word.length === 0) return { ok: false, message: "Word must not be empty." };
    if (utf16Length(word) > MAX_WORD_UNITS) return { ok: false, message: `Word must be ${MAX_WORD_UNITS} characters or fewer.` };
    try {
      await commands.addDictionaryWord(word);
    } catch (e) {
      console.error("Failed to add dictionary word:", e);
      return { ok: false, message: commandError(e, "Failed to add dictionary word.") };
    }
    this.set({ error: null });
    await this.loadList();
    return { ok: true, message: "" };
  }

  requestDelete(id: string): void {
    this.set({ pendingDeleteId: id });
  }

  cancelDelete(): void {
    this.set({ pendingDeleteId: null });
  }

  // The row fades and shrinks first; the word is removed once its
  // transitions have run.
  async confirmDelete(id: string, row: () => Element | null | undefined): Promise<void> {
    this.set({ collapsingId: id });
    await nextLayout();
    await transitionsSettled(row());
    try {
      await commands.deleteDictionaryWord(id);
      await this.loadList();
    } catch (e) {
      this.set({ error: { source: "delete", message: commandError(e, "Failed to remove word.") } });
    }
    const s = this.get();
    this.set({
      collapsingId: s.collapsingId === id ? null : s.collapsingId,
      pendingDeleteId: s.pendingDeleteId === id ? null : s.pendingDeleteId,
    });
  }

  // The number imported, or null when the dialog was cancelled or it failed.
  async importWords(): Promise<number | null> {
    let n: number | null;
    try {
      n = await commands.importDictionary();
    } catch (e) {
      console.error("Dictionary import failed:", e);
      this.set({ error: { source: "import", message: commandError(e, "Dictionary import failed.") } });
      return null;
    }
    if (n === null) return null;
    this.set({ error: null });
    await this.loadList();
    return n;
  }

  async exportWords(): Promise<void> {
    try {
      const n = await commands.exportDictionary();
      if (n !== null) this.set({ error: null });
    } catch (e) {
      console.error("Dictionary export failed:", e);
      this.set({ error: { source: "export", message: commandError(e, "Dictionary export failed.") } });
    }
  }

  clearError(source: DictionaryError["source"]): void {
    if (this.get().error?.source === source) this.set({ error: null });
  }
}
