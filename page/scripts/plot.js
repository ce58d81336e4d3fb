// Helpers shared by the mouse lab's panels on the Mouse and DPI views: making their elements, and
// for their plots, canvas sizing for the screen's pixel ratio, the palette's colours, and repainting
// when the palette changes.

// A new element with a class, text and id where given (text is always set as text).
function labElement(tag, className, text, id) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  if (id) el.id = id;
  return el;
}

// Sizes a canvas's backing store to its box and returns its context (in CSS pixels) with the box's
// width and height, cleared; null where the browser cannot draw on a canvas.
function plotCanvas(canvas) {
  const ctx = typeof canvas.getContext === 'function' ? canvas.getContext('2d') : null;
  if (!ctx) return null;
  const ratio = window.devicePixelRatio || 1;
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  const bw = Math.max(1, Math.round(w * ratio));
  const bh = Math.max(1, Math.round(h * ratio));
  if (canvas.width !== bw) canvas.width = bw;
  if (canvas.height !== bh) canvas.height = bh;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, w, h);
  return { ctx, w, h };
}

// The palette tokens a plot draws with, as the style rules resolve them now.
function plotColours() {
  const css = getComputedStyle(root);
  const v = (name) => css.getPropertyValue(name).trim();
  return { lit: v('--lit'), line: v('--line'), muted: v('--muted'), fg: v('--fg'), edge: v('--shell-edge') };
}

function plotDashed(ctx, colour, x0, y0, x1, y1) {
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

// Calls fn whenever the palette changes: the user's choice or, without one, the system's.
function plotWatchPalette(fn) {
  new MutationObserver(() => fn()).observe(root, { attributes: true, attributeFilter: ['data-theme'] });
  if (!darkQuery) return;
  if (typeof darkQuery.addEventListener === 'function') darkQuery.addEventListener('change', () => fn());
  else if (typeof darkQuery.addListener === 'function') darkQuery.addListener(() => fn());
}
