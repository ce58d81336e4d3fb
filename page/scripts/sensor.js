// Sensor check on the DPI view: the path of each run drawn live in counts, how straight it was,
// and an optional slow run against a fast one over the same distance, which shows whether the
// sensor (or the system) adds or loses counts at speed. It follows the DPI meter through
// sensorPaint, which the meter's paint calls, and reads the movement of every report itself.

// Points kept per run; a longer run keeps every second point, then every fourth, and so on.
const SENSOR_KEEP = 1 << 15;
// Direction is read over stretches of 2 % of the distance and at least 10 counts: single reports
// of a few counts point anywhere.
const SENSOR_STRETCH_SHARE = 0.02;
const SENSOR_STRETCH_MIN = 10;
// A straight run: a path at most 1 % longer than the line from its start to its end.
const SENSOR_STRAIGHT = 99;
// A slow and a fast run over the same distance differing by more than 5 % is more than placing the
// mouse by hand at the two marks explains (the DPI view's runs are steady within 5 % too).
const SENSOR_PAIR_LIMIT = 5;
// Only a fast run at least twice the speed of the slow one says anything about speed.
const SENSOR_SPEEDUP = 2;
const SENSOR_PAIR_TEXT =
  'Two runs over the same distance, one slow and one fast, show whether the sensor adds or loses counts at speed.';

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
  sensor.xs = new Float64Array(SENSOR_KEEP);
  sensor.ys = new Float64Array(SENSOR_KEEP);
  sensor.parts = { canvas, result, pair, pairNote };
}

// Called by the DPI meter's paint after every change of its state.
function sensorPaint() {
  if (dpi.measuring) {
    if (!sensor.live) sensorBegin();
    return;
  }
  if (sensor.live) sensorEnd();
  if (!dpi.last && dpi.runs.length === 0) sensorClear();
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

function sensorStep(dx, dy, t) {
  if (!dx && !dy) return;
  sensor.x += dx;
  sensor.y += dy;
  if (sensor.first < 0) sensor.first = t;
  sensor.lastT = t;
  sensor.skip += 1;
  if (sensor.skip >= sensor.stride) {
    sensor.skip = 0;
    sensorKeep(sensor.x, sensor.y);
  }
}

window.addEventListener('pointermove', (e) => {
  if (!sensor.live || e.pointerType !== 'mouse') return;
  const list = rateCoalesced(e);
  if (list && list.length) {
    for (const c of list) sensorStep(c.movementX || 0, c.movementY || 0, c.timeStamp);
  } else {
    sensorStep(e.movementX || 0, e.movementY || 0, e.timeStamp);
  }
  if (sensor.frame === null) {
    sensor.frame = nextFrame(() => {
      sensor.frame = null;
      sensorDraw();
    });
  }
});

function sensorEnd() {
  sensor.live = false;
  if (sensor.frame !== null) cancelFrame(sensor.frame);
  sensor.frame = null;
  const run = dpi.last !== sensor.seen ? dpi.last : null;
  if (!run) {
    sensor.parts.result.textContent = 'That run was not recorded, so its path was not checked.';
    sensorDraw();
    return;
  }
  const a = sensorAnalyse(run);
  sensor.parts.result.textContent = sensorResultText(a);
  sensor.parts.canvas.setAttribute('aria-label', 'Path of the last run: ' + sensorResultText(a));
  sensor.checked = true;
  sensorDraw();
  sensorPairStep(run, a);
}

function sensorClear() {
  sensor.pair = '';
  sensor.slow = null;
  sensor.n = 0;
  if (!sensor.parts) return;
  sensor.parts.canvas.hidden = true;
  sensor.parts.canvas.setAttribute('aria-label', 'Path of the run');
  sensor.parts.result.textContent = 'No run traced yet.';
  sensor.parts.pairNote.textContent = SENSOR_PAIR_TEXT;
  sensor.parts.pair.textContent = 'Slow then fast';
}

// How straight the traced path was, and how fast the run went.
function sensorAnalyse(run) {
  const ex = sensor.x;
  const ey = sensor.y;
  const net = Math.hypot(ex, ey);
  // The path is the sum of the reports this check saw; it must end where the meter's counts do.
  const traced = net > 0 && Math.abs(net - run.counts) <= Math.max(2, run.counts * 0.02);
  const ux = ex / net;
  const uy = ey / net;
  const stretch = Math.max(SENSOR_STRETCH_MIN, net * SENSOR_STRETCH_SHARE);
  let ax = 0;
  let ay = 0;
  let length = 0;
  let turn = 0;
  let drift = 0;
  for (let i = 1; i <= sensor.n; i++) {
    const end = i === sensor.n;
    const px = end ? ex : sensor.xs[i];
    const py = end ? ey : sensor.ys[i];
    drift = Math.max(drift, Math.abs(px * uy - py * ux));
    const cx = px - ax;
    const cy = py - ay;
    const piece = Math.hypot(cx, cy);
    if (piece < stretch && !end) continue;
    length += piece;
    if (piece >= stretch) {
      const angle = Math.abs(Math.atan2(cx * uy - cy * ux, cx * ux + cy * uy)) * (180 / Math.PI);
      turn = Math.max(turn, angle);
    }
    ax = px;
    ay = py;
  }
  const ms = sensor.lastT - sensor.first;
  return {
    traced,
    straight: length > 0 ? (net / length) * 100 : 100,
    turn,
    drift,
    // Counts per second over the time between the first and the last report that moved.
    speed: ms > 0 ? (run.counts / ms) * 1000 : Infinity,
  };
}

function sensorResultText(a) {
  if (!a.traced) {
    return 'The path could not be traced in this browser: the movement of its reports did not add up to the counts measured.';
  }
  const straight = Math.floor(a.straight * 10) / 10;
  return (
    'Straightness ' + straight.toFixed(1) + ' % (the line from start to end ÷ the length of the path), largest turn off that line ' +
    Math.round(a.turn) + '°, largest sideways drift ' + fmtN(a.drift) + (Math.round(a.drift) === 1 ? ' count. ' : ' counts. ') +
    (a.straight >= SENSOR_STRAIGHT ? 'A straight run.' : 'Not a straight run: follow the edge of the ruler.')
  );
}

function sensorSpeedText(run, a) {
  if (!Number.isFinite(a.speed)) return 'too fast to time';
  const cm = / cm$/.test(run.label);
  const perSecond = (a.speed / run.dpi) * (cm ? 2.54 : 1);
  return (perSecond < 10 ? perSecond.toFixed(1) : fmtN(perSecond)) + (cm ? ' cm/s' : ' in/s');
}

function sensorPairClick() {
  const p = sensor.parts;
  if (sensor.pair) {
    sensor.pair = '';
    sensor.slow = null;
    p.pairNote.textContent = 'Pair cancelled. ' + SENSOR_PAIR_TEXT;
  } else {
    sensor.pair = 'slow';
    p.pairNote.textContent =
      'Pair, run 1 of 2: press Start and move the whole distance slowly, taking two seconds or more.';
  }
  p.pair.textContent = sensor.pair ? 'Cancel pair' : 'Slow then fast';
}

function sensorPairStep(run, a) {
  const p = sensor.parts;
  if (sensor.pair === 'slow') {
    sensor.slow = { run, a };
    sensor.pair = 'fast';
    p.pairNote.textContent =
      'Pair, run 2 of 2: the slow run went at ' + sensorSpeedText(run, a) +
      '. Now press Start and move the same distance as fast as you can.';
  } else if (sensor.pair === 'fast') {
    p.pairNote.textContent = sensorVerdict(sensor.slow, { run, a });
    sensor.pair = '';
    sensor.slow = null;
  }
  p.pair.textContent = sensor.pair ? 'Cancel pair' : 'Slow then fast';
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
  const diff = ((fast.run.dpi - slow.run.dpi) / slow.run.dpi) * 100;
  const apart = Math.abs(diff).toFixed(1) + ' %';
  if (Math.abs(diff) <= SENSOR_PAIR_LIMIT) {
    return (
      runs + ' They agree within ' + SENSOR_PAIR_LIMIT + ' % (' + apart +
      ' apart): the sensor neither accelerates nor skips at this speed.'
    );
  }
  if (diff < 0) return runs + ' The fast run gave ' + apart + ' fewer counts: the sensor skips (loses counts) at speed.';
  return (
    runs + ' The fast run gave ' + apart +
    ' more counts: movement is accelerated at speed, by the sensor or by pointer acceleration in the system.'
  );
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

// What the rest of the page calls (this file is compiled when the DPI view first shows).
({
  sensorShown: () => {
    if (!sensor.parts) sensorBuild();
  },
  sensorPaint,
});
