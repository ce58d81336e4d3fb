// Keyboard view: the generated layout, lighting by physical key, notes, the tested count, Reset.
'use strict';
const { test, expect } = require('@playwright/test');
const { openPage, showTab } = require('./lib/page');
const { openPaused, cdp, rawKey, litParts } = require('./lib/input');

// Every key of the layout, in painting order.
const CODES = [
  'Escape', 'F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7', 'F8', 'F9', 'F10', 'F11', 'F12',
  'PrintScreen', 'ScrollLock', 'Pause',
  'Backquote', 'Digit1', 'Digit2', 'Digit3', 'Digit4', 'Digit5', 'Digit6', 'Digit7', 'Digit8',
  'Digit9', 'Digit0', 'Minus', 'Equal', 'Backspace',
  'Tab', 'KeyQ', 'KeyW', 'KeyE', 'KeyR', 'KeyT', 'KeyY', 'KeyU', 'KeyI', 'KeyO', 'KeyP',
  'BracketLeft', 'BracketRight', 'Backslash',
  'CapsLock', 'KeyA', 'KeyS', 'KeyD', 'KeyF', 'KeyG', 'KeyH', 'KeyJ', 'KeyK', 'KeyL',
  'Semicolon', 'Quote', 'Enter',
  'ShiftLeft', 'KeyZ', 'KeyX', 'KeyC', 'KeyV', 'KeyB', 'KeyN', 'KeyM', 'Comma', 'Period', 'Slash',
  'ShiftRight',
  'ControlLeft', 'MetaLeft', 'AltLeft', 'Space', 'AltRight', 'MetaRight', 'ContextMenu', 'ControlRight',
  'Insert', 'Home', 'PageUp', 'Delete', 'End', 'PageDown',
  'ArrowUp', 'ArrowLeft', 'ArrowDown', 'ArrowRight',
  'NumLock', 'NumpadDivide', 'NumpadMultiply', 'NumpadSubtract', 'Numpad7', 'Numpad8', 'Numpad9',
  'NumpadAdd', 'Numpad4', 'Numpad5', 'Numpad6', 'Numpad1', 'Numpad2', 'Numpad3', 'NumpadEnter',
  'Numpad0', 'NumpadDecimal',
];

const IDLE0 =
  'No key press detected yet. Press any key on your keyboard. If a key does not light up, it may not be working.';
const note = (page) => page.locator('#note');
const cap = (page, code) => page.locator(`#kb g.key[data-code="${code}"]`);
const state = (page, code) =>
  cap(page, code).evaluate((g) => [...g.classList].filter((c) => c === 'on' || c === 'tested'));

test('the layout has 104 keys with distinct codes, in table order', async ({ page }) => {
  await openPage(page, 'keyboard');
  const codes = await page.locator('#kb g.key').evaluateAll((gs) => gs.map((g) => g.dataset.code));
  expect(codes).toEqual(CODES);
  expect(new Set(codes).size).toBe(104);
  const cases = await page.locator('#kb > rect').evaluateAll((rs) =>
    rs.map((r) => [r.getAttribute('class'), ...['x', 'y', 'width', 'height', 'rx'].map((a) => Number(r.getAttribute(a)))]),
  );
  expect(cases).toEqual([
    ['kcase-wall', -30, -6, 2310, 700, 36],
    ['kcase', -30, -30, 2310, 700, 36],
  ]);
});

test.describe('key geometry and labels follow the table', () => {
  // code, cap x, y, width, height, label ('' for none), label size
  const SPOTS = [
    ['Escape', 6, 4, 88, 88, 'Esc', 24],
    ['F5', 656, 4, 88, 88, 'F5', 24],
    ['PrintScreen', 1531, 4, 88, 88, 'PrtSc', 24],
    ['Backspace', 1306, 154, 188, 88, 'Backspace', 24],
    ['Backslash', 1356, 254, 138, 88, '\\', 36],
    ['KeyA', 181, 354, 88, 88, 'A', 36],
    ['Enter', 1281, 354, 213, 88, 'Enter', 24],
    ['KeyM', 831, 454, 88, 88, 'M', 36],
    ['ShiftRight', 1231, 454, 263, 88, 'Shift', 24],
    ['Space', 381, 554, 613, 88, '', 0],
    ['ContextMenu', 1256, 554, 113, 88, 'Menu', 24],
    ['ArrowUp', 1631, 454, 88, 88, '\u2191', 36],
    ['NumpadSubtract', 2156, 154, 88, 88, '\u2212', 36],
    ['NumpadAdd', 2156, 254, 88, 188, '+', 36],
    ['NumpadEnter', 2156, 454, 88, 188, 'Enter', 24],
    ['Numpad0', 1856, 554, 188, 88, '0', 36],
    ['NumpadDecimal', 2056, 554, 88, 88, '.', 36],
  ];
  // One page for the table: the drawing is only read.
  test('each listed key: its cap, its wall and its label', async ({ page }) => {
    await openPage(page, 'keyboard');
    for (const [code, x, y, w, h, label, size] of SPOTS) {
      const got = await cap(page, code).evaluate((g) => {
        const num = (el, a) => Number(el.getAttribute(a));
        const wall = g.querySelector(':scope > rect.kwall');
        const capRect = g.querySelector(':scope > g.cap-g > rect.kcap');
        const text = g.querySelector(':scope > g.cap-g > text.klabel');
        return {
          wall: ['x', 'y', 'width', 'height', 'rx'].map((a) => num(wall, a)),
          cap: ['x', 'y', 'width', 'height', 'rx'].map((a) => num(capRect, a)),
          text: text ? [text.textContent, num(text, 'x'), num(text, 'y'), num(text, 'font-size')] : null,
        };
      });
      expect(got.cap, `${code} cap`).toEqual([x, y, w, h, 14]);
      expect(got.wall, `${code} wall`).toEqual([x, y + 9, w, h, 14]);
      expect(got.text, `${code} label`).toEqual(label ? [label, x + w / 2, y + h / 2, size] : null);
    }
  });
});

test('Left and Right Shift light different caps and are named apart', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await page.keyboard.down('ShiftLeft');
  expect(await litParts(page)).toEqual(['ShiftLeft']);
  await expect(note(page)).toHaveText('Left Shift key pressed. Tested 1 of 104 keys.');
  await page.keyboard.up('ShiftLeft');
  await page.keyboard.down('ShiftRight');
  expect(await litParts(page)).toEqual(['ShiftRight']);
  await expect(note(page)).toHaveText('Right Shift key pressed. Tested 2 of 104 keys.');
  await page.keyboard.up('ShiftRight');
  expect(await state(page, 'ShiftLeft')).toEqual(['tested']);
  expect(await state(page, 'ShiftRight')).toEqual(['tested']);
});

test('a key lights while held, sinks, and a second press 300 ms later is a double press', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await page.keyboard.down('KeyQ');
  expect(await state(page, 'KeyQ')).toEqual(['on']);
  expect(await cap(page, 'KeyQ').locator('.cap-g').evaluate((g) => getComputedStyle(g).transform)).toBe(
    'matrix(1, 0, 0, 1, 0, 7)',
  );
  await expect(note(page)).toHaveText('Q key pressed. Tested 1 of 104 keys.');
  await page.keyboard.up('KeyQ');
  expect(await state(page, 'KeyQ')).toEqual(['tested']);
  await page.clock.runFor(300);
  await page.keyboard.press('KeyQ');
  await expect(note(page)).toHaveText(
    'Double press on the Q key (300 ms apart). Double presses so far: 1. Tested 1 of 104 keys.',
  );
});

test('auto-repeat keeps the key lit and writes nothing', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await page.keyboard.down('KeyA');
  await expect(note(page)).toHaveText('A key pressed. Tested 1 of 104 keys.');
  for (let i = 0; i < 3; i++) {
    await page.clock.runFor(30);
    await page.keyboard.down('KeyA');
  }
  // Counted, a repeat 30 ms later would have been reported as chatter.
  await expect(note(page)).toHaveText('A key pressed. Tested 1 of 104 keys.');
  expect(await litParts(page)).toEqual(['KeyA']);
  await page.keyboard.up('KeyA');
  expect(await state(page, 'KeyA')).toEqual(['tested']);
});

test.describe('keys without a cap are named by code once per press', () => {
  // A user who has not chosen a layout is offered the one that has an ISO-only key.
  const UNKNOWN = [
    [{ code: 'IntlBackslash', key: '\\', vk: 226 }, 'IntlBackslash', ' It is a key of ISO keyboards: choose "ISO full size" under Layout to draw yours.'],
    [{ code: 'F13', key: 'F13', vk: 124 }, 'F13', ''],
  ];
  for (const [k, shown, offer] of UNKNOWN) {
    test(shown, async ({ page }) => {
      await openPaused(page, 'keyboard');
      const session = await cdp(page);
      await rawKey(session, 'down', k);
      await expect(note(page)).toHaveText(`This key is not shown on the keyboard (code: ${shown}).${offer}`);
      await expect(note(page)).toHaveAttribute('data-kind', 'ok');
      expect(await litParts(page)).toEqual([]);
      await page.keyboard.press('KeyQ');
      await rawKey(session, 'down', { ...k, autoRepeat: true });
      await rawKey(session, 'up', k);
      await expect(note(page)).toHaveText('Q key pressed. Tested 1 of 104 keys.');
      expect(await page.locator('#kb .tested').count()).toBe(1);
    });
  }
});

test('a key without a code is named by its key value', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await page.evaluate(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Eisu', code: '', bubbles: true, cancelable: true }));
  });
  await expect(note(page)).toHaveText('This key is not shown on the keyboard (code: Eisu).');
});

test('PrintScreen reported only on release lights for 180 ms and counts', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await page.keyboard.up('PrintScreen');
  expect(await state(page, 'PrintScreen')).toEqual(['on']);
  await expect(note(page)).toHaveText('PrtSc key pressed. Tested 1 of 104 keys.');
  await page.clock.runFor(179);
  expect(await state(page, 'PrintScreen')).toEqual(['on']);
  await page.clock.runFor(1);
  expect(await state(page, 'PrintScreen')).toEqual(['tested']);
  // A full press is counted once, on the way down.
  await page.clock.runFor(100);
  await page.keyboard.down('PrintScreen');
  await expect(note(page)).toHaveText(
    'Double press on the PrtSc key (280 ms apart). Double presses so far: 1. Tested 1 of 104 keys.',
  );
  await page.keyboard.up('PrintScreen');
  await expect(note(page)).toHaveText(
    'Double press on the PrtSc key (280 ms apart). Double presses so far: 1. Tested 1 of 104 keys.',
  );
  expect(await state(page, 'PrintScreen')).toEqual(['tested']);
});

test('Tab does not move the focus and F lights its cap without full screen', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await page.locator('#tab-keyboard').focus();
  await page.keyboard.press('Tab');
  expect(await page.evaluate(() => document.activeElement.id)).toBe('tab-keyboard');
  await expect(note(page)).toHaveText('Tab key pressed. Tested 1 of 104 keys.');
  await page.keyboard.press('f');
  await expect(note(page)).toHaveText('F key pressed. Tested 2 of 104 keys.');
  expect(await page.evaluate(() => document.fullscreenElement)).toBeNull();
  expect(await state(page, 'KeyF')).toEqual(['tested']);
});

test('keys pressed on the other views are not drawn or counted', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await page.keyboard.press('KeyW');
  for (const view of ['mouse', 'dpi', 'sound', 'gamepad', 'about']) {
    await showTab(page, view);
    await page.keyboard.press('KeyQ');
  }
  await showTab(page, 'keyboard');
  await expect(note(page)).toHaveText('W key pressed. Tested 1 of 104 keys.');
  expect(await page.locator('#kb .tested').evaluateAll((gs) => gs.map((g) => g.dataset.code))).toEqual(['KeyW']);
  await page.keyboard.press('KeyE');
  await expect(note(page)).toHaveText('E key pressed. Tested 2 of 104 keys.');
});

test('all 104 keys end the count at 104 of 104', async ({ page }) => {
  // Over three hundred inputs and clock steps: more than the usual time allowance.
  test.slow();
  await openPaused(page, 'keyboard');
  for (const code of CODES) {
    await page.keyboard.press(code);
    await page.clock.runFor(1);
  }
  await expect(note(page)).toHaveText('Numpad . key pressed. Tested 104 of 104 keys.');
  expect(await page.locator('#kb g.key.tested').count()).toBe(104);
  expect(await litParts(page)).toEqual([]);
  // Pressing a key again does not count it twice.
  await page.clock.runFor(1000);
  await page.keyboard.press('NumpadEnter');
  await expect(note(page)).toHaveText('Numpad Enter key pressed. Tested 104 of 104 keys.');
});

test('Reset clears tints, the count and the press history, and re-arms the idle prompt', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await page.keyboard.press('KeyQ');
  await page.keyboard.down('KeyW');
  await expect(note(page)).toHaveText('W key pressed. Tested 2 of 104 keys.');
  await page.locator('#reset').click();
  await expect(note(page)).toBeHidden();
  expect(await page.locator('#kb .on, #kb .tested').count()).toBe(0);
  // Released after Reset, W was never lit since and stays untinted.
  await page.keyboard.up('KeyW');
  expect(await state(page, 'KeyW')).toEqual([]);
  // No time has passed since Q went down: with its old press kept this would be chatter.
  await page.keyboard.press('KeyQ');
  await expect(note(page)).toHaveText('Q key pressed. Tested 1 of 104 keys.');
  await page.locator('#reset').click();
  await page.clock.runFor(3999);
  await expect(note(page)).toBeHidden();
  await page.clock.runFor(1);
  await expect(note(page)).toHaveText(IDLE0);
});

// Whether the page cancelled each key-down, recorded after the page's own listener.
async function watchKeyDefaults(page) {
  await page.evaluate(() => {
    window.__kept = [];
    window.addEventListener('keydown', (e) => window.__kept.push([e.code, !e.defaultPrevented]));
  });
}

test.describe('shortcuts that close the window keep their default; every other key is cancelled', () => {
  // The chord, the key whose default is checked, and whether the browser keeps its default.
  const CHORDS = [
    ['Control+KeyW', 'KeyW', true],
    ['Control+Shift+KeyW', 'KeyW', true],
    ['Control+KeyQ', 'KeyQ', true],
    ['Control+Shift+KeyQ', 'KeyQ', true],
    ['Alt+F4', 'F4', true],
    ['Control+F4', 'F4', true],
    // macOS: Cmd+W and Cmd+Q.
    ['Meta+KeyW', 'KeyW', true],
    ['Meta+Shift+KeyQ', 'KeyQ', true],
    ['KeyW', 'KeyW', false],
    ['Shift+KeyQ', 'KeyQ', false],
    ['Control+Alt+KeyW', 'KeyW', false],
    ['Control+KeyS', 'KeyS', false],
    ['Control+KeyT', 'KeyT', false],
    ['F4', 'F4', false],
    ['Tab', 'Tab', false],
    ['F5', 'F5', false],
    ['F11', 'F11', false],
    ['F12', 'F12', false],
    ['ContextMenu', 'ContextMenu', false],
  ];
  test('each chord: its default as listed, and its keys light and count', async ({ page }) => {
    await openPaused(page, 'keyboard');
    await watchKeyDefaults(page);
    const MODIFIERS = { Control: 'ControlLeft', Shift: 'ShiftLeft', Alt: 'AltLeft', Meta: 'MetaLeft' };
    for (const [chord, code, kept] of CHORDS) {
      await page.evaluate(() => (window.__kept = []));
      const parts = chord.split('+');
      for (const k of parts) await page.keyboard.down(k);
      expect((await litParts(page)).sort(), chord).toEqual(parts.map((k) => MODIFIERS[k] || k).sort());
      for (const k of [...parts].reverse()) await page.keyboard.up(k);
      const seen = await page.evaluate(() => window.__kept);
      // The chord's key as listed; the modifiers themselves are cancelled as before.
      expect(seen, chord).toEqual(parts.map((k) => [MODIFIERS[k] || k, (MODIFIERS[k] || k) === code && kept]));
      const name = code.startsWith('Key') ? code.slice(3) : code === 'ContextMenu' ? 'Menu' : code;
      await expect(note(page)).toHaveText(`${name} key pressed. Tested ${parts.length} of 104 keys.`);
      expect(await page.locator('#kb .tested').count()).toBe(parts.length);
      await page.locator('#reset').click();
    }
  });

  // Browsers take the letter of a shortcut from the layout (AZERTY's W is on KeyZ), or from the
  // physical key where the layout has no Latin letter (Cyrillic).
  const LAYOUTS = [
    ['AZERTY W', { code: 'KeyZ', key: 'w', ctrlKey: true }, true],
    ['AZERTY Z on the W key', { code: 'KeyW', key: 'z', ctrlKey: true }, false],
    ['Cyrillic on the W key', { code: 'KeyW', key: '\u0446', ctrlKey: true }, true],
    ['Cyrillic on the A key', { code: 'KeyA', key: '\u0444', ctrlKey: true }, false],
  ];
  test('the letter comes from the layout, or from the physical key', async ({ page }) => {
    await openPaused(page, 'keyboard');
    for (const [name, init, kept] of LAYOUTS) {
      const notCancelled = await page.evaluate(
        (i) => window.dispatchEvent(new KeyboardEvent('keydown', { ...i, bubbles: true, cancelable: true })),
        init,
      );
      expect(notCancelled, name).toBe(kept);
    }
  });
});

test('after a key that is not on the drawing, the idle prompt says no key was pressed for 6 s', async ({ page }) => {
  await openPaused(page, 'keyboard');
  const session = await cdp(page);
  await rawKey(session, 'down', { code: 'IntlBackslash', key: '\\', vk: 226 });
  await rawKey(session, 'up', { code: 'IntlBackslash', key: '\\', vk: 226 });
  const told =
    'This key is not shown on the keyboard (code: IntlBackslash). It is a key of ISO keyboards: choose "ISO full size" under Layout to draw yours.';
  await expect(note(page)).toHaveText(told);
  await page.clock.runFor(5999);
  await expect(note(page)).toHaveText(told);
  await page.clock.runFor(1);
  await expect(note(page)).toHaveText('No key press detected for the last 6 seconds.');
});

test('a key with neither a code nor a key value is still told apart in words', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await page.evaluate(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: '', code: '', bubbles: true, cancelable: true }));
  });
  await expect(note(page)).toHaveText(
    'This key is not shown on the keyboard, and the browser did not say which key it is.',
  );
});

test.describe('keys labelled with one mark are named in words as well', () => {
  const MARKS = [
    ['Backquote', 'Backquote (`)'],
    ['Minus', 'Minus (-)'],
    ['Equal', 'Equals (=)'],
    ['BracketLeft', 'Left bracket ([)'],
    ['BracketRight', 'Right bracket (])'],
    ['Backslash', 'Backslash (\\)'],
    ['Semicolon', 'Semicolon (;)'],
    ['Quote', "Quote (')"],
    ['Comma', 'Comma (,)'],
    ['Period', 'Period (.)'],
    ['Slash', 'Slash (/)'],
    // Named keys keep their names.
    ['NumpadDivide', 'Numpad /'],
    ['NumpadDecimal', 'Numpad .'],
    ['ArrowUp', 'Up arrow'],
    ['Digit1', '1'],
  ];
  test('each mark key on press and on a double press', async ({ page }) => {
    await openPaused(page, 'keyboard');
    let n = 0;
    for (const [code, name] of MARKS) {
      n += 1;
      await page.keyboard.press(code);
      await expect(note(page)).toHaveText(`${name} key pressed. Tested ${n} of 104 keys.`);
      await page.clock.runFor(1000);
    }
    await page.keyboard.press('Comma');
    await page.clock.runFor(200);
    await page.keyboard.press('Comma');
    await expect(note(page)).toHaveText(
      `Double press on the Comma (,) key (200 ms apart). Double presses so far: 1. Tested ${n} of 104 keys.`,
    );
  });
});
