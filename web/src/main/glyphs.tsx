// Line icons of the main window's shell, drawn inline (no icon font needed).
const paths = {
  external: "M14 4h6v6M20 4l-9 9M18 14v6H4V6h6",
  wave: "M3 12h2M7 8v8M11 5v14M15 8v8M19 11v2",
  key: "M15 7a4 4 0 1 1-3.9 5H8v3H5v-3H3v-3h8.1A4 4 0 0 1 15 7z",
  signout: "M15 4h5v16h-5M10 8l-4 4 4 4M6 12h10",
  home: "M4 11l8-7 8 7v9h-5v-6H9v6H4z",
  chart: "M4 20V10M10 20V4M16 20v-7M22 20H2",
  clock: "M12 7v5l3 2M21 12a9 9 0 1 1-18 0 9 9 0 0 1 18 0z",
  scissors: "M6 9a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM6 21a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM20 4 8.1 15.9M14.5 14.5 20 20M8.1 8.1 12 12",
  book: "M4 5a2 2 0 0 1 2-2h13v16H6a2 2 0 0 0-2 2zM4 19V5",
  wand: "M4 20 16 8M14 4l1 2 2 1-2 1-1 2-1-2-2-1 2-1zM19 12l.5 1 1 .5-1 .5-.5 1-.5-1-1-.5 1-.5z",
  pulse: "M3 12h4l2-5 4 10 2-5h6",
  user: "M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21a8 8 0 0 1 16 0",
  gear: "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM19 12l2-1-2-4-2 1-2-2V4h-4v2L9 8 7 7l-2 4 2 1v0l-2 1 2 4 2-1 2 2v2h4v-2l2-2 2 1 2-4z",
  chat: "M4 5h16v11H8l-4 4z",
  hide: "M3 3l18 18M10.6 6.1A9 9 0 0 1 21 12a11 11 0 0 1-2.6 3.4M6.2 6.3A11 11 0 0 0 3 12a9 9 0 0 0 12.5 5.6",
  sun: "M12 17a5 5 0 1 0 0-10 5 5 0 0 0 0 10zM12 1v2M12 21v2M4.2 4.2l1.4 1.4M18.4 18.4l1.4 1.4M1 12h2M21 12h2M4.2 19.8l1.4-1.4M18.4 5.6l1.4-1.4",
  moon: "M21 13A9 9 0 1 1 11 3a7 7 0 0 0 10 10z",
  panel: "M3 4h18v16H3zM9 4v16",
  help: "M12 22a10 10 0 1 0 0-20 10 10 0 0 0 0 20zM9.1 9a3 3 0 0 1 5.8 1c0 2-3 3-3 3M12 17h.01",
  close: "M6 6l12 12M18 6 6 18",
} as const;

export type GlyphName = keyof typeof paths;

export function Glyph({ name, size = 16 }: { name: GlyphName; size?: number }) {
  return (
    <svg viewBox="0 0 24 24" width={size} height={size} aria-hidden="true" data-glyph={name} fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
      <path d={paths[name]} />
    </svg>
  );
}
