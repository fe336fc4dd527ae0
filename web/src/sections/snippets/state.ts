// The snippets section's state, kept while the main page lives.
import { commands, type Snippet } from "../../generated/bindings";
import { nextLayout, Observable, plural, transitionsSettled } from "../common";

export const BUILTIN_PHRASES = ["new line", "new paragraph", "period", "comma", "question mark"];

export type SnippetsState = {
  entries: Snippet[];
  loading: boolean;
  newTrigger: string;
  newBody: string;
  editingId: string | null;
  editTrigger: string;
  editBody: string;
  pendingDeleteId: string | null;
  collapsingId: string | null;
  dialogOpen: boolean;
};

// "1 phrase" / "2 phrases" in the list head.
export function phraseCount(n: number): string {
  return plural(n, "phrase", "phrases");
}

// The content header: "2 snippets." with at least one, else nothing.
export function snippetsHeaderText(n: number): string {
  return n === 0 ? "" : `${plural(n, "snippet", "snippets")}.`;
}

export function canSubmit(trigger: string, body: string): boolean {
  return trigger.trim().length > 0 && body.trim().length > 0;
}

export class SnippetsStore extends Observable<SnippetsState> {
  constructor() {
    super({
      entries: [],
      loading: false,
      newTrigger: "",
      newBody: "",
      editingId: null,
      editTrigger: "",
      editBody: "",
      pendingDeleteId: null,
      collapsingId: null,
      dialogOpen: false,
    });
  }

  async load(): Promise<void> {
    this.set({ loading: true });
    let entries: Snippet[] = [];
    try {
      const answer: unknown = await commands.getSnippets();
      if (Array.isArray(answer)) entries = answer as Snippet[];
    } catch {
      // A failed load shows the empty state, without a message.
    }
    this.set({ entries, loading: false });
  }

  openDialog(): void {
    this.set({ dialogOpen: true });
  }
  // Closing without adding keeps what was typed.
  closeDialog(): void {
    this.set({ dialogOpen: false });
  }
  setNew(patch: { trigger?: string; body?: string }): void {
    this.set({ newTrigger: patch.trigger ?? this.state.newTrigger, newBody: patch.body ?? this.state.newBody });
  }

  async add(): Promise<boolean> {
    const { newTrigger, newBody } = this.state;
    if (!canSubmit(newTrigger, newBody)) return false;
    try {
      await commands.addSnippet(newTrigger.trim(), newBody.trim());
    } catch {
      return false;  // the dialog stays open with the typed texts
    }
    this.set({ newTrigger: "", newBody: "" });
    await this.load();
    this.set({ dialogOpen: false });
    return true;
  }

  startEdit(id: string): void {
    const e = this.state.entries.find((x) => x.id === id);
    if (!e) return;
    this.set({ pendingDeleteId: null, collapsingId: null, editingId: id, editTrigger: e.trigger, editBody: e.body });
  }
  setEdit(patch: { trigger?: string; body?: string }): void {
    this.set({ editTrigger: patch.trigger ?? this.state.editTrigger, editBody: patch.body ?? this.state.editBody });
  }
  cancelEdit(): void {
    this.set({ editingId: null, editTrigger: "", editBody: "" });
  }

  async save(): Promise<boolean> {
    const { editingId, editTrigger, editBody } = this.state;
    if (!editingId || !canSubmit(editTrigger, editBody)) return false;
    try {
      await commands.updateSnippet(editingId, editTrigger.trim(), editBody.trim());
    } catch {
      return false;  // the form stays open
    }
    this.set({ editingId: null, editTrigger: "", editBody: "" });
    await this.load();
    return true;
  }

  requestDelete(id: string): void {
    this.set({ pendingDeleteId: id });
  }
  cancelDelete(): void {
    this.set({ pendingDeleteId: null });
  }

  async confirmDelete(id: string, row: () => Element | null | undefined): Promise<void> {
    this.set({ collapsingId: id });
    await nextLayout();
    await transitionsSettled(row());
    try {
      await commands.deleteSnippet(id);
      await this.load();
    } catch {
      // The row comes back; no message.
    }
    this.set({
      collapsingId: this.state.collapsingId === id ? null : this.state.collapsingId,
      pendingDeleteId: this.state.pendingDeleteId === id ? null : this.state.pendingDeleteId,
    });
  }
}
