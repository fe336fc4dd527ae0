// The preview of the start cue: one short tone on an audio output made on
// first use and suspended while silent. Failures stay silent.
import { CUE_PRESETS } from "./constants";

let context: AudioContext | null = null;
let sounding = 0;

export function playCuePreview(preset: string): void {
  try {
    const p = CUE_PRESETS.find((c) => c.value === preset) ?? CUE_PRESETS[0];
    context ??= new AudioContext();
    const ctx = context;
    void ctx.resume().catch(() => {});
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = preset === "chime" ? "triangle" : "sine";
    osc.frequency.value = p.start;
    const t = ctx.currentTime;
    gain.gain.setValueAtTime(0.0001, t);
    gain.gain.exponentialRampToValueAtTime(0.18, t + 0.01);
    gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.12);
    osc.connect(gain).connect(ctx.destination);
    osc.onended = () => {
      osc.disconnect();
      gain.disconnect();
      if (--sounding === 0) void ctx.suspend().catch(() => {});
    };
    osc.start(t);
    sounding++;
    osc.stop(t + 0.14);
  } catch {
    // Nothing is heard; the preview never reports an error.
  }
}
