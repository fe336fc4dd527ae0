import { describe, expect, it } from "vitest";
import { fittingModels } from "./constants";
import { hexToHsv, hsvToHex, nudge, parseHexInput } from "./color";
import {
  DEFAULT_FORM,
  chooseLanguage,
  cloudAvailability,
  deleteQuestion,
  enforceRules,
  modelBadge,
  modelState,
  normalizeSnapshot,
  starState,
  type Form,
} from "./form";
import { canonicalKeys, displayLabel, keyCaps, keysLabel } from "./keys";
import { hintText, noMatchText, searchSettings } from "./search";

const form = (patch: Partial<Form> = {}): Form => ({ ...structuredClone(DEFAULT_FORM), ...patch });

describe("loading", () => {
  it.each([
    [[" DE", "de", "xx"], "fr", ["de"]],
    [[], "xx", ["en"]],
    [["xx"], " CS ", ["cs"]],
  ])("favourites %j with language %j become %j", (favorites, language, expected) => {
    expect(normalizeSnapshot({ languageFavorites: favorites, language }).languageFavorites).toEqual(expected);
  });

  it("repairs what it cannot take", () => {
    const f = normalizeSnapshot({
      model: "",
      insertionMode: "stream",
      transcription: { source: "CLOUD", cloudAudioConsentAccepted: "true" },
      audioFeedback: { presets: ["chime", "loud", "chime"], preset: "soft" },
      transcriptPostProcess: { enabled: true, mode: "bogus", cloudRole: "custom:gone" },
      overlayAppearance: { style: "MINIMAL" },
      transformHotkey: { keys: ["KeyK", "CapsLock"], label: "" },
      recordingMode: { gesture: "combo", keys: ["KeyD", "ControlLeft", "ControlLeft"] },
    });
    expect(f).toMatchObject({
      model: "small",
      sttEngine: "whisper",
      insertionMode: "batch",
      transcription: { source: "local_model", cloudAudioConsentAccepted: false },
      audioFeedback: { presets: ["chime"], preset: "chime", enabled: true },
      transcriptPostProcess: { enabled: true, mode: "local_standard", cloudRole: "refine" },
      overlayAppearance: { style: "classic", barColor: "gray" },
      transformHotkey: { keys: ["KeyK"], label: "K" },
      recordingMode: { gesture: "combo", keys: ["ControlLeft", "KeyD"], label: "Left Ctrl + D", enabled: true },
    });
    expect(normalizeSnapshot({ transformHotkey: { keys: [] } }).transformHotkey).toEqual({
      keys: ["ControlLeft", "ShiftLeft", "F12"],
      label: "Left Ctrl + Left Shift + F12",
    });
  });
});

describe("language change", () => {
  it.each([
    ["small", "en", "cs", "large-v3-turbo"],
    ["large-v3-turbo", "cs", "de", "small"],
    ["medium", "en", "fr", "medium"],
    ["medium", "en", "cs", "medium"],
    ["distil-large-v3", "en", "de", "small"],
    ["parakeet-tdt-v3-int8", "en", "ja", "small"],
  ])("model %s: %s → %s gives %s", (model, from, to, expected) => {
    const f = chooseLanguage(form({ model, language: from, languageFavorites: [from] }), to);
    expect(f.model).toBe(expected);
    expect(f.sttEngine).toBe(expected === "parakeet-tdt-v3-int8" ? "parakeet" : "whisper");
    expect(f.languageFavorites).toEqual([from, to]);
  });

  it("moves the source to local where the cloud does not serve the language", () => {
    const cloud = form({ transcription: { source: "cloud", cloudAudioConsentAccepted: true } });
    expect(chooseLanguage(cloud, "zh").transcription.source).toBe("local_model");
    expect(chooseLanguage(cloud, "de").transcription.source).toBe("cloud");
    expect(enforceRules(form({ language: "ja", transcription: { source: "cloud", cloudAudioConsentAccepted: true } })).transcription.source).toBe("local_model");
  });

  it("lists only the models that fit", () => {
    expect(fittingModels("en").map((m) => m.id)).toContain("distil-large-v3");
    expect(fittingModels("de").map((m) => m.id)).not.toContain("distil-large-v3");
    expect(fittingModels("ja").map((m) => m.id)).not.toContain("parakeet-tdt-v3-int8");
  });

  it("keeps the active language and the last favourite starred", () => {
    const f = form({ language: "en", languageFavorites: ["de"] });
    expect(starState(f, "en", "English")).toMatchObject({ disabled: true, title: "Active language is always a favourite" });
    expect(starState(f, "de", "German")).toMatchObject({ disabled: true, title: "Keep at least one favourite" });
    expect(starState(f, "fr", "French")).toMatchObject({ disabled: false, title: "Add French to favourites" });
    expect(chooseLanguage(f, "fr").languageFavorites).toEqual(["de", "fr"]);
  });
});

describe("models", () => {
  it("asks before deleting with the catalogue size", () => {
    expect(deleteQuestion("Small", 488_001_536)).toBe("Delete Small (~465.4 MB)?");
    expect(deleteQuestion("Large", 3_095_033_483)).toBe("Delete Large (~2.88 GB)?");
    expect(deleteQuestion("Tiny", 0)).toBe("Delete Tiny?");
  });

  it("badges each model from the status first, then the list", () => {
    const list = new Map([["base", { name: "base", installed: true, status: "not_installed" as const, size_bytes: 1 }]]);
    const ready = { phase: "ready", model: "small" } as const;
    const badge = (id: string, status: any, loaded = true) => modelBadge(id, status, modelState(id, status, list, loaded));
    expect(badge("small", ready)).toBe("Ready");
    expect(badge("base", ready)).toBe("Available");
    expect(badge("tiny", ready)).toBe("Download");
    expect(badge("tiny", ready, false)).toBe("Checking...");
    expect(badge("tiny", { phase: "downloading", model: "tiny", downloaded_bytes: 0, total_bytes: null })).toBe("Downloading...");
    expect(badge("tiny", { phase: "initializing", model: "tiny" })).toBe("Preparing...");
  });

  it("offers cloud only when signed in", () => {
    expect(cloudAvailability(null)).toEqual({ available: false, reason: "Cloud processing is currently unavailable." });
    expect(cloudAvailability({ signed_in: false, keychain_unavailable: true })).toEqual({ available: false, reason: "Cloud processing is currently unavailable." });
    expect(cloudAvailability({ signed_in: false, keychain_unavailable: false })).toEqual({ available: false, reason: "Sign in to use cloud processing." });
    expect(cloudAvailability({ signed_in: true, keychain_unavailable: false })).toEqual({ available: true });
  });
});

describe("search", () => {
  const view = (q: string) => searchSettings(q)?.map((r) => `${r.entry.label}${hintText(r.hint)}`);
  it.each([
    ["paste", ["Insert text · After I stop (paste)"]],
    ["stream", ["Insert text · As I speak (streaming)"]],
    ["look", ["Indicator style", "Bar color", "Start and stop sounds"]],
    ["  Cloud ", ["Cloud AI transform", "Cloud transcription consent", "Cloud AI polish consent", "Processing · Cloud (cloud)", "Polish · Cloud AI (cloud ai)"]],
    ["hotk", ["Hold to dictate · matches hotkey", "Hands-free · matches hotkey", "Rewrite selection · matches hotkey"]],
    ["zzz", []],
  ])("%j", (q, expected) => {
    expect(view(q)).toEqual(expected);
  });
  it("shows the page list for an empty query and says when nothing matches", () => {
    expect(searchSettings("   ")).toBeNull();
    expect(noMatchText(" zzz ")).toBe("No settings match “zzz”.");
  });
});

describe("keys", () => {
  it("orders keys canonically and names them as on this keyboard", () => {
    expect(canonicalKeys(["KeyK", "MetaLeft", "KeyK", "Digit0", "Digit1", "F2", "CapsLock"])).toEqual(["MetaLeft", "F2", "Digit1", "Digit0", "KeyK"]);
    expect(keysLabel(["KeyK", "MetaLeft"])).toBe("Left Super + K");
    expect(keysLabel([])).toBe("Not configured");
    expect(displayLabel("Right Option")).toBe("Right Alt");
    expect(displayLabel("Left Cmd + Left Option + K")).toBe("Left Super + Left Alt + K");
    expect(keyCaps(["AltRight"])).toEqual([{ symbol: "Alt", side: "Right" }]);
    expect(keyCaps(["ControlLeft", "F12"])).toEqual([{ symbol: "Ctrl" }, { symbol: "F12" }]);
  });
});

describe("custom colour", () => {
  it("takes six hex digits with or without the hash, in lower case", () => {
    expect(parseHexInput(" 3A98F2")).toBe("#3a98f2");
    expect(parseHexInput("#3a98f")).toBeNull();
    expect(parseHexInput("#3a98fg")).toBeNull();
  });
  it("converts both ways and keeps the arrows in range", () => {
    expect(hsvToHex({ h: 0, s: 100, v: 100 })).toBe("#ff0000");
    expect(hsvToHex({ h: 210, s: 76, v: 95 })).toBe("#3a96f2");
    expect(hsvToHex(hexToHsv("#ff8000"))).toBe("#ff8000");
    expect(nudge({ h: 359, s: 50, v: 50 }, "ArrowRight", true, "hue")!.h).toBe(359);
    expect(nudge({ h: 10, s: 50, v: 100 }, "ArrowUp", false, "area")!.v).toBe(100);
    expect(nudge({ h: 10, s: 95, v: 50 }, "ArrowRight", true, "area")!.s).toBe(100);
  });
});
