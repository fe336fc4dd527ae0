// The overlay's accent colours, shared by every page that draws in the
// user's bar colour.
const PAIRS: Record<string, [string, string]> = {
  gray: ["#E2E2E5", "#D5D5D8"],
  green: ["#D9FF96", "#A2F08D"],
  orange: ["#FFB067", "#F27A3A"],
  blue: ["#80C6FF", "#3A98F2"],
  purple: ["#C79CF2", "#8A52E5"],
  pink: ["#FF9CEA", "#F252A3"],
};

function lighten(hex: string, amount: number): string {
  const n = parseInt(hex.slice(1), 16);
  const channel = (shift: number) => {
    const c = (n >> shift) & 0xff;
    return Math.round(c + (255 - c) * amount);
  };
  return `#${[16, 8, 0].map((s) => channel(s).toString(16).padStart(2, "0")).join("").toUpperCase()}`;
}

export function accentColors(barColor: string): { start: string; end: string } {
  const pair = PAIRS[barColor];
  if (pair) return { start: pair[0], end: pair[1] };
  if (/^#[0-9a-fA-F]{6}$/.test(barColor)) return { start: lighten(barColor, 0.35), end: barColor };
  return { start: PAIRS.green[0], end: PAIRS.green[1] };
}
