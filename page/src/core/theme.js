// Light and dark palette: follows the system until the user picks one, which is stored.
import { byId, root } from './dom.js';
import { storeGet, storeSet } from './shell.js';

const THEME_KEY = 'ondrel-theme';
const themeBtn = byId('theme');
const darkQuery = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null;

function readTheme() {
  const v = storeGet(THEME_KEY);
  return v === 'light' || v === 'dark' ? v : null;
}

function isDark() {
  const t = root.getAttribute('data-theme');
  if (t !== null) return t === 'dark';
  return !!(darkQuery && darkQuery.matches);
}

function paintToggle() {
  themeBtn.textContent = isDark() ? 'Light mode' : 'Dark mode';
}

{
  const stored = readTheme();
  if (stored) root.setAttribute('data-theme', stored);
  paintToggle();
}

// What else follows the palette (canvas drawings, the bars' measured widths) registers here; each
// is called after every change, the user's choice or (without one) the system's, once the toggle's
// words are up to date.
const paletteWatchers = [];
export function watchPalette(fn) {
  paletteWatchers.push(fn);
}
function paletteChanged() {
  paintToggle();
  for (const fn of paletteWatchers) fn();
}

themeBtn.addEventListener('click', () => {
  const next = isDark() ? 'light' : 'dark';
  root.setAttribute('data-theme', next);
  storeSet(THEME_KEY, next);
  paletteChanged();
});

// The colours follow the system through the style rules; the rest is told of the change.
if (darkQuery) {
  if (typeof darkQuery.addEventListener === 'function') darkQuery.addEventListener('change', paletteChanged);
  else if (typeof darkQuery.addListener === 'function') darkQuery.addListener(paletteChanged);
}
