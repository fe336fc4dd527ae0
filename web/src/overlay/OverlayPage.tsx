import { useEffect, useMemo, useReducer, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { invoke, listen, onMoved, windowByLabel, type UnlistenFn } from "../shell";
import { accentColors } from "../shell/overlay-colors";
import {
  classicSize,
  CuePlayer,
  cueFromPayload,
  globeCode,
  globeLabel,
  languageLabel,
  minimalFrame,
  PillController,
  SizeSender,
  type Timers,
} from "./logic";
import { MinimalZone, type Menu } from "./minimal";
import { OverlayModel, type OverlayView } from "./model";
import "./overlay.css";

const timers: Timers = {
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (h) => window.clearTimeout(h as number),
};
const self = windowByLabel("overlay");

// Resolves once the transitions running on the element and inside it have
// ended; the endless animations (the pulsing dots) do not count.
function transitionsDone(el: Element | null): Promise<unknown> {
  if (!el || typeof el.getAnimations !== "function") return Promise.resolve();
  const running = el.getAnimations({ subtree: true }).filter((a) => typeof CSSTransition !== "undefined" && a instanceof CSSTransition);
  return Promise.all(running.map((a) => a.finished.catch(() => {})));
}

// Where the cursor the core reports lies: inside a control that needs the
// pointer, and on which control.
function pointTarget(x: number, y: number) {
  const el = document.elementFromPoint(x, y);
  const hover = el?.closest<HTMLElement>("[data-hover]")?.dataset.hover ?? null;
  return { capture: !!el?.closest("[data-capture]"), hover };
}

interface Parts {
  model: OverlayModel;
  pill: PillController;
  zone: MinimalZone;
  cues: CuePlayer;
}

export function OverlayPage() {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const parts = useMemo<Parts>(() => {
    const model = new OverlayModel({ invoke, timers });
    const pill = new PillController({
      invoke,
      startDragging: () => self.startDragging(),
      timers,
      state: () => model.currentState(),
      errorCounter: () => model.errorCounter(),
      errorShown: () => model.errorShown(),
      flashStatus: (t) => model.flashStatus(t),
      setPending: (p) => model.setTogglePending(p),
    });
    const zone = new MinimalZone({ invoke, timers, at: pointTarget, changed: rerender });
    const cues = new CuePlayer(() => new AudioContext(), () => document.visibilityState === "visible");
    return { model, pill, zone, cues };
  }, []);
  const { model, pill, zone, cues } = parts;
  const view = useSyncExternalStore(model.subscribe, model.snapshot);

  useEffect(() => {
    let gone = false;
    const minimal = () => model.snapshot().style === "minimal";
    const subscriptions: Promise<UnlistenFn>[] = [
      listen("overlay-state", (s) => {
        model.onState(s);
        if (s === "hidden") zone.hidden();
      }),
      listen("overlay-recording-locked", (v) => model.onLocked(v)),
      listen("overlay-error", (t) => model.onOverlayError(t)),
      listen("dictation-error", (p) => model.onDictationError(p)),
      listen("audio-cue", (c) => cues.receive(cueFromPayload(c as never))),
      listen("overlay-transform-hint", (h) => model.onHint(h)),
      listen("overlay-transform-consent-required", () => {
        model.onConsentRequired();
        zone.closeMenu();
      }),
      listen("settings-updated", () => model.onSettingsUpdated()),
      listen("overlay-proximity", (p) => minimal() && zone.proximity(p)),
      listen("overlay-cursor", (c) => minimal() && zone.cursor(c)),
      onMoved((at) => pill.moved(at.x, at.y)),
    ];
    const unlisten: UnlistenFn[] = [];
    void Promise.allSettled(subscriptions).then((results) => {
      for (const r of results) if (r.status === "fulfilled") unlisten.push(r.value);
      if (gone) unlisten.forEach((f) => f());
      else void model.initialRead();
    });
    const visible = () => cues.visibilityChanged();
    const leaving = () => zone.close();
    document.addEventListener("visibilitychange", visible);
    window.addEventListener("pagehide", leaving);
    return () => {
      gone = true;
      unlisten.forEach((f) => f());
      document.removeEventListener("visibilitychange", visible);
      window.removeEventListener("pagehide", leaving);
      zone.close();
    };
  }, [model, pill, zone, cues]);

  const busy = view.state === "listening" || view.state === "transcribing" || view.state === "transforming";
  useEffect(() => zone.setBusy(busy), [zone, busy]);

  return view.style === "minimal" ? <MinimalLook view={view} parts={parts} /> : <ClassicLook view={view} parts={parts} />;
}

// ---- shared pieces ----

// Bars of 4 px, 3 px apart, up to 18 px tall, centred on the meter's middle.
const BAR_WIDTH = 4;
const BAR_GAP = 3;
const METER_HEIGHT = 18;

// The core draws the bars natively over this box, on every frame, from the
// microphone's level: the page only keeps the room and says where it is
// whenever its layout moves it (a resize, or a transition under way), so
// that the web process paints nothing while a dictation records. Hidden, it
// tells the core that there is no box.
function Meter({ kind, color, shown }: { kind: "classic" | "minimal"; color: string; shown: boolean }) {
  const ref = useRef<HTMLSpanElement>(null);
  const count = kind === "classic" ? 7 : 5;
  const width = count * BAR_WIDTH + (count - 1) * BAR_GAP;
  useEffect(() => {
    const el = ref.current;
    if (!el || !shown) return;
    const { start, end } = accentColors(color);
    let sent = "";
    const report = () => {
      const r = el.getBoundingClientRect();
      const box = [r.left, r.top, r.width, r.height];
      const key = box.join();
      if (key === sent) return;
      sent = key;
      void invoke("set_overlay_meter", { box, look: kind, start, end }).catch(() => {
        sent = "";
      });
    };
    // While a transition moves the pill, follow it frame by frame; at rest
    // nothing runs.
    let frame = 0;
    const follow = () => {
      report();
      const moving = document.getAnimations().some((a) => a instanceof CSSTransition);
      frame = moving ? requestAnimationFrame(follow) : 0;
    };
    const moved = () => {
      if (!frame) frame = requestAnimationFrame(follow);
    };
    const observer = new ResizeObserver(moved);
    observer.observe(el);
    observer.observe(document.documentElement);
    document.addEventListener("transitionrun", moved, true);
    document.addEventListener("transitionend", moved, true);
    report();
    moved();
    return () => {
      observer.disconnect();
      document.removeEventListener("transitionrun", moved, true);
      document.removeEventListener("transitionend", moved, true);
      cancelAnimationFrame(frame);
      void invoke("set_overlay_meter", { box: null }).catch(() => {});
    };
  }, [kind, color, shown]);
  return <span className="meter" ref={ref} role="img" aria-label="Listening" hidden={!shown} style={{ width, height: METER_HEIGHT }} />;
}

function Dots({ label, shown }: { label: string; shown: boolean }) {
  return (
    <span className="dots" role="img" aria-label={label} hidden={!shown}>
      <span />
      <span />
      <span />
    </span>
  );
}

const ICONS = {
  x: "M6 6l12 12M18 6 6 18",
  check: "M5 12l5 5 9-10",
  chevron: "M6 9l6 6 6-6",
  globe: "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM3 12h18M12 3c2.5 2.7 3.8 5.7 3.8 9s-1.3 6.3-3.8 9c-2.5-2.7-3.8-5.7-3.8-9S9.5 5.7 12 3z",
  mic: "M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3zM5 11a7 7 0 0 0 14 0M12 18v3",
  sparkle: "M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8z",
} as const;

function Icon({ name, size = 14 }: { name: keyof typeof ICONS; size?: number }) {
  return (
    <svg viewBox="0 0 24 24" width={size} height={size} aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2.2" strokeLinecap="round" strokeLinejoin="round">
      <path d={ICONS[name]} />
    </svg>
  );
}

// The pill of a recording: cancel and confirm around the meter or the dots
// while it is locked hands-free.
function SpeakingPill({ view, kind, shown }: { view: OverlayView; kind: "classic" | "minimal"; shown: boolean }) {
  return (
    <div className={`speaking ${kind}`} data-capture hidden={!shown}>
      <button type="button" className="round cancel" title="Cancel dictation" aria-label="Cancel dictation" data-hover="cancel"
        hidden={!view.locked} onClick={() => void invoke("cancel_recording").catch(() => {})}>
        <Icon name="x" />
      </button>
      <Meter kind={kind} color={view.barColor} shown={shown && view.state === "listening"} />
      <Dots label={view.state === "transforming" ? "Transforming" : "Transcribing"} shown={shown && view.state !== "listening"} />
      <button type="button" className="round confirm" title="Stop and insert" aria-label="Stop dictation and insert text" data-hover="confirm"
        hidden={!view.locked} onClick={() => void invoke("confirm_recording").catch(() => {})}>
        <Icon name="check" />
      </button>
    </div>
  );
}

function HintCard({ view, model }: { view: OverlayView; model: OverlayModel }) {
  if (!view.hint) return null;
  return (
    <div className="card hint" role="status" data-capture>
      <span className="badge"><Icon name="sparkle" /></span>
      <div className="card-text">
        <strong>{view.hint.title}</strong>
        <p>{view.hint.body}</p>
      </div>
      <button type="button" className="round close" aria-label="Dismiss" title="Dismiss" data-hover="dismiss" onClick={() => model.dismissHint()}>
        <Icon name="x" />
      </button>
    </div>
  );
}

function ConsentCard({ view, model }: { view: OverlayView; model: OverlayModel }) {
  const pending = view.consent?.pending === true;
  return (
    <div className="card consent" role="dialog" aria-labelledby="consent-title" data-capture>
      <strong id="consent-title">Allow cloud Transform?</strong>
      <p>
        Selected text is sent to Vantor’s secure cloud. A Custom Transform also sends its saved instruction.{" "}
        <b>Your post-dictation settings do not change.</b>
      </p>
      {view.consent?.error ? <p className="consent-error" role="alert">{view.consent.error}</p> : null}
      <div className="consent-buttons">
        <button type="button" disabled={pending} data-hover="consent-dismiss" onClick={() => model.consentNotNow()}>
          Not now
        </button>
        <button type="button" className="primary" disabled={pending} data-hover="consent-allow" onClick={() => void model.consentAllow()}>
          {pending ? "Allowing…" : "Allow & transform"}
        </button>
      </div>
    </div>
  );
}

function indicatorLabel(view: OverlayView): string {
  switch (view.state) {
    case "transforming": return "Transforming selected text";
    case "transcribing": return "Drag voice indicator";
    case "listening": return "Stop dictation";
    default: return "Start dictation";
  }
}

// ---- the classic look ----

function ClassicLook({ view, parts }: { view: OverlayView; parts: Parts }) {
  const { model, pill } = parts;
  const indicator = useRef<HTMLElement | null>(null);
  const sender = useMemo(() => new SizeSender((w, h) => self.setSize(w, h)), []);
  const speaking = view.state === "listening" || view.state === "transcribing" || view.state === "transforming";
  const idle = view.state === "idle";
  const consent = idle && view.consent !== null;
  const hint = view.hint !== null;
  const dictationError = view.dictationError !== null;
  useEffect(() => {
    const size = classicSize({
      state: view.state, locked: view.locked, consent, hint, dictationError, overlayError: view.overlayError !== null,
    });
    // The small pill: the window follows once the pill has visibly shrunk.
    void sender.request(size, size.width > 68 ? undefined : () => transitionsDone(indicator.current));
  }, [sender, view.state, view.locked, consent, hint, dictationError, view.overlayError]);

  let card: ReactNode = null;
  if (consent) card = <ConsentCard view={view} model={model} />;
  else if (idle && view.hint) card = <HintCard view={view} model={model} />;
  else if (idle && view.dictationError) card = <div className="classic-error" role="alert">{view.dictationError}</div>;
  const pillShown = card === null && speaking && view.locked;
  const indicatorShown = card === null && !pillShown;
  const status = view.togglePending ? "Switching" : view.status;
  return (
    <main className="overlay classic" data-window="overlay" data-state={view.state}>
      {card}
      <SpeakingPill view={view} kind="classic" shown={pillShown} />
      <button
        type="button"
        ref={(el) => void (indicator.current = el)}
        className={`indicator ${view.state}${view.errorFlag ? " flagged" : ""}`}
        hidden={!indicatorShown}
        // Named by what a press does; while idle the name is read from the
        // button's text, which leads with it, so that it holds the lines shown.
        aria-label={idle ? undefined : indicatorLabel(view)}
        disabled={view.state === "hidden"}
        onPointerDown={(e) => {
          if (!pill.pointerDown(e.pointerId, e.screenX, e.screenY, e.button)) return;
          const move = (m: PointerEvent) => m.pointerId === e.pointerId && pill.pointerMove(m.pointerId, m.screenX, m.screenY);
          const up = (u: PointerEvent) => {
            if (u.pointerId !== e.pointerId) return;
            window.removeEventListener("pointermove", move);
            window.removeEventListener("pointerup", up);
            window.removeEventListener("pointercancel", up);
            pill.pointerUp(u.pointerId);
          };
          window.addEventListener("pointermove", move);
          window.addEventListener("pointerup", up);
          window.addEventListener("pointercancel", up);
        }}
        onClick={() => void pill.click()}
      >
        <span className="logo" aria-hidden="true" hidden={!idle} />
        <span className="sr-only" hidden={!idle}>{indicatorLabel(view)}: </span>
        <span className="lines" hidden={!idle}>
          <span className="name">Vantor Vuzoz</span>
          <span className="status" title={status}>{status}</span>
        </span>
        <Meter kind="classic" color={view.barColor} shown={indicatorShown && view.state === "listening"} />
        <Dots label={view.state === "transforming" ? "Transforming" : "Transcribing"}
          shown={indicatorShown && speaking && view.state !== "listening"} />
      </button>
    </main>
  );
}

// ---- the minimal look ----

function MinimalLook({ view, parts }: { view: OverlayView; parts: Parts }) {
  const { model, pill, zone } = parts;
  const sender = useMemo(() => new SizeSender((width, height) => invoke("set_overlay_frame", { width, height })), []);
  const bubble = useRef<HTMLDivElement | null>(null);
  const [bubbleHeight, setBubbleHeight] = useState<number | null>(null);
  const idle = view.state === "idle";
  const consent = idle && view.consent !== null;
  const errorShown = view.dictationError !== null || view.overlayError !== null;
  const showBubble = idle && !consent && !view.hint && errorShown;
  useEffect(() => zone.holdCapture(consent), [zone, consent]);

  useEffect(() => {
    const el = bubble.current;
    if (!el) return setBubbleHeight(null);
    const measure = () => setBubbleHeight(el.getBoundingClientRect().height);
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [showBubble]);

  useEffect(() => {
    const frame = minimalFrame({
      state: view.state, locked: view.locked, consent, hint: view.hint !== null,
      dictationError: view.dictationError !== null, overlayError: view.overlayError !== null, bubbleHeight,
    });
    void sender.request(frame);
  }, [sender, view.state, view.locked, consent, view.hint, view.dictationError, view.overlayError, bubbleHeight, zone.menu]);

  useEffect(() => {
    if (!zone.menu) return;
    const press = (e: MouseEvent) => {
      const t = e.target as Element | null;
      if (!t?.closest(".menu") && !t?.closest("[data-menu-opener]")) zone.closeMenu();
    };
    document.addEventListener("mousedown", press, true);
    return () => document.removeEventListener("mousedown", press, true);
  }, [zone, zone.menu]);

  const hover = (key: string) => (zone.hover === key ? " hover" : "");
  const speaking = view.state === "listening" || view.state === "transcribing";
  const roleLabel = view.roles.find((r) => r.value === view.role)?.label ?? "Refine";
  const transforming = view.state === "transforming";
  const atRest = !speaking && !transforming;
  const inZone = (
    <>
      <SpeakingPill view={view} kind="minimal" shown={speaking} />
      <div className="transforming" role="status" hidden={!transforming}>
        <Icon name="sparkle" />
        <span>Transforming selected text</span>
        <Dots label="Transforming" shown={transforming} />
      </div>
      <div className={`toolbar${zone.expanded ? " open" : ""}`} role="toolbar" aria-label="Vuzoz quick actions" data-capture
        aria-hidden={!zone.expanded} hidden={!atRest}>
        <LanguageGroup view={view} model={model} zone={zone} hover={hover} />
        <button type="button" className={`tool dictate${view.state === "listening" ? " active" : ""}${hover("dictate")}`} data-hover="dictate"
          aria-label="Start dictation" title={view.toolbar.hotkeyLabel ? `Dictate (${view.toolbar.hotkeyLabel})` : "Dictate"}
          disabled={view.togglePending || !view.toolbar.recordingModeEnabled} onClick={() => void pill.click()}>
          <Icon name="mic" size={16} />
        </button>
        <div className={`group fix${zone.fixGroupOpen ? " open" : ""}`}>
          <button type="button" className={`tool fix-button${view.fixPending ? " active" : ""}${hover("fix")}`} data-hover="fix"
            aria-label="Fix selected text" title={`Fix selection (${roleLabel})`} disabled={view.fixPending}
            onClick={() => void model.fixSelection()}>
            <Icon name="sparkle" size={16} />
          </button>
          <MenuOpener zone={zone} menu="profile" hoverKey="fix-menu" label="Choose transform profile" title="Choose transform profile" hover={hover} />
          {zone.menu === "profile" ? (
            <div className="menu" role="menu" aria-label="Transform profiles">
              <MenuItem role="menuitemcheckbox" checked={view.autoApply} disabled={view.autoApplyPending} onClick={() => void model.toggleAutoApply()}>
                Auto-apply after dictation
              </MenuItem>
              <hr />
              {view.roles.map((r) => (
                <MenuItem key={r.value} role="menuitemradio" checked={r.value === view.role} onClick={() => {
                  zone.closeMenu();
                  void model.chooseRole(r.value);
                }}>
                  {r.label}
                </MenuItem>
              ))}
              <hr />
              <MenuItem role="menuitem" onClick={() => {
                zone.closeMenu();
                void invoke("open_transform_settings").catch(() => {});
              }}>
                Configure transforms
              </MenuItem>
            </div>
          ) : null}
        </div>
      </div>
      <span className="handle" data-hover="handle" hidden={!atRest} />
    </>
  );

  return (
    <main className="overlay minimal" data-window="overlay" data-state={view.state}>
      {idle && !consent && view.hint ? <div className="float"><HintCard view={view} model={model} /></div> : null}
      {showBubble ? (
        <div className="float bubble" ref={bubble} role="alert">
          {view.dictationError ? <p>{view.dictationError}</p> : null}
          {view.overlayError && view.overlayError !== view.dictationError ? <p>{view.overlayError}</p> : null}
        </div>
      ) : null}
      {consent ? (
        // The card takes the bar's place until it is answered.
        <div className="consent-place"><ConsentCard view={view} model={model} /></div>
      ) : (
        <div className={`zone${zone.expanded ? " expanded" : ""}`} onPointerEnter={() => zone.pointerEnter()} onPointerLeave={() => zone.pointerLeave()}>
          {inZone}
        </div>
      )}
    </main>
  );
}

function LanguageGroup({ view, model, zone, hover }: { view: OverlayView; model: OverlayModel; zone: MinimalZone; hover: (k: string) => string }) {
  const favourites = view.toolbar.favourites;
  return (
    <div className="group language">
      {/* Its name is read from its text, so that the code shown is part of it. */}
      <button type="button" className={`tool globe${hover("globe")}`} data-hover="globe"
        title={`${languageLabel(view.language)} ${globeCode(view.language)}`} disabled={favourites.length < 2}
        onClick={() => void model.cycleLanguage()}>
        <span className="sr-only">{globeLabel(view.language)} </span>
        <Icon name="globe" />
        <span className="code">{globeCode(view.language)}</span>
      </button>
      <MenuOpener zone={zone} menu="language" hoverKey="language-menu" label="Choose dictation language" title="Choose language" hover={hover} />
      {zone.menu === "language" ? (
        <div className="menu" role="menu" aria-label="Dictation language">
          {favourites.map((code) => (
            <MenuItem key={code} role="menuitemradio" checked={code === view.language} onClick={() => {
              zone.closeMenu();
              void model.chooseLanguage(code);
            }}>
              {languageLabel(code)}
            </MenuItem>
          ))}
          <hr />
          <MenuItem role="menuitem" onClick={() => {
            zone.closeMenu();
            model.openLanguageSettings();
          }}>
            Add more
          </MenuItem>
        </div>
      ) : null}
    </div>
  );
}

function MenuOpener({ zone, menu, hoverKey, label, title, hover }: {
  zone: MinimalZone; menu: Menu; hoverKey: string; label: string; title: string; hover: (k: string) => string;
}) {
  return (
    <button type="button" className={`tool chevron${hover(hoverKey)}`} data-hover={hoverKey} data-menu-opener aria-label={label} title={title}
      aria-haspopup="menu" aria-expanded={zone.menu === menu} onClick={() => zone.openMenu(menu)}>
      <Icon name="chevron" />
    </button>
  );
}

function MenuItem({ role, checked, disabled, onClick, children }: {
  role: "menuitem" | "menuitemradio" | "menuitemcheckbox"; checked?: boolean; disabled?: boolean; onClick: () => void; children: ReactNode;
}) {
  return (
    <button type="button" role={role} aria-checked={role === "menuitem" ? undefined : checked} disabled={disabled} className="item" onClick={onClick}>
      <span className="mark">{checked ? <Icon name="check" /> : null}</span>
      {children}
    </button>
  );
}
