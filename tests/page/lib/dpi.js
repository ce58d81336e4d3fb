// Helpers for the DPI meter's browser tests: lock answers of different browsers, and runs driven
// with the real mouse.
'use strict';
const { expect } = require('@playwright/test');

// Replaces Element.prototype.requestPointerLock with one browser's answer and records every request
// in window.lockCalls ('unadjusted' or 'plain'). 'real' only records; Chromium on Linux itself refuses
// unadjusted movement and grants a plain lock.
function lockAnswerScript(answer) {
  const real = Element.prototype.requestPointerLock;
  window.lockCalls = [];
  Element.prototype.requestPointerLock = function (opts) {
    const raw = !!(opts && opts.unadjustedMovement);
    window.lockCalls.push(raw ? 'unadjusted' : 'plain');
    switch (answer) {
      case 'refuse-unadjusted':
        if (raw) return Promise.reject(new DOMException('Raw movement is not supported.', 'NotSupportedError'));
        return real.call(this);
      case 'refuse-both':
        return Promise.reject(new DOMException('Pointer lock refused.', 'NotAllowedError'));
      case 'legacy-error':
        // An older browser: no promise, the refusal comes as an event.
        setTimeout(() => document.dispatchEvent(new Event('pointerlockerror')), 0);
        return undefined;
      case 'legacy-lock':
        real.call(this);
        return undefined;
      case 'throw-all':
        throw new TypeError('requestPointerLock is broken');
      case 'throw-unadjusted':
        if (raw) throw new TypeError('Unknown option');
        return real.call(this);
      default:
        return real.call(this, opts);
    }
  };
}

async function useLockAnswer(page, answer) {
  await page.addInitScript(lockAnswerScript, answer);
}

// Per page: the mouse position the runs have reached (so moves can be given as deltas) and the
// movement summed since Start.
const tracks = new WeakMap();

async function setDistance(page, value, unit = 'in') {
  await page.locator('#dpi-dist').fill(value);
  await page.locator('#dpi-unit').selectOption(unit);
}

// Clicks Start and waits until the run is on and the lock request has had its answer. lock:
//   'held' the pad must hold the lock (moves may then leave the viewport);
//   'none' no lock is expected;
//   'any'  locked or refused. Chromium refuses a lock asked for soon after the last one ended, so
//          tests with several runs use this and keep their moves inside the viewport.
async function startRun(page, { lock = 'held' } = {}) {
  const box = await page.locator('#dpi-start').boundingBox();
  const t = { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2), sx: 0, sy: 0 };
  await page.mouse.click(t.x, t.y);
  tracks.set(page, t);
  await expect(page.locator('#dpi-start')).toHaveText('Measuring');
  if (lock === 'held') {
    await page.waitForFunction(() => document.pointerLockElement === document.getElementById('dpi-pad'));
  } else if (lock === 'any') {
    await page.waitForFunction(
      () =>
        document.pointerLockElement === document.getElementById('dpi-pad') ||
        document.getElementById('note').dataset.kind === 'warn',
    );
  }
}

// Moves the real mouse by (dx, dy) and waits until the pad shows the new total. Under the lock the
// browser reports exactly this movement; without it the move must stay inside the viewport.
async function moveBy(page, dx, dy = 0) {
  const t = tracks.get(page);
  t.x += dx;
  t.y += dy;
  t.sx += dx;
  t.sy += dy;
  await page.mouse.move(t.x, t.y);
  const shown = Math.round(Math.hypot(t.sx, t.sy)).toLocaleString('en-US') + ' counts';
  await expect(page.locator('#dpi-big')).toHaveText(shown);
}

// One whole run: start, move, stop with Space, and wait for the result.
async function measure(page, dx, dy = 0, opts = {}) {
  await startRun(page, opts);
  await moveBy(page, dx, dy);
  await page.keyboard.press('Space');
  await expect(page.locator('#dpi-start')).toHaveText('Start');
}

// Pointer capture as a browser with a working lock gives it, without the real lock: Chromium refuses
// a lock asked for soon after the last one ended, which would leave later runs of a test uncaptured.
// `raw`: whether unadjusted movement is granted (Windows) or refused (Linux). The lock is given and
// taken back with the pointer-lock events, a task later, as a browser does. Also installs
// window.feedReports (below).
function captureScript({ raw }) {
  let held = null;
  window.lockCalls = [];
  Object.defineProperty(Document.prototype, 'pointerLockElement', { configurable: true, get: () => held });
  // The change events not yet dispatched: a run fed before the page has heard of its lock would be
  // taken as uncaptured (window.lockSettled tells when every change so far has been heard).
  let pending = 0;
  window.lockSettled = () => pending === 0;
  const change = () => {
    pending += 1;
    setTimeout(() => {
      pending -= 1;
      document.dispatchEvent(new Event('pointerlockchange'));
    }, 0);
  };
  Element.prototype.requestPointerLock = function (opts) {
    const unadjusted = !!(opts && opts.unadjustedMovement);
    window.lockCalls.push(unadjusted ? 'unadjusted' : 'plain');
    if (unadjusted && !raw) return Promise.reject(new DOMException('Raw movement is not supported.', 'NotSupportedError'));
    held = this;
    change();
    return Promise.resolve();
  };
  Document.prototype.exitPointerLock = function () {
    if (!held) return;
    held = null;
    change();
  };
  window.feedReports = feedReports;

  // Dispatches mouse reports [dx, dy] the way a browser delivers them: merged into pointer events
  // (group sizes taken in turn from `groups`), each followed by its mouse event, with time stamps in
  // whole milliseconds plus a constant phase, as X11 gives them. How each event's own movement
  // relates to its coalesced reports is the browser's:
  //   'chromium' the sum of its reports (Firefox too);
  //   'webkit'   only its last report, while the coalesced reports hold all of them;
  //   'plain'    the sum, and no getCoalescedEvents at all;
  //   'zero'     the sum, with coalesced reports whose movement is left at zero.
  function feedReports(reports, { browser = 'chromium', groups = [3, 5, 4, 1, 7, 2], stepMs = 1, phase = 0.37 } = {}) {
    const target = document.pointerLockElement || document.body;
    const start = Math.floor(performance.now()) + 1;
    const fix = (e, fields) => {
      for (const [k, v] of Object.entries(fields)) Object.defineProperty(e, k, { value: v });
      return e;
    };
    let i = 0;
    for (let g = 0; i < reports.length; g++) {
      const part = reports.slice(i, i + groups[g % groups.length]);
      const stamps = part.map((_, k) => start + Math.round((i + k) * stepMs) + phase);
      i += part.length;
      const coalesced = part.map(([dx, dy], k) =>
        fix(new PointerEvent('pointermove', { pointerType: 'mouse' }), {
          movementX: browser === 'zero' ? 0 : dx,
          movementY: browser === 'zero' ? 0 : dy,
          timeStamp: stamps[k],
        }),
      );
      const own =
        browser === 'webkit'
          ? part[part.length - 1]
          : part.reduce(([x, y], [dx, dy]) => [x + dx, y + dy], [0, 0]);
      const t = stamps[stamps.length - 1];
      const fields = { movementX: own[0], movementY: own[1], timeStamp: t };
      const pointer = fix(new PointerEvent('pointermove', { bubbles: true, pointerType: 'mouse' }), {
        ...fields,
        getCoalescedEvents: browser === 'plain' ? undefined : () => coalesced,
      });
      target.dispatchEvent(pointer);
      target.dispatchEvent(fix(new MouseEvent('mousemove', { bubbles: true }), fields));
    }
  }
}

async function useCapture(page, { raw = false } = {}) {
  await page.addInitScript(captureScript, { raw });
}

// One run under useCapture: Start, the reports fed at once (see feedReports), then Space. Waits for
// the counts to show and for the run to end.
async function feedRun(page, reports, opts = {}) {
  await page.locator('#dpi-start').click();
  // Held, and the page told so: the change event comes a task after the lock, as in a browser.
  await page.waitForFunction(() => document.pointerLockElement === document.getElementById('dpi-pad') && window.lockSettled());
  await page.evaluate(([r, o]) => window.feedReports(r, o), [reports, opts]);
  const [sx, sy] = reports.reduce(([x, y], [dx, dy]) => [x + dx, y + dy], [0, 0]);
  await expect(page.locator('#dpi-big')).toHaveText(Math.round(Math.hypot(sx, sy)).toLocaleString('en-US') + ' counts');
  await page.keyboard.press('Space');
  await expect(page.locator('#dpi-start')).toHaveText('Start');
}

// n reports, each given by a [dx, dy] or by a function of its index.
const repeat = (n, move) => Array.from({ length: n }, (_, i) => (typeof move === 'function' ? move(i) : move));

module.exports = { useLockAnswer, setDistance, startRun, moveBy, measure, useCapture, feedRun, repeat };
