// The Gamepad view's lab, built the first time the view shows: the controllers the browser shows
// the page, a drawing of the standard layout, stick drift, circularity and reach, trigger range,
// button chatter, how often the state changes, rumble, and every raw button and axis.
//
// The page reads the controllers once per animation frame, only while the view is shown. A browser
// keeps its own copy of each controller's state, read on its own timer, and stamps it with the time
// of that read (`timestamp`): a state is new when its stamp is, and every time here is a stamp.
import { byId } from '../core/dom.js';
import { offerFindings } from '../core/findings.js';
import { cancelFrame, nextFrame } from '../core/frame.js';
import { labElement, plotCanvas, plotColours } from '../core/plot.js';
import { chatterMs, chatterWatchers, pressDown, pressLetGo, pressUp, RELEASE_BOUNCE_MS } from '../core/press.js';
import { say, tr } from '../core/shell.js';
import { watchPalette } from '../core/theme.js';

// The standard layout's buttons, by index.
const STANDARD_NAMES = [
  'Bottom face button', 'Right face button', 'Left face button', 'Top face button',
  'Left bumper', 'Right bumper', 'Left trigger', 'Right trigger',
  'Back button', 'Start button', 'Left stick button', 'Right stick button',
  'D-pad up', 'D-pad down', 'D-pad left', 'D-pad right', 'Home button',
];
const STANDARD_BUTTONS = STANDARD_NAMES.length;
const TRIGGERS = [{ index: 6, name: 'Left trigger' }, { index: 7, name: 'Right trigger' }];
const STICKS = [{ name: 'Left stick', x: 0, y: 1 }, { name: 'Right stick', x: 2, y: 3 }];
// D-pad diagonals: two neighbouring arrows held together.
const DIAGONALS = [['up-left', 12, 14], ['up-right', 12, 15], ['down-left', 13, 14], ['down-right', 13, 15]];

// Drift: the sticks are left alone this long.
const DRIFT_MS = 3000;
// A stick further than this from the centre during the drift measurement was touched.
const DRIFT_TOUCHED = 0.5;
// A stick resting this far from the centre or more drifts.
const DRIFT_LIMIT = 0.05;
// The suggested dead zone: the farthest the untouched stick was seen from the centre, plus this.
const DEAD_ZONE_MARGIN = 0.02;
// Circularity: the reached outline in directions 5 degrees apart, each the farthest reach seen
// within 2.5 degrees of it, counted only from this far out (a stick rolled along its edge).
const OUTLINE_BINS = 72;
const OUTLINE_FROM = 0.5;
const SECTOR_NAMES = ['right', 'up-right', 'up', 'up-left', 'left', 'down-left', 'down', 'down-right'];
// An outline whose average distance from the circle is under this is round.
const ROUND_LIMIT = 0.05;
// A stick pushed fully reaches 1.0; values a little under it are the pad's own rounding.
const FULL_REACH = 0.99;
// A full trigger press should reach 1.0; under this it stops short.
const TRIGGER_FULL = 0.9;
// A trigger at or under this is at rest; over it, pressed for the curve.
const TRIGGER_REST = 0.05;
// States kept for the update rate, and how far back they count.
const RATE_WINDOW_MS = 1000;
// Rumble: one effect's length and strength.
const RUMBLE_MS = 800;
const RUMBLE_WORDS = { weak: 'weak motor', strong: 'strong motor', both: 'two motors', triggers: 'trigger motors' };

const hasGamepads = typeof navigator.getGamepads === 'function';
const lab = byId('gp-lab');

// ---- The lab's elements (made once) ----
function section(title) {
  const s = labElement('section', 'gp-section');
  s.append(labElement('h2', '', title));
  lab.append(s);
  return s;
}
function para(parent, className, text, id) {
  const p = labElement('p', className, text, id);
  parent.append(p);
  return p;
}
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

const connSection = section('Controller');
const wakeEl = para(connSection, 'gp-wake', '', 'gp-wake');
const padList = labElement('ul', 'gp-pads', undefined, 'gp-pads');
connSection.append(padList);
const pickRow = labElement('div', 'gp-row');
const pickLabel = labElement('label', '', 'Test');
pickLabel.htmlFor = 'gp-pick';
const pickSelect = labElement('select', '', undefined, 'gp-pick');
pickRow.append(pickLabel, pickSelect);
pickRow.hidden = true;
connSection.append(pickRow);
const layoutEl = para(connSection, 'ab-muted', '', 'gp-layout');

const buttonSection = section('Buttons and triggers');
const SVG_NS = 'http://www.w3.org/2000/svg';
function svgEl(tag, attrs, parent) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  if (parent) parent.append(el);
  return el;
}
const drawing = svgEl('svg', { viewBox: '0 0 400 240', class: 'gp-pad', id: 'gp-pad', role: 'img', 'aria-label': 'Controller drawing: buttons light while pressed and stay marked once tested' });
buttonSection.append(drawing);
svgEl('path', {
  class: 'gp-body',
  d: 'M70 52 Q200 36 330 52 Q384 60 388 150 Q390 226 340 228 Q306 230 284 196 L116 196 Q94 230 60 228 Q10 226 12 150 Q16 60 70 52 Z',
}, drawing);
const buttonEls = [];
const triggerFills = [];
function padButton(i, el) {
  el.classList.add('gp-btn');
  el.dataset.button = String(i);
  el.id = 'gp-b' + i;
  const t = svgEl('title', {}, el);
  t.textContent = STANDARD_NAMES[i];
  buttonEls[i] = el;
}
// Face buttons, bumpers, back/start, home.
for (const [i, cx, cy] of [[0, 300, 128], [1, 324, 104], [2, 276, 104], [3, 300, 80]]) padButton(i, svgEl('circle', { cx, cy, r: 12 }, drawing));
padButton(4, svgEl('rect', { x: 62, y: 34, width: 80, height: 14, rx: 7 }, drawing));
padButton(5, svgEl('rect', { x: 258, y: 34, width: 80, height: 14, rx: 7 }, drawing));
for (const [i, x] of [[6, 76], [7, 272]]) {
  // A trigger shows how far it is pressed by its fill, not by lighting the whole trigger.
  padButton(i, svgEl('rect', { x, y: 4, width: 52, height: 24, rx: 6, class: 'gp-trigger' }, drawing));
  triggerFills.push(svgEl('rect', { x: x + 3, y: 25, width: 46, height: 0, rx: 3, class: 'gp-tfill' }, drawing));
}
padButton(8, svgEl('rect', { x: 160, y: 96, width: 22, height: 12, rx: 6 }, drawing));
padButton(9, svgEl('rect', { x: 218, y: 96, width: 22, height: 12, rx: 6 }, drawing));
padButton(16, svgEl('circle', { cx: 200, cy: 72, r: 11 }, drawing));
// Sticks: the base is the stick's button, the dot its position.
const stickDots = [];
for (const [i, cx, cy] of [[10, 100, 104], [11, 250, 162]]) {
  padButton(i, svgEl('circle', { cx, cy, r: 26 }, drawing));
  stickDots.push({ el: svgEl('circle', { cx, cy, r: 9, class: 'gp-dot' }, drawing), cx, cy });
}
// D-pad.
for (const [i, x, y] of [[12, 141, 132], [13, 141, 170], [14, 122, 151], [15, 160, 151]]) {
  padButton(i, svgEl('rect', { x, y, width: 18, height: 18, rx: 3 }, drawing));
}
const countEl = para(buttonSection, 'gp-figures', '', 'gp-count');
const dpadEl = para(buttonSection, 'gp-figures', '', 'gp-dpad');
const chatterEl = para(buttonSection, 'ab-muted', '', 'gp-chatter-rule');
const faultSum = para(buttonSection, 'gp-figures', '', 'gp-faults-sum');
// Every pressed button's presses, closed until asked for: a long table on a phone.
const faultBox = labElement('details', 'gp-details', undefined, 'gp-faults-box');
faultBox.append(labElement('summary', '', 'Presses of each button'));
const faultScroll = labElement('div', 'gp-scroll');
const faultTable = labElement('table', 'gp-table', undefined, 'gp-faults');
faultScroll.append(faultTable);
faultBox.append(faultScroll);
faultBox.hidden = true;
buttonSection.append(faultBox);

const stickSection = section('Sticks');
para(stickSection, '', 'Leave both sticks alone and press Measure drift: it takes 3 seconds. Then roll each stick slowly around its edge a few times, pressed all the way out.');
const driftRow = labElement('div', 'gp-row');
const driftBtn = labElement('button', 'toggle dpi-start', 'Measure drift', 'gp-drift');
driftBtn.type = 'button';
const driftState = labElement('span', 'ab-muted', '', 'gp-drift-state');
driftRow.append(driftBtn, driftState);
stickSection.append(driftRow);
const stickGrid = labElement('div', 'gp-grid');
stickSection.append(stickGrid);
const stickCards = STICKS.map((s, k) => {
  const card = labElement('div', 'gp-card');
  card.append(labElement('h3', '', s.name));
  const canvas = labElement('canvas', 'gp-stick', undefined, 'gp-stick-' + k);
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', s.name + ': the circle it should reach, the outline it reached and where it is now');
  card.append(canvas);
  const figs = {};
  for (const f of ['pos', 'drift', 'round', 'sectors', 'reach']) {
    figs[f] = labElement('p', f === 'sectors' ? 'ab-muted' : 'gp-figures', '', `gp-s${k}-${f}`);
    card.append(figs[f]);
  }
  stickGrid.append(card);
  return { canvas, figs };
});

const triggerSection = section('Triggers');
para(triggerSection, '', 'Press each trigger slowly all the way, then let it go. The line should rise smoothly to 1.0.');
const triggerGrid = labElement('div', 'gp-grid');
triggerSection.append(triggerGrid);
const triggerCards = TRIGGERS.map((t, k) => {
  const card = labElement('div', 'gp-card');
  card.append(labElement('h3', '', t.name));
  const canvas = labElement('canvas', 'gp-curve', undefined, 'gp-curve-' + k);
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', t.name + ': its value over the last press');
  card.append(canvas);
  const range = labElement('p', 'gp-figures', '', 'gp-t' + k + '-range');
  card.append(range);
  triggerGrid.append(card);
  return { canvas, range };
});

const rateSection = section('Update rate');
const rateEl = para(rateSection, 'gp-figures', '', 'gp-rate');
para(
  rateSection,
  'ab-muted',
  'The browser reads the controller on its own timer, not each time the controller reports (Chromium every 4 to 16 ms, depending on its version and settings), and stamps each state with the time of that read. This page then reads the browser’s copy once per screen refresh. The browser’s polling limits what can be seen: a controller that reports faster cannot show a higher rate here, and a press and release between two reads are not seen at all.',
);
const eventsEl = para(rateSection, 'ab-muted', '', 'gp-events');

const rumbleSection = section('Rumble');
const rumbleEl = para(rumbleSection, '', '', 'gp-rumble');
const rumbleRow = labElement('div', 'gp-row');
const rumbleButtons = {};
for (const [kind, word] of [['weak', 'Weak motor'], ['strong', 'Strong motor'], ['both', 'Both motors'], ['triggers', 'Trigger motors']]) {
  const b = labElement('button', 'toggle', word, 'gp-rumble-' + kind);
  b.type = 'button';
  b.addEventListener('click', () => rumble(kind));
  rumbleButtons[kind] = b;
  rumbleRow.append(b);
}
rumbleSection.append(rumbleRow);
const rumbleResult = para(rumbleSection, 'ab-muted', '', 'gp-rumble-result');

const rawSection = section('Raw buttons and axes');
para(rawSection, 'ab-muted', 'Every button and axis as the browser reports it, whatever the layout, so any device can be checked.');
const rawTable = labElement('table', 'gp-table gp-raw', undefined, 'gp-raw');
rawSection.append(rawTable);

// ---- State ----
// The controller under test (its index in getGamepads), the last state seen of it, and what the
// checks gathered since it was picked or Reset.
let picked = -1;
let pickedId = '';
let lastStamp = -1;
let prevPressed = [];
let check = freshCheck();
let frame = 0;
let shown = false;
let drift = null;
let rumbleAnswer = '';
let eventsSeen = false;
let padsKnown = '';
let pickedStandard = true;
let faultsChanged = true;

function freshCheck() {
  return {
    seen: false,
    buttons: 0,
    tested: new Set(),
    presses: new Map(),
    diagonals: new Set(),
    sticks: STICKS.map(() => ({ outline: new Float64Array(OUTLINE_BINS), reach: [0, 0, 0, 0], x: 0, y: 0, drift: null })),
    // Per trigger: the range seen, the press under way (curve) and the last one, whether any press
    // went full, and the peak of the last press that stopped short.
    triggers: TRIGGERS.map(() => ({ min: null, max: null, peak: 0, curve: [], lastCurve: [], full: false, short: null })),
    stamps: [],
    stampless: false,
  };
}

const fmt2 = (v) => (Math.round(v * 100) / 100).toFixed(2);
const fmtPct = (v) => (Math.round(v * 1000) / 10).toFixed(1) + '%';

function pads() {
  if (!hasGamepads) return [];
  let list;
  try {
    list = navigator.getGamepads();
  } catch {
    return [];
  }
  return Array.from(list || []).filter((p) => p && p.connected !== false);
}

function isStandard(pad) {
  return pad.mapping === 'standard';
}

function rumbleOf(pad) {
  const a = pad.vibrationActuator;
  return a && typeof a.playEffect === 'function' ? a : null;
}

function describe(pad) {
  const layout = isStandard(pad) ? 'standard layout' : 'its own layout, not the standard one';
  const motors = rumbleOf(pad) ? 'can rumble' : 'no rumble offered';
  return `${pad.id}: ${layout}, ${pad.buttons.length} buttons, ${pad.axes.length} axes, ${motors}.`;
}

// ---- Connection ----
function listPads(list) {
  padsKnown = list.map((p) => p.index + ':' + p.id).join('\n');
  padList.replaceChildren(...list.map((p) => labElement('li', '', describe(p))));
  if (!hasGamepads) {
    setText(wakeEl, 'This browser gives pages no access to game controllers (it lacks the Gamepad API), so nothing can be tested here.');
  } else if (!window.isSecureContext) {
    setText(wakeEl, 'This browser shows controllers only to secure pages, and this page is not one, so nothing can be tested here.');
  } else if (!list.length) {
    setText(wakeEl, 'No controller found yet. Connect one and press any button on the controller: browsers show a controller to a page only after one of its buttons is pressed while the page is open.');
  } else {
    setText(wakeEl, list.length === 1 ? 'One controller connected.' : list.length + ' controllers connected. Choose the one to test.');
  }
  pickRow.hidden = list.length < 2;
  pickSelect.replaceChildren(...list.map((p) => {
    const o = labElement('option', '', p.id);
    o.value = String(p.index);
    return o;
  }));
  const still = list.find((p) => p.index === picked && p.id === pickedId);
  if (still) pickSelect.value = String(picked);
  else if (list.length) pick(list[0]);
  else if (picked >= 0) {
    setText(layoutEl, 'The controller ' + pickedId + ' was disconnected. Its results stay here until Reset or until another controller is tested.');
    // Its buttons held when it went are let go unseen: no release to measure a bounce from.
    for (const el of buttonEls) el.classList.remove('on');
    pressLetGo('gamepad');
    prevPressed = [];
  }
  paintRumble();
}

function pick(pad) {
  const same = pad.id === pickedId;
  picked = pad.index;
  pickedId = pad.id;
  pickSelect.value = String(pad.index);
  lastStamp = -1;
  // The same controller back again keeps its results; another one starts afresh.
  if (!same) clearCheck();
  pickedStandard = isStandard(pad);
  // A button still held from the press that woke the controller counts as pressed.
  prevPressed = [];
  setText(
    layoutEl,
    isStandard(pad)
      ? 'This controller uses the standard layout: the drawing shows its buttons where they are.'
      : 'This controller does not use the standard layout, so the drawing cannot tell which button is which. Its raw buttons and axes are listed below with their live values.',
  );
  drawing.classList.toggle('gp-off', !isStandard(pad));
}

function clearCheck() {
  check = freshCheck();
  drift = null;
  rumbleAnswer = '';
  for (const el of buttonEls) el.classList.remove('on', 'tested');
  faultsChanged = true;
  const rec = tr.gamepad;
  rec.stats.clear();
  rec.faults = 0;
  rec.doubles = 0;
  rec.presses = 0;
}

pickSelect.addEventListener('change', () => {
  const pad = pads().find((p) => String(p.index) === pickSelect.value);
  if (pad) {
    pickedId = '';
    pick(pad);
    paint(pad);
  }
});

window.addEventListener('gamepadconnected', () => listPads(pads()));
window.addEventListener('gamepaddisconnected', () => listPads(pads()));
// Where the browser sends an event for each change (not every browser does), every state is
// handled as it comes, so none between two frames is lost.
for (const type of ['gamepadbuttondown', 'gamepadbuttonup', 'gamepadaxismove']) {
  window.addEventListener(type, (e) => {
    if (!shown || !e.gamepad || e.gamepad.index !== picked) return;
    eventsSeen = true;
    take(e.gamepad, performance.now());
  });
}

// ---- Reading ----
function tick(now) {
  frame = 0;
  if (!shown) return;
  const list = pads();
  if (list.map((p) => p.index + ':' + p.id).join('\n') !== padsKnown) listPads(list);
  const pad = list.find((p) => p.index === picked);
  if (pad) take(pad, now);
  if (drift) driftStep(pad, performance.now());
  frame = nextFrame(tick);
}

// A new state of the controller under test: presses, sticks, triggers, rate.
function take(pad, now) {
  const stamp = typeof pad.timestamp === 'number' && pad.timestamp > 0 ? pad.timestamp : null;
  // A stamp seen already, or older than the last (a frame's read after an event's), is no new state.
  if (stamp !== null && stamp <= lastStamp) return;
  if (stamp === null) check.stampless = true;
  const t = stamp === null ? now : stamp;
  lastStamp = stamp === null ? -1 : stamp;
  check.seen = true;
  // The standard layout has 17 buttons; a pad may add its own after them (a touchpad).
  check.buttons = isStandard(pad) ? STANDARD_BUTTONS : pad.buttons.length;
  check.stamps.push(t);
  while (check.stamps.length > 2 && t - check.stamps[0] > RATE_WINDOW_MS) check.stamps.shift();
  const standard = isStandard(pad);
  pad.buttons.forEach((b, i) => {
    const down = !!b.pressed;
    if (down === !!prevPressed[i]) return;
    prevPressed[i] = down;
    if (down) pressed(i, t, standard);
    else {
      pressUp('gamepad', i, t);
      faultsChanged = true;
      buttonEls[i]?.classList.remove('on');
    }
  });
  if (standard) {
    for (const [name, a, b] of DIAGONALS) if (prevPressed[a] && prevPressed[b]) check.diagonals.add(name);
    STICKS.forEach((s, k) => stickStep(check.sticks[k], pad.axes[s.x] || 0, pad.axes[s.y] || 0, !!drift));
    TRIGGERS.forEach((trg, k) => triggerStep(check.triggers[k], pad.buttons[trg.index]?.value || 0, t));
  }
  if (drift) drift.samples.push(STICKS.map((s) => [pad.axes[s.x] || 0, pad.axes[s.y] || 0]));
  paint(pad);
}

function buttonName(i, standard) {
  return standard && i < STANDARD_BUTTONS ? STANDARD_NAMES[i] : 'Button ' + i;
}

function testedText() {
  return ' Tested ' + check.tested.size + ' of ' + check.buttons + ' buttons.';
}

// A press at stamp `t`, judged as the Mouse view judges clicks: another press of the same button
// sooner than the chatter threshold after the last is chatter; a press sooner than RELEASE_BOUNCE_MS
// after that button's release is the switch bouncing.
function pressed(i, t, standard) {
  const judged = pressDown('gamepad', i, t);
  faultsChanged = true;
  if (i < check.buttons) check.tested.add(i);
  const el = standard ? buttonEls[i] : null;
  if (el) el.classList.add('on', 'tested');
  const name = buttonName(i, standard);
  const tail = testedText();
  if (judged.kind === 'chatter') {
    say('gamepad', `${name} registered 2 presses ${judged.gap} ms apart. One press should not do that, so the button may be faulty (chatter). Occurrences: ${tr.gamepad.faults}.${tail}`, 'warn');
  } else if (judged.kind === 'bounce') {
    say('gamepad', `${name} registered a press ${judged.sinceUp} ms after its release. No finger presses again that fast, so the button may be faulty (chatter on release). Occurrences: ${tr.gamepad.faults}.${tail}`, 'warn');
  } else {
    say('gamepad', name + ' pressed.' + tail, 'ok');
  }
}

function stickStep(s, x, y, resting) {
  s.x = x;
  s.y = y;
  const r = Math.hypot(x, y);
  // While drift is measured the stick is left alone: its wander is no edge.
  if (resting || r < OUTLINE_FROM) return;
  // Up is a negative y on a controller; angles count anticlockwise from the right.
  const deg = (Math.atan2(-y, x) * 180) / Math.PI;
  const bin = ((Math.round(deg / (360 / OUTLINE_BINS)) % OUTLINE_BINS) + OUTLINE_BINS) % OUTLINE_BINS;
  if (r > s.outline[bin]) s.outline[bin] = r;
  s.reach[0] = Math.max(s.reach[0], x);
  s.reach[1] = Math.max(s.reach[1], -y);
  s.reach[2] = Math.max(s.reach[2], -x);
  s.reach[3] = Math.max(s.reach[3], y);
}

// The outline's distance from the unit circle, on average over all directions and per sector of
// 45 degrees centred on right, up-right, up and so on; null until every direction was reached.
function roundness(s) {
  if (s.outline.some((r) => r === 0)) return null;
  const sectors = SECTOR_NAMES.map(() => ({ sum: 0, n: 0 }));
  let sum = 0;
  s.outline.forEach((r, bin) => {
    const off = Math.abs(r - 1);
    sum += off;
    const sector = Math.round((bin * 360) / OUTLINE_BINS / 45) % SECTOR_NAMES.length;
    sectors[sector].sum += off;
    sectors[sector].n += 1;
  });
  return { mean: sum / OUTLINE_BINS, sectors: sectors.map((c) => c.sum / c.n), bigger: s.outline.reduce((a, r) => a + r, 0) / OUTLINE_BINS > 1 };
}

function triggerStep(g, v, t) {
  g.min = g.min === null ? v : Math.min(g.min, v);
  g.max = g.max === null ? v : Math.max(g.max, v);
  if (v > TRIGGER_REST) {
    if (!g.curve.length) g.peak = 0;
    g.curve.push([t, v]);
    g.peak = Math.max(g.peak, v);
  } else if (g.curve.length) {
    // A press ended: it was full, or it stopped short.
    g.lastCurve = g.curve;
    g.curve = [];
    g.short = g.peak < TRIGGER_FULL ? g.peak : null;
    if (g.peak >= TRIGGER_FULL) g.full = true;
  }
}

// ---- Drift ----
driftBtn.addEventListener('click', () => {
  if (drift || picked < 0) return;
  drift = { start: performance.now(), samples: [] };
  const pad = pads().find((p) => p.index === picked);
  if (pad) drift.samples.push(STICKS.map((s) => [pad.axes[s.x] || 0, pad.axes[s.y] || 0]));
  paintDrift();
});

function driftStep(pad, now) {
  if (now - drift.start < DRIFT_MS) {
    paintDrift(now);
    return;
  }
  const { samples } = drift;
  drift = null;
  if (!pad || !samples.length) {
    setText(driftState, 'The controller was lost during the measurement. Measure again.');
    return;
  }
  const touched = samples.some((pair) => pair.some(([x, y]) => Math.hypot(x, y) > DRIFT_TOUCHED));
  if (touched) {
    setText(driftState, 'A stick moved during the measurement. Leave both sticks alone and measure again.');
    return;
  }
  STICKS.forEach((s, k) => {
    const pts = samples.map((pair) => pair[k]);
    const mx = pts.reduce((a, p) => a + p[0], 0) / pts.length;
    const my = pts.reduce((a, p) => a + p[1], 0) / pts.length;
    const wander = Math.max(...pts.map(([x, y]) => Math.hypot(x - mx, y - my)));
    const far = Math.max(...pts.map(([x, y]) => Math.hypot(x, y)));
    check.sticks[k].drift = {
      x: mx,
      y: my,
      offset: Math.hypot(mx, my),
      wander,
      deadZone: Math.ceil((far + DEAD_ZONE_MARGIN) * 100 - 1e-9) / 100,
      states: pts.length,
    };
  });
  setText(driftState, 'Measured over 3 seconds.');
  paint(pad);
}

function paintDrift(now) {
  driftBtn.disabled = !!drift || picked < 0;
  if (drift) {
    const left = Math.max(1, Math.ceil((DRIFT_MS - ((now ?? performance.now()) - drift.start)) / 1000));
    setText(driftState, `Measuring drift: leave both sticks alone (${left} s left).`);
  }
}

// ---- Rumble ----
function paintRumble() {
  const pad = pads().find((p) => p.index === picked);
  const actuator = pad ? rumbleOf(pad) : null;
  const effects = actuator && Array.isArray(actuator.effects) ? actuator.effects : null;
  rumbleRow.hidden = !actuator;
  rumbleButtons.triggers.hidden = !(effects && effects.includes('trigger-rumble'));
  if (!pad) setText(rumbleEl, 'Rumble can be tried once a controller is connected.');
  else if (!actuator) setText(rumbleEl, 'This controller offers no rumble to this page: the browser shows no vibration motor for it. Some browsers offer rumble for some controllers only.');
  else setText(rumbleEl, 'Choose a motor below: the controller should rumble for less than a second.');
  setText(rumbleResult, rumbleAnswer);
}

function rumble(kind) {
  const pad = pads().find((p) => p.index === picked);
  const actuator = pad ? rumbleOf(pad) : null;
  if (!actuator) return;
  const type = kind === 'triggers' ? 'trigger-rumble' : 'dual-rumble';
  const params = { startDelay: 0, duration: RUMBLE_MS };
  if (kind === 'triggers') Object.assign(params, { leftTrigger: 1, rightTrigger: 1 });
  else Object.assign(params, { weakMagnitude: kind === 'strong' ? 0 : 1, strongMagnitude: kind === 'weak' ? 0 : 1 });
  const word = RUMBLE_WORDS[kind];
  let played;
  try {
    played = Promise.resolve(actuator.playEffect(type, params));
  } catch (e) {
    played = Promise.reject(e);
  }
  played.then(
    (result) => {
      rumbleAnswer = result === 'complete' ? `The ${word} played for ${RUMBLE_MS / 1000} s. If you felt nothing, it may not be working.` : `The ${word} was stopped before it ended (${String(result)}).`;
      paintRumble();
    },
    (e) => {
      rumbleAnswer = `The browser could not play the ${word}: ${e && e.message ? e.message : String(e)}`;
      paintRumble();
    },
  );
}

// ---- Painting ----
function paint(pad) {
  const standard = pad ? isStandard(pad) : true;
  setText(countEl, check.seen ? testedText().trim() : 'Press every button once.');
  setText(dpadEl, standard ? diagonalText() : '');
  setText(chatterEl, `A press less than ${chatterMs} ms after the last press of the same button is chatter (the threshold chosen on the Mouse view); a press less than ${RELEASE_BOUNCE_MS} ms after its release is a bounce.`);
  paintFaults(standard);
  if (pad && standard) {
    TRIGGERS.forEach((trg, k) => {
      const v = pad.buttons[trg.index]?.value || 0;
      const fill = triggerFills[k];
      fill.setAttribute('height', String(Math.round(v * 18 * 10) / 10));
      fill.setAttribute('y', String(25 - Math.round(v * 18 * 10) / 10));
    });
    STICKS.forEach((s, k) => {
      const d = stickDots[k];
      d.el.setAttribute('cx', String(d.cx + Math.max(-1, Math.min(1, pad.axes[s.x] || 0)) * 14));
      d.el.setAttribute('cy', String(d.cy + Math.max(-1, Math.min(1, pad.axes[s.y] || 0)) * 14));
    });
  }
  STICKS.forEach((s, k) => paintStick(k, standard));
  TRIGGERS.forEach((t, k) => paintTrigger(k, standard));
  paintRate();
  if (pad) paintRaw(pad);
  paintDrift();
  paintRumble();
}

function diagonalText() {
  const seen = DIAGONALS.map(([n]) => n).filter((n) => check.diagonals.has(n));
  if (seen.length === DIAGONALS.length) return 'D-pad diagonals: all four work.';
  if (!seen.length) return 'D-pad diagonals: press two neighbouring arrows together for each of the four.';
  return 'D-pad diagonals seen: ' + seen.join(', ') + '. Not yet: ' + DIAGONALS.map(([n]) => n).filter((n) => !check.diagonals.has(n)).join(', ') + '.';
}

function faultRows(standard) {
  const rows = [];
  for (const [i, s] of [...tr.gamepad.stats.entries()].sort((a, b) => a[0] - b[0])) {
    rows.push([buttonName(i, standard), String(s.presses), String(s.chatter), String(s.releaseChatter), s.minGap === null ? '–' : s.minGap + ' ms']);
  }
  return rows;
}

function paintFaults(standard) {
  if (!faultsChanged) return;
  faultsChanged = false;
  const rows = faultRows(standard);
  faultBox.hidden = !rows.length;
  const presses = tr.gamepad.stats.size ? [...tr.gamepad.stats.values()].reduce((a, s) => a + s.presses, 0) : 0;
  const chatter = sumStat('chatter');
  const bounce = sumStat('releaseChatter');
  setText(
    faultSum,
    !presses ? ''
      : chatter + bounce === 0 ? `No chatter or bounce in ${presses} ${presses === 1 ? 'press' : 'presses'}.`
        : `Chatter ${chatter} ${chatter === 1 ? 'time' : 'times'} and bounce ${bounce} ${bounce === 1 ? 'time' : 'times'} in ${presses} presses: the presses of each button are below.`,
  );
  faultSum.classList.toggle('gp-warn', chatter + bounce > 0);
  if (!rows.length) return;
  const head = labElement('tr');
  for (const h of ['Button', 'Presses', 'Chatter', 'Bounce', 'Shortest gap']) head.append(labElement('th', '', h));
  const body = rows.map((r) => {
    const tr_ = labElement('tr');
    r.forEach((c, j) => tr_.append(labElement(j ? 'td' : 'th', '', c)));
    return tr_;
  });
  faultTable.replaceChildren(head, ...body);
}

function stickTexts(k, standard) {
  const s = check.sticks[k];
  const out = { pos: '', drift: '', round: '', sectors: '', reach: '' };
  if (!standard) return out;
  if (check.seen) out.pos = `Position: x ${fmt2(s.x)}, y ${fmt2(s.y)}.`;
  const d = s.drift;
  if (!d) out.drift = 'Drift: not measured yet.';
  else if (d.offset < DRIFT_LIMIT) out.drift = `Rests at ${fmt2(d.offset)} from the centre (x ${fmt2(d.x)}, y ${fmt2(d.y)}), wandering by up to ${fmt2(d.wander)}: no drift. A dead zone of ${fmt2(d.deadZone)} is enough.`;
  else out.drift = `Drifts: it rests at ${fmt2(d.offset)} from the centre (x ${fmt2(d.x)}, y ${fmt2(d.y)}) and wanders by up to ${fmt2(d.wander)}. A dead zone of ${fmt2(d.deadZone)} or more hides it.`;
  const filled = s.outline.reduce((a, r) => a + (r > 0 ? 1 : 0), 0);
  const round = roundness(s);
  if (!round) out.round = `Circularity: roll the stick around its edge (${filled} of ${OUTLINE_BINS} directions reached).`;
  else {
    const shape = round.mean < ROUND_LIMIT ? 'the outline is close to a circle'
      : round.bigger ? 'the outline is squarer than a circle: the stick reaches further on the diagonals, where a game that expects a circle moves faster'
        : 'the outline falls short of the circle';
    out.round = `Circularity: average error ${fmtPct(round.mean)} against a circle; ${shape}.`;
    out.sectors = 'Per sector: ' + SECTOR_NAMES.map((n, j) => `${n} ${fmtPct(round.sectors[j])}`).join(', ') + '.';
  }
  const dirs = ['right', 'up', 'left', 'down'];
  const reached = dirs.map((n, j) => [n, s.reach[j]]).filter(([, v]) => v >= OUTLINE_FROM);
  if (reached.length === dirs.length) {
    const short = reached.filter(([, v]) => v < FULL_REACH);
    out.reach = short.length ? 'Outer reach: stops short of 1.0 ' + short.map(([n, v]) => `${n} (${fmt2(v)})`).join(', ') + '.' : 'Outer reach: 1.0 in every direction.';
  } else out.reach = 'Outer reach: push the stick fully right, up, left and down.';
  return out;
}

function paintStick(k, standard) {
  const card = stickCards[k];
  const texts = stickTexts(k, standard);
  for (const f of Object.keys(texts)) setText(card.figs[f], texts[f]);
  const plot = plotCanvas(card.canvas);
  if (!plot) return;
  const { ctx, w, h } = plot;
  const c = plotColours();
  const size = Math.min(w, h) / 2 - 8;
  const ox = w / 2;
  const oy = h / 2;
  ctx.strokeStyle = c.muted;
  ctx.setLineDash([4, 3]);
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.arc(ox, oy, size / Math.SQRT2, 0, Math.PI * 2);
  ctx.stroke();
  ctx.setLineDash([]);
  ctx.strokeStyle = c.edge;
  ctx.beginPath();
  ctx.moveTo(ox - size, oy);
  ctx.lineTo(ox + size, oy);
  ctx.moveTo(ox, oy - size);
  ctx.lineTo(ox, oy + size);
  ctx.stroke();
  // The unit circle is drawn at size / √2, so a square corner (1.41) still fits.
  const unit = size / Math.SQRT2;
  const s = check.sticks[k];
  ctx.strokeStyle = c.lit;
  ctx.lineWidth = 2;
  ctx.beginPath();
  let open = false;
  for (let b = 0; b <= OUTLINE_BINS; b++) {
    const r = s.outline[b % OUTLINE_BINS];
    if (!r) {
      open = false;
      continue;
    }
    const a = (b * 2 * Math.PI) / OUTLINE_BINS;
    const x = ox + Math.cos(a) * r * unit;
    const y = oy - Math.sin(a) * r * unit;
    if (open) ctx.lineTo(x, y);
    else ctx.moveTo(x, y);
    open = true;
  }
  ctx.stroke();
  if (s.drift) {
    ctx.strokeStyle = c.line;
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.arc(ox, oy, s.drift.deadZone * unit, 0, Math.PI * 2);
    ctx.stroke();
  }
  ctx.fillStyle = c.fg;
  ctx.beginPath();
  ctx.arc(ox + s.x * unit, oy + s.y * unit, 4, 0, Math.PI * 2);
  ctx.fill();
}

function paintTrigger(k, standard) {
  const card = triggerCards[k];
  const g = check.triggers[k];
  let text = '';
  if (standard) {
    if (g.max === null || g.max <= TRIGGER_REST) text = 'Not pressed yet.';
    else {
      text = `Range: ${fmt2(g.min)} to ${fmt2(g.max)}.`;
      if (g.short !== null && !g.full) text += ` Warning: a full press reached only ${fmt2(g.short)}. A full press should reach 1.0 (${TRIGGER_FULL} at least): the trigger may be worn, or a trigger stop may be set.`;
    }
  }
  setText(card.range, text);
  card.range.classList.toggle('gp-warn', text.includes('Warning'));
  const plot = plotCanvas(card.canvas);
  if (!plot) return;
  const { ctx, w, h } = plot;
  const c = plotColours();
  const curve = g.curve.length ? g.curve : g.lastCurve;
  ctx.strokeStyle = c.edge;
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(6, h - 6);
  ctx.lineTo(w - 6, h - 6);
  ctx.moveTo(6, 6);
  ctx.lineTo(w - 6, 6);
  ctx.stroke();
  if (curve.length < 2) return;
  const t0 = curve[0][0];
  const span = Math.max(1, curve[curve.length - 1][0] - t0);
  ctx.strokeStyle = c.lit;
  ctx.lineWidth = 2;
  ctx.beginPath();
  curve.forEach(([t, v], j) => {
    const x = 6 + ((t - t0) / span) * (w - 12);
    const y = h - 6 - v * (h - 12);
    if (j) ctx.lineTo(x, y);
    else ctx.moveTo(x, y);
  });
  ctx.stroke();
}

function rateFigures() {
  const st = check.stamps;
  // Without the browser's stamps every frame looks new: no rate can be told.
  if (check.stampless || st.length < 10) return null;
  const gaps = [];
  for (let j = 1; j < st.length; j++) gaps.push(st[j] - st[j - 1]);
  gaps.sort((a, b) => a - b);
  const median = gaps[gaps.length >> 1];
  return { perSecond: ((st.length - 1) * 1000) / (st[st.length - 1] - st[0]), median };
}

function paintRate() {
  const r = rateFigures();
  setText(
    rateEl,
    r ? `The state changed ${Math.round(r.perSecond)} times a second as seen here (a new state every ${r.median.toFixed(1)} ms at the median).`
      : 'Move a stick for a second: the rate is how often the state changes while it moves.',
  );
  setText(
    eventsEl,
    check.stampless ? 'This browser gives no time of its reads, so the times here are the page’s own, once per frame.'
      : eventsSeen ? 'This browser also sends an event for each change, so every state it read is seen here.' : '',
  );
}

function paintRaw(pad) {
  const rows = [];
  const head = labElement('tr');
  head.append(labElement('th', '', 'Input'), labElement('th', '', 'Value'), labElement('th', '', 'Pressed'));
  rows.push(head);
  pad.buttons.forEach((b, i) => {
    const row = labElement('tr');
    row.append(labElement('th', '', 'Button ' + i), labElement('td', '', fmt2(b.value || 0)), labElement('td', '', b.pressed ? 'yes' : 'no'));
    rows.push(row);
  });
  pad.axes.forEach((v, i) => {
    const row = labElement('tr');
    row.append(labElement('th', '', 'Axis ' + i), labElement('td', '', fmt2(v)), labElement('td', '', ''));
    rows.push(row);
  });
  // The rows are remade only when their number changes; otherwise their cells take the new text.
  if (rawTable.rows.length !== rows.length) rawTable.replaceChildren(...rows);
  else rows.forEach((row, j) => [...row.cells].forEach((cell, n) => setText(rawTable.rows[j].cells[n], cell.textContent)));
}

watchPalette(() => {
  if (!shown) return;
  STICKS.forEach((s, k) => paintStick(k, pickedStandard));
  TRIGGERS.forEach((t, k) => paintTrigger(k, pickedStandard));
});

// ---- Findings for the report ----
function collect() {
  if (!check.seen) return null;
  const standard = pickedStandard;
  const sections = [];
  sections.push({
    title: 'Controller',
    facts: [['Controller', pickedId], ['Buttons tested', check.tested.size + ' of ' + check.buttons], ['Press chatter', String(sumStat('chatter'))], ['Release bounce', String(sumStat('releaseChatter'))]],
    table: { head: ['Button', 'Presses', 'Chatter', 'Bounce', 'Shortest gap'], rows: faultRows(standard) },
  });
  if (standard) {
    STICKS.forEach((s, k) => {
      const t = stickTexts(k, true);
      sections.push({ title: s.name, notes: [t.drift, t.round, t.sectors, t.reach].filter(Boolean) });
    });
    sections.push({ title: 'Triggers', facts: TRIGGERS.map((trg, k) => [trg.name, triggerCards[k].range.textContent]) });
  }
  const r = rateFigures();
  if (r) sections.push({ title: 'Update rate', facts: [['States a second', String(Math.round(r.perSecond))], ['Median gap', r.median.toFixed(1) + ' ms']] });
  return sections;
}
function sumStat(key) {
  let n = 0;
  for (const s of tr.gamepad.stats.values()) n += s[key];
  return n;
}
offerFindings('gamepad', collect);

// A new chatter threshold, chosen on the Mouse or Keyboard view, has judged every press again.
chatterWatchers.push(() => {
  faultsChanged = true;
  if (shown) paint(pads().find((p) => p.index === picked));
});

// ---- The view's hooks ----
export function gamepadShown() {
  shown = true;
  listPads(pads());
  const pad = pads().find((p) => p.index === picked);
  paint(pad);
  if (!frame && hasGamepads) frame = nextFrame(tick);
}

export function gamepadHidden() {
  shown = false;
  if (frame) cancelFrame(frame);
  frame = 0;
  // A drift measurement needs the view shown all along.
  if (drift) {
    drift = null;
    setText(driftState, 'The drift measurement stopped when the view was left. Measure again.');
  }
}

export function gamepadReset() {
  clearCheck();
  setText(driftState, '');
  const pad = pads().find((p) => p.index === picked);
  if (pad) prevPressed = pad.buttons.map((b) => !!b.pressed);
  paint(pad);
}
