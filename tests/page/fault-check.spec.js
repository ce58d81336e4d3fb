// The guided fault checks of the Mouse and Keyboard views, driven on the page clock so that every
// gap between presses is exactly what the case says: verdicts for clean clicking, press chatter,
// release bounce and fast honest clicking; the wheel's notches and reversals; keys typed 30 times;
// rollover limited to 6 keys and a phantom key.
'use strict';
const { test, expect } = require('@playwright/test');
const { buttonCheck } = require('./lib/checks');
const { openPaused, centre } = require('./lib/input');
const { openPage } = require('./lib/page');

// Each case: 50 clicks of the Left button, the extra presses a faulty switch adds after some of
// them (by click number), and the verdict.
const BUTTON_CASES = [
  {
    name: 'clean clicking, 3 a second',
    hold: 90, rest: 240, extras: {},
    verdict: 'Left button: no fault seen in 50 clicks.',
  },
  {
    name: 'press chatter 7 ms after three of the presses',
    hold: 90, rest: 240, extras: { 10: { on: 'press', after: 9 }, 25: { on: 'press', after: 7 }, 40: { on: 'press', after: 12 } },
    verdict: 'Left button: faulty: 3 double registrations in 50 clicks, shortest 7 ms apart.',
  },
  {
    name: 'release bounce 4 ms after two of the releases',
    hold: 100, rest: 200, extras: { 5: { on: 'release', after: 6 }, 30: { on: 'release', after: 4 } },
    verdict: 'Left button: faulty: 2 double registrations in 50 clicks, shortest 4 ms after a release.',
  },
  {
    name: 'fast honest clicking at 12 a second',
    hold: 40, rest: 43, extras: {},
    verdict: 'Left button: no fault seen in 50 clicks.',
  },
  {
    // The press 20 ms after a release is a click of its own: 49 here and it make 50.
    name: 'the thresholds: 59 ms between presses and 19 ms after a release are faults, 20 ms is not',
    clicks: 49, hold: 45, rest: 60, extras: { 3: { on: 'release', after: 20 }, 8: { on: 'release', after: 19 }, 12: { on: 'press', after: 59 } },
    verdict: 'Left button: faulty: 2 double registrations in 50 clicks: 1 on press (shortest 59 ms apart), 1 on release (shortest 19 ms after it).',
  },
];

test('the button check gives each table of gaps its verdict', async ({ page }) => {
  await openPaused(page);
  await page.click('#mouse-check-open');
  const at = await centre(page, '#mouse');
  for (const c of BUTTON_CASES) {
    await test.step(c.name, async () => {
      // Left of the centre: the check's panel stands on the right.
      await buttonCheck(page, { x: at.x - 200, y: at.y }, c);
      await expect(page.locator('#mcheck-progress')).toHaveText('Done. Choose another button, or the same one again.');
      await expect(page.locator('#mcheck-results')).toHaveText(c.verdict);
    });
  }
});

// Each case: the wheel events of the check, as [deltaY, ms before it], and the verdict.
const notches = (n, delta = 120) => Array.from({ length: n }, () => [delta, 150]);
const WHEEL_CASES = [
  ['30 notches down, one at a time', notches(30), 'Wheel: no fault seen in 30 notches down: all reported, none reversed.'],
  [
    'two notches merged into one event still count as two',
    [...notches(14), [240, 150], ...notches(14)],
    'Wheel: no fault seen in 30 notches down: all reported, none reversed.',
  ],
  ['two notches never reported', notches(28), 'Wheel: faulty: 2 notches not reported in 30 notches turned down (28 reported down).'],
  [
    'a reversal in place of a notch',
    [...notches(15), [-120, 40], ...notches(14)],
    'Wheel: faulty: 1 notch not reported and 1 reversal in 30 notches turned down (29 reported down).',
  ],
  ['upwards, with one notch too many', notches(31, -120), 'Wheel: faulty: 1 notch more than turned in 30 notches turned up (31 reported up).'],
];

test('the wheel check counts notches by the delta of a notch and reversals', async ({ page }) => {
  await openPaused(page);
  await page.click('#mouse-check-open');
  const at = await centre(page, '#mouse');
  for (const [name, events, verdict] of WHEEL_CASES) {
    await test.step(name, async () => {
      await page.click('#mcheck-wheel');
      await page.mouse.move(at.x - 200, at.y);
      for (const [delta, before] of events) {
        await page.clock.runFor(before);
        await page.mouse.wheel(0, delta);
      }
      await page.clock.runFor(500);
      await page.click('#mcheck-wheel');
      await expect(page.locator('#mcheck-wheel-out')).toHaveText(verdict);
    });
  }
});

test('the key check judges each key typed 30 times, and stopping judges the rest', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await page.click('#kb-check-btn');
  await page.click('#kcheck-repeat');
  const type = async (code, hold, rest) => {
    await page.keyboard.down(code);
    await page.clock.runFor(hold);
    await page.keyboard.up(code);
    await page.clock.runFor(rest);
  };
  for (let n = 1; n <= 30; n++) await type('KeyQ', 70, n === 30 ? 100 : 130);
  await expect(page.locator('#kcheck-results')).toHaveText('Q key: no fault seen in 30 presses.');
  // Two of W's releases are followed 8 ms later by a press the switch made as it opened.
  for (let n = 1; n <= 30; n++) {
    if (n === 7 || n === 19) {
      await type('KeyW', 70, 8);
      await type('KeyW', 2, 120);
    } else {
      await type('KeyW', 70, 130);
    }
  }
  await page.clock.runFor(100);
  await expect(page.locator('#kcheck-results p').nth(1)).toHaveText(
    'W key: faulty: 2 double registrations in 30 presses, shortest 8 ms after a release.',
  );
  // A key typed fewer times is judged when the check stops, with its own count.
  for (const rest of [130, 10, 130, 130, 130]) await type('KeyE', 50, rest);
  await page.click('#kcheck-repeat');
  await expect(page.locator('#kcheck-results p').nth(2)).toHaveText(
    'E key: faulty: 1 double registration in 4 presses, shortest 10 ms after a release.',
  );
});

// The rollover check asks for A, S, D, F, G, H, J, K, L and Space held together.
const SET = ['KeyA', 'KeyS', 'KeyD', 'KeyF', 'KeyG', 'KeyH', 'KeyJ', 'KeyK', 'KeyL', 'Space'];
const ROLL_CASES = [
  {
    name: 'a keyboard that reports only 6 of the 10',
    down: SET.slice(0, 6),
    verdicts: [
      'Rollover: exactly 6 keys were reported at once of the 10 asked for. That points to a 6-key limit: a keyboard in its USB boot mode, or with its n-key rollover (NKRO) mode turned off, reports at most 6.',
    ],
  },
  {
    name: 'all 10, and a phantom E while A, S and D are held',
    down: [...SET.slice(0, 3), 'KeyE', ...SET.slice(3)],
    verdicts: [
      'Rollover: no limit seen: all 10 keys were reported held at once.',
      'Ghosting likely: E was reported while A, S and D were held, though it is not one of the keys asked for. A keyboard without anti-ghosting reports keys that were not pressed when some keys are held together.',
    ],
  },
  {
    name: 'a keyboard that stops at 3',
    down: SET.slice(0, 3),
    verdicts: [
      'Rollover: at most 3 of the 10 keys were reported at once. If all were held, the keyboard stops at 3 keys, or some of these keys block each other in its key matrix.',
    ],
  },
];

test('the rollover check names a 6-key limit and a phantom key', async ({ page }) => {
  await openPaused(page, 'keyboard');
  await page.click('#kb-check-btn');
  for (const c of ROLL_CASES) {
    await test.step(c.name, async () => {
      await page.click('#kcheck-roll');
      for (const code of c.down) {
        await page.keyboard.down(code);
        await page.clock.runFor(30);
      }
      for (const code of c.down) {
        await page.keyboard.up(code);
        await page.clock.runFor(10);
      }
      await expect(page.locator('#kcheck-roll-text')).toHaveText('Rollover check done.');
      await expect(page.locator('#kcheck-results p')).toHaveText(c.verdicts);
    });
  }
});

// The Fault check button and its panel stand clear of the bars and the readout at every width,
// however the bars are arranged, inside the window.
test('the mouse check button and panel stay clear of the bars and the readout', async ({ page }) => {
  await openPage(page);
  await page.click('#mouse-check-open');
  for (const width of [320, 390, 480, 481, 560, 640, 700, 800, 1024, 1280, 1920]) {
    await page.setViewportSize({ width, height: 800 });
    // The bars are arranged in the page's resize listener, and again a frame after any change of
    // their size: both have run two frames after the new width.
    await page.waitForFunction((w) => window.innerWidth === w, width);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
    const b = await page.evaluate(() => {
      const box = (s) => document.querySelector(s).getBoundingClientRect().toJSON();
      return { open: box('#mouse-check-open'), panel: box('#mouse-check'), bar: box('#rate-bar'), actions: box('.actions'), tabs: box('.tabs') };
    });
    const apart = (a, c) => a.right <= c.left || c.right <= a.left || a.bottom <= c.top || c.bottom <= a.top;
    for (const other of ['bar', 'actions', 'tabs']) {
      expect(apart(b.open, b[other]), `button and ${other} at ${width} px`).toBe(true);
      expect(apart(b.panel, b[other]), `panel and ${other} at ${width} px`).toBe(true);
    }
    expect(b.panel.top, `panel under its button at ${width} px`).toBeGreaterThanOrEqual(b.open.bottom);
    expect(b.open.right, `button inside at ${width} px`).toBeLessThanOrEqual(width - 16);
    expect(b.panel.right, `panel inside at ${width} px`).toBeLessThanOrEqual(width - 16);
    expect(b.panel.bottom, `panel above the bottom at ${width} px`).toBeLessThanOrEqual(800);
  }
});
