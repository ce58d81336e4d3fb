// Keyboard layouts: every layout's table (codes, totals, telling positions, every key pressed),
// switching and remembering the choice, the offer of a matching layout, the user's own legends.
'use strict';
const { test, expect } = require('@playwright/test');
const { openPage } = require('./lib/page');
const { openPaused, cdp, rawKey } = require('./lib/input');

const note = (page) => page.locator('#note');
const capOf = (page, code) => page.locator(`#kb g.key[data-code="${code}"]`);
// A cap's box in drawing units from its place in key units (one unit is 100, caps 12 apart).
const box = (x, y, w = 1, h = 1) => [100 * x + 6, 100 * y + 4, 100 * w - 12, 100 * h - 12];

// Every layout: testable keys (an Fn cap is drawn but not counted), the view box, caps at telling
// places with their labels, and keys it must not have.
const LAYOUTS = {
  ansi: {
    keys: 104, view: '-50 -50 2350 790',
    at: { Backslash: [box(13.5, 2.5, 1.5), '\\'], Enter: [box(12.75, 3.5, 2.25), 'Enter'], ShiftLeft: [box(0, 4.5, 2.25), 'Shift'], NumpadAdd: [box(21.5, 2.5, 1, 2), '+'] },
    absent: ['IntlBackslash', 'IntlRo'],
  },
  'ansi-tkl': {
    keys: 87, view: '-50 -50 1925 790',
    at: { Pause: [box(17.25, 0), 'Pause'], ArrowRight: [box(17.25, 5.5), '\u2192'] },
    absent: ['NumLock', 'Numpad0', 'NumpadEnter'],
  },
  'ansi-75': {
    keys: 83, view: '-50 -50 1700 765', fn: box(11, 5.25),
    at: { Delete: [box(15, 0), 'Del'], Home: [box(15, 1.25), 'Home'], ArrowUp: [box(14, 4.25), '\u2191'], ShiftRight: [box(12.25, 4.25, 1.75), 'Shift'], ArrowRight: [box(15, 5.25), '\u2192'] },
    absent: ['ScrollLock', 'NumLock', 'MetaRight'],
  },
  'ansi-65': {
    keys: 67, view: '-50 -50 1700 640', fn: box(11, 4),
    at: { Escape: [box(0, 0), 'Esc'], Digit1: [box(1, 0), '1'], Delete: [box(15, 0), 'Del'], ArrowUp: [box(14, 3), '\u2191'] },
    absent: ['F1', 'Backquote', 'Insert'],
  },
  'ansi-60': {
    keys: 60, view: '-50 -50 1600 640', fn: box(11.25, 4, 1.25),
    at: { Escape: [box(0, 0), 'Esc'], ContextMenu: [box(12.5, 4, 1.25), 'Menu'], ControlRight: [box(13.75, 4, 1.25), 'Ctrl'] },
    absent: ['F1', 'ArrowUp', 'Delete', 'Backquote'],
  },
  iso: {
    keys: 105, view: '-50 -50 2350 790', isoEnter: 2.5,
    at: { Backslash: [box(12.75, 3.5), '\\'], IntlBackslash: [box(1.25, 4.5), '\\'], ShiftLeft: [box(0, 4.5, 1.25), 'Shift'], KeyZ: [box(2.25, 4.5), 'Z'] },
    absent: ['IntlRo', 'IntlYen'],
  },
  'iso-tkl': { keys: 88, view: '-50 -50 1925 790', isoEnter: 2.5, at: { IntlBackslash: [box(1.25, 4.5), '\\'] }, absent: ['NumLock'] },
  'iso-75': { keys: 84, view: '-50 -50 1700 765', isoEnter: 2.25, fn: box(11, 5.25), at: { IntlBackslash: [box(1.25, 4.25), '\\'], PageDown: [box(15, 3.25), 'PgDn'] }, absent: ['NumLock'] },
  'iso-65': { keys: 68, view: '-50 -50 1700 640', isoEnter: 1, fn: box(11, 4), at: { IntlBackslash: [box(1.25, 3), '\\'], Backslash: [box(12.75, 2), '\\'] }, absent: ['F1'] },
  'iso-60': { keys: 61, view: '-50 -50 1600 640', isoEnter: 1, fn: box(11.25, 4, 1.25), at: { IntlBackslash: [box(1.25, 3), '\\'] }, absent: ['F1', 'ArrowUp'] },
  jis: {
    keys: 109, view: '-50 -50 2350 790', isoEnter: 2.5,
    at: {
      IntlYen: [box(13, 1.5), '\u00a5'], Backspace: [box(14, 1.5), 'Bksp'], IntlRo: [box(12.25, 4.5), '\\'],
      ShiftRight: [box(13.25, 4.5, 1.75), 'Shift'], NonConvert: [box(3.75, 5.5), '\u7121\u5909\u63db'],
      Space: [box(4.75, 5.5, 3.25), null], Convert: [box(8, 5.5), '\u5909\u63db'], KanaMode: [box(9, 5.5), '\u304b\u306a'],
      Backslash: [box(12.75, 3.5), ']'], Backquote: [box(0, 1.5), '\u534a/\u5168'],
    },
    absent: ['IntlBackslash'],
  },
  'mac-ansi': {
    keys: 107, view: '-50 -50 2350 790', fn: box(15.25, 1.5),
    at: {
      ControlLeft: [box(0, 5.5, 1.5), 'Control'], AltLeft: [box(1.5, 5.5, 1.25), 'Option'], MetaLeft: [box(2.75, 5.5, 1.5), 'Command'],
      MetaRight: [box(10.75, 5.5, 1.5), 'Command'], NumLock: [box(18.5, 1.5), 'Clear'], NumpadEqual: [box(19.5, 1.5), '='],
      NumpadAdd: [box(21.5, 3.5), '+'], F13: [box(15.25, 0), 'F13'], F19: [box(21.5, 0), 'F19'], Backspace: [box(13, 1.5, 2), 'Delete'],
    },
    absent: ['ContextMenu', 'Insert', 'PrintScreen', 'IntlBackslash'],
  },
  // Chromium reports a Mac ISO board's keys by place: the top-left key (§) is Backquote and the key
  // beside Left Shift is IntlBackslash, as on a PC ISO board.
  'mac-iso': {
    keys: 108, view: '-50 -50 2350 790', isoEnter: 2.5, fn: box(15.25, 1.5),
    at: { Backquote: [box(0, 1.5), '`'], IntlBackslash: [box(1.25, 4.5), '\\'], MetaLeft: [box(2.75, 5.5, 1.5), 'Command'] },
    absent: ['ContextMenu', 'Insert'],
  },
};

// One page for the whole table: each case draws its layout, presses every key, then resets.
test.describe('every layout', () => {
  let page;
  let session;
  test.beforeAll(async ({ browser }) => {
    page = await browser.newPage({ baseURL: test.info().project.use.baseURL });
    // The table's own legends: without the layout map the machine's keyboard layout plays no part.
    await page.addInitScript(() => delete Navigator.prototype.keyboard);
    await openPage(page, 'keyboard');
    session = await page.context().newCDPSession(page);
  });
  test.afterAll(async () => page.close());

  for (const [id, want] of Object.entries(LAYOUTS)) {
    test(id, async () => {
      await page.locator('#reset').click();
      await page.selectOption('#kb-layout', id);
      const drawn = await page.evaluate(() => ({
        codes: [...document.querySelectorAll('#kb g.key')].map((g) => g.dataset.code),
        view: document.getElementById('kb').getAttribute('viewBox'),
        labels: [...document.querySelectorAll('#kb .klabel')].map((t) => t.textContent),
        fn: [...document.querySelectorAll('#kb g.kinert .kcap')].map((r) => {
          const b = r.getBBox();
          return [b.x, b.y, b.width, b.height];
        }),
      }));
      expect(drawn.codes.length).toBe(want.keys);
      expect(new Set(drawn.codes).size).toBe(want.keys);
      expect(drawn.view).toBe(want.view);
      expect(drawn.fn).toEqual(want.fn ? [want.fn] : []);
      for (const code of want.absent) expect(drawn.codes).not.toContain(code);
      if (id.startsWith('mac')) expect(drawn.labels).not.toContain('Win');
      for (const [code, [at, label]] of Object.entries(want.at)) {
        const got = await capOf(page, code).evaluate((g) => {
          const b = g.querySelector('.kcap').getBBox();
          const t = g.querySelector('.klabel');
          return [[b.x, b.y, b.width, b.height], t ? t.textContent : null];
        });
        expect(got, code).toEqual([at, label]);
      }
      if (want.isoEnter !== undefined) {
        // The tall Enter: 1.5 units wide on its upper row, its lower half 0.25 units narrower on the left.
        const [x, y, w, h] = box(13.5, want.isoEnter, 1.5, 2);
        const inside = await capOf(page, 'Enter').evaluate(
          (g, pts) => pts.map(([px, py]) => g.querySelector('.kcap').isPointInFill(new DOMPoint(px, py))),
          [[x + 10, y + 40], [x + 10, y + 140], [x + 40, y + 140], [x + w - 10, y + h - 10]],
        );
        expect(inside).toEqual([true, false, true, true]);
        expect(await capOf(page, 'Enter').locator('.kcap').evaluate((p) => p.tagName)).toBe('path');
      }
      // Every key of the drawing, pressed and released through the browser's input pipeline.
      await Promise.all(
        drawn.codes.flatMap((code) => [
          rawKey(session, 'down', { code, key: code }),
          rawKey(session, 'up', { code, key: code }),
        ]),
      );
      await expect(note(page)).toHaveText(new RegExp(`Tested ${want.keys} of ${want.keys} keys\\.$`));
      expect(await page.locator('#kb g.key.tested').count()).toBe(want.keys);
    });
  }
});

test('switching layouts keeps the keys both share, says so, and is remembered', async ({ page }) => {
  await openPaused(page, 'keyboard');
  for (const k of ['KeyQ', 'KeyW', 'Enter', 'NumpadEnter']) await page.keyboard.press(k);
  await expect(note(page)).toHaveText('Numpad Enter key pressed. Tested 4 of 104 keys.');
  await page.selectOption('#kb-layout', 'ansi-tkl');
  await expect(note(page)).toHaveText(
    'Showing the ANSI tenkeyless layout. 3 tested keys are on both layouts and kept. 1 tested key is not on this layout. Tested 3 of 87 keys.',
  );
  expect(await page.locator('#kb g.key.tested').evaluateAll((gs) => gs.map((g) => g.dataset.code))).toEqual(['KeyQ', 'KeyW', 'Enter']);
  expect(await page.evaluate(() => localStorage.getItem('ondrel-kb-layout'))).toBe('ansi-tkl');
  await page.keyboard.press('KeyE');
  await expect(note(page)).toHaveText('E key pressed. Tested 4 of 87 keys.');
  // Back on the full board, the numeric pad's Enter is tested again.
  await page.selectOption('#kb-layout', 'ansi');
  await expect(note(page)).toHaveText('Showing the ANSI full size layout. 4 tested keys are on both layouts and kept. Tested 5 of 104 keys.');
  await expect(capOf(page, 'NumpadEnter')).toHaveClass(/tested/);
  await page.selectOption('#kb-layout', 'iso-60');
  await page.reload();
  await expect(page.locator('#kb-layout')).toHaveValue('iso-60');
  expect(await page.locator('#kb g.key').count()).toBe(61);
  await page.keyboard.press('KeyQ');
  await expect(note(page)).toHaveText('Q key pressed. Tested 1 of 61 keys.');
});

test.describe('a layout that cannot be stored or read back falls back to the default board', () => {
  const CASES = {
    'storage throws': () => {
      for (const m of ['getItem', 'setItem']) {
        Storage.prototype[m] = () => {
          throw new DOMException('denied', 'SecurityError');
        };
      }
    },
    'unknown stored value': () => {
      if (!sessionStorage.getItem('seeded')) {
        sessionStorage.setItem('seeded', '1');
        localStorage.setItem('ondrel-kb-layout', 'dvorak');
      }
    },
  };
  for (const [name, init] of Object.entries(CASES)) {
    test(name, async ({ page }) => {
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.addInitScript(init);
      await openPage(page, 'keyboard');
      await expect(page.locator('#kb-layout')).toHaveValue('ansi');
      expect(await page.locator('#kb g.key').count()).toBe(104);
      await page.selectOption('#kb-layout', 'jis');
      await expect(note(page)).toHaveText('Showing the JIS full size layout. Tested 0 of 109 keys.');
      expect(errors).toEqual([]);
    });
  }
});

test('a key of another layout brings an offer until a layout is chosen, never a switch', async ({ page }) => {
  await openPaused(page, 'keyboard');
  const session = await cdp(page);
  await rawKey(session, 'down', { code: 'IntlRo', key: '\\', vk: 193 });
  await expect(note(page)).toHaveText(
    'This key is not shown on the keyboard (code: IntlRo). It is a key of Japanese keyboards: choose "JIS full size" under Layout to draw yours.',
  );
  await expect(page.locator('#kb-layout')).toHaveValue('ansi');
  await rawKey(session, 'up', { code: 'IntlRo', key: '\\', vk: 193 });
  // Chosen once (the default board, explicitly), the plain note stays.
  await page.selectOption('#kb-layout', 'ansi-tkl');
  await page.selectOption('#kb-layout', 'ansi');
  await rawKey(session, 'down', { code: 'IntlBackslash', key: '\\', vk: 226 });
  await expect(note(page)).toHaveText('This key is not shown on the keyboard (code: IntlBackslash).');
});

// The user's layout, as navigator.keyboard.getLayoutMap() would give it.
const MAPS = {
  azerty: { KeyQ: 'a', KeyA: 'q', KeyW: 'z', KeyZ: 'w', KeyM: ',', Semicolon: 'm', Digit1: '&', Digit2: '\u00e9' },
  qwertz: { KeyY: 'z', KeyZ: 'y', Minus: '\u00df', BracketLeft: '\u00fc', Backquote: '^' },
};

test.describe('legends follow the user\'s layout where the browser gives it', () => {
  const CASES = [
    ['azerty', 'KeyQ', 'A', { KeyQ: 'A', KeyA: 'Q', KeyW: 'Z', Semicolon: 'M', KeyM: ',', Digit1: '&', Digit2: '\u00c9', KeyE: 'E' }],
    ['qwertz', 'KeyY', 'Z', { KeyY: 'Z', KeyZ: 'Y', Minus: '\u00df', BracketLeft: '\u00dc', Backquote: '^', KeyQ: 'Q' }],
  ];
  for (const [name, code, legend, caps] of CASES) {
    test(name, async ({ page }) => {
      await page.addInitScript((entries) => {
        const map = new Map(entries);
        Object.defineProperty(Navigator.prototype, 'keyboard', {
          configurable: true,
          get: () => ({ getLayoutMap: () => Promise.resolve(map) }),
        });
      }, Object.entries(MAPS[name]));
      await openPaused(page, 'keyboard');
      await expect(page.locator('#kb-legends')).toHaveText('Legends of your keyboard layout.');
      for (const [c, text] of Object.entries(caps)) await expect(capOf(page, c).locator('.klabel'), c).toHaveText(text);
      await page.keyboard.press(code);
      await expect(note(page)).toHaveText(`${legend} key pressed. Tested 1 of 104 keys.`);
      // A change of layout keeps the user's legends.
      await page.selectOption('#kb-layout', 'iso-tkl');
      await expect(capOf(page, code).locator('.klabel')).toHaveText(legend);
    });
  }

  const US = [
    ['absent', () => delete Navigator.prototype.keyboard, 'US legends: this browser does not tell pages your keyboard layout.'],
    [
      'refused',
      () =>
        Object.defineProperty(Navigator.prototype, 'keyboard', {
          configurable: true,
          get: () => ({ getLayoutMap: () => Promise.reject(new DOMException('no', 'SecurityError')) }),
        }),
      'US legends: the browser did not give your keyboard layout.',
    ],
  ];
  for (const [name, init, words] of US) {
    test(`${name}: US legends, and the view says so`, async ({ page }) => {
      await page.addInitScript(init);
      await openPaused(page, 'keyboard');
      await expect(page.locator('#kb-legends')).toHaveText(words);
      await expect(capOf(page, 'KeyQ').locator('.klabel')).toHaveText('Q');
      await page.keyboard.press('KeyQ');
      await expect(note(page)).toHaveText('Q key pressed. Tested 1 of 104 keys.');
    });
  }
});
