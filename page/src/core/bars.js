// The tab bar and the action bar: side by side when both fit, else the action bar under the tab bar,
// with the tab buttons padded tighter and, last of all, the tabs on two rows. The arrangement is
// chosen by measuring the bars, never by a fixed width: the system font (its width differs from one
// system to another) decides how much room the words need.
import { root } from './dom.js';
import { nextFrame } from './frame.js';
import { watchViews } from './shell.js';
import { watchPalette } from './theme.js';

const tabBar = document.querySelector('.tabs');
const actionBar = document.querySelector('.actions');
// From the roomiest to the tightest: where the action bar goes, and how the tab buttons are padded.
const BAR_LEVELS = [
  { bars: 'side', pad: '' },
  { bars: 'under', pad: '' },
  { bars: 'under', pad: 'compact' },
  { bars: 'under', pad: 'tight' },
  { bars: 'under', pad: 'tighter' },
  { bars: 'under', pad: 'wrap' },
];
// Least room between the two bars side by side.
const BAR_GAP = 8;

function setBarLevel(level) {
  root.dataset.bars = level.bars;
  if (level.pad) root.dataset.barPad = level.pad;
  else delete root.dataset.barPad;
  root.style.removeProperty('--bars-extra');
}

function barsFit(level) {
  const body = getComputedStyle(document.body);
  const left = parseFloat(body.paddingLeft);
  const right = root.clientWidth - parseFloat(body.paddingRight);
  const t = tabBar.getBoundingClientRect();
  const a = actionBar.getBoundingClientRect();
  if (t.right > right + 0.5 || a.right > right + 0.5 || a.left < left - 0.5) return false;
  return level.bars === 'under' || t.right + BAR_GAP <= a.left;
}

export function fitBars() {
  let level = BAR_LEVELS[BAR_LEVELS.length - 1];
  for (const l of BAR_LEVELS) {
    setBarLevel(l);
    if (barsFit(l)) {
      level = l;
      break;
    }
  }
  setBarLevel(level);
  if (level.pad === 'wrap') {
    // The rows below the first push the action bar and the panels' content down by as much.
    const buttons = tabBar.querySelectorAll('button');
    const extra = buttons[buttons.length - 1].getBoundingClientRect().top - buttons[0].getBoundingClientRect().top;
    if (extra > 0) root.style.setProperty('--bars-extra', extra + 'px');
  }
}

fitBars();
window.addEventListener('resize', fitBars);
// Without Reset (the About view) the action bar is narrower: the bars may now fit side by side.
watchViews(fitBars);
// The theme button's words change with the palette ("Dark mode", "Light mode"); watchers run after
// the new words are in place, so the bars are measured with them.
watchPalette(fitBars);
// Anything else that changes a bar's size (a font that arrives late): measure again in the next
// frame, outside the observer's own callback.
if (typeof window.ResizeObserver === 'function') {
  let barsFrame = 0;
  const barsWatch = new ResizeObserver(() => {
    if (barsFrame) return;
    barsFrame = nextFrame(() => {
      barsFrame = 0;
      fitBars();
    });
  });
  barsWatch.observe(tabBar);
  barsWatch.observe(actionBar);
}
