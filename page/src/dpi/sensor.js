// Sensor check on the DPI view: the path of each run drawn live in counts, how straight it was,
// and an optional slow run against a fast one over the same distance, which shows whether the
// sensor (or the system) adds or loses counts at speed. It follows the DPI meter through
// sensorPaint, which the meter's paint calls, and sensorStep, which it calls with every report it
// counts, so the path always adds up to the meter's counts.
import { byId } from '../core/dom.js';
import { fmtN } from '../core/format.js';
import { cancelFrame, nextFrame } from '../core/frame.js';
import { labElement, plotCanvas, plotColours, plotDashed } from '../core/plot.js';
import { watchPalette } from '../core/theme.js';
import { dpi } from './dpi.js';

// Points kept per run; a longer run keeps every second point, then every fourth, and so on.
const SENSOR_KEEP = 1 << 15;
// Direction is read over stretches of 2 % of the distance and at least 10 counts: single reports
// of a few counts point anywhere.
const SENSOR_STRETCH_SHARE = 0.02;
const SENSOR_STRETCH_MIN = 10;
// A straight run: a path at most 1 % longer than the line from its start to its end.
const SENSOR_STRAIGHT = 99;
// How far a slow and a fast run may differ before the difference is put down to speed. Each end of
// a run is placed by hand to within about 1 mm (one standard deviation), so one run is off by
// √2 mm ÷ its length and two runs differ by 2 mm ÷ their length: 3.9 % over 2 inches (50.8 mm),
// 2.0 % over 4 inches (101.6 mm). The limit is 2.5 of those, which a perfect sensor passes in
// about 1 pair in 80: 4.9 % over 4 inches. A flat 5 % over 2 inches was only 1.27 of them, passed
// by 1 perfect sensor in 5. Where the user's own runs over the distance spread more than a hand
// is assumed to (three runs or more, other than the pair's), their spread is used instead.
const SENSOR_END_MM = 1;
const SENSOR_PAIR_Z = 2.5;
const SENSOR_OWN_RUNS = 3;
// The pair asks for 10 cm (3.94 inches) or more: its limit is then 5 % or less.
const SENSOR_PAIR_MIN_IN = 10 / 2.54;
// Only a fast run at least twice the speed of the slow one says anything about speed.
const SENSOR_SPEEDUP = 2;
const SENSOR_PAIR_TEXT =
  'Two runs over the same distance of 4 inches or 10 cm or more, one slow and one fast, show whether the sensor adds or loses counts at speed.';
// Signs that the browser's captured movement is not the mouse's: two reports in a row, equal and
// opposite (the browser moves the hidden cursor back and counts a move twice, once each way), and
// sideways steps taken back by a step the other way within one stretch along the line. A hand does
// neither: it cannot reverse between two reports, and its sideways wander lasts longer than a
// stretch. Only steps of 4 counts or a quarter of a percent of the run count (smaller ones are
// the sensor's and the hand's own jitter), and sideways steps only when they add up to 2 % of the
// distance or more.
const SENSOR_JUMP_MIN = 4;
const SENSOR_JUMP_SHARE = 0.0025;
const SENSOR_SIDE_SHARE = 0.02;
// Reports looked at on each side of a sideways step for the step back.
const SENSOR_LOOK = 64;

const sensor = {
  parts: null,
  xs: null,
  ys: null,
  n: 0,
  stride: 1,
  skip: 0,
  x: 0,
  y: 0,
  first: -1, // time stamps of the first and last report that moved
  lastT: -1,
  live: false,
  seen: null, // the DPI meter's last run when this one began
  checked: false, // the path drawn is of a run that was recorded and checked
  frame: null,
  pair: '', // '', 'slow' or 'fast': the run the slow-then-fast pair waits for
  slow: null,
  last: null, // the recorded run the path belongs to, and what was read from it
  lastA: null,
};

function sensorBuild() {
  const box = labElement('div', 'sensor', undefined, 'sensor');
  const intro = labElement(
    'p',
    'ab-muted',
    'Each run’s path is drawn here in counts, as the sensor reported it. A run counts as straight when its path is at most 1 % longer than the line from its start to its end.',
  );
  const canvas = labElement('canvas', 'sensor-path', undefined, 'sensor-path');
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', 'Path of the run');
  canvas.hidden = true;
  const result = labElement('p', 'sensor-result', 'No run traced yet.', 'sensor-result');
  const row = labElement('div', 'sensor-pair');
  const pair = labElement('button', 'toggle', 'Slow then fast', 'sensor-pair');
  pair.type = 'button';
  const pairNote = labElement('p', 'ab-muted', SENSOR_PAIR_TEXT, 'sensor-pair-note');
  pairNote.setAttribute('aria-live', 'polite');
  row.append(pair, pairNote);
  box.append(labElement('h3', '', 'Sensor check'), intro, canvas, result, row);
  byId('dpi-pad').after(box);
  pair.addEventListener('click', sensorPairClick);
  watchPalette(() => {
    if (!canvas.hidden) sensorDraw();
  });
  // A new width (the window resized) clears the canvas: the path is drawn again at the new size.
  const redraw = () => {
    if (!canvas.hidden) sensorSoon();
  };
  if (typeof window.ResizeObserver === 'function') new ResizeObserver(redraw).observe(canvas);
  else window.addEventListener('resize', redraw);
  sensor.xs = new Float64Array(SENSOR_KEEP);
  sensor.ys = new Float64Array(SENSOR_KEEP);
  sensor.parts = { canvas, result, pair, pairNote };
}

// Called by the DPI meter's paint after every change of its state; the meter's Reset calls sensorClear.
function sensorPaint() {
  if (dpi.measuring) {
    if (!sensor.live) sensorBegin();
    return;
  }
  if (sensor.live) sensorEnd();
}

function sensorKeep(x, y) {
  if (sensor.n === SENSOR_KEEP) {
    for (let i = 0; i < SENSOR_KEEP / 2; i++) {
      sensor.xs[i] = sensor.xs[2 * i];
      sensor.ys[i] = sensor.ys[2 * i];
    }
    sensor.n = SENSOR_KEEP / 2;
    sensor.stride *= 2;
  }
  sensor.xs[sensor.n] = x;
  sensor.ys[sensor.n] = y;
  sensor.n += 1;
}

function sensorBegin() {
  if (!sensor.parts) sensorBuild();
  sensor.live = true;
  sensor.checked = false;
  sensor.seen = dpi.last;
  sensor.n = 0;
  sensor.stride = 1;
  sensor.skip = 0;
  sensor.x = 0;
  sensor.y = 0;
  sensor.first = -1;
  sensor.lastT = -1;
  sensorKeep(0, 0);
  sensor.parts.canvas.hidden = false;
  sensor.parts.result.textContent = 'Tracing the path of this run.';
  sensorDraw();
}

// One report of the run in progress, as the DPI meter counted it.
function sensorStep(dx, dy, t) {
  if (!sensor.live || (!dx && !dy)) return;
  sensor.x += dx;
  sensor.y += dy;
  if (sensor.first < 0) sensor.first = t;
  sensor.lastT = t;
  sensor.skip += 1;
  if (sensor.skip >= sensor.stride) {
    sensor.skip = 0;
    sensorKeep(sensor.x, sensor.y);
  }
  sensorSoon();
}

function sensorSoon() {
  if (sensor.frame !== null) return;
  sensor.frame = nextFrame(() => {
    sensor.frame = null;
    sensorDraw();
  });
}

function sensorEnd() {
  sensor.live = false;
  if (sensor.frame !== null) cancelFrame(sensor.frame);
  sensor.frame = null;
  const run = dpi.last !== sensor.seen ? dpi.last : null;
  sensor.last = run;
  sensor.lastA = null;
  if (!run) {
    sensor.parts.result.textContent = 'That run was not recorded, so its path was not checked.';
    sensorDraw();
    return;
  }
  const a = sensorAnalyse(run);
  sensor.lastA = a;
  sensor.parts.result.textContent = sensorResultText(run, a);
  sensor.parts.canvas.setAttribute('aria-label', 'Path of the last run: ' + sensorResultText(run, a));
  sensor.checked = true;
  sensorDraw();
  sensorPairStep(run, a);
}

// What the DPI meter adds to its note on a run: a warning when the run's captured movement showed
// signs of the browser's errors.
function sensorDoubt(run) {
  if (run !== sensor.last || !sensor.lastA || !sensorSigns(run, sensor.lastA)) return '';
  return ' The browser\'s captured movement was unreliable at this speed, so the figure may be off: a slower run reads true.';
}

function sensorClear() {
  sensor.pair = '';
  sensor.slow = null;
  sensor.last = null;
  sensor.lastA = null;
  sensor.n = 0;
  if (!sensor.parts) return;
  sensor.parts.canvas.hidden = true;
  sensor.parts.canvas.setAttribute('aria-label', 'Path of the run');
  sensor.parts.result.textContent = 'No run traced yet.';
  sensor.parts.pairNote.textContent = SENSOR_PAIR_TEXT;
  sensor.parts.pair.textContent = 'Slow then fast';
}

// How straight the traced path was, how fast the run went, and the signs of movement a hand does not
// make. The reports are the steps between the points kept (every report up to SENSOR_KEEP of them).
function sensorAnalyse(run) {
  const ex = sensor.x;
  const ey = sensor.y;
  const n = sensor.n;
  const net = Math.hypot(ex, ey) || 1;
  const ux = ex / net;
  const uy = ey / net;
  const stretch = Math.max(SENSOR_STRETCH_MIN, net * SENSOR_STRETCH_SHARE);
  const jump = Math.max(SENSOR_JUMP_MIN, net * SENSOR_JUMP_SHARE);
  // Point i of the path (the last one is where the run ended), and report i, the step to it.
  const px = (i) => (i < n ? sensor.xs[i] : ex);
  const py = (i) => (i < n ? sensor.ys[i] : ey);
  const along = (i) => px(i) * ux + py(i) * uy;
  const across = (i) => (px(i) - px(i - 1)) * uy - (py(i) - py(i - 1)) * ux;
  let ax = 0;
  let ay = 0;
  let length = 0;
  let turn = 0;
  let drift = 0;
  for (let i = 1; i <= n; i++) {
    const end = i === n;
    drift = Math.max(drift, Math.abs(px(i) * uy - py(i) * ux));
    const cx = px(i) - ax;
    const cy = py(i) - ay;
    const piece = Math.hypot(cx, cy);
    if (piece < stretch && !end) continue;
    length += piece;
    if (piece >= stretch) {
      const angle = Math.abs(Math.atan2(cx * uy - cy * ux, cx * ux + cy * uy)) * (180 / Math.PI);
      turn = Math.max(turn, angle);
    }
    ax = px(i);
    ay = py(i);
  }

  // Equal and opposite reports in a row; each report is part of one pair at most.
  let pairs = 0;
  let held = false; // rx, ry: the report before, not yet part of a pair
  let rx = 0;
  let ry = 0;
  for (let i = 1; i <= n; i++) {
    const sx = px(i) - px(i - 1);
    const sy = py(i) - py(i - 1);
    if (!sx && !sy) continue;
    const size = Math.min(Math.hypot(sx, sy), Math.hypot(rx, ry));
    const opposite = held && size >= jump && Math.hypot(sx + rx, sy + ry) <= Math.max(1, size / 8);
    if (opposite) pairs += 1;
    held = !opposite;
    rx = sx;
    ry = sy;
  }

  // Sideways steps that another step the other way undoes within one stretch along the line.
  let sideways = 0;
  for (let i = 1; i <= n; i++) {
    const side = across(i);
    if (Math.abs(side) < jump) continue;
    const at = along(i);
    let undone = false;
    for (let j = Math.max(1, i - SENSOR_LOOK); j <= Math.min(n, i + SENSOR_LOOK) && !undone; j++) {
      if (Math.abs(along(j) - at) > stretch) continue;
      const other = across(j);
      undone = Math.abs(other) >= jump && other * side < 0;
    }
    if (undone) sideways += Math.abs(side);
  }

  const ms = sensor.lastT - sensor.first;
  return {
    straight: length > 0 ? (net / length) * 100 : 100,
    turn,
    drift,
    pairs,
    sideways: sideways >= net * SENSOR_SIDE_SHARE ? sideways : 0,
    // Counts per second over the time between the first and the last report that moved.
    speed: ms > 0 ? (run.counts / ms) * 1000 : Infinity,
  };
}

function sensorPlural(n, one, many) {
  return fmtN(n) + (Math.round(n) === 1 ? one : many);
}

// The signs of the browser's own errors in a run, as words; '' when there are none. Only a run
// under pointer capture has them: that is when the browser moves the hidden cursor back.
function sensorSigns(run, a) {
  if (!run.captured) return '';
  const signs = [];
  if (a.pairs > 0) signs.push(sensorPlural(a.pairs, ' pair', ' pairs') + ' of equal and opposite reports in a row');
  if (a.sideways > 0) signs.push(sensorPlural(a.sideways, ' count', ' counts') + ' of sideways steps that cancel out');
  return signs.join(' and ');
}

function sensorResultText(run, a) {
  const straight = Math.floor(a.straight * 10) / 10;
  const signs = sensorSigns(run, a);
  return (
    'Straightness ' + straight.toFixed(1) + ' % (the line from start to end ÷ the length of the path), largest turn off that line ' +
    Math.round(a.turn) + '°, largest sideways drift ' + sensorPlural(a.drift, ' count. ', ' counts. ') +
    (signs
      ? 'The reports hold movement a hand does not make (' + signs +
        '): the browser\'s captured movement is unreliable at this speed, so this says nothing about the sensor or your path. Try a slower run.'
      : a.straight >= SENSOR_STRAIGHT
        ? 'A straight run.'
        : 'Not a straight run: follow the edge of the ruler.')
  );
}

function sensorSpeedText(run, a) {
  if (!Number.isFinite(a.speed)) return 'too fast to time';
  const cm = / cm$/.test(run.label);
  const perSecond = (a.speed / run.dpi) * (cm ? 2.54 : 1);
  return (perSecond < 10 ? perSecond.toFixed(1) : fmtN(perSecond)) + (cm ? ' cm/s' : ' in/s');
}

const SENSOR_SLOW_ASK = 'press Start and move the whole distance slowly, taking two seconds or more.';

function sensorPairClick() {
  const p = sensor.parts;
  if (sensor.pair) {
    sensor.pair = '';
    sensor.slow = null;
    p.pairNote.textContent = 'Pair cancelled. ' + SENSOR_PAIR_TEXT;
  } else {
    sensor.pair = 'slow';
    p.pairNote.textContent = 'Pair, run 1 of 2: set a distance of 4 inches or 10 cm or more, ' + SENSOR_SLOW_ASK;
  }
  p.pair.textContent = sensor.pair ? 'Cancel pair' : 'Slow then fast';
}

function sensorPairStep(run, a) {
  const p = sensor.parts;
  if (!sensor.pair) return;
  if (run.inches < SENSOR_PAIR_MIN_IN) {
    // Over a short distance, placing the mouse by hand swamps what speed does: the pair waits.
    p.pairNote.textContent =
      'Pair, run ' + (sensor.pair === 'slow' ? 1 : 2) + ' of 2: that run was over ' + run.label +
      ', too short to tell the sensor from placing the mouse by hand. Set 4 inches or 10 cm or more, then ' +
      (sensor.pair === 'slow' ? SENSOR_SLOW_ASK : 'press Start and move the same distance as fast as you can.');
    return;
  }
  if (sensor.pair === 'slow') {
    sensor.slow = { run, a };
    sensor.pair = 'fast';
    p.pairNote.textContent =
      'Pair, run 2 of 2: the slow run went at ' + sensorSpeedText(run, a) +
      '. Now press Start and move the same distance as fast as you can.';
  } else {
    p.pairNote.textContent = sensorVerdict(sensor.slow, { run, a });
    sensor.pair = '';
    sensor.slow = null;
  }
  p.pair.textContent = sensor.pair ? 'Cancel pair' : 'Slow then fast';
}

// One run's share of hand placement: its standard deviation as a fraction of the figure.
function sensorPlacement(inches) {
  return (Math.SQRT2 * SENSOR_END_MM) / (inches * 25.4);
}

// How far the pair may differ (in %) before speed is blamed, and what that limit comes from.
function sensorPairLimit(slow, fast) {
  let a = sensorPlacement(slow.inches);
  let b = sensorPlacement(fast.inches);
  const same = slow.inches === fast.inches;
  let basis = 'placing the mouse by hand explains over ' + (same ? fast.label : 'these distances');
  const others = same ? dpi.runs.filter((r) => r !== slow && r !== fast && r.inches === slow.inches) : [];
  if (others.length >= SENSOR_OWN_RUNS) {
    const mean = others.reduce((sum, r) => sum + r.dpi, 0) / others.length;
    const spread = Math.sqrt(others.reduce((sum, r) => sum + (r.dpi - mean) ** 2, 0) / (others.length - 1)) / mean;
    if (spread > a) {
      a = spread;
      b = spread;
      basis = 'the spread of your ' + others.length + ' other runs over ' + fast.label + ' explains';
    }
  }
  return { limit: SENSOR_PAIR_Z * Math.hypot(a, b) * 100, basis };
}

function sensorVerdict(slow, fast) {
  const runs =
    'Slow run: ' + fmtN(slow.run.counts) + ' counts at ' + sensorSpeedText(slow.run, slow.a) + '. Fast run: ' +
    fmtN(fast.run.counts) + ' counts at ' + sensorSpeedText(fast.run, fast.a) + '.' +
    (slow.run.label === fast.run.label
      ? ''
      : ' The runs were over different distances (' + slow.run.label + ' and ' + fast.run.label +
        '), so their DPI figures are compared.');
  // Speeds compare as distance per second: counts per second would carry the very difference tested.
  if (!(fast.a.speed / fast.run.dpi >= (slow.a.speed / slow.run.dpi) * SENSOR_SPEEDUP)) {
    return (
      runs + ' The second run was not at least twice as fast as the first, so this pair says nothing about speed. Try again with a quicker second run.'
    );
  }
  // The slow run shows the user's own path along the ruler; a fast run off that line under capture,
  // or with movement a hand does not make, was misread by the browser, not by the sensor.
  const signs = sensorSigns(fast.run, fast.a);
  const offLine =
    fast.run.captured && slow.a.straight >= SENSOR_STRAIGHT && fast.a.straight < SENSOR_STRAIGHT
      ? 'went off the straight line your slow run kept (straightness ' + (Math.floor(fast.a.straight * 10) / 10).toFixed(1) + ' %)'
      : '';
  if (signs || offLine) {
    return (
      runs + ' The fast run ' + [offLine, signs ? 'holds ' + signs : ''].filter(Boolean).join(' and ') +
      ': the browser\'s captured movement is unreliable at this speed, so this pair says nothing about the sensor. Try again with a fast run a little slower.'
    );
  }
  const diff = ((fast.run.dpi - slow.run.dpi) / slow.run.dpi) * 100;
  const apart = Math.abs(diff).toFixed(1) + ' %';
  const { limit, basis } = sensorPairLimit(slow.run, fast.run);
  const within = limit.toFixed(1) + ' % that ' + basis;
  if (Math.abs(diff) <= limit) {
    return (
      runs + ' They are ' + apart + ' apart, within the ' + within +
      ': the sensor most likely neither accelerates nor skips at this speed.'
    );
  }
  if (diff < 0) {
    return runs + ' The fast run gave ' + apart + ' fewer counts, more than the ' + within + ': the sensor likely skips (loses counts) at speed.';
  }
  // The system's pointer acceleration gives more counts the faster the mouse goes, never fewer.
  if (!slow.run.raw || !fast.run.raw) {
    return (
      runs + ' The fast run gave ' + apart + ' more counts, more than the ' + within +
      ': movement is likely accelerated at speed. This browser gives the movement after the system\'s pointer acceleration, so that acceleration, not the sensor, may be the cause: turn it off and try again.'
    );
  }
  return runs + ' The fast run gave ' + apart + ' more counts, more than the ' + within + ': the sensor likely accelerates (adds counts) at speed.';
}

// The path, scaled alike on both axes to fit the canvas; after a run, the line from start to end.
function sensorDraw() {
  const c = plotCanvas(sensor.parts.canvas);
  if (!c) return;
  const { ctx, w, h } = c;
  const colours = plotColours();
  let minX = Math.min(0, sensor.x);
  let maxX = Math.max(0, sensor.x);
  let minY = Math.min(0, sensor.y);
  let maxY = Math.max(0, sensor.y);
  for (let i = 0; i < sensor.n; i++) {
    minX = Math.min(minX, sensor.xs[i]);
    maxX = Math.max(maxX, sensor.xs[i]);
    minY = Math.min(minY, sensor.ys[i]);
    maxY = Math.max(maxY, sensor.ys[i]);
  }
  const margin = 14;
  const scale = Math.min((w - 2 * margin) / Math.max(20, maxX - minX), (h - 2 * margin) / Math.max(20, maxY - minY));
  const ox = w / 2 - ((minX + maxX) / 2) * scale;
  const oy = h / 2 - ((minY + maxY) / 2) * scale;
  if (sensor.checked) plotDashed(ctx, colours.muted, ox, oy, ox + sensor.x * scale, oy + sensor.y * scale);
  ctx.strokeStyle = colours.lit;
  ctx.lineWidth = 2;
  ctx.lineJoin = 'round';
  ctx.beginPath();
  ctx.moveTo(ox, oy);
  for (let i = 1; i < sensor.n; i++) ctx.lineTo(ox + sensor.xs[i] * scale, oy + sensor.ys[i] * scale);
  ctx.lineTo(ox + sensor.x * scale, oy + sensor.y * scale);
  ctx.stroke();
  ctx.fillStyle = colours.muted;
  ctx.beginPath();
  ctx.arc(ox, oy, 4, 0, 2 * Math.PI);
  ctx.fill();
  ctx.fillStyle = colours.lit;
  ctx.beginPath();
  ctx.arc(ox + sensor.x * scale, oy + sensor.y * scale, 4, 0, 2 * Math.PI);
  ctx.fill();
  ctx.fillStyle = colours.muted;
  ctx.font = '11px system-ui, -apple-system, "Segoe UI", sans-serif';
  ctx.textBaseline = 'bottom';
  ctx.fillText(fmtN(Math.max(maxX - minX, maxY - minY)) + ' counts across', 6, h - 4);
}

// What the rest of the page calls (this feature is loaded when the DPI view first shows).
export function sensorShown() {
  if (!sensor.parts) sensorBuild();
}
export { sensorPaint, sensorClear, sensorStep, sensorDoubt };
