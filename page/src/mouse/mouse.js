// Mouse view: buttons, wheel steps and reversals, and the full-screen key.
import { byId, root } from '../core/dom.js';
import { offerFindings } from '../core/findings.js';
import { lazy } from '../core/lazy.js';
import { register, registerUp } from '../core/press.js';
import { active, armIdle, isUi, mark, say, tr, viewHooks } from '../core/shell.js';
import { armGuard, GUARD_ECHO_MS, guardHoldsTab, noteHistoryKey, onGuardStep } from './guard.js';
import { resetRate } from './rate.js';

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

// The press identifier of a button the browser did not name (see `namesNoButton`).
const UNNAMED_BUTTON = -1;
const UNNAMED_NOTE =
  ' The browser did not say which button this was; WebKit on Linux reports the Back and Forward buttons this way.';
// How long a press of no named button waits for a step through the history to name it (a browser
// that also steps back or forward for its side buttons) before it counts as a button of its own.
const UNNAMED_WAIT_MS = 250;
// pending: the press still waiting ({ t, up: release time or null }); held: its button is down;
// as: what the held press was counted as; at: when the last such press went down.
const unnamed = { pending: null, timer: null, held: false, as: null, at: -Infinity };

export function buttonName(n) {
  if (n === UNNAMED_BUTTON) return 'Unnamed';
  return BUTTON_NAMES[n] || 'Button ' + (n + 1);
}

// WebKitGTK reports the Back and Forward side buttons as button 0 with no button held: no first bit
// in `buttons`, and `which` 0, the engine's own "no button". A Left press holds that bit and has
// `which` 1; an event made by a script is taken as it says.
function namesNoButton(e) {
  return e.isTrusted && e.button === 0 && !(e.buttons & 1) && e.which !== 1;
}

window.addEventListener('mousedown', (e) => {
  if (active !== 'mouse' || isUi(e)) return;
  e.preventDefault();
  if (namesNoButton(e)) {
    unnamedPress(e.timeStamp);
  } else {
    if (e.button === 3 || e.button === 4) sideEventAt[e.button] = e.timeStamp;
    mark(BUTTON_PARTS[e.button], true);
    register('mouse', e.button, buttonName(e.button), '', e.timeStamp);
  }
  if (e.isTrusted) armGuard();
});

function unnamedPress(t) {
  if (unnamed.pending) unnamedSettle();
  unnamed.pending = { t, up: null };
  unnamed.held = true;
  unnamed.as = null;
  unnamed.at = t;
  unnamed.timer = setTimeout(unnamedSettle, UNNAMED_WAIT_MS);
}

// No step named the press: it counts as a button of its own, and lights nothing.
function unnamedSettle() {
  const p = unnamed.pending;
  clearTimeout(unnamed.timer);
  unnamed.pending = null;
  unnamed.as = UNNAMED_BUTTON;
  register('mouse', UNNAMED_BUTTON, buttonName(UNNAMED_BUTTON), UNNAMED_NOTE, p.t);
  if (p.up !== null) registerUp('mouse', UNNAMED_BUTTON, p.up);
}

// A step onto a history guard while a press of no named button waits: that press was this side
// button (3 Back, 4 Forward). False when no press waits.
function unnamedStep(button) {
  const p = unnamed.pending;
  if (!p) return false;
  clearTimeout(unnamed.timer);
  unnamed.pending = null;
  unnamed.as = button;
  sideButtonPress(button, p.t, 'a press of a button it did not name, then as a step ' + historyWay(button) + ' in its history.');
  if (p.up !== null) {
    registerUp('mouse', button, p.up);
    releaseSoon(button);
  }
  return true;
}

function unnamedRelease(t) {
  if (!unnamed.held) return;
  unnamed.held = false;
  if (unnamed.pending) {
    unnamed.pending.up = t;
    return;
  }
  const part = BUTTON_PARTS[unnamed.as];
  if (part) {
    if (!part.classList.contains('on')) return;
    mark(part, false);
  }
  registerUp('mouse', unnamed.as, t);
}

// A step through the history this soon after a press of no named button is that press's own.
function unnamedEcho(t) {
  return t - unnamed.at < GUARD_ECHO_MS;
}

// A side button the browser reported only as a step through its history (guard.js): lit, counted
// and released like a press, with a note that says how it was seen.
function historyPress(button, t) {
  sideButtonPress(button, t, 'a step ' + historyWay(button) + ' in its history, not as a button press.');
  releaseSoon(button);
}

function historyWay(button) {
  return button === 3 ? 'back' : 'forward';
}

// A side button lit and counted, with a note on how the browser reported it.
function sideButtonPress(button, t, how) {
  mark(BUTTON_PARTS[button], true);
  register('mouse', button, buttonName(button), ' The browser reported it as ' + how, t);
}

// A side button seen through the history has no release of its own: it is let go shortly after.
function releaseSoon(button) {
  const part = BUTTON_PARTS[button];
  clearTimeout(historyPressTimers[button]);
  historyPressTimers[button] = setTimeout(() => {
    historyPressTimers[button] = null;
    if (part.classList.contains('on')) mark(part, false);
  }, HISTORY_PRESS_MS);
}

window.addEventListener('mouseup', (e) => {
  if (active !== 'mouse') return;
  if (!isUi(e)) e.preventDefault();
  // The release of a button the browser did not name: `which` 0 as on its press, or button 0 while
  // the Left button is not held.
  if (
    e.isTrusted &&
    e.button === 0 &&
    (e.which === 0 || (unnamed.held && !BUTTON_PARTS[0].classList.contains('on')))
  ) {
    unnamedRelease(e.timeStamp);
    return;
  }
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

export function wheelNotches(deltaMode, deltaY) {
  const mode = deltaMode === 1 || deltaMode === 2 ? deltaMode : 0;
  const size = Math.abs(deltaY);
  if (size >= NOTCH[mode] / 2 && size < notchSeen[mode]) notchSeen[mode] = size;
  return Math.max(1, Math.round(size / notchSeen[mode]));
}

// The size of one notch as learnt so far, in the units of the delta mode.
export function wheelNotchSize(deltaMode) {
  return notchSeen[deltaMode === 1 || deltaMode === 2 ? deltaMode : 0];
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
export function mouseKey(e) {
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
  // A press still waiting for its name was made before Reset.
  clearTimeout(unnamed.timer);
  unnamed.pending = null;
  unnamed.held = false;
  unnamed.as = null;
  unnamed.at = -Infinity;
  resetRate();
}

// A step onto a history guard is the side button it stands for. A press the browser named no button
// for, still waiting, is named by this step; one already counted, or the same side button reported
// as a mouse event, is not counted again.
onGuardStep((button, t) => {
  const echo = t - sideEventAt[button] < GUARD_ECHO_MS || unnamedEcho(t);
  if (!unnamedStep(button) && !echo) historyPress(button, t);
});

// The wheel as the view counted it, for the report.
offerFindings('mouse', () => {
  if (scrollCount.up + scrollCount.down === 0) return null;
  return [{
    title: 'Wheel',
    facts: [
      ['Scroll up', ticks(scrollCount.up)],
      ['Scroll down', ticks(scrollCount.down)],
      ['Scroll errors', String(scrollFlips)],
    ],
    notes: ['A scroll error is the wheel reporting the other way within ' + FLIP_MS + ' ms of a steady run: a hand cannot reverse that fast.'],
  }];
});

// The fault check is a feature of its own, loaded when it is first opened.
byId('mouse-check-open').addEventListener('click', () => lazy('mouse-check').mouseCheckToggle());

viewHooks('mouse', {
  held: () => BUTTON_PARTS.some((part) => part.classList.contains('on')),
  reset: resetMouse,
  holdsTab: guardHoldsTab,
});
