// The Transform preview window's page in Debian's Chromium (headless) with a
// stand-in bridge: the three kinds of comparison, busy, an error, Copy's
// "Copied", the pull of a content pushed before the page loaded, and the
// window size the page asks for, photographed at that size.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { axeCheck, checker, settled, startHarness } from "./pageHarness.mjs";

const web = new URL("../..", import.meta.url).pathname;
const shots = process.env.QUOR_ARTEFACTS ?? join(web, "..", "build", "test-artefacts", "transform-preview");
mkdirSync(shots, { recursive: true });
const { base, browser, close } = await startHarness(new URL("./preview", import.meta.url).pathname, "preview");
const { check, failed } = checker();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// window.__taken counts, per command, the answers the page has taken in: a
// count is raised in a task after the answer, when what the page does with
// it is done.
function installBridge(pulled) {
  window.__sent = [];
  window.__taken = {};
  window.__answers = { get_transform_preview: { ok: true, value: pulled } };
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage: async (m) => {
          window.__sent.push(m);
          const a = window.__answers[m.cmd];
          const answer = a ? await (typeof a === "function" ? a(m.args) : a) : { ok: true, value: null };
          setTimeout(() => (window.__taken[m.cmd] = (window.__taken[m.cmd] ?? 0) + 1));
          return answer;
        },
      },
    },
  };
}

async function openPage(pulled = null) {
  const context = await browser.newContext({ viewport: { width: 560, height: 480 } });
  await context.addInitScript(installBridge, pulled);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  await page.goto(`${base}/index.html`);
  await page.waitForSelector('[data-window="transform-preview"]', { timeout: 60000 });
  await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "get_transform_preview"), null, { timeout: 60000 });
  const emit = (event, payload = null) => page.evaluate(([e, p]) => window.__QUOR_IPC__.event({ event: e, payload: p }), [event, payload]);
  const sent = () => page.evaluate(() => window.__sent);
  const lastSize = async () => {
    const all = await sent();
    for (let i = all.length - 1; i >= 0; i--) if (all[i].cmd === "plugin:window|set_size") return [all[i].args.width, all[i].args.height];
    return null;
  };
  // The page's own content height decides; the window must match it.
  const sizedAs = async (name, expect) => {
    let got = null;
    let want = null;
    // Bounded so that only a hang reaches the bound.
    for (const end = Date.now() + 60000; Date.now() < end;) {
      await sleep(30);
      got = await lastSize();
      const h = await page.evaluate(() => {
        const sizer = document.querySelector(".sizer");
        const body = document.querySelector(".body");
        return sizer && body ? Math.ceil(sizer.getBoundingClientRect().height - body.clientHeight + body.scrollHeight) : 0;
      });
      want = [560, Math.min(480, Math.max(180, h))];
      if (got && got[0] === want[0] && got[1] === want[1]) break;
    }
    check(got && got[0] === want[0] && got[1] === want[1], `${name}: window ${want.join(" × ")} (asked ${got?.join(" × ")})`);
    if (expect) check(expect(got?.[1] ?? 0), `${name}: height ${got?.[1]} as expected`);
    await page.setViewportSize({ width: 560, height: got?.[1] ?? 180 });
    await settled(page);
    await page.screenshot({ path: join(shots, `${name}.png`) });
    await axeCheck(page, `preview: ${name}`, check);
  };
  return { context, page, errors, emit, sent, sizedAs };
}

const content = (original, result, role_value = "refine", role_label = "") => ({ original_text: original, result_text: result, role_value, role_label });
const text = (page, sel) => page.textContent(sel).then((t) => t?.trim());

try {
  // Nothing pending: the page shows nothing and asks for no size.
  {
    const { context, page, sent, errors } = await openPage(null);
    await page.waitForFunction(() => (window.__taken.get_transform_preview ?? 0) >= 1, null, { timeout: 60000 });
    await settled(page);
    check((await page.$(".preview header")) === null, "nothing pending: nothing shown");
    check(!(await sent()).some((m) => m.cmd === "plugin:window|set_size"), "nothing pending: no size asked");
    check(errors.length === 0, `nothing pending: no page errors ${errors.join("; ")}`);
    await context.close();
  }

  // Pulled at start: a preview presented before the page loaded.
  {
    const { context, page, emit, sent, sizedAs, errors } = await openPage(content("Hello world, how are you", "Hello world how are you", "custom", "Friendly reply"));
    await page.waitForSelector(".preview header");
    check((await text(page, ".role")) === "Friendly reply", "pulled: the custom Transform's name");
    check((await page.getAttribute(".role", "title")) === "Friendly reply", "pulled: the name is also the tooltip");
    check((await text(page, ".summary")) === "1 change", "diff: one change");
    check((await page.textContent(".body del")) === ",", "diff: the removed comma shown as a deletion");
    await sizedAs("diff", (h) => h === 180);

    // Busy: every button disabled, the status line shown, the size follows.
    await emit("transform-preview-busy", true);
    await page.waitForSelector(".working");
    check((await text(page, ".working")) === "Working…", "busy: Working…");
    const disabled = await page.$$eval("footer button", (bs) => bs.map((b) => b.disabled));
    check(disabled.length === 4 && disabled.every(Boolean), "busy: the four buttons disabled");
    check((await page.getAttribute(".body", "aria-busy")) === "true", "busy: the body marked busy");
    await sizedAs("busy");
    await emit("transform-preview-busy", false);

    // An error from the core stays under the unchanged result.
    await emit("transform-preview-error", "Selection changed — use Copy instead");
    await page.waitForSelector(".error");
    check((await text(page, ".error")) === "Selection changed — use Copy instead", "error: the core's text");
    check((await text(page, ".summary")) === "1 change", "error: the result stays");
    await sizedAs("error");

    // A click clears the error; the command's own error becomes the line.
    await page.evaluate(() => (window.__answers.accept_transform_preview = { ok: false, error: "No preview is pending." }));
    await page.click("button.accept");
    await page.waitForFunction(() => document.querySelector(".error")?.textContent === "No preview is pending.");
    check(true, "accept: a refused command's text shown");
    check((await sent()).some((m) => m.cmd === "accept_transform_preview"), "accept: the command sent");

    // Copy: "Copied" with its check, then "Copy" again after 1600 ms.
    await page.click("button.copy");
    await page.waitForFunction(() => document.querySelector("button.copy")?.textContent === "Copied");
    check((await page.$(".error")) === null, "copy: the error cleared by the click");
    check((await page.$("button.copy svg")) !== null, "copy: the check icon");
    await page.screenshot({ path: join(shots, "copied.png") });
    await axeCheck(page, "preview: copied", check);
    // The page's timer, which a crowded machine may run late.
    await page.waitForFunction(() => document.querySelector("button.copy")?.textContent === "Copy", null, { timeout: 60000 });
    check((await text(page, "button.copy")) === "Copy", "copy: back to Copy after 1600 ms");

    // Regenerate and Discard send their commands.
    await page.click("button.regenerate");
    await page.click("button.discard");
    const cmds = (await sent()).map((m) => m.cmd);
    check(cmds.includes("regenerate_transform_preview") && cmds.includes("discard_transform_preview"), "regenerate and discard sent");
    check((await page.getAttribute("button.discard", "title")) === "Discard (Alt+Esc)", "discard: tooltip with its chord");
    check((await page.getAttribute("button.accept", "title")) === "Accept & Paste (Alt+Enter)", "accept: tooltip with its chord");

    // A pushed preview replaces the shown one and clears the error.
    await emit("transform-preview-error", "Transform timed out");
    await emit("transform-preview", content("Call me at six.", "Call me at six."));
    await page.waitForFunction(() => document.querySelector(".summary")?.textContent === "No changes");
    check((await page.$(".error")) === null, "pushed: the error cleared");
    check((await text(page, ".note")) === "The result matches your selection.", "identical: the note");
    check((await text(page, ".role")) === "Refine", "identical: the built-in Role's label");
    await sizedAs("identical", (h) => h === 180);

    await emit("transform-preview", content("so basically i think we shuold move the meeting to thurs bc the client cant do wed",
      "Could we move the meeting to Thursday? The client can’t make Wednesday.", "autofix"));
    await page.waitForFunction(() => document.querySelector(".summary")?.textContent === "Rewritten");
    check((await page.$(".body ins, .body del")) === null, "clean: the plain result");
    await sizedAs("clean");

    // A long result: the window stops at 480.
    const long = Array.from({ length: 120 }, (_, i) => `Sentence number ${i} of a long result.`).join(" ");
    await emit("transform-preview", content(long.replace(/number/g, "no."), long, "prompt_engineer"));
    await page.waitForFunction(() => document.querySelector(".role")?.textContent === "Prompt engineer");
    await sizedAs("long", (h) => h === 480);
    check(errors.length === 0, `no page errors ${errors.join("; ")}`);
    await context.close();
  }

  // A push that arrives before the pull's answer wins over it.
  {
    const context = await browser.newContext({ viewport: { width: 560, height: 480 } });
    await context.addInitScript(() => {
      window.__sent = [];
      let release;
      // The pull's answer is taken in by the page's handlers before a task
      // that follows it.
      window.__release = () => {
        release();
        setTimeout(() => (window.__pullTaken = true));
      };
      window.webkit = {
        messageHandlers: {
          ipc: {
            postMessage: (m) => {
              window.__sent.push(m);
              if (m.cmd === "get_transform_preview")
                return new Promise((ok) => (release = () => ok({ ok: true, value: { original_text: "old", result_text: "stale", role_value: "refine", role_label: "" } })));
              return Promise.resolve({ ok: true, value: null });
            },
          },
        },
      };
    });
    const page = await context.newPage();
    await page.goto(`${base}/index.html`);
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "get_transform_preview"), null, { timeout: 60000 });
    await page.evaluate(() => window.__QUOR_IPC__.event({ event: "transform-preview", payload: { original_text: "a", result_text: "fresh", role_value: "refine", role_label: "" } }));
    await page.evaluate(() => window.__release());
    // The pull's answer has been taken in once the page has run its
    // handlers; then the push must still show.
    await page.waitForFunction(() => document.querySelector(".text")?.textContent.trim() === "fresh", null, { timeout: 60000 });
    await page.waitForFunction(() => window.__pullTaken === true, null, { timeout: 60000 });
    await settled(page);
    check((await text(page, ".text")) === "fresh", "push before the pull's answer: the pushed preview stays");
    await context.close();
  }
} finally {
  await close();
}
process.exit(failed() ? 1 : 0);
