// Report rate on the Mouse view: accuracy from mouse reports with explicit time stamps, on the
// launcher's cross-origin isolated page (5 µs clock) and on a plain static server (100 µs), and the
// Details panel: figures, the rule for enough data, sources, plots, CSV export.
'use strict';
const { test, expect } = require('@playwright/test');
const { cdp } = require('./lib/input');
const { serveStatic } = require('./lib/static');
const { prng } = require('../../bench/lib/random');
const {
  stampsAt,
  x11Stamps,
  onGrid,
  mergedLengths,
  sendMoves,
  asSent,
  readoutHz,
  figure,
  expectNear,
  expectIntervals,
  openDetails,
  pageDir,
} = require('./lib/rate');

const RATES = [125, 500, 1000, 2000, 4000, 8000];
// Enough moves for a figure at every rate: at least 100 intervals and 0.6 s of movement.
const movesFor = (hz) => Math.max(101, Math.ceil(0.6 * hz) + 1);

const SERVERS = [
  {
    name: "isolated, from the launcher's own server",
    isolated: true,
    stepMs: 0.005,
    step: '5 µs',
    clock: 'Clock: steps of 5 µs, so each interval is read to within one step; the page is cross-origin isolated.',
  },
  {
    name: 'not isolated, from a plain static server',
    isolated: false,
    stepMs: 0.1,
    step: '100 µs',
    clock:
      "Clock: steps of 100 µs, so each interval is read to within one step; the page is not cross-origin isolated (served by Ondrel's own launcher it is, with a finer clock).",
  },
];

// Streams whose stamps tell, or do not tell, the step they were stamped to; `stamped` is the step
// the page must read from them (null: none beyond its own clock's), `bound` why the rates are
// lower bounds (null: they are not), and `px` the pixels each move goes (1 otherwise).
const STEP_CASES = [
  {
    name: 'a jittery 1,000 Hz stream on the page clock',
    make: () => ({ stamps: stampsAt(1000, 701, { jitter: 0.2 }) }),
    stamped: null,
    bound: null,
  },
  {
    // Every interval 125 µs to the microsecond: that is the stream's period, not a clock.
    name: 'a steady 8,000 Hz stream',
    make: () => ({ stamps: onGrid(Math.round(Date.now() * 1000) + 100000, new Array(4800).fill(125)) }),
    stamped: null,
    bound: null,
  },
  {
    // On the static server's 100 µs clock the intervals read 100 or 200 µs: a longer one with a
    // larger movement is the clock's rounding, not a merge.
    name: 'a steady 8,000 Hz stream moving 1 to 6 px per report',
    make: () => {
      const rnd = prng(41);
      const stamps = onGrid(Math.round(Date.now() * 1000) + 100000, new Array(4800).fill(125));
      return { stamps, px: stamps.map(() => 1 + Math.floor(6 * rnd())) };
    },
    stamped: null,
    bound: null,
  },
  {
    name: 'X11: whole milliseconds with a constant phase, a quarter of the reports merged into 2 and 3 ms',
    make: () => {
      const lengths = mergedLengths(700);
      return { stamps: x11Stamps(lengths), px: [1, ...lengths] };
    },
    stamped: '1 ms',
    bound: 'stamps',
  },
  {
    name: 'X11 with a few stamps off the phase: one in 50 handed on 20 to 150 µs early',
    make: () => {
      const lengths = mergedLengths(700, 0.25, 9);
      const stamps = x11Stamps(lengths);
      const rnd = prng(21);
      for (let i = 25; i < stamps.length; i += 50) stamps[i] -= (20 + 130 * rnd()) / 1e6;
      return { stamps, px: [1, ...lengths] };
    },
    stamped: '1 ms',
    bound: 'stamps',
  },
  {
    // Finer than the static server's clock can tell apart from its own step.
    name: 'every interval 125, 250 or 375 µs',
    make: () => {
      const rnd = prng(33);
      const steps = Array.from({ length: 4000 }, () => (rnd() < 0.6 ? 1 : rnd() < 0.5 ? 2 : 3) * 125);
      return { stamps: onGrid(Math.round(Date.now() * 1000) + 100000, steps) };
    },
    stamped: { isolated: '125 µs', static: null },
    bound: null,
  },
  {
    name: 'a jittery 1,000 Hz stream where one report in eight came 3 ms late with the movement of three',
    make: () => {
      const stamps = stampsAt(1000, 701, { jitter: 0.2 });
      const px = stamps.map((_, i) => (i % 8 === 4 ? 3 : 1));
      for (let i = 4; i < stamps.length; i += 8) for (let j = i; j < stamps.length; j++) stamps[j] += 0.002;
      return { stamps, px };
    },
    stamped: null,
    bound: 'movement',
  },
  {
    // A mouse moved slowly reports less often, each report with a small movement: not merged.
    name: 'a jittery 1,000 Hz stream where one report in eight came 3 ms late with the movement of one',
    make: () => {
      const stamps = stampsAt(1000, 701, { jitter: 0.2 });
      for (let i = 4; i < stamps.length; i += 8) for (let j = i; j < stamps.length; j++) stamps[j] += 0.002;
      return { stamps, px: stamps.map(() => 1) };
    },
    stamped: null,
    bound: null,
  },
];

async function resetRate(page) {
  await page.locator('#rate-reset').click();
  await expect(page.locator('#rate-hz')).toHaveText('Move the mouse');
  await expect(page.locator('#rate-all')).toHaveText('0 intervals over 0.0 s so far');
}

for (const server of SERVERS) {
  test.describe(server.name, () => {
    let staticServer = null;
    test.beforeAll(async () => {
      if (!server.isolated) staticServer = await serveStatic(pageDir());
    });
    test.afterAll(async () => {
      if (staticServer) await staticServer.close();
    });

    async function open(page) {
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto(staticServer ? staticServer.url : '/');
      expect(await page.evaluate(() => window.crossOriginIsolated)).toBe(server.isolated);
      await openDetails(page);
      return { session: await cdp(page), errors };
    }

    test('steady rates from 125 to 8,000 Hz read within 1 %', async ({ page }) => {
      test.setTimeout(90_000);
      const { session, errors } = await open(page);
      for (const hz of RATES) {
        // Each rate from a fresh measurement, sent again on its own when the browser shifted a move.
        await asSent(async () => {
          await resetRate(page);
          await sendMoves(session, stampsAt(hz, movesFor(hz)), { page });
          await expectIntervals(page, movesFor(hz) - 1);
          await expectNear(() => readoutHz(page), hz, 0.01, `readout at ${hz} Hz`);
          await expectNear(() => figure(page, 'recent'), hz, 0.01, `last second at ${hz} Hz`);
          await expectNear(() => figure(page, 'all'), hz, 0.01, `whole measurement at ${hz} Hz`);
          await expectNear(() => figure(page, 'mean'), 1000 / hz, 0.01, `mean interval at ${hz} Hz`);
          await expect(page.locator('#rate-clock')).toHaveText(server.clock);
          // Single intervals only where the clock is at least 16 times finer than them.
          if (server.stepMs * 16 <= 1000 / hz) {
            await expectNear(() => figure(page, 'median'), 1000 / hz, 0.01, `median at ${hz} Hz`);
            await expect(page.locator('#rate-coarse')).toBeHidden();
            await expect(page.locator('#rate-hist')).toBeVisible();
            // A steady stream's lows are its rate: the clock reads some intervals a step long,
            // which the lows allow for, so they land within half a step of the true interval.
            const bound = (0.5 * server.stepMs) / (1000 / hz) + 0.001;
            for (const key of ['low1', 'low5']) {
              await expectNear(() => figure(page, key), hz, bound, `${key} at ${hz} Hz`);
            }
            await expect(page.locator('#rate-jitter')).not.toHaveText('–');
          } else {
            await expect(page.locator('#rate-coarse')).toContainText(
              ` Hz an interval lasts ${(1000 / hz).toFixed(3)} ms, and the clock moves in steps of ${server.stepMs.toFixed(3)} ms.`,
            );
            for (const key of ['median', 'low1', 'low5', 'jitter']) await expect(page.locator('#rate-' + key)).toHaveText('–');
            await expect(page.locator('#rate-hist')).toBeHidden();
          }
        });
      }
      await expect(page.locator('#rate-source')).toHaveText('Source: pointerrawupdate events, one for each report as it arrives.');
      expect(errors).toEqual([]);
    });

    test('the step of the stamps: read from the stamps, used for single intervals, said on screen', async ({ page }) => {
      test.setTimeout(90_000);
      const { session, errors } = await open(page);
      for (const c of STEP_CASES) {
        const stamped = c.stamped && typeof c.stamped === 'object' ? c.stamped[server.isolated ? 'isolated' : 'static'] : c.stamped;
        // Each case from its reset, again when the browser shifted a move.
        await asSent(async () => {
          await resetRate(page);
          const { stamps, px } = c.make();
          await sendMoves(session, stamps, { page, px });
          await expectIntervals(page, stamps.length - 1);
          // The rate is reports ÷ time whatever the stamps' step.
          const trueHz = (stamps.length - 1) / (stamps[stamps.length - 1] - stamps[0]);
          await expectNear(() => figure(page, 'all'), trueHz, 0.01, `whole measurement: ${c.name}`);
          const clock = page.locator('#rate-clock');
          if (!stamped) {
            await expect(clock, c.name).toHaveText(server.clock);
          } else {
            const words =
              stamped === '1 ms'
                ? 'the browser stamps each report to the millisecond here'
                : `the browser stamps each report in steps of ${stamped} here`;
            await expect(clock, c.name).toHaveText(
              `Clock: ${words}, so each interval is read to within ${stamped}; the page’s own clock steps by ${server.step}.`,
            );
            // Single intervals are not readable to that step: no figure of them, and the reason.
            await expect(page.locator('#rate-coarse'), c.name).toContainText(`, and ${words} (steps of `);
            for (const key of ['median', 'low1', 'low5', 'jitter']) await expect(page.locator('#rate-' + key), c.name).toHaveText('–');
            await expect(page.locator('#rate-hist')).toBeHidden();
          }
          const source = page.locator('#rate-source');
          const mark = page.locator('#rate-bound');
          if (!c.bound) {
            await expect(source, c.name).toHaveText('Source: pointerrawupdate events, one for each report as it arrives.');
            await expect(mark, c.name).toBeHidden();
          } else {
            await expect(mark, c.name).toBeVisible();
            await expect(mark).toHaveText('at least');
            await expect(source, c.name).toHaveText(
              c.bound === 'stamps'
                ? 'Source: pointerrawupdate events, but not one for each report here. Reports stamped this coarsely come from the windowing system’s motion events, which it merges when they come fast, so the rates are lower bounds.'
                : /^Source: pointerrawupdate events, but not one for each report here\. 1[0-3]\.\d % of the reports came after a long interval with the movement of several, as merged reports do, so the rates are lower bounds\.$/,
            );
          }
        });
      }
      expect(errors).toEqual([]);
    });

    test('jitter widens the jitter figure, not the mean; a pause splits stretches; too little data shows no number', async ({
      page,
    }) => {
      await asSent(async () => {
        const { session } = await open(page);
        // Isolated, 1,000 Hz shows single intervals; on the coarser clock 500 Hz is the fastest that does.
        const hz = server.isolated ? 1000 : 500;
        const jitterOf = async (jitter) => {
          await resetRate(page);
          const stamps = stampsAt(hz, movesFor(hz), { jitter });
          await sendMoves(session, stamps, { page });
          await expectIntervals(page, stamps.length - 1);
          const gaps = stamps.slice(1).map((t, i) => (t - stamps[i]) * 1000);
          const mean = gaps.reduce((a, b) => a + b, 0) / gaps.length;
          await expectNear(() => figure(page, 'mean'), mean, 0.005, `mean with jitter ${jitter}`);
          await expectNear(() => readoutHz(page), 1000 / mean, 0.01, `readout with jitter ${jitter}`);
          await expect(page.locator('#rate-jitter')).not.toHaveText('–');
          return figure(page, 'jitter');
        };
        const steady = await jitterOf(0);
        const spread = await jitterOf(0.2);
        // ±20 % spread evenly has a standard deviation of 0.2 / √3 of the interval.
        const expected = (0.2 / Math.sqrt(3)) * (1000 / hz);
        expect(spread).toBeGreaterThan(1.5 * steady);
        expect(Math.abs(spread / expected - 1)).toBeLessThan(0.25);

        // 300 reports, a 100 ms pause, 300 more: two stretches, 598 intervals, and no 100 ms interval.
        await resetRate(page);
        const first = stampsAt(1000, 300);
        const second = stampsAt(1000, 300, { startAt: first[299] + 0.1 });
        await sendMoves(session, [...first, ...second], { page });
        await expect(page.locator('#rate-all')).toHaveText(/ Hz \(598 intervals in 0\.6 s of movement\)$/);
        await expectNear(() => figure(page, 'all'), 1000, 0.01, 'rate across a pause');
        await expectNear(() => figure(page, 'mean'), 1, 0.01, 'mean across a pause');

        // Too little data: 99 intervals, then 200 intervals over only 0.2 s.
        for (const [count, shown] of [
          [100, '99 intervals over 0.1 s so far'],
          [201, '200 intervals over 0.2 s so far'],
        ]) {
          await resetRate(page);
          await sendMoves(session, stampsAt(1000, count), { page });
          await expect(page.locator('#rate-all')).toHaveText(shown);
          await expect(page.locator('#rate-hz')).toHaveText('Move the mouse');
          for (const key of ['recent', 'median', 'mean', 'low1', 'low5', 'jitter']) {
            await expect(page.locator('#rate-' + key)).toHaveText('–');
          }
        }
      });
    });
  });
}

// With "at least" before the figure, the readout still fits beside its Details button on the
// narrowest phones, below the bars however many rows they take.
test('the lower-bound readout fits the narrowest windows, under the bars', async ({ page }) => {
  for (const width of [320, 360, 390]) {
    await page.setViewportSize({ width, height: 700 });
    await page.goto('/#mouse');
    await page.waitForFunction(() => document.querySelector('[role=tab][aria-selected=true]') !== null);
    const session = await cdp(page);
    // Only the layout is judged here: a move Chromium hands on a little early changes nothing.
    await sendMoves(session, x11Stamps(mergedLengths(700)));
    await expect(page.locator('#rate-bound')).toBeVisible();
    await expect(page.locator('#rate-hz')).toHaveText(/^[\d,]+ Hz$/);
    const boxes = await page.evaluate(() => {
      const box = (sel) => document.querySelector(sel).getBoundingClientRect().toJSON();
      return { bar: box('#rate-bar'), open: box('#rate-open'), hz: box('#rate-hz'), actions: box('.actions'), tabs: box('.tabs') };
    });
    expect(boxes.bar.right, `bar at ${width} px`).toBeLessThanOrEqual(width - 16);
    expect(boxes.open.right, `Details at ${width} px`).toBeLessThanOrEqual(boxes.bar.right);
    expect(boxes.hz.right, `figure at ${width} px`).toBeLessThanOrEqual(boxes.open.left);
    expect(boxes.bar.top, `bar under the bars at ${width} px`).toBeGreaterThanOrEqual(
      Math.max(boxes.actions.bottom, boxes.tabs.bottom),
    );
  }
});
