// Report rate on the Mouse view: how often the mouse reports its movement, read from the time
// stamps of the reports themselves. Every report is one call of rateAdd, which only writes into
// typed arrays made once, so the drawing view pays next to nothing for the measurement.
import { byId } from '../core/dom.js';
import { offerFindings } from '../core/findings.js';
import { fmtN } from '../core/format.js';
import { lazy, lazyIfLoaded } from '../core/lazy.js';
import { active, tr, watchViews } from '../core/shell.js';

// A longer gap between two reports is a pause in the movement: it ends a stretch of movement and is
// not an interval. The rate is intervals ÷ the time they cover, summed over the stretches, so the
// rounding of the clock only touches the two ends of each stretch.
export const RATE_PAUSE_MS = 50;
// No figure before this much data: 100 intervals over half a second of movement.
export const RATE_MIN_INTERVALS = 100;
const RATE_MIN_MS = 500;
// The live figure covers the newest second of movement (pauses left out).
const RATE_RECENT_MS = 1000;
// Intervals kept one by one, for the plots and the CSV: 16 s at 8,000 Hz, 17 min at 125 Hz.
export const RATE_KEEP = 1 << 17;
export const RATE_KEEP_MASK = RATE_KEEP - 1;
// Every interval of the measurement is also counted in 1 µs bins up to the pause limit, so the
// median and the lows cover the whole measurement without sorting it.
export const RATE_BINS = RATE_PAUSE_MS * 1000 + 1;
// Figures of single intervals (median, lows, jitter, plots) need a clock at least this many times
// finer than the interval: each interval is read to within one step of the clock, so to about 6 %.
// (16 also keeps the usual clocks, 5 µs, 100 µs and 1 ms, clear of the usual rates' intervals.)
export const RATE_FINE = 16;
const RATE_SHOW_MS = 250;
// The time stamps of the reports can be coarser than the page's clock: on Linux/X11 browsers stamp
// them with the windowing system's whole milliseconds (plus a constant). Their own step is read from
// the newest intervals: a step shows when this share of the stamps sits on one phase of it...
const RATE_SAMPLE = 2048;
const RATE_ON_PHASE = 0.9;
// ...and at least two interval lengths on it each hold this share of the intervals (and 3 at
// least): intervals all of one length are the stream's own period, never a clock's.
const RATE_LENGTH_SHARE = 0.02;
// A step of the stamps counts only when it is this many times coarser than the page's clock.
const RATE_STEP_OVER_CLOCK = 4;
// Stamps this coarse come from the windowing system's motion events, which it merges when they
// come fast: the rates read are then lower bounds.
export const RATE_SYSTEM_STEP = 0.5;
// A merged report: an interval and a movement both at least this many times the stream's median,
// as several reports in one are. This share of them makes the rates lower bounds.
const RATE_MERGE_FACTOR = 1.5;
const RATE_MERGE_SHARE = 0.02;
// Event sources, best first: raw updates come one for each report the browser gets, as it arrives
// (on X11 the browser gets the windowing system's merged motion); the coalesced events of a
// pointermove carry every report of a frame; a plain pointermove is one per frame.
const RATE_SOURCES = ['raw', 'coalesced', 'move'];
// Raw updates cost the page a dispatch for every report (for every few while it is busy); the
// coalesced events of a pointermove carry the same reports for one dispatch a frame. Both are read
// while raw updates are the source, each report of one matched by its time stamp with the other's,
// until the coalesced events have carried every report the raw updates did, in order and stamp for
// stamp, over this much movement and this many pointermoves: then raw updates are no longer
// listened to and the same measurement goes on from the coalesced events. A report one of them has
// and the other lacks keeps the raw updates until the measurement starts again.
export const RATE_PROOF_MS = 2000;
export const RATE_PROOF_FRAMES = 60;
// Reports of one kind waiting for the other's: many frames of the fastest mouse. A longer backlog
// (the other kind stopped coming) starts the matching again.
const RATE_MATCH_KEEP = 8192;
const RATE_MATCH_MASK = RATE_MATCH_KEEP - 1;
const RATE_RAW = 1;
const RATE_COALESCED = 2;

export const rateBar = byId('rate-bar');
const rateHz = byId('rate-hz');
export const rateOpen = byId('rate-open');
// Before the figure, while the rates are lower bounds.
const rateBound = document.createElement('span');
rateBound.id = 'rate-bound';
rateBound.className = 'rate-bound';
rateBound.textContent = 'at least';
rateBound.hidden = true;
rateHz.before(rateBound);

export const rate = {
  gaps: null, // Float64Array: the newest intervals (ms), a ring
  ends: null, // Float64Array: the time stamp ending each of them
  moves: null, // Float32Array: the movement each of them ends with (px, |x| + |y|)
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
  clock: 0, // the page clock's step in ms: 0 not yet measured, NaN not measurable
  stampStep: 0, // the stamps' own coarser step in ms, 0 when they show none
  step: 0, // the step each interval is read to: the coarser of the two
  merged: 0, // share of the newest reports that look merged
  lowerBound: false,
  scratch: null, // typed arrays for reading the newest stamps, made once
  timer: null,
  // Raw updates matched with coalesced events while raw updates are the source (see RATE_PROOF_MS).
  proof: {
    state: 'off', // 'matching'; 'failed': raw updates kept; 'done': coalesced events now; 'off'
    stamps: null, // Float64Array ring: reports of one kind not yet met by the other's, oldest first
    moves: null, // Float32Array ring: their movements
    head: 0,
    n: 0,
    side: 0, // whose reports wait: RATE_RAW or RATE_COALESCED
    synced: false, // a report met by the other's since the matching (re)started
    from: 0, // rate.sum then
    frames: 0, // pointermoves matched since
  },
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
  rate.stampStep = 0;
  rate.step = rate.clock;
  rate.merged = 0;
  rate.lowerBound = false;
}

// One report at time stamp t (ms, the page's high-resolution clock) that moved the pointer by
// `move` px.
function rateAdd(t, move) {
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
  rate.moves[i] = move;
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

export function rateEnough() {
  return rate.count >= RATE_MIN_INTERVALS && rate.sum >= RATE_MIN_MS;
}

// Reports per second over the newest second of movement, and over the whole measurement.
export function rateRecentHz() {
  return (rate.recentCount / rate.recentSum) * 1000;
}
export function rateAllHz() {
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

// The newest n kept values of a ring, oldest first, into `out`.
function rateNewest(ring, n, out) {
  const first = (rate.head - n) & RATE_KEEP_MASK;
  for (let k = 0; k < n; k++) out[k] = ring[(first + k) & RATE_KEEP_MASK];
  return out;
}

// Largest step that a and b (ms) are both whole multiples of, to within tol; 0 for none coarser
// than tol.
function rateCommonStep(a, b, tol) {
  if (a < b) [a, b] = [b, a];
  while (b > tol) {
    const r = a % b;
    if (r <= tol || r >= b - tol) return b;
    [a, b] = [b, r];
  }
  return 0;
}

// Share of the stamps within tol of one phase of the step q: the most that fit in a window of
// 2 tol on the circle of phases.
function rateOnPhase(ends, n, q, tol) {
  const p = rate.scratch.work.subarray(0, n);
  for (let k = 0; k < n; k++) {
    const x = ends[k] % q;
    p[k] = x < 0 ? x + q : x;
  }
  p.sort();
  let most = 0;
  let j = 0;
  for (let i = 0; i < n; i++) {
    if (j < i) j = i;
    while (j < i + n && (j < n ? p[j] : p[j - n] + q) <= p[i] + 2 * tol) j++;
    if (j - i > most) most = j - i;
  }
  return most / n;
}

// The stamps' own step (ms) from the newest n intervals (sorted) and the stamps ending them: the
// common step of the interval lengths that hold enough of them, most held first, when two lengths
// at least share it and nearly every stamp sits on one phase of it. 0 when they show none coarser
// than the page's clock. Stamps off the phase (a report handed on late) make lengths of their own,
// which share no step with the rest and are passed over.
function rateStampStep(sorted, ends, n) {
  const clock = rate.clock > 0 ? rate.clock : 0.001;
  // The clock rounds each stamp either way by up to one step.
  const tol = 1.2 * clock + 0.0005;
  const least = Math.max(RATE_STEP_OVER_CLOCK * clock, 4 * tol);
  const need = Math.max(3, RATE_LENGTH_SHARE * n);
  const lengths = [];
  let from = 0;
  for (let k = 1; k <= n; k++) {
    if (k < n && sorted[k] - sorted[k - 1] <= tol) continue;
    // Each length by its median: stamps off the phase widen a length, they do not move it.
    if (k - from >= need) lengths.push([k - from, sorted[(from + k) >> 1]]);
    from = k;
  }
  lengths.sort((a, b) => b[0] - a[0]);
  let q = 0;
  let shared = 0;
  for (const [, length] of lengths) {
    if (length <= tol) {
      // Reports stamped alike: a length of its own, on any step.
      shared += 1;
      continue;
    }
    const common = q ? rateCommonStep(q, length, tol) : length;
    if (common < least) continue;
    q = common;
    shared += 1;
  }
  if (shared < 2) return 0;
  // The step to the microsecond from every interval on it, each divided by its multiple: the median
  // of those, as the clock rounds either way and stamps off the phase err either way. A step off
  // by a little would move the phase of stamps a second apart.
  const each = rate.scratch.work;
  let m = 0;
  for (let k = 0; k < n; k++) {
    const times = Math.round(sorted[k] / q);
    if (times > 0 && Math.abs(sorted[k] - times * q) <= tol) each[m++] = sorted[k] / times;
  }
  if (!m) return 0;
  const on = each.subarray(0, m).sort();
  q = Math.round(on[m >> 1] * 1000) / 1000;
  if (!q || rateOnPhase(ends, n, q, tol) < RATE_ON_PHASE) return 0;
  return q;
}

// Share of the newest n reports that look merged: both their interval and their movement at least
// RATE_MERGE_FACTOR times the median of each, the interval by more than the clock's rounding. A
// mouse moved slowly sends longer intervals with small movements; a faster hand, larger movements
// at the same interval.
function rateMergedShare(sorted, gaps, moves, n) {
  const gap = sorted[n >> 1];
  const m = rate.scratch.work.subarray(0, n);
  m.set(moves.subarray(0, n));
  m.sort();
  const move = m[n >> 1];
  const step = rate.step > 0 ? rate.step : 0;
  if (!(gap > 0) || !(move > 0)) return 0;
  let merged = 0;
  for (let k = 0; k < n; k++) {
    if (gaps[k] >= RATE_MERGE_FACTOR * gap + step && moves[k] >= RATE_MERGE_FACTOR * move) merged += 1;
  }
  return merged >= 3 ? merged / n : 0;
}

// Reads the newest stamps for a step of their own and for merged reports.
function rateInspect() {
  const n = Math.min(rate.kept, RATE_SAMPLE);
  rate.stampStep = 0;
  rate.step = rate.clock;
  rate.merged = 0;
  rate.lowerBound = false;
  if (n < RATE_MIN_INTERVALS) return;
  if (rate.scratch === null) {
    const f = () => new Float64Array(RATE_SAMPLE);
    rate.scratch = { sorted: f(), gaps: f(), ends: f(), moves: new Float32Array(RATE_SAMPLE), work: f() };
  }
  const { sorted, gaps, ends, moves } = rate.scratch;
  rateNewest(rate.gaps, n, gaps);
  rateNewest(rate.ends, n, ends);
  rateNewest(rate.moves, n, moves);
  sorted.set(gaps.subarray(0, n));
  sorted.subarray(0, n).sort();
  rate.stampStep = rateStampStep(sorted, ends, n);
  if (rate.stampStep > 0 && !(rate.stampStep <= rate.clock)) rate.step = rate.stampStep;
  rate.merged = rateMergedShare(sorted, gaps, moves, n);
  rate.lowerBound = rate.stampStep >= RATE_SYSTEM_STEP || rate.merged >= RATE_MERGE_SHARE;
}

function rateShow() {
  const enough = rateEnough();
  const text = enough ? fmtN(rateRecentHz()) + ' Hz' : 'Move the mouse';
  if (rateHz.textContent !== text) rateHz.textContent = text;
  rateHz.classList.toggle('rate-wait', !enough);
  const bound = enough && rate.lowerBound;
  if (rateBound.hidden === bound) rateBound.hidden = !bound;
}

function rateTick() {
  rate.timer = null;
  if (rate.clock === 0) rate.clock = rateClockStep();
  rateInspect();
  rateShow();
  lazyIfLoaded('rate-details')?.rateDetailsPaint();
}

export function rateSoon() {
  if (rate.timer === null) rate.timer = setTimeout(rateTick, RATE_SHOW_MS);
}

// A better source than the one in use starts the measurement again, so that sources never mix.
function rateUse(source) {
  if (rate.source === source) return;
  if (rate.gaps === null) {
    rate.gaps = new Float64Array(RATE_KEEP);
    rate.ends = new Float64Array(RATE_KEEP);
    rate.moves = new Float32Array(RATE_KEEP);
    rate.bins = new Uint32Array(RATE_BINS);
  }
  rateClear();
  rate.source = source;
  rate.proof.state = source === 'raw' ? 'matching' : 'off';
  rateMatchAgain();
}

const rateMove = (e) => Math.abs(e.movementX || 0) + Math.abs(e.movementY || 0);

// The reports an event brings: its coalesced events, else itself. Raw updates are matched too while
// the coalesced events are on trial.
function rateTake(e, list, raw) {
  const n = list && list.length ? list.length : 1;
  for (let i = 0; i < n; i++) {
    const c = list && list.length ? list[i] : e;
    const t = c.timeStamp;
    const move = rateMove(c);
    rateAdd(t, move);
    if (raw && rate.proof.state === 'matching') rateMatch(RATE_RAW, t, move);
  }
  rateSoon();
}

export function rateCoalesced(e) {
  return typeof e.getCoalescedEvents === 'function' ? e.getCoalescedEvents() : null;
}

// Matching starts again: nothing waits and nothing has been met.
function rateMatchAgain() {
  const p = rate.proof;
  p.head = 0;
  p.n = 0;
  p.side = 0;
  p.synced = false;
  p.frames = 0;
}

function rateMatchFail() {
  rate.proof.state = 'failed';
  rate.proof.n = 0;
}

// One report of `side` at time stamp t that moved `move` px: met by the other kind's oldest waiting
// report, or waiting for it. Both kinds come in order, so a waiting report older than t is one this
// kind lacks, and one newer shows that the other kind went past t without it. Until the first
// report is met (the two kinds may start or resume a few reports apart) such reports are let go.
function rateMatch(side, t, move) {
  const p = rate.proof;
  if (p.n && p.side !== side) {
    while (p.n && p.stamps[p.head] < t) {
      if (p.synced) return rateMatchFail();
      p.head = (p.head + 1) & RATE_MATCH_MASK;
      p.n -= 1;
    }
    if (p.n && p.stamps[p.head] === t) {
      p.head = (p.head + 1) & RATE_MATCH_MASK;
      p.n -= 1;
      if (!p.synced) {
        p.synced = true;
        p.from = rate.sum;
      }
      return;
    }
    if (p.n) {
      if (p.synced) rateMatchFail();
      return;
    }
  }
  if (p.stamps === null) {
    p.stamps = new Float64Array(RATE_MATCH_KEEP);
    p.moves = new Float32Array(RATE_MATCH_KEEP);
  }
  if (p.n === RATE_MATCH_KEEP) rateMatchAgain();
  const i = (p.head + p.n) & RATE_MATCH_MASK;
  p.stamps[i] = t;
  p.moves[i] = move;
  p.n += 1;
  p.side = side;
}

// After a pointermove's coalesced events were matched: once they have matched long enough, the
// coalesced events take over. Reports they carried that no raw update has brought yet are counted
// now; raw updates that came ahead of their coalesced events were counted, and those coalesced
// events are passed over when they come (rateFresh).
function rateProofFrame() {
  const p = rate.proof;
  if (!p.synced) return;
  p.frames += 1;
  if (p.frames < RATE_PROOF_FRAMES || rate.sum - p.from < RATE_PROOF_MS) return;
  p.state = 'done';
  rate.source = 'coalesced';
  rateListenRaw(false);
  if (p.side === RATE_COALESCED) {
    for (; p.n; p.n--, p.head = (p.head + 1) & RATE_MATCH_MASK) rateAdd(p.stamps[p.head], p.moves[p.head]);
    rateSoon();
  }
}

// Whether a coalesced event at t is a report not counted yet: after the handover, not one of the
// raw updates still waiting.
function rateFresh(t) {
  const p = rate.proof;
  while (p.n && p.stamps[p.head] <= t) {
    const met = p.stamps[p.head] === t;
    p.head = (p.head + 1) & RATE_MATCH_MASK;
    p.n -= 1;
    if (met) return false;
  }
  return true;
}

function rateOnRaw(e) {
  if (active !== 'mouse' || e.pointerType !== 'mouse') return;
  rateUse('raw');
  rateTake(e, rateCoalesced(e), true);
}

// Raw updates are listened to only on the Mouse view, and not once the coalesced events have shown
// that they carry every report: a browser dispatches them only to a page that listens.
let rateRawOn = false;
function rateListenRaw(on) {
  if (on === rateRawOn) return;
  rateRawOn = on;
  if (on) window.addEventListener('pointerrawupdate', rateOnRaw);
  else window.removeEventListener('pointerrawupdate', rateOnRaw);
}
rateListenRaw(active === 'mouse');
watchViews(() => {
  rateListenRaw(active === 'mouse' && rate.proof.state !== 'done');
  // Reports that came while another view was shown were read by neither kind.
  if (rate.proof.state === 'matching') rateMatchAgain();
});

window.addEventListener('pointermove', (e) => {
  if (active !== 'mouse' || e.pointerType !== 'mouse') return;
  const list = rateCoalesced(e);
  if (rate.source === 'raw') {
    if (rate.proof.state !== 'matching') return;
    // Without coalesced events there is nothing to match: raw updates stay.
    if (!list || !list.length) return rateMatchFail();
    for (let i = 0; i < list.length && rate.proof.state === 'matching'; i++) {
      rateMatch(RATE_COALESCED, list[i].timeStamp, rateMove(list[i]));
    }
    if (rate.proof.state === 'matching') rateProofFrame();
    return;
  }
  const source = list && list.length ? 'coalesced' : 'move';
  if (RATE_SOURCES.indexOf(source) < RATE_SOURCES.indexOf(rate.source) || rate.source === '') rateUse(source);
  if (rate.proof.n && list && list.length) {
    for (let i = 0; i < list.length; i++) if (rateFresh(list[i].timeStamp)) rateAdd(list[i].timeStamp, rateMove(list[i]));
    rateSoon();
    return;
  }
  rateTake(e, list, false);
});

// The Details panel is a feature of its own, loaded when it is first opened.
rateOpen.addEventListener('click', () => lazy('rate-details').rateToggleDetails());
// The report takes the buttons' timing and the rate in that panel's words.
offerFindings('mouse', () => (rateEnough() || tr.mouse.stats.size ? lazy('rate-details').rateFindings() : null));

// Reset of the Mouse view, and the analyzer's own Reset.
export function resetRate() {
  rateClear();
  rate.source = '';
  rate.proof.state = 'off';
  rateMatchAgain();
  rateListenRaw(active === 'mouse');
  clearTimeout(rate.timer);
  rate.timer = null;
  rateShow();
  lazyIfLoaded('rate-details')?.rateDetailsPaint();
}
