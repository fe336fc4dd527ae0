// The Insights highlights as a 1200 × 630 image drawn at three times that
// resolution.
import { shareTiles, type Insights } from "../history/search";
import { baseName, save } from "../../shell/download";
import appLogo from "../../../public/icon.png";

export const SHARE_WIDTH = 1200;
export const SHARE_HEIGHT = 630;
export const SHARE_SCALE = 3;
export const SHARE_FILE_NAME = "vantor-stats.png";
declare const __QUOR_PRODUCT_WEB_ADDRESS__: string;
// The product's web address printed in the footer is a setting of the build.
export const PRODUCT_WEB_ADDRESS =
  typeof __QUOR_PRODUCT_WEB_ADDRESS__ === "string" && __QUOR_PRODUCT_WEB_ADDRESS__ ? __QUOR_PRODUCT_WEB_ADDRESS__ : "vantor-voice.com";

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

// Sets the font at its size, or smaller where the text would not stay
// within `room` units: a long figure shrinks rather than leave its tile.
function fitFont(ctx: CanvasRenderingContext2D, text: string, weight: number, size: number, family: string, room: number) {
  ctx.font = `${weight} ${size}px ${family}`;
  const width = ctx.measureText(text).width;
  if (width <= room) return;
  // Glyph widths do not scale quite in proportion: settle downwards.
  let fitted = Math.floor(((size * room) / width) * 2) / 2;
  for (;;) {
    ctx.font = `${weight} ${fitted}px ${family}`;
    if (ctx.measureText(text).width <= room || fitted <= 1) return;
    fitted -= 0.5;
  }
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

const TILE_WIDTH = 498;
const TILE_PADDING = 30;

export async function renderShareImage(i: Insights, logoUrl: string | undefined = appLogo): Promise<Blob> {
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
    const room = TILE_WIDTH - 2 * TILE_PADDING;
    roundRect(ctx, x, y, TILE_WIDTH, 155, 18);
    ctx.fillStyle = "#ffffff";
    ctx.fill();
    ctx.fillStyle = "#1a1a1a";
    fitFont(ctx, t.value, 400, 46, SERIF, room);
    ctx.fillText(t.value, x + TILE_PADDING, y + 83.5);
    ctx.fillStyle = "#7a6a5e";
    const label = t.label.toUpperCase();
    fitFont(ctx, label, 600, 17, SANS, room);
    ctx.fillText(label, x + TILE_PADDING, y + 121);
  });

  let nameX = 88;
  if (logo) {
    ctx.drawImage(logo, 88, 500, 40, 40);
    nameX = 142;
  }
  ctx.fillStyle = "#1a1a1a";
  ctx.font = `800 30px ${SANS}`;
  ctx.fillText("Vantor Vuzoz", nameX, 534);
  // The address keeps clear of the name, however long the build made it.
  const nameEnd = nameX + ctx.measureText("Vantor Vuzoz").width;
  ctx.fillStyle = "#e06a2a";
  fitFont(ctx, PRODUCT_WEB_ADDRESS, 700, 26, SANS, 1112 - nameEnd - 32);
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

// Downloads the image through the shell; the name it was saved under (the
// shell keeps a file already there and picks the next free name).
export async function saveShareImage(blob: Blob): Promise<string> {
  return baseName(await save(SHARE_FILE_NAME, blob));
}
