// Input helpers for the mouse and keyboard tests: a paused page clock, raw CDP input and
// a few reads of the page's state.
'use strict';
const { openPage } = require('./page');

// Opens a view with the page clock installed before the page's script runs, then stops the
// clock 10 s later (past the first idle prompt), so that every gap between inputs is exactly
// what the test advances it by. The pause is taken from the page's own time: a slow load must
// not leave the target in the past.
async function openPaused(page, fragment = '') {
  await page.clock.install({ time: new Date('2026-03-02T10:00:00Z') });
  await openPage(page, fragment);
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 10_000);
}

async function cdp(page) {
  return page.context().newCDPSession(page);
}

// A button Playwright has no verb for ('back', 'forward'), pressed or released at (x, y).
async function rawButton(session, type, button, x, y) {
  const mask = { left: 1, right: 2, middle: 4, back: 8, forward: 16 }[button];
  await session.send('Input.dispatchMouseEvent', {
    type: type === 'down' ? 'mousePressed' : 'mouseReleased',
    x,
    y,
    button,
    buttons: type === 'down' ? mask : 0,
    clickCount: 1,
  });
}

// A key Playwright's keyboard does not know (IntlBackslash, F13, ...).
async function rawKey(session, type, { code, key, vk = 0, autoRepeat = false }) {
  await session.send('Input.dispatchKeyEvent', {
    type: type === 'down' ? 'rawKeyDown' : 'keyUp',
    code,
    key,
    windowsVirtualKeyCode: vk,
    autoRepeat,
  });
}

// The centre of an element, in page coordinates.
async function centre(page, selector) {
  const box = await page.locator(selector).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

// Ids (or data-code values) of every lit part in the document.
async function litParts(page) {
  return page.evaluate(() => [...document.querySelectorAll('.on')].map((el) => el.id || el.dataset.code));
}

module.exports = { openPaused, cdp, rawButton, rawKey, centre, litParts };
