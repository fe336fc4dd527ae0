// The main window's page as it ships: the built index.html entry (its own
// style sheets, no test styling) in Debian's Chromium (headless) with a
// stand-in bridge holding a full workspace: 300 history entries, words,
// snippets, custom Transforms, an update on offer. Every section and dialog
// in both looks is read for the contrast of its text against what it is
// drawn on and checked by axe-core, its screenshot kept; then the layout at the minimum window size, the sections' own
// rules, the dialogs' focus and Escape, and the drag strips.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { contrasts } from "./contrast.mjs";
import { axeCheck, checker, settled, startHarness } from "./pageHarness.mjs";

const web = new URL("../..", import.meta.url).pathname;
const shots = process.env.QUOR_ARTEFACTS ?? join(web, "..", "build", "test-artefacts", "main-page");
mkdirSync(shots, { recursive: true });
const { base, browser, close } = await startHarness(web, "main-page");
const { check, failed } = checker();

const SIGNED_IN = { signed_in: true, keychain_unavailable: false, sign_in_pending: false };
const now = Date.UTC(2026, 11, 16, 12);
const apps = ["XTerm", "Firefox", "Mousepad", "Thunderbird"];
const history = Array.from({ length: 300 }, (_, i) => ({
  id: `h${i}`, timestamp: now - i * 3_600_000, text: `Entry number ${i} about the weekly planning meeting notes`,
  targetAppName: apps[i % apps.length], model: "small", language: "en", wordCount: 9, recordingDurationMs: 4000, fixCount: i % 3,
}));
const transform = (id, name) => ({
  id, name, instruction: `Rewrite as ${name}`, shortcut: [], shortcut_label: "", review_before_paste: false, origin: "custom",
  created_at: 1, updated_at: 1,
});
const answers = {
  get_account_state: SIGNED_IN,
  get_history: history,
  get_dictionary: [{ id: "w1", word: "Kubernetes", createdAt: 1 }, { id: "w2", word: "Vuzoz", createdAt: 2 }],
  get_dictionary_hint_status: { enabled: true },
  get_snippets: [{ id: "s1", trigger: "insert email", body: "me@example.org", createdAt: 1 }],
  get_model_status: { phase: "ready", model: "small" },
  get_model_availability: [
    { name: "tiny", installed: false, status: "not_installed", size_bytes: 77691713 },
    { name: "base", installed: true, status: "not_installed", size_bytes: 147951465 },
    { name: "small", installed: true, status: "ready", size_bytes: 488001536 },
  ],
  get_settings: {
    model: "small", language: "en", languageFavorites: ["en", "de"], insertionMode: "batch",
    overlayAppearance: { barColor: "gray", style: "classic" },
    transcriptPostProcess: { enabled: true, mode: "local_standard", cloudConsentAccepted: false, cloudRole: "refine" },
    crashReports: { enabled: true },
    hotkey: { keys: ["AltRight"], label: "Right Option" },
    customTransforms: [transform("t1", "Pirate"), transform("t2", "Haiku")],
  },
  get_diagnostics: {
    app_version: "0.8.0", build: { git_sha: "abc1234", git_dirty: false }, os: "linux", os_version: "Debian 12",
    permissions: { microphone: "granted", accessibility: "granted", input_monitoring: "granted" },
    model: { phase: "ready", model: "small" }, audio: { input_available: true },
    paste: { last_outcome: "ok", reason_code: null, elapsed_ms: 40, at_ms: now }, account: { signed_in: true, keychain_unavailable: false },
  },
  get_local_usage_words: 2700,
  is_agent_companion_available: false,
  get_agent_sessions: [],
  get_agent_companion_install_statuses: [],
  "plugin:app|version": "0.8.0",
  "plugin:updater|check": { version: "0.9.0", notes: "- Faster start\n- Fewer crashes" },
  "plugin:store|get": { value: null, exists: false },
};

function bridge(extra) {
  return `
    window.__sent = [];
    window.__answers = ${JSON.stringify({ ...answers, ...extra })};
    // Whole replies (failures too) a test sets while the page runs.
    window.__replies = {};
    window.webkit = { messageHandlers: { ipc: { postMessage: async (m) => {
      window.__sent.push(m);
      if (m.cmd in window.__replies) return window.__replies[m.cmd];
      if (m.cmd in window.__answers) return { ok: true, value: window.__answers[m.cmd] };
      return { ok: true, value: null };
    } } } };
    window.__event = (event, payload) => window.__QUOR_IPC__.event({ event, payload });`;
}

async function open({ look = "new", width = 1180, height = 760, hash = "#home", extra = {}, html, init } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  await context.addInitScript(bridge(extra));
  if (init) await context.addInitScript(init);
  await context.addInitScript(`localStorage.setItem("quor.uiLook", ${JSON.stringify(look)})`);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.message ?? e)));
  if (html) await page.route("**/index.html*", async (route) => route.fulfill({ response: await route.fetch(), body: html((await (await route.fetch()).text())) }));
  await page.goto(`${base}/index.html${hash}`);
  return { page, errors, context };
}

async function readable(page, root, what) {
  // Colours are read once the page's transitions and animations have run (a
  // text fading in reads faint), however slowly a crowded machine runs them.
  await settled(page);
  // A section still fading in reads lighter than it is: its own motions
  // (not the endless ones) end first.
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity), null, { timeout: 10000 }).catch(() => {});
  const all = await page.evaluate(contrasts, root);
  const poor = all.filter((c) => c.ratio < c.need);
  check(all.length > 0 && poor.length === 0,
    `${what}: ${all.length} texts readable${poor.length ? `; poor: ${poor.slice(0, 6).map((p) => `"${p.text}" ${p.tag}.${p.cls} ${p.ratio}`).join(" | ")}` : ""}`);
}

// Tab and Shift+Tab, many times over, never leave a modal dialog.
async function tabsStayIn(page, dialog, what) {
  let outside = 0;
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press(i % 7 === 6 ? "Shift+Tab" : "Tab");
    if (!(await page.evaluate((d) => !!document.activeElement?.closest(d), dialog))) outside++;
  }
  check(outside === 0, `Tab stays inside ${what} (${outside} of 60 outside)`);
}

const SECTIONS = [
  ["home", ".section.dashboard"], ["insights", ".section.insights .usage"], ["history", ".history-row"],
  ["snippets", ".snippet-row"], ["dictionary", ".word-cell"], ["transforms", ".transform-card"],
  ["diagnostics", ".diag-row"], ["account", ".account-section .card"],
];

async function show(page, id, ready) {
  await page.evaluate((id) => (location.hash = id), id);
  await page.waitForSelector(`.section-body[data-section=${id}] ${ready}`, { timeout: 60000 });
}

try {
  for (const look of ["new", "draft"]) {
    const { page, errors, context } = await open({ look });
    await page.waitForSelector(".workspace");
    const scheme = await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme);
    check(scheme === (look === "draft" ? "dark" : "light"), `${look}: the page declares its colour scheme (${scheme})`);
    await page.waitForSelector("[data-testid=update-banner]");
    await readable(page, "[data-testid=update-banner]", `${look}: update banner`);
    for (const [id, ready] of SECTIONS) {
      await show(page, id, ready);
      await readable(page, ".content", `${look}: ${id} section`);
      await page.screenshot({ path: join(shots, `${id}-${look}.png`) });
      await axeCheck(page, `${id}-${look}`, check);
    }
    await page.evaluate(() => (location.hash = "settings"));
    await page.waitForSelector(".settings-dialog");
    await page.waitForSelector(".settings-dialog .menu-button");
    await readable(page, ".settings-dialog", `${look}: Settings dialog`);
    await page.screenshot({ path: join(shots, `settings-${look}.png`) });
    await axeCheck(page, `settings-${look}`, check);
    await page.evaluate(() => (location.hash = "feedback"));
    await page.waitForSelector("[data-dialog=feedback] textarea");
    await page.fill("[data-dialog=feedback] textarea", "The mic cuts out");
    await readable(page, "[data-dialog=feedback]", `${look}: feedback dialog`);
    const typed = await page.$eval("[data-dialog=feedback] textarea", (t) => [getComputedStyle(t).color, getComputedStyle(t).backgroundColor]);
    check(typed[0] !== typed[1] && (look === "new" || typed[1] !== "rgb(255, 255, 255)"), `${look}: feedback text ${typed.join(" on ")}`);
    await page.screenshot({ path: join(shots, `feedback-${look}.png`) });
    await axeCheck(page, `feedback-${look}`, check);
    await page.evaluate(() => (location.hash = "history"));
    await page.click(".content-header >> text=Clear History");
    await page.waitForSelector("#clear-title");
    await readable(page, '[role=dialog][aria-labelledby="clear-title"]', `${look}: Clear history dialog`);
    await page.screenshot({ path: join(shots, `clear-history-${look}.png`) });
    await axeCheck(page, `clear-history-${look}`, check);
    check(errors.length === 0, `${look}: no page errors ${errors.join(" | ")}`);
    await context.close();
  }

  {
    // The minimum window with a long history: the sidebar stays, the content scrolls.
    const { page, context } = await open({ width: 960, height: 620, hash: "#history" });
    await page.waitForSelector(".history-row");
    for (const id of ["history", "home"]) {
      await page.evaluate((id) => (location.hash = id), id);
      await page.waitForSelector(`.section-body[data-section=${id}]`);
      await settled(page);
      const box = await page.$eval('[data-nav="hide"]', (b) => b.getBoundingClientRect().toJSON());
      check(box.top >= 0 && box.bottom <= 620, `960x620 ${id}: Hide Window on screen (${Math.round(box.top)}–${Math.round(box.bottom)})`);
      const doc = await page.evaluate(() => [document.scrollingElement.scrollHeight, innerHeight]);
      check(doc[0] <= doc[1], `960x620 ${id}: the document itself does not scroll (${doc})`);
    }
    await page.evaluate(() => (location.hash = "history"));
    await page.waitForSelector(".history-row");
    const before = await page.$eval('[data-nav="settings"]', (b) => b.getBoundingClientRect().top);
    await page.mouse.move(700, 400);
    await page.mouse.wheel(0, 3000);
    // The wheel's scroll lands in the page's own time.
    await page.waitForFunction(() => document.querySelector(".section-body").scrollTop > 1000, null, { timeout: 60000 }).catch(() => {});
    const moved = await page.$eval(".section-body", (b) => b.scrollTop);
    const after = await page.$eval('[data-nav="settings"]', (b) => b.getBoundingClientRect().top);
    check(moved > 1000 && after === before, `960x620: the content scrolls (${moved}) under a sidebar that stays (${before} → ${after})`);
    await page.screenshot({ path: join(shots, "history-960x620.png") });
    await axeCheck(page, "history-960x620", check);
    await context.close();
  }

  {
    // The sections' own rules, not the shell's.
    const { page, context } = await open({ hash: "#insights" });
    await page.waitForSelector(".insights .usage .bar", { state: "attached" });
    // The bars grow to their width over an animation a crowded machine may run late.
    await page.waitForFunction(() => [...document.querySelectorAll(".insights .usage .bar")].every((e) => e.getBoundingClientRect().width >= 100), null, { timeout: 60000 }).catch(() => {});
    const bars = await page.$$eval(".insights .usage .bar", (els) => els.map((e) => Math.round(e.getBoundingClientRect().width)));
    check(bars.length > 0 && bars.every((w) => w >= 100), `Insights category bars have their width (${bars})`);
    const rising = await page.$$eval(".insights .reveal", (els) => els.slice(0, 3).map((e) => getComputedStyle(e).animationName));
    check(rising.length >= 3 && rising.every((n) => n !== "none"), `Insights sections fade and rise into place (${rising})`);

    await show(page, "dictionary", ".add-card");
    const add = await page.$eval(".dictionary .add-card", (card) => {
      const field = card.querySelector("input").getBoundingClientRect();
      const button = card.querySelector("button").getBoundingClientRect();
      return { field: field.width, rowGap: Math.abs(field.top - button.top), card: card.getBoundingClientRect().width };
    });
    check(add.field > add.card / 2 && add.rowGap < 12, `Dictionary add card: field and button on one row (${JSON.stringify(add)})`);

    const danger = await page.$eval(".main-shell", (s) => getComputedStyle(s).getPropertyValue("--danger").trim());
    const red = await page.evaluate((d) => {
      const el = document.createElement("span");
      el.style.color = d;
      document.body.append(el);
      const c = getComputedStyle(el).color;
      el.remove();
      return c;
    }, danger);
    await show(page, "transforms", ".transform-card");
    const builtIn = await page.$$eval(".transforms .badge", (els) => els.map((e) => [e.textContent.trim(), getComputedStyle(e).color]));
    check(builtIn.length > 0 && builtIn.every(([, c]) => c !== red), `Transforms badges are not error-red (${builtIn.map((b) => b.join(" ")).join(", ")})`);
    check((await page.textContent(".content-header .header-right")).startsWith("2 transforms."), "Transforms header counts the custom Transforms");
    await page.evaluate(() => (location.hash = "settings"));
    await page.click(".settings-dialog button.menu-button[data-label='Model']").catch(() => page.click(".settings-dialog .menu-button"));
    await page.waitForSelector(".settings-dialog .menu-list .badge");
    const badges = await page.$$eval(".settings-dialog .menu-list .badge", (els) => els.map((e) => [e.textContent.trim(), getComputedStyle(e).color]));
    check(badges.length > 0 && badges.every(([, c]) => c !== red), `model menu badges are not error-red (${badges.map((b) => b.join(" ")).join(", ")})`);
    await page.keyboard.press("Escape");
    await page.waitForSelector(".settings-dialog .menu-list", { state: "detached" });
    check(await page.isVisible(".settings-dialog"), "Escape closes the open menu only, not the Settings dialog");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".settings-dialog", { state: "detached" });
    check(true, "a second Escape closes the Settings dialog");

    // The sidebar's Snippets entry carries the scissors.
    check((await page.$('[data-nav="snippets"] svg[data-glyph="scissors"]')) !== null, "Snippets entry has the scissors icon");
    await context.close();
  }

  {
    // Dialogs and the keyboard.
    const { page, context } = await open({ hash: "#feedback" });
    await page.waitForSelector("[data-dialog=feedback] textarea");
    await page.click("[data-dialog=feedback] textarea");
    await page.keyboard.type("The mic ");
    await page.evaluate(() => window.__event("model-status", { phase: "downloading", model: "small", downloaded_bytes: 5, total_bytes: 10, bytes_per_sec: null, eta_seconds: null }));
    // The page has drawn the event's re-render before the typing goes on.
    await settled(page);
    await page.keyboard.type("cuts out");
    const kept = await page.inputValue("[data-dialog=feedback] textarea");
    check(kept === "The mic cuts out", `feedback text survives an event's re-render ("${kept}")`);
    await tabsStayIn(page, "[data-dialog=feedback]", "the feedback dialog");
    await page.keyboard.press("Escape");
    await page.waitForSelector("[data-dialog=feedback]", { state: "detached" });

    await page.evaluate(() => (location.hash = "settings"));
    await page.waitForSelector(".settings-dialog");
    await tabsStayIn(page, ".settings-dialog", "the Settings dialog");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".settings-dialog", { state: "detached" });

    await page.waitForSelector("[data-testid=update-banner]");
    await page.getByRole("button", { name: "What’s new" }).click();
    await page.waitForSelector(".update-notes");
    check(await page.evaluate(() => !!document.activeElement?.closest(".update-notes")), "the release notes take the focus when they open");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".update-notes", { state: "detached" });
    check(await page.isVisible("[data-testid=update-banner]"), "Escape closes the release notes");

    await page.evaluate(() => (location.hash = "history"));
    await page.click(".content-header >> text=Clear History");
    await page.waitForSelector("#clear-title");
    check(await page.evaluate(() => !!document.activeElement?.closest("[aria-labelledby=clear-title]")), "the Clear history dialog takes the focus");
    check(await page.$eval("#clear-title", (t) => !!t.closest(".section")), "the Clear history dialog sits inside a styled section");
    await tabsStayIn(page, "[aria-labelledby=clear-title]", "the Clear history dialog");
    const action = await page.$eval(".content-header .header-action", (b) => {
      const s = getComputedStyle(b);
      return { radius: parseFloat(s.borderTopLeftRadius), font: s.fontFamily, cursor: s.cursor };
    });
    check(action.radius >= 6 && action.cursor === "pointer" && !/^Arial|^system-ui$/.test(action.font), `Clear History header button has its own style (${JSON.stringify(action)})`);
    await page.keyboard.press("Escape");
    await page.waitForSelector("#clear-title", { state: "detached" });
    check(true, "Escape closes the Clear history dialog");
    await context.close();
  }

  {
    // The drag strips: the top 52 px of the workspace and of the sign-in screen move the window.
    for (const [what, account] of [["workspace", SIGNED_IN], ["sign-in screen", { signed_in: false, keychain_unavailable: false, sign_in_pending: false }]]) {
      const { page, context } = await open({ extra: { get_account_state: account } });
      await page.waitForSelector(what === "workspace" ? ".workspace" : '[data-screen="gate"]');
      for (const x of [120, 700]) {
        const hit = await page.evaluate((x) => document.elementFromPoint(x, 26)?.hasAttribute("data-drag-region"), x);
        check(hit, `${what}: the strip is on top at (${x}, 26)`);
        await page.mouse.move(x, 26);
        await page.mouse.down();
        await page.mouse.up();
      }
      const drags = await page.evaluate(() => window.__sent.filter((m) => m.cmd === "plugin:window|start_dragging").map((m) => m.args.label));
      check(drags.length === 2 && drags.every((l) => l === "main"), `${what}: a press on the strip starts a window drag (${drags})`);
      await context.close();
    }
  }


  {
    // Insights "Save image": the shell keeps the file and says where; the
    // page reports that outcome. What the image holds is read from its
    // drawing calls (each text's font and measured width) and its pixels.
    const { page, errors, context } = await open({
      hash: "#insights",
      init: () => {
        window.__drawn = [];
        const proto = CanvasRenderingContext2D.prototype;
        const fillText = proto.fillText;
        proto.fillText = function (text, x, y, ...rest) {
          window.__drawn.push({ text, x, y, font: this.font, align: this.textAlign, width: this.measureText(text).width });
          return fillText.call(this, text, x, y, ...rest);
        };
        const drawImage = proto.drawImage;
        proto.drawImage = function (image, ...args) {
          window.__drawn.push({ image: image.src ?? "", args });
          return drawImage.call(this, image, ...args);
        };
      },
    });
    await page.waitForSelector(".insights .share button:not([disabled]) >> text=Save image");
    const outcomes = [
      [{ ok: true, value: "/home/ana/Downloads/vantor-stats.png" }, "Saved vantor-stats.png."],
      [{ ok: true, value: "/home/ana/Downloads/vantor-stats (1).png" }, "Saved vantor-stats (1).png."],
      [{ ok: false, error: "rename: Permission denied" }, "Could not save the image."],
    ];
    for (const [reply, text] of outcomes) {
      await page.evaluate((reply) => {
        window.__replies["plugin:download|save"] = reply;
        window.__drawn = [];
      }, reply);
      await page.click(".insights .share >> text=Save image");
      const shown = await page.waitForFunction((t) => [...document.querySelectorAll(".toast")].some((e) => e.textContent === t), text, { timeout: 60000 })
        .then(() => true, () => false);
      const toasts = await page.$$eval(".toast", (els) => els.map((e) => e.textContent));
      check(shown,
        `Save image answered ${JSON.stringify(reply)}: the page says "${text}" (${toasts.join(" | ")})`);
    }
    const sent = await page.evaluate(() => window.__sent.filter((m) => m.cmd === "plugin:download|save").map((m) => m.args));
    check(sent.length === 3 && sent.every((a) => a.fileName === "vantor-stats.png" && a.data.length > 1000), `the image goes to the shell as vantor-stats.png (${sent.map((a) => a.fileName)})`);
    if (sent[0]) writeFileSync(join(shots, "share-image.png"), Buffer.from(sent[0].data, "base64"));

    const drawn = await page.evaluate(() => window.__drawn);
    const texts = drawn.filter((d) => "text" in d);
    const logo = drawn.filter((d) => "image" in d);
    check(logo.length === 2 && logo.some((d) => d.args.join(",") === "88,500,40,40") && logo.every((d) => /\.png$/.test(d.image)),
      `the image draws the logo in the panel and the footer (${logo.map((d) => d.args.map(Math.round).join(",")).join(" | ")})`);
    const address = texts.find((d) => d.align === "right");
    check(address && !/example/.test(address.text) && address.text === "vantor-voice.com", `the footer names the product's address (${address?.text})`);
    // Tiles start at x 88 and 614 and are 498 wide; their texts start 30 in.
    const tileTexts = texts.filter((d) => d.x === 118 || d.x === 644);
    const over = tileTexts.filter((d) => d.x + d.width > d.x - 30 + 498 - 30);
    check(tileTexts.length === 8 && over.length === 0,
      `every tile text stays in its tile (${tileTexts.map((d) => `"${d.text}" ${Math.round(d.width)} at ${d.font}`).join(" | ")})`);
    const name = texts.find((d) => d.text === "Vantor Vuzoz");
    check(name && address && name.x + name.width < 1112 - address.width, "the footer's name and address do not meet");

    // The pixels the shell was handed: the full size, and the logo drawn in the footer.
    const pixels = !sent[0] || !logo[0] ? { width: 0, height: 0, diff: NaN } : await page.evaluate(async ({ data, src }) => {
      const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${data}`)).blob());
      const at = (img, sx, sy, bg) => {
        const c = new OffscreenCanvas(120, 120);
        const g = c.getContext("2d");
        if (bg) {
          g.fillStyle = bg;
          g.fillRect(0, 0, 120, 120);
        }
        if (sx === null) g.drawImage(img, 0, 0, 120, 120);
        else g.drawImage(img, sx, sy, 120, 120, 0, 0, 120, 120);
        return g.getImageData(0, 0, 120, 120).data;
      };
      const icon = new Image();
      icon.src = src;
      await icon.decode();
      const shot = at(bitmap, 88 * 3, 500 * 3);
      const ref = at(icon, null, null, "#fff5ee");
      let diff = 0;
      for (let i = 0; i < shot.length; i += 4) for (let k = 0; k < 3; k++) diff += Math.abs(shot[i + k] - ref[i + k]);
      return { width: bitmap.width, height: bitmap.height, diff: diff / (120 * 120 * 3) };
    }, { data: sent[0].data, src: logo[0].image });
    check(pixels.width === 3600 && pixels.height === 1890, `the saved image is 3600 × 1890 (${pixels.width} × ${pixels.height})`);
    check(pixels.diff < 12, `the saved image carries the logo in its footer (mean difference ${pixels.diff.toFixed(1)})`);
    check(errors.length === 0, `Save image: no page errors ${errors.join(" | ")}`);
    await context.close();
  }

  {
    // The keyring notice keeps its key icon beside its long text.
    const { page, context } = await open({ hash: "#account", extra: { get_account_state: { signed_in: false, keychain_unavailable: true, sign_in_pending: false } } });
    await page.waitForSelector('[data-testid="keyring-notice"] svg');
    const icon = await page.$eval('[data-testid="keyring-notice"] svg', (s) => s.getBoundingClientRect().width);
    check(icon >= 16, `keyring notice icon keeps its size (${icon})`);
    await context.close();
  }

  {
    // Without the root element the script stops with its own words.
    const { page, errors, context } = await open({ html: (h) => h.replace('<div id="root"></div>', "") });
    for (const end = Date.now() + 60000; Date.now() < end && !errors.some((e) => e.includes("Root container not found."));)
      await page.waitForTimeout(50);
    check(errors.some((e) => e.includes("Root container not found.")), `no root: "Root container not found." (${errors.join(" | ")})`);
    await context.close();
  }
} finally {
  await close();
}
process.exit(failed() ? 1 : 0);
