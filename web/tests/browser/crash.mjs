// The pages' crash reporting in Debian's Chromium: a page built with the
// crash-report endpoint pointing at a loopback sink, the shell's bridge
// stood in. Checks the switch (off: nothing leaves), the scrubber on what the
// real client sends, and the boundary's fallback. Exit code 0 on success.
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { build } from "vite";
import react from "@vitejs/plugin-react";
import { chromium } from "playwright-core";

const web = new URL("../..", import.meta.url).pathname;
const out = mkdtempSync(join(tmpdir(), "quor-crash-"));
const received = [];

const sink = createServer((req, res) => {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    if (req.method === "POST") received.push({ url: req.url, body });
    res.writeHead(200, { "access-control-allow-origin": "*", "content-type": "application/json" }).end("{}");
  });
});
await new Promise((ok) => sink.listen(0, "127.0.0.1", ok));
const endpoint = `http://publickey@127.0.0.1:${sink.address().port}/1`;

await build({
  root: join(web, "tests/browser/crash-fixture"),
  configFile: false,
  logLevel: "warn",
  base: "./",
  plugins: [react()],
  define: { __QUOR_CRASH_REPORT_ENDPOINT__: JSON.stringify(endpoint), __QUOR_PAGES_VERSION__: '"0.8.0-test"' },
  build: { outDir: join(out, "dist"), emptyOutDir: true, target: "es2022" },
});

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
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--no-first-run", "--disable-quic"],
  // Chromium's own temporary profile goes with the rest of this run's files.
  env: { ...process.env, TMPDIR: out },
});

let failures = 0;
const check = (ok, what) => {
  if (!ok) failures++;
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Where a report is expected it is waited for, bounded so that only a hang
// reaches the bound; where none is, the page gets the time a report takes.
const settle = async (expectReport) => {
  if (!expectReport) return sleep(1500);
  for (const end = Date.now() + 60000; Date.now() < end && received.length === 0;) await sleep(50);
  await sleep(500);
};

async function run(settingsAnswer, label, expectReport = false) {
  received.length = 0;
  const context = await browser.newContext();
  await context.addInitScript((answer) => {
    window.__canary = "pick up the kids";
    window.webkit = {
      messageHandlers: {
        ipc: {
          postMessage: async (m) => {
            if (m.cmd !== "get_settings") return { ok: false, error: `Command ${m.cmd} not found` };
            // The page takes the answer in as soon as it is given.
            setTimeout(() => (window.__settingsRead = true));
            return answer;
          },
        },
      },
    };
  }, settingsAnswer);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${base}/index.html`);
  await page.waitForSelector('[data-ready="yes"]', { timeout: 60000 });
  // The switch is known before the page fails.
  await page.waitForFunction(() => window.__settingsRead === true, null, { timeout: 60000 });
  await page.evaluate(() => window.__fail());
  await page.waitForSelector(".crash-fallback", { timeout: 60000 });
  const fallback = await page.$eval(".crash-fallback", (el) => ({ role: el.getAttribute("role"), text: el.textContent }));
  check(fallback.role === "alert", `${label}: fallback has role alert`);
  check(fallback.text === "Something went wrong. Restart this window from the tray menu.", `${label}: fallback text`);
  await settle(expectReport);
  await context.close();
  return received.slice();
}

try {
  const off = await run({ ok: true, value: { crashReports: { enabled: false } } }, "switch off");
  check(off.length === 0, `switch off: nothing reached the sink (${off.length})`);

  const failed = await run({ ok: false, error: "settings unavailable" }, "settings failed");
  check(failed.length === 0, `settings failed: nothing reached the sink (${failed.length})`);

  const on = await run({ ok: true, value: { crashReports: { enabled: true } } }, "switch on", true);
  const events = on.filter((r) => r.url.startsWith("/api/1/envelope/") || r.url.startsWith("/api/1/store/"));
  check(events.length >= 1, `switch on: the render error reached the sink (${events.length})`);
  const all = events.map((e) => e.body).join("\n");
  check(!all.includes("CANARY") && !all.includes("pick up the kids"), "switch on: no canary in what was sent");
  check(all.includes("[redacted transcript]"), "switch on: the error text was replaced");
  check(all.includes("vantor-voice@0.8.0-test"), "switch on: release names the page bundle");
} finally {
  await browser.close();
  server.close();
  sink.close();
  rmSync(out, { recursive: true, force: true });
}
process.exit(failures ? 1 : 0);
