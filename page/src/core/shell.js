// The page frame: views and tabs, tracking records, the note line, lit/tested marking, idle prompts.
import VIEW_LIST from '../views.json';
import { byId } from './dom.js';

const VIEWS = VIEW_LIST.map((v) => v.name);

// What each view's own modules do when the page changes view or resets it (`viewHooks`), all
// optional: beforeShow(n) and afterShow(n) around every change of view, with the view shown next;
// reset() for its Reset; held() whether a button or key is down on it; holdsTab(n) true to keep
// the tab click from changing the view for now.
const hooks = {};
export function viewHooks(view, h) {
  hooks[view] = h;
}
function eachHook(name, arg) {
  for (const v of VIEWS) hooks[v]?.[name]?.(arg);
}
// What follows every change of view whatever the view (the bars' arrangement), called once the
// action bar has or lacks its Reset.
const viewWatchers = [];
export function watchViews(fn) {
  viewWatchers.push(fn);
}

// Words of the notes for the two drawing views; the other views have no press notes and no idle prompts.
export const WORDS = {
  mouse: {
    noun: 'button',
    act: 'clicked',
    dbl: 'click',
    dbls: 'clicks',
    chatter: 'double-click chatter',
    idle0:
      'No click or scroll detected yet. Press any button or turn the wheel. If nothing lights up, that part may not be working.',
    idleN: 'No click or scroll detected for the last 6 seconds.',
  },
  keyboard: {
    noun: 'key',
    act: 'pressed',
    dbl: 'press',
    dbls: 'presses',
    chatter: 'key chatter',
    idle0:
      'No key press detected yet. Press any key on your keyboard. If a key does not light up, it may not be working.',
    idleN: 'No key press detected for the last 6 seconds.',
  },
};

const noteEl = byId('note');
const resetBtn = byId('reset');
export const tabs = {};
export const panels = {};
for (const v of VIEWS) {
  tabs[v] = byId('tab-' + v);
  panels[v] = byId('view-' + v);
}

export let active = 'mouse';

function freshRecord() {
  return { last: new Map(), stats: new Map(), presses: 0, doubles: 0, faults: 0, timer: null, text: '', kind: '' };
}

// Settings that outlast a start. The launcher puts them in the element `settings` and saves each
// change sent to it; served by anything else, the page keeps them in local storage. Local storage
// may be missing, disabled, full or throw on access: every failure means "nothing stored" when
// reading and is ignored when writing (the choice then lasts until a reload).
const SETTINGS_NOT_SAVED =
  'This setting could not be saved for the next start of Ondrel. It holds until Ondrel is closed.';
const launcherSettings = readLauncherSettings();
// Changes not yet sent to the launcher. One request at a time, so they land in the order made.
const settingsPending = {};
let settingsSending = false;
let settingsFailed = false;

function readLauncherSettings() {
  const el = byId('settings');
  if (!el) return null;
  try {
    const v = JSON.parse(el.textContent);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

function localGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function localSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Kept in memory only.
  }
}

export function storeGet(key) {
  if (launcherSettings && Object.prototype.hasOwnProperty.call(launcherSettings, key)) {
    return String(launcherSettings[key]);
  }
  return localGet(key);
}

export function storeSet(key, value) {
  if (!launcherSettings) {
    localSet(key, value);
    return;
  }
  launcherSettings[key] = value;
  settingsPending[key] = value;
  sendSettings(false);
}

// Sends the pending changes unless a request is still on its way; when the page is leaving, at
// once (keepalive lets the request outlive the page).
function sendSettings(leaving) {
  const sent = { ...settingsPending };
  if ((settingsSending && !leaving) || Object.keys(sent).length === 0) return;
  for (const key of Object.keys(sent)) delete settingsPending[key];
  settingsSending = true;
  let request;
  try {
    request = fetch('/settings', {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(sent),
      keepalive: true,
      cache: 'no-store',
    }).then((res) => res.ok);
  } catch {
    // No fetch at all.
    request = Promise.resolve(false);
  }
  request
    .catch(() => false)
    .then((saved) => {
      settingsSending = false;
      settingsSaved(saved, sent);
      sendSettings(false);
    });
}

// A change the launcher could not save goes to local storage, which outlasts a reload; the user is
// told once, and again only after a save has worked in between.
function settingsSaved(saved, sent) {
  if (saved) {
    settingsFailed = false;
    return;
  }
  for (const [key, value] of Object.entries(sent)) localSet(key, value);
  if (settingsFailed) return;
  settingsFailed = true;
  say(active, SETTINGS_NOT_SAVED, 'warn');
}

window.addEventListener('pagehide', () => sendSettings(true));

export const tr = {};
for (const v of VIEWS) tr[v] = freshRecord();

export function isUi(e) {
  const t = e.target;
  return !!(t && typeof t.closest === 'function' && t.closest('.ui'));
}

export function mark(el, on) {
  if (!el) return;
  el.classList.toggle('on', on);
  if (!on) el.classList.add('tested');
  // The wheel carries its own fill so it can differ from the faces' rules.
  if (el.id === 'b1') {
    el.style.fill = on ? 'var(--lit)' : el.classList.contains('tested') ? 'var(--tested)' : 'var(--wheel)';
  }
}

export function releaseAll() {
  for (const el of document.querySelectorAll('.on')) mark(el, false);
}

function showNote(rec) {
  if (!rec.text) {
    noteEl.hidden = true;
    noteEl.textContent = '';
    noteEl.removeAttribute('data-kind');
    return;
  }
  noteEl.dataset.kind = rec.kind;
  noteEl.textContent = rec.text;
  noteEl.hidden = false;
}

// Why the launcher opened the page in the default browser, when it found a browser for a window of
// its own but no folder safe for that window's private profile.
const NO_PROFILE_NOTE =
  'Ondrel opened in your default browser: it found a browser for a window of its own, but no ' +
  'folder where it could safely make that window a private profile (the temporary folder is ' +
  'full, cannot be written, or other users may change it).';

export function sayLauncherNote() {
  const el = byId('launcher-note');
  if (el && el.textContent === '"no-profile"') say(active, NO_PROFILE_NOTE, 'warn');
}

export function say(view, text, kind) {
  const rec = tr[view];
  rec.text = text;
  rec.kind = kind;
  if (view === active) showNote(rec);
}

// Whether a button or key is down on a drawing view: a lit button, or any key down on the Keyboard
// view (one the drawing lacks included).
function heldOn(view) {
  return !!hooks[view]?.held?.();
}

export function armIdle(view) {
  const rec = tr[view];
  clearTimeout(rec.timer);
  rec.timer = null;
  if (view !== active || !WORDS[view]) return;
  rec.timer = setTimeout(
    () => {
      const cur = tr[view];
      cur.timer = null;
      // A button or key held all along is no idle hand: wait again instead.
      if (heldOn(view)) armIdle(view);
      else say(view, cur.presses === 0 ? WORDS[view].idle0 : WORDS[view].idleN, 'idle');
    },
    rec.presses === 0 ? 4000 : 6000,
  );
}

export function show(n) {
  clearTimeout(tr[active].timer);
  tr[active].timer = null;
  releaseAll();
  eachHook('beforeShow', n);
  active = n;
  for (const v of VIEWS) {
    panels[v].hidden = v !== n;
    tabs[v].setAttribute('aria-selected', v === n ? 'true' : 'false');
  }
  resetBtn.hidden = n === 'about';
  // Without Reset the action bar is narrower: the bars may now fit side by side, or no longer.
  for (const fn of viewWatchers) fn();
  showNote(tr[n]);
  armIdle(n);
  eachHook('afterShow', n);
}

export function fromHash() {
  const h = location.hash;
  for (const v of VIEWS) {
    if (v !== 'mouse' && h === '#' + v) return v;
  }
  return 'mouse';
}

export function resetActive() {
  const v = active;
  const reset = hooks[v]?.reset;
  if (!reset) return;
  // Views without press notes keep no marks or idle prompts.
  if (!WORDS[v]) {
    reset();
    tr[v] = freshRecord();
    showNote(tr[v]);
    return;
  }
  clearTimeout(tr[v].timer);
  for (const el of panels[v].querySelectorAll('.on, .tested')) el.classList.remove('on', 'tested');
  tr[v] = freshRecord();
  reset();
  showNote(tr[v]);
  armIdle(v);
}

for (const v of VIEWS) {
  tabs[v].addEventListener('click', () => {
    // Going through the fragment makes views history entries, so back and forward move between them.
    if (VIEWS.some((w) => hooks[w]?.holdsTab?.(v))) return;
    if (location.hash !== '#' + v) location.hash = v;
    else show(v);
  });
}
window.addEventListener('hashchange', () => show(fromHash()));
resetBtn.addEventListener('click', resetActive);

window.addEventListener('blur', releaseAll);
// On the drawing views no context menu opens, whatever the target: the Menu key right after a tab
// was clicked aims it at that tab, and the menu would then take the keys being tested.
window.addEventListener('contextmenu', (e) => {
  if (active === 'about' || active === 'dpi' || active === 'sound' || active === 'gamepad') return;
  e.preventDefault();
});
window.addEventListener('auxclick', (e) => {
  if (!isUi(e)) e.preventDefault();
});
