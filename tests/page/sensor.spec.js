// Sensor check on the DPI view: the traced path of a run, how straight it was, the signs of the
// browser's own errors in captured movement, and the slow-then-fast pair. Runs are CDP moves with
// explicit time stamps, or reports fed as browsers deliver them (merged, X11 time stamps, with the
// errors real captured movement has), so the speeds are exact.
'use strict';
const { test, expect } = require('@playwright/test');
const { openPage } = require('./lib/page');
const { cdp } = require('./lib/input');
const { setDistance, startRun, useCapture, feedRun, repeat } = require('./lib/dpi');
const { sendAll } = require('./lib/rate');

// One run: Start, the moves [dx, dy] one every `stepMs` by their time stamps, then Space. Moves go
// left of the Start button and stay in the viewport, as a later run may not get the pointer lock.
async function run(page, session, moves, stepMs, lock = 'any') {
  // Where Start is clicked: taken first, as the button grows when it reads "Measuring". A click on the
  // pair button may have scrolled it away.
  await page.locator('#dpi-start').scrollIntoViewIfNeeded();
  const box = await page.locator('#dpi-start').boundingBox();
  await startRun(page, { lock });
  let x = Math.round(box.x + box.width / 2);
  let y = Math.round(box.y + box.height / 2);
  let sx = 0;
  let sy = 0;
  const start = Date.now() / 1000 + 0.05;
  const commands = moves.map(([dx, dy], i) => {
    x += dx;
    y += dy;
    sx += dx;
    sy += dy;
    return ['Input.dispatchMouseEvent', { type: 'mouseMoved', x, y, timestamp: start + (i * stepMs) / 1000 }];
  });
  await sendAll(session, commands);
  const counts = Math.round(Math.hypot(sx, sy));
  await expect(page.locator('#dpi-big')).toHaveText(counts.toLocaleString('en-US') + ' counts');
  await page.keyboard.press('Space');
  await expect(page.locator('#dpi-start')).toHaveText('Start');
}

test('a straight path and a zig-zag path, drawn and measured', async ({ page }) => {
  await openPage(page, 'dpi');
  await expect(page.locator('#view-dpi h3')).toHaveText('Sensor check');
  await expect(page.locator('#sensor-path')).toBeHidden();
  await expect(page.locator('#sensor-result')).toHaveText('No run traced yet.');
  await setDistance(page, '2');
  const session = await cdp(page);

  await run(page, session, repeat(20, [-15, 0]), 8, 'held');
  await expect(page.locator('#note')).toHaveText('Run 1: about 150 DPI (300 counts over 2 inches).');
  await expect(page.locator('#sensor-result')).toHaveText(
    'Straightness 100.0 % (the line from start to end ÷ the length of the path), largest turn off that line 0°, largest sideways drift 0 counts. A straight run.',
  );
  await expect(page.locator('#sensor-path')).toBeVisible();
  const inked = () =>
    page.locator('#sensor-path').evaluate((c) => {
      const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 3; i < data.length; i += 4) if (data[i]) n += 1;
      return n;
    });
  expect(await inked()).toBeGreaterThan(300);

  // A hand's zig-zag: four legs of 60 counts along and 36 across, slowing into each turn. Its
  // stretches are up to 45° off the line, it wanders 36 counts to the side, and the path is 288
  // counts long for 240 from start to end.
  const leg = [2, 6, 10, 10, 6, 2];
  await run(page, session, repeat(24, (i) => [-10, (Math.floor(i / 6) % 2 ? -1 : 1) * leg[i % 6]]), 8);
  await expect(page.locator('#note')).toHaveText('Run 2: about 120 DPI (240 counts over 2 inches).');
  await expect(page.locator('#sensor-result')).toHaveText(
    'Straightness 83.3 % (the line from start to end ÷ the length of the path), largest turn off that line 45°, largest sideways drift 36 counts. Not a straight run: follow the edge of the ruler.',
  );

  // Reset on the view clears the check with the runs.
  await page.locator('#reset').click();
  await expect(page.locator('#sensor-result')).toHaveText('No run traced yet.');
  await expect(page.locator('#sensor-path')).toBeHidden();
});

const result = (page) => page.locator('#sensor-result');
const pairNote = (page) => page.locator('#sensor-pair-note');
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const UNRELIABLE = "the browser's captured movement is unreliable at this speed";

// A fast burst of 1,600 counts in 100 reports, one a millisecond, as real browsers delivered it
// under capture on Linux, and honest runs that must not be taken for it.
const CLEAN = repeat(100, [16, 0]);
// Chromium: sideways movement invented and taken back a few reports later (10 × 9 counts out, 10 back).
const INVENTED = repeat(100, (i) => (i % 10 === 3 ? [16, 9] : i % 10 === 5 ? [16, -9] : [16, 0]));
// Firefox: moves counted once each way, equal and opposite in a row: 20 % of the counts lost.
const TWICE = repeat(100, (i) => (i % 10 === 4 ? [-16, 0] : [16, 0]));
// Sideways movement that is not taken back: the run bends off its line.
const BENT = repeat(100, (i) => (i % 10 === 7 ? [16, 18] : [16, 0]));
// A hand at 125 Hz: big reports whose sideways part wanders slowly, both ways.
const WOBBLE = repeat(13, (i) => [128, Math.round(11 * Math.sin(i / 2))]);
// A slow hand read at 1,000 Hz: one count either side in every report.
const JITTER = repeat(800, (i) => [2, i % 2 ? 1 : -1]);

test.describe('captured movement', () => {
  // [name, reports, what the result says after its straightness]
  const CASES = [
    ['a clean fast burst', CLEAN, 'A straight run.'],
    [
      'sideways steps invented and taken back',
      INVENTED,
      `The reports hold movement a hand does not make (180 counts of sideways steps that cancel out): ${UNRELIABLE}, so this says nothing about the sensor or your path. Try a slower run.`,
    ],
    [
      'moves counted twice, once each way',
      TWICE,
      `The reports hold movement a hand does not make (10 pairs of equal and opposite reports in a row): ${UNRELIABLE}, so this says nothing about the sensor or your path. Try a slower run.`,
    ],
    ['a 125 Hz hand wandering sideways', WOBBLE, 'A straight run.'],
    ['a slow hand with one count of jitter', JITTER, 'A straight run.'],
    ['a run bent off its line', BENT, 'Not a straight run: follow the edge of the ruler.'],
  ];
  // One page for the table: each case is the first run after Reset, which clears the runs and the check.
  test('each run: the browser blamed only for movement a hand does not make', async ({ page }) => {
    await useCapture(page);
    await openPage(page, 'dpi');
    for (const [i, [name, reports, says]] of CASES.entries()) {
      if (i > 0) {
        await page.locator('#reset').click();
        await expect(result(page), name).toHaveText('No run traced yet.');
      }
      await setDistance(page, '4');
      await feedRun(page, reports);
      await expect(result(page), name).toHaveText(new RegExp('^Straightness .* ' + escape(says) + '$'));
      // The DPI figure carries the same doubt.
      const doubt = says.includes(UNRELIABLE);
      await expect(page.locator('#note'), name).toHaveAttribute('data-kind', doubt ? 'warn' : 'ok');
      await expect(page.locator('#note'), name).toHaveText(
        doubt
          ? /^Run 1: about [\d,]+ DPI \([\d,]+ counts over 4 inches\)\. The browser's captured movement was unreliable at this speed, so the figure may be off: a slower run reads true\.$/
          : /^Run 1: about [\d,]+ DPI \([\d,]+ counts over 4 inches\)\.$/,
      );
    }
  });
});

test.describe('slow then fast', () => {
  // 1,600 counts over 4 inches (400 DPI) in 2 s, and a fast run of 1 ms reports.
  const SLOW = repeat(400, [4, 0]);
  const fast = (counts) => repeat(100, (i) => [Math.round(((i + 1) * counts) / 100) - Math.round((i * counts) / 100), 0]);
  const WITHIN = (apart, limit, basis) =>
    `They are ${apart} % apart, within the ${limit} % that ${basis}: the sensor most likely neither accelerates nor skips at this speed.`;
  const HAND = 'placing the mouse by hand explains over 4 inches';
  const OFF = `: ${UNRELIABLE}, so this pair says nothing about the sensor. Try again with a fast run a little slower.`;

  async function pair(page, slow, fastRun) {
    await page.locator('#sensor-pair').click();
    await expect(pairNote(page)).toHaveText(
      'Pair, run 1 of 2: set a distance of 4 inches or 10 cm or more, press Start and move the whole distance slowly, taking two seconds or more.',
    );
    await feedRun(page, slow, { stepMs: 5 });
    await expect(pairNote(page)).toHaveText(
      'Pair, run 2 of 2: the slow run went at 2.0 in/s. Now press Start and move the same distance as fast as you can.',
    );
    await feedRun(page, fastRun);
    await expect(page.locator('#sensor-pair')).toHaveText('Slow then fast');
  }

  // The limit over 4 inches is 4.9 %: 2.5 standard deviations of two runs placed by hand to 1 mm at
  // each end. [name, raw movement, fast run, the verdict's end]
  const PAIRS = [
    ['equal counts', false, fast(1600), WITHIN('0.0', '4.9', HAND)],
    ['4.5 % more, within the limit', false, fast(1672), WITHIN('4.5', '4.9', HAND)],
    ['4.5 % fewer, within the limit', true, fast(1528), WITHIN('4.5', '4.9', HAND)],
    [
      '6 % fewer',
      false,
      fast(1504),
      `The fast run gave 6.0 % fewer counts, more than the 4.9 % that ${HAND}: the sensor likely skips (loses counts) at speed.`,
    ],
    [
      '6 % more with raw movement',
      true,
      fast(1696),
      `The fast run gave 6.0 % more counts, more than the 4.9 % that ${HAND}: the sensor likely accelerates (adds counts) at speed.`,
    ],
    [
      '6 % more after the system acceleration',
      false,
      fast(1696),
      `The fast run gave 6.0 % more counts, more than the 4.9 % that ${HAND}: movement is likely accelerated at speed. This browser gives the movement after the system's pointer acceleration, so that acceleration, not the sensor, may be the cause: turn it off and try again.`,
    ],
    ['a fast run with moves counted twice', false, TWICE, `The fast run holds 10 pairs of equal and opposite reports in a row${OFF}`],
    [
      'a fast run bent where the slow one was straight',
      false,
      BENT,
      `The fast run went off the straight line your slow run kept (straightness 98.0 %)${OFF}`,
    ],
  ];
  // One page for the pairs of each kind of movement: each pair after Reset, so no earlier run
  // widens the limit.
  for (const raw of [false, true]) {
    test(`each pair, ${raw ? 'with raw movement' : 'after the system acceleration'}: its verdict`, async ({ page }) => {
      await useCapture(page, { raw });
      await openPage(page, 'dpi');
      for (const [i, [name, , fastRun, verdict]] of PAIRS.filter((c) => c[1] === raw).entries()) {
        if (i > 0) {
          await page.locator('#reset').click();
          await expect(result(page), name).toHaveText('No run traced yet.');
        }
        await setDistance(page, '4');
        await pair(page, SLOW, fastRun);
        await expect(pairNote(page), name).toHaveText(new RegExp('^Slow run: 1,600 counts at 2\\.0 in/s\\. Fast run: [\\d,]+ counts at \\d+ in/s\\. ' + escape(verdict) + '$'));
      }
    });
  }

  test('the limit follows the spread of the user’s own runs where it is wider than a hand’s', async ({ page }) => {
    await useCapture(page);
    await openPage(page, 'dpi');
    await setDistance(page, '4');
    // Three runs of 375, 400 and 425 DPI: 6.25 % standard deviation, so the limit is 22.1 %.
    for (const counts of [1500, 1600, 1700]) await feedRun(page, fast(counts), { stepMs: 5 });
    await pair(page, SLOW, fast(1440));
    await expect(pairNote(page)).toHaveText(
      new RegExp(escape(WITHIN('10.0', '22.1', 'the spread of your 3 other runs over 4 inches explains')) + '$'),
    );
    // Runs over another distance are not this distance's spread.
    await page.locator('#reset').click();
    await setDistance(page, '10', 'cm');
    for (const counts of [1500, 1600, 1700]) await feedRun(page, fast(counts), { stepMs: 5 });
    await setDistance(page, '4');
    await pair(page, SLOW, fast(1440));
    await expect(pairNote(page)).toHaveText(new RegExp('The fast run gave 10\\.0 % fewer counts, more than the 4\\.9 % that ' + escape(HAND)));
  });

  test('a pair asks for 4 inches or 10 cm and waits for it', async ({ page }) => {
    await useCapture(page);
    await openPage(page, 'dpi');
    await setDistance(page, '2');
    await page.locator('#sensor-pair').click();
    await feedRun(page, repeat(200, [4, 0]), { stepMs: 10 });
    await expect(pairNote(page)).toHaveText(
      'Pair, run 1 of 2: that run was over 2 inches, too short to tell the sensor from placing the mouse by hand. Set 4 inches or 10 cm or more, then press Start and move the whole distance slowly, taking two seconds or more.',
    );
    await setDistance(page, '10', 'cm');
    await feedRun(page, repeat(400, [4, 0]), { stepMs: 5 });
    await expect(pairNote(page)).toHaveText(
      'Pair, run 2 of 2: the slow run went at 5.0 cm/s. Now press Start and move the same distance as fast as you can.',
    );
    await setDistance(page, '3.5');
    await feedRun(page, fast(1400));
    await expect(pairNote(page)).toHaveText(/^Pair, run 2 of 2: that run was over 3.5 inches, too short .* then press Start and move the same distance as fast as you can\.$/);
    await setDistance(page, '10', 'cm');
    await feedRun(page, fast(1600));
    await expect(pairNote(page)).toHaveText(new RegExp(escape(WITHIN('0.0', '5.0', 'placing the mouse by hand explains over 10 cm')) + '$'));
  });

  test('a pair at one speed says nothing, and a pair can be cancelled', async ({ page }) => {
    await useCapture(page);
    await openPage(page, 'dpi');
    await setDistance(page, '4');
    await page.locator('#sensor-pair').click();
    await feedRun(page, SLOW, { stepMs: 5 });
    await feedRun(page, fast(1800), { stepMs: 15 });
    await expect(pairNote(page)).toHaveText(
      'Slow run: 1,600 counts at 2.0 in/s. Fast run: 1,800 counts at 2.7 in/s. The second run was not at least twice as fast as the first, so this pair says nothing about speed. Try again with a quicker second run.',
    );
    await page.locator('#sensor-pair').click();
    await feedRun(page, SLOW, { stepMs: 5 });
    await page.locator('#sensor-pair').click();
    await expect(pairNote(page)).toHaveText(
      'Pair cancelled. Two runs over the same distance of 4 inches or 10 cm or more, one slow and one fast, show whether the sensor adds or loses counts at speed.',
    );
    await expect(page.locator('#sensor-pair')).toHaveText('Slow then fast');
  });
});

test('the path is drawn again at the new size when the window resizes', async ({ page }) => {
  await useCapture(page);
  await openPage(page, 'dpi');
  await feedRun(page, BENT);
  const canvas = page.locator('#sensor-path');
  // The backing store matches the box, and the path is on it (not cleared by the new size).
  const drawn = () =>
    canvas.evaluate((c) => {
      const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let inked = 0;
      for (let i = 3; i < data.length; i += 4) if (data[i]) inked += 1;
      return { fits: c.width === Math.round(c.clientWidth * devicePixelRatio), inked };
    });
  expect(await drawn()).toMatchObject({ fits: true });
  for (const width of [700, 1100]) {
    await page.setViewportSize({ width, height: 860 });
    await expect.poll(drawn).toMatchObject({ fits: true });
    expect((await drawn()).inked).toBeGreaterThan(300);
  }
});
