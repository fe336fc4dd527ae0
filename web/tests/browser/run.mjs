// Opens every page of a fresh page build in Debian's Chromium (headless) with
// a stand-in for the shell's bridge that refuses the features' reads, and
// checks the first view each page shows then. Exit code 0 on success.
import { spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";
import { axeCheck } from "./pageHarness.mjs";

const web = new URL("../..", import.meta.url).pathname;
const out = mkdtempSync(join(tmpdir(), "quor-pages-"));
process.env.XDG_CONFIG_HOME = join(out, "config");
process.env.XDG_CACHE_HOME = join(out, "cache");

const build = spawnSync(join(web, "node_modules/.bin/vite"), ["build", "--bypass-lock", "--logLevel", "warn", "--emptyOutDir", "--outDir", join(out, "dist")], {
  cwd: web,
  stdio: "inherit",
});
if (build.status !== 0) process.exit(1);

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };
const server = createServer((req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^\/+/, "");
  const file = join(out, "dist", path || "index.html");
  if (!file.startsWith(join(out, "dist")) || !existsSync(file)) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const base = `http://127.0.0.1:${server.address().port}`;

// Chromium keeps its own scratch folders (org.chromium.Chromium.*) in TMPDIR
// and leaves them behind; they go with this run's folder.
mkdirSync(join(out, "tmp"));
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  env: { ...process.env, TMPDIR: join(out, "tmp") },
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--no-first-run", "--disable-quic"],
});

// Each page checks its own first view.
const featurePages = [
  ["index.html", "main", "Vantor Vuzoz", async (page) => {
    // No account state to read: the splash of the sign-in gate with the
    // refusal and a retry, never the workspace.
    await page.waitForSelector('[data-screen="splash"] [role="alert"]', { timeout: 60000 });
    check((await page.textContent('[role="alert"]')).startsWith("Command get_account_state not found"), "index.html: the failed account read shown");
    check((await page.$(".workspace")) === null, "index.html: no workspace while the account is unknown");
  }],
  // Nothing answers the overlay's reads: it stays hidden until the core shows it.
  ["overlay.html", "overlay", "Vantor Vuzoz Indicator", async (page) => {
    await page.waitForSelector(".indicator", { timeout: 60000 });
    check(await page.isDisabled(".indicator"), "overlay.html: hidden until the core says otherwise");
  }],
  // Nothing pending: the preview panel shows nothing.
  ["transform-preview.html", "transform-preview", "Transform Preview", async (page) => {
    await page.waitForSelector(".preview.empty", { timeout: 60000 });
    check((await page.$(".preview header")) === null, "transform-preview.html: nothing shown without a preview");
  }],
  ["agent-reply.html", "agent-reply", "Agent Reply", async (page) => {
    await page.waitForSelector(".agent-error", { timeout: 60000 });
    check((await page.textContent(".agent-context")) === "Agent Reply", "agent-reply.html: no session shown");
    check((await page.textContent(".agent-error")) === "Unable to load agent session.", "agent-reply.html: refused load shown");
  }],
  ["onboarding.html", "onboarding", "Welcome to Vantor Vuzoz", async (page) => {
    // A refused context load leaves the welcome screen, whose icon is the build's own.
    check((await page.textContent("h1")) === "Welcome to Vantor Vuzoz", "onboarding.html: welcome heading");
    await page.waitForFunction(() => document.querySelector(".app-icon")?.complete);
    check((await page.$eval(".app-icon", (i) => i.naturalWidth)) > 0, "onboarding.html: application icon loads");
  }],
];

let failures = 0;
const check = (ok, what) => {
  if (!ok) {
    failures++;
    console.error(`FAIL ${what}`);
  } else {
    console.log(`ok   ${what}`);
  }
};

try {
  for (const [file, label, title, checkPage] of featurePages) {
    const context = await browser.newContext();
    await context.addInitScript(() => {
      window.webkit = {
        messageHandlers: {
          ipc: {
            postMessage: async (m) =>
              m.cmd.startsWith("plugin:event|") ? { ok: true, value: null } : { ok: false, error: `Command ${m.cmd} not found` },
          },
        },
      };
    });
    const page = await context.newPage();
    await page.goto(`${base}/${file}`);
    await page.waitForSelector(`[data-window="${label}"]`, { timeout: 60000 });
    check((await page.title()) === title, `${file}: title "${title}"`);
    await checkPage(page);
    await axeCheck(page, file, check);
    await context.close();
  }
  // The main window's first view in its dark look too, the look chosen as
  // the window stores it.
  {
    const context = await browser.newContext();
    await context.addInitScript(() => {
      localStorage.setItem("quor.uiLook", "draft");
      window.webkit = { messageHandlers: { ipc: { postMessage: async (m) => (m.cmd.startsWith("plugin:event|") ? { ok: true, value: null } : { ok: false, error: `Command ${m.cmd} not found` }) } } };
    });
    const page = await context.newPage();
    await page.goto(`${base}/index.html`);
    await page.waitForSelector('[data-screen="splash"] [role="alert"]', { timeout: 5000 });
    check((await page.evaluate(() => document.documentElement.dataset.look)) === "draft", "index.html: the dark look as stored");
    await axeCheck(page, "index.html (dark look)", check);
    await context.close();
  }
} finally {
  await browser.close();
  server.close();
  rmSync(out, { recursive: true, force: true });
}
process.exit(failures ? 1 : 0);
