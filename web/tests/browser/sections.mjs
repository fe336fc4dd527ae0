// The main window's history, dashboard, insights, dictionary and snippets
// sections in Debian's Chromium (headless) with a stand-in bridge holding a
// 5,000-entry history: each renders, the history searches, the share image has
// its pixel size; each state is checked by axe-core in the light and the dark
// look and its screenshot kept, and the history's render and per-keystroke
// times are reported (median).
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { axeCheck, checker, settled, startHarness } from "./pageHarness.mjs";

const web = new URL("../..", import.meta.url).pathname;
const shots = process.env.QUOR_ARTEFACTS ?? join(web, "..", "build", "test-artefacts", "sections");
mkdirSync(shots, { recursive: true });
const { base, browser, close } = await startHarness(new URL("./sections", import.meta.url).pathname, "sections");
const { check, failed } = checker();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  await context.addInitScript(() => {
    const apps = ["Slack", "Code", "XTerm", "firefox", "", "TelegramDesktop"];
    const now = Date.now();
    const history = Array.from({ length: 5000 }, (_, i) => ({
      id: `tx-${i}`,
      timestamp: now - i * 7 * 60_000,
      text: i === 2500 ? "the quarterly report is ready for review" : `note ${i}: we should ship the build after lunch`,
      targetAppName: apps[i % apps.length],
      model: i % 4 ? "small" : "large-v3-turbo",
      language: i % 5 ? "en" : "cs",
      wordCount: 9,
      recordingDurationMs: i % 3 ? 4000 : 0,
      fixCount: i % 2 ? 1 : undefined,
      processingPath: i % 7 ? "local_model" : "local_live",
    }));
    const dictionary = ["GitHub", "OpenAI", "Émile", "Kubernetes", "macOS"].map((word, i) => ({ id: `dw-${i}`, word, createdAt: i }));
    const snippets = [
      { id: "sn-1", trigger: "insert email", body: "ana@example.com", createdAt: 1 },
      { id: "sn-2", trigger: "sign off", body: "Best,\nAna", createdAt: 2 },
    ];
    const answers = {
      get_history: history,
      get_dictionary: dictionary,
      get_dictionary_hint_status: { engine: "whisper", applied: true },
      get_snippets: snippets,
    };
    window.webkit = {
      messageHandlers: {
        ipc: { postMessage: async (m) => (m.cmd in answers ? { ok: true, value: answers[m.cmd] } : { ok: true, value: null }) },
      },
    };
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && !m.text().startsWith("Failed to load resource") && errors.push(m.text()));
  page.on("requestfailed", (r) => errors.push(`request failed ${r.url()}`));
  page.on("response", (r) => r.status() >= 400 && !r.url().endsWith("/favicon.ico") && errors.push(`${r.status()} ${r.url()}`));
  await page.goto(`${base}/index.html`);
  await page.waitForFunction(() => typeof window.__mount === "function");

  // History: first render of 5,000 rows, several times.
  const renders = [];
  for (let k = 0; k < 5; k++) {
    renders.push(
      await page.evaluate(async () => {
        const t0 = performance.now();
        window.__mount("history");
        while (document.querySelectorAll(".history-row").length === 0) await new Promise((r) => setTimeout(r, 0));
        void document.body.offsetHeight;
        return performance.now() - t0;
      }),
    );
  }
  check((await page.textContent(".results-bar span")) === "5000 results", "history: result count");
  await page.screenshot({ path: join(shots, "history.png") });
  await axeCheck(page, "sections: history", check);
  // Scrolling through the whole list shows every row, under its day, while
  // the document holds only the pages near the visible part.
  const scrolled = await page.evaluate(async () => {
    const list = document.querySelector(".section.history");
    let scroller = list.parentElement;
    while (scroller && scroller !== document.body && !(/(auto|scroll)/.test(getComputedStyle(scroller).overflowY) && scroller.scrollHeight > scroller.clientHeight))
      scroller = scroller.parentElement;
    if (!scroller || scroller === document.body) scroller = document.scrollingElement;
    // The next frame, or a second: on a crowded machine this scroll once
    // waited out the entry's whole ten minutes, and a browser that draws no
    // frame must still reach the time bound below (as settled() bounds its
    // frames).
    const frame = () => new Promise((r) => {
      requestAnimationFrame(() => r());
      setTimeout(r, 1000);
    });
    const view = () => (scroller === document.scrollingElement ? { top: 0, bottom: innerHeight } : scroller.getBoundingClientRect());
    // Blank pages still standing in the visible part of the list.
    const blanks = () => {
      const v = view();
      return [...document.querySelectorAll(".history-page[aria-hidden]")].some((p) => {
        const r = p.getBoundingClientRect();
        return r.bottom > v.top && r.top < v.bottom;
      });
    };
    const texts = new Set(), days = [];
    let most = 0, blankSeen = 0;
    // Bounded by time, not by a number of scrolls: a loaded machine lays out
    // more slowly, and that is no fault of the section.
    const until = performance.now() + 240000;
    for (;;) {
      for (let k = 0; k < 200 && blanks(); k++) await frame();
      if (blanks()) blankSeen++;
      const v = view();
      for (const row of document.querySelectorAll(".history-row")) {
        const r = row.getBoundingClientRect();
        if (r.bottom > v.top && r.top < v.bottom) texts.add(row.querySelector(".text").textContent);
      }
      for (const h of document.querySelectorAll(".history-group h3")) if (!days.includes(h.textContent)) days.push(h.textContent);
      most = Math.max(most, document.querySelectorAll(".history-row").length);
      const atEnd = scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1;
      if (atEnd || performance.now() > until) break;
      scroller.scrollTop += scroller.clientHeight * 0.9;
      await frame();
    }
    scroller.scrollTop = 0;
    return { seen: texts.size, most, blankSeen, days };
  });
  check(scrolled.seen === 5000, `history: all 5,000 rows shown by scrolling (${scrolled.seen})`);
  check(scrolled.blankSeen === 0, `history: no blank left on screen after scrolling (${scrolled.blankSeen})`);
  check(scrolled.most <= 150, `history: the document holds a few pages of rows at most (${scrolled.most})`);
  // 5,000 entries 7 minutes apart span 25 days: Today, Yesterday, then dates.
  check(scrolled.days.length >= 25 && scrolled.days[0] === "Today" && scrolled.days[1] === "Yesterday" && /^[A-Z][a-z]+ \d{1,2}, \d{4}$/.test(scrolled.days[2]),
    `history: day groups in order (${scrolled.days.slice(0, 3).join(", ")}… ${scrolled.days.length})`);
  // Selecting the results selects the rows not yet shown too.
  await page.click(".results-bar >> text=Select results");
  check((await page.textContent(".results-bar span")) === "5000 results, 5000 selected", "history: select results takes every result");
  check(await page.$$eval(".history-row input[type=checkbox]", (b) => b.length > 0 && b.every((x) => x.checked)), "history: shown rows selected");
  await page.click(".results-bar >> text=Clear selection");

  const keystrokes = await page.evaluate(() => {
    const input = document.querySelector("input[aria-label='Search transcript history']");
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    const times = [];
    let text = "";
    for (const ch of '"quarterly report') {
      text += ch;
      const t0 = performance.now();
      setter.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      void document.body.offsetHeight;
      times.push(performance.now() - t0);
    }
    return times;
  });
  await page.waitForFunction(() => document.querySelectorAll(".history-row").length === 1);
  check((await page.textContent(".history-group h3")) === "Best matches", "history: search groups best matches");
  check((await page.locator(".history-row mark").allTextContents()).join("|") === "quarterly|report", "history: highlights");
  await page.screenshot({ path: join(shots, "history-search.png") });
  await axeCheck(page, "sections: history-search", check);

  for (const [section, marker, text] of [
    ["home", ".dashboard", "Recent transcripts"],
    ["insights", ".insights .usage", "Usage patterns"],
    ["dictionary", ".word-cell", "Teach it your words."],
    ["snippets", ".snippet-row", "Say a phrase."],
  ]) {
    await page.evaluate((s) => window.__mount(s), section);
    await page.waitForSelector(marker, { timeout: 60000 });
    check((await page.textContent("section")).includes(text), `${section}: renders`);
    if (section === "dictionary") {
      const words = (await page.locator(".word").allTextContents()).join(",");
      check(words === "Émile,GitHub,Kubernetes,macOS,OpenAI", `dictionary: sorted ignoring accents (${words})`);
    }
    await settled(page);
    await page.screenshot({ path: join(shots, `${section}.png`) });
    await axeCheck(page, `sections: ${section}`, check);
  }

  // The dark look, chosen as the user's stored look: each state again.
  await page.evaluate(() => localStorage.setItem("quor.uiLook", "draft"));
  for (const [section, marker] of [["history", ".history-row"], ["home", ".dashboard"], ["insights", ".insights .usage"], ["dictionary", ".word-cell"], ["snippets", ".snippet-row"]]) {
    await page.evaluate((s) => window.__mount(s), section);
    await page.waitForSelector(marker, { timeout: 60000 });
    check((await page.evaluate(() => document.documentElement.dataset.look)) === "draft", `${section}-dark: drawn in the dark look`);
    await settled(page);
    await page.screenshot({ path: join(shots, `${section}-dark.png`) });
    await axeCheck(page, `sections: ${section}-dark`, check);
    if (section !== "history") continue;
    await page.fill("input[aria-label='Search transcript history']", '"quarterly report');
    await page.waitForFunction(() => document.querySelectorAll(".history-row").length === 1, null, { timeout: 60000 });
    await page.screenshot({ path: join(shots, "history-search-dark.png") });
    await axeCheck(page, "sections: history-search-dark", check);
  }

  const size = await page.evaluate(() => window.__shareImageSize());
  check(size[0] === 3600 && size[1] === 1890, `share image is 3600 × 1890 (got ${size.join(" × ")})`);
  check(errors.length === 0, `no page errors ${errors.join("; ")}`);

  console.log(`measure history render (5,000 entries) median ${median(renders).toFixed(1)} ms; per keystroke median ${median(keystrokes).toFixed(1)} ms`);
  await context.close();
} finally {
  await close();
}
process.exit(failed() ? 1 : 0);
