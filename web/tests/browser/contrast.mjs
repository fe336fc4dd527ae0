// The contrast of text against what it is drawn on, read in the page. The
// page tests pass the function to the browser; the desktop tests read this
// file and call it in the application's own window.
// Every visible element under the roots that holds text of its own: its
// colour and the colour beneath it, backgrounds composited from the page
// down (opacity included), the text's colour over them. Elements over a
// picture or gradient are left out.
export function contrasts(roots) {
  const probe = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
  const rgba = (css) => {
    probe.clearRect(0, 0, 1, 1);
    probe.fillStyle = "#000";
    probe.fillStyle = css;
    probe.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = probe.getImageData(0, 0, 1, 1).data;
    return [r, g, b, a / 255];
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const hex = (c) => `#${c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, "0")).join("")}`;
  const out = [];
  const seen = new Set();
  for (const root of [roots].flat()) {
    for (const el of document.querySelectorAll(`${root}, ${root} *`)) {
      if (seen.has(el)) continue;
      seen.add(el);
      const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      if (!own || el.closest("[aria-hidden=true], .visually-hidden, .sr-only, svg")) continue;
      const box = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      if (box.width < 2 || box.height < 2 || style.visibility === "hidden" || el.disabled || el.closest("[disabled]")) continue;
      const chain = [];
      for (let n = el; n && n.nodeType === 1; n = n.parentElement) chain.unshift(n);
      let bg = rgba(getComputedStyle(document.documentElement).backgroundColor);
      if (bg[3] < 1) bg = over(bg, rgba(getComputedStyle(document.documentElement).colorScheme === "dark" ? "#121212" : "#ffffff"));
      let alpha = 1;
      let picture = false;
      for (const n of chain) {
        const s = getComputedStyle(n);
        alpha *= Number(s.opacity);
        if (s.backgroundImage !== "none") picture = true;
        const c = rgba(s.backgroundColor);
        if (c[3] > 0) bg = over([c[0], c[1], c[2], c[3] * alpha], bg);
      }
      if (picture) continue;
      const fg = rgba(style.color);
      const text = over([fg[0], fg[1], fg[2], fg[3] * alpha], bg);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.6 && Number(style.fontWeight) >= 700);
      out.push({
        text: el.textContent.trim().slice(0, 40), ratio: Math.round(ratio(text, bg) * 100) / 100, need: large ? 3 : 4.5,
        tag: el.tagName.toLowerCase(), cls: String(el.className), fg: hex(text), bg: hex(bg),
      });
    }
  }
  return out;
}
