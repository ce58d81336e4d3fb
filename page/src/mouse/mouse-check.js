// The Mouse view's fault check, built on first use: one button clicked 50 times at the user's own
// pace, each press judged by the page's press rules (core/press.js), and the wheel turned one way
// 30 notches. Each ends with a plain verdict and its evidence, which the report takes.
import { byId } from '../core/dom.js';
import { offerFindings } from '../core/findings.js';
import { labElement, labToggle } from '../core/plot.js';
import { chatterMs, RELEASE_BOUNCE_MS } from '../core/press.js';
import { checkResult, isFault, judgedSince, plural, pressSection, pressVerdict, secs } from '../core/press-check.js';
import { active, panels, tr } from '../core/shell.js';
import { buttonName, wheelNotches, wheelNotchSize } from './mouse.js';

export const CHECK_CLICKS = 50;
export const CHECK_NOTCHES = 30;
const CHECK_BUTTONS = [0, 2, 1, 3, 4];
const DELTA_UNITS = ['px', 'lines', 'pages'];

const openBtn = byId('mouse-check-open');
let parts = null;
// The button check running: { button, rec, from, t0, endTimer }; its results by button, newest kept.
let buttonRun = null;
const buttonResults = new Map();
// The wheel check running: { dir, notches, reversals, events, t0, last, mode }; its last result.
let wheelRun = null;
let wheelResult = null;

function build() {
  const panel = labElement('div', 'ui mcheck', undefined, 'mouse-check');
  panel.setAttribute('role', 'region');
  panel.setAttribute('aria-label', 'Fault check');
  const head = labElement('div', 'mcheck-head');
  const close = labToggle('mcheck-close', 'Close');
  head.append(labElement('h2', 'mcheck-title', 'Fault check'), close);

  const select = labElement('select', '', undefined, 'mcheck-button');
  select.setAttribute('aria-label', 'Button to check');
  for (const b of CHECK_BUTTONS) {
    const o = labElement('option', '', buttonName(b));
    o.value = String(b);
    select.append(o);
  }
  const start = labToggle('mcheck-start', 'Start');
  const row = labElement('div', 'mcheck-row');
  row.append(select, start);
  const progress = labElement('p', 'mcheck-progress', 'Choose a button and press Start.', 'mcheck-progress');
  progress.setAttribute('role', 'status');
  const results = labElement('div', 'mcheck-results', undefined, 'mcheck-results');

  const wheelBtn = labToggle('mcheck-wheel', 'Start wheel check');
  const wheelOut = labElement('p', 'mcheck-progress', '', 'mcheck-wheel-out');
  wheelOut.setAttribute('role', 'status');

  panel.append(
    head,
    labElement('h3', 'mcheck-sub', 'Buttons'),
    labElement(
      'p',
      'mcheck-muted',
      'Press Start, then click the chosen button ' + CHECK_CLICKS +
        ' times at your normal pace on the drawing. A click the button reports twice is counted, with its time.',
    ),
    row, progress, results,
    labElement('h3', 'mcheck-sub', 'Wheel'),
    labElement(
      'p',
      'mcheck-muted',
      'Press Start, then turn the wheel one way, one notch at a time, ' + CHECK_NOTCHES +
        ' notches over the drawing, counting the notches you feel. Then press Done.',
    ),
    wheelBtn, wheelOut,
  );
  panels.mouse.append(panel);
  openBtn.setAttribute('aria-controls', 'mouse-check');

  close.addEventListener('click', () => {
    toggle(false);
    openBtn.focus();
  });
  panel.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    toggle(false);
    openBtn.focus();
  });
  // The wheel scrolls the panel: it stops here, before the view's and the check's counting.
  panel.addEventListener('wheel', (e) => e.stopPropagation(), { passive: true });
  start.addEventListener('click', () => startButtons(Number(select.value)));
  wheelBtn.addEventListener('click', () => (wheelRun ? endWheel() : startWheel()));
  return { panel, select, start, progress, results, wheelBtn, wheelOut };
}

function toggle(open) {
  if (open && !parts) parts = build();
  if (!parts) return;
  parts.panel.hidden = !open;
  openBtn.setAttribute('aria-expanded', String(open));
  if (!open) {
    cancelButtons('');
    if (wheelRun) endWheel();
  }
}

// Buttons ---------------------------------------------------------------------------------------

function startButtons(button) {
  cancelButtons('');
  const s = tr.mouse.stats.get(button);
  buttonRun = { button, rec: tr.mouse, from: s ? s.presses : 0, t0: null, endTimer: null };
  parts.start.textContent = 'Start again';
  parts.progress.textContent =
    'Click the ' + buttonName(button) + ' button ' + CHECK_CLICKS + ' times at your normal pace. 0 of ' + CHECK_CLICKS + ' clicks.';
}

function cancelButtons(why) {
  if (!buttonRun) return;
  clearTimeout(buttonRun.endTimer);
  buttonRun = null;
  if (parts) {
    parts.start.textContent = 'Start';
    if (why) parts.progress.textContent = why;
  }
}

// Every press of the checked button since the check began, judged by the page's rules now.
function judged(run) {
  return judgedSince(run.rec.stats.get(run.button), run.from);
}

function buttonPressed() {
  const run = buttonRun;
  if (!run) return;
  if (tr.mouse !== run.rec) {
    cancelButtons('The view was reset during the check. Press Start to check again.');
    return;
  }
  const list = judged(run);
  if (!list.length) return;
  if (run.t0 === null) run.t0 = list[0].t;
  const faults = list.filter(isFault).length;
  const clicks = list.length - faults;
  parts.progress.textContent =
    'Click the ' + buttonName(run.button) + ' button at your normal pace. ' + Math.min(clicks, CHECK_CLICKS) + ' of ' +
    CHECK_CLICKS + ' clicks' + (faults ? ', ' + plural(faults, 'double registration') + ' so far.' : '.');
}

// The release of the last click: the check ends once a bounce of that release could still show.
function buttonReleased() {
  const run = buttonRun;
  if (!run || tr.mouse !== run.rec) return;
  const list = judged(run);
  const clicks = list.length - list.filter(isFault).length;
  if (clicks < CHECK_CLICKS || run.endTimer !== null) return;
  const s = run.rec.stats.get(run.button);
  if (s && s.held) return;
  run.endTimer = setTimeout(() => finishButtons(run), Math.max(chatterMs, RELEASE_BOUNCE_MS));
}

function finishButtons(run) {
  if (buttonRun !== run) return;
  buttonRun = null;
  buttonResults.delete(run.button);
  buttonResults.set(run.button, checkResult(run.button, judged(run)));
  parts.start.textContent = 'Start';
  parts.progress.textContent = 'Done. Choose another button, or the same one again.';
  paintButtonResults();
}

function buttonVerdict(r) {
  return pressVerdict(buttonName(r.id) + ' button', r, 'clicks');
}

function paintButtonResults() {
  const box = parts.results;
  box.textContent = '';
  for (const r of buttonResults.values()) {
    box.append(labElement('p', 'mcheck-verdict' + (r.faults.length ? ' mcheck-fault' : ''), buttonVerdict(r)));
  }
}

// Wheel -----------------------------------------------------------------------------------------

function startWheel() {
  wheelRun = { dir: null, notches: 0, reversals: [], events: 0, t0: null, last: null, mode: 0 };
  parts.wheelBtn.textContent = 'Done';
  parts.wheelOut.textContent = 'Turn the wheel one way, ' + CHECK_NOTCHES + ' notches, then press Done.';
}

function wheelTurned(e) {
  const run = wheelRun;
  if (!run || active !== 'mouse' || !e.deltaY) return;
  const mode = e.deltaMode;
  const steps = wheelNotches(mode, e.deltaY);
  const dir = e.deltaY < 0 ? 'up' : 'down';
  const t = e.timeStamp;
  if (run.t0 === null) {
    run.t0 = t;
    run.dir = dir;
    run.mode = mode;
  }
  if (dir === run.dir) run.notches += steps;
  else run.reversals.push({ t: t - run.t0, steps, gap: run.last === null ? null : t - run.last });
  run.events += 1;
  run.last = t;
}

function endWheel() {
  const run = wheelRun;
  wheelRun = null;
  parts.wheelBtn.textContent = 'Start wheel check';
  if (!run.events) {
    parts.wheelOut.textContent = 'No wheel movement was seen. Press Start wheel check to try again.';
    return;
  }
  wheelResult = { ...run, notch: wheelNotchSize(run.mode), at: new Date() };
  parts.wheelOut.textContent = wheelVerdict(wheelResult);
  parts.wheelOut.classList.toggle('mcheck-fault', wheelFaulty(wheelResult));
}

function wheelFaulty(r) {
  return r.notches !== CHECK_NOTCHES || r.reversals.length > 0;
}

function wheelVerdict(r) {
  if (!wheelFaulty(r)) {
    return 'Wheel: no fault seen in ' + CHECK_NOTCHES + ' notches ' + r.dir + ': all reported, none reversed.';
  }
  const found = [];
  if (r.notches < CHECK_NOTCHES) found.push(plural(CHECK_NOTCHES - r.notches, 'notch', 'notches') + ' not reported');
  if (r.notches > CHECK_NOTCHES) found.push(plural(r.notches - CHECK_NOTCHES, 'notch', 'notches') + ' more than turned');
  if (r.reversals.length) found.push(plural(r.reversals.length, 'reversal'));
  return (
    'Wheel: faulty: ' + found.join(' and ') + ' in ' + CHECK_NOTCHES + ' notches turned ' + r.dir + ' (' +
    r.notches + ' reported ' + r.dir + ').'
  );
}

// Findings --------------------------------------------------------------------------------------

function buttonSection(r) {
  return pressSection('Button check: ' + buttonName(r.id), buttonVerdict(r), r, 'clicks', 'a button');
}

function wheelSection(r) {
  const unit = DELTA_UNITS[r.mode] || 'px';
  return {
    title: 'Wheel check',
    verdict: wheelVerdict(r),
    faulty: wheelFaulty(r),
    facts: [
      ['Done', 'asked to turn ' + CHECK_NOTCHES + ' notches ' + r.dir + ', one at a time'],
      ['Reported', r.notches + ' notches ' + r.dir + ' in ' + plural(r.events, 'event') + '; one notch = ' + r.notch + ' ' + unit + ' as this browser reports it'],
      ['Reversals', r.reversals.length ? r.reversals.map((v) => 'at ' + secs(v.t) + (v.gap === null ? '' : ', ' + Math.round(v.gap) + ' ms after the event before')).join('; ') : 'none'],
    ],
    notes: [
      'Notches not reported are counted against the ' + CHECK_NOTCHES +
        ' the user turned: a difference of one can be a slip in counting, so a repeat of the check confirms it. A reversal is movement reported the other way while the wheel was turned one way only.',
    ],
  };
}

offerFindings('mouse', () => {
  const sections = [...buttonResults.values()].map(buttonSection);
  if (wheelResult) sections.push(wheelSection(wheelResult));
  return sections.length ? sections : null;
});

// After the view's own listeners (this feature loads later, so its listeners run after theirs).
window.addEventListener('mousedown', (e) => {
  if (buttonRun && active === 'mouse' && e.button === buttonRun.button) buttonPressed();
});
window.addEventListener('mouseup', (e) => {
  if (buttonRun && active === 'mouse' && e.button === buttonRun.button) buttonReleased();
});
window.addEventListener('wheel', wheelTurned, { passive: true });

export const mouseCheckToggle = () => toggle(!parts || parts.panel.hidden);
