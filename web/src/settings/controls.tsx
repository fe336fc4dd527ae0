// The settings pages' building blocks: cards, rows, notices, menus, choices,
// switches and key caps.
import { useEffect, useId, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from "react";
import { useEscapeLayer } from "../shell/modal";
import { keyCaps } from "./keys";

export function Card({ title, children }: { title?: string; children: ReactNode }) {
  return (
    <section className="settings-card">
      {title ? <h3 className="settings-card-title">{title}</h3> : null}
      <div className="settings-card-body">{children}</div>
    </section>
  );
}

export function Row({
  id, title, description, alert = false, control, children, indented = false, disabled = false,
}: {
  id?: string; title: ReactNode; description?: ReactNode; alert?: boolean; control?: ReactNode; children?: ReactNode; indented?: boolean; disabled?: boolean;
}) {
  return (
    <div className={`setting-row${indented ? " indented" : ""}${disabled ? " disabled" : ""}`} data-setting-id={id} tabIndex={id ? -1 : undefined}>
      <div className="setting-main">
        <div className="setting-text">
          <div className="setting-title">{title}</div>
          {description !== undefined && description !== null ? (
            <div className={`setting-description${alert ? " alert" : ""}`} role={alert ? "alert" : undefined}>{description}</div>
          ) : null}
        </div>
        {control ? <div className="setting-control">{control}</div> : null}
      </div>
      {children ? <div className="setting-extra">{children}</div> : null}
    </div>
  );
}

export function Notice({ kind = "info", children, action }: { kind?: "info" | "warning"; children: ReactNode; action?: ReactNode }) {
  return (
    <div className={`settings-notice ${kind}`}>
      {kind === "warning" ? <span className="warning-sign" aria-hidden="true">⚠</span> : null}
      <span className="notice-text">{children}</span>
      {action ? <span className="notice-action">{action}</span> : null}
    </div>
  );
}

export function Switch({ label, checked, onChange, disabled = false }: { label: string; checked: boolean; onChange: (on: boolean) => void; disabled?: boolean }) {
  return (
    <button type="button" role="switch" aria-checked={checked} aria-label={label} className={`switch${checked ? " on" : ""}`} disabled={disabled} onClick={() => onChange(!checked)}>
      <span className="knob" />
    </button>
  );
}

export type Segment<V extends string> = { value: V; label: string; icon?: ReactNode; disabled?: boolean; title?: string };

export function Segmented<V extends string>({
  label, value, segments, onChange, disabled = false, pending = false,
}: {
  label: string; value: V; segments: Segment<V>[]; onChange: (v: V) => void; disabled?: boolean; pending?: boolean;
}) {
  const refs = useRef<Array<HTMLButtonElement | null>>([]);
  const onKey = (e: ReactKeyboardEvent, index: number) => {
    const dir = e.key === "ArrowRight" || e.key === "ArrowDown" ? 1 : e.key === "ArrowLeft" || e.key === "ArrowUp" ? -1 : 0;
    if (!dir || disabled) return;
    e.preventDefault();
    for (let step = 1; step <= segments.length; step++) {
      const i = (index + dir * step + segments.length * step) % segments.length;
      if (!segments[i].disabled) {
        onChange(segments[i].value);
        refs.current[i]?.focus();
        return;
      }
    }
  };
  return (
    <div role="radiogroup" aria-label={label} aria-disabled={disabled || undefined} className={`segmented${pending ? " pending" : ""}${disabled ? " disabled" : ""}`} data-pending={pending || undefined}>
      {segments.map((s, i) => (
        <button
          key={s.value}
          ref={(el) => {
            refs.current[i] = el;
          }}
          type="button"
          role="radio"
          aria-checked={s.value === value}
          tabIndex={s.value === value ? 0 : -1}
          disabled={disabled || s.disabled}
          title={s.title}
          className={s.value === value ? "chosen" : undefined}
          onClick={() => !disabled && !s.disabled && onChange(s.value)}
          onKeyDown={(e) => onKey(e, i)}
        >
          {s.icon}
          {s.label}
        </button>
      ))}
    </div>
  );
}

export type MenuEntry<V extends string> = {
  value: V; label: string; description?: string; dimmed?: boolean; disabled?: boolean; badge?: ReactNode; action?: ReactNode; content?: ReactNode;
};

export function Menu<V extends string>({
  label, value, entries, onChange, shown,
}: {
  label: string; value: V | null; entries: MenuEntry<V>[]; onChange: (v: V) => void; shown?: ReactNode;
}) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const id = useId();
  useEscapeLayer(open, () => {
    setOpen(false);
    button.current?.focus();
  });
  useEffect(() => {
    if (!open) return;
    const outside = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [open]);
  const current = entries.find((e) => e.value === value);
  return (
    <div className="menu" ref={box}>
      {/* Named by its label and then the choice it shows, so that the text
          on it is part of its name. */}
      <span id={`${id}-label`} hidden>{label}</span>
      <button ref={button} id={`${id}-button`} type="button" className="menu-button" data-label={label}
        aria-labelledby={`${id}-label ${id}-button`} aria-expanded={open} aria-controls={open ? `${id}-list` : undefined} onClick={() => setOpen(!open)}>
        {shown ?? current?.label ?? ""}
        <span className="chevron" aria-hidden="true">▾</span>
      </button>
      {open ? (
        // The choices are radio buttons rather than a list box's options: an
        // entry may carry a button of its own (a star, a delete, a
        // confirmation), and a list box holds options only.
        <div role="radiogroup" id={`${id}-list`} aria-label={label} className="menu-list">
          {entries.map((e) =>
            e.content ? (
              <div key={e.value} className="menu-entry custom">{e.content}</div>
            ) : (
              <div key={e.value} className={`menu-entry${e.dimmed ? " dimmed" : ""}`}>
                <button
                  type="button"
                  role="radio"
                  aria-checked={e.value === value}
                  disabled={e.disabled}
                  className="menu-option"
                  onClick={() => {
                    onChange(e.value);
                    setOpen(false);
                  }}
                >
                  <span className="check" aria-hidden="true">{e.value === value ? "✓" : ""}</span>
                  <span className="option-text">
                    <span className="option-label">{e.label}</span>
                    {e.description ? <span className="option-description">{e.description}</span> : null}
                  </span>
                  {e.badge}
                </button>
                {e.action}
              </div>
            ),
          )}
        </div>
      ) : null}
    </div>
  );
}

export function KeyCaps({ keys, doubleTap = false }: { keys: string[]; doubleTap?: boolean }) {
  if (keys.length === 0) return <span className="keycaps empty">Not set</span>;
  const shown = doubleTap ? keys.slice(0, 1) : keys;
  const caps = keyCaps(shown);
  return (
    <span className="keycaps" role="img" aria-label={caps.map((c) => c.symbol).join(" ")}>
      {caps.map((c, i) => (
        <kbd key={i}>
          {c.side ? <small>{c.side}</small> : null}
          {c.symbol}
        </kbd>
      ))}
      {doubleTap ? <span className="times">×2</span> : null}
    </span>
  );
}

// Line icons drawn inline.
const ICONS: Record<string, string> = {
  mic: "M12 3a3 3 0 0 1 3 3v6a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3zM5 11a7 7 0 0 0 14 0M12 18v3",
  keyboard: "M3 6h18v12H3zM7 10h0M11 10h0M15 10h0M7 14h10",
  output: "M4 12h12M12 6l6 6-6 6M20 4v16",
  palette: "M12 3a9 9 0 1 0 0 18c1 0 1.5-.8 1.5-1.5 0-1-1-1.3-1-2.3 0-.8.7-1.2 1.5-1.2H16a5 5 0 0 0 5-5c0-4.4-4-8-9-8z",
  agent: "M5 8h14v10H5zM9 4h6M12 4v4M9 13h0M15 13h0",
  shield: "M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z",
  refresh: "M20 11a8 8 0 1 0-2 6M20 4v7h-7",
  monitor: "M3 4h18v12H3zM8 20h8M12 16v4",
  cloud: "M7 18h10a4 4 0 0 0 .5-8A6 6 0 0 0 6 9a4.5 4.5 0 0 0 1 9z",
  download: "M12 4v11M7 10l5 5 5-5M5 20h14",
  play: "M8 5v14l11-7z",
  star: "M12 3l2.7 5.6 6.1.9-4.4 4.3 1 6.1L12 17l-5.4 2.9 1-6.1-4.4-4.3 6.1-.9z",
  trash: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13",
  search: "M11 4a7 7 0 1 0 0 14 7 7 0 0 0 0-14zM20 20l-4-4",
  close: "M6 6l12 12M18 6 6 18",
  check: "M5 12l5 5 9-10",
};

export function SettingsIcon({ name, size = 16, filled = false }: { name: keyof typeof ICONS; size?: number; filled?: boolean }) {
  return (
    <svg viewBox="0 0 24 24" width={size} height={size} aria-hidden="true" fill={filled ? "currentColor" : "none"} stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
      <path d={ICONS[name]} />
    </svg>
  );
}
