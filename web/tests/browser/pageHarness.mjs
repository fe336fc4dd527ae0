// Builds a page harness folder with Vite, serves the build on 127.0.0.1 and
// starts Debian's Chromium (headless) for the page tests.
import { spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";

const web = new URL("../..", import.meta.url).pathname;
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

// A harness folder's own pages; without one, the product's page entries as
// the application embeds them (the project's build configuration).
export async function startHarness(folder, name) {
  const out = mkdtempSync(join(tmpdir(), `quor-${name}-`));
  process.env.XDG_CONFIG_HOME = join(out, "config");
  process.env.XDG_CACHE_HOME = join(out, "cache");
  // Each build writes a folder of its own, and the page suites run side by
  // side: Vite's lock against a second build of the same project would
  // refuse whichever started second.
  const args = folder ? ["build", folder, "--bypass-lock", "--logLevel", "warn", "--emptyOutDir", "--outDir", join(out, "dist"), "--base", "./"]
    : ["build", "--bypass-lock", "--logLevel", "warn", "--emptyOutDir", "--outDir", join(out, "dist")];
  const build = spawnSync(join(web, "node_modules/.bin/vite"), args, {
    cwd: web,
    stdio: "inherit",
  });
  if (build.status !== 0) {
    rmSync(out, { recursive: true, force: true });
    process.exit(1);
  }
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^\/+/, "");
    const file = join(out, "dist", path || "index.html");
    if (!file.startsWith(join(out, "dist")) || !existsSync(file)) return res.writeHead(404).end();
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  // Chromium's scratch folders go with this run's folder.
  mkdirSync(join(out, "tmp"));
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    env: { ...process.env, TMPDIR: join(out, "tmp") },
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic"],
  });
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    browser,
    async close() {
      await browser.close();
      server.close();
      rmSync(out, { recursive: true, force: true });
    },
  };
}

export function checker() {
  const state = { failures: 0 };
  const check = (ok, what) => {
    console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
    if (!ok) state.failures++;
  };
  return { check, failed: () => state.failures > 0 };
}

// axe-core's checks of the document as it stands (or of one part of it):
// every violation of impact "serious" or "critical" fails, colour contrast
// included. Text in decoration hidden from assistive technology has no
// contrast to keep (as the contrast criterion says of pure decoration); every
// other rule still looks into it. The engine comes from the installed
// package, injected into the page under test.
const axeSource = readFileSync(join(web, "node_modules/axe-core/axe.min.js"), "utf8");
// Resolves once the page's animations and transitions that end have run
// (the endless ones do not count), however slowly a crowded machine runs
// them, and the page has drawn a frame after a change of its size.
export async function settled(page) {
  await page.evaluate(() => Promise.race([
    new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))).then(() =>
      Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {})))),
    new Promise((r) => setTimeout(r, 60000)),
  ]));
}

export async function axeCheck(page, what, check, { include = null } = {}) {
  // Colours are judged once the page's animations have run (a text fading in
  // reads faint).
  await settled(page);
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.addScriptTag({ content: axeSource });
  const found = await page.evaluate(async (include) => {
    const where = include ? [include] : [":root"];
    const rest = await window.axe.run({ include: [where] }, { resultTypes: ["violations"], rules: { "color-contrast": { enabled: false } } });
    const contrast = await window.axe.run({ include: [where], exclude: [["[aria-hidden=true]"]] }, { resultTypes: ["violations"], runOnly: ["color-contrast"] });
    return [...rest.violations, ...contrast.violations]
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 4).map((n) => `${n.target.join(" ")} ${n.html.slice(0, 160)}${n.any[0]?.message ? ` [${n.any[0].message}]` : ""}`).join("; ")}`);
  }, include);
  check(found.length === 0, `${what}: no serious or critical accessibility violation${found.length ? `\n    ${found.join("\n    ")}` : ""}`);
}
