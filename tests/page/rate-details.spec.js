// The report rate's Details panel: made on first open, out of the drawing's way, a control area
// where presses and the wheel are the panel's own; the Mouse view works as before while it measures;
// the event sources; the plots follow the palette; the CSV export is made in the page.
'use strict';
const fs = require('fs');
const { test, expect } = require('@playwright/test');
const AxeBuilder = require('@axe-core/playwright').default;
const { cdp } = require('./lib/input');
const { stampsAt, sendAll, sendMoves, asSent, readoutHz, expectNear, expectIntervals, openDetails } = require('./lib/rate');

const CSV_HEADER =
  'record,stretch,end_ms,interval_ms,button,presses,doubles,chatter_on_press,chatter_on_release,shortest_gap_ms,median_hold_ms,longest_hold_ms,chatter_threshold_ms';

test('the panel is made on first open, beside the drawing, and the view works as before while it measures', async ({
  page,
}) => {
  await page.goto('/');
  expect(await page.locator('#rate-details').count()).toBe(0);
  await expect(page.locator('#rate-open')).toHaveAttribute('aria-expanded', 'false');
  const session = await cdp(page);

  // Measuring with the panel closed changes nothing else on the view.
  await sendMoves(session, stampsAt(1000, 601));
  await expectNear(() => readoutHz(page), 1000, 0.01, 'readout with the panel closed');
  await page.mouse.click(640, 420);
  await expect(page.locator('#note')).toHaveText('Left button clicked.');
  await page.mouse.wheel(0, 120);
  await expect(page.locator('#note')).toHaveText('Scrolled down. Scroll up: 0 ticks, scroll down: 1 tick.');
  await sendMoves(session, stampsAt(1000, 50));
  await expect(page.locator('#note')).toHaveText('Scrolled down. Scroll up: 0 ticks, scroll down: 1 tick.');
  expect(await page.locator('#rate-details').count()).toBe(0);

  await openDetails(page);
  await expect(page.locator('#rate-open')).toHaveAttribute('aria-expanded', 'true');
  await expect(page.locator('#rate-open')).toHaveAttribute('aria-controls', 'rate-details');
  const boxes = await page.evaluate(() => {
    const box = (s) => document.querySelector(s).getBoundingClientRect().toJSON();
    return { panel: box('#rate-details'), svg: box('#mouse'), bar: box('#rate-bar'), tabs: box('.tabs') };
  });
  // The drawing moves aside for the panel; the readout sits under the tab bar.
  expect(boxes.svg.left).toBeGreaterThanOrEqual(boxes.panel.right);
  expect(boxes.bar.top).toBeGreaterThanOrEqual(boxes.tabs.bottom);
  expect(boxes.panel.top).toBeGreaterThanOrEqual(boxes.bar.bottom);

  // Presses and the wheel on the panel are the panel's: not counted, and the wheel scrolls it.
  const panel = page.locator('#rate-details');
  await panel.locator('h2').click();
  await panel.locator('h2').click({ button: 'right' });
  await page.mouse.wheel(0, 300);
  await expect.poll(() => panel.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
  await expect(page.locator('#note')).toHaveText('Scrolled down. Scroll up: 0 ticks, scroll down: 1 tick.');
  await expect.poll(() => page.locator('#view-mouse .tested').evaluateAll((els) => els.map((e) => e.id))).toEqual(['b0', 'down']);

  // Escape and Close both close it; the readout goes on.
  await page.locator('#rate-chatter').focus();
  await page.keyboard.press('Escape');
  await expect(panel).toBeHidden();
  await expect(page.locator('#rate-open')).toBeFocused();
  await openDetails(page);
  await page.locator('#rate-close').click();
  await expect(panel).toBeHidden();
  await expect(page.locator('#rate-open')).toHaveAttribute('aria-expanded', 'false');
  expect(await page.evaluate(() => document.querySelector('#mouse').getBoundingClientRect().left)).toBe(16);

  // The page's Reset clears the measurement too.
  await page.locator('#reset').click();
  await expect(page.locator('#rate-hz')).toHaveText('Move the mouse');
});

test('sources, best first: raw updates, coalesced events, plain pointer moves', async ({ browser, baseURL }) => {
  test.setTimeout(60_000);
  const CASES = [
    [[], 'Source: pointerrawupdate events, one for each report as it arrives.'],
    [['raw'], 'Source: the coalesced events of each pointermove, which carry every report of a frame.'],
    [
      ['raw', 'coalesced'],
      "Source: pointermove events. This browser merges the reports of a frame into one event, so the figure cannot go above the screen's frame rate.",
    ],
  ];
  for (const [missing, text] of CASES) {
    const page = await browser.newPage({ baseURL });
    await page.addInitScript((gone) => {
      // A browser without raw updates: they never reach the page's listeners.
      if (gone.includes('raw')) window.addEventListener('pointerrawupdate', (e) => e.stopImmediatePropagation(), true);
      if (gone.includes('coalesced')) delete PointerEvent.prototype.getCoalescedEvents;
    }, missing);
    await page.goto('/');
    // Opened from the keyboard: a click would be a first report.
    await page.locator('#rate-open').focus();
    await page.keyboard.press('Enter');
    await expect(page.locator('#rate-source')).toHaveText('Source: none yet.');
    const session = await cdp(page);
    // Every source but the plain one sees every report; the plain one gets one event a frame.
    const plain = missing.includes('coalesced');
    await sendMoves(session, stampsAt(1000, plain ? 50 : 601));
    await expect(page.locator('#rate-source')).toHaveText(text);
    if (!plain) await expectNear(() => readoutHz(page), 1000, 0.01, text);
    await page.close();
  }
});

test('the plots follow the palette and pass an accessibility scan in both', async ({ page }) => {
  test.setTimeout(120_000);
  await page.goto('/');
  await openDetails(page);
  const session = await cdp(page);
  await sendMoves(session, stampsAt(1000, 601, { jitter: 0.2 }));
  await expect(page.locator('#rate-hist')).toBeVisible();
  const ids = ['rate-hist', 'rate-time'];
  const pixels = () => page.evaluate((list) => list.map((id) => document.getElementById(id).toDataURL()), ids);
  // Both plots have something drawn on them.
  const inked = () =>
    page.evaluate((list) =>
      list.map((id) => {
        const c = document.getElementById(id);
        const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 3; i < data.length; i += 4) if (data[i]) n += 1;
        return n > 200;
      }), ids);
  await expect.poll(inked).toEqual([true, true]);
  const scan = async () =>
    (await new AxeBuilder({ page }).include('#rate-details').include('#rate-bar').analyze()).violations.map((v) => v.id);
  expect(await scan()).toEqual([]);
  const light = await pixels();
  await page.locator('#theme').click();
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark');
  await expect.poll(async () => (await pixels()).map((p, i) => p !== light[i])).toEqual([true, true]);
  expect(await scan()).toEqual([]);
});

// The histogram spans 0 to twice the median; intervals past that (here 10 ms ones among 1 ms ones, still
// within a stretch of movement) are gathered in its last bar, drawn in the warning colour.
for (const [name, longOnes] of [
  ['no interval past the plot: no warning bar', 0],
  ['intervals past the plot: the last bar, in the warning colour', 5],
]) {
  test(`histogram: ${name}`, async ({ page }) => {
    await asSent(async () => {
      await page.goto('/');
      await openDetails(page);
      const session = await cdp(page);
      const stamps = stampsAt(1000, 601);
      for (let k = 1; k <= longOnes; k++) {
        // Every hundredth interval becomes 10 ms long: the reports after it move along.
        for (let i = k * 100; i < stamps.length; i++) stamps[i] += 0.009;
      }
      await sendMoves(session, stamps, { page });
      await expectIntervals(page, 600);
      await expect(page.locator('#rate-hist')).toBeVisible();
      await expect(page.locator('#rate-median')).toHaveText('1.000 ms');
      const warningPixels = () =>
        page.evaluate(() => {
          const c = document.getElementById('rate-hist');
          const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          let n = 0;
          let right = 0;
          for (let i = 0; i < data.length; i += 4) {
            // The warning colour, #e8590c.
            if (Math.abs(data[i] - 0xe8) < 4 && Math.abs(data[i + 1] - 0x59) < 4 && Math.abs(data[i + 2] - 0x0c) < 4) {
              n += 1;
              right = Math.max(right, (i / 4) % c.width);
            }
          }
          return { n, atRightEnd: n > 0 && right > c.width * 0.9 };
        });
      if (longOnes) await expect.poll(warningPixels).toEqual({ n: expect.any(Number), atRightEnd: true });
      else await expect.poll(async () => (await warningPixels()).n).toBe(0);
    });
  });
}

// The histogram's drawing calls, from an init script: the bars (fillRect) and the x of the dashed
// median line, as of the last paint.
function recordHistogram() {
  const proto = CanvasRenderingContext2D.prototype;
  const seen = (window.__hist = { bars: [], dashed: [] });
  let dashing = false;
  const wrap = (name, fn) => {
    const plain = proto[name];
    proto[name] = function (...args) {
      if (this.canvas.id === 'rate-hist') fn.call(this, ...args);
      return plain.apply(this, args);
    };
  };
  wrap('clearRect', () => {
    seen.bars = [];
    seen.dashed = [];
  });
  wrap('fillRect', function (x, y, w, h) {
    seen.bars.push({ x, w, h, colour: this.fillStyle });
  });
  wrap('setLineDash', (list) => {
    dashing = list.length > 0;
  });
  wrap('restore', () => {
    dashing = false;
  });
  wrap('moveTo', (x) => {
    if (dashing) seen.dashed.push(x);
  });
}

// The median line stands in the middle of the bar that holds the median, whatever part of the bar's
// width the median falls in (2 ms: the bars are 67 µs wide, the median in the last third of one).
for (const hz of [500, 1000, 8000]) {
  test(`histogram: the median line stands in the middle of the median's bar at ${hz.toLocaleString('en-US')} Hz`, async ({ page }) => {
    await asSent(async () => {
      await page.addInitScript(recordHistogram);
      await page.goto('/');
      await openDetails(page);
      const session = await cdp(page);
      const count = Math.max(601, Math.ceil(0.6 * hz) + 1);
      await sendMoves(session, stampsAt(hz, count), { page });
      await expectIntervals(page, count - 1);
      await expect(page.locator('#rate-hist')).toBeVisible();
      const drawn = await page.evaluate(() => window.__hist);
      expect(drawn.dashed).toHaveLength(1);
      // Every interval of a steady stream is in the median's bar, give or take a clock step: the
      // tallest bar.
      const tallest = drawn.bars.reduce((a, b) => (b.h > a.h ? b : a));
      expect(Math.abs(drawn.dashed[0] - (tallest.x + tallest.w / 2))).toBeLessThan(0.5);
    });
  });
}

test('the CSV holds a header, one line per interval and the buttons, and is made without a request', async ({ page }) => {
  await asSent(async () => {
    await page.goto('/');
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    await openDetails(page);
    const session = await cdp(page);
    const first = stampsAt(1000, 201);
    const second = stampsAt(1000, 101, { startAt: first[200] + 0.2 });
    await sendMoves(session, [...first, ...second], { page });
    await expect(page.locator('#rate-all')).toHaveText(/^1,000\.\d Hz \(300 intervals in 0\.3 s of movement\)$|^300 intervals over 0\.3 s so far$/);
    await sendAll(session, [
      ['Input.dispatchMouseEvent', { type: 'mousePressed', x: 640, y: 420, button: 'left', buttons: 1, clickCount: 1, timestamp: second[100] + 1 }],
      ['Input.dispatchMouseEvent', { type: 'mouseReleased', x: 640, y: 420, button: 'left', buttons: 0, clickCount: 1, timestamp: second[100] + 1.09 }],
    ]);
    await expect(page.locator('#note')).toHaveText('Left button clicked.');
    // Pressed from the keyboard: a click would move the pointer over the view, which is one more report,
    // and the moves sent above carry time stamps up to half a second ahead of this process's clock.
    await page.locator('#rate-csv').focus();
    const [download] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Enter')]);
    expect(download.suggestedFilename()).toBe('ondrel-report-rate.csv');
    const text = fs.readFileSync(await download.path(), 'utf8');
    const lines = text.split('\r\n');
    expect(lines.pop()).toBe('');
    expect(lines[0]).toBe(CSV_HEADER);
    const rows = lines.slice(1).map((l) => l.split(','));
    for (const r of rows) expect(r).toHaveLength(13);
    const intervals = rows.filter((r) => r[0] === 'interval');
    expect(intervals).toHaveLength(300);
    expect(intervals.filter((r) => r[1] === '1')).toHaveLength(200);
    expect(intervals.filter((r) => r[1] === '2')).toHaveLength(100);
    for (const r of intervals) {
      expect(Math.abs(Number(r[3]) - 1)).toBeLessThan(0.1);
      expect(r.slice(4).join('')).toBe('');
    }
    // End times rise, and each interval ends its own time after the one before within a stretch.
    for (let i = 1; i < intervals.length; i++) {
      expect(Number(intervals[i][2])).toBeGreaterThan(Number(intervals[i - 1][2]));
      if (intervals[i][1] === intervals[i - 1][1]) {
        expect(Math.abs(Number(intervals[i][2]) - Number(intervals[i - 1][2]) - Number(intervals[i][3]))).toBeLessThan(0.002);
      }
    }
    const buttons = rows.filter((r) => r[0] === 'button');
    expect(buttons.map((r) => r.slice(0, 10))).toEqual([['button', '', '', '', '"Left"', '1', '0', '0', '0', '']]);
    // The hold (median and longest) is 90 ms, to the few microseconds CDP's time stamps wander; the
    // counts were judged by the default threshold.
    expect(buttons[0][12]).toBe('60');
    for (const hold of buttons[0].slice(10, 12)) expect(Math.abs(Number(hold) - 90)).toBeLessThan(0.1);
    await expect(page.locator('#rate-status')).toHaveText('Saved ondrel-report-rate.csv with 300 intervals.');
    expect(requests).toEqual([]);
  });
});

// The page's own pointerrawupdate listeners on the window (the tests' stamp recorder listens in the
// capturing phase and is left out).
async function rawListeners(session) {
  const { result } = await session.send('Runtime.evaluate', { expression: 'window' });
  const { listeners } = await session.send('DOMDebugger.getEventListeners', { objectId: result.objectId });
  return listeners.filter((l) => l.type === 'pointerrawupdate' && !l.useCapture).length;
}

const RAW_TEXT = 'Source: pointerrawupdate events, one for each report as it arrives.';
const COALESCED_TEXT = 'Source: the coalesced events of each pointermove, which carry every report of a frame.';

// Opened from the keyboard, so that no click is a first report.
async function openQuietly(page, fragment = '') {
  await page.goto('/' + fragment);
  await page.waitForFunction(() => document.querySelector('[role=tab][aria-selected=true]') !== null);
  if (fragment) return;
  await page.locator('#rate-open').focus();
  await page.keyboard.press('Enter');
  await expect(page.locator('#rate-source')).toHaveText('Source: none yet.');
}

test('raw updates are listened to on the Mouse view until the coalesced events have carried every report; the measurement goes on exactly', async ({
  page,
}) => {
  test.setTimeout(90_000);
  const session = await cdp(page);
  // No other view has any use for them.
  await openQuietly(page, '#about');
  expect(await rawListeners(session)).toBe(0);
  await asSent(async () => {
    await openQuietly(page);
    expect(await rawListeners(session)).toBe(1);
    // Three seconds at 1,000 Hz, every report in both kinds of event: past the two seconds and 60
    // pointermoves of matching the coalesced events take over, and every interval is counted once.
    // Sent in 100 parts a frame apart: sent at once, a fast machine's browser may deliver them in
    // fewer than 60 pointermoves, and the matching rightly goes on.
    const stamps = stampsAt(1000, 3001);
    await sendMoves(session, stamps, { page, frames: 100 });
    await expectIntervals(page, 3000);
    await expect(page.locator('#rate-source')).toHaveText(COALESCED_TEXT);
    expect(await rawListeners(session)).toBe(0);
    await expectNear(() => readoutHz(page), 1000, 0.01, 'readout after the coalesced events took over');
    // The same stretch goes on from the coalesced events alone.
    await sendMoves(session, stampsAt(1000, 500, { startAt: stamps[3000] + 0.001 }), { page });
    await expectIntervals(page, 3500);
    await expect(page.locator('#rate-source')).toHaveText(COALESCED_TEXT);
  });
  // Another view and back: still not needed for this measurement.
  await page.locator('#tab-about').click();
  await page.locator('#tab-mouse').click();
  expect(await rawListeners(session)).toBe(0);
  // Reset starts the measurement again, and the matching with it.
  await page.locator('#rate-reset').click();
  await expect(page.locator('#rate-source')).toHaveText('Source: none yet.');
  expect(await rawListeners(session)).toBe(1);
  await asSent(async () => {
    await page.locator('#rate-reset').click();
    await sendMoves(session, stampsAt(1000, 601), { page });
    await expectIntervals(page, 600);
    await expect(page.locator('#rate-source')).toHaveText(RAW_TEXT);
  });
});

// Raw updates and pointermoves made in the page, carrying the same report objects with time stamps
// of their own (1 ms apart), in a chosen order: raw updates of `raw` reports each and pointermoves of
// `frame` each, each event dispatched `late` reports after its last report; `lacks` leaves report
// 1500 out of one kind.
const HANDOVER_CASES = [
  { name: 'raw updates ahead of the coalesced events', raw: 1, frame: 8, late: { raw: 0, frame: 3 }, handover: true },
  { name: 'coalesced events ahead of the raw updates', raw: 1, frame: 8, late: { raw: 5, frame: 0 }, handover: true },
  { name: 'raw updates of 3 reports out of step with frames of 8', raw: 3, frame: 8, late: { raw: 1, frame: 2 }, handover: true },
  { name: 'pointermoves lacking a report', raw: 1, frame: 8, late: { raw: 0, frame: 3 }, lacks: 'frame', handover: false },
  { name: 'raw updates lacking a report', raw: 1, frame: 8, late: { raw: 0, frame: 3 }, lacks: 'raw', handover: false },
];

test('the coalesced events take over only where they carry every report, and every report is counted once', async ({ page }) => {
  test.setTimeout(60_000);
  const REPORTS = 3001;
  for (const c of HANDOVER_CASES) {
    await openQuietly(page);
    await page.evaluate(
      ([c, n]) => {
        const base = performance.now();
        const reports = Array.from({ length: n }, (_, i) => {
          const r = new PointerEvent('pointermove', { pointerType: 'mouse', movementX: 1 });
          Object.defineProperty(r, 'timeStamp', { value: base + i });
          return r;
        });
        const events = [];
        for (const [kind, size] of [['raw', c.raw], ['frame', c.frame]]) {
          for (let from = 0; from < n; from += size) {
            const list = reports.slice(from, from + size).filter((_, k) => !(c.lacks === kind && from + k === 1500));
            if (list.length) events.push({ kind, at: Math.min(n, from + size) - 1 + c.late[kind], list });
          }
        }
        events.sort((a, b) => a.at - b.at || (a.kind === 'raw' ? -1 : 1));
        for (const e of events) {
          const type = e.kind === 'raw' ? 'pointerrawupdate' : 'pointermove';
          window.dispatchEvent(new PointerEvent(type, { pointerType: 'mouse', coalescedEvents: e.list }));
        }
      },
      [c, REPORTS],
    );
    const intervals = c.lacks === 'raw' ? REPORTS - 2 : REPORTS - 1;
    await expectIntervals(page, intervals);
    await expect(page.locator('#rate-source'), c.name).toHaveText(c.handover ? COALESCED_TEXT : RAW_TEXT);
    await expectNear(() => readoutHz(page), 1000, 0.002, c.name);
    expect(await rawListeners(await cdp(page)), c.name).toBe(c.handover ? 0 : 1);
  }
});
