// Keyboard Details panel: per-key timing as a sortable table, a heat view on the drawing, the
// chatter threshold, the table (CSV) and session (JSON) saved as downloads, and a saved session
// loaded again. The panel is built on first open; while it is open, key events only mark their
// key, and the marked rows and caps are redrawn at most ten times a second (a table laid out and
// painted per key event would cost more than the keys themselves while someone types fast or holds
// many keys).
import {
  CHATTER_CHOICES,
  chatterMs,
  chatterWatchers,
  medianOf,
  pressHolds,
  RELEASE_BOUNCE_MS,
  setChatterMs,
} from '../core/press.js';
import { active, armIdle, resetActive, say, tr } from '../core/shell.js';
import {
  kbApply,
  kbDetailsBtn,
  kbEl,
  kbLog,
  kbLogAdd,
  kbLogEvent,
  kbLogRef,
  kbName,
  kbPlural,
  kbUseLayout,
  kbUserMap,
} from './kb-lab.js';
import { KB_LAYOUTS, kbLayoutId } from './kb-layouts.js';
import { kbSvg, keys, keysExtra, MARK_NAMES, noteName, testedKeys } from './keyboard.js';
import { canSaveFiles, saveFile } from '../core/save.js';

const KB_COLS = [
  'Key', 'Code', 'Presses', 'Hold median (ms)', 'Shortest hold (ms)', 'Longest hold (ms)',
  'Shortest gap (ms)', 'Chatter on press', 'Chatter on release',
];
// { panel, body, heads, heat, chatter, rows: Map code -> { el, cells, texts, vals, idx }, order: the
// rows as shown }
let kbDet = null;
// Sort column (-1: chatter on press and release together) and direction (-1 descending).
let kbSort = { col: -1, dir: -1 };
const kbDirty = new Set();
const KB_REDRAW_MS = 100;
let kbRedraw = null;
let kbDrawnAt = -Infinity;
// Words for signs a legend may be, beside the page's own (MARK_NAMES), for the CSV's key names.
const KB_SIGN_WORDS = {
  '#': 'Hash', '<': 'Less-than', '>': 'Greater-than', '^': 'Caret', '@': 'At', ':': 'Colon', '+': 'Plus',
  '*': 'Asterisk', '~': 'Tilde', '|': 'Vertical bar', '§': 'Section', '°': 'Degree', '´': 'Acute accent',
  '¨': 'Diaeresis', '¥': 'Yen', '£': 'Pound', '€': 'Euro', '$': 'Dollar', '%': 'Percent', '&': 'Ampersand',
  '!': 'Exclamation mark', '?': 'Question mark', '"': 'Double quote', '_': 'Underscore', '\u2212': 'Minus',
};

function kbDetailsToggle() {
  if (!kbDet) kbBuildDetails();
  else kbDet.panel.hidden = !kbDet.panel.hidden;
  kbDetailsBtn.setAttribute('aria-expanded', String(!kbDet.panel.hidden));
  kbDetailsReset();
}

function kbBuildDetails() {
  const panel = kbEl('section', { id: 'kb-details', className: 'kb-details' });
  panel.setAttribute('aria-label', 'Key timing details');
  const bar = kbEl('div', { className: 'kb-det-bar' }, panel);
  const heatLabel = kbEl('label', { textContent: 'Heat ' }, bar);
  const heat = kbEl('select', { id: 'kb-heat' }, heatLabel);
  for (const [v, t] of [['', 'Off'], ['presses', 'Presses'], ['chatter', 'Chatter']]) heat.add(new Option(t, v));
  const chatterLabel = kbEl('label', { textContent: 'Chatter under ' }, bar);
  const chatter = kbEl('select', { id: 'kb-chatter' }, chatterLabel);
  for (const ms of CHATTER_CHOICES) chatter.add(new Option(ms + ' ms', String(ms)));
  chatter.value = String(chatterMs);
  const exp = kbEl('div', { id: 'kb-export', className: 'kb-export' }, bar);
  exp.setAttribute('role', 'group');
  exp.setAttribute('aria-label', 'Save');
  kbEl('button', { type: 'button', id: 'kb-export-csv', className: 'toggle', textContent: 'Save table (CSV)' }, exp)
    .addEventListener('click', () => kbDownload('csv', 'text/csv', kbCsv()));
  kbEl('button', { type: 'button', id: 'kb-export-json', className: 'toggle', textContent: 'Save session (JSON)' }, exp)
    .addEventListener('click', () => kbDownload('json', 'application/json', kbSessionJson()));
  const file = kbEl('input', { type: 'file', id: 'kb-import-file', accept: 'application/json,.json', hidden: true }, exp);
  file.setAttribute('aria-label', 'Saved session to load');
  kbEl('button', { type: 'button', id: 'kb-import-json', className: 'toggle', textContent: 'Load session (JSON)' }, exp)
    .addEventListener('click', () => file.click());
  file.addEventListener('change', () => {
    const f = file.files && file.files[0];
    file.value = '';
    if (f) kbReadSession(f);
  });
  // A table of rows in a grid: rows scrolled out of sight are neither laid out nor painted.
  const table = kbRole(kbEl('div', { id: 'kb-table', className: 'kb-table' }, panel), 'table');
  table.setAttribute('aria-label', 'Timing per key');
  const head = kbRole(kbEl('div', { className: 'kb-row kb-head' }, kbRole(kbEl('div', {}, table), 'rowgroup')), 'row');
  const heads = KB_COLS.map((name, i) => {
    const th = kbRole(kbEl('div', {}, head), 'columnheader');
    kbEl('button', { type: 'button', textContent: name }, th).addEventListener('click', () => {
      kbSort = kbSort.col === i ? { col: i, dir: -kbSort.dir } : { col: i, dir: i < 2 ? 1 : -1 };
      kbRender();
    });
    return th;
  });
  kbDet = { panel, body: kbRole(kbEl('div', { className: 'kb-body' }, table), 'rowgroup'), heads, heat, chatter, rows: new Map(), order: [], stale: true };
  heat.addEventListener('change', () => kbRender());
  chatter.addEventListener('change', () => setChatterMs(Number(chatter.value)));
  chatterWatchers.push((ms) => {
    chatter.value = String(ms);
    // Every press was judged again: every row and the heat view with it.
    kbDetailsReset();
  });
  kbDetailsBtn.setAttribute('aria-controls', 'kb-details');
  kbSvg.after(panel);
}

function kbRole(el, role) {
  el.setAttribute('role', role);
  return el;
}

// Called for every key event on the view: the key's row and heat are redrawn soon.
function kbTouched(code) {
  if (!kbDet || kbDet.panel.hidden) return;
  kbDirty.add(code);
  if (kbRedraw === null) kbRedraw = setTimeout(kbRender, Math.max(0, kbDrawnAt + KB_REDRAW_MS - performance.now()));
}

// After Reset, a change of layout or threshold, or a loaded session, every row is rebuilt.
function kbDetailsReset() {
  if (!kbDet) return;
  kbDet.stale = true;
  if (kbDet.panel.hidden) kbPaintHeat();
  else kbRender();
}

// The row's values: numbers (null for none) except the name and code.
function kbRowValues(code) {
  const s = tr.keyboard.stats.get(code);
  const h = s ? pressHolds(s) : [];
  const ms = (v) => (v === null || v === undefined ? null : Math.round(v));
  return [
    kbName(code), code, s ? s.presses : 0, ms(medianOf(h)), ms(h[0]), ms(h[h.length - 1]),
    s ? s.minGap : null, s ? s.chatter : 0, s ? s.releaseChatter : 0,
  ];
}

const kbText = (v) => (v === null ? '\u2013' : String(v));

// Codes in the table: the drawn layout's keys, then any other key with presses this session.
function kbTableCodes() {
  const codes = [...keys.keys()];
  for (const code of tr.keyboard.stats.keys()) if (!keys.has(code)) codes.push(code);
  return codes;
}

// Two rows in the table's order: by the chosen column (empty cells last), by default most chatter
// and then most presses; ties keep the board's order.
function kbCmp(a, b) {
  const { col, dir } = kbSort;
  const x = col < 0 ? a.vals[7] + a.vals[8] : a.vals[col];
  const y = col < 0 ? b.vals[7] + b.vals[8] : b.vals[col];
  if (x !== y) {
    if (x === null) return 1;
    if (y === null) return -1;
    return (typeof x === 'string' ? x.localeCompare(y) : x - y) * dir;
  }
  return (col < 0 ? b.vals[2] - a.vals[2] : 0) || a.idx - b.idx;
}

function kbRender() {
  clearTimeout(kbRedraw);
  kbRedraw = null;
  if (!kbDet || kbDet.panel.hidden) return;
  kbDrawnAt = performance.now();
  const { rows, body } = kbDet;
  const sortedBy = kbSort.col + ' ' + kbSort.dir;
  let full = kbDet.stale || kbDet.sortedBy !== sortedBy;
  let codes = kbDirty;
  if (kbDet.stale) {
    kbDet.stale = false;
    rows.clear();
    body.replaceChildren();
    codes = kbTableCodes();
  }
  const changed = [];
  for (const code of codes) {
    let r = rows.get(code);
    if (!r) {
      if (!keys.has(code) && !tr.keyboard.stats.has(code)) continue;
      const row = kbRole(kbEl('div', { className: 'kb-row' }, body), 'row');
      r = { el: row, cells: KB_COLS.map(() => kbRole(kbEl('div', {}, row), 'cell')), texts: [], idx: rows.size };
      rows.set(code, r);
      full = true;
    }
    r.vals = kbRowValues(code);
    r.vals.forEach((v, i) => {
      const t = kbText(v);
      if (r.texts[i] !== t) r.cells[i].textContent = r.texts[i] = t;
    });
    changed.push(r);
  }
  const dirty = full ? null : [...kbDirty];
  kbDirty.clear();
  if (full) {
    kbDet.order = [...rows.values()].sort(kbCmp);
    body.append(...kbDet.order.map((r) => r.el));
  } else {
    // Only the changed rows move: out of the order, then each back in at its place.
    const order = kbDet.order.filter((r) => !changed.includes(r));
    for (const r of changed) {
      let lo = 0;
      let hi = order.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (kbCmp(order[mid], r) <= 0) lo = mid + 1;
        else hi = mid;
      }
      order.splice(lo, 0, r);
    }
    // Placed from the bottom up, each row goes before a row already in its final place.
    const places = changed.map((r) => order.indexOf(r)).sort((a, b) => b - a);
    for (const at of places) {
      const after = at + 1 < order.length ? order[at + 1].el : null;
      if (order[at].el.nextSibling !== after) body.insertBefore(order[at].el, after);
    }
    kbDet.order = order;
  }
  if (kbDet.sortedBy !== sortedBy) {
    kbDet.sortedBy = sortedBy;
    kbDet.heads.forEach((th, i) => {
      if (i === kbSort.col) th.setAttribute('aria-sort', kbSort.dir < 0 ? 'descending' : 'ascending');
      else th.removeAttribute('aria-sort');
    });
  }
  kbPaintHeat(dirty);
}

// Heat: each cap tinted by its share of the busiest key's presses or chatter; only the keys just
// pressed are repainted unless the busiest count changed.
function kbPaintHeat(dirty) {
  const by = kbDet && !kbDet.panel.hidden ? kbDet.heat.value : '';
  kbSvg.classList.toggle('kb-heat', !!by);
  kbSvg.classList.toggle('kb-heat-chatter', by === 'chatter');
  if (!by) {
    if (kbDet) kbDet.heatBy = '';
    return;
  }
  const stats = tr.keyboard.stats;
  const val = (code) => {
    const s = stats.get(code);
    return !s ? 0 : by === 'presses' ? s.presses : s.chatter + s.releaseChatter;
  };
  // Counts only grow between full redraws (a new threshold redraws in full), so the busiest count
  // only needs the keys just pressed.
  const fresh = !dirty || by !== kbDet.heatBy;
  let max = fresh ? 0 : kbDet.heatMax;
  for (const code of fresh ? keys.keys() : dirty) if (keys.has(code)) max = Math.max(max, val(code));
  const all = fresh || max !== kbDet.heatMax;
  kbDet.heatMax = max;
  kbDet.heatBy = by;
  for (const code of all ? keys.keys() : dirty) {
    const k = keys.get(code);
    const h = max ? (val(code) / max).toFixed(3) : '0';
    if (k && k.heat !== h) k.g.style.setProperty('--h', (k.heat = h));
  }
}

// Exports --------------------------------------------------------------------------------------

function kbCsvCell(v) {
  let s = v === null ? '' : String(v);
  // A leading = + - or @ would make a spreadsheet read the cell as a formula. The page's own names
  // never begin so (signs are named in words); a legend or code from the browser may.
  if (/^[=+\-@]/.test(s)) s = "'" + s;
  return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}

// A key's name in the CSV: a lone sign in words ("Minus", not "-"), as a spreadsheet keeps it.
function kbCsvName(name) {
  if ([...name].length !== 1 || /[\p{L}\p{N}]/u.test(name)) return name;
  return MARK_NAMES[name] || KB_SIGN_WORDS[name] || noteName(name);
}

// The table as shown: its columns and rows in its current order, and the chatter threshold they
// were judged by.
function kbCsv() {
  kbRender();
  const lines = [
    [...KB_COLS, 'Chatter threshold (ms)'],
    ...kbDet.order.map((r) => [kbCsvName(r.vals[0]), ...r.vals.slice(1), chatterMs]),
  ];
  return lines.map((r) => r.map(kbCsvCell).join(',')).join('\r\n') + '\r\n';
}

// Everything needed to replay the session: the layout, the thresholds and every key event.
function kbSessionJson() {
  const head = {
    app: 'Ondrel',
    kind: 'keyboard session',
    version: 1,
    saved: new Date().toISOString(),
    layout: kbLayoutId,
    layoutName: KB_LAYOUTS.get(kbLayoutId).name,
    chatterMs,
    releaseBounceMs: RELEASE_BOUNCE_MS,
    legends: kbUserMap ? 'user' : 'us',
  };
  const events = [];
  for (let i = 0; i < kbLog.n; i++) events.push(JSON.stringify(kbLogEvent(i)));
  const text = JSON.stringify(head);
  return text.slice(0, -1) + ',"events":[\n' + events.join(',\n') + '\n]}\n';
}

const KB_NOT_SESSION = 'This file is not a keyboard session saved by Ondrel.';

function kbReadSession(f) {
  if (typeof f.text !== 'function') {
    say('keyboard', 'This browser cannot read files given to the page.', 'warn');
    return;
  }
  f.text().then(kbLoadSession, () => say('keyboard', 'The file could not be read.', 'warn'));
}

// A saved session replaces this one: the view is reset, the session's layout and threshold are
// chosen, and its events are applied as they were when they happened, so the table is the one
// that was saved. Keys are marked tested; nothing lights.
function kbLoadSession(text) {
  // Read while the user went to another view: that view is not the one to reset.
  if (active !== 'keyboard') return;
  let data = null;
  try {
    data = JSON.parse(text);
  } catch {
    // Not JSON: told below.
  }
  if (!data || data.app !== 'Ondrel' || data.kind !== 'keyboard session' || !Array.isArray(data.events)) {
    say('keyboard', KB_NOT_SESSION, 'warn');
    return;
  }
  resetActive();
  if (typeof data.layout === 'string' && KB_LAYOUTS.has(data.layout)) kbUseLayout(data.layout);
  if (CHATTER_CHOICES.includes(data.chatterMs)) setChatterMs(data.chatterMs);
  // What choosing them logged is not part of the session.
  kbLog.n = 0;
  const str = (v) => (typeof v === 'string' ? v : '');
  let count = 0;
  for (const e of data.events) {
    if (!e || typeof e.t !== 'number' || !Number.isFinite(e.t)) continue;
    const { t, type } = e;
    if (type === 'down' || type === 'up') {
      const down = type === 'down';
      kbLogAdd(down && e.repeat ? 'repeat' : type, t, kbLogRef(str(e.code), str(e.key)));
      if (!(down && e.repeat)) kbApply(type, t, str(e.code), str(e.key));
    } else if (type === 'blur' || type === 'view') {
      kbLogAdd(type, t, 0);
      kbApply(type, t, '', '');
    } else if (type === 'layout' && KB_LAYOUTS.has(e.layout)) {
      kbLogAdd(type, t, kbLogRef(e.layout, ''));
      kbApply(type, t, '', '');
    } else if (type === 'threshold' && CHATTER_CHOICES.includes(e.ms)) {
      kbLogAdd(type, t, e.ms);
    } else {
      continue;
    }
    count += 1;
  }
  const rec = tr.keyboard;
  // Every key pressed counts as tested on the layouts that have it, as it did when it was pressed.
  for (const [code, s] of rec.stats) {
    rec.presses += s.presses;
    testedKeys.add(code);
    keys.get(code)?.g.classList.add('tested');
  }
  kbDetailsReset();
  say('keyboard', 'Loaded the saved session: ' + kbPlural(count, 'event') + ' replayed into the table.' + keysExtra(), 'ok');
  armIdle('keyboard');
}

// A download made in the page: nothing leaves the computer.
function kbDownload(ext, type, text) {
  if (!canSaveFiles()) {
    say('keyboard', 'This browser cannot save files from the page.', 'warn');
    return;
  }
  const name = 'ondrel-keyboard-' + new Date().toISOString().slice(0, 19).replace(/[T:]/g, '-') + '.' + ext;
  saveFile(text, type, name);
  say('keyboard', 'Saving ' + (ext === 'csv' ? 'the table' : 'the session') + ' as ' + name + '.', 'ok');
}

// What the rest of the page calls (this feature is loaded when the panel is first opened).
export { kbDetailsToggle, kbTouched, kbDetailsReset };
