// The Settings dialog in Debian's Chromium (headless) with a stand-in bridge:
// every tab's texts and states, the search, a shortcut captured from real key
// events, autosave, model deletion, the companion tab as this build answers
// and as a build with the companion would. Every state is checked by
// axe-core in the light and the dark look (chosen as the user's stored look,
// in the main window's frame) and its screenshot kept.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { axeCheck, checker, settled, startHarness } from "./pageHarness.mjs";

const web = new URL("../..", import.meta.url).pathname;
const shots = process.env.QUOR_ARTEFACTS ?? join(web, "..", "build", "test-artefacts", "settings");
mkdirSync(shots, { recursive: true });
const { base, browser, close } = await startHarness(new URL("./settings", import.meta.url).pathname, "settings");
const { check, failed } = checker();

const settingsAnswer = {
  model: "small", language: "en", languageFavorites: ["en", "de"], insertionMode: "batch",
  overlayAppearance: { barColor: "gray", style: "classic" },
  audioFeedback: { enabled: true, preset: "soft", presets: ["soft", "chime", "minimal"] },
  transcription: { source: "local_model", cloudAudioConsentAccepted: false },
  transcriptPostProcess: { enabled: true, mode: "local_standard", cloudConsentAccepted: false, cloudRole: "refine" },
  crashReports: { enabled: true },
  hotkey: { keys: ["AltRight"], label: "Right Option" },
  transformHotkey: { keys: ["ControlLeft", "ShiftLeft", "F12"], label: "Left Ctrl + Left Shift + F12" },
  recordingMode: { enabled: true, gesture: "double_tap", keys: ["AltRight"], label: "Right Option" },
};

// The bridge: fixed answers per command, every message recorded.
function bridge(extra) {
  const answers = {
    get_settings: settingsAnswer,
    get_model_status: { phase: "ready", model: "small" },
    get_model_availability: [
      { name: "tiny", installed: false, status: "not_installed", size_bytes: 77691713 },
      { name: "base", installed: true, status: "not_installed", size_bytes: 147951465 },
      { name: "small", installed: true, status: "ready", size_bytes: 488001536 },
    ],
    get_account_state: { signed_in: false, keychain_unavailable: false, sign_in_pending: false },
    is_agent_companion_available: false,
    get_agent_sessions: [],
    get_agent_companion_install_statuses: [],
    ...extra,
  };
  return `
    window.__sent = [];
    window.__sentAt = [];
    const answers = ${JSON.stringify(answers)};
    const label = (keys) => keys.map((k) => ({ MetaLeft: "Left Cmd", AltRight: "Right Option", ControlLeft: "Left Ctrl" })[k] ?? k.replace(/^Key|^Digit/, "")).join(" + ");
    // Per command, the answers the page has taken in: raised in a task after
    // the answer, when what the page does with it is done.
    window.__taken = {};
    const answer = async (m) => {
      if (m.cmd === "set_hotkey" || m.cmd === "set_transform_hotkey") return { ok: true, value: { keys: m.args.keys, label: label(m.args.keys) } };
      if (m.cmd === "install_agent_companion") return { ok: false, error: "Agent Companion is available in the stable build only" };
      if (m.cmd in answers) return { ok: true, value: answers[m.cmd] };
      return { ok: true, value: null };
    };
    window.webkit = { messageHandlers: { ipc: { postMessage: async (m) => {
      window.__sent.push(m);
      window.__sentAt.push(performance.now());
      const a = await answer(m);
      setTimeout(() => (window.__taken[m.cmd] = (window.__taken[m.cmd] ?? 0) + 1));
      return a;
    } } } };`;
}

// The looks by the names of their screenshots.
const LOOKS = [["light", "new"], ["dark", "draft"]];

async function open(scheme, extra = {}) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  await context.addInitScript(bridge(extra));
  await context.addInitScript(`localStorage.setItem("quor.uiLook", ${JSON.stringify(Object.fromEntries(LOOKS)[scheme])})`);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${base}/index.html`);
  await page.waitForSelector(".settings-dialog");
  await page.waitForFunction(() => (window.__taken.get_model_availability ?? 0) >= 1);
  await settled(page);
  return { context, page, errors };
}
const text = (page, sel) => page.locator(sel).first().textContent();
const row = (page, id) => page.locator(`[data-setting-id="${id}"]`);
const sent = (page, cmd) => page.evaluate((c) => window.__sent.filter((m) => m.cmd === c).map((m) => m.args), cmd);
const tab = (page, label) => page.locator("button.rail-item", { hasText: label }).click();
// The state as it stands: its screenshot, and axe-core's check.
async function state(page, name) {
  await settled(page);
  await page.screenshot({ path: join(shots, `${name}.png`) });
  await axeCheck(page, name, check);
}

try {
  // Every tab in both looks, with their texts.
  for (const [scheme] of LOOKS) {
    const { context, page, errors } = await open(scheme);
    const look = await page.evaluate(() => [document.documentElement.dataset.look, getComputedStyle(document.documentElement).colorScheme]);
    check(look.join(" ") === (scheme === "light" ? "new light" : "draft dark"), `${scheme}: the page takes the stored look (${look})`);
    check((await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))) === "Search settings", `${scheme}: the search field has the focus`);
    const rail = await page.locator(".rail-caption, .rail-item").allTextContents();
    check(rail.join("|") === "Dictation|Shortcuts|Output|Look & sound|Integrations|Agent Companion|App|Privacy", `${scheme}: rail ${rail.join("|")}`);
    const tabs = [
      ["Dictation", "dictation", async () => {
        check((await row(page, "processing").innerText()).includes("Audio stays on this computer."), "dictation: local description");
        check((await row(page, "processing").innerText()).includes("Sign in to use cloud processing. Local transcription remains available."), "dictation: signed-out warning");
        check(await page.locator('[role="radio"]', { hasText: "Cloud" }).isDisabled(), "dictation: Cloud disabled while signed out");
        check((await row(page, "model").innerText()).includes("2 of 8 installed. Others download on first use."), "dictation: installed count");
      }],
      ["Shortcuts", "shortcuts", async () => {
        check((await row(page, "hold-hotkey").innerText()).includes("Hold, speak, release. Text is inserted when you let go."), "shortcuts: hold description");
        check((await row(page, "hold-hotkey").locator(".keycaps").getAttribute("aria-label")) === "Alt", "shortcuts: Right Alt cap");
        check((await row(page, "transform-hotkey").innerText()).includes("Rewrites selected text in any app with the Refine transform."), "shortcuts: rewrite names the role");
        check((await page.locator(".setting-row.indented").innerText()).includes("×2"), "shortcuts: double-tap key shown once with ×2");
      }],
      ["Output", "output", async () => {
        check((await row(page, "insert-text").innerText()).includes("The full transcript is pasted once you stop recording."), "output: batch description");
        check((await row(page, "refine").innerText()).includes("Fixes punctuation, spacing, and capitalization on this computer."), "output: local polish");
        check((await row(page, "app-formatting").innerText()).includes("Casual in chat, formal in email, code in editors, plain in terminals."), "output: match the app");
      }],
      ["Look & sound", "appearance", async () => {
        check((await page.locator(".swatches").getAttribute("aria-label")) === "Bar color, Gray", "look: bar colour group name");
        check((await page.locator(".style-card").count()) === 2, "look: two style cards");
      }],
      ["Agent Companion", "agents", async () => {
        await page.waitForSelector("text=Not in this build");
        check((await page.locator(".settings-content").innerText()).includes("Agent Companion is available in the stable build only."), "agents: not in this build");
      }],
      ["Privacy", "privacy", async () => {
        check((await row(page, "cloud-audio-consent").innerText()).includes("Not allowed"), "privacy: audio consent not allowed");
        check((await row(page, "crash-reports").locator('[role="switch"]').getAttribute("aria-checked")) === "true", "privacy: crash switch on");
      }],
    ];
    for (const [label, id, verify] of tabs) {
      await tab(page, label);
      check((await text(page, ".breadcrumb .crumb")) === label, `${scheme}: ${label} breadcrumb`);
      if (scheme === "light") await verify();
      await state(page, `${id}-${scheme}`);
    }
    check(errors.length === 0, `${scheme}: no page errors ${errors.join("; ")}`);
    await context.close();
  }

  // Search, opening a result, autosave and the model's language rule.
  for (const [scheme] of LOOKS) {
    const { context, page, errors } = await open(scheme);
    const said = (ok, what) => check(ok, `${scheme} ${what}`);
    await page.keyboard.type("stream");
    said((await page.locator(".search-results li").innerText()).replace(/\s+/g, " ").startsWith("Insert text Output · As I speak (streaming)"), "search: stream hint");
    said((await text(page, ".breadcrumb .crumb")) === "Search", "search: breadcrumb reads Search");
    await state(page, `search-${scheme}`);
    await page.keyboard.press("Enter");
    await page.waitForSelector('[data-setting-id="insert-text"].highlighted');
    said((await page.evaluate(() => document.activeElement?.dataset.settingId)) === "insert-text", "search: the row has the focus");
    await page.locator(".settings-search input").fill("zzz");
    said((await text(page, ".no-results")) === "No settings match “zzz”.", "search: no match");
    await state(page, `search-no-match-${scheme}`);
    await page.keyboard.press("Escape");
    said((await page.locator(".settings-search input").inputValue()) === "", "search: Escape clears");

    await tab(page, "Dictation");
    await page.getByRole("button", { name: "Spoken language" }).click();
    await page.getByRole("radio", { name: "Czech" }).click();
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "set_settings"));
    const [payload] = await sent(page, "set_settings");
    said(payload.payload.model === "large-v3-turbo" && payload.payload.language === "cs", `language en → cs moves the model (${payload.payload.model})`);
    said(JSON.stringify(payload.payload.languageFavorites) === '["en","de","cs"]', "language joins the favourites");
    said((await page.locator(".model-line").textContent()) === "Initializing Turbo...", "model line follows the change");

    // Delete a downloaded model that is not in use.
    await page.click("button.menu-button[data-label='Model']");
    said((await page.locator(".menu-entry", { hasText: "Tiny" }).innerText()).includes("Download"), "model menu: Tiny to download");
    await page.getByRole("button", { name: "Delete Base model" }).click();
    said((await text(page, ".model-confirm .question")) === "Delete Base (~141.1 MB)?", "model delete asks with the size");
    await state(page, `model-delete-${scheme}`);
    await page.locator(".model-confirm button", { hasText: "Delete" }).click();
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "delete_model"));
    said(JSON.stringify(await sent(page, "delete_model")) === '[{"name":"base"}]', "delete_model called with the id");
    await page.keyboard.press("Escape");

    // A shortcut captured from real key events.
    await tab(page, "Shortcuts");
    await page.getByRole("button", { name: "Change hold to dictate shortcut" }).click();
    said((await row(page, "hold-hotkey").innerText()).includes("Press keys"), "capture: listening");
    await state(page, `capture-listening-${scheme}`);
    await page.keyboard.down("Meta");
    await page.keyboard.down("KeyK");
    await page.keyboard.up("KeyK");
    await page.keyboard.up("Meta");
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "set_hotkey"));
    said(JSON.stringify(await sent(page, "set_hotkey")) === '[{"keys":["MetaLeft","KeyK"]}]', "capture: Super+K sent as the core's tokens");
    await page.waitForSelector("text=Hotkey updated to Left Super + K.");
    said((await row(page, "hold-hotkey").locator(".keycaps").getAttribute("aria-label")) === "Super K", "capture: caps show Super K");
    await page.getByRole("button", { name: "Change hold to dictate shortcut" }).click();
    await page.keyboard.down("Shift");
    await page.keyboard.down("KeyK");
    await page.keyboard.up("KeyK");
    await page.keyboard.up("Shift");
    await page.waitForSelector("text=Letters and digits need a Super, Ctrl, or Alt modifier, e.g. Alt + 1.");
    said((await sent(page, "set_hotkey")).length === 1, "capture: Shift+K refused without a call");
    await state(page, `capture-refused-${scheme}`);

    // The custom colour and the crash switch.
    await tab(page, "Look & sound");
    await page.getByRole("radio", { name: "Custom color" }).click();
    said((await page.locator(".swatches").getAttribute("aria-label")) === "Bar color, Custom #3A98F2", "look: custom colour applied");
    await page.getByLabel("Hex color").fill("f27a3a");
    await state(page, `color-picker-${scheme}`);
    await page.getByLabel("Hex color").blur();
    said((await page.getByLabel("Hex color").inputValue()) === "#F27A3A", "look: hex shown in capitals after leaving");
    await page.waitForFunction(() => window.__sent.filter((m) => m.cmd === "set_settings").some((m) => m.args.payload.overlayBarColor === "#f27a3a"));
    said(true, "look: typed colour saved in lower case");

    await tab(page, "Privacy");
    const before = (await sent(page, "set_settings")).length;
    // Timed in the page, from the click to the save: under the 400 ms other
    // changes wait (their timer cannot fire sooner), however slowly the test
    // drives the page.
    await page.evaluate(() => document.addEventListener("click", () => (window.__clickAt = performance.now()), { capture: true, once: true }));
    await page.getByRole("switch", { name: "Send crash reports" }).click();
    await page.waitForFunction((n) => window.__sent.filter((m) => m.cmd === "set_settings").length > n, before);
    const last = (await sent(page, "set_settings")).at(-1);
    const savedAfter = await page.evaluate(() => {
      const i = window.__sent.map((m) => m.cmd).lastIndexOf("set_settings");
      return window.__sentAt[i] - window.__clickAt;
    });
    said(last.payload.crashReportsEnabled === false && savedAfter < 400, `privacy: crash switch saved at once (${Math.round(savedAfter)} ms)`);
    await page.getByRole("button", { name: "Go to Dictation to allow cloud transcription" }).click();
    await page.waitForSelector('[data-setting-id="processing"].highlighted');
    said((await text(page, ".breadcrumb .crumb")) === "Dictation", "privacy: Go to Dictation opens Processing");
    await state(page, `processing-highlighted-${scheme}`);
    said(errors.length === 0, `flows: no page errors ${errors.join("; ")}`);
    await context.close();
  }

  // Signed in: cloud with its pending consent; the companion tab of a build
  // that has the companion.
  for (const [scheme] of LOOKS) {
    const { context, page, errors } = await open(scheme, {
      get_account_state: { signed_in: true, keychain_unavailable: false, sign_in_pending: false },
      is_agent_companion_available: true,
      get_agent_sessions: [
        { sessionId: "s1", agent: "claude-code", cwd: "/home/ana/app", contextLabel: null, status: "question", enabled: true, waitingForInput: true, summary: null, summaryHtml: null, responsePath: null, updatedAtMs: 1, addRule: null },
        { sessionId: "s2", agent: "aider", cwd: null, contextLabel: "docs", status: "idle", enabled: false, waitingForInput: false, summary: null, summaryHtml: null, responsePath: null, updatedAtMs: 2, addRule: null },
      ],
      get_agent_companion_install_statuses: [
        { agent: "claude-code", label: "Claude Code", installed: false, installedVersion: null, bundledVersion: "1.3.0", needsUpdate: false },
        { agent: "codex", label: "Codex", installed: true, installedVersion: "1.2.0", bundledVersion: "1.3.0", needsUpdate: true },
        { agent: "opencode", label: "OpenCode", installed: true, installedVersion: null, bundledVersion: "1.3.0", needsUpdate: false },
      ],
    });
    await page.getByRole("radio", { name: "Cloud" }).click();
    await page.waitForSelector("text=Allow cloud transcription");
    check((await row(page, "processing").innerText()).includes("Still on this computer until you allow cloud transcription."), `${scheme}: cloud pending description`);
    check((await page.locator(".save-indicator").textContent()) === "", `${scheme}: no save indicator while consent is pending`);
    await state(page, `dictation-cloud-pending-${scheme}`);
    await tab(page, "Agent Companion");
    await page.waitForSelector("text=Companion overlay");
    const content = await page.locator(".settings-content").innerText();
    for (const t of ["Not installed", "Update available", "Installed, version unknown", "/home/ana/app · Question", "docs · Muted", "aider"])
      check(content.includes(t), `${scheme}: companion tab shows "${t}"`);
    await page.waitForFunction(() => [...document.querySelectorAll(".agent-name img")].filter((i) => i.complete && i.naturalWidth > 0).length === 3);
    check(true, `${scheme}: the three plugin rows carry their agent's icon`);
    if (scheme === "light") {
      await page.locator(".setting-row", { hasText: "Claude Code" }).first().getByRole("button", { name: "Install" }).click();
      await page.waitForSelector("text=Agent Companion is available in the stable build only");
      check(JSON.stringify(await sent(page, "install_agent_companion")) === '[{"agent":"claude-code"}]', "companion: install sends the agent id");
      await page.getByRole("button", { name: "Unmute" }).click();
      await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "reenable_agent_companion_session"));
      check(true, "companion: Unmute re-enables the session");
    }
    await state(page, `agents-available-${scheme}`);
    check(errors.length === 0, `${scheme} companion: no page errors ${errors.join("; ")}`);
    await context.close();
  }

  // A desktop whose own key bindings call the application: the tab says what
  // to bind there and offers no capture, which would never see those keys.
  for (const [scheme] of LOOKS) {
    const { context, page, errors } = await open(scheme, { get_settings: { ...settingsAnswer, hotkeySource: "compositor_bindings" } });
    await tab(page, "Shortcuts");
    await page.waitForSelector('[data-setting-id="desktop-bindings"]');
    const content = await page.locator(".settings-content").innerText();
    for (const t of ["vantor-vuzoz --hotkey press", "vantor-vuzoz --hotkey release", "vantor-vuzoz --transform-hotkey press",
      "vantor-vuzoz --transform-hotkey release", "bindsym --release Alt_R exec vantor-vuzoz --hotkey release", "bindr = , Alt_R, exec, vantor-vuzoz --hotkey release"])
      check(content.includes(t), `${scheme} bindings: shows "${t}"`);
    check((await page.getByRole("button", { name: /^Change / }).count()) === 0, `${scheme} bindings: no key capture offered`);
    await state(page, `shortcuts-desktop-bindings-${scheme}`);
    check(errors.length === 0, `${scheme} bindings: no page errors ${errors.join("; ")}`);
    await context.close();
  }
} finally {
  await close();
}
process.exit(failed() ? 1 : 0);
