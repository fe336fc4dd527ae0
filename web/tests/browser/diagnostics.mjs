// The Diagnostics section and the feedback dialog inside the main window's
// shell page, in Debian's Chromium (headless) with a stand-in bridge: every
// state of the section (loading, failed, each level of the checks, a rejected
// snapshot over a good one), the bundle copy, reloads on the events, and the
// dialog's flows, in the light and the dark look. Each state is checked by
// axe-core and its screenshot kept.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { axeCheck, checker, startHarness } from "./pageHarness.mjs";

const web = new URL("../..", import.meta.url).pathname;
const shots = process.env.QUOR_ARTEFACTS ?? join(web, "..", "build", "test-artefacts", "diagnostics");
mkdirSync(shots, { recursive: true });
const { base, browser, close } = await startHarness(new URL("./diagnostics", import.meta.url).pathname, "diagnostics");
const { check: checkIn, failed } = checker();
// Every state is taken in the light look, then again in the dark one, chosen
// as the user's stored look; the dark run's checks and screenshots say so.
let look = "new";
const check = (ok, what) => checkIn(ok, look === "new" ? what : `dark: ${what}`);
const shotFile = (name) => join(shots, `${name}${look === "new" ? "" : "-dark"}.png`);

const healthy = {
  app_version: "0.8.0-beta.137.1", build: { git_sha: "9f3c2b1a7d6e5f40", git_dirty: false }, os: "linux", os_version: "13",
  permissions: { microphone: "granted", accessibility: "granted", input_monitoring: "granted" },
  model: { phase: "ready", model: "small" }, audio: { input_available: true },
  paste: { last_outcome: "ok", reason_code: null, elapsed_ms: 84, at_ms: 1 }, account: { signed_in: true, keychain_unavailable: false },
};

// window.__diag is the next "get_diagnostics" answer (a string: a refusal);
// window.__hold delays it; window.__feedback answers "submit_feedback".
function bridge({ diag, update = { ok: true, value: null }, hold = false }) {
  return `
    window.__sent = [];
    ${hold ? "window.__hold = new Promise((ok) => (window.__release = ok));" : ""}
    window.__diag = ${JSON.stringify(diag)};
    window.__feedback = { ok: true, value: null };
    window.__copy = { ok: true, value: "{}" };
    window.webkit = { messageHandlers: { ipc: { postMessage: async (m) => {
      window.__sent.push(m);
      const ok = (value = null) => ({ ok: true, value });
      if (m.cmd === "get_account_state") return ok({ signed_in: true, keychain_unavailable: false, sign_in_pending: false });
      if (m.cmd === "get_model_status") return ok({ phase: "ready", model: "small" });
      if (m.cmd === "plugin:app|version") return ok("0.8.0-beta.137.1");
      if (m.cmd === "plugin:updater|check") return ${JSON.stringify(update)};
      if (m.cmd === "get_diagnostics") {
        if (window.__hold) await window.__hold;
        return typeof window.__diag === "string" ? { ok: false, error: window.__diag } : ok(window.__diag);
      }
      if (m.cmd === "copy_diagnostics_bundle") return window.__copy;
      if (m.cmd === "submit_feedback") {
        if (window.__feedbackHold) await window.__feedbackHold;
        return window.__feedback;
      }
      return ok();
    } } } };
    window.__event = (event, payload) => window.__QUOR_IPC__.event({ event, payload });`;
}

async function open(options, hash = "#diagnostics") {
  const context = await browser.newContext({ viewport: { width: 1100, height: 860 } });
  await context.addInitScript(`localStorage.setItem("quor.uiLook", ${JSON.stringify(look)})`);
  await context.addInitScript(bridge(options));
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  await page.goto(`${base}/index.html${hash}`);
  return { page, errors, context };
}
const sent = (page, cmd) => page.evaluate((cmd) => window.__sent.filter((m) => m.cmd === cmd).map((m) => m.args), cmd);
const text = (page, sel) => page.textContent(sel);
const rows = (page) => page.$$eval(".diag-row", (rs) => rs.map((r) => [r.dataset.check, r.dataset.level, r.querySelector(".diag-row-detail").textContent, r.querySelector(".diag-level").getAttribute("aria-label")]));

try {
  for (look of ["new", "draft"]) {
    {
      // Loading, then everything healthy.
      const { page, errors, context } = await open({ diag: healthy, hold: true });
      await page.waitForSelector('[data-state="loading"]');
      check((await text(page, ".diagnostics")) === "Loading diagnostics…", "loading text");
      await page.screenshot({ path: shotFile("loading") });
      await axeCheck(page, "diagnostics: loading", check);
      await page.evaluate(() => { window.__hold = null; window.__release(); });
      await page.waitForSelector('[data-state="loaded"]');
      check((await text(page, ".diag-eyebrow")) === "All systems checked", "healthy: eyebrow");
      check((await text(page, ".diag-summary h2")) === "Everything’s working.", "healthy: headline");
      check((await text(page, ".diag-summary .muted")) === "Mic, model, and paste are all healthy — you’re good to dictate.", "healthy: text");
      check((await text(page, ".diag-env")) === "linux 13 · Vantor Vuzoz 0.8.0-beta.137.1 · 9f3c2b1a", "environment line");
      check((await page.getAttribute(".diag-env", "title")) === "9f3c2b1a7d6e5f40", "full build id on hover");
      check(JSON.stringify(await rows(page)) === JSON.stringify([
        ["permissions", "ok", "Microphone, Accessibility, Input monitoring granted", "Status: OK"],
        ["model", "ok", "Ready (small)", "Status: OK"],
        ["audio", "ok", "Input device available", "Status: OK"],
        ["paste", "ok", "Last paste OK (84 ms)", "Status: OK"],
        ["updater", "ok", "Up to date", "Status: OK"],
      ]), `healthy rows ${JSON.stringify(await rows(page))}`);
      for (const t of ["Health status", "Diagnostic bundle", "Copy a redacted snapshot of the health status above to share with support.",
                       "Copy redacted bundle", "Redacted — no dictation text or audio is included."])
        check((await text(page, ".diagnostics")).includes(t), `section: "${t}"`);
      check((await page.$$(".diag-help")).length === 0, "healthy: no help links");
      await page.screenshot({ path: shotFile("healthy") });
      await axeCheck(page, "diagnostics: healthy", check);

      // The bundle: copied with a notice, a failure with its text.
      await page.click("text=Copy redacted bundle");
      await page.waitForSelector("text=Redacted diagnostics copied to clipboard.");
      check((await sent(page, "copy_diagnostics_bundle")).length === 1, "copy asks the core once");
      await page.screenshot({ path: shotFile("copied") });
      await axeCheck(page, "diagnostics: copied", check);
      await page.evaluate(() => (window.__copy = { ok: false, error: "Failed to copy text to clipboard." }));
      await page.click("text=Copy redacted bundle");
      await page.waitForSelector('.toast >> text=Failed to copy text to clipboard.');
      check(true, "failed copy: error notice");

      // A paste recorded elsewhere: the event updates the row while another section is shown.
      await page.click('[data-nav="history"]');
      const loads = (await sent(page, "get_diagnostics")).length;
      await page.evaluate(() => {
        window.__diag = { ...window.__diag, paste: { last_outcome: "failed", reason_code: "target_lost_focus", elapsed_ms: 1203, at_ms: 2 } };
        window.__event("diagnostics-updated", null);
      });
      await page.waitForFunction((n) => window.__sent.filter((m) => m.cmd === "get_diagnostics").length > n, loads);
      await page.click('[data-nav="diagnostics"]');
      await page.waitForSelector('[data-check="paste"][data-level="error"]');
      check((await text(page, '[data-check="paste"] .diag-row-detail')) === "Last paste failed (target_lost_focus) after 1203 ms", "event reloads: failed paste");
      check((await page.getAttribute('[data-check="paste"] .diag-help', "target")) === "_blank", "help link opens a new window");
      check((await page.getAttribute('[data-check="paste"] .diag-help', "href")).endsWith("#paste-or-clipboard-restore-problems"), "help link anchor");
      check((await text(page, '[data-check="paste"] .diag-help')) === "Paste/clipboard troubleshooting", "help link text");
      check((await text(page, ".diag-eyebrow")) === "1 issue to fix" && (await text(page, ".diag-summary .muted")) === "1 thing is stopping dictation from working smoothly.", "one error: summary");

      // A rejected snapshot keeps the last good one under the error.
      await page.evaluate(() => (window.__diag = { ...window.__diag, account: { signed_in: true } }));
      await page.click("text=Refresh");
      await page.waitForSelector('.diagnostics > [role="alert"]');
      check((await text(page, '.diagnostics > [role="alert"]')) === "Diagnostics data was incomplete.", "incomplete snapshot: error");
      check((await page.$$(".diag-row")).length === 5, "incomplete snapshot: earlier rows kept");
      await page.screenshot({ path: shotFile("incomplete-over-snapshot") });
      await axeCheck(page, "diagnostics: incomplete-over-snapshot", check);
      // Refreshing: the button's label while a load runs.
      await page.evaluate(() => { window.__hold = new Promise((ok) => (window.__release = ok)); window.__diag = { ...window.__diag, account: { signed_in: true, keychain_unavailable: false } }; });
      await page.click("text=Refresh");
      await page.waitForSelector("button.diag-refresh:disabled");
      check((await text(page, "button.diag-refresh")).endsWith("Refreshing…"), "refreshing label");
      await page.screenshot({ path: shotFile("refreshing") });
      await axeCheck(page, "diagnostics: refreshing", check);
      await page.evaluate(() => window.__release());
      await page.waitForSelector("button.diag-refresh:not(:disabled)");
      check(errors.filter((e) => !e.includes("Failed to copy")).length === 0, `no page errors ${errors.join(" | ")}`);
      await context.close();
    }
    {
      // Problems and warnings together, an update on the feed among them.
      const diag = {
        ...healthy, os_version: null, build: { git_sha: "9f3c2b1a7d6e5f40", git_dirty: true },
        permissions: { microphone: "denied", accessibility: "not_determined", input_monitoring: "granted" },
        model: { phase: "downloading", model: "large-v3-turbo", downloaded_bytes: 1, total_bytes: 2, bytes_per_sec: null, eta_seconds: null },
        audio: { input_available: false }, paste: { last_outcome: "slow", reason_code: null, elapsed_ms: 912, at_ms: 1 },
      };
      const { page, context } = await open({ diag, update: { ok: true, value: { version: "0.9.0", notes: "" } } });
      await page.waitForSelector('[data-state="loaded"]');
      await page.waitForSelector('[data-check="updater"][data-level="warning"]');
      check(JSON.stringify(await rows(page)) === JSON.stringify([
        ["permissions", "error", "Microphone denied", "Status: Problem"],
        ["model", "warning", "downloading (large-v3-turbo)", "Status: Attention"],
        ["audio", "error", "No input device available", "Status: Problem"],
        ["paste", "warning", "Last paste slow (912 ms)", "Status: Attention"],
        ["updater", "warning", "Update available (0.9.0)", "Status: Attention"],
      ]), `problem rows ${JSON.stringify(await rows(page))}`);
      check((await text(page, ".diag-eyebrow")) === "2 issues to fix" && (await text(page, ".diag-summary .muted")) === "2 problems and 3 items need a look.", "errors and warnings: summary");
      check((await text(page, ".diag-env")) === "linux · Vantor Vuzoz 0.8.0-beta.137.1 · 9f3c2b1a-dirty", "environment line without a version, dirty");
      const links = await page.$$eval(".diag-help", (ls) => ls.map((l) => l.textContent));
      check(JSON.stringify(links) === JSON.stringify(["No audio/transcription", "No audio/transcription", "Slow paste checklist"]), `help links ${links}`);
      await page.screenshot({ path: shotFile("problems"), fullPage: true });
      await axeCheck(page, "diagnostics: problems", check);
      await context.close();
    }
    {
      // Warnings only.
      const diag = { ...healthy, permissions: { microphone: "granted", accessibility: "not_determined", input_monitoring: "granted" }, paste: { last_outcome: "none", reason_code: null, elapsed_ms: null, at_ms: null } };
      const { page, context } = await open({ diag });
      await page.waitForSelector('[data-state="loaded"]');
      check((await text(page, ".diag-eyebrow")) === "1 item to review" && (await text(page, ".diag-summary h2")) === "Mostly healthy.", "warnings: summary");
      check((await text(page, '[data-check="paste"] .diag-row-detail')) === "No paste recorded yet", "no paste yet");
      await page.screenshot({ path: shotFile("warnings") });
      await axeCheck(page, "diagnostics: warnings", check);
      await context.close();
    }
    {
      // A refused load without an earlier snapshot: the error and Try again.
      const { page, context } = await open({ diag: "Command get_diagnostics not found" });
      await page.waitForSelector('[data-state="error"]');
      check((await text(page, '[data-state="error"] [role="alert"]')) === "Command get_diagnostics not found", "refused load: its text");
      await page.screenshot({ path: shotFile("failed") });
      await axeCheck(page, "diagnostics: failed", check);
      await page.evaluate((d) => (window.__diag = d), healthy);
      await page.click("text=Try again");
      await page.waitForSelector('[data-state="loaded"]');
      check(true, "Try again loads");
      await context.close();
    }
    {
      // The feedback dialog over the section behind it.
      const { page, errors, context } = await open({ diag: healthy }, "#history");
      await page.waitForSelector(".workspace");
      await page.click('[data-nav="feedback"]');
      await page.waitForSelector('[data-dialog="feedback"] .feedback-form');
      const dialog = await text(page, '[data-dialog="feedback"]');
      for (const t of ["Send feedback", "Your transcripts and audio are never sent. Only your message and the optional redacted diagnostic bundle are shared.",
                       "Category", "What happened?", "Include diagnostic bundle (redacted — no transcripts or audio)"])
        check(dialog.includes(t), `dialog: "${t}"`);
      const options = await page.$$eval('select[aria-label="Feedback category"] option', (os) => os.map((o) => [o.value, o.textContent]));
      check(JSON.stringify(options) === JSON.stringify([["bug", "Bug"], ["slow_paste", "Slow paste"], ["audio", "Audio"], ["account_billing", "Account/billing"], ["other", "Other"]]), "categories in order");
      check((await page.inputValue('select[aria-label="Feedback category"]')) === "bug", "Bug preselected");
      check((await page.getAttribute("textarea", "placeholder")) === "Describe the issue or share feedback. Don't paste any dictation text you'd like kept private.", "placeholder");
      check(await page.isChecked('.feedback-check input'), "bundle included at first");
      await page.fill("textarea", "    ");
      check(await page.isDisabled('button[type="submit"]'), "blank message: send disabled");
      await page.screenshot({ path: shotFile("feedback-empty") });
      await axeCheck(page, "diagnostics: feedback-empty", check);

      // Refused: the message stays.
      await page.evaluate(() => {
        window.__feedback = { ok: false, error: "You are signed out. Sign in to continue." };
        window.__feedbackHold = new Promise((ok) => (window.__feedbackRelease = ok));
      });
      await page.fill("textarea", "  Paste is slow in my editor ");
      await page.selectOption('select[aria-label="Feedback category"]', "slow_paste");
      await page.uncheck(".feedback-check input");
      await page.click('button[type="submit"]');
      await page.waitForSelector('button[type="submit"][aria-busy="true"]');
      check((await text(page, 'button[type="submit"]')) === "Sending…", "sending label");
      await page.screenshot({ path: shotFile("feedback-sending") });
      await axeCheck(page, "diagnostics: feedback-sending", check);
      await page.evaluate(() => window.__feedbackRelease());
      await page.waitForSelector('.feedback-status [role="alert"]');
      check((await text(page, '.feedback-status [role="alert"]')) === "You are signed out. Sign in to continue.", "refused: the core's text");
      check((await page.inputValue("textarea")) === "  Paste is slow in my editor ", "refused: the message is kept");
      check(JSON.stringify(await sent(page, "submit_feedback")) === JSON.stringify([{ feedback: "Paste is slow in my editor", category: "slow_paste", includeDiagnostics: false }]), "trimmed message, category and option sent");
      await page.screenshot({ path: shotFile("feedback-refused") });
      await axeCheck(page, "diagnostics: feedback-refused", check);

      await page.evaluate(() => { window.__feedback = { ok: true, value: null }; window.__feedbackHold = null; });
      await page.click('button[type="submit"]');
      await page.waitForSelector("text=Thanks — your feedback was sent.");
      check((await page.inputValue("textarea")) === "", "sent: the field is emptied");
      await page.screenshot({ path: shotFile("feedback-sent") });
      await axeCheck(page, "diagnostics: feedback-sent", check);
      await page.fill("textarea", "one more");
      check((await page.$("text=Thanks — your feedback was sent.")) === null, "editing after sent returns to idle");

      // Keyboard: Tab reaches each control of the form.
      await page.focus('select[aria-label="Feedback category"]');
      const reached = [];
      for (let i = 0; i < 3; i++) {
        await page.keyboard.press("Tab");
        reached.push(await page.evaluate(() => document.activeElement?.tagName + ":" + (document.activeElement?.getAttribute("type") ?? "")));
      }
      check(JSON.stringify(reached) === JSON.stringify(["TEXTAREA:", "INPUT:checkbox", "BUTTON:submit"]), `keyboard order ${reached}`);

      // Closing goes back to the section behind; reopening starts afresh.
      await page.click('[aria-label="Close"]');
      check((await page.evaluate(() => location.hash)) === "#history", "closing returns to the section behind");
      await page.click('[data-nav="feedback"]');
      await page.waitForSelector(".feedback-form");
      check((await page.inputValue("textarea")) === "" && (await page.isChecked(".feedback-check input")), "reopened: a fresh form");
      check(errors.length === 0, `dialog: no page errors ${errors.join(" | ")}`);
      await context.close();
    }
  }
} finally {
  await close();
}
process.exit(failed() ? 1 : 0);
