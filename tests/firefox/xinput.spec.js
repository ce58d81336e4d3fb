// Firefox in a real window on a virtual screen, driven with real X input (xdotool), for what
// WebDriver's own input hides: the side buttons (Firefox sends the page no event for them and steps
// through its history), the Menu key's context menu, Quick Find, and coalesced pointer movement.
// The window has no sound card, as on a machine without one.
'use strict';
const { expect } = require('@playwright/test');
const { test } = require('./lib/fixtures');
const { until, waitText, noteOf } = require('./lib/firefox');
const { openPage } = require('../page/lib/page');
const { breakFeatures } = require('../page/lib/robust');

const HISTORY_NOTE = (name, way) =>
  `${name} button clicked. The browser reported it as a step ${way} in its history, not as a button press.`;

// Opens a view in a fresh document of the window (which keeps the keyboard focus from one
// document to the next). Going through a blank page first makes a load of its own even when only
// the fragment differs from the address shown before.
async function openFocused({ page }, fragment) {
  await page.goto('about:blank');
  await openPage(page, fragment);
  await until(page, () => document.hasFocus());
}

// Screen position of an element's centre (the window's content starts at mozInnerScreenX/Y).
function screenAt(page, selector, dx = 0, dy = 0) {
  return page.evaluate(
    (s, ox, oy) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return [Math.round(window.mozInnerScreenX + r.x + r.width / 2 + ox), Math.round(window.mozInnerScreenY + r.y + r.height / 2 + oy)];
    },
    selector,
    dx,
    dy,
  );
}

async function xclick(x, selector, button = 1) {
  const [sx, sy] = await screenAt(x.page, selector);
  x.xdo('mousemove', sx, sy, 'click', button);
}

const classesOf = (page, id) => page.evaluate((i) => [...document.getElementById(i).classList], id);

test('the Back and Forward side buttons are counted on the Mouse view and keep the page', async ({ xwindow }) => {
  const { page, xdo } = xwindow;
  await openFocused(xwindow, '');
  const address = page.url();
  // The first press sets the guard around the entry (Firefox skips entries made before any press).
  await xclick(xwindow, '#mouse');
  await waitText(page, '#note', 'Left button clicked.');
  await until(page, () => history.state && history.state.ondrelGuard === 'mid');

  for (const [button, id, name, way] of [
    [8, 'b3', 'Back', 'back'],
    [9, 'b4', 'Forward', 'forward'],
    [8, 'b3', 'Back', 'back'],
  ]) {
    await page.evaluate(() => document.getElementById('reset').click());
    xdo('click', button);
    await waitText(page, '#note', HISTORY_NOTE(name, way));
    // Lit for a moment, then tested, like a press; the page is where it was, back on the middle entry.
    await until(page, (i) => document.getElementById(i).classList.contains('tested'), id);
    expect(await classesOf(page, id)).not.toContain('on');
    await until(page, () => history.state && history.state.ondrelGuard === 'mid');
    expect(page.url()).toBe(address);
    expect(await page.evaluate(() => document.getElementById('tab-mouse').getAttribute('aria-selected'))).toBe('true');
  }

  // Away to the Keyboard view and back with the Back button: a view change, not a press; then the
  // forward guard is made again, so Forward is still a press and does not return to Keyboard.
  await xclick(xwindow, '#tab-keyboard');
  await until(page, () => location.hash === '#keyboard' && !document.getElementById('view-keyboard').hidden);
  await page.evaluate(() => document.getElementById('reset').click());
  xdo('click', 8);
  await until(page, () => !document.getElementById('view-mouse').hidden && location.hash === '');
  await until(page, () => history.state && history.state.ondrelGuard === 'mid');
  expect(await page.evaluate(() => document.getElementById('view-keyboard').querySelectorAll('.tested').length)).toBe(0);
  await page.evaluate(() => document.getElementById('reset').click());
  xdo('click', 9);
  await waitText(page, '#note', HISTORY_NOTE('Forward', 'forward'));
  await until(page, () => history.state && history.state.ondrelGuard === 'mid');
  expect(await page.evaluate(() => document.getElementById('view-mouse').hidden)).toBe(false);
  expect(page.errors).toEqual([]);
});

test('the Menu key right after a tab was clicked opens no menu, so the next keys (PrintScreen too) reach the page', async ({ xwindow }) => {
  const { page, xdo } = xwindow;
  await openFocused(xwindow, '');
  await xclick(xwindow, '#tab-keyboard');
  await until(page, () => !document.getElementById('view-keyboard').hidden);
  // The contextmenu event comes from the focused tab button, inside the tab bar.
  xdo('key', 'Menu');
  await waitText(page, '#note', 'Menu key pressed. Tested 1 of 104 keys.');
  xdo('key', 'j');
  await waitText(page, '#note', 'J key pressed. Tested 2 of 104 keys.');
  // PrintScreen, which WebDriver cannot press: Firefox reports it on the way down and up.
  xdo('key', 'Print');
  await waitText(page, '#note', 'PrtSc key pressed. Tested 3 of 104 keys.');
  await until(page, () => document.querySelector('[data-code="PrintScreen"]').classList.contains('tested'));
  // The same on the Mouse view: an open menu would take the next click for itself.
  await xclick(xwindow, '#tab-mouse');
  await until(page, () => !document.getElementById('view-mouse').hidden);
  xdo('key', 'Menu');
  await xclick(xwindow, '#mouse');
  await waitText(page, '#note', 'Left button clicked.');
});

test('the Quick Find keys are kept on the Mouse view, so the keys after them reach it', async ({ xwindow }) => {
  const { page, xdo } = xwindow;
  await openFocused(xwindow, '');
  await page.evaluate(() => {
    window.__keys = [];
    window.addEventListener('keydown', (e) => window.__keys.push(e.code));
  });
  await xclick(xwindow, '#mouse');
  for (const key of ['slash', 'apostrophe']) {
    xdo('key', key, 'j', 'k');
    // The two letters after the key come to the page, not to a find bar.
    await until(page, () => window.__keys.slice(-2).join() === 'KeyJ,KeyK');
  }
  expect(await page.evaluate(() => window.__keys)).toEqual(['Slash', 'KeyJ', 'KeyK', 'Quote', 'KeyJ', 'KeyK']);
});

test('the DPI count holds every movement Firefox merges into one event', async ({ xwindow }) => {
  const { page, xdo } = xwindow;
  // No capture, so the real pointer moves across the window and the counts are its own pixels.
  const { identifier } = await page.evaluateOnNewDocument(breakFeatures, ['lock-rejects']);
  try {
    await openFocused(xwindow, 'dpi');
    await page.evaluate(() => {
      window.__moves = { events: 0, coalesced: 0 };
      window.addEventListener('pointermove', (e) => {
        window.__moves.events += 1;
        window.__moves.coalesced += e.getCoalescedEvents().length;
      });
    });
    await xclick(xwindow, '#dpi-start');
    await waitText(page, '#dpi-start', 'Measuring');
    // 160 steps of (2, 1) in one burst; the count must be the length of the pointer's whole travel.
    const where = () => xdo('getmouselocation').match(/x:(\d+) y:(\d+)/).slice(1).map(Number);
    const from = where();
    const steps = [];
    for (let i = 0; i < 160; i++) steps.push('mousemove_relative', '--', 2, 1);
    xdo(...steps);
    const to = where();
    expect([to[0] - from[0], to[1] - from[1]]).toEqual([320, 160]);
    await waitText(page, '#dpi-big', '358 counts');
    xdo('key', 'space');
    await waitText(page, '#note', 'Run 1: about 179 DPI (358 counts over 2 inches).');
    const moves = await page.evaluate(() => window.__moves);
    // The motions were merged (by the toolkit or by Firefox) into far fewer events, and the count
    // still has every one of them.
    expect(moves.events, JSON.stringify(moves)).toBeLessThan(160);
    expect((await noteOf(page)).kind).toBe('ok');
  } finally {
    await page.removeScriptToEvaluateOnNewDocument(identifier);
  }
});

test('without a sound card the Sound view says plainly that no sound output is available', async ({ xwindow }) => {
  const { page } = xwindow;
  // This window has no sound server: Firefox's audio context then never starts running.
  await openFocused(xwindow, 'sound');
  await xclick(xwindow, '#snd-l');
  await waitText(page, '#snd-out-note', /no sound output/i, 15_000);
  const status = await page.evaluate(() => document.getElementById('snd-out-note').textContent);
  expect(status).not.toMatch(/^Playing|^Done/);
  expect(page.errors).toEqual([]);
});
