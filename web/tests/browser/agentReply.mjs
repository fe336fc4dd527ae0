// The agent-reply panel's built page entry in Debian's Chromium (headless)
// with a stand-in bridge: the size it asks for follows its content both
// ways, and it draws in the application's two looks like the other pages
// (styled buttons and text area, its own background, tabs whose label and
// status stand apart, the agents' icons).
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { axeCheck, checker, settled, startHarness } from "./pageHarness.mjs";
import { contrasts } from "./contrast.mjs";

const web = new URL("../..", import.meta.url).pathname;
const shots = process.env.QUOR_ARTEFACTS ?? join(web, "..", "build", "test-artefacts", "agent-reply");
mkdirSync(shots, { recursive: true });
const { base, browser, close } = await startHarness(web, "agent-reply");
const { check, failed } = checker();

const session = (id, agent, over = {}) => ({
  sessionId: id, agent, cwd: `/home/u/${id}`, contextLabel: null, status: "question", enabled: true, waitingForInput: true,
  summary: "Should the migration also drop the old index?", summaryHtml: null, responsePath: null, updatedAtMs: 10, addRule: null, ...over,
});

async function open(sessions, look = "new") {
  const context = await browser.newContext({ viewport: { width: 560, height: 720 } });
  await context.addInitScript(`
    window.__sent = [];
    window.__sessions = ${JSON.stringify(sessions)};
    localStorage.setItem("quor.uiLook", ${JSON.stringify(look)});
    window.webkit = { messageHandlers: { ipc: { postMessage: async (m) => {
      window.__sent.push(m);
      if (m.cmd === "get_agent_sessions") return { ok: true, value: window.__sessions };
      if (m.cmd === "get_settings") return { ok: true, value: { overlayAppearance: { barColor: "blue" } } };
      if (m.cmd === "get_overlay_state") return { ok: true, value: "idle" };
      return { ok: true, value: null };
    } } } };
    window.__event = (event, payload) => window.__QUOR_IPC__.event({ event, payload });`);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.message ?? e)));
  await page.goto(`${base}/agent-reply.html`);
  return { page, context, errors };
}
async function readable(page, root, what) {
  const all = await page.evaluate(contrasts, root);
  const poor = all.filter((c) => c.ratio < c.need);
  check(all.length > 0 && poor.length === 0, `${what}: ${all.length} texts readable${poor.length ? `; poor: ${poor.slice(0, 6).map((p) => `"${p.text}" ${p.ratio}`).join(" | ")}` : ""}`);
}
const sizes = (page) => page.evaluate(() => window.__sent.filter((m) => m.cmd === "plugin:window|set_size").map((m) => [m.args.width, m.args.height]));

try {
  for (const look of ["new", "draft"]) {
    // A short question: the panel asks for what it shows, not for the window it is in.
    const { page, context } = await open([session("a", "claude-code")], look);
    await page.waitForSelector(".agent-composer");
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "plugin:window|set_size"));
    const content = await page.$eval(".agent-reply", (m) => m.offsetHeight);
    const first = (await sizes(page)).at(-1);
    check(first[1] <= 420, `${look}: short content (${content} px) asks for a short panel (${first})`);
    await page.screenshot({ path: join(shots, `short-${look}.png`) });
    await axeCheck(page, `${look}: short question`, check);
    // A long summary, then a short one again: the panel grows and shrinks back.
    const long = "A line of the agent's summary.\n".repeat(60);
    await page.evaluate((s) => window.__event("agent-reply-session", s), session("a", "claude-code", { summary: long, updatedAtMs: 11 }));
    await page.waitForFunction(() => window.__sent.filter((m) => m.cmd === "plugin:window|set_size").at(-1).args.height >= 600);
    await page.screenshot({ path: join(shots, `long-${look}.png`) });
    await axeCheck(page, `${look}: long summary`, check);
    await page.evaluate((s) => window.__event("agent-reply-session", s), session("a", "claude-code", { updatedAtMs: 12 }));
    await page.waitForFunction(() => window.__sent.filter((m) => m.cmd === "plugin:window|set_size").at(-1).args.height <= 420, null, { timeout: 60000 })
      .catch(() => {});
    const back = (await sizes(page)).at(-1);
    check(back[1] <= 420, `${look}: after a long summary the panel shrinks back (${back})`);
    await context.close();
  }
  for (const look of ["new", "draft"]) {
    const { page, context, errors } = await open([session("a", "claude-code"), session("b", "opencode", { updatedAtMs: 9 }), session("c", "codex", { updatedAtMs: 8 })], look);
    await page.waitForSelector(".agent-tabs");
    // Read once the page's fonts and icons have loaded and its transitions run.
    await page.evaluate(() => document.fonts.ready);
    await page.waitForFunction(() => [...document.querySelectorAll(".agent-tabs .agent-icon img")].every((i) => i.complete), null, { timeout: 60000 })
      .catch(() => {});
    await settled(page);
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    check(look === "new" ? bg !== "rgba(0, 0, 0, 0)" : bg === "rgb(20, 20, 22)", `${look}: the page has the look's background (${bg})`);
    const send = await page.$eval(".agent-send", (b) => {
      const s = getComputedStyle(b);
      return { radius: parseFloat(s.borderTopLeftRadius), bg: s.backgroundColor, font: s.fontFamily };
    });
    check(send.radius >= 6 && !send.font.startsWith("system-ui") && send.bg !== "rgb(239, 239, 239)", `${look}: buttons styled (${JSON.stringify(send)})`);
    const area = await page.$eval(".agent-composer", (t) => getComputedStyle(t).fontFamily);
    check(!/monospace/.test(area), `${look}: the text area uses the page's font (${area})`);
    const tabs = await page.$$eval(".agent-tabs [role=tab]", (ts) => ts.map((t) => {
      const l = t.querySelector(".agent-tab-label").getBoundingClientRect();
      const s = t.querySelector(".agent-tab-status").getBoundingClientRect();
      return s.top >= l.bottom - 1;
    }));
    check(tabs.length === 3 && tabs.every(Boolean), `${look}: each tab's status sits under its label`);
    const icons = await page.$$eval(".agent-tabs .agent-icon img", (is) => is.map((i) => i.complete && i.naturalWidth > 0));
    check(icons.length === 3 && icons.every(Boolean), `${look}: the three agents' icons load (${icons})`);
    await readable(page, ".agent-reply", `${look}: agent-reply page`);
    await page.screenshot({ path: join(shots, `tabs-${look}.png`) });
    await axeCheck(page, `${look}: three sessions`, check);
    check(errors.length === 0, `${look}: no page errors ${errors.join(" | ")}`);
    await context.close();
  }
} finally {
  await close();
}
process.exit(failed() ? 1 : 0);
