// Press classification shared by the mouse and keyboard views.
// Two presses of one button closer than this are one physical press reported twice. The user may
// choose another threshold on either view; one choice holds for both and is stored.
const CHATTER_MS = 60;
const CHATTER_CHOICES = [30, 60, 80, 100, 150];
const CHATTER_KEY = 'ondrel-chatter-ms';
// Up to this gap a second press is a deliberate double click or double press.
const DOUBLE_MS = 400;

let chatterMs = storedChatter();
// Called with the new threshold whenever it changes, so every view's chooser shows it.
const chatterWatchers = [];

function storedChatter() {
  const v = Number(storeGet(CHATTER_KEY));
  return CHATTER_CHOICES.includes(v) ? v : CHATTER_MS;
}

function setChatterMs(ms) {
  if (!CHATTER_CHOICES.includes(ms) || ms === chatterMs) return;
  chatterMs = ms;
  storeSet(CHATTER_KEY, String(ms));
  for (const fn of chatterWatchers) fn(ms);
}

// Timing of one button or key, kept in its view's tracking record for the details panels.
// Times are event time stamps (the page's high-resolution clock), never the time of handling,
// so a busy page cannot turn two normal presses into chatter.
function pressStat(rec, id) {
  let s = rec.stats.get(id);
  if (!s) {
    s = { presses: 0, doubles: 0, chatter: 0, releaseChatter: 0, minGap: null, holds: [], down: null, up: null };
    rec.stats.set(id, s);
  }
  return s;
}

// Counts a press of `id` on `view` at time `t` (the event's time stamp; now when absent),
// classifies it against that identifier's previous press and writes the note; `extra` is appended
// to every note (the keyboard's tested count).
function register(view, id, label, extra, t) {
  const rec = tr[view];
  const w = WORDS[view];
  const tail = extra || '';
  const now = t === undefined ? performance.now() : t;
  const prev = rec.last.get(id);
  // Thresholds compare whole milliseconds, the same figure the note shows.
  const gap = prev === undefined ? null : Math.round(now - prev);
  rec.last.set(id, now);
  rec.presses += 1;
  const s = pressStat(rec, id);
  s.presses += 1;
  if (gap !== null && (s.minGap === null || gap < s.minGap)) s.minGap = gap;
  // A press this soon after the release is the switch bouncing as it opens.
  const sinceUp = s.up === null ? null : Math.round(now - s.up);
  s.down = now;
  s.up = null;
  if (gap !== null && gap < chatterMs) {
    rec.faults += 1;
    s.chatter += 1;
    say(
      view,
      label + ' ' + w.noun + ' registered 2 presses ' + gap +
        ' ms apart. One press should not do that, so the switch may be faulty (' + w.chatter +
        '). Occurrences: ' + rec.faults + '.' + tail,
      'warn',
    );
  } else {
    if (sinceUp !== null && sinceUp < chatterMs) s.releaseChatter += 1;
    if (gap !== null && gap <= DOUBLE_MS) {
      rec.doubles += 1;
      s.doubles += 1;
      say(
        view,
        'Double ' + w.dbl + ' on the ' + label + ' ' + w.noun + ' (' + gap + ' ms apart). Double ' +
          w.dbls + ' so far: ' + rec.doubles + '.' + tail,
        'ok',
      );
    } else {
      say(view, label + ' ' + w.noun + ' ' + w.act + '.' + tail, 'ok');
    }
  }
  armIdle(view);
}

// The release of `id` at time `t`: the hold since its press, and the start of the gap that
// release chatter is measured over.
function registerUp(view, id, t) {
  const s = tr[view].stats.get(id);
  if (!s || s.down === null) return;
  s.holds.push(t - s.down);
  s.down = null;
  s.up = t;
}

// The q-quantile (0..1) of numbers sorted ascending, by nearest rank; null for none.
function quantile(sorted, q) {
  if (!sorted.length) return null;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[i];
}

// The median of a sorted list: its middle value, or the mean of the two middle values when the
// count is even (two holds of 25 and 110 ms have a median of 67.5 ms, not 25).
function medianOf(sorted) {
  const n = sorted.length;
  if (!n) return null;
  const mid = n >> 1;
  return n % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}
