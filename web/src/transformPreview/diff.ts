// The preview's comparison of the selection with the rewritten text: a word
// diff for small edits, the plain result for a rewrite, and the change count
// shown in the header.

export type DiffSegment = { text: string; added?: boolean; removed?: boolean };
export type DiffMode = "identical" | "clean" | "diff";
export interface PreviewDiff {
  mode: DiffMode;
  segments: DiffSegment[];
  changes: number;
}

// Word characters: ASCII letters, digits, underscore and the Latin letters
// of the extended ranges (accented letters are part of a word, not a break).
const WORD = /[A-Za-z0-9_\u00AD\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u02C6\u02C8-\u02D7\u02DE-\u02FF\u1E00-\u1EFF]/;
const SPACE = /\s/;

interface Token {
  text: string;
  start: number;
  end: number;
}

// Runs of word characters and single other characters; white space is what
// lies between them.
export function tokenize(text: string): string[] {
  return tokens(text).map((t) => t.text);
}

function tokens(text: string): Token[] {
  const out: Token[] = [];
  const chars = Array.from(text);
  let pos = 0;
  let i = 0;
  while (i < chars.length) {
    const c = chars[i];
    if (SPACE.test(c)) {
      pos += c.length;
      i++;
      continue;
    }
    const start = pos;
    if (WORD.test(c)) {
      while (i < chars.length && WORD.test(chars[i])) pos += chars[i++].length;
    } else {
      pos += c.length;
      i++;
    }
    out.push({ text: text.slice(start, pos), start, end: pos });
  }
  return out;
}

// Beyond this many edits the middle of the texts is shown as one removal and
// one insertion: the edit script's trace grows with the square of the edits.
const MAX_EDITS = 1500;

// Pairs of equal tokens (old index, new index) of a shortest edit script.
function matches(a: string[], b: string[]): Array<[number, number]> {
  let lo = 0;
  while (lo < a.length && lo < b.length && a[lo] === b[lo]) lo++;
  let ha = a.length;
  let hb = b.length;
  while (ha > lo && hb > lo && a[ha - 1] === b[hb - 1]) {
    ha--;
    hb--;
  }
  const out: Array<[number, number]> = [];
  for (let i = 0; i < lo; i++) out.push([i, i]);
  const middle = myers(a.slice(lo, ha), b.slice(lo, hb));
  for (const [i, j] of middle) out.push([i + lo, j + lo]);
  for (let k = 0; ha + k < a.length; k++) out.push([ha + k, hb + k]);
  return out;
}

function myers(a: string[], b: string[]): Array<[number, number]> {
  const n = a.length;
  const m = b.length;
  if (n === 0 || m === 0) return [];
  const max = Math.min(n + m, MAX_EDITS);
  const offset = max + 1;
  let v = new Int32Array(2 * max + 3);
  const trace: Int32Array[] = [];
  for (let d = 0; d <= max; d++) {
    trace.push(v.slice());
    const next = v.slice();
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[offset + k - 1] < v[offset + k + 1]) ? v[offset + k + 1] : v[offset + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[x] === b[y]) {
        x++;
        y++;
      }
      next[offset + k] = x;
      if (x >= n && y >= m) return backtrack(trace, next, d, k, offset, a, b);
    }
    v = next;
  }
  return [];
}

function backtrack(trace: Int32Array[], last: Int32Array, d: number, k: number, offset: number, a: string[], b: string[]): Array<[number, number]> {
  const out: Array<[number, number]> = [];
  let x = last[offset + k];
  let y = x - k;
  for (let step = d; step > 0; step--) {
    const v = trace[step];
    const down = k === -step || (k !== step && v[offset + k - 1] < v[offset + k + 1]);
    const prevK = down ? k + 1 : k - 1;
    const prevX = v[offset + prevK];
    const prevY = prevX - prevK;
    while (x > prevX && y > prevY) out.push([--x, --y]);
    x = prevX;
    y = prevY;
    k = prevK;
  }
  while (x > 0 && y > 0) out.push([--x, --y]);
  return out.reverse();
}

const leadingSpace = (s: string) => s.length - s.trimStart().length;
const trailingSpace = (s: string) => s.length - s.trimEnd().length;

// The word diff: unchanged segments take the result's own white space, so
// that unchanged and inserted text together are the result.
export function wordDiff(oldText: string, newText: string): DiffSegment[] {
  const a = tokens(oldText);
  const b = tokens(newText);
  const pairs = matches(a.map((t) => t.text), b.map((t) => t.text));
  const out: DiffSegment[] = [];
  const push = (text: string, kind?: "added" | "removed") => {
    if (!text) return;
    const lastSeg = out[out.length - 1];
    const same = lastSeg && !!lastSeg.added === (kind === "added") && !!lastSeg.removed === (kind === "removed");
    if (same) lastSeg.text += text;
    else out.push(kind ? { text, [kind]: true } : { text });
  };
  const gap = (oldGap: string, newGap: string) => {
    const oldHasWords = oldGap.trim().length > 0;
    const newHasWords = newGap.trim().length > 0;
    if (!oldHasWords && !newHasWords) return push(newGap);
    // White space on both sides of the change that the two texts share.
    const lead = Math.min(leadingSpace(oldGap), leadingSpace(newGap));
    let prefix = 0;
    while (prefix < lead && oldGap[prefix] === newGap[prefix]) prefix++;
    const restOld = oldGap.slice(prefix);
    const restNew = newGap.slice(prefix);
    const trail = Math.min(trailingSpace(restOld), trailingSpace(restNew));
    let suffix = 0;
    while (suffix < trail && restOld[restOld.length - 1 - suffix] === restNew[restNew.length - 1 - suffix]) suffix++;
    push(newGap.slice(0, prefix));
    push(restOld.slice(0, restOld.length - suffix), "removed");
    push(restNew.slice(0, restNew.length - suffix), "added");
    push(restNew.slice(restNew.length - suffix));
  };
  let oldPos = 0;
  let newPos = 0;
  for (const [i, j] of pairs) {
    gap(oldText.slice(oldPos, a[i].start), newText.slice(newPos, b[j].start));
    push(b[j].text);
    oldPos = a[i].end;
    newPos = b[j].end;
  }
  gap(oldText.slice(oldPos), newText.slice(newPos));
  return out;
}

// Maximal runs of removed or inserted segments.
export function changeCount(segments: DiffSegment[]): number {
  let count = 0;
  let inChange = false;
  for (const s of segments) {
    const changed = !!(s.added || s.removed);
    if (changed && !inChange) count++;
    inChange = changed;
  }
  return count;
}

function words(text: string): string[] {
  return text
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s]/gu, "")
    .split(/\s+/)
    .filter((w) => w.length > 0);
}

// 0 for the same words, 1 for none in common.
export function difference(oldText: string, newText: string): number {
  const a = words(oldText);
  const b = words(newText);
  const m = Math.max(a.length, b.length);
  if (m === 0) return 0;
  const counts = new Map<string, number>();
  for (const w of a) counts.set(w, (counts.get(w) ?? 0) + 1);
  let common = 0;
  for (const w of b) {
    const c = counts.get(w) ?? 0;
    if (c > 0) {
      common++;
      counts.set(w, c - 1);
    }
  }
  return 1 - common / m;
}

export function previewDiff(oldText: string, newText: string): PreviewDiff {
  if (oldText === newText) return { mode: "identical", segments: [{ text: newText }], changes: 0 };
  if (difference(oldText, newText) > 0.5) return { mode: "clean", segments: [{ text: newText }], changes: 0 };
  const segments = wordDiff(oldText, newText);
  return { mode: "diff", segments, changes: changeCount(segments) };
}
