// The main window's "insights" and "home" (Dashboard) sections, computed in
// the page from the loaded history.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { DictionaryStore } from "../dictionary/state";
import { HistoryRows, usePageClock } from "../history/HistorySection";
import { dashboardFigures, insights, modelLabel, percent, speedBadge, timeSavedText } from "../history/search";
import type { HistoryStore } from "../history/state";
import { copyShareImage, renderShareImage, saveShareImage } from "./shareImage";

export type Notify = (kind: "success" | "info" | "error", text: string) => void;

const reducedMotion = () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

// Counts up from 0 in 1.1 s (ease-out) the first time 60% of it is visible.
function CountUp({ value, format = (n: number) => n.toLocaleString() }: { value: number; format?: (n: number) => string }) {
  const ref = useRef<HTMLSpanElement>(null);
  const [shown, setShown] = useState(() => (reducedMotion() || typeof IntersectionObserver === "undefined" ? value : 0));
  const started = useRef(false);
  useEffect(() => {
    if (reducedMotion() || typeof IntersectionObserver === "undefined" || started.current) {
      setShown(value);
      return;
    }
    const el = ref.current;
    if (!el) return;
    let frame = 0;
    const io = new IntersectionObserver(
      ([e]) => {
        if (!e.isIntersecting || started.current) return;
        started.current = true;
        io.disconnect();
        const t0 = performance.now();
        const step = (t: number) => {
          const p = Math.min(1, (t - t0) / 1100);
          setShown(Math.round(value * (1 - (1 - p) ** 3)));
          if (p < 1) frame = requestAnimationFrame(step);
        };
        frame = requestAnimationFrame(step);
      },
      { threshold: 0.6 },
    );
    io.observe(el);
    return () => {
      io.disconnect();
      cancelAnimationFrame(frame);
    };
  }, [value]);
  return <span ref={ref}>{format(shown)}</span>;
}

// Each block of the section fades and rises into place the first time 30% of
// it is visible, the blocks staggered; with reduced motion they are simply there.
function useReveal(root: React.RefObject<HTMLElement | null>) {
  useEffect(() => {
    const items = [...(root.current?.querySelectorAll<HTMLElement>(":scope > .reveal:not(.revealed)") ?? [])];
    if (items.length === 0) return;
    items.forEach((el, i) => el.style.setProperty("--reveal-index", String(i)));
    if (reducedMotion() || typeof IntersectionObserver === "undefined") {
      for (const el of items) el.classList.add("revealed");
      return;
    }
    const io = new IntersectionObserver(
      (seen) => {
        for (const e of seen) {
          if (!e.isIntersecting) continue;
          e.target.classList.add("revealed");
          io.unobserve(e.target);
        }
      },
      { threshold: 0.3 },
    );
    for (const el of items) io.observe(el);
    return () => io.disconnect();
  });
}

export function InsightsSection({ store, onNavigate, notify }: { store: HistoryStore; onNavigate: (section: string) => void; notify: Notify }) {
  const s = useSyncExternalStore((l) => store.subscribe(l), () => store.get());
  const figures = useMemo(() => insights(s.entries), [s.entries]);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const revealRoot = useRef<HTMLElement>(null);
  useReveal(revealRoot);

  useEffect(() => {
    void store.loadHistory();
  }, [store]);

  if (s.entries.length === 0) {
    if (s.loading)
      return (
        <section className="section insights state">
          <h2>Loading insights...</h2>
          <p className="muted">Your dictation history is being read from this device.</p>
        </section>
      );
    if (s.error)
      return (
        <section className="section insights state">
          <h2>Could not load insights</h2>
          <p className="error">{s.error}</p>
          <button type="button" onClick={() => void store.loadHistory()}>
            Retry
          </button>
        </section>
      );
    return (
      <section className="section insights state">
        <h2>No insights yet</h2>
        <p className="muted">Dictate a few times and your speed, words, and usage patterns will show up here.</p>
        <button type="button" onClick={() => onNavigate("home")}>
          Back to dashboard
        </button>
      </section>
    );
  }

  const i = figures;
  const top = i.categories[0]?.share ?? 0;
  const speedCount = i.speedMeasured;
  const fixCount = s.entries.filter((e) => typeof e.fixCount === "number").length;
  const footnote = i.unmeasured > 0 || speedCount < i.totalClips || fixCount < i.totalClips;

  const copy = async () => {
    setBusy(true);
    try {
      await copyShareImage(await renderShareImage(i));
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
      notify("success", "Stats image copied to clipboard.");
    } catch {
      notify("error", "Could not copy the image. Try saving it instead.");
    }
    setBusy(false);
  };
  const save = async () => {
    setBusy(true);
    try {
      const name = await saveShareImage(await renderShareImage(i));
      notify("success", `Saved ${name}.`);
    } catch {
      notify("error", "Could not save the image.");
    }
    setBusy(false);
  };

  return (
    <section className="section insights" ref={revealRoot}>
      <div className="insights-hero reveal">
        <p className="eyebrow">Words per minute</p>
        {i.wpm !== null ? (
          <p className="big">
            <CountUp value={i.wpm} /> <span className="badge">{speedBadge(i.wpm)}</span>
          </p>
        ) : (
          <>
            <p className="big">—</p>
            <p className="muted">Keep dictating to measure your speed.</p>
          </>
        )}
      </div>
      <div className="share reveal">
        <span>Share your stats</span>
        <button type="button" disabled={busy} onClick={copy}>
          {copied ? "Copied" : "Copy image"}
        </button>
        <button type="button" disabled={busy} onClick={save}>
          Save image
        </button>
      </div>
      <div className="cards reveal">
        <div className="card">
          <p className="big"><CountUp value={i.totalWords} /></p>
          <p>Total words dictated</p>
        </div>
        <div className="card">
          <p className="big"><CountUp value={i.totalFixes} /></p>
          <p>Fixes made by Vantor</p>
        </div>
        <div className="card">
          <p className="big"><CountUp value={i.totalClips} /></p>
          <p>Dictations</p>
        </div>
      </div>
      <div className="card usage reveal">
        <h3>
          Usage patterns <span className="muted">Apps used | {i.appsUsed}</span>
        </h3>
        <ul>
          {i.categories.map((c) => (
            <li key={c.category}>
              <span className="label">{c.label}</span>
              <span className="bar">
                <i style={{ width: `${top > 0 ? (c.share / top) * 100 : 0}%` }} />
              </span>
              <span>{c.words.toLocaleString()}</span>
              <span>{percent(c.share)}</span>
            </li>
          ))}
        </ul>
        {i.apps[0] && (
          <p>
            Most used app: {i.apps[0].name} ({i.apps[0].words.toLocaleString()} words)
          </p>
        )}
      </div>
      <div className="cards small reveal">
        <div className="card">
          <p className="big">{i.minutesSaved === null ? "—" : timeSavedText(i.minutesSaved)}</p>
          <p>Time saved vs. typing</p>
        </div>
        <div className="card">
          <p className="big"><CountUp value={i.longestDictationWords} /></p>
          <p>Longest single dictation (words)</p>
        </div>
        <div className="card">
          <p className="big"><CountUp value={i.averageWords} /></p>
          <p>Average words per dictation</p>
        </div>
        <div className="card">
          <p className="big">{i.fixesPerThousandWords === null ? "—" : `${i.fixesPerThousandWords}/1k`}</p>
          <p>Fixes per 1,000 words</p>
        </div>
      </div>
      {footnote && (
        <p className="muted footnote reveal">
          Speed measured from {speedCount} of {i.totalClips} dictations. Fixes measured from {fixCount} of {i.totalClips}. Older
          entries still count toward words and app usage.
        </p>
      )}
    </section>
  );
}

function Bars() {
  return (
    <div className="bars-strip" aria-hidden="true">
      {Array.from({ length: 48 }, (_, t) => (
        <i
          key={t}
          style={{
            height: `${Math.max(6, 10 + 42 * (1 - Math.abs(t - 24) / 24) + 6 * Math.sin(2.7 * t))}px`,
            animationDuration: `${2.1 + (t % 7) * 0.22}s`,
            animationDelay: `${-(t % 11) * 0.35}s`,
          }}
        />
      ))}
    </div>
  );
}

export const DASHBOARD_EYEBROW = "Welcome back";
export const DASHBOARD_TITLE = "Vuzoz workspace";

export function DashboardSection({ store, dictionary, modelId, onNavigate }: { store: HistoryStore; dictionary: DictionaryStore; modelId: string; onNavigate: (section: string) => void }) {
  const entries = useSyncExternalStore((l) => store.subscribe(l), () => store.get().entries);
  const now = usePageClock();
  const d = useMemo(() => dashboardFigures(entries, now), [entries, now]);
  return (
    <section className="section dashboard">
      <div className="hero">
        <p className="eyebrow">Listening</p>
        <h2>Hold Alt and just talk.</h2>
        <p>Vantor Vuzoz captures while you hold, transcribes on release, and pastes into whatever you are writing — Mail, Slack, your editor.</p>
        <Bars />
      </div>
      <div className="cards">
        <div className="card">
          <p>Last 7 days</p>
          <p className="big">
            {d.sevenDayEntries} <span className="unit">clips</span>
          </p>
        </div>
        <div className="card">
          <p>Words dictated</p>
          <p className="big">{d.wordsTotal.toLocaleString()}</p>
        </div>
        <div className="card">
          <p>Current model</p>
          <p className="big">{modelLabel(modelId)}</p>
        </div>
      </div>
      <div className="recent">
        <h3>
          Recent transcripts{" "}
          <button type="button" className="link" onClick={() => onNavigate("history")}>
            Open full history
          </button>
        </h3>
        {entries.length === 0 ? (
          <p className="muted">No transcripts yet</p>
        ) : (
          <div className="recent-rows" onClick={(e) => !(e.target as HTMLElement).closest("button") && onNavigate("history")}>
            <HistoryRows entries={entries.slice(0, 5)} terms={[]} store={store} dictionary={dictionary} selectable={false} />
          </div>
        )}
      </div>
    </section>
  );
}
