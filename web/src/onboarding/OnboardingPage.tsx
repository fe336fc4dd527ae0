// The onboarding window's page over the flow of ./logic.
import { useEffect, useRef, useSyncExternalStore } from "react";
import {
  OnboardingFlow, TEXTS, screensFor, isPermission, progressDots, type OnboardingState, type Permission,
} from "./logic";
import "./onboarding.css";

export function OnboardingPage({ flow, icon, startDragging }: { flow: OnboardingFlow; icon: string; startDragging(): void }) {
  const s = useSyncExternalStore((l) => flow.subscribe(l), () => flow.get());
  useEffect(() => {
    void flow.start();
    const onFocus = () => flow.focused();
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      flow.stop();
    };
  }, [flow]);

  return (
    <main className="onboarding" data-window="onboarding" data-step={s.step}>
      <div className="drag-strip" data-drag-region="" onMouseDown={(e) => e.button === 0 && startDragging()} />
      {s.step !== "welcome" ? (
        <>
          <button type="button" className="back" aria-label={TEXTS.back} onClick={() => flow.back()}>
            <svg viewBox="0 0 16 16" aria-hidden="true"><path d="M10 3 5 8l5 5" /></svg>
          </button>
          <Progress state={s} />
        </>
      ) : null}
      {s.step === "welcome" ? (
        <Welcome icon={icon} onStart={() => flow.getStarted()} />
      ) : isPermission(s.step) ? (
        <PermissionScreen permission={s.step} state={s} flow={flow} icon={icon} />
      ) : (
        <Complete state={s} onFinish={() => void flow.finish()} />
      )}
    </main>
  );
}

function Progress({ state }: { state: OnboardingState }) {
  return (
    <ol className="progress" aria-label={TEXTS.progress}>
      {progressDots(state.step, state.status).map((d) => (
        <li key={d.permission} className={`dot ${d.state.replace(" ", "-")}`} aria-label={d.label} />
      ))}
    </ol>
  );
}

function Welcome({ icon, onStart }: { icon: string; onStart(): void }) {
  return (
    <section className="screen welcome">
      <div className="welcome-body">
        <img className="app-icon" src={icon} width={76} height={76} alt="" draggable={false} />
        <h1>{TEXTS.welcomeHeading}</h1>
        <p className="secondary">{TEXTS.welcomeLine}</p>
      </div>
      <div className="actions">
        <MainButton label={TEXTS.getStarted} onClick={onStart} />
      </div>
    </section>
  );
}

function PermissionScreen({ permission, state, flow, icon }: { permission: Permission; state: OnboardingState; flow: OnboardingFlow; icon: string }) {
  const t = screensFor(state.desktopAsks)[permission];
  const granted = state.status?.[permission] === "granted";
  const waiting = state.pending === permission;
  const label = granted ? TEXTS.continue : waiting ? TEXTS.waiting : t.button;
  return (
    <section className="screen permission" data-permission={permission} data-granted={granted ? "" : undefined}>
      <div className="icon-area" aria-hidden="true">
        {granted ? (
          <svg className="granted-ring" viewBox="0 0 58 58"><circle cx="29" cy="29" r="27" /><path d="m19 30 7 7 13-15" /></svg>
        ) : (
          <PermissionGlyph permission={permission} />
        )}
      </div>
      <p className="eyebrow">{t.eyebrow}</p>
      <h1>{t.title}</h1>
      <p className="description">{t.description}</p>
      <p className="hint">{granted ? TEXTS.granted : t.hint}</p>
      {flow.showsDrag() ? <DragControl flow={flow} icon={icon} /> : null}
      <div className="actions">
        <MainButton label={label} disabled={waiting && !granted} onClick={() => flow.permissionButton()} />
        <ErrorLine state={state} />
      </div>
    </section>
  );
}

function Complete({ state, onFinish }: { state: OnboardingState; onFinish(): void }) {
  const label = state.completing
    ? state.restartRequired ? TEXTS.restarting : TEXTS.opening
    : state.restartRequired ? TEXTS.restart : TEXTS.start;
  return (
    <section className="screen permission complete">
      <div className="icon-area" aria-hidden="true">
        <svg className="granted-ring" viewBox="0 0 58 58"><circle cx="29" cy="29" r="27" /><path d="m19 30 7 7 13-15" /></svg>
      </div>
      <p className="eyebrow">{TEXTS.completeEyebrow}</p>
      <h1>{TEXTS.completeHeading}</h1>
      <p className="description">{TEXTS.completeDescription}</p>
      <div className="actions">
        <MainButton label={label} disabled={state.completing} onClick={onFinish} />
        <ErrorLine state={state} />
      </div>
    </section>
  );
}

function ErrorLine({ state }: { state: OnboardingState }) {
  const text = state.error ?? state.dragError;
  return text ? <p className="error" role="alert">{text}</p> : null;
}

function MainButton({ label, disabled = false, onClick }: { label: string; disabled?: boolean; onClick(): void }) {
  return (
    <button type="button" className="main-button" disabled={disabled} onClick={onClick}>
      <span>{label}</span>
      <svg viewBox="0 0 16 16" aria-hidden="true"><path d="M3 8h10M9 4l4 4-4 4" /></svg>
    </button>
  );
}

// The native drag target lies over this control's rectangle; it follows the
// control whenever anything could have moved it.
function DragControl({ flow, icon }: { flow: OnboardingFlow; icon: string }) {
  const control = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = control.current;
    if (!el) return;
    let last = "";
    const register = () => {
      const r = el.getBoundingClientRect();
      const region = { x: Math.max(0, r.left), y: Math.max(0, r.top), width: r.width, height: r.height };
      const key = JSON.stringify(region);
      if (key === last) return;
      last = key;
      void flow.registerDrag(region);
    };
    register();
    const sizes = typeof ResizeObserver === "function" ? new ResizeObserver(register) : null;
    sizes?.observe(el);
    const section = el.closest("section");
    if (section) for (const child of [section, ...section.querySelectorAll("*")]) sizes?.observe(child);
    window.addEventListener("resize", register);
    window.addEventListener("scroll", register, true);
    return () => {
      sizes?.disconnect();
      window.removeEventListener("resize", register);
      window.removeEventListener("scroll", register, true);
      void flow.registerDrag(null);
    };
  }, [flow]);
  return (
    <div className="drag-area">
      <p className="drag-prompt">{TEXTS.dragPrompt}</p>
      <div
        ref={control}
        className="drag-control"
        role="button"
        tabIndex={0}
        aria-label={TEXTS.dragName}
        onKeyDown={(e) => {
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            flow.dragFailed();
          }
        }}
      >
        <img src={icon} width={52} height={52} alt="" draggable={false} />
        <span>{TEXTS.dragLabel}</span>
      </div>
    </div>
  );
}

function PermissionGlyph({ permission }: { permission: Permission }) {
  const paths: Record<Permission, string> = {
    microphone: "M32 14a6 6 0 0 1 6 6v11a6 6 0 0 1-12 0V20a6 6 0 0 1 6-6Zm-12 17a12 12 0 0 0 24 0M32 43v7",
    accessibility: "M32 14a3 3 0 1 1 0 6 3 3 0 0 1 0-6Zm-12 10 12 3 12-3M32 27v9l-6 12M32 36l6 12",
    input_monitoring: "M16 22h32v20H16zM21 28h2M27 28h2M33 28h2M39 28h2M22 35h20",
  };
  return (
    <svg className="permission-glyph" viewBox="0 0 64 64"><path d={paths[permission]} /></svg>
  );
}
