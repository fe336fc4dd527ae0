// The main window's shell page (as the window will mount it) in Debian's Chromium (headless) with a stand-in
// bridge: the sign-in gate in each of its states, the workspace with its
// sidebar, navigation, dialogs and look switch, the Account section, and the
// keyboard reaching every control. Screenshots of each screen are kept.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { axeCheck, checker, startHarness } from "./pageHarness.mjs";

const web = new URL("../..", import.meta.url).pathname;
const shots = process.env.QUOR_ARTEFACTS ?? join(web, "..", "build", "test-artefacts", "main");
mkdirSync(shots, { recursive: true });
const { base, browser, close } = await startHarness(new URL("./main", import.meta.url).pathname, "main");
const { check, failed } = checker();

const OUT = { signed_in: false, keychain_unavailable: false, sign_in_pending: false };

// The bridge: the account state to answer, every message recorded, events
// delivered through the shell's own sink (window.__event). window.__taken
// counts, per command, the answers the page has taken in: a count is raised
// in a task after the answer, when what the page does with it is done.
function bridge(account, { failSignIn = null } = {}) {
  return `
    window.__sent = [];
    window.__taken = {};
    window.__account = ${JSON.stringify(account)};
    const answer = async (m) => {
      if (m.cmd === "get_account_state") return { ok: true, value: window.__account };
      if (m.cmd === "account_begin_sign_in") return ${failSignIn ? `{ ok: false, error: ${JSON.stringify(failSignIn)} }` : "{ ok: true, value: null }"};
      if (m.cmd === "get_model_status") return { ok: true, value: { phase: "downloading", model: "small", downloaded_bytes: 412, total_bytes: 1000, bytes_per_sec: null, eta_seconds: null } };
      if (m.cmd === "plugin:app|version") return { ok: true, value: "0.8.0-test" };
      if (m.cmd === "get_history") return { ok: true, value: window.__history ?? [] };
      if (m.cmd === "get_dictionary") return { ok: true, value: [{ id: "w1", word: "Kubernetes", createdAt: 1 }] };
      if (m.cmd === "plugin:dialog|message") return { ok: true, value: window.__confirm ?? false };
      if (m.cmd === "set_window_chrome") await new Promise((r) => setTimeout(r, 30));
      return { ok: true, value: null };
    };
    window.webkit = { messageHandlers: { ipc: { postMessage: async (m) => {
      window.__sent.push(m);
      const a = await answer(m);
      setTimeout(() => (window.__taken[m.cmd] = (window.__taken[m.cmd] ?? 0) + 1));
      return a;
    } } } };
    window.__event = (event, payload) => window.__QUOR_IPC__.event({ event, payload });`;
}

async function open(account, options = {}, { width = 1100, height = 720, hash = "" } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  await context.addInitScript(bridge(account, options));
  if (options.look) await context.addInitScript(`localStorage.setItem("quor.dev.uiLook", ${JSON.stringify(options.look)})`);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  await page.goto(`${base}/index.html${hash}`);
  return { page, errors, context };
}
const sent = (page, cmd) => page.evaluate((cmd) => window.__sent.filter((m) => m.cmd === cmd).map((m) => m.args), cmd);
const text = (page, sel) => page.textContent(sel);

try {
  {
    const { page, errors, context } = await open(OUT);
    await page.waitForSelector('[data-screen="gate"]');
    const body = await text(page, '[data-screen="gate"]');
    for (const t of ["Vantor Vuzoz", "Let's get you started", "Write faster in every app using your voice.", "Sign in via browser",
                     "By signing in, you agree to our Terms of Service and Privacy Policy.", "Speak it. Vantor types it.",
                     "Local-first dictation — your words stay on your computer."])
      check(body.includes(t), `gate: "${t}"`);
    await page.screenshot({ path: join(shots, "gate.png") });
    await axeCheck(page, "main: gate", check);
    await page.click("text=Sign in via browser");
    check((await sent(page, "account_begin_sign_in")).length === 1, "gate: sign in asks the core to open the browser");
    await page.evaluate(() => window.__event("account-state-changed", { signed_in: false, keychain_unavailable: false, sign_in_pending: true }));
    await page.waitForSelector("text=Restart sign-in");
    check((await text(page, '[role="status"]')) === "Waiting for your browser… finish signing in there, then come back to this window.", "gate: waiting text");
    await page.screenshot({ path: join(shots, "gate-waiting.png") });
    await axeCheck(page, "main: gate-waiting", check);
    await page.evaluate(() => window.__event("account-sign-in-failed", { message: "" }));
    await page.waitForSelector('[role="alert"]');
    check((await text(page, '[role="alert"]')).startsWith("Sign-in failed. Please try again."), "gate: empty sign-in failure gets the fixed text");
    await page.screenshot({ path: join(shots, "gate-error.png") });
    await axeCheck(page, "main: gate-error", check);
    await page.click('[role="alert"] >> text=Dismiss');
    check((await page.$('[role="alert"]')) === null, "gate: Dismiss clears the error");
    // Signed in: the workspace replaces the gate.
    await page.evaluate(() => window.__event("account-state-changed", { signed_in: true, keychain_unavailable: false, sign_in_pending: false }));
    await page.waitForSelector(".workspace");
    check((await text(page, ".content-header")).includes("Vuzoz workspace"), "workspace after sign-in: dashboard heading");
    check((await text(page, '[data-testid="model-status"]')) === "Downloading 41%", "workspace: download percentage in the header");
    check(errors.length === 0, `gate: no page errors ${errors.join(" | ")}`);
    await context.close();
  }
  {
    // A sign-in that cannot start: the action error on the gate.
    const { page, context } = await open(OUT, { failSignIn: { message: "No browser could be opened." } });
    await page.click("text=Sign in via browser");
    await page.waitForSelector('[role="alert"]');
    check((await text(page, '[role="alert"]')).startsWith("No browser could be opened."), "gate: action error in its own words");
    await context.close();
  }
  {
    const { page, errors, context } = await open({ signed_in: true, keychain_unavailable: false, sign_in_pending: false });
    await page.waitForSelector(".workspace");
    const nav = await page.$$eval(".sidebar .nav-item .label", (els) => els.map((e) => e.textContent));
    check(JSON.stringify(nav) === JSON.stringify(["Dashboard", "Insights", "History", "Snippets", "Dictionary", "Transforms", "Diagnostics", "Account", "Settings", "Send feedback", "Hide Window"]), `sidebar entries ${nav}`);
    check((await text(page, ".sidebar-group")) === "GENERAL", "sidebar group heading");
    await page.screenshot({ path: join(shots, "workspace-light.png") });
    await axeCheck(page, "main: workspace-light", check);
    await page.click('[data-nav="dictionary"]');
    check((await page.evaluate(() => location.hash)) === "#dictionary", "navigation writes the fragment");
    check((await text(page, ".content-header h1")) === "Dictionary", "dictionary header");
    check((await page.getAttribute('[aria-label="About Dictionary vocabulary hints"]', "title")).startsWith("Words and phrases here are passed to Whisper"), "dictionary help tooltip");
    await page.waitForSelector(".section.dictionary >> text=Kubernetes");
    check((await text(page, ".header-right")).startsWith("1 word."), "the dictionary section is mounted, its count in the header");
    // History: the header's clear control only while there are entries.
    await page.click('[data-nav="history"]');
    await page.waitForSelector(".section-body[data-section=history] .section");
    check(!(await text(page, ".header-right")).includes("Clear History"), "no Clear History without entries");
    await page.evaluate(() => {
      window.__history = [{ id: "h1", timestamp: Date.now(), text: "hello there", targetAppName: "XTerm", model: "small", language: "en" }];
      window.__event("history-updated", null);
    });
    await page.click(".header-right >> text=Clear History");
    await page.waitForSelector("#clear-title");
    check((await text(page, "#clear-title")) === "Clear history", "Clear History opens its dialog");
    await page.click(".dialog >> text=Cancel");
    await page.click('[data-nav="dictionary"]');
    await page.evaluate(() => window.__event("main-navigate", "nowhere"));
    await page.evaluate(() => window.__event("main-navigate", "settings"));
    const settingsDialog = '.settings-dialog[role="dialog"][aria-label="Settings"]';
    await page.waitForSelector(settingsDialog);
    check((await text(page, ".content-header h1")) === "Dictionary", "settings dialog opens over the page behind it");
    check((await page.getAttribute(settingsDialog, "aria-description")) === "Configure dictation, shortcuts, indicator, and app preferences.", "settings dialog description");
    await page.screenshot({ path: join(shots, "settings-dialog.png") });
    await axeCheck(page, "main: settings-dialog", check);
    await page.keyboard.press("Escape");
    await page.waitForSelector(settingsDialog, { state: "detached" });
    check((await page.evaluate(() => location.hash)) === "#dictionary", "closing the dialog goes back to the page section");
    // The look switch: chained chrome calls in order.
    await page.click('[aria-label="Dark theme"]');
    await page.click('[aria-label="Light theme"]');
    // Each call of the chain waits for the one before: once the fifth is
    // answered and taken in, a call too many would have been sent.
    await page.waitForFunction(() => (window.__taken.set_window_chrome ?? 0) >= 5);
    const modes = (await sent(page, "set_window_chrome")).map((a) => a.mode);
    check(JSON.stringify(modes) === JSON.stringify(["new", "clear", "draft", "clear", "new"]), `chrome modes in order ${modes}`);
    check((await page.evaluate(() => localStorage.getItem("quor.uiLook"))) === "new", "look stored");
    // Keyboard: Tab reaches every button of the workspace.
    const reached = new Set();
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press("Tab");
      const id = await page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent ?? "");
      reached.add(id.trim());
    }
    for (const name of ["Dashboard", "Account", "Settings", "Send feedback", "Hide Window", "Collapse sidebar", "Light theme", "Dark theme"])
      check([...reached].some((r) => r.includes(name)), `keyboard reaches ${name}`);
    await page.click('[data-nav="hide"]');
    check((await sent(page, "plugin:window|hide")).length === 1, "Hide Window hides the window");
    await page.click('[aria-label="Collapse sidebar"]');
    check((await page.$(".workspace.collapsed")) !== null && !(await page.isVisible(".sidebar .nav-item .label")), "collapsed sidebar hides labels");
    await page.click('[data-nav="account"]');
    await page.waitForSelector(".identity-card");
    await page.screenshot({ path: join(shots, "account-signed-in.png") });
    await axeCheck(page, "main: account-signed-in", check);
    await page.click("text=Sign out");
    await page.waitForFunction(() => (window.__taken["plugin:dialog|message"] ?? 0) >= 1);
    check((await sent(page, "account_sign_out")).length === 0, "Cancel on the confirmation signs nobody out");
    const asked = await sent(page, "plugin:dialog|message");
    check(asked.length === 1 && asked[0].title === "Sign Out" && asked[0].message === "Sign out of your Vantor account? Local dictation, history, and settings stay on this computer.", "sign-out confirmation text");
    await page.evaluate(() => (window.__confirm = true));
    await page.click("text=Sign out");
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "account_sign_out"));
    check(true, "OK on the confirmation signs out");
    check(errors.length === 0, `workspace: no page errors ${errors.join(" | ")}`);
    await context.close();
  }
  {
    // Keyring unavailable while signed out: the workspace with the notice, dark look from the older key, a dialog fragment.
    const { page, context } = await open({ signed_in: false, keychain_unavailable: true, sign_in_pending: false }, { look: "draft" }, { hash: "#feedback" });
    await page.waitForSelector('[data-dialog="feedback"]');
    check((await text(page, "#feedback-desc")) === "Report an issue or share feedback. Transcripts and audio are never sent.", "feedback dialog over home at start");
    check((await page.getAttribute(".main-shell", "data-look")) === "draft", "look taken over from the older key");
    await page.click('[aria-label="Close"]');
    check((await page.evaluate(() => location.hash)) === "#home", "closing the feedback dialog shows home");
    await page.click('[data-nav="account"]');
    await page.waitForSelector('[data-testid="keyring-notice"]');
    check((await text(page, '[data-testid="keyring-notice"]')).includes("Your keyring is locked or unavailable"), "keyring notice");
    check((await text(page, ".account-section")).includes("Sign in with browser"), "account sign-in card");
    await page.screenshot({ path: join(shots, "account-keyring-dark.png") });
    await axeCheck(page, "main: account-keyring-dark", check);
    await context.close();
  }
  {
    // Narrow windows: the sidebar above the content, no collapse.
    const { page, context } = await open({ signed_in: true, keychain_unavailable: false, sign_in_pending: false }, {}, { width: 800 });
    await page.waitForSelector(".workspace");
    check(!(await page.isVisible('[aria-label="Collapse sidebar"]')), "narrow window: no collapse toggle");
    await page.screenshot({ path: join(shots, "workspace-narrow.png") });
    await axeCheck(page, "main: workspace-narrow", check);
    await context.close();
  }
} finally {
  await close();
}
process.exit(failed() ? 1 : 0);
