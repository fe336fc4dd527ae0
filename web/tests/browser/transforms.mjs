// The main window's Transforms section, on the real main page (as the window
// mounts it) in Debian's Chromium (headless), against a stand-in core that
// keeps the settings and answers the custom Transform commands: the empty
// and the filled section, the editor with a recorded shortcut, the no-
// shortcut hint, a shortcut collision, delete, the review switches and the
// gallery, in the light and the dark look. Each state is checked by axe-core
// and its screenshot kept.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { axeCheck, checker, settled, startHarness } from "./pageHarness.mjs";

const web = new URL("../..", import.meta.url).pathname;
const shots = process.env.QUOR_ARTEFACTS ?? join(web, "..", "build", "test-artefacts", "transforms-section");
mkdirSync(shots, { recursive: true });
const { base, browser, close } = await startHarness(new URL("./transforms", import.meta.url).pathname, "transforms");
const { check: checkIn, failed } = checker();
// Every state is taken in the light look, then again in the dark one, chosen
// as the user's stored look; the dark run's checks and screenshots say so.
let look = "new";
const check = (ok, what) => checkIn(ok, look === "new" ? what : `dark: ${what}`);
const shotFile = (name) => join(shots, `${name}${look === "new" ? "" : "-dark"}.png`);

// A small core: the settings it holds, the six commands' rules as far as the
// page meets them, every message recorded.
function installCore(records) {
  const transform = (id, name, instruction, shortcut, review = true, origin = "user") => ({
    id, name, instruction, shortcut, shortcut_label: shortcut.length ? `Left Option + ${shortcut[1].slice(5)}` : "",
    review_before_paste: review, origin, created_at: 1, updated_at: 1,
  });
  window.__sent = [];
  window.__failNext = {};
  const s = (window.__settings = {
    transcriptPostProcess: { enabled: false, mode: "off", cloudConsentAccepted: true, cloudRole: "refine" },
    customTransforms: records.map((r) => transform(...r)),
    builtinTransformReview: {},
    optionalBuiltinRolesEnabled: {},
  });
  const freeDigit = () => {
    for (let d = 1; d <= 9; d++) if (!s.customTransforms.some((t) => t.shortcut.join() === `AltLeft,Digit${d}`)) return ["AltLeft", `Digit${d}`];
    return [];
  };
  const handlers = {
    get_account_state: () => ({ signed_in: true, keychain_unavailable: false, sign_in_pending: false }),
    get_settings: () => structuredClone(s),
    "plugin:app|version": () => "0.8.0-test",
    get_history: () => [],
    get_dictionary: () => [],
    get_snippets: () => [],
    get_model_status: () => ({ phase: "ready", model: "small" }),
    get_model_availability: () => [],
    create_custom_transform: (a) => {
      const name = a.name.trim();
      if (s.customTransforms.some((t) => t.name.toLowerCase() === name.toLowerCase())) throw "A Transform with this name already exists.";
      const t = transform(`id-${s.customTransforms.length + 1}`, name, a.instruction.trim(), a.shortcut?.length ? a.shortcut : freeDigit(), a.reviewBeforePaste ?? true, a.origin ?? "user");
      s.customTransforms.push(t);
      return t;
    },
    update_custom_transform: (a) => {
      const t = s.customTransforms.find((x) => x.id === a.id);
      if (!t) throw "That Transform no longer exists.";
      Object.assign(t, { name: a.name.trim(), instruction: a.instruction.trim(), review_before_paste: a.reviewBeforePaste ?? t.review_before_paste });
      return t;
    },
    set_custom_transform_shortcut: (a) => {
      if (s.customTransforms.some((x) => x.id !== a.id && x.shortcut.join() === a.keys.join() && a.keys.length))
        throw "This shortcut is already used by another Transform.";
      const t = s.customTransforms.find((x) => x.id === a.id);
      t.shortcut = a.keys;
      return t;
    },
    delete_custom_transform: (a) => {
      s.customTransforms = s.customTransforms.filter((x) => x.id !== a.id);
      if (s.transcriptPostProcess.cloudRole === `custom:${a.id}`) s.transcriptPostProcess.cloudRole = "refine";
      return null;
    },
    set_builtin_role_review: (a) => {
      if (a.enabled) s.builtinTransformReview[a.role] = true;
      else delete s.builtinTransformReview[a.role];
      return null;
    },
    set_builtin_role_enabled: (a) => {
      if (a.enabled) s.optionalBuiltinRolesEnabled[a.role] = true;
      else delete s.optionalBuiltinRolesEnabled[a.role];
      return null;
    },
  };
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage: async (m) => {
          window.__sent.push(m);
          const fail = window.__failNext[m.cmd];
          if (fail !== undefined) {
            delete window.__failNext[m.cmd];
            return { ok: false, error: fail };
          }
          const h = handlers[m.cmd];
          if (!h) return { ok: true, value: null };
          try {
            return { ok: true, value: h(m.args) };
          } catch (e) {
            return { ok: false, error: e };
          }
        },
      },
    },
  };
}

async function open(records) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
  await context.addInitScript(`localStorage.setItem("quor.uiLook", ${JSON.stringify(look)})`);
  await context.addInitScript(installCore, records);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  await page.goto(`${base}/index.html#transforms`);
  await page.waitForSelector(".section.transforms", { timeout: 60000 });
  return { context, page, errors };
}
const sent = (page, cmd) => page.evaluate((cmd) => window.__sent.filter((m) => m.cmd === cmd).map((m) => m.args), cmd);
const text = (page, sel) => page.textContent(sel).then((t) => t?.trim());
const shot = async (page, name) => {
  await page.screenshot({ path: shotFile(name), fullPage: true });
  await axeCheck(page, `transforms: ${name}`, check);
};
const settingsUpdated = (page) => page.evaluate(() => window.__QUOR_IPC__.event({ event: "settings-updated", payload: null }));

try {
  for (look of ["new", "draft"]) {
    // Empty: the built-in Roles, no Transforms of the user's own.
    {
      const { context, page, errors } = await open([]);
      await page.waitForSelector("text=Create one and rewrite selected text anywhere");
      check((await page.getAttribute('button[aria-label="About Transforms"]', "title"))?.startsWith("Transforms rewrite selected text in any app"), "header: the About Transforms help");
      const cards = await page.$$eval(".transform-card.builtin strong", (els) => els.map((e) => e.textContent));
      check(JSON.stringify(cards) === JSON.stringify(["Refine", "Autofix", "Prompt engineer"]), `empty: the fixed built-in Roles ${cards}`);
      await shot(page, "empty");

      // A review switch goes to the core and stays checked.
      await page.check('.transform-card[data-role="autofix"] input[type="checkbox"]');
      check(JSON.stringify(await sent(page, "set_builtin_role_review")) === JSON.stringify([{ role: "autofix", enabled: true }]), "review: autofix switched on");
      check(await page.isChecked('.transform-card[data-role="autofix"] input'), "review: stays checked");
      await page.evaluate(() => (window.__failNext.set_builtin_role_review = "Failed to save settings: disk full"));
      await page.uncheck('.transform-card[data-role="refine"] input').catch(() => {});
      await page.check('.transform-card[data-role="refine"] input').catch(() => {});
      await page.waitForSelector("text=Failed to save settings: disk full");
      check(!(await page.isChecked('.transform-card[data-role="refine"] input')), "review: a refused switch stays off");
      await shot(page, "review-error");

      // A new Transform by hand: disabled until both fields have text.
      await page.click(".intro-buttons >> text=New transform");
      await page.waitForSelector('[role="dialog"] >> text=New transform');
      check(await page.isDisabled('[role="dialog"] button:has-text("Add")'), "editor: Add disabled while empty");
      await page.fill('input[placeholder="e.g. Friendly reply"]', "   ");
      await page.fill('textarea[placeholder="e.g. Rewrite as a short, friendly reply that keeps all facts."]', "Shorten it.");
      check(await page.isDisabled('[role="dialog"] button:has-text("Add")'), "editor: Add disabled for a name of spaces");
      check((await text(page, ".counter")) === "11/2000", "editor: the instruction counter");
      check((await text(page, ".shortcut-row .auto")) === "Alt + first free digit, automatic", "editor: automatic shortcut");
      await page.fill('input[placeholder="e.g. Friendly reply"]', "  Shorten  ");
      await shot(page, "editor-new");
      await page.click('[role="dialog"] button:has-text("Add")');
      await page.waitForSelector('.transform-card.custom:has-text("Shorten")');
      const created = await sent(page, "create_custom_transform");
      check(JSON.stringify(created) === JSON.stringify([{ name: "  Shorten  ", instruction: "Shorten it.", shortcut: null, reviewBeforePaste: true, origin: "user" }]), `create: ${JSON.stringify(created)}`);
      check((await page.getAttribute('.transform-card.custom .chips', "aria-label")) === "Left Alt + 1", "card: the assigned chips' label");

      // A template from the gallery is saved as shared.
      await page.click("text=Template gallery");
      await page.waitForSelector('[role="dialog"] >> text=Gallery');
      const boxes = () => page.evaluate(() => [".section.transforms", ".dialog.gallery"].map((q) => document.querySelector(q).getBoundingClientRect().toJSON()));
      const [section, dialog] = await boxes();
      check(Math.round(dialog.width) === 720, `gallery: 720 wide on a wide section (${dialog.width})`);
      check(Math.abs(dialog.left + dialog.width / 2 - (section.left + section.width / 2)) < 1, "gallery: centred on the section");
      await page.setViewportSize({ width: 700, height: 900 });
      await settled(page);
      const [narrowSection, narrowDialog] = await boxes();
      check(Math.round(narrowDialog.width) === Math.round(narrowSection.width - 32), `gallery: the section less 32 once the window narrows (${narrowDialog.width} of ${narrowSection.width})`);
      await page.setViewportSize({ width: 1100, height: 900 });
      await shot(page, "gallery");
      await page.click('button[aria-label="Use template Meeting recap"]');
      await page.waitForSelector('[role="dialog"] >> text=New transform');
      check((await page.inputValue('input[placeholder="e.g. Friendly reply"]')) === "Meeting recap", "template: name filled");
      await page.click('[role="dialog"] button:has-text("Add")');
      await page.waitForSelector('.transform-card.custom:has-text("Meeting recap")');
      check((await sent(page, "create_custom_transform"))[1]?.origin === "shared", "template: origin shared");

      // The sales Role: added in the gallery, it gets a card.
      await page.click("text=Template gallery");
      await page.click('button[aria-label="Add Sales: Follow-up email"]');
      await page.waitForSelector('button[aria-label="Remove Sales: Follow-up email"]');
      check((await page.$('.transform-card.optional .badge')) !== null, "gallery: Added badge");
      await page.evaluate(() => (window.__failNext.set_builtin_role_enabled = ""));
      await page.click('button[aria-label="Remove Sales: Follow-up email"]');
      await page.waitForSelector('.dialog.gallery >> text=Operation failed.');
      check(true, "gallery: an error without text shows Operation failed.");
      await shot(page, "gallery-added");
      await page.keyboard.press("Escape");
      check((await page.$('.transform-card.builtin[data-role="sales_email_same"]')) !== null, "grid: the sales Role's card once added");
      check(errors.length === 0, `no page errors ${errors.join("; ")}`);
      await context.close();
    }

    // Nine Transforms: the tenth gets no digit and the hint says so; edits.
    {
      const nine = Array.from({ length: 9 }, (_, i) => [`t${i + 1}`, `Transform ${i + 1}`, `Instruction ${i + 1}`, ["AltLeft", `Digit${i + 1}`]]);
      const { context, page, errors } = await open(nine);
      await page.waitForSelector('.transform-card.custom:has-text("Transform 9")');
      await page.click(".transform-card.new");
      await page.fill('input[placeholder="e.g. Friendly reply"]', "Tenth");
      await page.fill("textarea", "Do it.");
      await page.click('[role="dialog"] button:has-text("Add")');
      await page.waitForSelector(".hint-line");
      check((await text(page, ".hint-line")) === "Tenth has no shortcut yet — all Alt digit shortcuts are taken. Open it to record one.", "tenth: the no-shortcut hint");
      check((await text(page, '.transform-card[data-id="id-10"] .chips')) === "No shortcut", "tenth: card shows No shortcut");
      await shot(page, "no-shortcut-hint");

      // Edit: record a shortcut another Transform holds → saved text, the prefixed error, editor open.
      await page.click('.transform-card[data-id="t1"] button[aria-label="Edit transform"]');
      await page.waitForSelector('[role="dialog"] >> text=Edit transform');
      check((await page.getAttribute('input[placeholder="Name"]', "maxlength")) === "60", "edit: name capped at 60");
      await page.fill('input[placeholder="Name"]', "First");
      await page.click('[role="dialog"] button:has-text("Record")');
      await page.waitForSelector("text=Listening... (Esc to cancel)");
      await page.keyboard.down("AltLeft");
      await page.keyboard.down("Digit2");
      await page.keyboard.up("Digit2");
      await page.keyboard.up("AltLeft");
      await page.waitForSelector("text=Hotkey updated to Left Alt + 2.");
      check(!(await sent(page, "set_custom_transform_shortcut")).length, "record: nothing sent before saving");
      await page.click('[role="dialog"] button:has-text("Save")');
      await page.waitForSelector('[role="dialog"] [role="alert"]');
      check((await text(page, '[role="dialog"] [role="alert"]')) === "Saved, but the shortcut was not updated: This shortcut is already used by another Transform.", "collision: the prefixed error");
      check((await page.$('.transform-card[data-id="t1"]:has-text("First")')) !== null, "collision: the name saved");
      await shot(page, "shortcut-collision");

      // Remove, then save: an empty key list, the card shows No shortcut.
      await page.click('[role="dialog"] button:has-text("Remove")');
      await page.click('[role="dialog"] button:has-text("Save")');
      await page.waitForFunction(() => !document.querySelector(".dialog.editor"));
      const keys = await sent(page, "set_custom_transform_shortcut");
      check(JSON.stringify(keys.at(-1)) === JSON.stringify({ id: "t1", keys: [] }), `remove: empty keys sent ${JSON.stringify(keys)}`);
      check((await text(page, '.transform-card[data-id="t1"] .chips')) === "No shortcut", "remove: card shows No shortcut");

      // Delete with confirmation; a refusal stays on its card.
      await page.click('.transform-card[data-id="t2"] button[aria-label="Delete transform"]');
      await page.waitForSelector("text=Delete this transform?");
      await shot(page, "delete-confirm");
      await page.evaluate(() => (window.__failNext.delete_custom_transform = "Failed to save settings: read-only"));
      await page.click('.transform-card[data-id="t2"] button:has-text("Delete")');
      await page.waitForSelector('.transform-card[data-id="t2"] >> text=Failed to save settings: read-only');
      check((await page.$("text=Delete this transform?")) === null, "delete refused: the mark cleared");
      await page.click('.transform-card[data-id="t2"] button[aria-label="Delete transform"]');
      await page.click('.transform-card[data-id="t2"] button:has-text("Delete")');
      await page.waitForFunction(() => !document.querySelector('.transform-card[data-id="t2"]'));
      check(true, "delete: the card gone");

      // The core's view replaces the page's on "settings-updated".
      await page.evaluate(() => (window.__settings.customTransforms[0].name = "Renamed by core"));
      await settingsUpdated(page);
      await page.waitForSelector('.transform-card[data-id="t1"]:has-text("Renamed by core")');
      check(true, "settings-updated: the core's view shown");
      check(!(await sent(page, "set_settings")).length, "no set_settings from the section's changes");
      check(errors.length === 0, `no page errors ${errors.join("; ")}`);
      await context.close();
    }
  }
} finally {
  await close();
}
process.exit(failed() ? 1 : 0);
