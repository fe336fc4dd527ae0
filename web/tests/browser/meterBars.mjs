// The level meter's bars as painted on its canvas, read in the page. The
// page tests pass the function to the browser; the desktop tests read this
// file and call it in the application's own window.
// The painted runs along the canvas's middle row, each bar's height summed
// from the alpha of its centre column.
export function meterBars(selector) {
  const c = document.querySelector(selector);
  if (!c) return null;
  const { width, height } = c;
  const d = c.getContext("2d").getImageData(0, 0, width, height).data;
  const mid = Math.floor(height / 2);
  const dpr = width / c.getBoundingClientRect().width;
  const bars = [];
  let run = null;
  for (let x = 0; x <= width; x++) {
    const on = x < width && d[(mid * width + x) * 4 + 3] > 127;
    if (on && run === null) run = x;
    if (!on && run !== null) {
      const cx = Math.floor((run + x - 1) / 2);
      let alpha = 0;
      for (let y = 0; y < height; y++) alpha += d[(y * width + cx) * 4 + 3];
      bars.push(alpha / 255 / dpr);
      run = null;
    }
  }
  return bars;
}
