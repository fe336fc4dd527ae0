// The main window's history, dashboard, insights, dictionary and snippets
// sections in Debian's Chromium (headless) with a stand-in bridge holding a
// 5,000-entry history: each renders, the history searches, the share image has
// its pixel size; screenshots are kept, and the history's render and
// per-keystroke times are reported (median).
import { spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";

const web = new URL("../..", import.meta.url).pathname;
const harness = new URL("./sections", import.meta.url).pathname;
const shots = process.env.QUOR_ARTEFACTS ?? join(web, "..", "build", "test-artefacts", "sections");
mkdirSync(shots, { recursive: true });
const out = mkdtempSync(join(tmpdir(), "quor-sections-"));
process.env.XDG_CONFIG_HOME = join(out, "config");
process.env.XDG_CACHE_HOME = join(out, "cache");

const build = spawnSync(join(web, "node_modules/.bin/vite"), ["build", harness, "--logLevel", "warn", "--emptyOutDir", "--outDir", join(out, "dist"), "--base", "./"], {
  cwd: web,
  stdio: "inherit",
});
if (build.status !== 0) process.exit(1);

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const server = createServer((req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^\/+/, "");
  const file = join(out, "dist", path || "index.html");
  if (!file.startsWith(join(out, "dist")) || !existsSync(file)) return res.writeHead(404).end();
  res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const base = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
});

let failures = 0;
const check = (ok, what) => {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failures++;
};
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
  // Scrolling down lays out the rest, page by page.
  const scrolled = await page.evaluate(async () => {
    // Bounded by time, not by a number of scrolls: a loaded machine lays out
    // fewer pages per scroll, and that is no fault of the section.
    const until = performance.now() + 60000;
    while (document.querySelectorAll(".history-row").length < 5000 && performance.now() < until) {
      window.scrollTo(0, document.body.scrollHeight);
      await new Promise((r) => setTimeout(r, 30));
    }
    return document.querySelectorAll(".history-row").length;
  });
  check(scrolled === 5000, `history: all 5,000 rows reached by scrolling (${scrolled})`);
  await page.evaluate(() => window.scrollTo(0, 0));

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

  for (const [section, marker, text] of [
    ["home", ".dashboard", "Recent transcripts"],
    ["insights", ".insights .usage", "Usage patterns"],
    ["dictionary", ".word-cell", "Teach it your words."],
    ["snippets", ".snippet-row", "Say a phrase."],
  ]) {
    await page.evaluate((s) => window.__mount(s), section);
    await page.waitForSelector(marker, { timeout: 5000 });
    check((await page.textContent("section")).includes(text), `${section}: renders`);
    if (section === "dictionary") {
      const words = (await page.locator(".word").allTextContents()).join(",");
      check(words === "Émile,GitHub,Kubernetes,macOS,OpenAI", `dictionary: sorted ignoring accents (${words})`);
    }
    await page.screenshot({ path: join(shots, `${section}.png`) });
  }

  const size = await page.evaluate(() => window.__shareImageSize());
  check(size[0] === 3600 && size[1] === 1890, `share image is 3600 × 1890 (got ${size.join(" × ")})`);
  check(errors.length === 0, `no page errors ${errors.join("; ")}`);

  console.log(`measure history render (5,000 entries) median ${median(renders).toFixed(1)} ms; per keystroke median ${median(keystrokes).toFixed(1)} ms`);
  await context.close();
} finally {
  await browser.close();
  server.close();
  rmSync(out, { recursive: true, force: true });
}
process.exit(failures ? 1 : 0);
