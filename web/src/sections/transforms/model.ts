// The Transforms section apart from React: the editor, the gallery, deletes
// and the review and visibility switches. It changes the page's settings
// only through the custom Transform commands, and shows each stored answer
// in the page's settings at once, before the core's "settings-updated".
import type { CustomTransformPayload } from "../../generated/bindings";
import type { CaptureRow } from "../../settings/capture";
import { ALL_BUILTIN_ROLES, type CloudRole } from "../../settings/constants";
import type { Form } from "../../settings/form";
import { canonicalKeys, keyCaps, keysLabel } from "../../settings/keys";
import { commandError, Observable } from "../common";

export const NAME_MAX = 60;
export const INSTRUCTION_MAX = 2000;
export const FALLBACK_ERROR = "Operation failed.";
export const SHORTCUT_PREFIX = "Saved, but the shortcut was not updated: ";
export const noShortcutHint = (name: string) => `${name} has no shortcut yet — all Alt digit shortcuts are taken. Open it to record one.`;

export interface Template {
  id: string;
  name: string;
  description: string;
  instruction: string;
}

export const TEMPLATES: ReadonlyArray<Template> = [
  {
    id: "friendly-reply",
    name: "Friendly reply",
    description: "Turns a rough draft into a short, warm reply that keeps every fact.",
    instruction: "Rewrite the text as a short, friendly reply. Keep all facts, names, dates, and commitments exactly as given. Sound warm and natural, not stiff or salesy. Keep the original language.",
  },
  {
    id: "fix-and-tighten",
    name: "Fix & tighten",
    description: "Fixes grammar and typos, trims filler, keeps your voice.",
    instruction: "Fix grammar, spelling, and punctuation. Remove filler words and redundant phrases so the text reads tighter, but keep the author's tone and meaning. Do not add new information. Keep the original language.",
  },
  {
    id: "summarize-bullets",
    name: "Summarize to bullets",
    description: "Condenses the selection into crisp bullet points.",
    instruction: "Summarize the text as concise bullet points. One idea per bullet, at most eight bullets. Preserve all decisions, numbers, dates, and action items. Keep the original language.",
  },
  {
    id: "formal-email",
    name: "Formal email",
    description: "Reshapes a rough note into a polished, professional email.",
    instruction: "Rewrite the text as a professional email with a brief greeting and sign-off placeholder. Formal but approachable tone. Keep all facts and requests intact; do not invent details. Keep the original language.",
  },
  {
    id: "translate-english",
    name: "Translate to English",
    description: "Translates the selection into natural English.",
    instruction: "Translate the text into natural, fluent English. Preserve meaning, tone, names, and formatting. If the text is already English, fix grammar and leave it otherwise unchanged.",
  },
  {
    id: "meeting-recap",
    name: "Meeting recap",
    description: "Structures spoken notes into a recap with decisions and next steps.",
    instruction: "Rewrite the text as a meeting recap with three short sections: Summary, Decisions, and Next steps (with owners if mentioned). Include only what the text states — never invent attendees, dates, or tasks. Keep the original language.",
  },
];

// One key cap per token, and the whole shortcut's spoken label.
export function shortcutChips(keys: readonly string[]): { caps: string[]; label: string } {
  if (keys.length === 0) return { caps: [], label: "No shortcut" };
  return { caps: keyCaps(keys).map((c) => c.symbol), label: keysLabel(keys) };
}

export interface TransformCommands {
  createCustomTransform(name: string, instruction: string, shortcut: string[] | null, reviewBeforePaste: boolean | null, origin: string | null): Promise<CustomTransformPayload>;
  updateCustomTransform(id: string, name: string, instruction: string, reviewBeforePaste: boolean | null): Promise<CustomTransformPayload>;
  deleteCustomTransform(id: string): Promise<null>;
  setCustomTransformShortcut(id: string, keys: string[]): Promise<CustomTransformPayload>;
  setBuiltinRoleReview(role: string, enabled: boolean): Promise<null>;
  setBuiltinRoleEnabled(role: string, enabled: boolean): Promise<null>;
}

// The page's settings form, as far as this section uses it.
export interface FormPort {
  get(): { form: Form };
  mirror(edit: (form: Form) => Form): void;
  subscribe(listener: () => void): () => void;
}

// The shared shortcut capture of the settings dialog.
export interface CapturePort {
  get(): Record<CaptureRow, { active: boolean; message: string | null }>;
  toggleCustom(save: (keys: string[]) => void): void;
  end(row: CaptureRow, message?: string): void;
  clearMessage(row: CaptureRow): void;
  subscribe(listener: () => void): () => void;
}

export interface Editor {
  id: string | null;
  name: string;
  instruction: string;
  // null: keep the stored keys (or assign one automatically); a list: set these.
  pendingKeys: string[] | null;
  review: boolean;
  origin: "user" | "shared";
  error: string | null;
  saving: boolean;
}

export interface TransformsState {
  editorOpen: boolean;
  galleryOpen: boolean;
  editor: Editor;
  hint: string | null;
  deletePending: string | null;
  deleteErrors: Record<string, string>;
  gridError: string | null;
  galleryError: string | null;
}

const freshEditor = (): Editor => ({ id: null, name: "", instruction: "", pendingKeys: null, review: true, origin: "user", error: null, saving: false });

export function canSave(e: Editor): boolean {
  return !e.saving && e.name.trim().length > 0 && e.instruction.trim().length > 0;
}

// The built-in Roles with a card: the fixed ones, and an optional one while shown.
export function builtinCards(form: Form): CloudRole[] {
  return ALL_BUILTIN_ROLES.filter((r) => !r.optional || form.optionalBuiltinRolesEnabled[r.value] === true);
}

export const optionalRoles = (): CloudRole[] => ALL_BUILTIN_ROLES.filter((r) => r.optional);

export class TransformsModel extends Observable<TransformsState> {
  constructor(
    private readonly form: FormPort,
    private readonly api: TransformCommands,
    private readonly capture: CapturePort,
  ) {
    super({
      editorOpen: false,
      galleryOpen: false,
      editor: freshEditor(),
      hint: null,
      deletePending: null,
      deleteErrors: {},
      gridError: null,
      galleryError: null,
    });
  }

  private editor(patch: Partial<Editor>): void {
    this.set({ editor: { ...this.state.editor, ...patch } });
  }

  private stopCapture(): void {
    if (this.capture.get().customTransform.active) this.capture.end("customTransform");
    this.capture.clearMessage("customTransform");
  }

  // The section is left: a capture it started ends.
  leave(): void {
    this.stopCapture();
  }

  // ---- opening ----

  newTransform(): void {
    this.stopCapture();
    this.set({ editor: freshEditor(), editorOpen: true, hint: null, deletePending: null });
  }

  useTemplate(t: Template): void {
    this.set({ galleryOpen: false });
    this.newTransform();
    this.editor({ name: t.name, instruction: t.instruction, origin: "shared" });
  }

  edit(record: CustomTransformPayload): void {
    this.stopCapture();
    this.set({
      editor: { ...freshEditor(), id: record.id, name: record.name, instruction: record.instruction, review: record.review_before_paste, origin: record.origin === "shared" ? "shared" : "user" },
      editorOpen: true,
      deletePending: null,
    });
  }

  cancelEditor(): void {
    this.stopCapture();
    this.set({ editorOpen: false, editor: { ...this.state.editor, error: null } });
  }

  openGallery(): void {
    this.set({ galleryOpen: true, galleryError: null });
  }

  closeGallery(): void {
    this.set({ galleryOpen: false });
  }

  // ---- the editor's fields ----

  setName(v: string): void {
    this.editor({ name: v.slice(0, NAME_MAX) });
  }
  setInstruction(v: string): void {
    this.editor({ instruction: v.length > INSTRUCTION_MAX ? v.slice(0, INSTRUCTION_MAX) : v });
  }
  setReview(v: boolean): void {
    this.editor({ review: v });
  }

  record(): void {
    this.capture.toggleCustom((keys) => this.editor({ pendingKeys: canonicalKeys(keys) }));
  }
  // Back to the automatic digit (new) or no shortcut at all (edit).
  resetKeys(): void {
    this.editor({ pendingKeys: this.state.editor.id === null ? null : [] });
  }

  // The keys the editor shows: the recorded ones, else the record's own.
  shownKeys(): string[] {
    const e = this.state.editor;
    if (e.pendingKeys !== null) return e.pendingKeys;
    if (e.id === null) return [];
    return this.form.get().form.customTransforms.find((t) => t.id === e.id)?.shortcut ?? [];
  }

  // ---- saving ----

  async save(): Promise<void> {
    const e = this.state.editor;
    if (!canSave(e)) return;
    this.editor({ saving: true, error: null });
    try {
      if (e.id === null) await this.saveNew(e);
      else await this.saveEdit(e, e.id);
    } finally {
      this.editor({ saving: false });
    }
  }

  private async saveNew(e: Editor): Promise<void> {
    let created: CustomTransformPayload;
    try {
      created = await this.api.createCustomTransform(e.name, e.instruction, e.pendingKeys, e.review, e.origin);
    } catch (err) {
      this.editor({ error: commandError(err, FALLBACK_ERROR) });
      return;
    }
    this.form.mirror((f) => ({ ...f, customTransforms: [...f.customTransforms, created] }));
    if (created.shortcut.length === 0 && e.pendingKeys === null) this.set({ hint: noShortcutHint(created.name) });
    this.stopCapture();
    this.set({ editorOpen: false });
  }

  private async saveEdit(e: Editor, id: string): Promise<void> {
    let updated: CustomTransformPayload;
    try {
      updated = await this.api.updateCustomTransform(id, e.name, e.instruction, e.review);
    } catch (err) {
      this.editor({ error: commandError(err, FALLBACK_ERROR) });
      return;
    }
    this.replace(updated);
    if (e.pendingKeys !== null) {
      try {
        this.replace(await this.api.setCustomTransformShortcut(id, e.pendingKeys));
      } catch (err) {
        this.editor({ error: SHORTCUT_PREFIX + commandError(err, FALLBACK_ERROR) });
        return;
      }
    }
    this.stopCapture();
    this.set({ editorOpen: false });
  }

  private replace(record: CustomTransformPayload): void {
    this.form.mirror((f) => ({ ...f, customTransforms: f.customTransforms.map((t) => (t.id === record.id ? record : t)) }));
  }

  // ---- deleting ----

  askDelete(id: string): void {
    this.set({ deletePending: id });
  }
  cancelDelete(): void {
    this.set({ deletePending: null });
  }

  async confirmDelete(id: string): Promise<void> {
    const { [id]: _dropped, ...rest } = this.state.deleteErrors;
    this.set({ deleteErrors: rest });
    try {
      await this.api.deleteCustomTransform(id);
    } catch (err) {
      this.set({ deletePending: null, deleteErrors: { ...this.state.deleteErrors, [id]: commandError(err, FALLBACK_ERROR) } });
      return;
    }
    this.form.mirror((f) => ({
      ...f,
      customTransforms: f.customTransforms.filter((t) => t.id !== id),
      transcriptPostProcess:
        f.transcriptPostProcess.cloudRole === `custom:${id}` ? { ...f.transcriptPostProcess, cloudRole: "refine" } : f.transcriptPostProcess,
    }));
    const editing = this.state.editorOpen && this.state.editor.id === id;
    if (editing) this.stopCapture();
    this.set({ deletePending: null, ...(editing ? { editorOpen: false } : {}) });
  }

  // ---- the built-in Roles ----

  async setRoleReview(role: string, enabled: boolean): Promise<void> {
    this.set({ gridError: null });
    try {
      await this.api.setBuiltinRoleReview(role, enabled);
    } catch (err) {
      this.set({ gridError: commandError(err, FALLBACK_ERROR) });
      return;
    }
    this.form.mirror((f) => ({ ...f, builtinTransformReview: { ...f.builtinTransformReview, [role]: enabled } }));
  }

  async setRoleShown(role: string, enabled: boolean): Promise<void> {
    this.set({ galleryError: null });
    try {
      await this.api.setBuiltinRoleEnabled(role, enabled);
    } catch (err) {
      this.set({ galleryError: commandError(err, FALLBACK_ERROR) });
      return;
    }
    this.form.mirror((f) => ({
      ...f,
      optionalBuiltinRolesEnabled: { ...f.optionalBuiltinRolesEnabled, [role]: enabled },
      transcriptPostProcess:
        !enabled && f.transcriptPostProcess.cloudRole === role ? { ...f.transcriptPostProcess, cloudRole: "refine" } : f.transcriptPostProcess,
    }));
  }
}
