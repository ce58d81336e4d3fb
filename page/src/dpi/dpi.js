// DPI meter: counts reported over a measured distance, with the pointer captured.
import { byId } from '../core/dom.js';
import { offerFindings } from '../core/findings.js';
import { fmtN } from '../core/format.js';
import { lazy, lazyIfLoaded } from '../core/lazy.js';
import { say, viewHooks } from '../core/shell.js';
import { rateCoalesced } from '../mouse/rate.js';

const COMMON_DPI = [
  200, 400, 500, 600, 800, 1000, 1200, 1600, 2000, 2400, 3200, 4000, 4800, 6400, 8000, 12000, 16000,
  20000, 26000, 30000,
];
const DPI_KEEP = 8;
const DPI_MIN_COUNTS = 20;

// `inches` and `label`: the distance of the run in progress, read once when it starts. `captured`:
// the pad held the pointer lock during this run; `raw`: the lock gave unadjusted movement. `count`:
// runs recorded since the last Reset, so labels keep counting once the oldest runs are dropped.
// `trace`: the sensor check, which sees every report of a run.
export const dpi = {
  measuring: false,
  locked: false,
  legacy: false,
  captured: false,
  raw: false,
  sx: 0,
  sy: 0,
  runs: [],
  last: null,
  count: 0,
  inches: 0,
  label: '',
  trace: null,
};

const dpiDist = byId('dpi-dist');
const dpiUnit = byId('dpi-unit');
const dpiStart = byId('dpi-start');
const dpiPad = byId('dpi-pad');
const dpiState = byId('dpi-state');
const dpiBig = byId('dpi-big');
const dpiSub = byId('dpi-sub');
const dpiRuns = byId('dpi-runs');
const dpiSum = byId('dpi-sum');

// Below this the distance is a slip (a hundredth of an inch is a quarter of a millimetre), and a
// figure divided by it could overflow to Infinity.
const DPI_MIN_DIST = 0.01;

function distValue() {
  const d = Number(dpiDist.value.trim() || NaN);
  return d >= DPI_MIN_DIST && Number.isFinite(d) ? d : 0;
}

function inchesMoved() {
  const d = distValue();
  return dpiUnit.value === 'cm' ? d / 2.54 : d;
}

function distLabel() {
  const d = distValue();
  if (dpiUnit.value === 'cm') return d + ' cm';
  return d + (d === 1 ? ' inch' : ' inches');
}

function nearestCommon(v) {
  let best = COMMON_DPI[0];
  let bestOff = Math.abs(Math.log(v / best));
  for (const c of COMMON_DPI) {
    const off = Math.abs(Math.log(v / c));
    if (off < bestOff) {
      best = c;
      bestOff = off;
    }
  }
  return best;
}

function dpiCounts() {
  return Math.sqrt(dpi.sx * dpi.sx + dpi.sy * dpi.sy);
}

function setBig(text, unit) {
  dpiBig.textContent = text;
  if (unit) {
    const sfx = document.createElement('span');
    sfx.className = 'dpi-sfx';
    // The leading space keeps figure and unit apart when read as text or announced.
    sfx.textContent = ' ' + unit;
    dpiBig.append(sfx);
  }
}

// Called when this view shows. The sensor check is a feature of its own, loaded and made
// the first time; every run starts on this view, so it follows every paint from then on.
function dpiShown() {
  lazy('sensor').sensorShown();
}

function runText(r) {
  return fmtN(r.dpi) + ' DPI (' + fmtN(r.counts) + ' counts over ' + r.label + ')';
}

function dpiPaint() {
  lazyIfLoaded('sensor')?.sensorPaint();
  dpiPad.classList.toggle('live', dpi.measuring);
  dpiStart.disabled = dpi.measuring;
  // The run's distance was read at Start: it cannot change until the run ends.
  dpiDist.disabled = dpi.measuring;
  dpiUnit.disabled = dpi.measuring;
  dpiStart.textContent = dpi.measuring ? 'Measuring' : 'Start';
  if (dpi.measuring) {
    dpiState.textContent = 'Move the mouse ' + dpi.label + ' along the ruler, then press Space or click to stop.';
    setBig(fmtN(dpiCounts()), 'counts');
    dpiSub.textContent = '';
  } else if (dpi.last) {
    const r = dpi.last;
    const near = nearestCommon(r.dpi);
    const off = Math.round((Math.abs(r.dpi - near) / near) * 100);
    dpiState.textContent = 'Last run';
    setBig(fmtN(r.dpi), 'DPI');
    dpiSub.textContent =
      fmtN(r.counts) + ' counts over ' + r.label + '. Closest common setting: ' + fmtN(near) + ' DPI' +
      (off === 0 ? '.' : ' (' + off + '% away).');
  } else {
    dpiState.textContent = 'Ready. Press Start.';
    setBig('–', '');
    dpiSub.textContent = '';
  }

  dpiRuns.textContent = '';
  if (dpi.runs.length === 0) {
    const li = document.createElement('li');
    li.className = 'ab-muted';
    li.textContent = 'No runs yet.';
    dpiRuns.append(li);
    dpiSum.textContent = '';
    return;
  }
  for (const r of dpi.runs) {
    const li = document.createElement('li');
    li.value = r.n;
    li.textContent = runText(r);
    dpiRuns.append(li);
  }
  if (dpi.runs.length === 1) {
    dpiSum.textContent = 'Do at least one more run to check that the result is steady.';
    return;
  }
  const values = dpi.runs.map((r) => r.dpi);
  const avg = values.reduce((a, b) => a + b, 0) / values.length;
  const spread = ((Math.max(...values) - Math.min(...values)) / avg) * 100;
  dpiSum.textContent =
    'Average of ' + values.length + ' runs: ' + fmtN(avg) + ' DPI. Runs differ by ' + spread.toFixed(1) + '%' +
    (spread > 5 ? '. That is more than 5%, so try a longer, straighter movement.' : '. That is steady.');
}

function noLock() {
  if (!dpi.measuring) return;
  say(
    'dpi',
    'Your browser did not allow pointer capture, so the cursor stays visible and the system may adjust its speed. Measuring anyway. The result may be less accurate.',
    'warn',
  );
}

// Calls the pad's lock request; a throw counts as a request that gave nothing.
function askLock(opts) {
  try {
    if (typeof dpiPad.requestPointerLock !== 'function') return { threw: true };
    return { result: opts ? dpiPad.requestPointerLock(opts) : dpiPad.requestPointerLock() };
  } catch (err) {
    return { threw: true };
  }
}

function isPromise(p) {
  return !!p && typeof p.then === 'function';
}

function plainLock() {
  if (!dpi.measuring) return;
  // Raw movement was refused, so whatever is measured now has passed through the system's pointer
  // acceleration; told once per run, before the plain request (whose refusal warns instead).
  say(
    'dpi',
    'Measuring. This browser gives the pointer\'s movement only after the system\'s pointer acceleration, so the figure includes it: turn acceleration off for a true result. Move the mouse ' +
      distLabel() + ' in a straight line, then press Space or click.',
    'warn',
  );
  const second = askLock(null);
  if (second.threw) noLock();
  else if (isPromise(second.result)) second.result.then(null, noLock);
  else dpi.legacy = true;
}

function requestLock() {
  // Unadjusted movement gives the raw counts, without the system's pointer acceleration.
  const first = askLock({ unadjustedMovement: true });
  if (first.threw) {
    // Nothing will follow a request that threw, so try the plain lock rather than wait for an event.
    plainLock();
  } else if (isPromise(first.result)) {
    first.result.then(() => {
      if (dpi.measuring) dpi.raw = true;
    }, plainLock);
  } else {
    // Older browsers answer only through the pointer-lock events.
    dpi.legacy = true;
  }
}

function releaseLock() {
  try {
    if (document.pointerLockElement) document.exitPointerLock();
  } catch (err) {
    // The lock ends with the run either way; nothing to tell the user.
  }
}

// Starts a run; false when the distance is not usable.
function startDpi() {
  if (dpi.measuring) return false;
  const inches = inchesMoved();
  if (!(inches > 0)) {
    say('dpi', 'Enter the distance you will move the mouse, for example 2 inches.', 'warn');
    return false;
  }
  dpi.inches = inches;
  dpi.label = distLabel();
  dpi.sx = 0;
  dpi.sy = 0;
  dpi.measuring = true;
  dpi.legacy = false;
  dpi.captured = false;
  dpi.raw = false;
  dpi.trace = lazyIfLoaded('sensor') || null;
  dpiStart.blur();
  say('dpi', 'Measuring. Move the mouse ' + dpi.label + ' in a straight line, then press Space or click.', 'ok');
  dpiPaint();
  requestLock();
  return true;
}

function finishDpi() {
  if (!dpi.measuring) return;
  dpi.measuring = false;
  releaseLock();
  const counts = dpiCounts();
  if (counts < DPI_MIN_COUNTS) {
    say(
      'dpi',
      'Almost no movement was measured. Press Start, move the mouse the whole distance in one straight line, then stop.',
      'warn',
    );
    dpiPaint();
    return;
  }
  dpi.count += 1;
  const run = {
    dpi: counts / dpi.inches,
    counts,
    label: dpi.label,
    inches: dpi.inches,
    n: dpi.count,
    captured: dpi.captured,
    raw: dpi.raw && dpi.captured,
  };
  dpi.last = run;
  dpi.runs.push(run);
  while (dpi.runs.length > DPI_KEEP) dpi.runs.shift();
  // The paint has the sensor check read the run's path, which may cast doubt on the figure.
  dpiPaint();
  const doubt = dpi.trace ? dpi.trace.sensorDoubt(run) : '';
  say(
    'dpi',
    'Run ' + run.n + ': about ' + fmtN(run.dpi) + ' DPI (' + fmtN(counts) + ' counts over ' + run.label + ').' + doubt,
    doubt ? 'warn' : 'ok',
  );
}

// The pointer lock ended before the user stopped: whatever came after (a window switch, the
// browser's own Escape) was not measured, so the run is not a result.
function loseDpi() {
  dpi.measuring = false;
  say(
    'dpi',
    'Pointer capture ended before you stopped (the browser lets go of it on Escape or when the window loses focus), so this run was not recorded. Press Start again and stop with Space or a click.',
    'warn',
  );
  dpiPaint();
}

function cancelDpi() {
  if (!dpi.measuring) return;
  dpi.measuring = false;
  releaseLock();
  // The "Measuring" note would be stale when the user comes back.
  say('dpi', '', '');
  dpiPaint();
}

function resetDpi() {
  cancelDpi();
  dpi.runs = [];
  dpi.last = null;
  dpi.count = 0;
  dpi.sx = 0;
  dpi.sy = 0;
  dpiPaint();
  lazyIfLoaded('sensor')?.sensorClear();
}

dpiStart.addEventListener('click', startDpi);
// Enter starts a run; a distance that is refused keeps the focus, so it can be typed again at once.
dpiDist.addEventListener('keydown', (e) => {
  if (e.key !== 'Enter') return;
  e.preventDefault();
  if (startDpi()) dpiDist.blur();
});

document.addEventListener('pointerlockchange', () => {
  if (document.pointerLockElement === dpiPad) {
    dpi.locked = true;
    if (dpi.measuring) dpi.captured = true;
    return;
  }
  if (!dpi.locked) return;
  dpi.locked = false;
  if (dpi.measuring) loseDpi();
});
document.addEventListener('pointerlockerror', () => {
  if (dpi.legacy) noLock();
});

function dpiReport(dx, dy, t) {
  dpi.sx += dx;
  dpi.sy += dy;
  if (dpi.trace) dpi.trace.sensorStep(dx, dy, t);
}

// The movement of every report in a pointer event. The coalesced events hold each report the
// browser merged into the event, and their sum is the movement: Chromium's and Firefox's own figure
// equals that sum, but WebKit's holds only part of it (60 to 240 of 400 counts sent), so the two
// are never added together. The own figure counts only where no coalesced report moved at all (no
// list, or a browser that leaves their movement at zero).
function dpiMoved(e) {
  const list = rateCoalesced(e);
  let moved = false;
  if (list) {
    for (let i = 0; i < list.length && !moved; i++) moved = !!(list[i].movementX || list[i].movementY);
  }
  if (moved) {
    for (const c of list) dpiReport(c.movementX || 0, c.movementY || 0, c.timeStamp);
  } else {
    dpiReport(e.movementX || 0, e.movementY || 0, e.timeStamp);
  }
  setBig(fmtN(dpiCounts()), 'counts');
}

// Pointer events carry the coalesced reports; mouse events are read only where there are none.
if ('onpointermove' in window) {
  window.addEventListener('pointermove', (e) => {
    if (dpi.measuring && e.pointerType === 'mouse') dpiMoved(e);
  });
} else {
  window.addEventListener('mousemove', (e) => {
    if (dpi.measuring) dpiMoved(e);
  });
}

// A press that stops a run belongs to the DPI meter alone: its pointer and mouse down and up events
// stop here, in the window's capturing phase, so no other view's listener ever sees them. Its click
// still goes through, so a click on a tab both ends the run and switches the view.
let dpiPress = false;
function stopByButton(e) {
  if (dpi.measuring) {
    dpiPress = true;
    e.preventDefault();
    e.stopImmediatePropagation();
    finishDpi();
  } else if (dpiPress && e.type === 'mousedown') {
    // The mouse-down that follows the pointer-down which stopped the run (or another button of it).
    e.preventDefault();
    e.stopImmediatePropagation();
  }
}
function swallowRelease(e) {
  if (!dpiPress) return;
  // The browser acts on a side button's release (Back leaves the view): the result must stay shown.
  e.preventDefault();
  e.stopImmediatePropagation();
  if (e.type === 'mouseup' && e.buttons === 0) dpiPress = false;
}
window.addEventListener('pointerdown', (e) => {
  // A fresh press starts clean, even when the browser held back the mouse-up of the stopping one.
  if (!dpi.measuring) dpiPress = false;
  stopByButton(e);
}, true);
window.addEventListener('mousedown', stopByButton, true);
window.addEventListener('pointerup', swallowRelease, true);
window.addEventListener('mouseup', swallowRelease, true);

window.addEventListener('keydown', (e) => {
  if (!dpi.measuring || e.repeat) return;
  if (e.key !== ' ' && e.key !== 'Enter' && e.key !== 'Escape' && e.code !== 'Space') return;
  e.preventDefault();
  e.stopImmediatePropagation();
  finishDpi();
}, true);

dpiPaint();

// The runs as the view lists them, for the report, with how the pointer was read in each.
offerFindings('dpi', () => {
  if (!dpi.runs.length) return null;
  const how = (r) => (r.raw ? 'captured, raw movement' : r.captured ? 'captured, after the system’s pointer acceleration' : 'not captured');
  return [{
    title: 'DPI runs',
    facts: dpi.runs.map((r) => ['Run ' + r.n, runText(r) + '; pointer ' + how(r)]),
    notes: [dpiSum.textContent, 'Browsers report movement in screen pixels, so display scaling and pointer settings can shift the figure; a result within about 5% of a common setting is a match.'].filter(Boolean),
  }];
});

viewHooks('dpi', {
  beforeShow: (n) => {
    if (n !== 'dpi') cancelDpi();
  },
  afterShow: (n) => {
    if (n === 'dpi') dpiShown();
  },
  reset: resetDpi,
});
