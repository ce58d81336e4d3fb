// Mouse view: buttons, wheel steps and reversals, and the full-screen key.
const BUTTON_PARTS = [byId('b0'), byId('b1'), byId('b2'), byId('b3'), byId('b4')];
const BUTTON_NAMES = ['Left', 'Middle', 'Right', 'Back', 'Forward'];
// Browsers merge wheel events within a frame, so a reversal this soon after a steady run is the
// sensor misreading, not a hand.
const FLIP_MS = 60;
// How long an arrow stays lit after the last step in its direction.
const ARROW_MS = 220;
const arrows = { up: byId('up'), down: byId('down') };
const scrollCount = { up: 0, down: 0 };
let lastScroll = { dir: null, t: 0 };
let runLen = 0;
let scrollFlips = 0;
const arrowTimers = { up: null, down: null };

function buttonName(n) {
  return BUTTON_NAMES[n] || 'Button ' + (n + 1);
}

window.addEventListener('mousedown', (e) => {
  if (active !== 'mouse' || isUi(e)) return;
  e.preventDefault();
  mark(BUTTON_PARTS[e.button], true);
  register('mouse', e.button, buttonName(e.button), '', e.timeStamp);
});

window.addEventListener('mouseup', (e) => {
  if (active !== 'mouse') return;
  if (!isUi(e)) e.preventDefault();
  // Only a part this view lit is released: a press that began on a control bar never counted,
  // while a press released over one must not stay lit.
  const part = BUTTON_PARTS[e.button];
  if (part && part.classList.contains('on')) {
    mark(part, false);
    registerUp('mouse', e.button, e.timeStamp);
  }
});

function ticks(n) {
  return n + (n === 1 ? ' tick' : ' ticks');
}

function onWheel(e) {
  if (active !== 'mouse') return;
  e.preventDefault();
  if (!e.deltaY) return;
  const dir = e.deltaY < 0 ? 'up' : 'down';
  mark(arrows[dir], true);
  scrollCount[dir] += 1;
  tr.mouse.presses += 1;
  const gap = e.timeStamp - lastScroll.t;
  const flip = lastScroll.dir !== null && lastScroll.dir !== dir && gap <= FLIP_MS && runLen >= 2;
  runLen = dir === lastScroll.dir ? runLen + 1 : 1;
  lastScroll = { dir, t: e.timeStamp };
  if (flip) {
    scrollFlips += 1;
    say(
      'mouse',
      'Scroll error: while scrolling ' + (dir === 'up' ? 'down' : 'up') + ', the wheel suddenly reported ' +
        dir + ' (' + gap.toFixed(1) +
        ' ms apart). A hand cannot reverse that fast, so the wheel sensor may be faulty. Occurrences: ' +
        scrollFlips + '.',
      'warn',
    );
  } else {
    say(
      'mouse',
      'Scrolled ' + dir + '. Scroll up: ' + ticks(scrollCount.up) + ', scroll down: ' + ticks(scrollCount.down) + '.',
      'ok',
    );
  }
  armIdle('mouse');
  clearTimeout(arrowTimers[dir]);
  arrowTimers[dir] = setTimeout(() => {
    arrowTimers[dir] = null;
    // A Reset or view change in the meantime has already cleared or released the arrow.
    if (arrows[dir].classList.contains('on')) mark(arrows[dir], false);
  }, ARROW_MS);
}
// Non-passive, so that scrolling the page can be cancelled.
window.addEventListener('wheel', onWheel, { passive: false });

// F on the mouse view: enter or leave full screen. A refusal, or a browser without the
// Fullscreen API, leaves the view as it is.
function mouseKey(e) {
  if (e.key !== 'f' && e.key !== 'F') return;
  if (e.ctrlKey || e.metaKey || e.altKey || e.repeat) return;
  try {
    let p = null;
    if (document.fullscreenElement) {
      if (typeof document.exitFullscreen === 'function') p = document.exitFullscreen();
    } else if (typeof root.requestFullscreen === 'function') {
      p = root.requestFullscreen();
    } else {
      say('mouse', 'This browser cannot show the page in full screen.', 'warn');
    }
    if (p && typeof p.catch === 'function') p.catch(() => {});
  } catch {
    // Refused outright: nothing to undo.
  }
}

function resetMouse() {
  BUTTON_PARTS[1].style.fill = '';
  scrollCount.up = 0;
  scrollCount.down = 0;
  lastScroll = { dir: null, t: 0 };
  scrollFlips = 0;
  runLen = 0;
}
