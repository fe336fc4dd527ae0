// The onboarding window's page in Debian's Chromium (headless) with a stand-in
// bridge that answers like the core: every step with its texts, the
// auto-advance and automatic requests, the drag control's registration, the
// refused finish and the keyboard reaching every control. Screenshots of each
// screen are kept.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { axeCheck, checker, startHarness } from "./pageHarness.mjs";

const web = new URL("../..", import.meta.url).pathname;
const shots = process.env.QUOR_ARTEFACTS ?? join(web, "..", "build", "test-artefacts", "onboarding");
mkdirSync(shots, { recursive: true });
const { base, browser, close } = await startHarness(new URL("./onboarding", import.meta.url).pathname, "onboarding");
const { check, failed } = checker();

// window.__perm is what "check_permissions" answers; tests change it to play
// the user granting a permission elsewhere.
function bridge({ perm, completed = false, refuseComplete = null, failRequests = false }) {
  return `
    window.__sent = [];
    window.__perm = ${JSON.stringify(perm)};
    window.webkit = { messageHandlers: { ipc: { postMessage: async (m) => {
      window.__sent.push(m);
      const ok = (value = null) => ({ ok: true, value });
      if (m.cmd === "get_onboarding_context") return ok({ completed: ${completed}, permissions: window.__perm });
      if (m.cmd === "check_permissions") return ok({ ...window.__perm });
      if (m.cmd.startsWith("request_")) return ${failRequests ? '{ ok: false, error: "no settings program" }' : "ok()"};
      if (m.cmd === "complete_onboarding") {
        const all = Object.values(window.__perm).every((v) => v === "granted");
        if (!all) return { ok: false, error: "Required permissions are not granted yet." };
        return ${refuseComplete ? `{ ok: false, error: ${JSON.stringify(refuseComplete)} }` : "ok()"};
      }
      return ok();
    } } } };
    window.__event = (event, payload) => window.__QUOR_IPC__.event({ event, payload });`;
}

async function open(options) {
  const context = await browser.newContext({ viewport: { width: 480, height: 640 } });
  await context.addInitScript(bridge(options));
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && !m.text().startsWith("[onboarding]") && errors.push(m.text()));
  await page.goto(`${base}/index.html`);
  await page.waitForSelector('[data-window="onboarding"]');
  return { page, errors, context };
}
const sent = (page, cmd) => page.evaluate((cmd) => window.__sent.filter((m) => m.cmd === cmd).map((m) => m.args), cmd);
const text = (page, sel) => page.textContent(sel);
const step = (page, name) => page.waitForSelector(`[data-step="${name}"]`, { timeout: 60000 });
const G = "granted";

try {
  {
    // The whole walk: microphone by its button, accessibility and input
    // monitoring opened at once and granted elsewhere, then the restart.
    const { page, errors, context } = await open({ perm: { microphone: "not_determined", accessibility: "denied", input_monitoring: "denied" } });
    const welcome = await text(page, "main");
    for (const t of ["Welcome to Vantor Vuzoz", "Three quick permissions, guided one at a time.", "Get Started"])
      check(welcome.includes(t), `welcome: "${t}"`);
    check((await page.$(".progress")) === null && (await page.$(".back")) === null, "welcome: no back button or progress");
    await page.screenshot({ path: join(shots, "welcome.png") });
    await axeCheck(page, "onboarding: welcome", check);

    await page.click("text=Get Started");
    await step(page, "microphone");
    const mic = await text(page, "main");
    for (const t of ["Microphone", "Let Vantor Vuzoz hear you", "Vantor Vuzoz uses the microphone only while you are actively dictating.",
                     "Your sound settings open if no microphone is found.", "Allow Microphone"])
      check(mic.includes(t), `microphone: "${t}"`);
    const dots = await page.$$eval(".progress .dot", (d) => d.map((x) => x.getAttribute("aria-label")));
    check(JSON.stringify(dots) === JSON.stringify(["Microphone: current", "Accessibility: not complete", "Input Monitoring: not complete"]), `microphone: dots ${dots}`);
    check((await page.getAttribute(".progress", "aria-label")) === "Setup progress", "progress is named");
    await page.waitForTimeout(1500);
    check((await sent(page, "request_microphone_permission")).length === 0, "microphone: no request before the click");
    await page.screenshot({ path: join(shots, "microphone.png") });
    await axeCheck(page, "onboarding: microphone", check);
    await page.click("text=Allow Microphone");
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "request_microphone_permission"));
    // The granted screen advances by itself after a moment, which a crowded
    // machine may spend before the check runs: the button is read by an
    // observer the moment the granted text shows.
    await page.evaluate(() => {
      window.__grantedButton = null;
      const look = () => {
        if (window.__grantedButton === null && document.body.innerText.includes("Permission granted."))
          window.__grantedButton = document.querySelector(".main-button")?.textContent ?? "";
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
      window.__perm.microphone = "granted";
    });
    await page.waitForFunction(() => window.__grantedButton !== null);
    check((await page.evaluate(() => window.__grantedButton)) === "Continue", "microphone granted: Continue");
    await page.screenshot({ path: join(shots, "microphone-granted.png") });
    await axeCheck(page, "onboarding: microphone-granted", check);

    await step(page, "accessibility");
    check((await sent(page, "request_accessibility_permission")).length === 1, "accessibility: requested on entering the step");
    const acc = await text(page, "main");
    for (const t of ["Accessibility", "Paste your words anywhere", "Used to place dictated text correctly in whichever app you are using.",
                     "Turn on accessibility for your desktop, then return here.", "Open Accessibility Settings",
                     "Not listed? Drag Vantor Vuzoz into the app list.", "Drag Vantor Vuzoz"])
      check(acc.includes(t), `accessibility: "${t}"`);
    check((await page.getAttribute(".drag-control", "aria-label")) === "Drag Vantor Vuzoz into the app list", "drag control's name");
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "set_onboarding_app_drag_region" && m.args.region));
    const region = (await sent(page, "set_onboarding_app_drag_region")).at(-1).region;
    const box = await page.$eval(".drag-control", (e) => e.getBoundingClientRect().toJSON());
    check(Math.abs(region.x - box.x) < 1 && Math.abs(region.y - box.y) < 1 && Math.abs(region.width - box.width) < 1 &&
          Math.abs(region.height - box.height) < 1, `drag region is the control's rectangle ${JSON.stringify(region)}`);
    await page.screenshot({ path: join(shots, "accessibility.png") });
    await axeCheck(page, "onboarding: accessibility", check);
    await page.evaluate(() => window.__event("onboarding-app-drag-ended", false));
    await page.waitForSelector('[role="alert"]');
    check((await text(page, '[role="alert"]')) === "Drag is unavailable here. Use the settings button instead.", "refused drop: drag error");
    await page.screenshot({ path: join(shots, "accessibility-drag-error.png") });
    await axeCheck(page, "onboarding: accessibility-drag-error", check);
    await page.evaluate(() => window.__event("onboarding-app-drag-ended", true));
    await page.waitForSelector('[role="alert"]', { state: "detached" });
    check(true, "accepted drop clears the drag error");

    // As for the microphone: the granted screen is read the moment it shows.
    await page.evaluate(() => {
      window.__grantedDrag = null;
      const look = () => {
        if (window.__grantedDrag === null && document.querySelector(".granted-ring"))
          window.__grantedDrag = !!document.querySelector(".drag-control");
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true });
      window.__perm.accessibility = "granted";
    });
    await page.waitForFunction(() => window.__grantedDrag !== null);
    check((await page.evaluate(() => window.__grantedDrag)) === false, "granted: the drag control goes away");
    await page.waitForFunction(() => window.__sent.at(-1).cmd !== "set_onboarding_app_drag_region" || window.__sent.some((m) => m.cmd === "set_onboarding_app_drag_region" && m.args.region === null));
    check((await sent(page, "set_onboarding_app_drag_region")).some((a) => a.region === null), "granted: the drag target is removed");
    await page.screenshot({ path: join(shots, "accessibility-granted.png") });
    await axeCheck(page, "onboarding: accessibility-granted", check);

    await step(page, "input_monitoring");
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "request_input_monitoring_permission"));
    const im = await text(page, "main");
    for (const t of ["Input Monitoring", "Use your shortcut in every app", "Lets Vantor Vuzoz notice your dictation shortcut while another app is active.",
                     "Only your configured shortcut is acted on.", "Allow Input Monitoring"])
      check(im.includes(t), `input monitoring: "${t}"`);
    await page.screenshot({ path: join(shots, "input-monitoring.png") });
    await axeCheck(page, "onboarding: input-monitoring", check);
    // Keyboard: Tab reaches the back button, the drag control and the main
    // button; Enter on the drag control only explains that dragging needs the mouse.
    const reached = new Set();
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press("Tab");
      reached.add(await page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent ?? ""));
    }
    for (const name of ["Go to previous step", "Drag Vantor Vuzoz into the app list", "Allow Input Monitoring"])
      check(reached.has(name), `keyboard reaches ${name}`);
    await page.focus(".drag-control");
    await page.keyboard.press("Enter");
    await page.waitForSelector('[role="alert"]');
    check((await text(page, '[role="alert"]')) === "Drag is unavailable here. Use the settings button instead.", "Enter on the drag control shows the drag error");

    await page.evaluate(() => (window.__perm.input_monitoring = "granted"));
    await step(page, "complete");
    const done = await text(page, "main");
    for (const t of ["Setup complete", "You are ready to dictate", "Vantor Vuzoz can now listen, paste, and respond to your shortcut.", "Restart Vantor Vuzoz"])
      check(done.includes(t), `complete: "${t}"`);
    const finalDots = await page.$$eval(".progress .dot", (d) => d.map((x) => x.getAttribute("aria-label")));
    check(finalDots.every((l) => l.endsWith(": complete")), `complete: all dots complete ${finalDots}`);
    await page.screenshot({ path: join(shots, "complete-restart.png") });
    await axeCheck(page, "onboarding: complete-restart", check);
    await page.click("text=Restart Vantor Vuzoz");
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "complete_onboarding"));
    check(JSON.stringify(await sent(page, "complete_onboarding")) === JSON.stringify([{ restart: true }]), "finish asks for the restart");
    check((await text(page, ".main-button")) === "Restarting...", "finishing: Restarting...");
    // Back from the final screen goes to the last permission.
    check(errors.length === 0, `walk: no page errors ${errors.join(" | ")}`);
    await context.close();
  }
  {
    // Everything granted: straight to the end, no restart; a store failure
    // is shown in its own words.
    const { page, context } = await open({ perm: { microphone: G, accessibility: G, input_monitoring: G }, refuseComplete: "Failed to save onboarding state: disk full" });
    await page.click("text=Get Started");
    await step(page, "complete");
    check((await text(page, ".main-button")) === "Start using Vantor Vuzoz", "all granted: Start using Vantor Vuzoz");
    await page.screenshot({ path: join(shots, "complete.png") });
    await axeCheck(page, "onboarding: complete", check);
    await page.click("text=Start using Vantor Vuzoz");
    await page.waitForSelector('[role="alert"]');
    check((await text(page, '[role="alert"]')) === "Failed to save onboarding state: disk full", "refused finish: the store's text");
    check(JSON.stringify(await sent(page, "complete_onboarding")) === JSON.stringify([{ restart: false }]), "finish without a restart");
    await page.screenshot({ path: join(shots, "complete-error.png") });
    await axeCheck(page, "onboarding: complete-error", check);
    await page.click('[aria-label="Go to previous step"]');
    await step(page, "input_monitoring");
    check(true, "back from the final screen to Input Monitoring");
    await context.close();
  }
  {
    // A finished onboarding with the microphone withdrawn before finishing
    // again: the refusal brings the user back to it with the core's words.
    const { page, context } = await open({ perm: { microphone: G, accessibility: G, input_monitoring: G } });
    await page.click("text=Get Started");
    await step(page, "complete");
    await page.evaluate(() => (window.__perm.microphone = "denied"));
    await page.click("text=Start using Vantor Vuzoz");
    await step(page, "microphone");
    await page.waitForSelector('[role="alert"]');
    check((await text(page, '[role="alert"]')) === "Required permissions are not granted yet.", "refused finish: back to the microphone with the core's text");
    await page.screenshot({ path: join(shots, "microphone-refused.png") });
    await axeCheck(page, "onboarding: microphone-refused", check);
    await context.close();
  }
  {
    // Input monitoring withdrawn after a finished onboarding: its step first,
    // a request that cannot open the settings shows the request error.
    const { page, context } = await open({ perm: { microphone: G, accessibility: G, input_monitoring: "denied" }, completed: true, failRequests: true });
    await step(page, "input_monitoring");
    await page.waitForSelector('[role="alert"]');
    check((await text(page, '[role="alert"]')) === "Could not open the settings. Open your desktop's Settings app.", "request failure: request error");
    await page.screenshot({ path: join(shots, "input-monitoring-request-error.png") });
    await axeCheck(page, "onboarding: input-monitoring-request-error", check);
    await page.evaluate(() => (window.__perm.input_monitoring = "granted"));
    await step(page, "complete");
    check((await text(page, ".main-button")) === "Restart Vantor Vuzoz", "withdrawn permission: the restart button");
    await context.close();
  }
} finally {
  await close();
}
process.exit(failed() ? 1 : 0);
