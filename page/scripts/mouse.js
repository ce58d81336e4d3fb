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

// When the browser last reported each side button (3 Back, 4 Forward) as a mouse event.
const sideEventAt = { 3: -Infinity, 4: -Infinity };
// How long a side button seen only as a history step stays lit.
const HISTORY_PRESS_MS = 180;
const historyPressTimers = { 3: null, 4: null };

function buttonName(n) {
  return BUTTON_NAMES[n] || 'Button ' + (n + 1);
}

window.addEventListener('mousedown', (e) => {
  if (active !== 'mouse' || isUi(e)) return;
  e.preventDefault();
  if (e.button === 3 || e.button === 4) sideEventAt[e.button] = e.timeStamp;
  mark(BUTTON_PARTS[e.button], true);
  register('mouse', e.button, buttonName(e.button), '', e.timeStamp);
  if (e.isTrusted) armGuard();
});

// A side button the browser reported only as a step through its history (guard.js): lit, counted
// and released like a press, with a note that says how it was seen.
function historyPress(button, t) {
  const part = BUTTON_PARTS[button];
  mark(part, true);
  register(
    'mouse',
    button,
    buttonName(button),
    ' The browser reported it as a step ' + (button === 3 ? 'back' : 'forward') +
      ' in its history, not as a button press.',
    t,
  );
  clearTimeout(historyPressTimers[button]);
  historyPressTimers[button] = setTimeout(() => {
    historyPressTimers[button] = null;
    if (part.classList.contains('on')) mark(part, false);
  }, HISTORY_PRESS_MS);
}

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

// How many notches one wheel event carries. Browsers merge the notches that arrive within one frame
// into a single event with a larger delta (a fast spin of 20 notches reached Chromium on Linux as
// 8 events: 120, 120, 240, 480 and 360 four times), so the count goes by the delta, not by events.
// A plain wheel's notch, by delta mode:
// - pixels (0): Chromium 100 px on Windows, 120 px on Linux and ChromeOS; on macOS the system
//   accelerates the wheel (a slow notch is a few px), so there the count is an estimate;
// - lines (1): Firefox, which reports lines to a page that reads the mode: 3 lines on Windows (the
//   system's "lines to scroll", 3 unless changed), 6 on Linux, 1 on macOS;
// - pages (2): Windows set to scroll one screen per notch.
// Chromium shrinks its pixels per notch as the page is zoomed in, and the lines per notch are a
// system setting, so a smaller whole notch seen since Reset (not below half the usual one) becomes
// the unit. Anything below a notch, from a high-resolution wheel or a touchpad, is still one step:
// every event with vertical movement counts at least once.
const WHEEL_PLATFORM = (() => {
  const uad = navigator.userAgentData;
  const p = String((uad && uad.platform) || navigator.platform || '');
  return /^win/i.test(p) ? 'windows' : /^mac/i.test(p) ? 'mac' : 'other';
})();
const NOTCH = [
  WHEEL_PLATFORM === 'windows' ? 100 : 120,
  WHEEL_PLATFORM === 'windows' ? 3 : WHEEL_PLATFORM === 'mac' ? 1 : 6,
  1,
];
let notchSeen = NOTCH.slice();

function wheelNotches(deltaMode, deltaY) {
  const mode = deltaMode === 1 || deltaMode === 2 ? deltaMode : 0;
  const size = Math.abs(deltaY);
  if (size >= NOTCH[mode] / 2 && size < notchSeen[mode]) notchSeen[mode] = size;
  return Math.max(1, Math.round(size / notchSeen[mode]));
}

function onWheel(e) {
  if (active !== 'mouse') return;
  e.preventDefault();
  // The mode is read before the delta: Firefox then reports the wheel's own lines, not pixels.
  const mode = e.deltaMode;
  const dy = e.deltaY;
  if (!dy) return;
  const steps = wheelNotches(mode, dy);
  const dir = dy < 0 ? 'up' : 'down';
  mark(arrows[dir], true);
  scrollCount[dir] += steps;
  tr.mouse.presses += steps;
  // Reversals are judged by events: a merged event is still one moment of the wheel.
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

// Keys that open the browser's Quick Find (Firefox), whose bar would then take the keys that follow.
const FIND_KEYS = ['/', "'"];

// F on the mouse view: enter or leave full screen. A refusal, or a browser without the
// Fullscreen API, leaves the view as it is.
function mouseKey(e) {
  if (e.isTrusted) armGuard();
  noteHistoryKey(e);
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  if (FIND_KEYS.includes(e.key)) {
    e.preventDefault();
    return;
  }
  if ((e.key !== 'f' && e.key !== 'F') || e.repeat) return;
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
  notchSeen = NOTCH.slice();
  resetRate();
}
