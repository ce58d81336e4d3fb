// The report: made in the page from what the views offered (core/findings.js), shown over the page
// with the user's device name and note, printed through the browser's own print (report.css holds
// the print rules: light in both palettes) or saved as one HTML file with its own style and no
// script. Nothing is sent anywhere; every text from outside (device labels, the user's words)
// enters as text only.
import VIEW_LIST from '../views.json';
import { byId, root } from '../core/dom.js';
import { collectFindings } from '../core/findings.js';
import { labElement as el, labToggle as button } from '../core/plot.js';
import { chatterMs, RELEASE_BOUNCE_MS } from '../core/press.js';
import { canSaveFiles, saveFile } from '../core/save.js';

const DEVICE_MAX = 120;
const NOTE_MAX = 2000;
const reportBtn = byId('report');

let parts = null;
// When the shown report was made, for its words and the saved file's name.
let madeAt = null;

function build() {
  const layer = el('div', 'ui report-layer', undefined, 'report-layer');
  layer.setAttribute('role', 'dialog');
  layer.setAttribute('aria-modal', 'true');
  layer.setAttribute('aria-labelledby', 'report-title');
  layer.hidden = true;

  const tools = el('div', 'report-tools');
  const deviceLabel = el('label', 'report-field', 'Device name');
  const device = el('input', '', undefined, 'report-device');
  device.type = 'text';
  device.maxLength = DEVICE_MAX;
  device.autocomplete = 'off';
  device.placeholder = 'Maker and model';
  deviceLabel.append(device);
  const noteLabel = el('label', 'report-field report-field-note', 'Note');
  const note = el('textarea', '', undefined, 'report-note');
  note.maxLength = NOTE_MAX;
  note.rows = 2;
  note.placeholder = 'What you noticed, for the seller or maker';
  noteLabel.append(note);
  const actions = el('div', 'report-actions');
  const print = button('report-print', 'Print');
  const save = button('report-save', 'Save HTML');
  const close = button('report-close', 'Close');
  actions.append(print, save, close);
  const status = el('p', 'report-status', '', 'report-status');
  status.setAttribute('role', 'status');
  tools.append(deviceLabel, noteLabel, actions, status);

  const sheet = el('article', 'report', undefined, 'report-sheet');
  layer.append(tools, sheet);
  document.body.append(layer);

  // Keys typed here and the wheel turned here are the user's, not input under test: they stop
  // before the views' window listeners.
  layer.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Escape') closeReport();
  });
  layer.addEventListener('keyup', (e) => e.stopPropagation());
  layer.addEventListener('wheel', (e) => e.stopPropagation(), { passive: true });
  device.addEventListener('input', () => showUserText());
  note.addEventListener('input', () => showUserText());
  print.addEventListener('click', printReport);
  save.addEventListener('click', saveReport);
  close.addEventListener('click', closeReport);
  return { layer, device, note, status, sheet, userDevice: null, userNote: null };
}

// The rest of the page cannot take the focus or a click while the report is open.
function setOthersInert(on) {
  if (!('inert' in HTMLElement.prototype)) return;
  for (const child of document.body.children) {
    if (child !== parts.layer && !(child instanceof HTMLScriptElement) && !(child instanceof HTMLTemplateElement)) {
      child.inert = on;
    }
  }
}

export function openReport() {
  if (!parts) parts = build();
  madeAt = new Date();
  parts.status.textContent = '';
  render(collectFindings());
  parts.layer.hidden = false;
  root.classList.add('report-open');
  setOthersInert(true);
  parts.device.focus();
}

function closeReport() {
  if (!parts || parts.layer.hidden) return;
  parts.layer.hidden = true;
  root.classList.remove('report-open');
  setOthersInert(false);
  reportBtn.focus();
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

// Local date and time with the offset from UTC, written out so no locale changes them.
function whenText(d) {
  const off = -d.getTimezoneOffset();
  const sign = off < 0 ? '−' : '+';
  const a = Math.abs(off);
  return (
    d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' + pad2(d.getHours()) + ':' +
    pad2(d.getMinutes()) + ' (UTC' + sign + pad2(Math.floor(a / 60)) + ':' + pad2(a % 60) + ')'
  );
}

// Browser and system as the browser names them to any page: the brands and platform of its client
// hints where it has them (never the high-entropy ones, which a page must ask for), else its user
// agent string.
function browserFacts() {
  const uad = navigator.userAgentData;
  if (uad && Array.isArray(uad.brands) && uad.brands.length) {
    const brands = uad.brands
      .filter((b) => b && !/not.?a.?brand/i.test(String(b.brand)))
      .map((b) => b.brand + ' ' + b.version);
    return [
      ['Browser', brands.join(', ') || 'not reported'],
      ['System', (uad.platform || 'not reported') + (uad.mobile ? ' (mobile)' : '')],
    ];
  }
  return [['Browser and system', navigator.userAgent || 'not reported']];
}

function factList(facts) {
  const dl = el('dl', 'report-facts');
  for (const [label, value] of facts) {
    const row = el('div');
    row.append(el('dt', '', label), el('dd', '', value));
    dl.append(row);
  }
  return dl;
}

function table(t) {
  const box = el('table', 'report-table');
  const head = el('thead');
  const hr = el('tr');
  for (const h of t.head) {
    const th = el('th', '', h);
    th.scope = 'col';
    hr.append(th);
  }
  head.append(hr);
  const body = el('tbody');
  for (const r of t.rows) {
    const tr = el('tr');
    for (const c of r) tr.append(el('td', '', c));
    body.append(tr);
  }
  box.append(head, body);
  return box;
}

function sectionOf(s) {
  const box = el('section', 'report-part');
  box.append(el('h3', '', s.title));
  if (s.verdict) box.append(el('p', 'report-verdict' + (s.faulty ? ' report-fault' : ''), s.verdict));
  if (s.facts && s.facts.length) box.append(factList(s.facts));
  if (s.table && s.table.rows.length) box.append(table(s.table));
  for (const n of s.notes || []) box.append(el('p', 'report-aside', n));
  return box;
}

function render(found) {
  const sheet = parts.sheet;
  sheet.textContent = '';
  const head = el('header', 'report-head');
  head.append(el('h1', '', 'Ondrel test report', 'report-title'));
  head.append(el('p', 'report-aside', 'Made ' + whenText(madeAt) + ' from what was measured in this browser during this visit.'));
  parts.userDevice = el('dd');
  parts.userNote = el('p', 'report-user-note');
  const meta = factList(browserFacts());
  const deviceRow = el('div');
  deviceRow.append(el('dt', '', 'Device'), parts.userDevice);
  meta.prepend(deviceRow);
  head.append(meta, parts.userNote);
  sheet.append(head);

  const byView = new Map();
  for (const f of found) {
    if (!byView.has(f.view)) byView.set(f.view, []);
    byView.get(f.view).push(...f.sections);
  }
  let any = false;
  for (const v of VIEW_LIST) {
    const sections = byView.get(v.name);
    if (!sections) continue;
    any = true;
    const box = el('section', 'report-view');
    box.dataset.view = v.name;
    box.append(el('h2', '', v.tab));
    // Verdicts first: the guided checks end in one, the rest is what the view showed.
    const ordered = [...sections.filter((s) => s.verdict), ...sections.filter((s) => !s.verdict)];
    for (const s of ordered) box.append(sectionOf(s));
    sheet.append(box);
  }
  if (!any) sheet.append(el('p', 'report-verdict', 'Nothing has been measured yet: use a view, then open the report again.'));

  const foot = el('footer', 'report-foot');
  foot.append(
    el(
      'p',
      'report-aside',
      'How presses are judged: a press less than ' + chatterMs +
        ' ms after the previous press of the same button or key is chatter on press (the chatter threshold chosen in Ondrel); a press less than ' +
        RELEASE_BOUNCE_MS +
        ' ms after that button or key was released is chatter on release (the switch bouncing as it opens). No finger presses that fast, so either is one press reported twice. Time stamps are the browser’s own for each event.',
    ),
    el('p', 'report-aside', 'Made by Ondrel in the browser. Nothing was sent anywhere.'),
  );
  sheet.append(foot);
  showUserText();
}

// The user's device name and note, as typed: text only, never markup.
function showUserText() {
  const device = parts.device.value.trim();
  parts.userDevice.textContent = device || 'not given';
  const note = parts.note.value.trim();
  parts.userNote.textContent = note ? 'Note: ' + note : '';
  parts.userNote.hidden = !note;
}

function printReport() {
  if (typeof window.print !== 'function') {
    parts.status.textContent = 'This browser cannot print from the page. Save the report and print the file.';
    return;
  }
  window.print();
}

// The page's rules for the report (every rule naming a report class, in its @media blocks too, but
// none of the page's own frame or palette) as text, for the saved file's own style element.
function reportCss() {
  const out = [];
  const walk = (rules) => {
    const kept = [];
    for (const r of rules) {
      if (r.cssRules && r.conditionText !== undefined) {
        const inner = walk(r.cssRules);
        if (inner.length) kept.push('@media ' + r.conditionText + '{' + inner.join('') + '}');
      } else if (typeof r.selectorText === 'string' && /\.report/.test(r.selectorText) && !/:root|report-(layer|tools)/.test(r.selectorText)) {
        kept.push(r.cssText);
      }
    }
    return kept;
  };
  for (const sheet of document.styleSheets) {
    try {
      out.push(...walk(sheet.cssRules));
    } catch {
      // A sheet the page may not read is not the report's.
    }
  }
  return out.join('\n');
}

function base64(bytes) {
  let s = '';
  for (const b of new Uint8Array(bytes)) s += String.fromCharCode(b);
  return btoa(s);
}

// The saved file's policy: its one style element by hash where the browser can hash here, and
// nothing else at all.
function savedPolicy(css) {
  const policy = (style) => "default-src 'none'; style-src " + style + "; img-src data:";
  const subtle = window.crypto && window.crypto.subtle;
  if (!subtle || typeof TextEncoder !== 'function') return Promise.resolve(policy("'unsafe-inline'"));
  return Promise.resolve()
    .then(() => subtle.digest('SHA-256', new TextEncoder().encode(css)))
    .then(
      (d) => policy("'sha256-" + base64(d) + "'"),
      () => policy("'unsafe-inline'"),
    );
}

function fileName() {
  const d = madeAt;
  return 'ondrel-report-' + d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + '-' +
    pad2(d.getHours()) + pad2(d.getMinutes()) + '.html';
}

// The saved file, made as a document of its own and serialised by the browser, so the user's text
// stays text in the file too. Its style goes in as text after: a style element in that document
// would be refused under the page's own policy, which such a document shares.
function savedDocument(css, policy) {
  const doc = document.implementation.createHTMLDocument('');
  const head = doc.head;
  const add = (tag, attrs) => {
    const e = doc.createElement(tag);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    head.append(e);
    return e;
  };
  doc.documentElement.lang = 'en';
  head.textContent = '';
  add('meta', { charset: 'utf-8' });
  add('meta', { 'http-equiv': 'Content-Security-Policy', content: policy });
  add('meta', { name: 'viewport', content: 'width=device-width,initial-scale=1' });
  add('link', { rel: 'icon', href: 'data:,' });
  const device = parts.device.value.trim();
  add('title', {}).textContent = 'Ondrel test report' + (device ? ': ' + device : '');
  doc.body.className = 'report-saved';
  doc.body.append(doc.importNode(parts.sheet, true));
  // Kept out of every document, the element is serialised and never applied.
  const style = el('style', '', css);
  const html = doc.documentElement.outerHTML;
  const headEnd = html.indexOf('</head>');
  return '<!DOCTYPE html>\n' + html.slice(0, headEnd) + style.outerHTML + html.slice(headEnd) + '\n';
}

function saveReport() {
  const status = parts.status;
  if (!canSaveFiles()) {
    status.textContent = 'This browser cannot save a file made in the page. Print the report instead.';
    return;
  }
  const css = reportCss();
  const name = fileName();
  savedPolicy(css).then((policy) => {
    try {
      saveFile(savedDocument(css, policy), 'text/html', name, parts.layer);
      status.textContent = 'Saved ' + name + ': it opens in any browser, offline.';
    } catch {
      status.textContent = 'The report could not be saved.';
    }
  });
}
