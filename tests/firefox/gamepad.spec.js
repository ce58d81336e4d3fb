// The Gamepad view in Firefox: it opens with the instruction that wakes a controller, and a
// stand-in standard pad (tests/page/lib/gamepad.js) lights the button it presses.
'use strict';
const { expect } = require('@playwright/test');
const { test } = require('./lib/fixtures');
const { until, waitText, noteOf } = require('./lib/firefox');
const { openPage } = require('../page/lib/page');
const { padStub } = require('../page/lib/gamepad');

test('Gamepad view: the wake instruction, then a stand-in pad lights the button it presses', async ({ page }) => {
  await page.addInitScript(padStub);
  await openPage(page, 'gamepad');
  await waitText(page, '#gp-wake', /^No controller found yet\. Connect one and press any button on the controller/);
  // Pressed 300 ms after it is plugged in, released 5 s later.
  await page.evaluate(() =>
    window.__pads.connect({ id: 'Stand-in pad', timeline: [{ at: 0 }, { at: 300, b: { 3: 1 } }, { at: 5300 }] }),
  );
  await waitText(page, '#gp-wake', 'One controller connected.');
  await until(page, () => document.getElementById('gp-b3').classList.contains('on'));
  expect(await noteOf(page)).toEqual({ text: 'Top face button pressed. Tested 1 of 17 buttons.', kind: 'ok' });
  expect(await page.evaluate(() => document.querySelectorAll('#gp-pad .gp-btn.on').length)).toBe(1);
  expect(page.errors).toEqual([]);
});
