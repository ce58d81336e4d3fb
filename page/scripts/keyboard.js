// Keyboard view: a 104-key layout generated at start, lit by physical key position.
const SVG_NS = 'http://www.w3.org/2000/svg';

// Key records in painting order: code, cap label, x and y of the top-left corner in key units,
// then width, height and note name where they differ from 1, 1 and the label.
const KEY_TABLE = (() => {
  const t = [];
  const key = (code, label, x, y, w = 1, h = 1, name = '') =>
    t.push({ code, label, x, y, w, h, name: name || label || code });
  // Function row.
  key('Escape', 'Esc', 0, 0);
  for (let i = 1; i <= 12; i++) key('F' + i, 'F' + i, [2, 3, 4, 5, 6.5, 7.5, 8.5, 9.5, 11, 12, 13, 14][i - 1], 0);
  key('PrintScreen', 'PrtSc', 15.25, 0);
  key('ScrollLock', 'ScrLk', 16.25, 0);
  key('Pause', 'Pause', 17.25, 0);
  // Number row.
  key('Backquote', '`', 0, 1.5);
  for (let i = 1; i <= 9; i++) key('Digit' + i, String(i), i, 1.5);
  key('Digit0', '0', 10, 1.5);
  key('Minus', '-', 11, 1.5);
  key('Equal', '=', 12, 1.5);
  key('Backspace', 'Backspace', 13, 1.5, 2);
  // Letter rows.
  key('Tab', 'Tab', 0, 2.5, 1.5);
  [...'QWERTYUIOP'].forEach((c, i) => key('Key' + c, c, 1.5 + i, 2.5));
  key('BracketLeft', '[', 11.5, 2.5);
  key('BracketRight', ']', 12.5, 2.5);
  key('Backslash', '\\', 13.5, 2.5, 1.5);
  key('CapsLock', 'Caps', 0, 3.5, 1.75);
  [...'ASDFGHJKL'].forEach((c, i) => key('Key' + c, c, 1.75 + i, 3.5));
  key('Semicolon', ';', 10.75, 3.5);
  key('Quote', "'", 11.75, 3.5);
  key('Enter', 'Enter', 12.75, 3.5, 2.25);
  key('ShiftLeft', 'Shift', 0, 4.5, 2.25, 1, 'Left Shift');
  [...'ZXCVBNM'].forEach((c, i) => key('Key' + c, c, 2.25 + i, 4.5));
  key('Comma', ',', 9.25, 4.5);
  key('Period', '.', 10.25, 4.5);
  key('Slash', '/', 11.25, 4.5);
  key('ShiftRight', 'Shift', 12.25, 4.5, 2.75, 1, 'Right Shift');
  // Space row.
  key('ControlLeft', 'Ctrl', 0, 5.5, 1.25, 1, 'Left Ctrl');
  key('MetaLeft', 'Win', 1.25, 5.5, 1.25, 1, 'Left Win');
  key('AltLeft', 'Alt', 2.5, 5.5, 1.25, 1, 'Left Alt');
  key('Space', '', 3.75, 5.5, 6.25, 1, 'Space');
  key('AltRight', 'Alt', 10, 5.5, 1.25, 1, 'Right Alt');
  key('MetaRight', 'Win', 11.25, 5.5, 1.25, 1, 'Right Win');
  key('ContextMenu', 'Menu', 12.5, 5.5, 1.25);
  key('ControlRight', 'Ctrl', 13.75, 5.5, 1.25, 1, 'Right Ctrl');
  // Navigation block.
  key('Insert', 'Ins', 15.25, 1.5);
  key('Home', 'Home', 16.25, 1.5);
  key('PageUp', 'PgUp', 17.25, 1.5);
  key('Delete', 'Del', 15.25, 2.5);
  key('End', 'End', 16.25, 2.5);
  key('PageDown', 'PgDn', 17.25, 2.5);
  // Arrows.
  key('ArrowUp', '\u2191', 16.25, 4.5, 1, 1, 'Up arrow');
  key('ArrowLeft', '\u2190', 15.25, 5.5, 1, 1, 'Left arrow');
  key('ArrowDown', '\u2193', 16.25, 5.5, 1, 1, 'Down arrow');
  key('ArrowRight', '\u2192', 17.25, 5.5, 1, 1, 'Right arrow');
  // Numeric pad.
  key('NumLock', 'Num', 18.5, 1.5, 1, 1, 'Num Lock');
  key('NumpadDivide', '/', 19.5, 1.5, 1, 1, 'Numpad /');
  key('NumpadMultiply', '*', 20.5, 1.5, 1, 1, 'Numpad *');
  key('NumpadSubtract', '\u2212', 21.5, 1.5, 1, 1, 'Numpad -');
  const pad = (d, x, y) => key('Numpad' + d, String(d), x, y, 1, 1, 'Numpad ' + d);
  [7, 8, 9].forEach((d, i) => pad(d, 18.5 + i, 2.5));
  key('NumpadAdd', '+', 21.5, 2.5, 1, 2, 'Numpad +');
  [4, 5, 6].forEach((d, i) => pad(d, 18.5 + i, 3.5));
  [1, 2, 3].forEach((d, i) => pad(d, 18.5 + i, 4.5));
  key('NumpadEnter', 'Enter', 21.5, 4.5, 1, 2, 'Numpad Enter');
  key('Numpad0', '0', 18.5, 5.5, 2, 1, 'Numpad 0');
  key('NumpadDecimal', '.', 20.5, 5.5, 1, 1, 'Numpad .');
  return t;
})();

const kbSvg = byId('kb');
// code -> { g: the key's group, name: its name in notes }
const keys = new Map();
const total = KEY_TABLE.length;
const testedKeys = new Set();
let printTimer = null;

function svgEl(tag, attrs, parent) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const k in attrs) el.setAttribute(k, attrs[k]);
  parent.appendChild(el);
  return el;
}

// One key unit is 100 drawing units; caps leave a gap of 12 between neighbours.
function drawKeyboard() {
  const f = document.createDocumentFragment();
  const box = { x: -30, width: 2310, height: 700, rx: 36 };
  svgEl('rect', { ...box, y: -6, class: 'kcase-wall' }, f);
  svgEl('rect', { ...box, y: -30, class: 'kcase' }, f);
  for (const k of KEY_TABLE) {
    const kx = 100 * k.x + 6;
    const ky = 100 * k.y + 4;
    const kw = 100 * k.w - 12;
    const kh = 100 * k.h - 12;
    const g = svgEl('g', { class: 'key', 'data-code': k.code }, f);
    svgEl('rect', { class: 'kwall', x: kx, y: ky + 9, width: kw, height: kh, rx: 14 }, g);
    const cap = svgEl('g', { class: 'cap-g' }, g);
    svgEl('rect', { class: 'kcap', x: kx, y: ky, width: kw, height: kh, rx: 14 }, cap);
    if (k.label) {
      const text = svgEl(
        'text',
        { class: 'klabel', x: kx + kw / 2, y: ky + kh / 2, 'font-size': [...k.label].length > 1 ? 24 : 36 },
        cap,
      );
      text.textContent = k.label;
    }
    keys.set(k.code, { g, name: k.name });
  }
  kbSvg.appendChild(f);
}
drawKeyboard();

function keysExtra() {
  return ' Tested ' + testedKeys.size + ' of ' + total + ' keys.';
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
const MARK_NAMES = {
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
function noteName(name) {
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

// The one key-down listener of the page: the mouse view uses only F, the keyboard view every key;
// the other views have keys of their own or none.
window.addEventListener('keydown', (e) => {
  if (active === 'mouse') {
    mouseKey(e);
    return;
  }
  if (active !== 'keyboard') return;
  if (!leavesPage(e)) e.preventDefault();
  const k = keys.get(e.code);
  if (!k) {
    if (!e.repeat) {
      // A press all the same: the idle prompt must not claim that nothing was pressed.
      tr.keyboard.presses += 1;
      say('keyboard', unknownKeyNote(e), 'ok');
      armIdle('keyboard');
    }
    return;
  }
  pressKey(e.code, k);
  if (!e.repeat) register('keyboard', e.code, noteName(k.name), keysExtra(), e.timeStamp);
});

window.addEventListener('keyup', (e) => {
  if (active !== 'keyboard') return;
  e.preventDefault();
  const k = keys.get(e.code);
  if (!k) return;
  const lit = k.g.classList.contains('on');
  if (e.code === 'PrintScreen' && !lit) {
    // Some systems report this key only on release: show it as a short press.
    pressKey(e.code, k);
    register('keyboard', e.code, noteName(k.name), keysExtra(), e.timeStamp);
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

function resetKeyboard() {
  testedKeys.clear();
}
