// The Insights highlights as a 1200 × 630 image drawn at three times that
// resolution.
import { shareTiles, type Insights } from "../history/search";

export const SHARE_WIDTH = 1200;
export const SHARE_HEIGHT = 630;
export const SHARE_SCALE = 3;
export const SHARE_FILE_NAME = "vantor-stats.png";
// The product's web address printed in the footer (a build setting).
export const PRODUCT_WEB_ADDRESS: string = (import.meta.env?.VITE_PRODUCT_WEB_ADDRESS as string | undefined) ?? "vantor.example";

const SANS = '-apple-system, "SF Pro Text", "Avenir Next", system-ui, sans-serif';
const SERIF = 'Georgia, "Times New Roman", "Iowan Old Style", serif';

function loadLogo(url: string | undefined, timeoutMs = 800): Promise<HTMLImageElement | null> {
  if (!url) return Promise.resolve(null);
  return new Promise((ok) => {
    const img = new Image();
    const timer = setTimeout(() => ok(null), timeoutMs);
    img.onload = () => {
      clearTimeout(timer);
      ok(img);
    };
    img.onerror = () => {
      clearTimeout(timer);
      ok(null);
    };
    img.src = url;
  });
}

function roundRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

export async function renderShareImage(i: Insights, logoUrl?: string): Promise<Blob> {
  const canvas = document.createElement("canvas");
  canvas.width = SHARE_WIDTH * SHARE_SCALE;
  canvas.height = SHARE_HEIGHT * SHARE_SCALE;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("Canvas 2D context unavailable");
  ctx.scale(SHARE_SCALE, SHARE_SCALE);
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = "high";
  const logo = await loadLogo(logoUrl);

  ctx.fillStyle = "#fde8d8";
  ctx.fillRect(0, 0, SHARE_WIDTH, SHARE_HEIGHT);
  roundRect(ctx, 32, 32, 1136, 566, 36);
  ctx.fillStyle = "#fff5ee";
  ctx.fill();
  if (logo) {
    const size = 566 * 1.45;
    ctx.save();
    roundRect(ctx, 32, 32, 1136, 566, 36);
    ctx.clip();
    ctx.globalAlpha = 0.09;
    ctx.drawImage(logo, 1168 - 0.58 * size, 32 - 0.2 * size, size, size);
    ctx.restore();
  }
  ctx.fillStyle = "#e06a2a";
  ctx.font = `800 42px ${SANS}`;
  ctx.fillText("Dictation Highlights", 88, 112);

  shareTiles(i).forEach((t, k) => {
    const x = 88 + (k % 2) * 526;
    const y = 152 + Math.floor(k / 2) * 179;
    roundRect(ctx, x, y, 498, 155, 18);
    ctx.fillStyle = "#ffffff";
    ctx.fill();
    ctx.fillStyle = "#1a1a1a";
    ctx.font = `400 46px ${SERIF}`;
    ctx.fillText(t.value, x + 30, y + 83.5);
    ctx.fillStyle = "#7a6a5e";
    ctx.font = `600 17px ${SANS}`;
    ctx.fillText(t.label.toUpperCase(), x + 30, y + 121);
  });

  let nameX = 88;
  if (logo) {
    ctx.drawImage(logo, 88, 500, 40, 40);
    nameX = 142;
  }
  ctx.fillStyle = "#1a1a1a";
  ctx.font = `800 30px ${SANS}`;
  ctx.fillText("Vantor Vuzoz", nameX, 534);
  ctx.fillStyle = "#e06a2a";
  ctx.font = `700 26px ${SANS}`;
  ctx.textAlign = "right";
  ctx.fillText(PRODUCT_WEB_ADDRESS, 1112, 534);
  ctx.textAlign = "left";

  const blob = await new Promise<Blob | null>((ok) => canvas.toBlob(ok, "image/png"));
  if (!blob) throw new Error("Could not render image");
  return blob;
}

export async function copyShareImage(blob: Blob): Promise<void> {
  const clip = navigator.clipboard as (Clipboard & { write?: (items: ClipboardItem[]) => Promise<void> }) | undefined;
  if (!clip?.write || typeof ClipboardItem === "undefined") throw new Error("Clipboard image copy is not supported here");
  await clip.write([new ClipboardItem({ "image/png": blob })]);
}

export function saveShareImage(blob: Blob): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = SHARE_FILE_NAME;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}
