// Keyboard Details panel: per-key timing as a sortable table, a heat view on the drawing, the
// chatter threshold, and the table (CSV) and session (JSON) saved as downloads. The panel is built
// on first open; while it is open, key events only mark their key, and the marked rows and caps are
// redrawn at most ten times a second (a table laid out and painted per key event would cost more
// than the keys themselves while someone types fast or holds many keys).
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
// Hold times per key in ascending order, kept up to date as holds are added.
const kbHoldCache = new Map();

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

// After Reset or a change of layout every row is rebuilt.
function kbDetailsReset() {
  kbHoldCache.clear();
  if (!kbDet) return;
  kbDet.stale = true;
  if (kbDet.panel.hidden) kbPaintHeat();
  else kbRender();
}

// New holds are placed into the key's sorted list, so a key held thousands of times costs a frame
// no more than a new one.
function kbHolds(code, s) {
  if (!s) return [];
  let c = kbHoldCache.get(code);
  if (!c || c.sorted.length > s.holds.length) kbHoldCache.set(code, (c = { sorted: [] }));
  const sorted = c.sorted;
  for (let i = sorted.length; i < s.holds.length; i++) {
    const h = s.holds[i];
    let lo = 0;
    let hi = sorted.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (sorted[mid] <= h) lo = mid + 1;
      else hi = mid;
    }
    sorted.splice(lo, 0, h);
  }
  return sorted;
}

// The row's values: numbers (null for none) except the name and code.
function kbRowValues(code) {
  const s = tr.keyboard.stats.get(code);
  const h = kbHolds(code, s);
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
  // Counts only grow between full redraws, so the busiest count only needs the keys just pressed.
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
  // A leading = + - or @ would make a spreadsheet read the cell as a formula.
  if (/^[=+\-@]/.test(s)) s = "'" + s;
  return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}

// The table as shown: its columns and rows in its current order.
function kbCsv() {
  kbRender();
  const lines = [KB_COLS, ...kbDet.order.map((r) => r.vals)];
  return lines.map((r) => r.map(kbCsvCell).join(',')).join('\r\n') + '\r\n';
}

// Everything needed to replay the session: the layout, the threshold and every key event.
function kbSessionJson() {
  const head = {
    app: 'Ondrel',
    kind: 'keyboard session',
    version: 1,
    saved: new Date().toISOString(),
    layout: kbLayoutId,
    layoutName: KB_LAYOUTS.get(kbLayoutId).name,
    chatterMs,
    legends: kbUserMap ? 'user' : 'us',
  };
  const text = JSON.stringify(head);
  return text.slice(0, -1) + ',"events":[\n' + kbLog.map((e) => JSON.stringify(e)).join(',\n') + '\n]}\n';
}

// A download made in the page: nothing leaves the computer.
function kbDownload(ext, type, text) {
  if (typeof Blob !== 'function' || typeof URL.createObjectURL !== 'function') {
    say('keyboard', 'This browser cannot save files from the page.', 'warn');
    return;
  }
  const name = 'ondrel-keyboard-' + new Date().toISOString().slice(0, 19).replace(/[T:]/g, '-') + '.' + ext;
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = kbEl('a', { href: url, download: name }, document.body);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  say('keyboard', 'Saving ' + (ext === 'csv' ? 'the table' : 'the session') + ' as ' + name + '.', 'ok');
}

// What the rest of the page calls (this file is compiled when the panel is first opened).
({ kbDetailsToggle, kbTouched, kbDetailsReset });
