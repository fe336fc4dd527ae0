// The main window's page shell: the sign-in gate or the workspace, the
// sidebar, navigation by the address fragment and "main-navigate", the two
// dialog sections, the header, the look switch and the toasts.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import type { ModelStatusPayload } from "../generated/bindings";
import { AccountModel, showsWorkspace } from "./account";
import { AccountSection, SignInGate, useAccount, type Readiness } from "./AccountScreens";
import { Glyph, type GlyphName } from "./glyphs";
import { ChromeChain, readLook, storeLook, type ChromePort, type Look } from "./look";
import {
  HEADER_TITLES, SIDEBAR_ENTRIES, isDialogSection, isSectionId, modelStatusPill, pageBehind, sectionFromHash,
  type PageSection, type SectionId,
} from "./nav";
import { Toasts, type ToastKind } from "./toasts";
import { useModal } from "../shell/modal";
import "./main.css";

// What the shell asks of the core and of the window; the page wires the real
// bridge (wire.tsx), tests a stand-in.
export interface ShellPorts {
  inShell: boolean;
  chrome: ChromePort;
  hideWindow(): Promise<unknown>;
  // Hands a press on the title-bar strip to the window manager as a move.
  startDragging(): Promise<unknown>;
  getVersion(): Promise<string>;
  readiness: Readiness;
  getModelStatus(): Promise<ModelStatusPayload>;
  onModelStatus(handler: (s: ModelStatusPayload) => void): Promise<() => void>;
  onMainNavigate(handler: (section: unknown) => void): Promise<() => void>;
  onCheckForUpdates(handler: () => void): Promise<() => void>;
  // The update check of the Updates page: "up_to_date", "idle" (the skipped
  // version), "available", "installing" or "error".
  checkForUpdate(): Promise<string>;
}

// What a section brings to the shell: its content, and optionally the right
// side of the header. Sections not given show a plain placeholder. A dialog
// section given here draws its own modal frame (with its hidden title and
// description) and closes through `closeDialog`.
export interface SectionContext {
  navigate(section: SectionId): void;
  closeDialog(): void;
  notify(kind: ToastKind, message: string): void;
  version: string;
}
export interface SectionEntry {
  render(ctx: SectionContext): ReactNode;
  headerRight?(ctx: SectionContext): ReactNode;
  help?: { label: string; tooltip: string };
}
export type SectionRegistry = Partial<Record<SectionId, SectionEntry>>;

export const DIALOG_TEXTS = {
  settings: { title: "Settings", description: "Configure dictation, shortcuts, indicator, and app preferences." },
  feedback: { title: "Send feedback", description: "Report an issue or share feedback. Transcripts and audio are never sent." },
} as const;

const NAV_GLYPHS: Record<PageSection, GlyphName> = {
  home: "home", insights: "chart", history: "clock", snippets: "scissors", dictionary: "book", transforms: "wand",
  diagnostics: "pulse", account: "user",
};

export function MainShell({
  ports, account, sections = {}, logo, storage = window.localStorage, toasts: given,
}: {
  ports: ShellPorts; account: AccountModel; sections?: SectionRegistry; logo: { new: string; draft: string };
  storage?: Storage;
  // The page's toasts when others (the settings form) show some too.
  toasts?: Toasts;
}) {
  const toasts = useMemo(() => given ?? new Toasts(), [given]);
  const [look, setLookState] = useState<Look>(() => readLook(storage));
  const chain = useMemo(() => new ChromeChain(ports.chrome), [ports]);
  const applied = useRef<Look | null>(null);
  const v = useAccount(account);

  useEffect(() => {
    void account.start();
    return () => account.stop();
  }, [account]);

  useEffect(() => {
    document.documentElement.dataset.look = look;
    if (!ports.inShell) return;
    void chain.apply(applied.current, look);
    applied.current = look;
  }, [look, chain, ports]);

  const setLook = useCallback(
    (next: Look) => {
      storeLook(storage, next);
      setLookState(next);
    },
    [storage],
  );

  const workspace = showsWorkspace(v.account);
  return (
    <div className="main-shell" data-window="main" data-look={look}>
      <div className="drag-strip" data-drag-region="" onMouseDown={(e) => e.button === 0 && void ports.startDragging().catch(() => {})} />
      {workspace ? (
        <Workspace ports={ports} account={account} sections={sections} toasts={toasts} look={look} setLook={setLook} logo={logo[look]} />
      ) : (
        <SignInGate model={account} logo={logo[look]} readiness={ports.inShell ? ports.readiness : undefined} />
      )}
      <ToastList toasts={toasts} />
    </div>
  );
}

function ToastList({ toasts }: { toasts: Toasts }) {
  const { toasts: list } = useSyncExternalStore((l) => toasts.subscribe(l), () => toasts.get());
  return (
    <div className="toasts" aria-live="polite">
      {list.map((t) => (
        <div key={t.id} className={`toast toast-${t.kind}`} role={t.kind === "error" ? "alert" : "status"} data-toast={t.kind}>
          <span>{t.message}</span>
          <button type="button" className="icon-button" aria-label="Dismiss notification" onClick={() => toasts.dismiss(t.id)}>
            <Glyph name="close" size={14} />
          </button>
        </div>
      ))}
    </div>
  );
}

function useSection(): [SectionId, PageSection, (s: SectionId) => void] {
  const [section, setSection] = useState<SectionId>(() => sectionFromHash(window.location.hash));
  const lastPage = useRef<PageSection>(isDialogSection(section) ? "home" : section);
  if (!isDialogSection(section)) lastPage.current = section;
  useEffect(() => {
    const follow = () => setSection(sectionFromHash(window.location.hash));
    window.addEventListener("hashchange", follow);
    return () => window.removeEventListener("hashchange", follow);
  }, []);
  const navigate = useCallback((next: SectionId) => {
    setSection(next);
    if (window.location.hash !== `#${next}`) window.location.hash = next;
  }, []);
  return [section, pageBehind(section, lastPage.current), navigate];
}

function Workspace({
  ports, account, sections, toasts, look, setLook, logo,
}: {
  ports: ShellPorts; account: AccountModel; sections: SectionRegistry; toasts: Toasts; look: Look;
  setLook: (l: Look) => void; logo: string;
}) {
  const [section, page, navigate] = useSection();
  const [collapsed, setCollapsed] = useState(false);
  const [version, setVersion] = useState("0.1.0");
  const [model, setModel] = useState<ModelStatusPayload | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const v = useAccount(account);

  useEffect(() => {
    ports.getVersion().then(setVersion, () => {});
    ports.getModelStatus().then(setModel, () => {});
    const offs: Promise<() => void>[] = [
      ports.onModelStatus(setModel),
      ports.onMainNavigate((id) => {
        if (isSectionId(id)) navigate(id);
      }),
      ports.onCheckForUpdates(() => {
        ports.checkForUpdate().then(
          (answer) => {
            if (answer === "up_to_date") toasts.show("success", "Vantor Vuzoz is up to date.");
            else if (answer === "idle") toasts.show("info", "A newer version is available, but you skipped it.");
          },
          () => {},
        );
      }),
    ];
    return () => {
      for (const off of offs) off.then((u) => u(), () => {});
    };
  }, [ports, navigate, toasts]);

  // Once per page load, and only for a signed-out start on an unreadable keyring.
  const readied = useRef(false);
  useEffect(() => {
    const a = v.account;
    if (readied.current || !ports.inShell || !a || a.signed_in || !a.keychain_unavailable) return;
    readied.current = true;
    requestAnimationFrame(() => {
      const text = root.current?.innerText ?? "";
      if (!text.includes("Vuzoz workspace") || !text.includes("Account") || !text.includes("Hide Window")) return;
      ports.readiness.report("frontend.shell.ready", {
        screen: "Shell",
        signed_in: false,
        keychain_unavailable: true,
        assertions: { heading: "Vuzoz workspace", account_nav: "Account", hide_action: "Hide Window" },
        rendered_text: { heading: true, account_nav: true, hide_action: true },
      });
    });
  }, [v.account, ports]);

  // One context per page section and version: a dialog section's close
  // callback stays the same object across the re-renders events cause.
  const ctx: SectionContext = useMemo(
    () => ({
      navigate,
      closeDialog: () => navigate(page),
      notify: (kind, message) => void toasts.show(kind, message),
      version,
    }),
    [navigate, page, toasts, version],
  );
  const entry = sections[page];
  const help = entry?.help;
  const pill = modelStatusPill(model);

  return (
    <div className={`workspace${collapsed ? " collapsed" : ""}`} ref={root}>
      <nav className="sidebar" aria-label="Sections">
        <div className="sidebar-brand">
          <img src={logo} alt="" width={28} height={28} />
          <span className="label">Vantor Vuzoz</span>
          <button
            type="button"
            className="icon-button collapse-toggle"
            aria-label={collapsed ? "Expand sidebar" : "Collapse sidebar"}
            onClick={() => setCollapsed(!collapsed)}
          >
            <Glyph name="panel" />
          </button>
        </div>
        <p className="sidebar-group label">GENERAL</p>
        <ul>
          {SIDEBAR_ENTRIES.map((e) => (
            <li key={e.id}>
              <NavButton id={e.id} label={e.label} glyph={NAV_GLYPHS[e.id]} active={page === e.id} onClick={() => navigate(e.id)} />
            </li>
          ))}
        </ul>
        <ul className="sidebar-bottom">
          <li><NavButton id="account" label="Account" glyph="user" active={page === "account"} onClick={() => navigate("account")} /></li>
          <li><NavButton id="settings" label="Settings" glyph="gear" active={section === "settings"} onClick={() => navigate("settings")} /></li>
          <li><NavButton id="feedback" label="Send feedback" glyph="chat" active={section === "feedback"} onClick={() => navigate("feedback")} /></li>
          <li><NavButton id="hide" label="Hide Window" glyph="hide" active={false} onClick={() => void ports.hideWindow().catch(() => {})} /></li>
        </ul>
      </nav>
      <main className="content">
        <header className="content-header">
          <div className="header-left">
            {page === "home" ? (
              <div>
                <p className="eyebrow">Welcome back</p>
                <h1>Vuzoz workspace</h1>
              </div>
            ) : (
              <h1>{HEADER_TITLES[page]}</h1>
            )}
            {help ? (
              <button type="button" className="icon-button help" aria-label={help.label} title={help.tooltip}>
                <Glyph name="help" />
              </button>
            ) : null}
          </div>
          <div className="header-right">
            {entry?.headerRight?.(ctx)}
            {page === "home" ? (
              pill.kind === "badge" ? (
                <span className="badge" data-testid="model-status">{pill.text}</span>
              ) : (
                <span className="pill" data-testid="model-status">
                  {pill.ready ? <span className="ready-dot" aria-hidden="true" /> : null}
                  {pill.text}
                </span>
              )
            ) : null}
            <div className="look-switch" role="group" aria-label="Theme appearance">
              <button type="button" aria-label="Light theme" aria-pressed={look === "new"} onClick={() => setLook("new")}>
                <Glyph name="sun" size={14} />
              </button>
              <button type="button" aria-label="Dark theme" aria-pressed={look === "draft"} onClick={() => setLook("draft")}>
                <Glyph name="moon" size={14} />
              </button>
            </div>
          </div>
        </header>
        <div className="section-body" data-section={page}>
          {page === "account" && !entry ? <AccountSection model={account} /> : entry ? entry.render(ctx) : <Placeholder title={HEADER_TITLES[page as Exclude<PageSection, "home">] ?? "Dashboard"} />}
        </div>
      </main>
      {isDialogSection(section) ? (
        sections[section] ? (
          sections[section].render(ctx)
        ) : (
          <SectionDialog id={section} onClose={() => navigate(page)}>
            <Placeholder title={DIALOG_TEXTS[section].title} />
          </SectionDialog>
        )
      ) : null}
    </div>
  );
}

function NavButton({ id, label, glyph, active, onClick }: { id: string; label: string; glyph: GlyphName; active: boolean; onClick: () => void }) {
  return (
    <button type="button" className={`nav-item${active ? " active" : ""}`} data-nav={id} aria-current={active ? "page" : undefined} title={label} onClick={onClick}>
      <Glyph name={glyph} />
      <span className="label">{label}</span>
    </button>
  );
}

function Placeholder({ title }: { title: string }) {
  return (
    <div className="placeholder" data-placeholder="">
      <p>{title} is not part of this build yet.</p>
    </div>
  );
}

export function SectionDialog({ id, onClose, children }: { id: "settings" | "feedback"; onClose: () => void; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  useModal(box, onClose, { focus: "frame" });
  const t = DIALOG_TEXTS[id];
  return (
    <div className="dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="section-dialog" role="dialog" aria-modal="true" aria-labelledby={`${id}-title`} aria-describedby={`${id}-desc`} tabIndex={-1} ref={box} data-dialog={id}>
        <h2 id={`${id}-title`} className="visually-hidden">{t.title}</h2>
        <p id={`${id}-desc`} className="visually-hidden">{t.description}</p>
        <button type="button" className="icon-button dialog-close" aria-label="Close" onClick={onClose}>
          <Glyph name="close" />
        </button>
        {children}
      </div>
    </div>
  );
}
