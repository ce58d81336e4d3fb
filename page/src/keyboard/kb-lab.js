// Keyboard lab: the layout choice, the legends of the user's own layout, keys held at once and the
// rollover checks, capturing every key in full screen, and the session's key events.
import { byId, root } from '../core/dom.js';
import { offerFindings } from '../core/findings.js';
import { lazy, lazyIfLoaded } from '../core/lazy.js';
import { chatterWatchers, pressDown, pressLetGo, pressStat, pressUp } from '../core/press.js';
import { active, armIdle, panels, releaseAll, say, storeSet, tr, viewHooks } from '../core/shell.js';
import {
  KB_LAYOUT_KEY,
  KB_LAYOUTS,
  kbLayoutId,
  kbLayoutKeys,
  kbLegend,
  kbSetLayoutId,
  kbStoredLayout,
} from './kb-layouts.js';
import {
  drawKeyboard,
  drawKeyboardOnce,
  keys,
  keysExtra,
  labelSize,
  plugKeyboardLab,
  testedKeys,
} from './keyboard.js';

const kbLayoutSel = byId('kb-layout');
const kbHeldEl = byId('kb-held');
const kbMaxEl = byId('kb-max');
const kbLegendsEl = byId('kb-legends');
const kbRollBtn = byId('kb-roll-btn');
const kbCaptureBtn = byId('kb-capture');
export const kbDetailsBtn = byId('kb-details-btn');
// Keys down now (code, or the key value for a key without one -> name); the most at once.
export const kbHeld = new Map();
let kbMaxHeld = 0;
// Every key event on this view since start or Reset, each with its own time stamp, in typed arrays
// that grow by doubling (13 bytes an event): `kind` is an index of KB_EVENTS, `ref` the [code, key]
// pair or layout id in `strings`, or the threshold in ms.
const KB_EVENTS = ['down', 'repeat', 'up', 'blur', 'view', 'layout', 'threshold'];
export const kbLog = { n: 0, t: new Float64Array(256), kind: new Uint8Array(256), ref: new Uint32Array(256), strings: [], ids: new Map() };
// The user's layout (code -> legend) where the browser gives it; null means US legends.
export let kbUserMap = null;
let kbLayoutChosen = kbStoredLayout() !== null;
let kbCapturing = false;
let kbEscTimer = null;
// Holding Escape this long while every key is captured stops the capture and leaves full screen.
const KB_ESC_HOLD_MS = 2000;
// Keys whose legends depend on the user's layout.
const KB_WRITING = /^(Key.|Digit.|Backquote|Minus|Equal|Bracket(Left|Right)|Backslash|Semicolon|Quote|Comma|Period|Slash|Intl\w+)$/;
// Rollover checks: keys two hands can hold at once, codes of the letters on a US board.
export const KB_ROLL_SETS = {
  6: ['KeyA', 'KeyS', 'KeyD', 'KeyJ', 'KeyK', 'KeyL'],
  10: ['KeyA', 'KeyS', 'KeyD', 'KeyF', 'KeyG', 'KeyH', 'KeyJ', 'KeyK', 'KeyL', 'Space'],
};
// The running check: { n, codes, arrived, most }; its panel is built on first use.
let kbRoll = null;
let kbRollText = null;
// The last rollover check's result, for the report.
let kbRollLast = '';

export function kbEl(tag, props, parent) {
  const el = Object.assign(document.createElement(tag), props);
  if (parent) parent.appendChild(el);
  return el;
}

// The Details panel is a feature of its own, loaded when it is first opened; until then there is
// no table to update. So is the fault check.
kbDetailsBtn.addEventListener('click', () => lazy('kb-details').kbDetailsToggle());
byId('kb-check-btn').addEventListener('click', () => lazy('key-check').keyCheckToggle());

export function kbPlural(n, one) {
  return n + ' ' + one + (n === 1 ? '' : 's');
}

function kbList(names) {
  return names.length < 2 ? names.join('') : names.slice(0, -1).join(', ') + ' and ' + names[names.length - 1];
}

// The name of a key in notes: the drawn key's (legend-following) name, else its US name.
export function kbName(id) {
  const k = keys.get(id);
  return k ? k.name : kbLegend(id)[1] || 'Unidentified';
}

for (const [id, l] of KB_LAYOUTS) kbLayoutSel.add(new Option(l.name, id));
kbLayoutSel.value = kbLayoutId;
// Keys on this view are under test, so a control gives the focus back once used.
panels.keyboard.addEventListener('change', (e) => e.target.blur());
panels.keyboard.addEventListener('click', (e) => {
  const b = e.target.closest('button');
  if (b) b.blur();
});

// Each line is written only when it changes: a text written again, even the same, is laid out again.
function kbShowHeld() {
  kbText(kbHeldEl, 'Keys held now: ' + (kbHeld.size ? [...kbHeld.values()].join(', ') : 'none'));
  kbText(kbMaxEl, 'Most keys held at once: ' + kbMaxHeld);
}

function kbText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

export function kbLogAdd(type, t, ref) {
  const log = kbLog;
  if (log.n === log.t.length) {
    const grow = (A, a) => {
      const b = new A(a.length * 2);
      b.set(a);
      return b;
    };
    log.t = grow(Float64Array, log.t);
    log.kind = grow(Uint8Array, log.kind);
    log.ref = grow(Uint32Array, log.ref);
  }
  log.t[log.n] = t;
  log.kind[log.n] = KB_EVENTS.indexOf(type);
  log.ref[log.n] = ref;
  log.n += 1;
}

// The index of a pair of strings in the log's table.
export function kbLogRef(a, b) {
  const key = a + '\n' + b;
  let i = kbLog.ids.get(key);
  if (i === undefined) {
    i = kbLog.strings.push([a, b]) - 1;
    kbLog.ids.set(key, i);
  }
  return i;
}

// Event i of the log as saved in a session.
export function kbLogEvent(i) {
  const t = kbLog.t[i];
  const type = KB_EVENTS[kbLog.kind[i]];
  const ref = kbLog.ref[i];
  if (type === 'threshold') return { t, type, ms: ref };
  if (type === 'layout') return { t, type, layout: kbLog.strings[ref][0] };
  if (type === 'blur' || type === 'view') return { t, type };
  const [code, key] = kbLog.strings[ref];
  return type === 'up' ? { t, type, code, key } : { t, type: 'down', code, key, repeat: type === 'repeat' };
}

// The timing of every key on this view, whether or not the drawn layout has it, follows from the
// log alone, so a saved session replays to the same table: this is applied to each event as it is
// logged and again to each event of a loaded session. Returns the judgement of a press it kept.
export function kbApply(type, t, code, key) {
  const id = code || key;
  if (type === 'blur' || type === 'view' || type === 'layout') pressLetGo('keyboard');
  if (!id) return null;
  if (type === 'down') return pressDown('keyboard', id, t);
  if (type === 'up' && !pressUp('keyboard', id, t) && code === 'PrintScreen') {
    // Some systems report this key only on release: a press with no hold.
    const judged = pressDown('keyboard', id, t);
    pressStat(tr.keyboard, id).held = false;
    return judged;
  }
  return null;
}

// Called by the key-down listener for every key event on this view, repeats included (a key-down
// of a key already down counts as one: keyboard.js sets `repeat`). Returns the judgement of the
// press it kept, null for a repeat.
export function kbKeyDown(e) {
  kbLogAdd(e.repeat ? 'repeat' : 'down', e.timeStamp, kbLogRef(e.code, e.key));
  const judged = e.repeat ? null : kbApply('down', e.timeStamp, e.code, e.key);
  if (kbCapturing) {
    // Captured, browser shortcuts are keys under test, not commands.
    e.preventDefault();
    if (e.code === 'Escape' && !e.repeat) {
      clearTimeout(kbEscTimer);
      kbEscTimer = setTimeout(() => kbStopCapture(true), KB_ESC_HOLD_MS);
    }
  }
  const id = e.code || e.key;
  if (!kbHeld.has(id)) {
    kbHeld.set(id, kbName(id));
    kbMaxHeld = Math.max(kbMaxHeld, kbHeld.size);
    kbShowHeld();
    if (kbRoll) kbRollStep();
  }
  lazyIfLoaded('kb-details')?.kbTouched(id);
  return judged;
}

// Called by the key-up listener; returns the judgement of a press it kept (a PrintScreen reported
// only on release), else null.
export function kbKeyUp(e) {
  kbLogAdd('up', e.timeStamp, kbLogRef(e.code, e.key));
  const judged = kbApply('up', e.timeStamp, e.code, e.key);
  if (kbCapturing) e.preventDefault();
  if (e.code === 'Escape') clearTimeout(kbEscTimer);
  const id = e.code || e.key;
  if (kbHeld.delete(id)) {
    kbShowHeld();
    if (kbRoll) kbRollStep();
    // The idle prompt, held back while keys were down, counts from the last release.
    if (!kbHeld.size) armIdle('keyboard');
  }
  lazyIfLoaded('kb-details')?.kbTouched(id);
  return judged;
}

// Keys held when the window loses focus or the view changes will send no release here.
function kbReleaseHeld() {
  if (!kbHeld.size) return;
  kbHeld.clear();
  kbShowHeld();
  if (kbRoll) kbRollBegin(kbRoll.n, 'The keys were let go when the window lost focus or the view changed. ');
}
window.addEventListener('blur', () => {
  if (active === 'keyboard') kbLogLetGo('blur');
  kbReleaseHeld();
});

function kbLogLetGo(type) {
  const t = performance.now();
  kbLogAdd(type, t, 0);
  kbApply(type, t, '', '');
}

// Whether the Keyboard view was the one shown before the current `show`.
let kbOnView = false;

// Called by `show` for every view it shows. Leaving the view, or showing it again, lets go of the
// keys held on it, as it does of their caps.
export function kbShown(n) {
  if (kbOnView) kbLogLetGo('view');
  kbOnView = n === 'keyboard';
  kbReleaseHeld();
  if (n === 'keyboard') {
    drawKeyboardOnce();
    kbReadLegends();
  } else {
    kbStopCapture(false);
  }
}

export function kbReset() {
  kbHeld.clear();
  kbMaxHeld = 0;
  kbRollLast = '';
  kbShowHeld();
  kbLog.n = 0;
  kbLog.strings.length = 0;
  kbLog.ids.clear();
  if (kbRoll) kbRollBegin(kbRoll.n, '');
  lazyIfLoaded('kb-details')?.kbDetailsReset();
}

chatterWatchers.push((ms) => kbLogAdd('threshold', performance.now(), ms));

// Layouts ---------------------------------------------------------------------------------------

kbLayoutSel.addEventListener('change', () => kbUseLayout(kbLayoutSel.value));

export function kbUseLayout(id) {
  if (!KB_LAYOUTS.has(id) || id === kbLayoutId) return;
  releaseAll();
  const before = new Set(keys.keys());
  kbSetLayoutId(id);
  kbLayoutChosen = true;
  storeSet(KB_LAYOUT_KEY, id);
  drawKeyboard(kbLayoutKeys(id));
  kbApplyLegends();
  let kept = 0;
  let away = 0;
  for (const code of testedKeys) {
    const k = keys.get(code);
    if (k) k.g.classList.add('tested');
    if (before.has(code)) {
      if (k) kept += 1;
      else away += 1;
    }
  }
  const t = performance.now();
  kbLogAdd('layout', t, kbLogRef(id, ''));
  kbApply('layout', t, '', '');
  lazyIfLoaded('kb-details')?.kbDetailsReset();
  let text = 'Showing the ' + KB_LAYOUTS.get(id).name + ' layout.';
  if (kept) text += ' ' + kbPlural(kept, 'tested key') + (kept === 1 ? ' is' : ' are') + ' on both layouts and kept.';
  if (away) text += ' ' + kbPlural(away, 'tested key') + (away === 1 ? ' is' : ' are') + ' not on this layout.';
  say('keyboard', text + keysExtra(), 'ok');
  armIdle('keyboard');
}

// A first-time user's keyboard that reports an ISO-only or Japanese-only key is offered that layout.
export function kbOfferLayout(code) {
  if (kbLayoutChosen) return;
  const id = code === 'IntlBackslash' ? 'iso' : /^(IntlRo|IntlYen|NonConvert|Convert|KanaMode|Lang[12])$/.test(code) ? 'jis' : '';
  if (!id) return;
  const rec = tr.keyboard;
  say(
    'keyboard',
    rec.text + ' It is a key of ' + (id === 'iso' ? 'ISO' : 'Japanese') + ' keyboards: choose "' +
      KB_LAYOUTS.get(id).name + '" under Layout to draw yours.',
    rec.kind,
  );
}

// Legends ---------------------------------------------------------------------------------------

const KB_NO_MAP = 'US legends: the browser did not give your keyboard layout.';

function kbReadLegends() {
  const kb = navigator.keyboard;
  if (!kb || typeof kb.getLayoutMap !== 'function') {
    kbUserMap = null;
    kbApplyLegends('US legends: this browser does not tell pages your keyboard layout.');
    return;
  }
  Promise.resolve()
    .then(() => kb.getLayoutMap())
    .then(
      (map) => {
        kbUserMap = map && map.size ? map : null;
        kbApplyLegends(KB_NO_MAP);
      },
      () => {
        kbUserMap = null;
        kbApplyLegends(KB_NO_MAP);
      },
    );
}

// Letter, digit and punctuation caps show the user's legends, and notes use them.
function kbApplyLegends(why) {
  for (const [code, k] of keys) {
    if (!KB_WRITING.test(code)) continue;
    const v = kbUserMap ? kbUserMap.get(code) : '';
    const up = v ? v.toUpperCase() : '';
    const label = !v ? k.label : [...up].length === 1 ? up : v;
    k.name = v ? label : k.tableName;
    const text = k.g.querySelector('.klabel');
    if (text && text.textContent !== label) {
      text.textContent = label;
      text.setAttribute('font-size', labelSize(label, 88));
    }
  }
  if (kbUserMap) kbLegendsEl.textContent = 'Legends of your keyboard layout.';
  else if (why) kbLegendsEl.textContent = why;
}

// Rollover --------------------------------------------------------------------------------------

kbRollBtn.addEventListener('click', () => {
  if (!kbRollText) {
    const box = kbEl('div', { id: 'kb-roll', className: 'kb-roll' });
    for (const n of [6, 10]) {
      kbEl('button', { type: 'button', id: 'kb-roll-' + n, className: 'toggle', textContent: n === 6 ? '6-key check' : '10-key check (n-key)' }, box)
        .addEventListener('click', () => kbRollBegin(n, ''));
    }
    kbRollText = kbEl('p', { id: 'kb-roll-text', className: 'kb-roll-text', textContent: 'Choose a check, then hold the keys it names.' }, box);
    kbRollBtn.setAttribute('aria-controls', 'kb-roll');
    kbRollBtn.parentNode.after(box);
    kbRollBtn.setAttribute('aria-expanded', 'true');
    return;
  }
  const box = kbRollText.parentNode;
  box.hidden = !box.hidden;
  kbRollBtn.setAttribute('aria-expanded', String(!box.hidden));
  if (box.hidden) kbRoll = null;
});

function kbRollBegin(n, lead) {
  const codes = KB_ROLL_SETS[n];
  kbRoll = { n, codes, arrived: new Set(), most: 0 };
  kbRollText.textContent = lead + 'Hold these ' + n + ' keys together, then let go: ' + kbList(codes.map(kbName)) + '.';
}

function kbRollStep() {
  const r = kbRoll;
  let together = 0;
  for (const c of r.codes) {
    if (kbHeld.has(c)) {
      together += 1;
      r.arrived.add(c);
    }
  }
  r.most = Math.max(r.most, together);
  if (!r.arrived.size) return;
  if (together) {
    kbRollText.textContent = 'Held together now: ' + together + ' of ' + r.n + '. Arrived so far: ' + r.arrived.size + '.';
    return;
  }
  // Every key of the set is up again: the attempt is over.
  kbRoll = null;
  const missing = r.codes.filter((c) => !r.arrived.has(c)).map(kbName);
  let text;
  if (missing.length) {
    text = r.n + '-key check: ' + kbList(missing) + ' never arrived while you held the others. This keyboard reported at most ' + r.most + ' of these keys at once.';
  } else if (r.most === r.n) {
    text = r.n + '-key check passed: all ' + r.n + ' keys arrived and were held together.';
  } else {
    text = r.n + '-key check: every key arrived, but only ' + r.most + ' at a time. Hold all ' + r.n + ' at once, then let go.';
  }
  kbRollText.textContent = text;
  kbRollLast = text;
  say('keyboard', text, missing.length ? 'warn' : 'ok');
}

// Capturing every key ---------------------------------------------------------------------------

function kbPaintCapture() {
  kbCaptureBtn.textContent = kbCapturing ? 'Stop capturing' : 'Capture every key';
}

kbCaptureBtn.addEventListener('click', () => {
  if (kbCapturing) {
    kbStopCapture(false);
    return;
  }
  const kb = navigator.keyboard;
  if (!kb || typeof kb.lock !== 'function' || typeof root.requestFullscreen !== 'function') {
    say(
      'keyboard',
      'This browser cannot capture every key, so Escape, the Windows or Command key and browser shortcuts stay with the browser and the system.',
      'warn',
    );
    return;
  }
  let entered = false;
  let locking = false;
  Promise.resolve()
    .then(() => document.fullscreenElement || root.requestFullscreen().then(() => (entered = true)))
    .then(() => {
      locking = true;
      return kb.lock();
    })
    .then(() => {
      // Left full screen or the view meanwhile: nothing may stay locked.
      if (!document.fullscreenElement || active !== 'keyboard') throw new Error('left');
      kbCapturing = true;
      kbPaintCapture();
      say('keyboard', 'Capturing every key, Escape and system keys too. To stop, hold Escape for two seconds or press Stop capturing.', 'ok');
    })
    .catch((err) => {
      try {
        if (locking) kb.unlock();
      } catch {
        // Never locked.
      }
      if (entered) kbLeaveFullscreen();
      if (err && err.message === 'left') return;
      say(
        'keyboard',
        locking
          ? 'The browser refused to capture every key, so Escape and system keys stay with the system.'
          : 'Full screen was refused, so keys cannot be captured.',
        'warn',
      );
    });
});

function kbLeaveFullscreen() {
  if (!document.fullscreenElement || typeof document.exitFullscreen !== 'function') return;
  const p = document.exitFullscreen();
  if (p && typeof p.catch === 'function') p.catch(() => {});
}

function kbStopCapture(leave) {
  clearTimeout(kbEscTimer);
  if (!kbCapturing) return;
  kbCapturing = false;
  try {
    navigator.keyboard.unlock();
  } catch {
    // Already released by the browser.
  }
  if (leave) kbLeaveFullscreen();
  kbPaintCapture();
  say('keyboard', 'Stopped capturing every key.', 'ok');
}

document.addEventListener('fullscreenchange', () => {
  if (!document.fullscreenElement) kbStopCapture(false);
});

// The report's part of the Keyboard view: the layout, the keys tested, rollover and any key that
// chattered, in the view's own words and the Details table's figures.
offerFindings('keyboard', () => {
  const stats = tr.keyboard.stats;
  if (!tr.keyboard.presses && !testedKeys.size) return null;
  const chattered = [...stats.entries()].filter(([, s]) => s.chatter + s.releaseChatter > 0);
  return [{
    title: 'Keys',
    facts: [
      ['Layout', KB_LAYOUTS.get(kbLayoutId).name],
      ['Legends', kbLegendsEl.textContent || 'US legends'],
      ['Keys tested', keysExtra().trim()],
      ['Most keys held at once', String(kbMaxHeld)],
      ...(kbRollLast ? [['Rollover check', kbRollLast]] : []),
    ],
    table: {
      head: ['Key', 'Code', 'Presses', 'Shortest gap (ms)', 'Chatter on press', 'Chatter on release'],
      rows: chattered.map(([id, s]) => [kbName(id), id, String(s.presses), s.minGap === null ? '–' : String(s.minGap), String(s.chatter), String(s.releaseChatter)]),
    },
    notes: [chattered.length ? 'Keys that reported chatter, judged as on the Mouse view’s buttons.' : 'No key reported chatter.'],
  }];
});

plugKeyboardLab({ keyDown: kbKeyDown, keyUp: kbKeyUp, offerLayout: kbOfferLayout });
viewHooks('keyboard', {
  afterShow: kbShown,
  held: () => kbHeld.size > 0,
  reset: () => {
    testedKeys.clear();
    kbReset();
  },
});
