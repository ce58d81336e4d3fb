// Sensor check on the DPI view: the traced path of a run, how straight it was, and the slow-then-fast
// pair. Runs are driven with CDP moves with explicit time stamps, so the speeds are exact.
'use strict';
const { test, expect } = require('@playwright/test');
const { openPage } = require('./lib/page');
const { cdp } = require('./lib/input');
const { setDistance, startRun } = require('./lib/dpi');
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

const repeat = (n, move) => Array.from({ length: n }, (_, i) => (typeof move === 'function' ? move(i) : move));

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

  // Legs of (-10, ±10): the path is √2 times the distance, each stretch 45° off the line, and it
  // wanders 10 counts to the side.
  await run(page, session, repeat(20, (i) => [-10, i % 2 ? 10 : -10]), 8);
  await expect(page.locator('#note')).toHaveText('Run 2: about 100 DPI (200 counts over 2 inches).');
  await expect(page.locator('#sensor-result')).toHaveText(
    'Straightness 70.7 % (the line from start to end ÷ the length of the path), largest turn off that line 45°, largest sideways drift 10 counts. Not a straight run: follow the edge of the ruler.',
  );

  // Reset on the view clears the check with the runs.
  await page.locator('#reset').click();
  await expect(page.locator('#sensor-result')).toHaveText('No run traced yet.');
  await expect(page.locator('#sensor-path')).toBeHidden();
});

test('slow then fast: equal counts agree, 20 % fewer when fast is skipping, a pair at one speed says nothing', async ({
  page,
}) => {
  await openPage(page, 'dpi');
  await setDistance(page, '2');
  const session = await cdp(page);
  const pair = page.locator('#sensor-pair');
  const pairNote = page.locator('#sensor-pair-note');
  const SLOW = 'Slow run: 300 counts at 2.2 in/s.';

  await pair.click();
  await expect(pair).toHaveText('Cancel pair');
  await expect(pairNote).toHaveText('Pair, run 1 of 2: press Start and move the whole distance slowly, taking two seconds or more.');
  // 300 counts over 0.9 s (2.2 inches per second at 150 DPI), then over 45 ms (44 inches per second).
  await run(page, session, repeat(10, [-30, 0]), 100, 'held');
  await expect(pairNote).toHaveText(
    'Pair, run 2 of 2: the slow run went at 2.2 in/s. Now press Start and move the same distance as fast as you can.',
  );
  await run(page, session, repeat(10, [-30, 0]), 5);
  await expect(pairNote).toHaveText(
    `${SLOW} Fast run: 300 counts at 44 in/s. They agree within 5 % (0.0 % apart): the sensor neither accelerates nor skips at this speed.`,
  );
  await expect(pair).toHaveText('Slow then fast');

  await pair.click();
  await run(page, session, repeat(10, [-30, 0]), 100);
  await run(page, session, repeat(10, [-24, 0]), 5);
  await expect(pairNote).toHaveText(
    `${SLOW} Fast run: 240 counts at 44 in/s. The fast run gave 20.0 % fewer counts: the sensor skips (loses counts) at speed.`,
  );

  await pair.click();
  await run(page, session, repeat(10, [-30, 0]), 100);
  await run(page, session, repeat(10, [-36, 0]), 60);
  await expect(pairNote).toHaveText(
    `${SLOW} Fast run: 360 counts at 3.7 in/s. The second run was not at least twice as fast as the first, so this pair says nothing about speed. Try again with a quicker second run.`,
  );

  // A pair can be cancelled between its runs.
  await pair.click();
  await run(page, session, repeat(10, [-30, 0]), 100);
  await pair.click();
  await expect(pairNote).toHaveText(
    'Pair cancelled. Two runs over the same distance, one slow and one fast, show whether the sensor adds or loses counts at speed.',
  );
  await expect(pair).toHaveText('Slow then fast');
});
