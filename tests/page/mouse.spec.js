// Mouse view: buttons light while held and stay tested, wheel steps, reversals, full screen, Reset.
'use strict';
const { test, expect } = require('@playwright/test');
const { openPage, pauseSoon } = require('./lib/page');
const { openPaused, cdp, rawButton, rawKey, centre, litParts } = require('./lib/input');
const { sideButtonsAsWebKit } = require('./lib/webkit-input');

const IDLE0 =
  'No click or scroll detected yet. Press any button or turn the wheel. If nothing lights up, that part may not be working.';
const flipNote = (was, now, ms, n) =>
  `Scroll error: while scrolling ${was}, the wheel suddenly reported ${now} (${ms} ms apart). A hand cannot reverse that fast, so the wheel sensor may be faulty. Occurrences: ${n}.`;

async function overDrawing(page) {
  const at = await centre(page, '#mouse');
  await page.mouse.move(at.x, at.y);
  return at;
}

async function classes(page, id) {
  return page.locator('#' + id).evaluate((el) => [...el.classList].filter((c) => c === 'on' || c === 'tested'));
}

test.describe('each button lights its part while held and leaves it tested', () => {
  const BUTTONS = [
    ['left', 'b0', 'Left'],
    ['middle', 'b1', 'Middle'],
    ['right', 'b2', 'Right'],
    ['back', 'b3', 'Back'],
    ['forward', 'b4', 'Forward'],
  ];
  // One page for the table: each button after the first from Reset, which clears every tint.
  test('each button in turn', async ({ page }) => {
    await openPaused(page);
    const session = await cdp(page);
    for (const [i, [button, id, label]] of BUTTONS.entries()) {
      await test.step(`${label} (${id})`, async () => {
        if (i > 0) {
          await page.locator('#reset').click();
          expect(await page.locator('#view-mouse .tested, #view-mouse .on').count()).toBe(0);
        }
        const at = await overDrawing(page);
        const viaCdp = button === 'back' || button === 'forward';
        if (viaCdp) await rawButton(session, 'down', button, at.x, at.y);
        else await page.mouse.down({ button });
        expect(await litParts(page)).toEqual([id]);
        expect(await classes(page, id)).toEqual(['on']);
        await expect(page.locator('#note')).toHaveText(`${label} button clicked.`);
        if (viaCdp) await rawButton(session, 'up', button, at.x, at.y);
        else await page.mouse.up({ button });
        expect(await litParts(page)).toEqual([]);
        expect(await classes(page, id)).toEqual(['tested']);
        if (id === 'b1') expect(await page.locator('#b1').evaluate((el) => el.style.fill)).toBe('var(--tested)');
        // Back and forward presses are cancelled, so the page stays where it is.
        expect(page.url()).toMatch(/\/$/);
      });
    }
  });
});

test('the back and forward buttons do not move through the view history', async ({ page }) => {
  await openPage(page, 'keyboard');
  await page.locator('#tab-mouse').click();
  await expect(page.locator('#tab-mouse')).toHaveAttribute('aria-selected', 'true');
  const at = await overDrawing(page);
  const session = await cdp(page);
  for (const button of ['back', 'forward']) {
    await rawButton(session, 'down', button, at.x, at.y);
    await rawButton(session, 'up', button, at.x, at.y);
  }
  await expect(page.locator('#note')).toHaveText('Forward button clicked.');
  expect(await page.evaluate(() => location.hash)).toBe('#mouse');
  await expect(page.locator('#tab-mouse')).toHaveAttribute('aria-selected', 'true');
});

test('a sixth button is named but lights nothing', async ({ page }) => {
  await openPaused(page);
  await page.locator('#mouse').evaluate((svg) => {
    svg.dispatchEvent(new MouseEvent('mousedown', { button: 5, bubbles: true, cancelable: true }));
  });
  await expect(page.locator('#note')).toHaveText('Button 6 button clicked.');
  expect(await litParts(page)).toEqual([]);
  await page.locator('#mouse').evaluate((svg) => {
    svg.dispatchEvent(new MouseEvent('mouseup', { button: 5, bubbles: true, cancelable: true }));
  });
  expect(await page.locator('#view-mouse .tested').count()).toBe(0);
});

const UNNAMED_NOTE =
  ' The browser did not say which button this was; WebKit on Linux reports the Back and Forward buttons this way.';

test('a press that names no button (WebKitGTK\'s Back and Forward) is not the Left button but a button of its own', async ({
  page,
}) => {
  await page.addInitScript(sideButtonsAsWebKit);
  await openPaused(page);
  const at = await overDrawing(page);
  const session = await cdp(page);
  const note = page.locator('#note');
  await rawButton(session, 'down', 'back', at.x, at.y);
  expect(await litParts(page)).toEqual([]);
  await rawButton(session, 'up', 'back', at.x, at.y);
  // It waits a moment for a step through the history that would name it, then counts on its own.
  await page.clock.runFor(249);
  await expect(note).toHaveText(IDLE0);
  await page.clock.runFor(1);
  await expect(note).toHaveText('Unnamed button clicked.' + UNNAMED_NOTE);
  // Timed by the presses themselves, not by when they were counted: 300 ms apart is a double click.
  await page.clock.runFor(50);
  await rawButton(session, 'down', 'forward', at.x, at.y);
  await rawButton(session, 'up', 'forward', at.x, at.y);
  await page.clock.runFor(250);
  await expect(note).toHaveText('Double click on the Unnamed button (300 ms apart). Double clicks so far: 1.' + UNNAMED_NOTE);
  expect(await page.locator('#view-mouse .tested, #view-mouse .on').count()).toBe(0);
  // Chromium's own Left press, with its button bit, is still the Left button.
  await page.mouse.down();
  expect(await litParts(page)).toEqual(['b0']);
  await page.mouse.up();
  await expect(note).toHaveText('Left button clicked.');
  expect(await classes(page, 'b0')).toEqual(['tested']);
});

test.describe('a Left press without its button bit is still the Left button', () => {
  // Presses that report `buttons` 0 but are the Left button all the same.
  const CASES = [
    [
      'a trusted press that names the Left button in `which` (as pen and touch presses may report)',
      () => {
        const get = Object.getOwnPropertyDescriptor(MouseEvent.prototype, 'buttons').get;
        Object.defineProperty(MouseEvent.prototype, 'buttons', {
          get() {
            return this.isTrusted ? 0 : get.call(this);
          },
          configurable: true,
        });
      },
      async (page) => {
        await page.mouse.down();
        await page.mouse.up();
      },
    ],
    [
      "a script's own event, even one whose `which` reads 0",
      () => {
        const get = Object.getOwnPropertyDescriptor(UIEvent.prototype, 'which').get;
        Object.defineProperty(UIEvent.prototype, 'which', {
          get() {
            return this.isTrusted ? get.call(this) : 0;
          },
          configurable: true,
        });
      },
      (page) =>
        page.locator('#mouse').evaluate((svg) => {
          for (const type of ['mousedown', 'mouseup']) {
            svg.dispatchEvent(new MouseEvent(type, { button: 0, buttons: 0, bubbles: true, cancelable: true }));
          }
        }),
    ],
  ];
  for (const [name, init, press] of CASES) {
    test(name, async ({ page }) => {
      await page.addInitScript(init);
      await openPaused(page);
      await overDrawing(page);
      await press(page);
      await expect(page.locator('#note')).toHaveText('Left button clicked.');
      expect(await classes(page, 'b0')).toEqual(['tested']);
      await page.clock.runFor(1000);
      await expect(page.locator('#note')).toHaveText('Left button clicked.');
    });
  }
});

test('a right click on the drawing opens no context menu', async ({ page }) => {
  await openPaused(page);
  await page.evaluate(() => {
    window.menuEvents = [];
    window.addEventListener('contextmenu', (e) => window.menuEvents.push(e.defaultPrevented));
  });
  const at = await overDrawing(page);
  await page.mouse.click(at.x, at.y, { button: 'right' });
  expect(await page.evaluate(() => window.menuEvents)).toEqual([true]);
  await expect(page.locator('#note')).toHaveText('Right button clicked.');
  expect(await classes(page, 'b2')).toEqual(['tested']);
});

test('clicks on the tab bar, the action bar and the note line are not counted', async ({ page }) => {
  await openPaused(page);
  const note = page.locator('#note');
  await expect(note).toHaveText(IDLE0);
  for (const target of ['#tab-mouse', '#theme', '#note']) {
    for (const button of ['left', 'right', 'middle']) await page.locator(target).click({ button, position: { x: 4, y: 4 } });
  }
  await expect(note).toHaveText(IDLE0);
  expect(await page.locator('#view-mouse .tested, #view-mouse .on').count()).toBe(0);
});

test('a press released over the tab bar does not leave its part lit', async ({ page }) => {
  await openPaused(page);
  await overDrawing(page);
  await page.mouse.down();
  expect(await litParts(page)).toEqual(['b0']);
  const tab = await centre(page, '#tab-about');
  await page.mouse.move(tab.x, tab.y);
  await page.mouse.up();
  expect(await litParts(page)).toEqual([]);
  expect(await classes(page, 'b0')).toEqual(['tested']);
  await expect(page.locator('#tab-mouse')).toHaveAttribute('aria-selected', 'true');
});

test('a button held while the window loses focus ends unlit and tested', async ({ page }) => {
  await openPaused(page);
  await overDrawing(page);
  await page.mouse.down({ button: 'middle' });
  expect(await litParts(page)).toEqual(['b1']);
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  expect(await litParts(page)).toEqual([]);
  expect(await classes(page, 'b1')).toEqual(['tested']);
});

test.describe('wheel steps and reversals', () => {
  // Steps: direction and the milliseconds since the step before; the note after the last step.
  const CASES = [
    ['the first step is never a reversal', [['up', 0]], 'Scrolled up. Scroll up: 1 tick, scroll down: 0 ticks.', 'ok'],
    ['down, down, up 60 ms later is a reversal', [['down', 0], ['down', 10], ['up', 60]], flipNote('down', 'up', '60.0', 1), 'warn'],
    [
      'down, down, up 61 ms later is not',
      [['down', 0], ['down', 10], ['up', 61]],
      'Scrolled up. Scroll up: 1 tick, scroll down: 2 ticks.',
      'ok',
    ],
    [
      'down, up within 60 ms is not: there was no steady run',
      [['down', 0], ['up', 10]],
      'Scrolled up. Scroll up: 1 tick, scroll down: 1 tick.',
      'ok',
    ],
    [
      'no immediate reversal back after a reported one',
      [['up', 0], ['up', 5], ['down', 5], ['up', 5]],
      'Scrolled up. Scroll up: 3 ticks, scroll down: 1 tick.',
      'ok',
    ],
    [
      'reversals are counted',
      [['up', 0], ['up', 8], ['up', 8], ['down', 20], ['down', 8], ['up', 30]],
      flipNote('down', 'up', '30.0', 2),
      'warn',
    ],
    [
      'a reversal from up to down names both directions',
      [['up', 0], ['up', 8], ['down', 1]],
      flipNote('up', 'down', '1.0', 1),
      'warn',
    ],
  ];
  // One page for the table: each case after the first from Reset, which forgets the steps and counts.
  test('each sequence of steps', async ({ page }) => {
    await openPaused(page);
    for (const [i, [name, steps, text, kind]] of CASES.entries()) {
      await test.step(name, async () => {
        if (i > 0) {
          await page.locator('#reset').click();
          await expect(page.locator('#note')).toBeHidden();
        }
        await overDrawing(page);
        for (const [dir, gap] of steps) {
          if (gap) await page.clock.runFor(gap);
          await page.mouse.wheel(0, dir === 'up' ? -120 : 120);
        }
        await expect(page.locator('#note')).toHaveText(text);
        await expect(page.locator('#note')).toHaveAttribute('data-kind', kind);
      });
    }
  });
});

test('an event of several notches counts them all, a small delta counts one step, and both count as presses', async ({
  page,
}) => {
  await openPaused(page);
  await overDrawing(page);
  // Five notches of 120 px merged into one event, then a high-resolution wheel's sliver.
  await page.mouse.wheel(0, 600);
  await page.clock.runFor(100);
  await page.mouse.wheel(0, 3);
  await expect(page.locator('#note')).toHaveText('Scrolled down. Scroll up: 0 ticks, scroll down: 6 ticks.');
  // After a press the idle prompt waits 6 s and says so.
  await page.clock.runFor(5999);
  await expect(page.locator('#note')).toHaveText('Scrolled down. Scroll up: 0 ticks, scroll down: 6 ticks.');
  await page.clock.runFor(1);
  await expect(page.locator('#note')).toHaveText('No click or scroll detected for the last 6 seconds.');
});

test('a fast spin merged by the browser counts every notch, and reversals are still judged by events', async ({
  page,
}) => {
  await openPaused(page);
  const at = await overDrawing(page);
  const session = await cdp(page);
  // What 20 notches 5 ms apart became in Chromium under real X input: 8 events.
  const spin = [120, 120, 240, 480, 360, 360, 360, 360];
  for (const [i, dy] of spin.entries()) {
    if (i) await page.clock.runFor(16);
    await session.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: at.x, y: at.y, deltaX: 0, deltaY: dy });
  }
  await expect(page.locator('#note')).toHaveText('Scrolled down. Scroll up: 0 ticks, scroll down: 20 ticks.');
  // A merged event the other way 10 ms after the steady run is one reversal of three notches.
  await page.clock.runFor(10);
  await session.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: at.x, y: at.y, deltaX: 0, deltaY: -360 });
  await expect(page.locator('#note')).toHaveText(flipNote('down', 'up', '10.0', 1));
  await page.clock.runFor(500);
  await page.mouse.wheel(0, -120);
  await expect(page.locator('#note')).toHaveText('Scrolled up. Scroll up: 4 ticks, scroll down: 20 ticks.');
});

test.describe('notches per event by platform and delta mode', () => {
  // By the platform the browser reports: the delta mode, the deltas of successive events, the ticks.
  const PLATFORMS = {
    'Linux x86_64': [
      ['Chromium, pixels', 0, [120, 120, 240, 480, 360], 11],
      ['Firefox, lines', 1, [6, 6, 60, 6], 13],
      ['Firefox set to 3 lines a notch', 1, [3, 3, 6], 4],
      ['a high-resolution wheel: every event counts once', 0, [15, 15, 30, 45], 4],
    ],
    Win32: [
      ['Chromium, pixels', 0, [100, 100, 200, 400, 300], 11],
      ['Chromium zoomed to 125 %, pixels', 0, [80, 160, 240], 6],
      ['Firefox, lines', 1, [3, 3, 9], 5],
      ['a page a notch', 2, [1, 2], 3],
    ],
    MacIntel: [
      ['Firefox, lines', 1, [1, 1, 3], 5],
      ['accelerated small deltas', 0, [4, 4, 12, 40], 4],
    ],
  };
  for (const [platform, cases] of Object.entries(PLATFORMS)) {
    test(platform, async ({ page }) => {
      await page.addInitScript((p) => {
        Object.defineProperty(Navigator.prototype, 'platform', { get: () => p, configurable: true });
        Object.defineProperty(Navigator.prototype, 'userAgentData', { get: () => undefined, configurable: true });
      }, platform);
      await openPaused(page);
      for (const [name, mode, deltas, ticks] of cases) {
        await page.evaluate(
          ([m, ds]) => {
            for (const d of ds) {
              window.dispatchEvent(new WheelEvent('wheel', { deltaY: d, deltaMode: m, bubbles: true, cancelable: true }));
            }
          },
          [mode, deltas],
        );
        await expect(page.locator('#note'), name).toHaveText(
          `Scrolled down. Scroll up: 0 ticks, scroll down: ${ticks} ticks.`,
        );
        // Reset forgets the notch size this wheel showed.
        await page.locator('#reset').click();
      }
    });
  }
});

test('the lit faces end on the button edge, and no seam line shows above the up arrow', async ({ page }) => {
  await openPage(page);
  const r = await page.evaluate(() => {
    // The button edge in the drawing's design space: Q(60 262, 200 246, 340 262), x linear in t.
    const edge = (x) => {
      const t = (x - 60) / 280;
      return 262 - 32 * t * (1 - t);
    };
    const faces = {};
    for (const [id, from, to] of [['b0', 62, 197], ['b2', 203, 338]]) {
      const el = document.getElementById(id);
      const under = [];
      const over = [];
      for (let x = from; x <= to; x += 1) {
        under.push(el.isPointInFill(new DOMPoint(x, edge(x) + 0.3)));
        over.push(el.isPointInFill(new DOMPoint(x, edge(x) - 0.3)));
      }
      faces[id] = { under: under.filter(Boolean).length, over: over.filter((v) => !v).length };
    }
    const seamTop = document.querySelector('#mouse .m-line').getBBox().y;
    const tip = document.getElementById('up').getBBox().y;
    return { faces, seamTop, tip };
  });
  // Nothing of a face below the edge, and all of it above, up to the seam between the two.
  expect(r.faces).toEqual({ b0: { under: 0, over: 0 }, b2: { under: 0, over: 0 } });
  expect(r.seamTop).toBeGreaterThanOrEqual(r.tip);
});

test('a horizontal-only wheel event changes nothing and does not scroll the page', async ({ page }) => {
  await openPaused(page);
  await page.evaluate(() => {
    // Give the page room to scroll sideways, so that an uncancelled event would move it.
    document.body.style.overflow = 'auto';
    const wide = document.createElement('div');
    wide.style.cssText = 'position:absolute;left:0;top:0;width:5000px;height:1px';
    document.body.append(wide);
    window.wheelCancelled = [];
    window.addEventListener('wheel', (e) => window.wheelCancelled.push(e.defaultPrevented), { passive: false });
  });
  await overDrawing(page);
  await page.mouse.wheel(240, 0);
  await page.clock.runFor(500);
  expect(await page.evaluate(() => [window.wheelCancelled, window.scrollX])).toEqual([[true], 0]);
  await expect(page.locator('#note')).toHaveText(IDLE0);
  expect(await page.locator('#view-mouse .tested, #view-mouse .on').count()).toBe(0);
  // The counts were untouched: the next vertical step is the first.
  await page.mouse.wheel(0, -120);
  await expect(page.locator('#note')).toHaveText('Scrolled up. Scroll up: 1 tick, scroll down: 0 ticks.');
});

test('each arrow is released 220 ms after the last step in its direction', async ({ page }) => {
  await openPaused(page);
  await overDrawing(page);
  await page.mouse.wheel(0, 120);
  await page.clock.runFor(100);
  await page.mouse.wheel(0, 120);
  await page.clock.runFor(100);
  await page.mouse.wheel(0, -120);
  expect((await litParts(page)).sort()).toEqual(['down', 'up']);
  await page.clock.runFor(119);
  expect((await litParts(page)).sort()).toEqual(['down', 'up']);
  await page.clock.runFor(1);
  expect(await litParts(page)).toEqual(['up']);
  expect(await classes(page, 'down')).toEqual(['tested']);
  await page.clock.runFor(100);
  expect(await litParts(page)).toEqual([]);
  expect(await classes(page, 'up')).toEqual(['tested']);
});

test('Reset clears tints, counts and the reversal state', async ({ page }) => {
  await openPaused(page);
  const at = await overDrawing(page);
  await page.mouse.click(at.x, at.y, { button: 'middle' });
  await page.mouse.wheel(0, 120);
  await page.clock.runFor(10);
  await page.mouse.wheel(0, 120);
  await page.clock.runFor(300);
  expect(await page.locator('#view-mouse .tested').count()).toBe(2);
  await page.locator('#reset').click();
  await expect(page.locator('#note')).toBeHidden();
  expect(await page.locator('#view-mouse .tested, #view-mouse .on').count()).toBe(0);
  expect(await page.locator('#b1').evaluate((el) => el.style.fill)).toBe('');
  // Straight after two steps down an up step would be a reversal; after Reset it is a first step.
  await page.mouse.move(at.x, at.y);
  await page.mouse.wheel(0, -120);
  await expect(page.locator('#note')).toHaveText('Scrolled up. Scroll up: 1 tick, scroll down: 0 ticks.');
  // Pressing the middle button again 310 ms after the last one is a first press, not a double.
  await page.mouse.click(at.x, at.y, { button: 'middle' });
  await expect(page.locator('#note')).toHaveText('Middle button clicked.');
});

test.describe('the F key and full screen', () => {
  test('F toggles full screen on the mouse view; Ctrl, Alt or Meta with it does not', async ({ page }) => {
    await openPage(page);
    const full = () => page.evaluate(() => document.fullscreenElement === document.documentElement);
    for (const chord of ['Control+f', 'Alt+f', 'Meta+f']) {
      await page.keyboard.press(chord);
      expect(await full()).toBe(false);
    }
    await page.keyboard.down('f');
    await page.waitForFunction(() => document.fullscreenElement === document.documentElement);
    // Holding F: its auto-repeats must not flip full screen back and forth.
    await page.keyboard.down('f');
    await page.keyboard.up('f');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await full()).toBe(true);
    await page.keyboard.press('Shift+F');
    await page.waitForFunction(() => document.fullscreenElement === null);
    // F is not cancelled on this view and nothing is counted for it.
    expect(await page.locator('#view-mouse .tested').count()).toBe(0);
  });

  test('F on the other views does not toggle full screen', async ({ page }) => {
    await openPage(page);
    await page.evaluate(() => {
      window.fullscreenAsked = 0;
      const ask = Element.prototype.requestFullscreen;
      Element.prototype.requestFullscreen = function (...a) {
        window.fullscreenAsked += 1;
        return ask.apply(this, a);
      };
    });
    for (const view of ['keyboard', 'dpi', 'sound', 'gamepad', 'about']) {
      await page.locator('#tab-' + view).click();
      await expect(page.locator('#tab-' + view)).toHaveAttribute('aria-selected', 'true');
      await page.keyboard.press('f');
    }
    expect(await page.evaluate(() => [window.fullscreenAsked, document.fullscreenElement])).toEqual([0, null]);
  });

  test('F held while WebKitGTK repeats it without marking the repeat does not leave full screen', async ({ page }) => {
    await openPage(page);
    const session = await cdp(page);
    const f = { code: 'KeyF', key: 'f', vk: 70 };
    await rawKey(session, 'down', f);
    await page.waitForFunction(() => document.fullscreenElement === document.documentElement);
    // A second key-down with no key-up between and `repeat` false.
    await rawKey(session, 'down', f);
    await rawKey(session, 'up', f);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await page.evaluate(() => document.fullscreenElement === document.documentElement)).toBe(true);
  });

  const BROKEN = [
    [
      'a browser without the Fullscreen API',
      () => delete Element.prototype.requestFullscreen,
      'This browser cannot show the page in full screen.',
    ],
    [
      'a refused request',
      () => {
        Element.prototype.requestFullscreen = () => Promise.reject(new TypeError('Permissions check failed'));
      },
      null,
    ],
    [
      'a request that throws',
      () => {
        Element.prototype.requestFullscreen = () => {
          throw new Error('not allowed');
        };
      },
      null,
    ],
  ];
  for (const [name, breakIt, told] of BROKEN) {
    test(`F with ${name} is handled without an error`, async ({ page }) => {
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.addInitScript(breakIt);
      // A paused clock keeps the idle prompt from replacing the note while the test looks at it.
      await page.clock.install();
      await openPage(page);
      await pauseSoon(page);
      const at = await overDrawing(page);
      await page.keyboard.press('f');
      // A missing feature is told in words; a refusal is simply ignored.
      if (told) await expect(page.locator('#note')).toHaveText(told);
      else await expect(page.locator('#note')).not.toHaveText(/full screen/);
      // The view keeps working.
      await page.mouse.click(at.x, at.y);
      await expect(page.locator('#note')).toHaveText('Left button clicked.');
      expect(await page.evaluate(() => document.fullscreenElement)).toBeNull();
      expect(errors).toEqual([]);
    });
  }
});
