// Helpers shared by the mouse lab's panels on the Mouse and DPI views: making their elements, and
// for their plots, canvas sizing for the screen's pixel ratio and the palette's colours.
import { root } from './dom.js';

// A new element with a class, text and id where given (text is always set as text).
export function labElement(tag, className, text, id) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  if (id) el.id = id;
  return el;
}

// A button that submits nothing, of class `toggle` (and `more` where given).
export function labToggle(id, text, more) {
  const b = labElement('button', more ? 'toggle ' + more : 'toggle', text, id);
  b.type = 'button';
  return b;
}

// Each plot canvas's box as a ResizeObserver last reported it: reading clientWidth while the
// figures beside it have just changed would lay out the page again inside every update. Only a box
// with a size is kept, so a hidden canvas keeps the box it had, ready for when it shows again.
const plotBoxes = new WeakMap();
function plotKeepBox(canvas, w, h) {
  if (w > 0 && h > 0) plotBoxes.set(canvas, { w, h });
}
const plotWatcher =
  typeof window.ResizeObserver === 'function'
    ? new ResizeObserver((entries) => {
        for (const e of entries) plotKeepBox(e.target, Math.round(e.contentRect.width), Math.round(e.contentRect.height));
      })
    : null;

// Measured while no box is known (first use, or shown this moment before the observer has seen
// it); from then on the observer keeps the size.
function plotBox(canvas) {
  const known = plotBoxes.get(canvas);
  if (known) return known;
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  if (plotWatcher) {
    plotKeepBox(canvas, w, h);
    plotWatcher.observe(canvas);
  }
  return { w, h };
}

// Sizes a canvas's backing store to its box and returns its context (in CSS pixels) with the box's
// width and height, cleared; null where the browser cannot draw on a canvas.
export function plotCanvas(canvas) {
  const ctx = typeof canvas.getContext === 'function' ? canvas.getContext('2d') : null;
  if (!ctx) return null;
  const ratio = window.devicePixelRatio || 1;
  const { w, h } = plotBox(canvas);
  const bw = Math.max(1, Math.round(w * ratio));
  const bh = Math.max(1, Math.round(h * ratio));
  if (canvas.width !== bw) canvas.width = bw;
  if (canvas.height !== bh) canvas.height = bh;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, w, h);
  return { ctx, w, h };
}

// The palette tokens a plot draws with, as the style rules resolve them now.
export function plotColours() {
  const css = getComputedStyle(root);
  const v = (name) => css.getPropertyValue(name).trim();
  return { lit: v('--lit'), line: v('--line'), muted: v('--muted'), fg: v('--fg'), edge: v('--shell-edge') };
}

export function plotDashed(ctx, colour, x0, y0, x1, y1) {
  ctx.save();
  ctx.strokeStyle = colour;
  ctx.lineWidth = 1;
  ctx.setLineDash([4, 3]);
  ctx.beginPath();
  ctx.moveTo(x0, y0);
  ctx.lineTo(x1, y1);
  ctx.stroke();
  ctx.restore();
}

