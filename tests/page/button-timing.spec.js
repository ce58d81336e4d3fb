// Button timing on the Mouse view: hold times, chatter on press and on release, the chooseable
// chatter threshold (stored, restored, storage failures ignored), and presses timed by their own time
// stamps even when a long task holds the page between them. Presses go through CDP with explicit
// time stamps, so every gap is exact.
'use strict';
const fs = require('fs');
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
const bounceNote = (label, ms, n) =>
  `${label} button registered a press ${ms} ms after its release. No finger presses again that fast, so the switch may be faulty (double-click chatter on release). Occurrences: ${n}.`;

// Sends presses as X11 stamps them: whole milliseconds with one sub-millisecond phase for the lot.
async function pressX11(session, steps) {
  const start = (Math.floor(Date.now()) + 100.305) / 1000;
  return pressAt(session, steps, start);
}

// Presses at `perSecond` with holds of `hold` ms, `count` of them, in whole milliseconds (the last
// two 84 ms apart at 12 a second, 63 ms at 16).
function clicking(perSecond, hold, count) {
  const steps = [];
  for (let i = 0; i < count; i++) {
    const down = Math.round((i * 1000) / perSecond);
    steps.push(['left', down, down + hold]);
  }
  return steps;
}

// Each case: the presses ([button, down, up] in ms), the last note and its kind, and the Left
// button's column of the table.
const SEQUENCES = [
  {
    name: 'a clean double click, pressed again 120 ms after the release',
    steps: [['left', 0, 80], ['left', 200, 270]],
    note: [doubleNote('Left', 200, 1), 'ok'],
    left: { Presses: '2', Doubles: '1', 'Chatter on press': '0', 'Chatter on release': '0' },
  },
  {
    name: 'a release that bounces 5 ms after it',
    steps: [['left', 0, 90], ['left', 95, 97]],
    note: [bounceNote('Left', 5, 1), 'warn'],
    left: { Presses: '2', Doubles: '0', 'Chatter on press': '0', 'Chatter on release': '1' },
  },
  {
    name: 'a release that bounces 4 ms after it, twice',
    steps: [['left', 0, 110], ['left', 114, 115], ['left', 600, 700], ['left', 704, 706]],
    note: [bounceNote('Left', 4, 2), 'warn'],
    left: { Presses: '4', Doubles: '0', 'Chatter on press': '0', 'Chatter on release': '2' },
  },
  {
    // 19 ms is still a bounce; 20 ms is a finger.
    name: 'the bounce window ends at 20 ms',
    steps: [['left', 0, 100], ['left', 119, 180], ['left', 800, 900], ['left', 920, 990]],
    note: [doubleNote('Left', 120, 1), 'ok'],
    left: { Presses: '4', Doubles: '1', 'Chatter on press': '0', 'Chatter on release': '1' },
  },
  {
    name: 'honest fast clicking at 12 a second: holds of 40 ms, pressed again about 43 ms after each release',
    steps: clicking(12, 40, 12),
    note: [doubleNote('Left', 84, 11), 'ok'],
    left: { Presses: '12', Doubles: '11', 'Chatter on press': '0', 'Chatter on release': '0' },
  },
  {
    name: 'honest fast clicking at 16 a second: holds of 35 ms, pressed again about 27 ms after each release',
    steps: clicking(16, 35, 16),
    note: [doubleNote('Left', 63, 15), 'ok'],
    left: { Presses: '16', Doubles: '15', 'Chatter on press': '0', 'Chatter on release': '0' },
  },
  {
    // Let go 3 ms after it went down and down again 4 ms later: one press reported twice.
    name: 'press chatter 7 ms after the press, however soon after the release',
    steps: [['left', 0, 3], ['left', 7, 60]],
    note: [chatterNote('Left', 7, 1), 'warn'],
    left: { Presses: '2', Doubles: '0', 'Chatter on press': '1', 'Chatter on release': '0' },
  },
];

// One page for the table: each sequence after the first starts from Reset, which empties the table.
test('press and release sequences as X11 stamps them, each from Reset', async ({ page }) => {
  await page.goto('/');
  await openDetails(page);
  const session = await cdp(page);
  for (const [i, c] of SEQUENCES.entries()) {
    await test.step(c.name, async () => {
      if (i > 0) {
        await page.locator('#reset').click();
        await expect(page.locator('#note')).toBeHidden();
      }
      await pressX11(session, c.steps);
      await expect(page.locator('#note')).toHaveText(c.note[0]);
      await expect(page.locator('#note')).toHaveAttribute('data-kind', c.note[1]);
      await expect.poll(async () => {
        const t = await buttonTable(page);
        return Object.fromEntries(Object.keys(c.left).map((row) => [row, t[row].Left]));
      }).toEqual(c.left);
    });
  }
});

test('a new threshold judges every earlier press again, in the table, the counts and the CSV', async ({ page }) => {
  await page.goto('/');
  await openDetails(page);
  const session = await cdp(page);
  // Left: 40 ms apart (chatter under 60, a double click under 30), then a release bounce 6 ms after
  // a release, whatever the threshold. Right: 90 ms apart (a double click under 60, chatter under 100).
  await pressX11(session, [
    ['left', 0, 20], ['left', 40, 200], ['left', 206, 208],
    ['right', 1000, 1030], ['right', 1090, 1120],
  ]);
  await expect(page.locator('#note')).toHaveText(doubleNote('Right', 90, 1));
  const columns = async () => {
    const t = await buttonTable(page);
    return ['Doubles', 'Chatter on press', 'Chatter on release'].map((row) => [t[row].Left, t[row].Right]);
  };
  await expect.poll(columns).toEqual([['0', '1'], ['1', '0'], ['1', '0']]);
  await page.locator('#rate-chatter').selectOption('30');
  await expect.poll(columns).toEqual([['1', '1'], ['0', '0'], ['1', '0']]);
  await page.locator('#rate-chatter').selectOption('100');
  await expect.poll(columns).toEqual([['0', '0'], ['1', '1'], ['1', '0']]);
  // The notes count from the judged presses too: three faults so far, no double click.
  await pressX11(session, [['middle', 0, 50], ['middle', 80, 120]]);
  await expect(page.locator('#note')).toHaveText(chatterNote('Middle', 80, 4));

  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#rate-csv').click()]);
  const lines = fs.readFileSync(await download.path(), 'utf8').split('\r\n');
  const header = lines[0].split(',');
  expect(header[header.length - 1]).toBe('chatter_threshold_ms');
  const buttons = lines.filter((l) => l.startsWith('button,')).map((l) => l.split(','));
  const col = (name) => header.indexOf(name);
  expect(buttons.map((r) => [r[col('button')], r[col('doubles')], r[col('chatter_on_press')], r[col('chatter_on_release')], r[col('chatter_threshold_ms')]])).toEqual([
    ['"Left"', '0', '1', '1', '100'],
    ['"Middle"', '0', '1', '0', '100'],
    ['"Right"', '0', '1', '0', '100'],
  ]);
  for (const l of lines.slice(1, -1)) expect(l.split(',')).toHaveLength(header.length);
});

test('hold times, chatter on press and on release, and the shortest gap per button', async ({ page }) => {
  await page.goto('/');
  await openDetails(page);
  await expect(page.locator('#rate-buttons')).toHaveText('No button pressed yet.');
  const session = await cdp(page);
  await pressAt(session, [
    // Left: holds of 80, 120 and 200 ms; the third press comes 5 ms after a release (release
    // chatter) though 125 ms after the press before it.
    ['left', 0, 80],
    ['left', 300, 420],
    ['left', 425, 625],
    // Right: a second press 30 ms after the first is chatter on press; holds of 10 and 30 ms, whose
    // median is their mean.
    ['right', 1000, 1010],
    ['right', 1030, 1060],
  ]);
  // Chatter on release and on press are occurrences alike.
  await expect(page.locator('#note')).toHaveText(chatterNote('Right', 30, 2));
  await expect.poll(() => buttonTable(page)).toEqual({
    Presses: { Left: '3', Right: '2' },
    Doubles: { Left: '1', Right: '0' },
    'Chatter on press': { Left: '0', Right: '1' },
    'Chatter on release': { Left: '1', Right: '0' },
    'Shortest gap': { Left: '125 ms', Right: '30 ms' },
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
