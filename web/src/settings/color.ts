// Colours of the custom bar colour: hue, saturation and brightness to
// "#rrggbb" and back, and the hex field's rule.

export type Hsv = { h: number; s: number; v: number }; // h 0..359, s and v 0..100

const clamp = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));

export function hsvToHex({ h, s, v }: Hsv): string {
  const sat = clamp(s, 0, 100) / 100;
  const val = clamp(v, 0, 100) / 100;
  const c = val * sat;
  const hp = (((h % 360) + 360) % 360) / 60;
  const x = c * (1 - Math.abs((hp % 2) - 1));
  const [r, g, b] =
    hp < 1 ? [c, x, 0] : hp < 2 ? [x, c, 0] : hp < 3 ? [0, c, x] : hp < 4 ? [0, x, c] : hp < 5 ? [x, 0, c] : [c, 0, x];
  const m = val - c;
  return `#${[r, g, b].map((ch) => Math.round((ch + m) * 255).toString(16).padStart(2, "0")).join("")}`;
}

export function hexToHsv(hex: string): Hsv {
  const n = parseInt(hex.slice(1), 16);
  const [r, g, b] = [(n >> 16) & 255, (n >> 8) & 255, n & 255].map((c) => c / 255);
  const max = Math.max(r, g, b);
  const d = max - Math.min(r, g, b);
  let h = 0;
  if (d > 0) {
    if (max === r) h = 60 * (((g - b) / d) % 6);
    else if (max === g) h = 60 * ((b - r) / d + 2);
    else h = 60 * ((r - g) / d + 4);
  }
  return { h: Math.round((h + 360) % 360) % 360, s: max === 0 ? 0 : Math.round((d / max) * 100), v: Math.round(max * 100) };
}

// Text typed into the hex field: trimmed, "#" put in front if missing, then
// exactly six hexadecimal digits; applied in lower case. Null is not applied.
export function parseHexInput(text: string): string | null {
  let t = text.trim();
  if (!t.startsWith("#")) t = `#${t}`;
  return /^#[0-9a-fA-F]{6}$/.test(t) ? t.toLowerCase() : null;
}

// Arrow keys in the picker: 1 per press, 10 with Shift, kept in range.
export function nudge(hsv: Hsv, key: string, shift: boolean, target: "area" | "hue"): Hsv | null {
  const step = shift ? 10 : 1;
  if (target === "hue") {
    if (key === "ArrowRight" || key === "ArrowUp") return { ...hsv, h: clamp(hsv.h + step, 0, 359) };
    if (key === "ArrowLeft" || key === "ArrowDown") return { ...hsv, h: clamp(hsv.h - step, 0, 359) };
    return null;
  }
  if (key === "ArrowRight") return { ...hsv, s: clamp(hsv.s + step, 0, 100) };
  if (key === "ArrowLeft") return { ...hsv, s: clamp(hsv.s - step, 0, 100) };
  if (key === "ArrowUp") return { ...hsv, v: clamp(hsv.v + step, 0, 100) };
  if (key === "ArrowDown") return { ...hsv, v: clamp(hsv.v - step, 0, 100) };
  return null;
}
