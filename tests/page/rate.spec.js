// Report rate on the Mouse view: accuracy from mouse reports with explicit time stamps, on the
// launcher's cross-origin isolated page (5 µs clock) and on a plain static server (100 µs), and the
// Details panel: figures, the rule for enough data, sources, plots, CSV export.
'use strict';
const { test, expect } = require('@playwright/test');
const { cdp } = require('./lib/input');
const { serveStatic } = require('./lib/static');
const { stampsAt, sendMoves, asSent, readoutHz, figure, expectNear, expectIntervals, openDetails, pageDir } = require('./lib/rate');

const RATES = [125, 500, 1000, 2000, 4000, 8000];
// Enough moves for a figure at every rate: at least 100 intervals and 0.6 s of movement.
const movesFor = (hz) => Math.max(101, Math.ceil(0.6 * hz) + 1);

const SERVERS = [
  {
    name: "isolated, from the launcher's own server",
    isolated: true,
    stepMs: 0.005,
    clock: 'Clock: steps of 5 µs, so each interval is read to within one step; the page is cross-origin isolated.',
  },
  {
    name: 'not isolated, from a plain static server',
    isolated: false,
    stepMs: 0.1,
    clock:
      "Clock: steps of 100 µs, so each interval is read to within one step; the page is not cross-origin isolated (served by Ondrel's own launcher it is, with a finer clock).",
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
      await asSent(async () => {
        const { session, errors } = await open(page);
        for (const hz of RATES) {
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
            for (const key of ['low1', 'low5', 'jitter']) await expect(page.locator('#rate-' + key)).not.toHaveText('–');
          } else {
            await expect(page.locator('#rate-coarse')).toContainText(
              ` Hz an interval lasts ${(1000 / hz).toFixed(3)} ms, and the clock moves in steps of ${server.stepMs.toFixed(3)} ms.`,
            );
            for (const key of ['median', 'low1', 'low5', 'jitter']) await expect(page.locator('#rate-' + key)).toHaveText('–');
            await expect(page.locator('#rate-hist')).toBeHidden();
          }
        }
        await expect(page.locator('#rate-source')).toHaveText(
          'Source: pointerrawupdate events, one for each report as it arrives.',
        );
        expect(errors).toEqual([]);
      });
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
