// Keyboard view: the chosen layout (104-key US board by default) generated from its table, lit by
// physical key position.
import { byId } from '../core/dom.js';
import { notePress, registerUp } from '../core/press.js';
import { active, armIdle, mark, say, tr } from '../core/shell.js';
import { kbLayoutId, kbLayoutKeys } from './kb-layouts.js';
import { mouseKey } from '../mouse/mouse.js';

const SVG_NS = 'http://www.w3.org/2000/svg';

export const kbSvg = byId('kb');
// code -> { g: the key's group, name: its name in notes, label and tableName: the layout table's }
export const keys = new Map();
// Keys of the drawn layout that can be tested (an Fn cap is drawn but never reported).
let total = 0;
export const testedKeys = new Set();
let printTimer = null;

function svgEl(tag, attrs, parent) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const k in attrs) el.setAttribute(k, attrs[k]);
  parent.appendChild(el);
  return el;
}

// A rounded outline through the corners `pts`: each corner is cut by up to `r` along both of its
// edges and joined by a curve, so concave corners round as well (the ISO Enter).
function roundedPath(pts, r) {
  const n = pts.length;
  let d = '';
  for (let i = 0; i < n; i++) {
    const [px, py] = pts[(i + n - 1) % n];
    const [x, y] = pts[i];
    const [nx, ny] = pts[(i + 1) % n];
    const a = Math.min(r, Math.hypot(x - px, y - py) / 2) / Math.hypot(x - px, y - py);
    const b = Math.min(r, Math.hypot(nx - x, ny - y) / 2) / Math.hypot(nx - x, ny - y);
    d += (i ? 'L' : 'M') + (x + (px - x) * a) + ' ' + (y + (py - y) * a);
    d += 'Q' + x + ' ' + y + ' ' + (x + (nx - x) * b) + ' ' + (y + (ny - y) * b);
  }
  return d + 'Z';
}

// A cap or its side: a rectangle, or for an ISO Enter an L whose lower half starts `notch` units in.
function capShape(cls, k, kx, ky, kw, kh, parent) {
  if (!k.notch) return svgEl('rect', { class: cls, x: kx, y: ky, width: kw, height: kh, rx: 14 }, parent);
  const nx = kx + 100 * k.notch;
  const step = ky + 88;
  const pts = [[kx, ky], [kx + kw, ky], [kx + kw, ky + kh], [nx, ky + kh], [nx, step], [kx, step]];
  return svgEl('path', { class: cls, d: roundedPath(pts, 14) }, parent);
}

// Single characters are large; longer legends are smaller and shrink further to fit their cap.
export function labelSize(label, capWidth) {
  const len = [...label].length;
  return len > 1 ? Math.min(24, Math.floor(capWidth / (0.6 * len))) : 36;
}

// One key unit is 100 drawing units; caps leave a gap of 12 between neighbours. The case and the
// view box follow the layout's extent (the 104-key board: view box -50 -50 2350 790).
export function drawKeyboard(table) {
  const f = document.createDocumentFragment();
  let wu = 0;
  let hu = 0;
  for (const k of table) {
    wu = Math.max(wu, k.x + k.w);
    hu = Math.max(hu, k.y + k.h);
  }
  kbSvg.setAttribute('viewBox', '-50 -50 ' + (100 * wu + 100) + ' ' + (100 * hu + 140));
  const box = { x: -30, width: 100 * wu + 60, height: 100 * hu + 50, rx: 36 };
  svgEl('rect', { ...box, y: -6, class: 'kcase-wall' }, f);
  svgEl('rect', { ...box, y: -30, class: 'kcase' }, f);
  keys.clear();
  for (const k of table) {
    const kx = 100 * k.x + 6;
    const ky = 100 * k.y + 4;
    const kw = 100 * k.w - 12;
    const kh = 100 * k.h - 12;
    const g = svgEl('g', k.inert ? { class: 'kinert' } : { class: 'key', 'data-code': k.code }, f);
    capShape('kwall', k, kx, ky + 9, kw, kh, g);
    const cap = svgEl('g', { class: 'cap-g' }, g);
    capShape('kcap', k, kx, ky, kw, kh, cap);
    if (k.label) {
      const at = { class: 'klabel', x: kx + (kw + 100 * k.notch) / 2, y: ky + kh / 2, 'font-size': labelSize(k.label, kw) };
      svgEl('text', at, cap).textContent = k.label;
    }
    // The table's label and name stay beside the shown ones, which may follow the user's layout.
    if (!k.inert) keys.set(k.code, { g, name: k.name, label: k.label, tableName: k.name });
  }
  total = keys.size;
  kbSvg.replaceChildren(f);
}

// The board is drawn when the Keyboard view first shows, not at load: most visits begin elsewhere,
// and its few hundred elements are the largest part of the page's start-up work. (Every layout has
// keys, so an empty map means nothing is drawn yet.)
export function drawKeyboardOnce() {
  if (keys.size === 0) drawKeyboard(kbLayoutKeys(kbLayoutId));
}

// Keys tested on the drawn layout: keys tested on another layout stay in `testedKeys` and count
// again when a layout with them is drawn.
function testedOnLayout() {
  let n = 0;
  for (const code of testedKeys) if (keys.has(code)) n += 1;
  return n;
}

export function keysExtra() {
  return ' Tested ' + testedOnLayout() + ' of ' + total + ' keys.';
}

function pressKey(code, k) {
  mark(k.g, true);
  testedKeys.add(code);
}

// Combinations that close the tab or window, or quit the browser: Ctrl+W, Ctrl+Q (with or without
// Shift) and Ctrl+F4 on Windows and Linux, Cmd+W and Cmd+Q on macOS, and Alt+F4. Their keys still
// light and count, but the browser keeps what it does with them, so the Keyboard view never traps
// the user. The letter is the one the layout gives (AZERTY's W), or the physical key's when the
// layout gives none (Cyrillic), as browsers do.
const LEAVE_LETTERS = ['w', 'q'];
function leavesPage(e) {
  if (e.code === 'F4' || e.key === 'F4') return !e.metaKey && e.altKey !== e.ctrlKey;
  if (e.altKey || e.ctrlKey === e.metaKey) return false;
  const key = typeof e.key === 'string' ? e.key.toLowerCase() : '';
  const letter = /^[a-z]$/.test(key) ? key : /^Key[A-Z]$/.test(e.code) ? e.code.slice(3).toLowerCase() : '';
  return LEAVE_LETTERS.includes(letter);
}

// Caps whose label is one punctuation mark: notes name the mark in words, so that "," or "-" cannot
// read as a slip of the writer ("Comma (,) key pressed.", not ", key pressed.").
export const MARK_NAMES = {
  '`': 'Backquote',
  '-': 'Minus',
  '=': 'Equals',
  '[': 'Left bracket',
  ']': 'Right bracket',
  '\\': 'Backslash',
  ';': 'Semicolon',
  "'": 'Quote',
  ',': 'Comma',
  '.': 'Period',
  '/': 'Slash',
};
export function noteName(name) {
  if (MARK_NAMES[name]) return MARK_NAMES[name] + ' (' + name + ')';
  // Another layout's mark (#, +, <): quoted, for the same reason.
  return [...name].length === 1 && !/[\p{L}\p{N}]/u.test(name) ? '"' + name + '"' : name;
}

// What an unknown key is called in its note: its code, else its key value.
function unknownKeyNote(e) {
  const id = e.code || e.key;
  return id
    ? 'This key is not shown on the keyboard (code: ' + id + ').'
    : 'This key is not shown on the keyboard, and the browser did not say which key it is.';
}

// WebKitGTK still gives the Windows keys the codes they had before MetaLeft and MetaRight.
const OLD_KEY_CODES = { OSLeft: 'MetaLeft', OSRight: 'MetaRight' };
// Codes of the keys down now, each with the view it went down on. WebKitGTK repeats a held key
// without setting `repeat` once another key is let go: a key-down for a key already down on the
// same view is such a repeat, not a press. (On another view it is a press there: that view never
// saw it go down, and its key-up may have gone to a menu the other view left open.)
const keysDown = new Map();

// Makes a key event read, for this listener and everything it calls, as other browsers give it:
// the Windows keys' old codes become the Meta keys', and a key-down for a key already down is a
// repeat. The event's own properties are shadowed, so every later reader sees the same.
function keyAsUsual(e, down) {
  const code = OLD_KEY_CODES[e.code];
  if (code) Object.defineProperty(e, 'code', { value: code });
  if (!e.code) return;
  if (!down) {
    keysDown.delete(e.code);
    // macOS sends no key-up for a key let go while Command is held: those keys are up by now.
    if (e.code === 'MetaLeft' || e.code === 'MetaRight') keysDown.clear();
    return;
  }
  // And a key pressed twice while Command is held comes with no key-up between.
  const commandHeld = e.metaKey && e.code !== 'MetaLeft' && e.code !== 'MetaRight';
  const downHere = keysDown.get(e.code) === active;
  if (!e.repeat && downHere && !commandHeld) Object.defineProperty(e, 'repeat', { value: true });
  keysDown.set(e.code, active);
}
// Keys let go while the window has no focus send no key-up here.
window.addEventListener('blur', () => keysDown.clear());

// The keyboard lab's part in the key listeners: its judgement of each key down and up, and its offer
// of a layout for a key the drawing lacks (kb-lab.js plugs them in when it loads).
const keyLab = { keyDown: () => null, keyUp: () => null, offerLayout: () => {} };
export function plugKeyboardLab(hooks) {
  Object.assign(keyLab, hooks);
}

// The one key-down listener of the page: the mouse view uses only F, the keyboard view every key;
// the other views have keys of their own or none.
window.addEventListener('keydown', (e) => {
  keyAsUsual(e, true);
  if (active === 'mouse') {
    mouseKey(e);
    return;
  }
  if (active !== 'keyboard') return;
  const judged = keyLab.keyDown(e);
  if (!leavesPage(e)) e.preventDefault();
  const k = keys.get(e.code);
  if (!k) {
    if (!e.repeat) {
      // A press all the same: the idle prompt must not claim that nothing was pressed.
      tr.keyboard.presses += 1;
      say('keyboard', unknownKeyNote(e), 'ok');
      keyLab.offerLayout(e.code);
      armIdle('keyboard');
    }
    return;
  }
  pressKey(e.code, k);
  if (judged) notePress('keyboard', e.code, noteName(k.name), keysExtra(), e.timeStamp, judged);
});

window.addEventListener('keyup', (e) => {
  keyAsUsual(e, false);
  if (active !== 'keyboard') return;
  const judged = keyLab.keyUp(e);
  e.preventDefault();
  const k = keys.get(e.code);
  if (!k) return;
  const lit = k.g.classList.contains('on');
  if (e.code === 'PrintScreen' && !lit) {
    // Some systems report this key only on release: show it as a short press.
    pressKey(e.code, k);
    if (judged) notePress('keyboard', e.code, noteName(k.name), keysExtra(), e.timeStamp, judged);
    clearTimeout(printTimer);
    printTimer = setTimeout(() => {
      printTimer = null;
      if (k.g.classList.contains('on')) mark(k.g, false);
    }, 180);
    return;
  }
  // A key that went down before this view was shown was never lit or counted.
  if (lit) {
    mark(k.g, false);
    registerUp('keyboard', e.code, e.timeStamp);
  }
});
