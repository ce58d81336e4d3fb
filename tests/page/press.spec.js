// Press classification: single presses, double presses and switch chatter, by gap and identifier.
'use strict';
const { test, expect } = require('@playwright/test');
const { openPage } = require('./lib/page');
const { openPaused, centre, cdp, rawKey } = require('./lib/input');

const CHATTER = (label, noun, ms, n, word, extra = '') =>
  `${label} ${noun} registered 2 presses ${ms} ms apart. One press should not do that, so the switch may be faulty (${word}). Occurrences: ${n}.${extra}`;
const mouseChatter = (label, ms, n) => CHATTER(label, 'button', ms, n, 'double-click chatter');
const mouseDouble = (label, ms, n) =>
  `Double click on the ${label} button (${ms} ms apart). Double clicks so far: ${n}.`;

// Each case: the presses in order, the clock advanced before each press, and the note after it.
const CASES = [
  {
    name: 'the first press of a button is single even right after another button',
    steps: [
      ['left', 0, 'Left button clicked.', 'ok'],
      ['right', 20, 'Right button clicked.', 'ok'],
      ['middle', 20, 'Middle button clicked.', 'ok'],
    ],
  },
  {
    name: 'gaps are measured per button',
    steps: [
      ['left', 0, 'Left button clicked.', 'ok'],
      ['right', 100, 'Right button clicked.', 'ok'],
      ['left', 250, mouseDouble('Left', 350, 1), 'ok'],
      ['right', 300, 'Right button clicked.', 'ok'],
    ],
  },
  {
    name: '59 ms is chatter',
    steps: [
      ['left', 0, 'Left button clicked.', 'ok'],
      ['left', 59, mouseChatter('Left', 59, 1), 'warn'],
    ],
  },
  {
    name: '60 ms is a double click',
    steps: [
      ['left', 0, 'Left button clicked.', 'ok'],
      ['left', 60, mouseDouble('Left', 60, 1), 'ok'],
    ],
  },
  {
    name: 'exactly 400 ms is still a double click',
    steps: [
      ['right', 0, 'Right button clicked.', 'ok'],
      ['right', 400, mouseDouble('Right', 400, 1), 'ok'],
    ],
  },
  {
    name: '401 ms is a single click',
    steps: [
      ['right', 0, 'Right button clicked.', 'ok'],
      ['right', 401, 'Right button clicked.', 'ok'],
    ],
  },
  {
    name: 'three presses 30 ms apart are two chatter reports',
    steps: [
      ['left', 0, 'Left button clicked.', 'ok'],
      ['left', 30, mouseChatter('Left', 30, 1), 'warn'],
      ['left', 30, mouseChatter('Left', 30, 2), 'warn'],
    ],
  },
  {
    name: 'double clicks and chatter are counted apart, across buttons',
    steps: [
      ['left', 0, 'Left button clicked.', 'ok'],
      ['left', 200, mouseDouble('Left', 200, 1), 'ok'],
      ['left', 30, mouseChatter('Left', 30, 1), 'warn'],
      ['right', 500, 'Right button clicked.', 'ok'],
      ['right', 100, mouseDouble('Right', 100, 2), 'ok'],
      ['right', 10, mouseChatter('Right', 10, 2), 'warn'],
      ['left', 1000, 'Left button clicked.', 'ok'],
    ],
  },
];

// One page for the table: each case after the first starts from Reset, which forgets every earlier
// press (a press kept would make the case's first press chatter, 0 ms after the last one).
test('classification of mouse presses on the page clock, case by case', async ({ page }) => {
  await openPaused(page);
  const at = await centre(page, '#mouse');
  const note = page.locator('#note');
  for (const [i, c] of CASES.entries()) {
    if (i > 0) {
      await page.click('#reset');
      await expect(note, c.name).toBeHidden();
    }
    await page.mouse.move(at.x, at.y);
    for (const [button, gap, text, kind] of c.steps) {
      if (gap) await page.clock.runFor(gap);
      await page.mouse.down({ button });
      await page.mouse.up({ button });
      await expect(note, c.name).toHaveText(text);
      await expect(note, c.name).toHaveAttribute('data-kind', kind);
    }
  }
});

test('keyboard presses use the key words and carry the tested count', async ({ page }) => {
  await openPaused(page, 'keyboard');
  const note = page.locator('#note');
  await page.keyboard.press('KeyQ');
  await page.clock.runFor(20);
  await page.keyboard.press('KeyQ');
  await expect(note).toHaveText(CHATTER('Q', 'key', 20, 1, 'key chatter', ' Tested 1 of 104 keys.'));
  await expect(note).toHaveAttribute('data-kind', 'warn');
  await page.clock.runFor(150);
  await page.keyboard.press('KeyQ');
  await expect(note).toHaveText(
    'Double press on the Q key (150 ms apart). Double presses so far: 1. Tested 1 of 104 keys.',
  );
});

// The page clock only moves in whole milliseconds; a stand-in for the events' time stamps shows
// that fractional gaps are rounded before the thresholds are applied.
test.describe('fractional gaps are rounded to whole milliseconds', () => {
  const ROUNDING = [
    [59.4, mouseChatter('Left', 59, 1)],
    [59.6, mouseDouble('Left', 60, 1)],
    [400.4, mouseDouble('Left', 400, 1)],
    [400.5, 'Left button clicked.'],
  ];
  // One page for the table: each case from Reset, its first press 10 s after the last case's.
  test('each gap, rounded, then judged', async ({ page }) => {
    await page.addInitScript(() => {
      let now = 5000;
      Object.defineProperty(Event.prototype, 'timeStamp', { configurable: true, get: () => now });
      window.setTestNow = (t) => {
        now = t;
      };
    });
    await openPage(page);
    const at = await centre(page, '#mouse');
    const note = page.locator('#note');
    for (const [i, [gap, text]] of ROUNDING.entries()) {
      const base = 5000 + 10_000 * i;
      if (i > 0) {
        await page.click('#reset');
        await expect(note).toBeHidden();
        await page.evaluate((t) => window.setTestNow(t), base);
      }
      await page.mouse.click(at.x, at.y);
      await expect(note, `${gap} ms`).toHaveText('Left button clicked.');
      await page.evaluate((t) => window.setTestNow(t), base + gap);
      await page.mouse.click(at.x, at.y);
      await expect(note, `${gap} ms`).toHaveText(text);
    }
  });
});

test('on the keyboard a key that bounces on release warns, and a double letter is a double press', async ({ page }) => {
  await openPaused(page, 'keyboard');
  const note = page.locator('#note');
  const step = async (type, then) => {
    await page.keyboard[type]('KeyL');
    await page.clock.runFor(then);
  };
  // Typed "ll": held 70 ms, pressed again 60 ms after the release.
  for (const [type, then] of [['down', 70], ['up', 60], ['down', 80], ['up', 5]]) await step(type, then);
  await expect(note).toHaveText('Double press on the L key (130 ms apart). Double presses so far: 1. Tested 1 of 104 keys.');
  // Let go after 80 ms, down again 5 ms later: the switch bounced as it opened.
  await step('down', 1);
  await expect(note).toHaveText(
    'L key registered a press 5 ms after its release. No finger presses again that fast, so the switch may be faulty (key chatter on release). Occurrences: 1. Tested 1 of 104 keys.',
  );
  await expect(note).toHaveAttribute('data-kind', 'warn');
});

test.describe('no idle prompt while a button or key is held; it counts from the release', () => {
  const IDLE_N = {
    mouse: 'No click or scroll detected for the last 6 seconds.',
    keyboard: 'No key press detected for the last 6 seconds.',
  };
  const UNSHOWN = { code: 'IntlBackslash', key: '\\', vk: 226 };
  // The view, how to press and release, and the note the press writes.
  const CASES = [
    [
      'a mouse button', 'mouse',
      async (page, type) => {
        if (type === 'down') await page.mouse.move(...Object.values(await centre(page, '#mouse')));
        await page.mouse[type]({ button: 'right' });
      },
      'Right button clicked.',
    ],
    ['a key on the drawing', 'keyboard', (page, type) => page.keyboard[type]('KeyQ'), 'Q key pressed. Tested 1 of 104 keys.'],
    [
      'a key the drawing lacks', 'keyboard',
      async (page, type) => rawKey(await cdp(page), type, UNSHOWN),
      'This key is not shown on the keyboard (code: IntlBackslash). It is a key of ISO keyboards: choose "ISO full size" under Layout to draw yours.',
    ],
  ];
  for (const [name, view, press, pressed] of CASES) {
    test(name, async ({ page }) => {
      await openPaused(page, view);
      const note = page.locator('#note');
      await press(page, 'down');
      await expect(note).toHaveText(pressed);
      await page.clock.runFor(20_000);
      await expect(note).toHaveText(pressed);
      await press(page, 'up');
      await page.clock.runFor(5999);
      await expect(note).toHaveText(pressed);
      await page.clock.runFor(1);
      await expect(note).toHaveText(IDLE_N[view]);
    });
  }
});
