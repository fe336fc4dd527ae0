// The main window's "transforms" section: the built-in Roles with their
// review switches, the user's own Transforms, the editor and the gallery.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { CustomTransformPayload } from "../../generated/bindings";
import { displayLabel } from "../../settings/keys";
import { Icon } from "../icons";
import {
  builtinCards,
  canSave,
  INSTRUCTION_MAX,
  NAME_MAX,
  optionalRoles,
  shortcutChips,
  TEMPLATES,
  type CapturePort,
  type FormPort,
  type TransformsModel,
} from "./model";
import { plural } from "../common";
import "./transforms.css";

export const TRANSFORMS_HELP = {
  label: "About Transforms",
  tooltip:
    "Transforms rewrite selected text in any app with your own instruction — via a global shortcut or the voice indicator's transform menu. Instructions are sent with each request over an encrypted connection and never stored on our servers.",
};

// The header's count of the user's own Transforms; nothing without any.
export function transformsHeaderText(n: number): string {
  return n === 0 ? "" : `${plural(n, "transform", "transforms")}.`;
}

function useStore<S>(store: { subscribe(l: () => void): () => void; get(): S }): S {
  return useSyncExternalStore((l) => store.subscribe(l), () => store.get());
}

function Chips({ keys }: { keys: readonly string[] }) {
  const { caps, label } = shortcutChips(keys);
  if (caps.length === 0) return <span className="chips none">No shortcut</span>;
  return (
    <span className="chips" role="img" aria-label={displayLabel(label)}>
      {caps.map((c, i) => (
        <kbd key={i}>{c}</kbd>
      ))}
    </span>
  );
}

export function TransformsSection({ model, form, capture }: { model: TransformsModel; form: FormPort; capture: CapturePort }) {
  const s = useStore(model);
  const f = useStore(form).form;
  const transforms = f.customTransforms;

  return (
    <section className="section transforms" aria-labelledby="transforms-intro">
      <div className="intro">
        <div className="intro-text">
          <h2 id="transforms-intro">
            Select text. <em>Press a key.</em>
            <br />
            It rewrites itself.
          </h2>
          <p>Your instructions become keyboard shortcuts that work in every app — email, Slack, docs, anywhere you write.</p>
          <div className="intro-buttons">
            <button type="button" className="primary" onClick={() => model.newTransform()}>
              <Icon name="plus" size={14} /> New transform
            </button>
            <button type="button" onClick={() => model.openGallery()}>
              Template gallery
            </button>
          </div>
        </div>
        <div className="demo transform-demo" aria-hidden="true">
          <div className="demo-window">
            <div className="demo-title">Any app</div>
            <p className="demo-before">
              <mark>so basically i think we shuold move the meeting to thurs bc the client cant do wed</mark>
            </p>
            <p className="demo-after">
              Could we move the meeting to Thursday? The client can’t make Wednesday.
              <span className="badge">✓ Rewritten</span>
            </p>
          </div>
          <div className="demo-caption">
            <kbd>Alt</kbd>
            <kbd>1</kbd>
            Friendly reply
          </div>
        </div>
      </div>

      {s.hint ? <p className="hint-line" role="status">{s.hint}</p> : null}

      <h3>Built-in transforms</h3>
      <div className="card-grid">
        {builtinCards(f).map((r) => (
          <div key={r.value} className="transform-card builtin" data-role={r.value}>
            <span className="badge">Built-in</span>
            <strong>{r.label}</strong>
            <p>{r.description}</p>
            <label className="check">
              <input
                type="checkbox"
                checked={f.builtinTransformReview[r.value] === true}
                onChange={(e) => void model.setRoleReview(r.value, e.target.checked)}
              />
              Review before paste
            </label>
          </div>
        ))}
      </div>
      {s.gridError ? <p className="error" role="alert">{s.gridError}</p> : null}

      <h3>Your transforms</h3>
      {transforms.length === 0 ? <p className="muted empty-row">Create one and rewrite selected text anywhere</p> : null}
      <div className="card-grid">
        {transforms.map((t) => (
          <CustomCard key={t.id} t={t} model={model} pending={s.deletePending === t.id} error={s.deleteErrors[t.id] ?? null} />
        ))}
        <button type="button" className="transform-card new" onClick={() => model.newTransform()}>
          <Icon name="plus" size={16} /> New transform
        </button>
      </div>

      {s.editorOpen ? <EditorDialog model={model} capture={capture} /> : null}
      {s.galleryOpen ? <GalleryDialog model={model} form={form} /> : null}
    </section>
  );
}

function CustomCard({ t, model, pending, error }: { t: CustomTransformPayload; model: TransformsModel; pending: boolean; error: string | null }) {
  return (
    <div className="transform-card custom" data-id={t.id} onClick={() => !pending && model.edit(t)}>
      <div className="card-top">
        <Chips keys={t.shortcut} />
        <span className="card-actions" onClick={(e) => e.stopPropagation()}>
          <button type="button" className="icon-button" aria-label="Edit transform" title="Edit transform" onClick={() => model.edit(t)}>
            <Icon name="pencil" size={14} />
          </button>
          <button type="button" className="icon-button" aria-label="Delete transform" title="Delete transform" onClick={() => model.askDelete(t.id)}>
            <Icon name="trash" size={14} />
          </button>
        </span>
      </div>
      <strong>{t.name}</strong>
      <p className="instruction">{t.instruction}</p>
      {pending ? (
        <div className="confirm" onClick={(e) => e.stopPropagation()}>
          <span>Delete this transform?</span>
          <button type="button" onClick={() => model.cancelDelete()}>
            Cancel
          </button>
          <button type="button" className="danger" onClick={() => void model.confirmDelete(t.id)}>
            Delete
          </button>
        </div>
      ) : null}
      {error ? <p className="error" role="alert">{error}</p> : null}
    </div>
  );
}

function EditorDialog({ model, capture }: { model: TransformsModel; capture: CapturePort }) {
  const s = useStore(model);
  const cap = useStore(capture).customTransform;
  const e = s.editor;
  const isNew = e.id === null;
  const keys = model.shownKeys();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    box.current?.querySelector("input")?.focus();
  }, []);
  useEffect(() => {
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key === "Escape" && !capture.get().customTransform.active) model.cancelEditor();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [model, capture]);
  return (
    <div className="dialog-backdrop">
      <div className="dialog editor" role="dialog" aria-modal="true" aria-labelledby="transform-editor-title" aria-describedby="transform-editor-desc" ref={box}>
        <h3 id="transform-editor-title">{isNew ? "New transform" : "Edit transform"}</h3>
        <p id="transform-editor-desc" className="visually-hidden">
          Name the transform and write the instruction that rewrites selected text.
        </p>
        <label>
          Name
          <input type="text" maxLength={NAME_MAX} placeholder={isNew ? "e.g. Friendly reply" : "Name"} value={e.name} onChange={(ev) => model.setName(ev.target.value)} />
        </label>
        <label>
          Instruction
          <textarea
            rows={4}
            maxLength={INSTRUCTION_MAX}
            placeholder={isNew ? "e.g. Rewrite as a short, friendly reply that keeps all facts." : "Instruction..."}
            value={e.instruction}
            onChange={(ev) => model.setInstruction(ev.target.value)}
          />
          <span className="counter">
            {e.instruction.length}/{INSTRUCTION_MAX}
          </span>
        </label>
        <label className="check">
          <input type="checkbox" checked={e.review} onChange={(ev) => model.setReview(ev.target.checked)} />
          Review before paste — confirm the result before it replaces your selection
        </label>
        <div className="shortcut-row">
          <span className="label">Shortcut</span>
          {isNew && keys.length === 0 ? <span className="auto">Alt + first free digit, automatic</span> : <Chips keys={keys} />}
          {keys.length > 0 ? (
            <button type="button" onClick={() => model.resetKeys()}>
              {isNew ? "Reset" : "Remove"}
            </button>
          ) : null}
          <button type="button" disabled={cap.active} onClick={() => model.record()}>
            {cap.active ? "Listening... (Esc to cancel)" : "Record"}
          </button>
        </div>
        {cap.message ? <p className="status" role="status">{cap.message}</p> : null}
        {e.error ? <p className="error" role="alert">{e.error}</p> : null}
        <div className="buttons">
          <button type="button" onClick={() => model.cancelEditor()}>
            Cancel
          </button>
          <button type="button" className="primary" disabled={!canSave(e)} onClick={() => void model.save()}>
            {isNew ? "Add" : "Save"}
          </button>
        </div>
      </div>
    </div>
  );
}

// Centred on the section, its width less 32 px and at most 720 px, again
// whenever the window is resized.
function useSectionBox(): { width: number; left: number } {
  const measure = () => {
    const el = document.querySelector(".section.transforms");
    const r = el ? el.getBoundingClientRect() : { left: 0, width: window.innerWidth };
    const width = Math.max(0, Math.min(720, r.width - 32));
    return { width, left: r.left + (r.width - width) / 2 };
  };
  const [box, setBox] = useState(measure);
  useEffect(() => {
    const update = () => setBox(measure());
    update();
    window.addEventListener("resize", update);
    return () => window.removeEventListener("resize", update);
  }, []);
  return box;
}

function GalleryDialog({ model, form }: { model: TransformsModel; form: FormPort }) {
  const s = useStore(model);
  const f = useStore(form).form;
  const box = useSectionBox();
  useEffect(() => {
    const onKey = (ev: KeyboardEvent) => ev.key === "Escape" && model.closeGallery();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [model]);
  return (
    <div className="dialog-backdrop" onClick={() => model.closeGallery()}>
      <div className="dialog gallery" role="dialog" aria-modal="true" aria-labelledby="gallery-title" aria-describedby="gallery-desc" style={{ width: box.width, left: box.left }} onClick={(e) => e.stopPropagation()}>
        <h3 id="gallery-title">Gallery</h3>
        <p id="gallery-desc" className="muted">
          Ready-made transforms for inspiration. Templates become your own editable transforms; sales transforms switch on with one click.
        </p>
        <div className="card-grid">
          {TEMPLATES.map((t) => (
            <div key={t.id} className="transform-card template" data-template={t.id}>
              <strong>{t.name}</strong>
              <p>{t.description}</p>
              <button type="button" aria-label={`Use template ${t.name}`} onClick={() => model.useTemplate(t)}>
                Use template
              </button>
            </div>
          ))}
          {optionalRoles().map((r) => {
            const on = f.optionalBuiltinRolesEnabled[r.value] === true;
            return (
              <div key={r.value} className="transform-card optional" data-role={r.value}>
                {on ? <span className="badge">Added</span> : null}
                <strong>{r.label}</strong>
                <p>{r.description}</p>
                <button type="button" aria-label={`${on ? "Remove" : "Add"} ${r.label}`} onClick={() => void model.setRoleShown(r.value, !on)}>
                  {on ? "Remove" : "Add"}
                </button>
              </div>
            );
          })}
        </div>
        {s.galleryError ? <p className="error" role="alert">{s.galleryError}</p> : null}
        <div className="buttons">
          <button type="button" onClick={() => model.closeGallery()}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
