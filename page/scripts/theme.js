// Light and dark palette: follows the system until the user picks one, which is stored.
const THEME_KEY = 'ondrel-theme';
const themeBtn = byId('theme');
const darkQuery = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null;

// Storage may be missing, disabled or throw on access; every failure means "no stored choice".
function readTheme() {
  try {
    const v = window.localStorage.getItem(THEME_KEY);
    return v === 'light' || v === 'dark' ? v : null;
  } catch {
    return null;
  }
}

function writeTheme(v) {
  try {
    window.localStorage.setItem(THEME_KEY, v);
  } catch {
    // The choice then lasts until the page is reloaded.
  }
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

themeBtn.addEventListener('click', () => {
  const next = isDark() ? 'light' : 'dark';
  root.setAttribute('data-theme', next);
  writeTheme(next);
  paintToggle();
});

// The colours follow the system through the style rules; only the button's words need repainting.
if (darkQuery) {
  if (typeof darkQuery.addEventListener === 'function') darkQuery.addEventListener('change', paintToggle);
  else if (typeof darkQuery.addListener === 'function') darkQuery.addListener(paintToggle);
}
