// Keys as WebKitGTK gives them, fed to Chromium: the Windows keys under their old codes (OSLeft,
// OSRight), and a held key repeated without `repeat` once another key is let go.
'use strict';
const { test, expect } = require('@playwright/test');
const { openPaused, cdp, rawKey, litParts } = require('./lib/input');

const note = (page) => page.locator('#note');

// A key event with WebKitGTK's code and key value for a Windows key. Chromium will not send these
// codes itself (it blanks a code it does not know), so the event is made in the page.
function oldCodeKey(page, type, code) {
  return page.evaluate(
    ([t, c]) => document.body.dispatchEvent(new KeyboardEvent(t, { code: c, key: 'Super', bubbles: true, cancelable: true })),
    [type, code],
  );
}

test('the Windows keys under their old codes light, count and are named as the Meta keys', async ({ page }) => {
  await openPaused(page, 'keyboard');
  for (const [code, meta, name, tested] of [
    ['OSLeft', 'MetaLeft', 'Left Win', 1],
    ['OSRight', 'MetaRight', 'Right Win', 2],
  ]) {
    await oldCodeKey(page, 'keydown', code);
    expect(await litParts(page)).toEqual([meta]);
    await expect(note(page)).toHaveText(`${name} key pressed. Tested ${tested} of 104 keys.`);
    await expect(page.locator('#kb-held')).toContainText(name);
    await oldCodeKey(page, 'keyup', code);
    expect(await litParts(page)).toEqual([]);
    await expect(page.locator(`[data-code="${meta}"]`)).toHaveClass(/\btested\b/);
  }
});

test.describe('a key-down for a key already down is a repeat, not a press', () => {
  const A = { code: 'KeyA', key: 'a', vk: 65 };
  const B = { code: 'KeyB', key: 'b', vk: 66 };
  const CMD = { code: 'MetaLeft', key: 'Meta', vk: 91 };
  // Each step: [ms to advance the page clock first, 'down' or 'up', key, CDP modifiers]; the note
  // after the last step. A second key-down without a key-up and without `repeat` is what WebKitGTK
  // sends when it resumes a held key's repeat.
  const CASES = [
    ['30 ms after the press (read as chatter before)', [[0, 'down', A], [30, 'down', A]], 'A key pressed. Tested 1 of 104 keys.'],
    [
      'after another key went down and up (read as a double press before)',
      [[0, 'down', A], [100, 'down', B], [50, 'up', B], [50, 'down', A]],
      'B key pressed. Tested 2 of 104 keys.',
    ],
    [
      'released in between, it is a press again',
      [[0, 'down', A], [30, 'down', A], [100, 'up', A], [70, 'down', A]],
      'Double press on the A key (200 ms apart). Double presses so far: 1. Tested 1 of 104 keys.',
    ],
    // macOS sends no key-up for a key let go while Command is held.
    [
      'pressed again while Command is held, it is a press',
      [[0, 'down', CMD, 4], [50, 'down', A, 4], [250, 'down', A, 4]],
      'Double press on the A key (250 ms apart). Double presses so far: 1. Tested 2 of 104 keys.',
    ],
    [
      'after Command is let go, a key whose key-up it swallowed is a press',
      [[0, 'down', CMD, 4], [50, 'down', A, 4], [50, 'up', CMD], [250, 'down', A]],
      'Double press on the A key (300 ms apart). Double presses so far: 1. Tested 2 of 104 keys.',
    ],
  ];
  const send = (session, type, key, modifiers = 0) =>
    session.send('Input.dispatchKeyEvent', {
      type: type === 'down' ? 'rawKeyDown' : 'keyUp',
      code: key.code,
      key: key.key,
      windowsVirtualKeyCode: key.vk,
      modifiers,
    });
  // One page for the table: after each case every key goes up, and the next case starts from Reset
  // (which forgets every press) a second later.
  test('each sequence of key-downs and key-ups', async ({ page }) => {
    await openPaused(page, 'keyboard');
    const session = await cdp(page);
    for (const [i, [name, steps, text]] of CASES.entries()) {
      await test.step(name, async () => {
        if (i > 0) {
          for (const key of [A, B, CMD]) await send(session, 'up', key);
          await page.locator('#reset').click();
          await expect(note(page)).toBeHidden();
          expect(await page.locator('#kb .on, #kb .tested').count()).toBe(0);
          await page.clock.runFor(1000);
        }
        for (const [ms, type, key, modifiers = 0] of steps) {
          if (ms) await page.clock.runFor(ms);
          await send(session, type, key, modifiers);
        }
        await expect(note(page)).toHaveText(text);
        await expect(note(page)).toHaveAttribute('data-kind', 'ok');
      });
    }
  });
});

test('a key that went down on another view, its key-up never seen, is a press on the Keyboard view', async ({ page }) => {
  // On a view that does not cancel it, the Menu key's menu may take the key-up.
  await openPaused(page, 'about');
  const session = await cdp(page);
  const A = { code: 'KeyA', key: 'a', vk: 65 };
  await rawKey(session, 'down', A);
  await page.locator('#tab-keyboard').click();
  await expect(page.locator('#tab-keyboard')).toHaveAttribute('aria-selected', 'true');
  await rawKey(session, 'down', A);
  await expect(note(page)).toHaveText('A key pressed. Tested 1 of 104 keys.');
});

test('a key held across a repeat without the flag is lit until its release and counted once', async ({ page }) => {
  await openPaused(page, 'keyboard');
  const session = await cdp(page);
  const A = { code: 'KeyA', key: 'a', vk: 65 };
  await rawKey(session, 'down', A);
  await page.clock.runFor(700);
  await rawKey(session, 'down', A);
  expect(await litParts(page)).toEqual(['KeyA']);
  await rawKey(session, 'up', A);
  expect(await litParts(page)).toEqual([]);
  // A fresh press 300 ms after the first one's repeat is a press 1,000 ms after the first: single.
  await page.clock.runFor(300);
  await rawKey(session, 'down', A);
  await expect(note(page)).toHaveText('A key pressed. Tested 1 of 104 keys.');
});
