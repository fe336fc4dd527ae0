import { afterEach, describe, expect, it, vi } from "vitest";
import type { CustomTransformPayload } from "../../generated/bindings";
import { DEFAULT_FORM, type Form } from "../../settings/form";
import { SettingsStore } from "../../settings/state";
import { setTransport } from "../../shell/ipc";
import { canSave, noShortcutHint, shortcutChips, TEMPLATES, TransformsModel, type CapturePort, type FormPort, type TransformCommands } from "./model";

const record = (id: string, name: string, shortcut: string[] = ["AltLeft", "Digit1"], extra: Partial<CustomTransformPayload> = {}): CustomTransformPayload => ({
  id, name, instruction: `${name} instruction`, shortcut, shortcut_label: "", review_before_paste: true, origin: "user", created_at: 1, updated_at: 1, ...extra,
});

function fakeForm(initial: Partial<Form> = {}): FormPort & { form: Form } {
  const listeners = new Set<() => void>();
  const port = {
    form: { ...structuredClone(DEFAULT_FORM), ...initial } as Form,
    get: () => ({ form: port.form }),
    mirror: (edit: (f: Form) => Form) => {
      port.form = edit(port.form);
      listeners.forEach((l) => l());
    },
    subscribe: (l: () => void) => (listeners.add(l), () => listeners.delete(l)),
  };
  return port;
}

function fakeCapture(): CapturePort & { press(keys: string[]): void } {
  let save: ((keys: string[]) => void) | null = null;
  const state = { hotkey: { active: false, message: null }, recordingMode: { active: false, message: null }, transformHotkey: { active: false, message: null }, customTransform: { active: false, message: null as string | null } };
  return {
    get: () => state,
    toggleCustom: (s) => ((save = s), (state.customTransform.active = true)),
    end: () => (state.customTransform.active = false),
    clearMessage: () => (state.customTransform.message = null),
    subscribe: () => () => {},
    press: (keys) => {
      save?.(keys);
      state.customTransform.active = false;
    },
  };
}

type Calls = Array<[string, ...unknown[]]>;
function fakeApi(overrides: Partial<Record<keyof TransformCommands, (...a: any[]) => Promise<unknown>>> = {}): TransformCommands & { calls: Calls } {
  const calls: Calls = [];
  const wrap = (name: keyof TransformCommands, fallback: (...a: any[]) => Promise<unknown>) => (...a: unknown[]) => {
    calls.push([name, ...a]);
    return (overrides[name] ?? fallback)(...a);
  };
  return {
    calls,
    createCustomTransform: wrap("createCustomTransform", async (name: string, instruction: string, shortcut: string[] | null, review: boolean, origin: string) =>
      record("new-id", name.trim(), shortcut ?? ["AltLeft", "Digit2"], { instruction: instruction.trim(), review_before_paste: review, origin })) as never,
    updateCustomTransform: wrap("updateCustomTransform", async (id: string, name: string, instruction: string) => record(id, name.trim(), ["AltLeft", "Digit1"], { instruction })) as never,
    deleteCustomTransform: wrap("deleteCustomTransform", async () => null) as never,
    setCustomTransformShortcut: wrap("setCustomTransformShortcut", async (id: string, keys: string[]) => record(id, "Renamed", keys)) as never,
    setBuiltinRoleReview: wrap("setBuiltinRoleReview", async () => null) as never,
    setBuiltinRoleEnabled: wrap("setBuiltinRoleEnabled", async () => null) as never,
  };
}

function setup(initial: Partial<Form> = {}, overrides: Parameters<typeof fakeApi>[0] = {}) {
  const form = fakeForm(initial);
  const api = fakeApi(overrides);
  const capture = fakeCapture();
  return { form, api, capture, model: new TransformsModel(form, api, capture) };
}

describe("editor rules", () => {
  it.each([
    ["Reply", "Be nice", false, true],
    ["   ", "Be nice", false, false],
    ["Reply", " \n\t", false, false],
    ["Reply", "Be nice", true, false],
  ])("name %j, instruction %j, saving %s → can save %s", (name, instruction, saving, ok) => {
    const { model } = setup();
    model.newTransform();
    model.setName(name);
    model.setInstruction(instruction);
    expect(canSave({ ...model.get().editor, saving })).toBe(ok);
  });

  it("caps the name at 60 and the instruction at 2000 characters", () => {
    const { model } = setup();
    model.newTransform();
    model.setName("n".repeat(70));
    model.setInstruction("i".repeat(2100));
    expect(model.get().editor.name).toHaveLength(60);
    expect(model.get().editor.instruction).toHaveLength(2000);
  });

  it.each([
    [[], [], "No shortcut"],
    [["AltLeft", "Digit1"], ["Alt", "1"], "Left Alt + 1"],
    [["MetaRight", "ControlLeft", "KeyK"], ["Super", "Ctrl", "K"], "Right Super + Left Ctrl + K"],
    [["ShiftLeft", "F12"], ["Shift", "F12"], "Left Shift + F12"],
  ])("chips of %j", (keys, caps, label) => expect(shortcutChips(keys)).toEqual({ caps, label }));
});

describe("creating", () => {
  it("sends the typed text untrimmed with origin user, appends the answer and closes", async () => {
    const { model, api, form } = setup();
    model.newTransform();
    model.setName("  Reply  ");
    model.setInstruction("Be nice");
    await model.save();
    expect(api.calls).toEqual([["createCustomTransform", "  Reply  ", "Be nice", null, true, "user"]]);
    expect(form.form.customTransforms.map((t) => t.name)).toEqual(["Reply"]);
    expect(model.get().editorOpen).toBe(false);
    expect(model.get().hint).toBeNull();
  });

  it("a template fills the editor and saves with origin shared", async () => {
    const { model, api } = setup();
    model.openGallery();
    model.useTemplate(TEMPLATES[1]);
    expect(model.get().galleryOpen).toBe(false);
    expect(model.get().editor).toMatchObject({ id: null, name: "Fix & tighten", instruction: TEMPLATES[1].instruction, origin: "shared", review: true });
    await model.save();
    expect(api.calls[0]).toEqual(["createCustomTransform", "Fix & tighten", TEMPLATES[1].instruction, null, true, "shared"]);
  });

  it.each([
    ["no keys recorded, none free", null, [], noShortcutHint("Tenth")],
    ["keys recorded", ["ControlLeft", "KeyT"], [], null],
    ["a digit assigned", null, ["AltLeft", "Digit9"], null],
  ])("%s → hint %j", async (_n, keys, answered, hint) => {
    const { model, capture } = setup({}, { createCustomTransform: async (name: string) => record("t10", name, answered) });
    model.newTransform();
    model.setName("Tenth");
    model.setInstruction("x");
    if (keys) {
      model.record();
      capture.press(keys);
    }
    await model.save();
    expect(model.get().hint).toBe(hint);
  });

  it.each([
    ["the command's text", "A Transform with this name already exists.", "A Transform with this name already exists."],
    ["no text", { code: 7 }, "Operation failed."],
  ])("a refusal with %s stays in the open editor", async (_n, error, shown) => {
    const { model, form } = setup({}, { createCustomTransform: async () => Promise.reject(error) });
    model.newTransform();
    model.setName("Reply");
    model.setInstruction("x");
    await model.save();
    expect(model.get().editor.error).toBe(shown);
    expect(model.get().editor.saving).toBe(false);
    expect(model.get().editorOpen).toBe(true);
    expect(form.form.customTransforms).toEqual([]);
  });
});

describe("editing", () => {
  it("Remove and save sends an empty key list; the card then has no shortcut", async () => {
    const { model, api, form } = setup({ customTransforms: [record("a", "Reply")] });
    model.edit(form.form.customTransforms[0]);
    expect(model.shownKeys()).toEqual(["AltLeft", "Digit1"]);
    model.resetKeys();
    expect(model.shownKeys()).toEqual([]);
    await model.save();
    expect(api.calls.map((c) => c[0])).toEqual(["updateCustomTransform", "setCustomTransformShortcut"]);
    expect(api.calls[1]).toEqual(["setCustomTransformShortcut", "a", []]);
    expect(form.form.customTransforms[0].shortcut).toEqual([]);
    expect(shortcutChips(form.form.customTransforms[0].shortcut).label).toBe("No shortcut");
    expect(model.get().editorOpen).toBe(false);
  });

  it("without new keys only the text is saved", async () => {
    const { model, api, form } = setup({ customTransforms: [record("a", "Reply")] });
    model.edit(form.form.customTransforms[0]);
    model.setName("Renamed");
    await model.save();
    expect(api.calls).toEqual([["updateCustomTransform", "a", "Renamed", "Reply instruction", true]]);
    expect(form.form.customTransforms[0].name).toBe("Renamed");
  });

  it("a shortcut collision keeps the saved text and the editor open with the prefixed error", async () => {
    const { model, form, capture } = setup(
      { customTransforms: [record("a", "Reply"), record("b", "Other", ["AltLeft", "Digit2"])] },
      { setCustomTransformShortcut: async () => Promise.reject("This shortcut is already used by another Transform.") },
    );
    model.edit(form.form.customTransforms[0]);
    model.setName("Reply 2");
    model.record();
    capture.press(["AltLeft", "Digit2"]);
    await model.save();
    expect(model.get().editor.error).toBe("Saved, but the shortcut was not updated: This shortcut is already used by another Transform.");
    expect(model.get().editorOpen).toBe(true);
    expect(form.form.customTransforms[0].name).toBe("Reply 2");
  });
});

describe("deleting and the Role switches", () => {
  it("deleting the sticky Transform falls back to refine and closes its editor", async () => {
    const { model, form } = setup({
      customTransforms: [record("a", "Reply"), record("b", "Other")],
      transcriptPostProcess: { ...DEFAULT_FORM.transcriptPostProcess, cloudRole: "custom:a" },
    });
    model.edit(form.form.customTransforms[0]);
    model.askDelete("a");
    await model.confirmDelete("a");
    expect(form.form.customTransforms.map((t) => t.id)).toEqual(["b"]);
    expect(form.form.transcriptPostProcess.cloudRole).toBe("refine");
    expect(model.get()).toMatchObject({ editorOpen: false, deletePending: null });
  });

  it("a refused delete shows on the card and keeps the record", async () => {
    const { model, form } = setup({ customTransforms: [record("a", "Reply")] }, { deleteCustomTransform: async () => Promise.reject("That Transform no longer exists.") });
    model.askDelete("a");
    await model.confirmDelete("a");
    expect(model.get().deleteErrors).toEqual({ a: "That Transform no longer exists." });
    expect(model.get().deletePending).toBeNull();
    expect(form.form.customTransforms).toHaveLength(1);
  });

  it("review switches: stored on success, the grid error on failure", async () => {
    let fail = false;
    const { model, form } = setup({}, { setBuiltinRoleReview: async () => (fail ? Promise.reject("Failed to save settings: disk full") : null) });
    await model.setRoleReview("autofix", true);
    expect(form.form.builtinTransformReview).toEqual({ autofix: true });
    fail = true;
    await model.setRoleReview("autofix", false);
    expect(model.get().gridError).toBe("Failed to save settings: disk full");
    expect(form.form.builtinTransformReview).toEqual({ autofix: true });
  });

  it.each([
    ["sticky", "sales_email_same", "refine"],
    ["not sticky", "custom:x", "custom:x"],
  ])("hiding the sales Role while %s", async (_n, role, after) => {
    const { model, form } = setup({
      optionalBuiltinRolesEnabled: { sales_email_same: true },
      transcriptPostProcess: { ...DEFAULT_FORM.transcriptPostProcess, cloudRole: role },
    });
    await model.setRoleShown("sales_email_same", false);
    expect(form.form.optionalBuiltinRolesEnabled.sales_email_same).toBe(false);
    expect(form.form.transcriptPostProcess.cloudRole).toBe(after);
  });
});

describe("the page's settings form", () => {
  afterEach(() => {
    setTransport(null);
    vi.useRealTimers();
  });

  it("a mirrored answer is shown but never saved again with set_settings", async () => {
    vi.useFakeTimers();
    const sent: string[] = [];
    setTransport({
      postMessage: async (m) => {
        sent.push(m.cmd);
        if (m.cmd === "get_settings")
          return { ok: true, value: { ...DEFAULT_FORM, customTransforms: [record("a", "Reply")], transcriptPostProcess: { ...DEFAULT_FORM.transcriptPostProcess, cloudRole: "custom:a" } } };
        return { ok: true, value: null };
      },
    });
    const store = new SettingsStore({ crashReporting: () => {} });
    await store.load();
    store.mirror((f) => ({ ...f, customTransforms: [], transcriptPostProcess: { ...f.transcriptPostProcess, cloudRole: "refine" } }));
    expect(store.get().form.transcriptPostProcess.cloudRole).toBe("refine");
    await vi.advanceTimersByTimeAsync(2000);
    expect(sent).not.toContain("set_settings");
    // A later edit of another field is still saved.
    store.update((f) => ({ ...f, language: "cs" }));
    await vi.advanceTimersByTimeAsync(2000);
    expect(sent).toContain("set_settings");
  });
});
