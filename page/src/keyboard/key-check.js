// The Keyboard view's fault check, built on first use: keys typed 30 times each, every press judged
// by the page's press rules (core/press.js), and a rollover check that names the likely cause of
// what it finds. Each ends with a plain verdict and its evidence, which the report takes.
import { byId } from '../core/dom.js';
import { offerFindings } from '../core/findings.js';
import { chatterMs, RELEASE_BOUNCE_MS } from '../core/press.js';
import { checkResult, isFault, judgedSince, plural, pressSection, pressVerdict, secs } from '../core/press-check.js';
import { active, tr } from '../core/shell.js';
import { KB_ROLL_SETS, kbEl, kbHeld, kbName } from './kb-lab.js';
import { noteName } from './keyboard.js';

export const CHECK_PRESSES = 30;
// The rollover check holds the lab's largest set of keys.
const ROLL_CODES = KB_ROLL_SETS[10];
// The limit of a keyboard in its USB boot mode, or with its n-key rollover turned off.
const BOOT_KEYS = 6;

const openBtn = byId('kb-check-btn');
let parts = null;
// The repeat check running: { rec, from: code -> presses before, ends: code -> timer, done: Set };
// its results by key, newest last.
let repeatRun = null;
const keyResults = new Map();
// The rollover check running: { arrived, most, mostAt, ghosts, t0 }; its last result.
let rollRun = null;
let rollResult = null;

function list(names) {
  return names.length < 2 ? names.join('') : names.slice(0, -1).join(', ') + ' and ' + names[names.length - 1];
}

const keyName = (id) => noteName(kbName(id)) + ' key';

function build() {
  const box = kbEl('section', { id: 'key-check', className: 'kcheck' });
  box.setAttribute('aria-label', 'Fault check');
  const repeatBtn = kbEl('button', { type: 'button', id: 'kcheck-repeat', className: 'toggle', textContent: 'Start repeat check' });
  const repeatText = kbEl('p', {
    id: 'kcheck-repeat-text',
    className: 'kcheck-text',
    textContent: 'Type any key ' + CHECK_PRESSES + ' times at your normal pace; each key typed ' + CHECK_PRESSES + ' times gets a verdict.',
  });
  repeatText.setAttribute('role', 'status');
  const rollBtn = kbEl('button', { type: 'button', id: 'kcheck-roll', className: 'toggle', textContent: 'Start rollover check' });
  const rollText = kbEl('p', {
    id: 'kcheck-roll-text',
    className: 'kcheck-text',
    textContent: 'Holds ' + ROLL_CODES.length + ' keys at once, and tells a rollover limit or ghosting.',
  });
  rollText.setAttribute('role', 'status');
  const results = kbEl('div', { id: 'kcheck-results', className: 'kcheck-results' });
  const row1 = kbEl('div', { className: 'kcheck-row' });
  row1.append(repeatBtn, repeatText);
  const row2 = kbEl('div', { className: 'kcheck-row' });
  row2.append(rollBtn, rollText);
  box.append(row1, row2, results);
  openBtn.parentNode.after(box);
  openBtn.setAttribute('aria-controls', 'key-check');
  repeatBtn.addEventListener('click', () => (repeatRun ? stopRepeat() : startRepeat()));
  rollBtn.addEventListener('click', () => (rollRun ? stopRoll('Rollover check stopped.') : startRoll()));
  return { box, repeatBtn, repeatText, rollBtn, rollText, results };
}

function toggle() {
  if (!parts) {
    parts = build();
  } else {
    parts.box.hidden = !parts.box.hidden;
    if (parts.box.hidden) {
      if (repeatRun) stopRepeat();
      if (rollRun) stopRoll('');
    }
  }
  openBtn.setAttribute('aria-expanded', String(!parts.box.hidden));
}

// Repeat check ----------------------------------------------------------------------------------

function startRepeat() {
  const from = new Map();
  for (const [id, s] of tr.keyboard.stats) from.set(id, s.presses);
  repeatRun = { rec: tr.keyboard, from, ends: new Map(), done: new Set() };
  parts.repeatBtn.textContent = 'Stop repeat check';
  parts.repeatText.textContent = 'Type a key ' + CHECK_PRESSES + ' times at your normal pace, then another if you like.';
}

function judgedKey(run, id) {
  return judgedSince(run.rec.stats.get(id), run.from.get(id) || 0);
}

function repeatKeyDown(id) {
  const run = repeatRun;
  if (tr.keyboard !== run.rec) {
    stopRepeat();
    parts.repeatText.textContent = 'The view was reset during the check. Start it again.';
    return;
  }
  if (run.done.has(id) || !run.rec.stats.has(id)) return;
  const got = judgedKey(run, id);
  const faults = got.filter(isFault).length;
  parts.repeatText.textContent =
    keyName(id) + ': ' + Math.min(got.length - faults, CHECK_PRESSES) + ' of ' + CHECK_PRESSES + ' presses' +
    (faults ? ', ' + plural(faults, 'double registration') + ' so far.' : '.');
}

// A key's last press let go: its verdict once a bounce of that release could still show.
function repeatKeyUp(id) {
  const run = repeatRun;
  if (tr.keyboard !== run.rec || run.done.has(id) || run.ends.has(id)) return;
  const got = judgedKey(run, id);
  if (got.length - got.filter(isFault).length < CHECK_PRESSES) return;
  run.ends.set(id, setTimeout(() => finishKey(run, id), Math.max(chatterMs, RELEASE_BOUNCE_MS)));
}

function finishKey(run, id) {
  if (repeatRun !== run) return;
  run.ends.delete(id);
  run.done.add(id);
  keepKey(id, judgedKey(run, id));
  parts.repeatText.textContent = keyName(id) + ' done. Type another key ' + CHECK_PRESSES + ' times, or stop the check.';
}

function keepKey(id, got) {
  keyResults.delete(id);
  keyResults.set(id, checkResult(id, got));
  paintResults();
}

// Stopped: a key typed fewer times still gets its verdict, with its count.
function stopRepeat() {
  const run = repeatRun;
  repeatRun = null;
  parts.repeatBtn.textContent = 'Start repeat check';
  for (const [id, timer] of run.ends) {
    clearTimeout(timer);
    run.done.add(id);
    keepKey(id, judgedKey(run, id));
  }
  if (tr.keyboard === run.rec) {
    for (const id of run.rec.stats.keys()) {
      if (run.done.has(id)) continue;
      const got = judgedKey(run, id);
      if (got.length) keepKey(id, got);
    }
  }
  parts.repeatText.textContent = 'Repeat check stopped.';
}

function keyVerdict(r) {
  return pressVerdict(keyName(r.id), r, 'presses');
}

// Rollover --------------------------------------------------------------------------------------

function startRoll() {
  rollRun = { arrived: new Set(), most: 0, ghosts: [], t0: null };
  parts.rollBtn.textContent = 'Stop rollover check';
  parts.rollText.textContent = 'Hold these ' + ROLL_CODES.length + ' keys together, then let go: ' + list(ROLL_CODES.map(kbName)) + '.';
}

function rollKeyDown(id, t) {
  const r = rollRun;
  const held = ROLL_CODES.filter((c) => kbHeld.has(c));
  if (r.t0 === null && held.length) r.t0 = t;
  if (!ROLL_CODES.includes(id)) {
    // A key outside the set, reported while two or more of the set are held: not one the user was
    // asked to press.
    if (held.length >= 2) r.ghosts.push({ id, t: t - r.t0, with: held.slice() });
    return;
  }
  r.arrived.add(id);
  r.most = Math.max(r.most, held.length);
  parts.rollText.textContent = 'Held together now: ' + held.length + ' of ' + ROLL_CODES.length + '.';
}

function rollKeyUp() {
  const r = rollRun;
  if (!r.arrived.size || ROLL_CODES.some((c) => kbHeld.has(c))) return;
  rollRun = null;
  rollResult = { ...r, missing: ROLL_CODES.filter((c) => !r.arrived.has(c)) };
  parts.rollBtn.textContent = 'Start rollover check';
  parts.rollText.textContent = 'Rollover check done.';
  paintResults();
}

function stopRoll(text) {
  rollRun = null;
  parts.rollBtn.textContent = 'Start rollover check';
  if (text) parts.rollText.textContent = text;
}

function rollFaulty(r) {
  return r.ghosts.length > 0 || r.most < ROLL_CODES.length;
}

function rollVerdicts(r) {
  const n = ROLL_CODES.length;
  const out = [];
  if (r.most === n) out.push('Rollover: no limit seen: all ' + n + ' keys were reported held at once.');
  else if (r.most === BOOT_KEYS) {
    out.push(
      'Rollover: exactly ' + BOOT_KEYS + ' keys were reported at once of the ' + n + ' asked for. That points to a ' + BOOT_KEYS +
        '-key limit: a keyboard in its USB boot mode, or with its n-key rollover (NKRO) mode turned off, reports at most ' + BOOT_KEYS + '.',
    );
  } else {
    out.push(
      'Rollover: at most ' + r.most + ' of the ' + n + ' keys were reported at once. If all were held, the keyboard stops at ' + r.most +
        ' keys, or some of these keys block each other in its key matrix.',
    );
  }
  for (const g of r.ghosts) {
    out.push(
      'Ghosting likely: ' + noteName(kbName(g.id)) + ' was reported while ' + list(g.with.map(kbName)) +
        ' were held, though it is not one of the keys asked for. A keyboard without anti-ghosting reports keys that were not pressed when some keys are held together.',
    );
  }
  return out;
}

function paintResults() {
  const box = parts.results;
  box.textContent = '';
  for (const r of keyResults.values()) {
    box.append(kbEl('p', { className: 'kcheck-verdict' + (r.faults.length ? ' kcheck-fault' : ''), textContent: keyVerdict(r) }));
  }
  if (rollResult) {
    for (const v of rollVerdicts(rollResult)) {
      box.append(kbEl('p', { className: 'kcheck-verdict' + (rollFaulty(rollResult) ? ' kcheck-fault' : ''), textContent: v }));
    }
  }
}

// Findings --------------------------------------------------------------------------------------

function rollSection(r) {
  const [verdict, ...ghosts] = rollVerdicts(r);
  return {
    title: 'Rollover check',
    verdict,
    faulty: rollFaulty(r),
    facts: [
      ['Done', 'asked to hold ' + list(ROLL_CODES.map(kbName)) + ' together'],
      ['Most reported at once', String(r.most)],
      ['Never reported', r.missing.length ? list(r.missing.map(kbName)) : 'none'],
      ['Other keys reported', r.ghosts.length ? r.ghosts.map((g) => noteName(kbName(g.id)) + ' at ' + secs(g.t)).join('; ') : 'none'],
    ],
    notes: [
      ...ghosts,
      'A key touched by accident reads like a ghost, and a key not held like a limit: a repeat of the check confirms either.',
    ],
  };
}

offerFindings('keyboard', () => {
  const sections = [...keyResults.values()].map((r) => pressSection('Key check: ' + noteName(kbName(r.id)), keyVerdict(r), r, 'presses', 'a key'));
  if (rollResult) sections.push(rollSection(rollResult));
  return sections.length ? sections : null;
});

// After the view's own listeners (this feature loads later, so its listeners run after theirs):
// the press is kept and the held keys are known.
window.addEventListener('keydown', (e) => {
  if (active !== 'keyboard' || e.repeat) return;
  const id = e.code || e.key;
  if (!id) return;
  if (repeatRun) repeatKeyDown(id);
  if (rollRun) rollKeyDown(id, e.timeStamp);
});
window.addEventListener('keyup', (e) => {
  if (active !== 'keyboard') return;
  const id = e.code || e.key;
  if (repeatRun && id) repeatKeyUp(id);
  if (rollRun) rollKeyUp();
});

export const keyCheckToggle = toggle;
