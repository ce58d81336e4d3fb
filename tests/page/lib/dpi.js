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

module.exports = { useLockAnswer, setDistance, startRun, moveBy, measure };
