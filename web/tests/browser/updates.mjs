// The update banner and the Updates tab in Debian's Chromium (headless) over
// a driven updater: the offer with its notes and dialog, the download's
// progress held at 99 until finished, the install and restart, a failed
// manual check with its retry, the return to idle, skipping and the switch,
// in the light and the dark look, each state checked by axe-core.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { axeCheck, checker, settled, startHarness } from "./pageHarness.mjs";

const web = new URL("../..", import.meta.url).pathname;
const shots = process.env.QUOR_ARTEFACTS ?? join(web, "..", "build", "test-artefacts", "updates");
mkdirSync(shots, { recursive: true });
const { base, browser, close } = await startHarness(new URL("./updates", import.meta.url).pathname, "updates");
const { check: checkIn, failed } = checker();
// Every state is taken in the light look, then again in the dark one, chosen
// as the user's stored look; the dark run's checks and screenshots say so.
let look = "new";
const check = (ok, what) => checkIn(ok, look === "new" ? what : `dark: ${what}`);
const shotFile = (name) => join(shots, `${name}${look === "new" ? "" : "-dark"}.png`);

const NOTES = "What’s new\n- Faster start\n* Fewer crashes";
async function open(ctl) {
  const context = await browser.newContext({ viewport: { width: 900, height: 600 } });
  await context.addInitScript(`localStorage.setItem("quor.uiLook", ${JSON.stringify(look)})`);
  await context.addInitScript((c) => (window.__ctl = { writes: [], stored: {}, restarts: 0, ...c }), ctl);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${base}/index.html`);
  await page.waitForSelector("[data-setting-id=version]");
  return { context, page, errors };
}
const text = async (page, sel) => ((await page.locator(sel).count()) ? (await page.locator(sel).first().innerText()).trim() : null);
const banner = (page) => text(page, "[data-testid=update-banner]");
const line = (page) => text(page, "[data-setting-id=version] .setting-description");
const tabButton = (page) => page.locator("[data-setting-id=version] .setting-control button");
const until = async (page, fn, what, arg = null) => {
  try {
    await page.waitForFunction(fn, arg, { timeout: 60000 });
    return true;
  } catch {
    check(false, `waited for ${what}`);
    return false;
  }
};

try {
  for (look of ["new", "draft"]) {
    {
      const { context, page, errors } = await open({ answer: { update: { version: "0.9.0", notes: NOTES } } });
      await page.waitForSelector("[data-testid=update-banner]");
      check((await text(page, ".update-title")) === "Vantor Vuzoz 0.9.0 is ready", "banner title names the version");
      check((await text(page, ".update-count")) === "2 changes.", "two note lines, a heading dropped");
      const skip = page.getByRole("button", { name: "Skip version 0.9.0" });
      check((await skip.getAttribute("title")) === "Skip 0.9.0", "skip button tooltip");
      check((await text(page, "[data-setting-id=version] .setting-title")) === "Version 0.8.0-beta.137.1", "tab shows the running version");
      check((await line(page)) === "0.9.0 is available.", "tab line for an offer");
      check((await tabButton(page).innerText()).trim() === "Install 0.9.0", "tab offers the install");
      await page.screenshot({ path: shotFile("available") });
      await axeCheck(page, "updates: available", check);

      await page.getByRole("button", { name: "What’s new" }).click();
      const dialog = page.getByRole("dialog");
      check((await dialog.getAttribute("aria-description")) === "Changes included in this update.", "notes dialog description");
      check((await text(page, ".update-notes-version")) === "Version 0.9.0", "notes dialog version");
      check((await text(page, ".update-notes h2")) === "What’s new", "notes dialog title");
      check((await page.locator(".update-notes li").allInnerTexts()).join("|") === "Faster start|Fewer crashes", "notes listed");
      await page.screenshot({ path: shotFile("notes") });
      await axeCheck(page, "updates: notes", check);
      await page.getByRole("button", { name: "Not now" }).click();
      check((await page.locator(".update-notes").count()) === 0, "Not now closes the dialog");

      await page.locator(".update-actions .primary-button").first().click();
      await until(page, () => typeof window.__ctl.emit === "function", "the download to start");
      await page.evaluate(() => {
        window.__ctl.emit({ event: "Started", contentLength: 200 });
        window.__ctl.emit({ event: "Progress", chunkLength: 100 });
      });
      await until(page, () => document.body.innerText.includes("Downloading… 50%"), "50%");
      check((await page.locator(".update-bar-fill").getAttribute("style")).includes("width: 50%"), "bar at 50%");
      check((await tabButton(page).innerText()).trim() === "Downloading…" && (await tabButton(page).isDisabled()), "tab button busy while downloading");
      await page.screenshot({ path: shotFile("downloading") });
      await axeCheck(page, "updates: downloading", check);
      await page.evaluate(() => window.__ctl.emit({ event: "Progress", chunkLength: 100 }));
      await until(page, () => document.body.innerText.includes("Downloading… 99%"), "99% with every byte in");
      await page.evaluate(() => window.__ctl.emit({ event: "Finished" }));
      await until(page, () => document.body.innerText.includes("Installing update…"), "installing");
      check((await tabButton(page).innerText()).trim() === "Installing…", "tab button while installing");
      await page.evaluate(() => window.__ctl.finish());
      await until(page, () => window.__ctl.restarts === 1, "the restart");
      check(errors.length === 0, `no page errors ${errors.join("; ")}`);
      await context.close();
    }
    {
      const { context, page } = await open({ answer: { error: "could not connect to the update server: refused" } });
      // The check at start has failed and the page has drawn what followed.
      await until(page, () => (window.__ctl.checks ?? 0) >= 1, "the check at start");
      await settled(page);
      check((await banner(page)) === null, "a failed check at start shows nothing");
      check((await line(page)) === "A banner appears when a new version is ready.", "idle tab line");
      await tabButton(page).click();
      await page.waitForSelector(".update-banner.error");
      check((await text(page, ".update-banner .update-title")) === "Update check failed", "error banner title");
      check((await text(page, ".update-banner .update-detail")) === "Could not reach the update server. Check your connection and try again.", "error banner text");
      check((await page.locator("[data-setting-id=version] [role=alert]").count()) === 1, "tab row marked as an alert");
      await page.screenshot({ path: shotFile("error") });
      await axeCheck(page, "updates: error", check);
      await page.evaluate(() => (window.__ctl.answer = { update: null }));
      await page.getByRole("button", { name: "Retry" }).click();
      await until(page, () => document.body.innerText.includes("You're up to date."), "up to date");
      check((await banner(page)) === null, "no banner when up to date");
      await until(page, () => document.body.innerText.includes("A banner appears when a new version is ready."), "back to idle after 3 s");

      await page.evaluate(() => (window.__ctl.answer = { update: { version: "0.9.1" } }));
      await tabButton(page).click();
      await page.waitForSelector(".update-banner.available");
      check((await page.locator(".update-count").count()) === 0, "no count without notes");
      await page.getByRole("button", { name: "Skip version 0.9.1" }).click();
      check((await banner(page)) === null, "skipping hides the banner");
      check(JSON.stringify(await page.evaluate(() => window.__ctl.writes)) === JSON.stringify([["auto_update.skipped_version", "0.9.1"]]), "skip stored");
      const checks = await page.evaluate(() => window.__ctl.checks ?? 0);
      await tabButton(page).click();
      await until(page, (n) => (window.__ctl.checks ?? 0) > n && !document.querySelector("[data-setting-id=version] .setting-control button[aria-busy=true]"), "the check after the skip", checks);
      await page.waitForTimeout(100);
      check((await banner(page)) === null && (await line(page)) === "A banner appears when a new version is ready.", "the skipped version is not offered again");

      const sw = page.getByRole("switch", { name: "Check for updates automatically" });
      check((await sw.getAttribute("aria-checked")) === "true", "automatic checks on by default");
      check((await text(page, "[data-setting-id=auto-update] .setting-title")) === "Check automatically", "switch row title");
      check((await text(page, "[data-setting-id=auto-update] .setting-description")) === "At launch and daily. You choose when to install.", "switch row text");
      await sw.click();
      check((await sw.getAttribute("aria-checked")) === "false", "switch off");
      check(JSON.stringify((await page.evaluate(() => window.__ctl.writes)).at(-1)) === JSON.stringify(["auto_update.enabled", false]), "switch stored");
      await context.close();
    }
  }
} catch (e) {
  check(false, `threw ${e?.stack ?? e}`);
} finally {
  await close();
}
process.exit(failed() ? 1 : 0);
