// The Look & sound page: the indicator's style and bar colour (with the
// custom colour picker) and the start and stop sound with its preview.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { useEscapeLayer } from "../shell/modal";
import { accentColors } from "../shell/overlay-colors";
import { BAR_COLORS, DEFAULT_CUSTOM_COLOR, STYLES, barColorLabel, isCustomColor, presetLabel } from "./constants";
import { Card, Menu, Row, SettingsIcon } from "./controls";
import { hexToHsv, hsvToHex, nudge, parseHexInput, type Hsv } from "./color";
import type { SettingsState, SettingsStore } from "./state";
import { playCuePreview } from "./tone";

const gradient = (value: string) => {
  const { start, end } = accentColors(value);
  return `linear-gradient(to bottom, ${start}, ${end})`;
};

export function LookSoundPage({ store, s }: { store: SettingsStore; s: SettingsState }) {
  const f = s.form;
  const setAppearance = (patch: Partial<typeof f.overlayAppearance>) =>
    store.update((x) => ({ ...x, overlayAppearance: { ...x.overlayAppearance, ...patch } }));
  return (
    <>
      <Card title="Vuzoz indicator">
        <Row id="indicator-style" title="Style" description="Floats over your apps while you dictate.">
          <div className="style-cards" role="radiogroup" aria-label="Vuzoz indicator style">
            {STYLES.filter((st) => f.overlayAppearance.styleOptions.includes(st.value)).map((st) => {
              const chosen = f.overlayAppearance.style === st.value;
              return (
                <button
                  key={st.value}
                  type="button"
                  role="radio"
                  aria-checked={chosen}
                  className={`style-card${chosen ? " chosen" : ""}`}
                  onClick={() => setAppearance({ style: st.value === "minimal" ? "minimal" : "classic" })}
                >
                  <span className={`indicator-preview ${st.value}`} style={{ ["--bar" as string]: gradient(f.overlayAppearance.barColor) }} aria-hidden="true">
                    {st.value === "classic" ? <><span className="brand">Vuzoz</span><span className="bars"><i /><i /><i /><i /></span></> : <span className="handle" />}
                  </span>
                  {chosen ? <span className="style-check"><SettingsIcon name="check" size={14} /></span> : null}
                  <span className="option-label">{st.label}</span>
                  <span className="option-description">{st.description}</span>
                </button>
              );
            })}
          </div>
        </Row>
        <Row id="bar-color" title="Bar color" description="Speaking bars and transcribing dots." control={<BarColor store={store} value={f.overlayAppearance.barColor} />} />
      </Card>
      <Card title="Sound">
        <Row
          id="sound-cues"
          title="Start and stop sound"
          description="A short cue when recording starts and ends."
          control={
            <span className="sound-control">
              <button type="button" className="icon play" aria-label="Play cue sound" title="Play" disabled={!f.audioFeedback.enabled} onClick={() => playCuePreview(f.audioFeedback.preset)}>
                <SettingsIcon name="play" />
              </button>
              <Menu
                label="Start and stop sound"
                value={f.audioFeedback.enabled ? f.audioFeedback.preset : "off"}
                entries={[{ value: "off", label: "Off" }, ...f.audioFeedback.presets.map((p) => ({ value: p, label: presetLabel(p) }))]}
                onChange={(v) =>
                  store.update((x) => ({
                    ...x,
                    audioFeedback: v === "off" ? { ...x.audioFeedback, enabled: false } : { ...x.audioFeedback, enabled: true, preset: v },
                  }))
                }
              />
            </span>
          }
        />
      </Card>
    </>
  );
}

function BarColor({ store, value }: { store: SettingsStore; value: string }) {
  const custom = isCustomColor(value);
  // The custom colour last used while the page is shown.
  const lastCustom = useRef(custom ? value.toLowerCase() : DEFAULT_CUSTOM_COLOR);
  if (custom) lastCustom.current = value.toLowerCase();
  const [pickerOpen, setPickerOpen] = useState(false);
  const swatch = useRef<HTMLButtonElement>(null);
  const apply = (color: string) => store.update((x) => ({ ...x, overlayAppearance: { ...x.overlayAppearance, barColor: color } }));
  return (
    <div className="bar-color">
      <div className="swatches" role="radiogroup" aria-label={`Bar color, ${barColorLabel(value)}`}>
        {BAR_COLORS.map(([v, label]) => (
          <button
            key={v}
            type="button"
            role="radio"
            aria-checked={value === v}
            aria-label={label}
            title={label}
            className={`swatch${value === v ? " chosen" : ""}`}
            style={{ background: gradient(v) }}
            onClick={() => {
              apply(v);
              setPickerOpen(false);
            }}
          />
        ))}
        <button
          ref={swatch}
          type="button"
          role="radio"
          aria-checked={custom}
          aria-label={custom ? `Custom ${value.toUpperCase()}` : "Custom color"}
          title={custom ? `Custom ${value.toUpperCase()}` : "Custom color"}
          className={`swatch custom${custom ? " chosen" : ""}`}
          style={custom ? { background: gradient(value) } : undefined}
          onClick={() => {
            if (!custom) apply(lastCustom.current);
            setPickerOpen(!pickerOpen);
          }}
        >
          {custom ? null : <span aria-hidden="true">+</span>}
        </button>
      </div>
      {pickerOpen && custom ? (
        <ColorPicker
          value={value.toLowerCase()}
          onApply={apply}
          onClose={(refocus) => {
            setPickerOpen(false);
            if (refocus) swatch.current?.focus();
          }}
          swatch={swatch}
        />
      ) : null}
    </div>
  );
}

function ColorPicker({
  value, onApply, onClose, swatch,
}: {
  value: string; onApply: (c: string) => void; onClose: (refocus: boolean) => void; swatch: React.RefObject<HTMLButtonElement | null>;
}) {
  const [hsv, setHsv] = useState<Hsv>(() => hexToHsv(value));
  const [text, setText] = useState(value.toUpperCase());
  const [editing, setEditing] = useState(false);
  const applied = useRef(value);
  const panel = useRef<HTMLDivElement>(null);
  useEscapeLayer(true, () => onClose(true));

  useEffect(() => {
    const outside = (e: PointerEvent) => {
      const t = e.target as Node;
      if (panel.current?.contains(t) || swatch.current?.contains(t)) return;
      onClose(false);
    };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [onClose, swatch]);

  const applyHsv = (next: Hsv) => {
    setHsv(next);
    const color = hsvToHex(next);
    if (color !== applied.current) {
      applied.current = color;
      onApply(color);
    }
    if (!editing) setText(color.toUpperCase());
  };

  const fromPointer = (e: ReactPointerEvent<HTMLDivElement>, target: "area" | "hue") => {
    const r = e.currentTarget.getBoundingClientRect();
    const fx = Math.min(1, Math.max(0, (e.clientX - r.left) / r.width));
    const fy = Math.min(1, Math.max(0, (e.clientY - r.top) / r.height));
    if (target === "area") applyHsv({ ...hsv, s: Math.round(fx * 100), v: Math.round((1 - fy) * 100) });
    else applyHsv({ ...hsv, h: Math.min(359, Math.round(fx * 359)) });
  };
  const drag = (target: "area" | "hue") => ({
    onPointerDown: (e: ReactPointerEvent<HTMLDivElement>) => {
      e.currentTarget.setPointerCapture?.(e.pointerId);
      fromPointer(e, target);
    },
    onPointerMove: (e: ReactPointerEvent<HTMLDivElement>) => {
      if (e.buttons & 1) fromPointer(e, target);
    },
  });
  const keys = (target: "area" | "hue") => (e: React.KeyboardEvent) => {
    const next = nudge(hsv, e.key, e.shiftKey, target);
    if (next) {
      e.preventDefault();
      applyHsv(next);
    }
  };

  return (
    <div
      ref={panel}
      className="color-picker"
      role="dialog"
      aria-label="Custom color"
    >
      <div
        className="sv-area"
        role="slider"
        tabIndex={0}
        aria-label="Saturation and brightness"
        aria-valuetext={`Saturation ${hsv.s}%, brightness ${hsv.v}%`}
        style={{ background: `linear-gradient(to top, #000, transparent), linear-gradient(to right, #fff, hsl(${hsv.h} 100% 50%))` }}
        onKeyDown={keys("area")}
        {...drag("area")}
      >
        <span className="sv-thumb" style={{ left: `${hsv.s}%`, top: `${100 - hsv.v}%` }} />
      </div>
      <div
        className="hue-strip"
        role="slider"
        tabIndex={0}
        aria-label="Hue"
        aria-valuemin={0}
        aria-valuemax={359}
        aria-valuenow={hsv.h}
        onKeyDown={keys("hue")}
        {...drag("hue")}
      >
        <span className="hue-thumb" style={{ left: `${(hsv.h / 359) * 100}%` }} />
      </div>
      <div className="hex-row">
        <span className="preview" style={{ background: applied.current }} />
        <input
          aria-label="Hex color"
          maxLength={7}
          value={text}
          onFocus={() => setEditing(true)}
          onChange={(e) => {
            setText(e.target.value);
            const color = parseHexInput(e.target.value);
            if (color && color !== applied.current) {
              applied.current = color;
              setHsv(hexToHsv(color));
              onApply(color);
            }
          }}
          onBlur={() => {
            setEditing(false);
            setText(applied.current.toUpperCase());
          }}
        />
      </div>
    </div>
  );
}
