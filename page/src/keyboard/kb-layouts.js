// Keyboard layouts as compact rows; only the chosen one is turned into key records and drawn.
// A row is [x, y, tokens] in key units (one letter key is one unit). A token is a key code with
// optional *width and *height (NumpadAdd*1*2) and ^inset for an ISO Enter, whose lower half starts
// `inset` units further right; '+n' leaves a gap of n units; '@QWE' stands for KeyQ KeyW KeyE and
// '#123' for Digit1 Digit2 Digit3. 'Fn' is drawn but never counted: keyboards handle it
// themselves and do not report it to the computer.
import { storeGet } from '../core/shell.js';

export const KB_LAYOUT_KEY = 'ondrel-kb-layout';
const KB_DEFAULT_LAYOUT = 'ansi';

// Cap labels (and names for notes, where they differ) of the US PC legends.
const KB_LEGENDS = {
  Escape: 'Esc', PrintScreen: 'PrtSc', ScrollLock: 'ScrLk', Backquote: '`', Minus: '-', Equal: '=',
  BracketLeft: '[', BracketRight: ']', Backslash: '\\', CapsLock: 'Caps', Semicolon: ';', Quote: "'",
  Comma: ',', Period: '.', Slash: '/', ShiftLeft: 'Shift', ShiftRight: 'Shift', ControlLeft: 'Ctrl',
  ControlRight: 'Ctrl', MetaLeft: 'Win', MetaRight: 'Win', AltLeft: 'Alt', AltRight: 'Alt',
  Space: ['', 'Space'], ContextMenu: 'Menu', Insert: 'Ins', PageUp: 'PgUp', Delete: 'Del', PageDown: 'PgDn',
  ArrowUp: '\u2191', ArrowLeft: '\u2190', ArrowDown: '\u2193', ArrowRight: '\u2192', NumLock: ['Num', 'Num Lock'],
  NumpadDivide: '/', NumpadMultiply: '*', NumpadSubtract: '\u2212', NumpadAdd: '+', NumpadEnter: 'Enter',
  NumpadDecimal: '.', NumpadEqual: '=', IntlBackslash: '\\', Fn: 'Fn',
};
// Apple's legends; the codes are what Chromium reports on a Mac (the Clear key is NumLock).
const KB_MAC_LEGENDS = {
  Backspace: 'Delete', Enter: 'Return', Delete: ['Del', 'Forward Delete'], NumLock: ['Clear', 'Clear'],
  ControlLeft: 'Control', ControlRight: 'Control', AltLeft: 'Option', AltRight: 'Option',
  MetaLeft: 'Command', MetaRight: 'Command',
};
const KB_JIS_LEGENDS = {
  Backquote: ['半/全', 'Hankaku/Zenkaku'], Equal: '^', BracketLeft: '@', BracketRight: '[', Quote: ':',
  Backslash: ']', CapsLock: ['英数', 'Caps Lock'], Backspace: ['Bksp', 'Backspace'],
  IntlYen: ['¥', 'Yen'], IntlRo: ['\\', 'Ro'], NonConvert: ['無変換', 'Muhenkan'],
  Convert: ['変換', 'Henkan'], KanaMode: ['かな', 'Kana'],
};

const KB_F_ROW = 'Escape +1 F1 F2 F3 F4 +.5 F5 F6 F7 F8 +.5 F9 F10 F11 F12 +.25';
const KB_NAV = [
  [15.25, 1.5, 'Insert Home PageUp'],
  [15.25, 2.5, 'Delete End PageDown'],
];
const KB_ARROWS = [
  [16.25, 4.5, 'ArrowUp'],
  [15.25, 5.5, 'ArrowLeft ArrowDown ArrowRight'],
];
const KB_PAD = [
  [18.5, 1.5, 'NumLock NumpadDivide NumpadMultiply NumpadSubtract'],
  [18.5, 2.5, 'Numpad7 Numpad8 Numpad9 NumpadAdd*1*2'],
  [18.5, 3.5, 'Numpad4 Numpad5 Numpad6'],
  [18.5, 4.5, 'Numpad1 Numpad2 Numpad3 NumpadEnter*1*2'],
  [18.5, 5.5, 'Numpad0*2 NumpadDecimal'],
];
const KB_WIN_MODS = 'ControlLeft*1.25 MetaLeft*1.25 AltLeft*1.25';
const KB_COMPACT_BOTTOM = KB_WIN_MODS + ' Space*6.25 AltRight Fn ControlRight ArrowLeft ArrowDown ArrowRight';

// The four letter rows (number row first) of the main block from row y on; ISO boards have the tall
// Enter, the Backslash key left of it and IntlBackslash beside a short Left Shift.
function kbMainRows(iso, y, numRow, rightShift, ends = ['', '', '', '']) {
  return [
    [0, y, numRow + ends[0]],
    [0, y + 1, 'Tab*1.5 @QWERTYUIOP BracketLeft BracketRight ' + (iso ? 'Enter*1.5*2^.25' : 'Backslash*1.5') + ends[1]],
    [0, y + 2, 'CapsLock*1.75 @ASDFGHJKL Semicolon Quote ' + (iso ? 'Backslash +1.25' : 'Enter*2.25') + ends[2]],
    [0, y + 3, (iso ? 'ShiftLeft*1.25 IntlBackslash' : 'ShiftLeft*2.25') + ' @ZXCVBNM Comma Period Slash ShiftRight*' + rightShift + ends[3]],
  ];
}

const KB_NUM_ROW = 'Backquote #1234567890 Minus Equal Backspace*2';
const KB_SIZES = {
  full: (iso) => [
    [0, 0, KB_F_ROW + ' PrintScreen ScrollLock Pause'],
    ...kbMainRows(iso, 1.5, KB_NUM_ROW, 2.75),
    [0, 5.5, KB_WIN_MODS + ' Space*6.25 AltRight*1.25 MetaRight*1.25 ContextMenu*1.25 ControlRight*1.25'],
    ...KB_NAV, ...KB_ARROWS, ...KB_PAD,
  ],
  tkl: (iso) => KB_SIZES.full(iso).filter((r) => r[0] < 18),
  75: (iso) => [
    [0, 0, 'Escape F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 F11 F12 PrintScreen Insert Delete'],
    ...kbMainRows(iso, 1.25, KB_NUM_ROW, 1.75, [' Home', ' PageUp', ' PageDown', ' ArrowUp End']),
    [0, 5.25, KB_COMPACT_BOTTOM],
  ],
  65: (iso) => [
    ...kbMainRows(iso, 0, 'Escape #1234567890 Minus Equal Backspace*2', 1.75, [' Delete', ' PageUp', ' PageDown', ' ArrowUp End']),
    [0, 4, KB_COMPACT_BOTTOM],
  ],
  60: (iso) => [
    ...kbMainRows(iso, 0, 'Escape #1234567890 Minus Equal Backspace*2', 2.75),
    [0, 4, KB_WIN_MODS + ' Space*6.25 AltRight*1.25 Fn*1.25 ContextMenu*1.25 ControlRight*1.25'],
  ],
};
const KB_SIZE_NAMES = { full: 'full size', tkl: 'tenkeyless', 75: '75 %', 65: '65 %', 60: '60 %' };

// id -> { name, rows(), legends }; the first is the default board.
export const KB_LAYOUTS = new Map();
for (const iso of [false, true]) {
  for (const size of ['full', 'tkl', '75', '65', '60']) {
    const id = (iso ? 'iso' : 'ansi') + (size === 'full' ? '' : '-' + size);
    KB_LAYOUTS.set(id, { name: (iso ? 'ISO ' : 'ANSI ') + KB_SIZE_NAMES[size], rows: () => KB_SIZES[size](iso) });
  }
}
KB_LAYOUTS.set('jis', {
  name: 'JIS full size',
  legends: KB_JIS_LEGENDS,
  rows: () => {
    const r = KB_SIZES.full(true);
    r[1][2] = 'Backquote #1234567890 Minus Equal IntlYen Backspace';
    r[4][2] = 'ShiftLeft*2.25 @ZXCVBNM Comma Period Slash IntlRo ShiftRight*1.75';
    r[5][2] = KB_WIN_MODS + ' NonConvert Space*3.25 Convert KanaMode AltRight*1.25 MetaRight*1.25 ContextMenu*1.25 ControlRight*1.25';
    return r;
  },
});
for (const iso of [false, true]) {
  KB_LAYOUTS.set(iso ? 'mac-iso' : 'mac-ansi', {
    name: (iso ? 'Mac ISO' : 'Mac ANSI') + ' full size',
    legends: KB_MAC_LEGENDS,
    rows: () => [
      [0, 0, KB_F_ROW + ' F13 F14 F15 +.25 F16 F17 F18 F19'],
      ...kbMainRows(iso, 1.5, KB_NUM_ROW, 2.75),
      [0, 5.5, 'ControlLeft*1.5 AltLeft*1.25 MetaLeft*1.5 Space*6.5 MetaRight*1.5 AltRight*1.25 ControlRight*1.5'],
      [15.25, 1.5, 'Fn Home PageUp'],
      KB_NAV[1], ...KB_ARROWS,
      [18.5, 1.5, 'NumLock NumpadEqual NumpadDivide NumpadMultiply'],
      [18.5, 2.5, 'Numpad7 Numpad8 Numpad9 NumpadSubtract'],
      [18.5, 3.5, 'Numpad4 Numpad5 Numpad6 NumpadAdd'],
      ...KB_PAD.slice(3),
    ],
  });
}

// A key's cap label and its name in notes, from the layout's own legends, then the US ones.
export function kbLegend(code, legends) {
  const own = (legends && legends[code]) ?? KB_LEGENDS[code];
  const [label, name] = Array.isArray(own) ? own : [own ?? code.replace(/^(Key|Digit|Numpad(?=\d))/, ''), ''];
  if (name) return [label, name];
  const side = /^(Shift|Control|Alt|Meta)(Left|Right)$/.exec(code);
  if (side) return [label, side[2] + ' ' + label];
  if (code.startsWith('Arrow')) return [label, code.slice(5) + ' arrow'];
  if (code.startsWith('Numpad')) return [label, 'Numpad ' + label.replace('\u2212', '-')];
  return [label, label || code];
}

// The key records of a layout in painting order: code, label, x, y, w, h, name, notch, inert.
export function kbLayoutKeys(id) {
  const layout = KB_LAYOUTS.get(id) || KB_LAYOUTS.get(KB_DEFAULT_LAYOUT);
  const out = [];
  for (const [x0, y, spec] of layout.rows()) {
    let x = x0;
    for (const tok of spec.split(' ')) {
      if (tok[0] === '+') {
        x += Number(tok.slice(1));
        continue;
      }
      const codes = tok[0] === '@' ? [...tok.slice(1)].map((c) => 'Key' + c) : tok[0] === '#' ? [...tok.slice(1)].map((c) => 'Digit' + c) : [tok];
      for (const t of codes) {
        const [head, notch] = t.split('^');
        const [code, w = 1, h = 1] = head.split('*');
        const [label, name] = kbLegend(code, layout.legends);
        out.push({ code, label, x, y, w: Number(w), h: Number(h), name, notch: Number(notch || 0), inert: code === 'Fn' });
        x += Number(w);
      }
    }
  }
  return out;
}

// The stored choice, when it names a layout; otherwise the default board.
export function kbStoredLayout() {
  const v = storeGet(KB_LAYOUT_KEY);
  return KB_LAYOUTS.has(v) ? v : null;
}

// The layout on the drawing: the stored choice, else the default board.
export let kbLayoutId = kbStoredLayout() || KB_DEFAULT_LAYOUT;
// The layout in use changes only here (the keyboard lab's choice), so every reader sees the same.
export function kbSetLayoutId(id) {
  kbLayoutId = id;
}
