// The preview panel's rules apart from React: what the header says, how big
// the window is, and the state the events and the buttons drive.
import { BUILTIN_ROLE_LABELS } from "../settings/constants";
import type { DiffMode } from "./diff";

export interface PreviewContent {
  original_text: string;
  result_text: string;
  role_value: string;
  role_label: string;
}

export const PREVIEW_WIDTH = 560;
export const MIN_HEIGHT = 180;
export const MAX_HEIGHT = 480;
export const COPIED_MS = 1600;

export function previewSize(contentHeight: number): { width: number; height: number } {
  const h = Math.ceil(Number.isFinite(contentHeight) ? contentHeight : MIN_HEIGHT);
  return { width: PREVIEW_WIDTH, height: Math.min(MAX_HEIGHT, Math.max(MIN_HEIGHT, h)) };
}

export function roleLabel(content: Pick<PreviewContent, "role_value" | "role_label">): string {
  if (content.role_label) return content.role_label;
  return BUILTIN_ROLE_LABELS[content.role_value] ?? "Transform";
}

export function summaryText(mode: DiffMode, changes: number): string {
  if (mode === "identical") return "No changes";
  if (mode === "clean") return "Rewritten";
  if (changes === 0) return "Formatting changes";
  return changes === 1 ? "1 change" : `${changes} changes`;
}

// The payload as the core sends it; anything else is not a preview.
export function asContent(v: unknown): PreviewContent | null {
  if (!v || typeof v !== "object") return null;
  const p = v as Record<string, unknown>;
  if (typeof p.original_text !== "string" || typeof p.result_text !== "string") return null;
  return {
    original_text: p.original_text,
    result_text: p.result_text,
    role_value: typeof p.role_value === "string" ? p.role_value : "",
    role_label: typeof p.role_label === "string" ? p.role_label : "",
  };
}
