// The overlay window's page (its own entry module, in a folder of its own so
// that its build never meets another build of web/), in Debian's
// Chromium (headless) with a stand-in bridge. Both looks are driven through
// the core's events; each state is checked at the window size the page asks
// for and photographed at that size; the cues are checked in the audio graph
// the page builds; the pill's click and drag, the locked pill's buttons, the
// language switch and the auto-apply switch send what they should.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { axeCheck, checker, settled, startHarness } from "./pageHarness.mjs";

const web = new URL("../..", import.meta.url).pathname;
const shots = process.env.QUOR_ARTEFACTS ?? join(web, "..", "build", "test-artefacts", "overlay-page");
mkdirSync(shots, { recursive: true });
const { base, browser, close } = await startHarness(new URL("./overlay", import.meta.url).pathname, "overlay");
const { check, failed } = checker();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The bridge and an audio context that records the graph built on it.
function installStandIns() {
  window.__sent = [];
  window.__answers = {
    get_overlay_state: { ok: true, value: "idle" },
    get_overlay_recording_locked: { ok: true, value: false },
    toggle_recording: { ok: true, value: true },
    cancel_recording: { ok: true, value: true },
    primary_mouse_button_down: { ok: true, value: true },
    cycle_overlay_language: { ok: true, value: "cs" },
    set_overlay_language: { ok: false, error: "Failed to save settings" },
    set_overlay_post_process_enabled: { ok: true, value: true },
  };
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage: async (m) => {
          window.__sent.push(m);
          const a = window.__answers[m.cmd];
          if (a) return typeof a === "function" ? a(m.args) : a;
          return { ok: true, value: null };
        },
      },
    },
  };
  window.__tones = [];
  const Real = window.AudioContext;
  window.AudioContext = class extends Real {
    createOscillator() {
      const osc = super.createOscillator();
      // Times relative to the envelope's first point, when the tone begins.
      const tone = { type: null, frequency: null, start: null, stop: null, gain: [] };
      window.__tones.push(tone);
      const since = (t) => +(t - (tone.gain[0]?.at ?? t)).toFixed(3);
      const start = osc.start.bind(osc), stop = osc.stop.bind(osc), connect = osc.connect.bind(osc);
      osc.start = (t) => ((tone.type = osc.type), (tone.frequency = osc.frequency.value), (tone.start = since(t)), start(t));
      osc.stop = (t) => ((tone.stop = since(t)), stop(t));
      osc.connect = (node) => {
        if (node.__log) tone.gain = node.__log;
        return connect(node);
      };
      return osc;
    }
    createGain() {
      const g = super.createGain();
      g.__log = [];
      const set = g.gain.setValueAtTime.bind(g.gain), ramp = g.gain.exponentialRampToValueAtTime.bind(g.gain);
      g.gain.setValueAtTime = (v, t) => (g.__log.push({ kind: "set", v, at: t }), set(v, t));
      g.gain.exponentialRampToValueAtTime = (v, t) => (g.__log.push({ kind: "ramp", v, at: t }), ramp(v, t));
      return g;
    }
  };
}

async function openPage(settings) {
  const context = await browser.newContext({ viewport: { width: 480, height: 460 } });
  await context.addInitScript(installStandIns);
  await context.addInitScript((s) => (window.__settings = s), settings);
  await context.addInitScript(() => (window.__answers.get_settings = () => ({ ok: true, value: window.__settings })));
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && !m.text().startsWith("Failed to load resource") && errors.push(m.text()));
  page.on("response", (r) => r.status() >= 400 && !r.url().endsWith("/favicon.ico") && errors.push(`${r.status()} ${r.url()}`));
  await page.goto(`${base}/index.html`);
  await page.waitForSelector('[data-window="overlay"]', { timeout: 60000 });
  const emit = (event, payload = null) => page.evaluate(([e, p]) => window.__QUOR_IPC__.event({ event: e, payload: p }), [event, payload]);
  const sent = () => page.evaluate(() => window.__sent);
  const clearSent = () => page.evaluate(() => (window.__sent = []));
  // The size the page last asked its window for, by either route.
  const lastSize = async () => {
    const all = await sent();
    for (let i = all.length - 1; i >= 0; i--) {
      const m = all[i];
      if (m.cmd === "plugin:window|set_size" || m.cmd === "set_overlay_frame") return [m.args.width, m.args.height];
    }
    return null;
  };
  // Waits for the page to ask for a size, then shows the page at it.
  const sizedAs = async (want, name) => {
    const got = await until(lastSize, (got) => got && got[0] === want[0] && got[1] === want[1]);
    check(got && got[0] === want[0] && got[1] === want[1], `${name}: window ${want.join(" × ")} (asked ${got?.join(" × ")})`);
    await page.setViewportSize({ width: want[0], height: want[1] });
    await settled(page);
    await page.screenshot({ path: join(shots, `${name}.png`), omitBackground: true });
    await axeCheck(page, `overlay: ${name}`, check);
  };
  // Brings the minimal bar out as the user's pointer does: it rests on the
  // bar (its handle), and the core reports it near. A menu that closed under
  // the pointer left it outside the bar, and the browser may tell the page
  // so at any later time (on a crowded machine well after a move away): a
  // pointer on the bar has no leave to come, so the bar stays out.
  const barOut = async () => {
    const handle = await page.locator(".handle").boundingBox();
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await emit("overlay-proximity", { inside: true });
    await page.waitForSelector(".toolbar.open");
  };
  // The meter box the page last handed to the core, beside the box its
  // shown meter element has now (the look's other meter waits hidden).
  const meterBox = async () => {
    const last = (await sent()).filter((m) => m.cmd === "set_overlay_meter").pop();
    const shown = await page.evaluate(() => {
      const r = [...document.querySelectorAll(".meter")].find((m) => m.getClientRects().length)?.getBoundingClientRect();
      return r ? [r.left, r.top, r.width, r.height] : null;
    });
    return last ? { ...last.args, shown } : null;
  };
  // Elements the page makes or removes from now on (texts changing in place
  // are not counted): the pieces a dictation goes through are kept and only
  // shown or hidden, since the engine keeps memory of an animated element
  // laid out and then removed.
  const watchElements = () => page.evaluate(() => {
    window.__elements = [];
    const note = (how) => (n) => n.nodeType === 1 && window.__elements.push(`${how} ${n.tagName.toLowerCase()}.${n.getAttribute("class") ?? ""}`);
    new MutationObserver((ms) => ms.forEach((m) => {
      m.addedNodes.forEach(note("made"));
      m.removedNodes.forEach(note("removed"));
    })).observe(document, { subtree: true, childList: true });
  });
  const elementsChanged = () => page.evaluate(() => window.__elements);
  return { context, page, errors, emit, sent, clearSent, sizedAs, barOut, meterBox, watchElements, elementsChanged };
}

const sameBox = (a, b) => !!a && !!b && a.every((v, i) => Math.abs(v - b[i]) < 0.5);

// Polls `probe` until `ok` holds of its answer, bounded so that only a hang
// reaches the bound; answers the last value.
async function until(probe, ok, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (ok(v) || Date.now() > end) return v;
    await sleep(30);
  }
}

const baseSettings = {
  language: "en",
  languageFavorites: ["en", "cs", "de"],
  overlayAppearance: { barColor: "blue", style: "classic" },
  hotkey: { label: "Right Alt" },
  recordingMode: { enabled: true },
  transcriptPostProcess: { enabled: false },
};

try {
  // ---- classic ----
  {
    const { context, page, errors, emit, sent, clearSent, sizedAs, meterBox, watchElements, elementsChanged } = await openPage(baseSettings);
    await page.waitForSelector(".indicator.idle");
    check((await page.title()) === "Vantor Vuzoz Indicator", "title");
    check((await page.textContent(".indicator .name")) === "Vantor Vuzoz", "classic idle: the name");
    await sizedAs([150, 42], "classic-idle");

    // Click: one toggle; the status line says so while it is pending.
    // The answer is held until the check, which a crowded machine may run late.
    await clearSent();
    await page.evaluate(() => (window.__answers.toggle_recording = () => new Promise((r) => (window.__toggleDone = () => r({ ok: true, value: true })))));
    await page.click(".indicator");
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "toggle_recording"));
    check((await page.textContent(".status")) === "Switching", "classic: Switching while the toggle is pending");
    await page.evaluate(() => { window.__toggleDone(); window.__answers.toggle_recording = { ok: true, value: true }; });

    // Drag: 10 px starts it; the moves the shell reports end in the drop.
    await page.waitForFunction(() => document.querySelector(".status")?.textContent !== "Switching");
    await clearSent();
    const box = await page.locator(".indicator").boundingBox();
    await page.mouse.move(box.x + 20, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + 30, box.y + 20, { steps: 4 });
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "plugin:window|start_dragging"));
    await emit("window://moved", { x: 700, y: 300 });
    await page.evaluate(() => (window.__answers.primary_mouse_button_down = { ok: true, value: false }));
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "finish_overlay_drag"));
    // The click that follows a release runs with the release: once the page
    // has the release, a toggle it made would have been sent.
    await page.evaluate(() => document.addEventListener("mouseup", () => (window.__released = true), { once: true, capture: true }));
    await page.mouse.up();
    await page.waitForFunction(() => window.__released === true);
    // The page asks for the button while it is down, as often as its polls
    // come round before the stand-in's answer changes: once is what counts.
    const drag = (await sent()).map((m) => m.cmd + (m.cmd === "finish_overlay_drag" || m.cmd === "set_overlay_dragging" ? JSON.stringify(m.args) : ""))
      .filter((c) => !c.startsWith("plugin:window|set_size"))
      .filter((c, i, all) => c !== "primary_mouse_button_down" || all[i - 1] !== c);
    check(JSON.stringify(drag) ===
      JSON.stringify(['set_overlay_dragging{"dragging":true}', "plugin:window|start_dragging", "primary_mouse_button_down", 'finish_overlay_drag{"x":700,"y":300}']),
      `classic: drag sent ${drag.join(", ")}`);
    check(!drag.includes("toggle_recording"), "classic: the click after a drag is swallowed");

    await emit("overlay-error", "Transform cannot read this selection");
    await page.waitForSelector(".indicator.flagged");
    check((await page.textContent(".status")) === "Transform cannot read this selection", "classic: the overlay error on the status line");
    await sizedAs([330, 42], "classic-overlay-error");
    // The error shows for 4 s, and the screenshot and the accessibility check
    // above can take longer on a crowded machine: shown again, it is measured
    // at once.
    if (!(await page.$(".indicator.flagged"))) {
      await emit("overlay-error", "Transform cannot read this selection");
      await page.waitForSelector(".indicator.flagged");
    }
    const shown = await page.$eval(".indicator.flagged .status", (s) => ({ width: s.getBoundingClientRect().width, scroll: s.scrollWidth, client: s.clientWidth, pill: s.closest(".indicator").getBoundingClientRect().width }));
    check(shown.pill === 330 && shown.scroll <= shown.client, `classic: the flagged pill is 330 px and its error is not cut (${JSON.stringify(shown)})`);

    await emit("dictation-error", { reason: "mic_resetting", message: "" });
    await page.waitForSelector(".classic-error");
    check((await page.textContent(".classic-error")) === "Microphone is still resetting. Wait a moment before recording again.", "classic: the dictation error's text");
    await sizedAs([280, 64], "classic-dictation-error");

    await emit("overlay-transform-hint", { title: "Hey, select text first!", body: "Highlight the text you want to transform, then press Right Alt" });
    await page.waitForSelector(".card.hint");
    await sizedAs([356, 148], "classic-hint");
    await page.click('.card.hint button[aria-label="Dismiss"]');
    await page.waitForSelector(".classic-error");

    // The cloud-consent card: in place of everything else, 480 × 180.
    await clearSent();
    await emit("overlay-transform-consent-required");
    await page.waitForSelector(".card.consent");
    check((await page.textContent(".card.consent strong")) === "Allow cloud Transform?", "classic consent: the title");
    check((await page.textContent(".card.consent p")) === "Selected text is sent to Vantor’s secure cloud. A Custom Transform also sends its saved instruction. Your post-dictation settings do not change.", "classic consent: the body");
    check((await page.textContent(".card.consent b")) === "Your post-dictation settings do not change.", "classic consent: the bold sentence");
    await sizedAs([480, 180], "classic-consent");
    await page.click('.card.consent button:has-text("Not now")');
    await page.waitForSelector(".card.consent", { state: "detached" });
    check((await sent()).some((m) => m.cmd === "dismiss_transform_cloud_consent"), "classic consent: Not now dismisses in the core");

    await page.setViewportSize({ width: 480, height: 460 });
    await clearSent();
    await emit("overlay-state", "listening");
    await page.waitForSelector('.indicator.listening .meter[aria-label="Listening"]');
    // From here (the error card before has gone) each state is shown.
    await watchElements();
    check((await page.getAttribute(".indicator", "aria-label")) === "Stop dictation", "classic listening: the button's label");
    await sizedAs([68, 30], "classic-listening");
    // The core draws the bars over the box the page keeps for them; the
    // page says where that box is, once it has come to rest.
    const classicMeter = await until(meterBox, (m) => m?.box && sameBox(m.box, m.shown));
    check(classicMeter.look === "classic" && classicMeter.start === "#80C6FF" && classicMeter.end === "#3A98F2",
      `classic meter: seven blue bars (${JSON.stringify(classicMeter)})`);
    check(classicMeter.box[2] === 46 && classicMeter.box[3] === 18, `classic meter: a 46 × 18 box (${classicMeter.box})`);

    await emit("overlay-recording-locked", true);
    await page.waitForSelector(".speaking.classic");
    await sizedAs([200, 56], "classic-listening-locked");
    // The locked pill moves the meter between its buttons: the core hears of the new place.
    const lockedMeter = await until(meterBox, (m) => m?.box && sameBox(m.box, m.shown));
    check(sameBox(lockedMeter.box, lockedMeter.shown) && lockedMeter.box[0] > 0, `classic locked: the meter's new box (${lockedMeter.box})`);
    await clearSent();
    await page.click('button[aria-label="Stop dictation and insert text"]');
    await page.click('button[aria-label="Cancel dictation"]');
    const buttons = (await sent()).map((m) => m.cmd).filter((c) => c.endsWith("_recording"));
    check(JSON.stringify(buttons) === '["confirm_recording","cancel_recording"]', `classic locked: confirm and cancel (${buttons})`);
    check((await page.getAttribute('button[aria-label="Stop dictation and insert text"]', "title")) === "Stop and insert", "classic locked: confirm's title");

    await emit("overlay-state", "transcribing");
    await page.waitForSelector('.speaking.classic .dots[aria-label="Transcribing"]');
    check((await until(meterBox, (m) => m?.box === null))?.box === null, "classic transcribing: the native meter is taken away");
    await sizedAs([200, 56], "classic-transcribing-locked");
    await emit("overlay-recording-locked", false);
    await page.waitForSelector('.indicator.transcribing .dots[aria-label="Transcribing"]');
    check((await page.getAttribute(".indicator", "aria-label")) === "Drag voice indicator", "classic transcribing: the button's label");
    await sizedAs([68, 30], "classic-transcribing");
    await emit("overlay-state", "transforming");
    await page.waitForSelector('.indicator.transforming .dots[aria-label="Transforming"]');
    check((await page.getAttribute(".indicator", "aria-label")) === "Transforming selected text", "classic transforming: the button's label");
    await emit("overlay-state", "hidden");
    await page.waitForSelector(".indicator.hidden:disabled");
    await sizedAs([150, 42], "classic-hidden");
    await emit("overlay-state", "idle");
    await page.waitForSelector(".indicator.idle .name");
    await emit("overlay-state", "listening");
    await page.waitForSelector(".indicator.listening .meter");
    await emit("overlay-state", "idle");
    await page.waitForSelector(".indicator.idle .name");
    const classicChanged = await elementsChanged();
    check(classicChanged.length === 0, `classic: a dictation's states make and remove no elements (${classicChanged.join(", ")})`);

    // Cues: each preset's tone with its envelope; an unknown preset is soft.
    await emit("overlay-state", "idle");
    await emit("audio-cue", { kind: "start", preset: "chime" });
    await emit("audio-cue", { kind: "stop", preset: "minimal" });
    await emit("audio-cue", { kind: "start", preset: "loud" });
    await page.waitForFunction(() => window.__tones.length === 3);
    const tones = await page.evaluate(() => window.__tones);
    const envelope = JSON.stringify([["set", 0.0001, 0], ["ramp", 0.18, 0.01], ["ramp", 0.0001, 0.12]]);
    for (const [i, type, frequency] of [[0, "triangle", 580], [1, "sine", 280], [2, "sine", 460]]) {
      const t = tones[i];
      const gain = JSON.stringify(t.gain.map((g) => [g.kind, g.v, +(g.at - t.gain[0].at).toFixed(3)]));
      check(t.type === type && t.frequency === frequency && gain === envelope && t.start === 0 && t.stop === 0.14,
        `cue ${i}: ${type} ${frequency} Hz, gain 0.0001 → 0.18 → 0.0001, stop at 0.14 s (got ${JSON.stringify(t)})`);
    }
    check(errors.length === 0, `classic: no page errors ${errors.join("; ")}`);
    await context.close();
  }

  // ---- minimal ----
  {
    const settings = { ...baseSettings, overlayAppearance: { barColor: "#3A98F2", style: "minimal" }, customTransforms: [{ id: "t1", name: "Friendly reply" }] };
    const { context, page, errors, emit, sent, clearSent, sizedAs, barOut, meterBox, watchElements, elementsChanged } = await openPage(settings);
    await page.waitForSelector(".overlay.minimal .handle");
    await sizedAs([340, 460], "minimal-idle");
    await emit("overlay-proximity", { inside: true });
    await page.waitForSelector('.toolbar.open[aria-label="Vuzoz quick actions"]');
    check((await page.textContent(".globe .code")) === "EN", "minimal: the globe shows EN");
    check((await page.getByRole("button", { name: /^Dictation language: English\. Click to switch to the next favourite\. EN$/ }).count()) === 1, "minimal: the globe's label");
    check((await page.getAttribute(".dictate", "title")) === "Dictate (Right Alt)", "minimal: the dictate tip carries the hotkey");
    await settled(page);
    await page.screenshot({ path: join(shots, "minimal-expanded.png"), omitBackground: true });
    await axeCheck(page, "overlay: minimal-expanded", check);

    // The cursor the core reports: pointer capture over the toolbar only.
    const globe = await page.locator(".globe").boundingBox();
    await clearSent();
    await emit("overlay-cursor", { x: globe.x + 5, y: globe.y + 5, inside: true });
    await emit("overlay-cursor", { x: globe.x + 6, y: globe.y + 5, inside: true });
    await emit("overlay-cursor", { x: 5, y: 5, inside: true });
    const capturesSent = async () => (await sent()).filter((m) => m.cmd === "set_overlay_pointer_capture").map((m) => m.args.capture);
    const captures = await until(capturesSent, (c) => c.length >= 2);
    check(JSON.stringify(captures) === "[true,false]", `minimal: capture asked only when it changes (${captures})`);
    await emit("overlay-cursor", { x: globe.x + 5, y: globe.y + 5, inside: true });
    await page.waitForSelector(".globe.hover");

    // The globe cycles through the core; a refused choice goes back.
    await clearSent();
    await page.click(".globe");
    await page.waitForFunction(() => document.querySelector(".globe .code")?.textContent === "CS");
    check(true, "minimal: the globe shows the code the core answered");
    await page.click('button[aria-label="Choose dictation language"]');
    await page.waitForSelector('.menu[aria-label="Dictation language"]');
    const items = await page.locator('.menu[aria-label="Dictation language"] .item').allTextContents();
    check(JSON.stringify(items) === '["English","Czech","German","Add more"]', `minimal: the language menu (${items})`);
    check((await page.getAttribute('.item[aria-checked="true"]', "role")) === "menuitemradio" &&
      (await page.textContent('.item[aria-checked="true"]')) === "Czech", "minimal: the current language is marked");
    await sizedAs([340, 460], "minimal-language-menu");
    await page.evaluate(() => (window.__answers.set_overlay_language = () => new Promise((r) => (window.__refuse = () => r({ ok: false, error: "Failed to save settings" })))));
    await page.click('.item:has-text("German")');
    await page.waitForFunction(() => document.querySelector(".globe .code")?.textContent === "DE");
    check(true, "minimal: a chosen language shows at once");
    await page.evaluate(() => window.__refuse());
    await page.waitForFunction(() => document.querySelector(".globe .code")?.textContent === "CS");
    check(true, "minimal: a refused language goes back");
    await barOut();
    await page.click('button[aria-label="Choose dictation language"]');
    await page.click('.item:has-text("Add more")');
    const languageSent = async () => (await sent()).map((m) => m.cmd + (m.args && m.args.language ? `:${m.args.language}` : ""))
      .filter((c) => /language/.test(c));
    const lang = await until(languageSent, (l) => l.includes("open_language_settings"));
    check(JSON.stringify(lang) === '["cycle_overlay_language","set_overlay_language:de","open_language_settings"]', `minimal: language commands (${lang})`);

    // Auto-apply: the switch in the profile menu.
    await barOut();
    await page.click('button[aria-label="Choose transform profile"]');
    await page.waitForSelector('.menu[aria-label="Transform profiles"]');
    check(await page.isHidden('.menu[aria-label="Dictation language"]'), "minimal: one menu at a time");
    await page.click('[role="menuitemcheckbox"]');
    await page.waitForSelector('[role="menuitemcheckbox"][aria-checked="true"]');
    check((await sent()).some((m) => m.cmd === "set_overlay_post_process_enabled" && m.args.enabled === true), "minimal: auto-apply sent on");
    const roles = await page.locator('.menu[aria-label="Transform profiles"] [role="menuitemradio"]').allTextContents();
    check(JSON.stringify(roles) === '["Refine","Autofix","Prompt engineer","Friendly reply"]', `minimal: the Role list (${roles})`);
    check((await page.textContent('[role="menuitemradio"][aria-checked="true"]')) === "Refine", "minimal: the stored Role is checked");
    check((await page.locator('.menu[aria-label="Transform profiles"] .item').last().textContent()) === "Configure transforms", "minimal: Configure transforms last");
    await sizedAs([340, 460], "minimal-profile-menu");
    await page.mouse.click(5, 5);
    await page.waitForSelector(".menu", { state: "detached" });
    check(true, "minimal: a press outside closes the menu");

    // A Role chosen: sent, the menu closed, the fix button's tip names it.
    await page.evaluate(() => (window.__answers.set_overlay_transform_role = (a) => ({ ok: true, value: a.role })));
    await barOut();
    await page.click('button[aria-label="Choose transform profile"]');
    await page.click('[role="menuitemradio"]:has-text("Friendly reply")');
    await page.waitForSelector(".menu", { state: "detached" });
    check((await sent()).some((m) => m.cmd === "set_overlay_transform_role" && m.args.role === "custom:t1"), "minimal: the chosen Role sent");
    await page.waitForFunction(() => document.querySelector(".fix-button")?.title === "Fix selection (Friendly reply)");
    check(true, "minimal: the fix button's tip names the Role");
    await barOut();
    await page.click('button[aria-label="Choose transform profile"]');
    await page.click('.item:has-text("Configure transforms")');
    await page.waitForSelector(".menu", { state: "detached" });
    check((await sent()).some((m) => m.cmd === "open_transform_settings"), "minimal: Configure transforms opens the section");
    await page.evaluate(() => (window.__answers.transform_selection = () => new Promise((r) => (window.__fixDone = () => r({ ok: true, value: true })))));
    await barOut();
    await page.click(".fix-button");
    await page.waitForSelector(".fix-button.active:disabled");
    check((await sent()).filter((m) => m.cmd === "transform_selection").length === 1, "minimal: Fix selected text asks for a run");
    await page.screenshot({ path: join(shots, "minimal-fix-running.png"), omitBackground: true });
    await axeCheck(page, "overlay: minimal-fix-running", check);
    await page.evaluate(() => window.__fixDone());
    await page.waitForSelector(".fix-button:not(:disabled)");

    await page.setViewportSize({ width: 480, height: 460 });
    await barOut();
    await clearSent();
    await page.click(".dictate");
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "toggle_recording"));
    check(true, "minimal: the dictate button toggles");

    await page.setViewportSize({ width: 480, height: 460 });
    await clearSent();
    await watchElements();
    await emit("overlay-state", "listening");
    await page.waitForSelector(".speaking.minimal .meter");
    const minimalMeter = await until(meterBox, (m) => m?.box && sameBox(m.box, m.shown));
    check(minimalMeter.look === "minimal" && minimalMeter.box[2] === 32 && minimalMeter.start === "#7FBCF7" && minimalMeter.end === "#3A98F2",
      `minimal listening: five bars of the custom colour (${JSON.stringify(minimalMeter)})`);
    check(await page.isHidden(".toolbar"), "minimal listening: the toolbar is away");
    await sizedAs([340, 460], "minimal-listening");
    await emit("overlay-recording-locked", true);
    await page.waitForSelector('.speaking.minimal button[aria-label="Cancel dictation"]');
    await sizedAs([340, 460], "minimal-listening-locked");
    await emit("overlay-state", "transcribing");
    await page.waitForSelector('.speaking.minimal .dots[aria-label="Transcribing"]');
    await sizedAs([340, 460], "minimal-transcribing-locked");
    await emit("overlay-recording-locked", false);
    await emit("overlay-state", "transforming");
    await page.waitForSelector('.transforming:has-text("Transforming selected text")');
    await sizedAs([340, 460], "minimal-transforming");

    await emit("overlay-state", "idle");
    await page.waitForSelector(".overlay.minimal .handle");
    const minimalChanged = await elementsChanged();
    check(minimalChanged.length === 0, `minimal: a dictation's states make and remove no elements (${minimalChanged.join(", ")})`);
    await emit("dictation-error", { reason: "transcription_failed", message: "Transcription failed. Try again." });
    await emit("overlay-error", "No microphone found");
    await page.waitForSelector(".bubble");
    check((await page.locator(".bubble p").allTextContents()).length === 2, "minimal: the bubble holds both errors");
    await sizedAs([340, 460], "minimal-error-bubble");
    // A long error: the window grows once the bubble needs more than 406 px.
    await page.setViewportSize({ width: 480, height: 900 });
    await emit("dictation-error", { reason: "x", message: "A very long error. ".repeat(150) });
    const bubble = await page.waitForFunction(() => {
      const b = document.querySelector(".bubble");
      return b && b.getBoundingClientRect().height > 406 ? Math.ceil(b.getBoundingClientRect().height) : null;
    });
    const h = await bubble.jsonValue();
    await sizedAs([340, h + 54], "minimal-long-error");
    await emit("overlay-transform-hint", { title: "Hey, select text first!", body: "Highlight the text you want to transform, then press Right Alt" });
    await page.waitForSelector(".float .card.hint");
    await sizedAs([356, 460], "minimal-hint");

    // The consent card takes the bar's place and holds the pointer (the
    // cursor, away from every control, had it released).
    // The page answers a cursor report at once: its release is sent by now.
    await emit("overlay-cursor", { x: 5, y: 5, inside: true });
    await clearSent();
    await page.evaluate(() => (window.__answers.allow_transform_cloud_consent = { ok: false, error: "Failed to save settings: read-only" }));
    await emit("overlay-transform-consent-required");
    await page.waitForSelector(".consent-place .card.consent");
    check((await page.$(".card.hint")) === null && (await page.$(".zone")) === null, "minimal consent: the hint and the bar give way");
    await sizedAs([480, 180], "minimal-consent");
    check((await sent()).some((m) => m.cmd === "set_overlay_pointer_capture" && m.args.capture === true), "minimal consent: pointer captured");
    await page.click('.card.consent button:has-text("Allow & transform")');
    await page.waitForSelector('.card.consent [role="alert"]');
    check((await page.textContent('.card.consent [role="alert"]')) === "Couldn’t save cloud consent. Try again.", "minimal consent: a failed save's text");
    await sizedAs([480, 180], "minimal-consent-error");
    await page.evaluate(() => (window.__answers.allow_transform_cloud_consent = () => new Promise((r) => (window.__allowDone = () => r({ ok: true, value: true })))));
    await page.click('.card.consent button:has-text("Allow & transform")');
    await page.waitForSelector('.card.consent button:has-text("Allowing…"):disabled');
    check(await page.isDisabled('.card.consent button:has-text("Not now")'), "minimal consent: both buttons disabled while saving");
    await page.evaluate(() => window.__allowDone());
    await page.waitForSelector(".card.consent", { state: "detached" });
    check(true, "minimal consent: closed once stored");
    await page.waitForSelector(".overlay.minimal .handle");
    check((await sent()).some((m) => m.cmd === "set_overlay_pointer_capture" && m.args.capture === false), "minimal consent: pointer released");
    check(errors.length === 0, `minimal: no page errors ${errors.join("; ")}`);
    await context.close();
  }
} finally {
  await close();
}
process.exit(failed() ? 1 : 0);
