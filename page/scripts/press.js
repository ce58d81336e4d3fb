// Press classification shared by the mouse and keyboard views.
// Two presses of one button closer than this are one physical press reported twice.
const CHATTER_MS = 60;
// Up to this gap a second press is a deliberate double click or double press.
const DOUBLE_MS = 400;

// Counts a press of `id` on `view`, classifies it against that identifier's previous press and
// writes the note; `extra` is appended to every note (the keyboard's tested count).
function register(view, id, label, extra) {
  const rec = tr[view];
  const w = WORDS[view];
  const tail = extra || '';
  const now = performance.now();
  const prev = rec.last.get(id);
  // Thresholds compare whole milliseconds, the same figure the note shows.
  const gap = prev === undefined ? null : Math.round(now - prev);
  rec.last.set(id, now);
  rec.presses += 1;
  if (gap !== null && gap < CHATTER_MS) {
    rec.faults += 1;
    say(
      view,
      label + ' ' + w.noun + ' registered 2 presses ' + gap +
        ' ms apart. One press should not do that, so the switch may be faulty (' + w.chatter +
        '). Occurrences: ' + rec.faults + '.' + tail,
      'warn',
    );
  } else if (gap !== null && gap <= DOUBLE_MS) {
    rec.doubles += 1;
    say(
      view,
      'Double ' + w.dbl + ' on the ' + label + ' ' + w.noun + ' (' + gap + ' ms apart). Double ' +
        w.dbls + ' so far: ' + rec.doubles + '.' + tail,
      'ok',
    );
  } else {
    say(view, label + ' ' + w.noun + ' ' + w.act + '.' + tail, 'ok');
  }
  armIdle(view);
}
