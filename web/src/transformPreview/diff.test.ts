import { describe, expect, it } from "vitest";
import { changeCount, difference, previewDiff, tokenize, wordDiff, type DiffSegment } from "./diff";
import { previewSize, roleLabel, summaryText } from "./logic";

const rebuilt = (segs: DiffSegment[], side: "old" | "new") =>
  segs.filter((s) => (side === "new" ? !s.removed : !s.added)).map((s) => s.text).join("");

// Changes written as [-removed-] and {+added+}.
const marked = (segs: DiffSegment[]) => segs.map((s) => (s.added ? `{+${s.text}+}` : s.removed ? `[-${s.text}-]` : s.text)).join("");

describe("tokens", () => {
  it.each([
    ["Hello, world!", ["Hello", ",", "world", "!"]],
    ["snake_case x2", ["snake_case", "x2"]],
    ["café über naïve", ["café", "über", "naïve"]],
    ["Ελλάδα ×3", ["Ε", "λ", "λ", "ά", "δ", "α", "×", "3"]],
    ["a\u00ADb  \n c", ["a\u00ADb", "c"]],
    ["can't", ["can", "'", "t"]],
    ["😀ok", ["😀", "ok"]],
  ])("%j", (text, expected) => expect(tokenize(text)).toEqual(expected));
});

describe("word diff", () => {
  it.each([
    ["a changed comma", "Hello world, how are you", "Hello world how are you", "Hello world[-,-] how are you", 1],
    ["a word replaced", "we meet on wed", "we meet on Wednesday", "we meet on [-wed-]{+Wednesday+}", 1],
    ["a word dropped keeps one space", "a b c", "a c", "a [-b -]c", 1],
    ["a word added at the end", "see you", "see you soon.", "see you{+ soon.+}", 1],
    ["two separate edits", "the cat sat on the mat", "the dog sat on a mat", "the [-cat-]{+dog+} sat on [-the-]{+a+} mat", 2],
    ["white space alone is no change", "one  two\nthree", "one two three", "one two three", 0],
  ])("%s", (_name, old, next, expected, count) => {
    const segs = wordDiff(old, next);
    expect(marked(segs)).toBe(expected);
    expect(changeCount(segs)).toBe(count);
    expect(rebuilt(segs, "new")).toBe(next);
    if (count > 0) expect(rebuilt(segs, "old")).toBe(old);
  });

  it("long texts with many edits still rebuild both sides", () => {
    const old = Array.from({ length: 3000 }, (_, i) => `w${i}`).join(" ");
    const next = Array.from({ length: 3000 }, (_, i) => (i % 2 ? `w${i}` : `x${i}`)).join(" ");
    const segs = wordDiff(old, next);
    expect(rebuilt(segs, "new")).toBe(next);
    expect(rebuilt(segs, "old")).toBe(old);
  });
});

describe("mode and header", () => {
  it.each([
    ["same text", "Call me.", "Call me.", "identical", "No changes"],
    ["full rewrite", "so basically i think we shuold move it", "Could we reschedule the meeting to Thursday?", "clean", "Rewritten"],
    ["a changed comma", "Yes, sure", "Yes sure", "diff", "1 change"],
    ["two edits", "the cat sat on the mat", "the dog sat on a mat", "diff", "2 changes"],
    ["white space only", "a  b", "a b", "diff", "Formatting changes"],
  ])("%s", (_name, old, next, mode, summary) => {
    const d = previewDiff(old, next);
    expect(d.mode).toBe(mode);
    expect(summaryText(d.mode, d.changes)).toBe(summary);
    if (mode !== "diff") expect(d.segments).toEqual([{ text: next }]);
  });

  it.each([
    ["", "", 0],
    ["Hello, World", "hello world", 0],
    ["a b c d", "a b x y", 0.5],
    ["a a b", "a b b", 1 - 2 / 3],
    ["one", "two three", 1],
  ])("difference %j → %j = %d", (a, b, d) => expect(difference(a, b)).toBeCloseTo(d));

  it("half the words in common is still a diff", () => expect(previewDiff("a b c d", "a b x y").mode).toBe("diff"));

  it.each([
    [{ role_value: "custom", role_label: "Friendly reply" }, "Friendly reply"],
    [{ role_value: "prompt_engineer", role_label: "" }, "Prompt engineer"],
    [{ role_value: "sales_email_same", role_label: "" }, "Sales: Follow-up email"],
    [{ role_value: "something", role_label: "" }, "Transform"],
  ])("role label %j", (c, label) => expect(roleLabel(c)).toBe(label));

  it.each([
    [0, 180],
    [179.2, 180],
    [300.1, 301],
    [480, 480],
    [900, 480],
    [Number.NaN, 180],
  ])("content %d high → window %d", (h, expected) => expect(previewSize(h)).toEqual({ width: 560, height: expected }));
});
