import { root } from '../core/dom.js';

// The sound lab's log frequency axis: a grid from `lo` to `hi` Hz (an even width per octave) by
// `top` to `bottom` dB in steps of `step`, drawn once into a canvas of its own in the palette's
// colours (`shell`, `shell-edge`, `wall`, `muted`), for a plot to copy under each frame.
export function logGrid(w, h, dpr, colours, { lo, hi, top, bottom, step, unit }) {
  const pad = { l: 34 * dpr, r: 8 * dpr, t: 8 * dpr, b: 18 * dpr };
  const pw = w - pad.l - pad.r;
  const ph = h - pad.t - pad.b;
  const fx = (f) => pad.l + (Math.log(f / lo) / Math.log(hi / lo)) * pw;
  const yOf = (db) => pad.t + Math.min(1, Math.max(0, (top - db) / (top - bottom))) * ph;
  const g = document.createElement('canvas');
  g.width = w;
  g.height = h;
  const x = g.getContext('2d');
  x.fillStyle = colours.shell;
  x.fillRect(0, 0, w, h);
  x.font = 11 * dpr + 'px system-ui, sans-serif';
  x.lineWidth = dpr;
  x.textBaseline = 'middle';
  x.textAlign = 'right';
  for (let db = top; db >= bottom; db -= step) {
    const y = Math.round(pad.t + ((top - db) / (top - bottom)) * ph) + 0.5;
    x.strokeStyle = colours.wall;
    x.beginPath();
    x.moveTo(pad.l, y);
    x.lineTo(w - pad.r, y);
    x.stroke();
    x.fillStyle = colours.muted;
    x.fillText(db > 0 ? '+' + db : String(db), pad.l - 4 * dpr, y);
  }
  x.textAlign = 'center';
  x.textBaseline = 'alphabetic';
  const marks = pw / dpr < 420 ? [100, 1000, 10000] : [50, 100, 200, 500, 1000, 2000, 5000, 10000];
  for (const f of [20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000]) {
    if (f > hi) continue;
    const fxv = Math.round(fx(f)) + 0.5;
    x.strokeStyle = colours.wall;
    x.beginPath();
    x.moveTo(fxv, pad.t);
    x.lineTo(fxv, h - pad.b);
    x.stroke();
    if (marks.includes(f)) {
      x.fillStyle = colours.muted;
      x.fillText(f >= 1000 ? f / 1000 + 'k' : String(f), fxv, h - 4 * dpr);
    }
  }
  x.textAlign = 'left';
  x.fillText(unit, pad.l + 4 * dpr, pad.t + 10 * dpr);
  // The unit at the axis' end, where a narrow axis has no label of its own.
  if (marks.length < 4) {
    x.textAlign = 'left';
    x.fillText('Hz', pad.l + 4 * dpr, h - 4 * dpr);
  } else {
    x.textAlign = 'right';
    x.fillText('Hz', w - pad.r - 2 * dpr, h - 4 * dpr);
  }
  x.strokeStyle = colours['shell-edge'];
  x.strokeRect(pad.l + 0.5, pad.t + 0.5, pw - 1, ph - 1);
  return { grid: g, pad, pw, ph, fx, yOf };
}

// The palette tokens the grid and its lines are drawn with, as the style rules resolve them now.
export function gridColours() {
  const cs = getComputedStyle(root);
  const c = {};
  for (const k of ['shell', 'shell-edge', 'wall', 'lit', 'line', 'fg', 'muted']) c[k] = cs.getPropertyValue('--' + k).trim();
  return c;
}
