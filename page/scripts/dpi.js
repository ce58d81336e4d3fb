// DPI meter: counts reported over a measured distance, with the pointer captured.
const COMMON_DPI = [
  200, 400, 500, 600, 800, 1000, 1200, 1600, 2000, 2400, 3200, 4000, 4800, 6400, 8000, 12000, 16000,
  20000, 26000, 30000,
];
const DPI_KEEP = 8;
const DPI_MIN_COUNTS = 20;

// `inches` and `label`: the distance of the run in progress, read once when it starts.
const dpi = {
  measuring: false,
  locked: false,
  legacy: false,
  sx: 0,
  sy: 0,
  runs: [],
  last: null,
  inches: 0,
  label: '',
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

function fmtN(n) {
  // Written out by hand so the separator never depends on the user's locale.
  return String(Math.round(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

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

// Called by `show` when this view shows. The sensor check is a unit of its own, compiled and made
// the first time; every run starts on this view, so it follows every paint from then on.
function dpiShown() {
  unit('sensor').sensorShown();
}

function dpiPaint() {
  unitIfLoaded('sensor')?.sensorPaint();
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
    li.textContent = fmtN(r.dpi) + ' DPI (' + fmtN(r.counts) + ' counts over ' + r.label + ')';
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
    first.result.then(null, plainLock);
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
  const run = { dpi: counts / dpi.inches, counts, label: dpi.label };
  dpi.last = run;
  dpi.runs.push(run);
  while (dpi.runs.length > DPI_KEEP) dpi.runs.shift();
  say(
    'dpi',
    'Run ' + dpi.runs.length + ': about ' + fmtN(run.dpi) + ' DPI (' + fmtN(counts) + ' counts over ' + run.label + ').',
    'ok',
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
  dpi.sx = 0;
  dpi.sy = 0;
  dpiPaint();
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
    return;
  }
  if (!dpi.locked) return;
  dpi.locked = false;
  // Losing the lock (the browser keeps Escape for itself) ends the run as if the user stopped it.
  if (dpi.measuring) finishDpi();
});
document.addEventListener('pointerlockerror', () => {
  if (dpi.legacy) noLock();
});

window.addEventListener('mousemove', (e) => {
  if (!dpi.measuring) return;
  dpi.sx += e.movementX || 0;
  dpi.sy += e.movementY || 0;
  setBig(fmtN(dpiCounts()), 'counts');
});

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
