// Report rate on the Mouse view: how often the mouse reports its movement, read from the time
// stamps of the reports themselves. Every report is one call of rateAdd, which only writes into
// typed arrays made once, so the drawing view pays next to nothing for the measurement.

// A longer gap between two reports is a pause in the movement: it ends a stretch of movement and is
// not an interval. The rate is intervals ÷ the time they cover, summed over the stretches, so the
// rounding of the clock only touches the two ends of each stretch.
const RATE_PAUSE_MS = 50;
// No figure before this much data: 100 intervals over half a second of movement.
const RATE_MIN_INTERVALS = 100;
const RATE_MIN_MS = 500;
// The live figure covers the newest second of movement (pauses left out).
const RATE_RECENT_MS = 1000;
// Intervals kept one by one, for the plots and the CSV: 16 s at 8,000 Hz, 17 min at 125 Hz.
const RATE_KEEP = 1 << 17;
const RATE_KEEP_MASK = RATE_KEEP - 1;
// Every interval of the measurement is also counted in 1 µs bins up to the pause limit, so the
// median and the lows cover the whole measurement without sorting it.
const RATE_BINS = RATE_PAUSE_MS * 1000 + 1;
// Figures of single intervals (median, lows, jitter, plots) need a clock at least this many times
// finer than the interval: each interval is read to within one step of the clock, so to about 6 %.
// (16 also keeps the usual clocks, 5 µs, 100 µs and 1 ms, clear of the usual rates' intervals.)
const RATE_FINE = 16;
const RATE_SHOW_MS = 250;
// Event sources, best first: raw updates come one per report as it arrives; the coalesced events
// of a pointermove carry every report of a frame; a plain pointermove is one per frame.
const RATE_SOURCES = ['raw', 'coalesced', 'move'];

const rateBar = byId('rate-bar');
const rateHz = byId('rate-hz');
const rateOpen = byId('rate-open');

const rate = {
  gaps: null, // Float64Array: the newest intervals (ms), a ring
  ends: null, // Float64Array: the time stamp ending each of them
  bins: null, // Uint32Array: every interval by whole microseconds
  head: 0,
  kept: 0,
  count: 0, // intervals in the whole measurement
  sum: 0, // their total time (ms)
  mean: 0, // running mean and squared deviations (Welford), for the jitter
  m2: 0,
  reports: 0,
  stretches: 0,
  backwards: 0,
  last: -Infinity,
  recentFrom: 0, // ring index of the oldest interval in the newest second
  recentCount: 0,
  recentSum: 0,
  source: '',
  step: 0, // the clock's step in ms: 0 not yet measured, NaN not measurable
  timer: null,
};

function rateClear() {
  if (rate.bins) rate.bins.fill(0);
  rate.head = 0;
  rate.kept = 0;
  rate.count = 0;
  rate.sum = 0;
  rate.mean = 0;
  rate.m2 = 0;
  rate.reports = 0;
  rate.stretches = 0;
  rate.backwards = 0;
  rate.last = -Infinity;
  rate.recentFrom = 0;
  rate.recentCount = 0;
  rate.recentSum = 0;
}

// One report at time stamp t (ms, the page's high-resolution clock).
function rateAdd(t) {
  const gap = t - rate.last;
  if (gap > RATE_PAUSE_MS) {
    rate.reports += 1;
    rate.stretches += 1;
    rate.last = t;
    return;
  }
  if (gap < 0) {
    // Reports come in order; one stamped earlier than its predecessor cannot be placed.
    rate.backwards += 1;
    return;
  }
  rate.reports += 1;
  rate.last = t;
  const i = rate.head;
  rate.gaps[i] = gap;
  rate.ends[i] = t;
  rate.head = (i + 1) & RATE_KEEP_MASK;
  if (rate.kept < RATE_KEEP) rate.kept += 1;
  rate.count += 1;
  rate.sum += gap;
  const d = gap - rate.mean;
  rate.mean += d / rate.count;
  rate.m2 += d * (gap - rate.mean);
  rate.bins[Math.round(gap * 1000)] += 1;
  rate.recentSum += gap;
  rate.recentCount += 1;
  // Drop the oldest intervals while the rest still cover a second (and never more than the ring).
  while (
    rate.recentCount > 1 &&
    (rate.recentSum - rate.gaps[rate.recentFrom] >= RATE_RECENT_MS || rate.recentCount > rate.kept)
  ) {
    rate.recentSum -= rate.gaps[rate.recentFrom];
    rate.recentCount -= 1;
    rate.recentFrom = (rate.recentFrom + 1) & RATE_KEEP_MASK;
  }
}

function rateEnough() {
  return rate.count >= RATE_MIN_INTERVALS && rate.sum >= RATE_MIN_MS;
}

// Reports per second over the newest second of movement, and over the whole measurement.
function rateRecentHz() {
  return (rate.recentCount / rate.recentSum) * 1000;
}
function rateAllHz() {
  return (rate.count / rate.sum) * 1000;
}

// The clock's step: the smallest change of performance.now() seen in a short busy wait (at most
// 3 ms, once). Many changes are watched, since a wait that another process interrupts sees a
// change of two or more steps. A stopped clock gives no step at all.
function rateClockStep() {
  const start = performance.now();
  let last = start;
  let step = Infinity;
  let changes = 0;
  for (let i = 0; i < 200000 && changes < 50; i++) {
    const t = performance.now();
    if (t !== last) {
      step = Math.min(step, t - last);
      last = t;
      changes += 1;
      if (t - start > 3) break;
    }
  }
  return changes ? step : NaN;
}

function rateShow() {
  const enough = rateEnough();
  const text = enough ? fmtN(rateRecentHz()) + ' Hz' : 'Move the mouse';
  if (rateHz.textContent !== text) rateHz.textContent = text;
  rateHz.classList.toggle('rate-wait', !enough);
}

function rateTick() {
  rate.timer = null;
  if (rate.step === 0) rate.step = rateClockStep();
  rateShow();
  unitIfLoaded('rate-details')?.rateDetailsPaint();
}

function rateSoon() {
  if (rate.timer === null) rate.timer = setTimeout(rateTick, RATE_SHOW_MS);
}

// A better source than the one in use starts the measurement again, so that sources never mix.
function rateUse(source) {
  if (rate.source === source) return;
  if (rate.gaps === null) {
    rate.gaps = new Float64Array(RATE_KEEP);
    rate.ends = new Float64Array(RATE_KEEP);
    rate.bins = new Uint32Array(RATE_BINS);
  }
  rateClear();
  rate.source = source;
}

function rateTake(e, list) {
  if (list && list.length) {
    for (let i = 0; i < list.length; i++) rateAdd(list[i].timeStamp);
  } else {
    rateAdd(e.timeStamp);
  }
  rateSoon();
}

function rateCoalesced(e) {
  return typeof e.getCoalescedEvents === 'function' ? e.getCoalescedEvents() : null;
}

window.addEventListener('pointerrawupdate', (e) => {
  if (active !== 'mouse' || e.pointerType !== 'mouse') return;
  rateUse('raw');
  rateTake(e, rateCoalesced(e));
});

window.addEventListener('pointermove', (e) => {
  if (active !== 'mouse' || e.pointerType !== 'mouse' || rate.source === 'raw') return;
  const list = rateCoalesced(e);
  const source = list && list.length ? 'coalesced' : 'move';
  if (RATE_SOURCES.indexOf(source) < RATE_SOURCES.indexOf(rate.source) || rate.source === '') rateUse(source);
  rateTake(e, list);
});

// The Details panel is a unit of its own, compiled when it is first opened.
rateOpen.addEventListener('click', () => unit('rate-details').rateToggleDetails());

// Reset of the Mouse view, and the analyzer's own Reset.
function resetRate() {
  rateClear();
  rate.source = '';
  clearTimeout(rate.timer);
  rate.timer = null;
  rateShow();
  unitIfLoaded('rate-details')?.rateDetailsPaint();
}
