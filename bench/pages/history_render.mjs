// The History section with 5,000 entries in Debian's Chromium (headless):
// the first render and each search keystroke, as medians, each against a
// reference measured in the same page and run (the same 5,000 rows put in
// the document as a plain DOM list: check box, time, pills, text and the
// three row buttons, under their day headings; per keystroke, one plain
// lower-cased scan of the 5,000 texts for the typed text and a rewrite of
// the first rows' text, the least any search box over this history has to
// do). Run: node bench/pages/history_render.mjs
// Goals: first render under 100 ms, a keystroke under 16 ms.
import { startHarness } from "../../web/tests/browser/pageHarness.mjs";

const { base, browser, close } = await startHarness(new URL("../../web/tests/browser/sections", import.meta.url).pathname, "bench-history");
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ROUNDS = 7;

try {
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  await context.addInitScript(() => {
    const now = Date.now();
    window.__history = Array.from({ length: 5000 }, (_, i) => ({
      id: `tx-${i}`,
      timestamp: now - i * 7 * 60_000,
      text: i === 2500 ? "the quarterly report is ready for review" : `note ${i}: we should ship the build after lunch`,
      targetAppName: ["Slack", "Code", "XTerm", "firefox"][i % 4],
      model: "small",
      language: "en",
      wordCount: 9,
    }));
    const answers = { get_history: window.__history, get_dictionary: [], get_dictionary_hint_status: { engine: "whisper", applied: true } };
    window.webkit = {
      messageHandlers: { ipc: { postMessage: async (m) => ({ ok: true, value: answers[m.cmd] ?? null }) } },
    };
  });
  const page = await context.newPage();
  await page.goto(`${base}/index.html`);
  await page.waitForFunction(() => typeof window.__mount === "function");

  const renders = [], plain = [];
  for (let k = 0; k < ROUNDS; k++) {
    renders.push(await page.evaluate(async () => {
      const t0 = performance.now();
      window.__mount("history");
      while (document.querySelectorAll(".history-row").length === 0) await new Promise((r) => setTimeout(r, 0));
      void document.body.offsetHeight;
      return performance.now() - t0;
    }));
    plain.push(await page.evaluate(() => {
      const t0 = performance.now();
      const box = document.createElement("div");
      const fmt = new Intl.DateTimeFormat(undefined, { year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "2-digit" });
      const el = (tag, cls, text) => {
        const n = document.createElement(tag);
        if (cls) n.className = cls;
        if (text !== undefined) n.textContent = text;
        return n;
      };
      let day = "", list = null;
      for (const e of window.__history) {
        const d = new Date(e.timestamp).toDateString();
        if (d !== day) {
          day = d;
          box.append(el("h3", "", d));
          list = box.appendChild(el("ul", "history-rows"));
        }
        const row = el("li", "history-row normal");
        const check = el("input");
        check.type = "checkbox";
        const main = el("div", "history-main");
        const meta = main.appendChild(el("div", "meta"));
        meta.append(el("span", "time", fmt.format(e.timestamp)), el("span", "pill", e.model), el("span", "pill", e.language), el("span", "pill", e.targetAppName));
        main.append(el("p", "text", e.text));
        const actions = el("div", "row-actions");
        for (const label of ["Copy to clipboard", "Add to dictionary", "Delete transcript"]) actions.append(el("button", "icon", label));
        row.append(check, main, actions);
        list.append(row);
      }
      document.body.append(box);
      void document.body.offsetHeight;
      const t = performance.now() - t0;
      box.remove();
      return t;
    }));
  }

  await page.waitForTimeout(300);
  const rows = await page.evaluate(() => document.querySelectorAll(".history-row").length);
  const [keys, keyRef] = await page.evaluate(() => {
    const input = document.querySelector("input[aria-label='Search transcript history']");
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    const rows = [...document.querySelectorAll(".history-row")].slice(0, 150);
    const times = [], refs = [];
    let text = "";
    for (const ch of '"quarterly report') {
      text += ch;
      let t0 = performance.now();
      setter.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      void document.body.offsetHeight;
      times.push(performance.now() - t0);
      t0 = performance.now();
      const needle = text.replace(/"/g, "").toLowerCase();
      let hits = 0;
      for (const e of window.__history) if (`${e.text} ${e.targetAppName}`.toLowerCase().includes(needle)) hits++;
      for (const r of rows) r.dataset.bench = `${text} ${hits}`;
      void document.body.offsetHeight;
      refs.push(performance.now() - t0);
    }
    return [times, refs];
  });

  const r = median(renders), p = median(plain), k = median(keys), kr = median(keyRef);
  console.log(`history rows in the document after the first screen: ${rows} of 5,000`);
  console.log(`history first render (5,000 entries): median ${r.toFixed(1)} ms, plain rows ${p.toFixed(1)} ms, ratio ${(r / p).toFixed(2)}; goal 100 ms: ${r < 100 ? "met" : "missed"}`);
  console.log(`history search keystroke: median ${k.toFixed(1)} ms, plain scan ${kr.toFixed(2)} ms, ratio ${(k / Math.max(kr, 0.01)).toFixed(1)}; goal 16 ms: ${k < 16 ? "met" : "missed"}`);
  await context.close();
} finally {
  await close();
}
