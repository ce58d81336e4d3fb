// Press classification shared by the mouse and keyboard views.
// Two presses of one button closer than this are one physical press reported twice. The user may
// choose another threshold on either view; one choice holds for both and is stored.
import { armIdle, say, storeGet, storeSet, tr, WORDS } from './shell.js';

const CHATTER_MS = 60;
export const CHATTER_CHOICES = [30, 60, 80, 100, 150];
const CHATTER_KEY = 'ondrel-chatter-ms';
// Up to this gap a second press is a deliberate double click or double press.
const DOUBLE_MS = 400;

export let chatterMs = storedChatter();
// Called with the new threshold whenever it changes, so every view's chooser shows it.
export const chatterWatchers = [];

function storedChatter() {
  const v = Number(storeGet(CHATTER_KEY));
  return CHATTER_CHOICES.includes(v) ? v : CHATTER_MS;
}

export function setChatterMs(ms) {
  if (!CHATTER_CHOICES.includes(ms) || ms === chatterMs) return;
  chatterMs = ms;
  storeSet(CHATTER_KEY, String(ms));
  // Every earlier press is judged again, so no table or count mixes two thresholds.
  for (const view of ['mouse', 'keyboard', 'gamepad']) rejudge(tr[view]);
  for (const fn of chatterWatchers) fn(ms);
}

// A press this soon after the release of the same button or key is the switch bouncing as its
// contacts open, not a finger: mechanical switches settle within a few milliseconds (worn ones
// within about 10), while the quickest release-to-press gaps of a hand clicking 12 to 16 times a
// second are about 25 to 40 ms. Fixed, whatever the chatter threshold: that threshold is about
// presses, and at 60 ms or more it would take fast honest clicking for faults.
export const RELEASE_BOUNCE_MS = 20;

// Timing of one button or key, kept in its view's tracking record. Every press and release stamp is
// kept (event time stamps, the page's high-resolution clock, never the time of handling, so a busy
// page cannot turn two normal presses into chatter), in typed arrays that grow by doubling: a day
// of typing is a few megabytes. The counts are the stamps judged under the current threshold.
export function pressStat(rec, id) {
  let s = rec.stats.get(id);
  if (!s) {
    s = {
      presses: 0, doubles: 0, chatter: 0, releaseChatter: 0, minGap: null,
      // Press i went down at downs[i] and up at ups[i] (NaN: its release was never seen).
      downs: new Float64Array(8), ups: new Float64Array(8), held: false,
      // Hold times in ascending order.
      holds: new Float64Array(8), holdCount: 0,
    };
    rec.stats.set(id, s);
  }
  return s;
}

function pressRoom(a, n) {
  if (n < a.length) return a;
  const b = new Float64Array(a.length * 2);
  b.set(a);
  return b;
}

// How press i of `s` reads under threshold `ms`: 'chatter' (on press), 'bounce' (chatter on
// release), 'double' or 'single', with its gap to the press before and to that press's release.
// Gaps are compared in whole milliseconds, the figures the notes show. The guided fault checks judge
// by the same rule.
export function judgePress(s, i, ms) {
  if (i === 0) return { kind: 'single', gap: null, sinceUp: null };
  const gap = Math.round(s.downs[i] - s.downs[i - 1]);
  const up = s.ups[i - 1];
  const sinceUp = Number.isNaN(up) ? null : Math.round(s.downs[i] - up);
  // A press after a short hold is one press reported twice; only a long enough hold can end in a
  // bounce that reads as a press of its own.
  const kind =
    gap < ms ? 'chatter'
      : sinceUp !== null && sinceUp < RELEASE_BOUNCE_MS ? 'bounce'
        : gap <= DOUBLE_MS ? 'double'
          : 'single';
  return { kind, gap, sinceUp };
}

function countPress(rec, s, kind) {
  if (kind === 'chatter') s.chatter += 1;
  else if (kind === 'bounce') s.releaseChatter += 1;
  else if (kind === 'double') s.doubles += 1;
  if (kind === 'chatter' || kind === 'bounce') rec.faults += 1;
  else if (kind === 'double') rec.doubles += 1;
}

function rejudge(rec) {
  rec.doubles = 0;
  rec.faults = 0;
  for (const s of rec.stats.values()) {
    s.doubles = 0;
    s.chatter = 0;
    s.releaseChatter = 0;
    for (let i = 1; i < s.presses; i++) countPress(rec, s, judgePress(s, i, chatterMs).kind);
  }
}

// Keeps a press of `id` on `view` at time `t` and judges it; no note.
export function pressDown(view, id, t) {
  const rec = tr[view];
  const s = pressStat(rec, id);
  const i = s.presses;
  s.downs = pressRoom(s.downs, i);
  s.ups = pressRoom(s.ups, i);
  s.downs[i] = t;
  s.ups[i] = NaN;
  s.presses += 1;
  s.held = true;
  const p = judgePress(s, i, chatterMs);
  if (p.gap !== null && (s.minGap === null || p.gap < s.minGap)) s.minGap = p.gap;
  countPress(rec, s, p.kind);
  return p;
}

// The release of `id` at time `t`: the hold of the press it ends. False when nothing was down.
export function pressUp(view, id, t) {
  const s = tr[view].stats.get(id);
  if (!s || !s.held) return false;
  s.held = false;
  s.ups[s.presses - 1] = t;
  const hold = t - s.downs[s.presses - 1];
  s.holds = pressRoom(s.holds, s.holdCount);
  let lo = 0;
  let hi = s.holdCount;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (s.holds[mid] <= hold) lo = mid + 1;
    else hi = mid;
  }
  s.holds.copyWithin(lo + 1, lo, s.holdCount);
  s.holds[lo] = hold;
  s.holdCount += 1;
  return true;
}

// Everything held on `view` is let go unseen (the window lost focus, the view or the layout
// changed): those presses keep no hold and no release to measure the next press from.
export function pressLetGo(view) {
  for (const s of tr[view].stats.values()) s.held = false;
}

// The hold times of a button or key, ascending.
export function pressHolds(s) {
  return s.holds.subarray(0, s.holdCount);
}

// Counts a press of `id` on `view` at time `t` (the event's time stamp; now when absent),
// classifies it against that identifier's previous press and release and writes the note; `extra`
// is appended to every note (the keyboard's tested count).
export function register(view, id, label, extra, t) {
  const now = t === undefined ? performance.now() : t;
  notePress(view, id, label, extra, now, pressDown(view, id, now));
}

// The note of a press of `id` at `t` that pressDown kept and judged as `judged` (the keyboard lab
// keeps every key's presses itself, drawn or not, and the Keyboard view writes the notes).
export function notePress(view, id, label, extra, t, judged) {
  const rec = tr[view];
  const w = WORDS[view];
  const tail = extra || '';
  rec.last.set(id, t);
  rec.presses += 1;
  const { kind, gap, sinceUp } = judged;
  const name = label + ' ' + w.noun;
  if (kind === 'chatter') {
    say(
      view,
      name + ' registered 2 presses ' + gap +
        ' ms apart. One press should not do that, so the switch may be faulty (' + w.chatter +
        '). Occurrences: ' + rec.faults + '.' + tail,
      'warn',
    );
  } else if (kind === 'bounce') {
    say(
      view,
      name + ' registered a press ' + sinceUp +
        ' ms after its release. No finger presses again that fast, so the switch may be faulty (' +
        w.chatter + ' on release). Occurrences: ' + rec.faults + '.' + tail,
      'warn',
    );
  } else if (kind === 'double') {
    say(
      view,
      'Double ' + w.dbl + ' on the ' + name + ' (' + gap + ' ms apart). Double ' + w.dbls + ' so far: ' +
        rec.doubles + '.' + tail,
      'ok',
    );
  } else {
    say(view, name + ' ' + w.act + '.' + tail, 'ok');
  }
  armIdle(view);
}

// The release of a button or key the view lit. The idle prompt, held back while it was down,
// counts from here.
export function registerUp(view, id, t) {
  if (pressUp(view, id, t)) armIdle(view);
}

// The q-quantile (0..1) of numbers sorted ascending, by nearest rank; null for none.
export function quantile(sorted, q) {
  if (!sorted.length) return null;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[i];
}

// The median of a sorted list: its middle value, or the mean of the two middle values when the
// count is even (two holds of 25 and 110 ms have a median of 67.5 ms, not 25).
export function medianOf(sorted) {
  const n = sorted.length;
  if (!n) return null;
  const mid = n >> 1;
  return n % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}
