// The two account screens of the main window: the sign-in gate that fills
// the window while nobody is signed in, and the workspace's Account section.
import { useEffect, useRef, useSyncExternalStore } from "react";
import type { AccountModel } from "./account";
import { Glyph } from "./glyphs";

export const WAITING_TEXT = "Waiting for your browser… finish signing in there, then come back to this window.";
export const KEYRING_NOTICE =
  "Your keyring is locked or unavailable, so your saved sign-in can't be read right now. Cloud features are paused; local dictation keeps working. Unlock your keyring and try again.";
export const SIGN_OUT_CONFIRM = "Sign out of your Vantor account? Local dictation, history, and settings stay on this computer.";

export function useAccount(model: AccountModel) {
  return useSyncExternalStore((l) => model.subscribe(l), () => model.get());
}

function Banner({ text, onDismiss, link }: { text: string; onDismiss: () => void; link?: boolean }) {
  return (
    <div className="acct-alert" role="alert">
      {text}{" "}
      <button type="button" className={link ? "link-button" : "secondary-button small"} onClick={onDismiss}>
        Dismiss
      </button>
    </div>
  );
}

export interface Readiness {
  report(event: string, payload: unknown): void;
}

export function SignInGate({ model, logo, readiness }: { model: AccountModel; logo: string; readiness?: Readiness }) {
  const v = useAccount(model);
  const panel = useRef<HTMLDivElement>(null);
  const reported = useRef(false);
  const signingIn = v.pendingAction === "signIn";

  useEffect(() => {
    if (reported.current || !readiness || v.account === null || v.account.sign_in_pending || signingIn) return;
    reported.current = true;
    requestAnimationFrame(() => {
      const text = panel.current?.innerText ?? "";
      if (!text.includes("Let's get you started") || !text.includes("Sign in via browser")) return;
      readiness.report("frontend.welcome_gate.ready", {
        screen: "WelcomeGate",
        signed_in: false,
        assertions: { heading: "Let's get you started", primary_action: "Sign in via browser" },
        rendered_text: { heading: true, primary_action: true },
      });
    });
  }, [readiness, v.account, signingIn]);

  if (v.account === null) {
    return (
      <div className="gate gate-splash" data-screen="splash">
        <img className="gate-logo" src={logo} alt="" width={72} height={72} />
        {v.actionError ? (
          <div className="acct-alert" role="alert">
            {v.actionError}{" "}
            <button type="button" className="secondary-button small" onClick={() => void model.retry()}>
              Try again
            </button>
          </div>
        ) : null}
      </div>
    );
  }

  return (
    <div className="gate" data-screen="gate">
      <div className="gate-panel" ref={panel}>
        <div className="gate-brand">
          <img src={logo} alt="" width={40} height={40} />
          <span>Vantor Vuzoz</span>
        </div>
        <h1>Let's get you started</h1>
        <p className="gate-subtitle">Write faster in every app using your voice.</p>
        {v.account.sign_in_pending ? (
          <>
            <p className="gate-waiting" role="status">{WAITING_TEXT}</p>
            <button type="button" className="secondary-button" disabled={signingIn} onClick={() => void model.signIn()}>
              Restart sign-in
            </button>
          </>
        ) : (
          <button type="button" className="primary-button" disabled={signingIn} onClick={() => void model.signIn()}>
            {signingIn ? "Opening browser…" : "Sign in via browser"} <Glyph name="external" />
          </button>
        )}
        {v.signInError ? <Banner text={v.signInError} onDismiss={() => model.dismissSignInError()} /> : null}
        {v.actionError ? <Banner text={v.actionError} onDismiss={() => model.dismissActionError()} /> : null}
        <p className="gate-terms">By signing in, you agree to our Terms of Service and Privacy Policy.</p>
      </div>
      <aside className="gate-side" aria-hidden="true">
        <p className="gate-side-title">Speak it. Vantor types it.</p>
        <span className="gate-pill">
          <Glyph name="wave" /> Local-first dictation — your words stay on your computer.
        </span>
      </aside>
    </div>
  );
}

export function AccountSection({ model }: { model: AccountModel }) {
  const v = useAccount(model);
  const busy = v.pendingAction !== null;
  if (v.account === null) {
    return v.actionError ? (
      <div className="acct-alert" role="alert">
        {v.actionError}{" "}
        <button type="button" className="secondary-button small" onClick={() => void model.retry()}>
          Try again
        </button>
      </div>
    ) : (
      <p role="status">Loading account…</p>
    );
  }
  const banners = (
    <>
      {v.signInError ? <Banner link text={v.signInError} onDismiss={() => model.dismissSignInError()} /> : null}
      {v.actionError ? <Banner link text={v.actionError} onDismiss={() => model.dismissActionError()} /> : null}
    </>
  );
  if (!v.account.signed_in) {
    return (
      <div className="account-section">
        {banners}
        {v.account.keychain_unavailable ? (
          <div className="acct-notice" data-testid="keyring-notice">
            <Glyph name="key" /> {KEYRING_NOTICE}
          </div>
        ) : null}
        <section className="card">
          <h2>Vantor account</h2>
          <p>
            Sign in to unlock secure cloud refinement. Dictation, history, snippets, and settings live on this computer and
            work without an account.
          </p>
          {v.account.sign_in_pending ? (
            <>
              <p role="status">{WAITING_TEXT}</p>
              <button type="button" className="secondary-button" disabled={busy} onClick={() => void model.signIn()}>
                Restart sign-in
              </button>
            </>
          ) : (
            <button type="button" className="primary-button" disabled={busy} onClick={() => void model.signIn()}>
              Sign in with browser
            </button>
          )}
        </section>
      </div>
    );
  }
  return (
    <div className="account-section">
      {banners}
      <section className="card identity-card">
        <span className="avatar" aria-hidden="true">•</span>
        <span className="identity-name">Signed in</span>
        <button type="button" className="link-button" disabled={busy} onClick={() => void model.signOut()}>
          <Glyph name="signout" /> Sign out
        </button>
      </section>
    </div>
  );
}
