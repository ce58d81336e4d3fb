// Button timing on the Mouse view: hold times, chatter on press and on release, the chooseable
// chatter threshold (stored, restored, storage failures ignored), and presses timed by their own time
// stamps even when a long task holds the page between them. Presses go through CDP with explicit
// time stamps, so every gap is exact.
'use strict';
const { test, expect } = require('@playwright/test');
const { cdp } = require('./lib/input');
const { sendAll, openDetails } = require('./lib/rate');

const AT = { x: 640, y: 420 };
const MASK = { left: 1, right: 2, middle: 4 };
const CHOICES = [30, 60, 80, 100, 150];

// CDP press and release commands: each step is [button, down at (s), up at (s)].
function pressCommands(steps) {
  const commands = [];
  for (const [button, down, up] of steps) {
    const common = { ...AT, button, clickCount: 1 };
    commands.push(['Input.dispatchMouseEvent', { ...common, type: 'mousePressed', buttons: MASK[button], timestamp: down }]);
    if (up !== undefined) commands.push(['Input.dispatchMouseEvent', { ...common, type: 'mouseReleased', buttons: 0, timestamp: up }]);
  }
  return commands;
}

// Sends presses whose times are given in ms from a start a tenth of a second from now.
async function pressAt(session, steps, start = Date.now() / 1000 + 0.1) {
  await sendAll(session, pressCommands(steps.map(([b, down, up]) => [b, start + down / 1000, up === undefined ? undefined : start + up / 1000])));
  return start;
}

// The Details panel's button table as { row label: { button: cell } }.
async function buttonTable(page) {
  return page.locator('#rate-buttons table').evaluate((table) => {
    const names = [...table.tHead.rows[0].cells].slice(1).map((c) => c.textContent);
    const out = {};
    for (const row of table.tBodies[0].rows) {
      const [label, ...cells] = [...row.cells].map((c) => c.textContent);
      out[label] = Object.fromEntries(cells.map((c, i) => [names[i], c]));
    }
    return out;
  });
}

const chatterNote = (label, ms, n) =>
  `${label} button registered 2 presses ${ms} ms apart. One press should not do that, so the switch may be faulty (double-click chatter). Occurrences: ${n}.`;
const doubleNote = (label, ms, n) => `Double click on the ${label} button (${ms} ms apart). Double clicks so far: ${n}.`;

test('hold times, chatter on press and on release, and the shortest gap per button', async ({ page }) => {
  await page.goto('/');
  await openDetails(page);
  await expect(page.locator('#rate-buttons')).toHaveText('No button pressed yet.');
  const session = await cdp(page);
  await pressAt(session, [
    // Left: holds of 80, 120 and 200 ms; the third press comes 20 ms after a release (release chatter)
    // but 140 ms after the press before it, so its note is a double click.
    ['left', 0, 80],
    ['left', 300, 420],
    ['left', 440, 640],
    // Right: a second press 30 ms after the first is chatter on press; holds of 10 and 30 ms, whose
    // median is their mean.
    ['right', 1000, 1010],
    ['right', 1030, 1060],
  ]);
  await expect(page.locator('#note')).toHaveText(chatterNote('Right', 30, 1));
  await expect.poll(() => buttonTable(page)).toEqual({
    Presses: { Left: '3', Right: '2' },
    Doubles: { Left: '2', Right: '0' },
    'Chatter on press': { Left: '0', Right: '1' },
    'Chatter on release': { Left: '1', Right: '0' },
    'Shortest gap': { Left: '140 ms', Right: '30 ms' },
    'Median hold': { Left: '120 ms', Right: '20 ms' },
    'Longest hold': { Left: '200 ms', Right: '30 ms' },
  });
  // The page's Reset clears the table with the rest of the view.
  await page.locator('#reset').click();
  await expect(page.locator('#rate-buttons')).toHaveText('No button pressed yet.');
});

test('each chatter threshold classifies by itself, is stored, and comes back after a reload', async ({ page }) => {
  await page.goto('/');
  await openDetails(page);
  const select = page.locator('#rate-chatter');
  await expect(select).toHaveValue('60');
  expect(await page.evaluate(() => localStorage.getItem('ondrel-chatter-ms'))).toBeNull();
  for (const ms of CHOICES) {
    await select.selectOption(String(ms));
    expect(await page.evaluate(() => localStorage.getItem('ondrel-chatter-ms'))).toBe(String(ms));
    await page.locator('#reset').click();
    const session = await cdp(page);
    // One millisecond under the threshold is chatter; the threshold itself is a double click.
    const start = await pressAt(session, [['left', 0, 5], ['left', ms - 1, ms + 4]]);
    await expect(page.locator('#note')).toHaveText(chatterNote('Left', ms - 1, 1));
    await pressAt(session, [['left', 2 * ms - 1, 2 * ms + 4]], start);
    await expect(page.locator('#note')).toHaveText(doubleNote('Left', ms, 1));
    await page.reload();
    await openDetails(page);
    await expect(select).toHaveValue(String(ms));
  }
});

test.describe('a storage that fails is ignored: the threshold holds until the page is reloaded', () => {
  const FAILURES = {
    'local storage throws on access': () => {
      Object.defineProperty(window, 'localStorage', {
        configurable: true,
        get() {
          throw new DOMException('The operation is insecure.', 'SecurityError');
        },
      });
    },
    'writing throws (storage full)': () => {
      Storage.prototype.setItem = () => {
        throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      };
    },
  };
  for (const [name, script] of Object.entries(FAILURES)) {
    test(name, async ({ page }) => {
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.addInitScript(script);
      await page.goto('/');
      await openDetails(page);
      await page.locator('#rate-chatter').selectOption('100');
      const session = await cdp(page);
      await pressAt(session, [['left', 0, 5], ['left', 80, 85]]);
      await expect(page.locator('#note')).toHaveText(chatterNote('Left', 80, 1));
      await page.reload();
      await openDetails(page);
      await expect(page.locator('#rate-chatter')).toHaveValue('60');
      expect(errors).toEqual([]);
    });
  }
});

test('a long task between two presses 300 ms apart by their time stamps leaves a double click', async ({ page }) => {
  // A key the page ignores starts a 700 ms task in the page; the two presses queue behind it and are
  // handled back to back, far more than 60 ms after they happened.
  await page.addInitScript(() => {
    window.handlingLag = [];
    window.addEventListener(
      'keydown',
      (e) => {
        if (e.code !== 'F24') return;
        const end = performance.now() + 700;
        while (performance.now() < end);
      },
      true,
    );
    window.addEventListener('mousedown', (e) => window.handlingLag.push(performance.now() - e.timeStamp), true);
  });
  await page.goto('/');
  const session = await cdp(page);
  const start = Date.now() / 1000 + 0.05;
  await sendAll(session, [
    ['Input.dispatchKeyEvent', { type: 'rawKeyDown', code: 'F24', key: 'F24', windowsVirtualKeyCode: 135 }],
    ...pressCommands([
      ['left', start, start + 0.05],
      ['left', start + 0.3, start + 0.35],
    ]),
  ]);
  await expect(page.locator('#note')).toHaveText(doubleNote('Left', 300, 1));
  const lag = await page.evaluate(() => window.handlingLag);
  // Both presses waited for the task, the second less long: they were handled closer together than
  // the 300 ms they happened apart (a few ms on an idle machine, where a gap read at handling is
  // chatter; one input round trip more or so on a busy one), so only the time stamps give 300.
  expect(lag[0]).toBeGreaterThan(300);
  expect(lag[0] - lag[1]).toBeGreaterThan(10);
});
