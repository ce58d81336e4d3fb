'use strict';
const { test, expect } = require('@playwright/test');
const { openPage } = require('./lib/page');
const { useLockAnswer, setDistance, startRun, moveBy, measure, useCapture, feedRun, repeat } = require('./lib/dpi');

const NO_LOCK_WARNING =
  'Your browser did not allow pointer capture, so the cursor stays visible and the system may adjust its speed. Measuring anyway. The result may be less accurate.';
// Raw (unadjusted) movement refused, a plain lock asked for: the figure includes pointer acceleration.
const ACCELERATED =
  "Measuring. This browser gives the pointer's movement only after the system's pointer acceleration, so the figure includes it: turn acceleration off for a true result. Move the mouse 2 inches in a straight line, then press Space or click.";
const TOO_LITTLE =
  'Almost no movement was measured. Press Start, move the mouse the whole distance in one straight line, then stop.';

const note = (page) => page.locator('#note');
const runItems = (page) => page.locator('#dpi-runs li');

async function expectNote(page, text, kind) {
  await expect(note(page)).toBeVisible();
  await expect(note(page)).toHaveText(text);
  await expect(note(page)).toHaveAttribute('data-kind', kind);
}

async function expectReady(page) {
  await expect(page.locator('#dpi-state')).toHaveText('Ready. Press Start.');
  await expect(page.locator('#dpi-big')).toHaveText('–');
  await expect(page.locator('#dpi-sub')).toHaveText('');
  await expect(page.locator('#dpi-start')).toBeEnabled();
  await expect(page.locator('#dpi-pad')).not.toHaveClass(/\blive\b/);
}

test.describe('DPI meter', () => {
  test('the panel is painted ready at start, with its controls', async ({ page }) => {
    await openPage(page, 'dpi');
    await expect(page.locator('#view-dpi h1')).toHaveText('Mouse DPI test');
    await expect(page.locator('#view-dpi h2')).toHaveText(['How to measure', 'Your runs', 'For an accurate result']);
    await expect(page.locator('#view-dpi .dpi-steps > li')).toHaveCount(3);
    await expect(page.locator('#view-dpi .dpi-tips li')).toHaveCount(4);
    const dist = page.locator('#dpi-dist');
    await expect(dist).toHaveValue('2');
    for (const [name, value] of [['min', '0.5'], ['step', '0.5'], ['inputmode', 'decimal'], ['type', 'number']]) {
      await expect(dist).toHaveAttribute(name, value);
    }
    await expect(page.locator('#dpi-unit')).toHaveValue('in');
    await expect(page.locator('#dpi-unit option')).toHaveText(['inches', 'centimeters']);
    await expect(page.locator('#dpi-pad')).toHaveAttribute('tabindex', '-1');
    await expect(page.locator('#dpi-big')).toHaveAttribute('aria-live', 'polite');
    await expect(page.locator('#dpi-start')).toHaveText('Start');
    await expectReady(page);
    await expect(runItems(page)).toHaveText(['No runs yet.']);
    await expect(page.locator('#dpi-sum')).toHaveText('');
    await expect(note(page)).toBeHidden();
  });

  // One page for the table: each case from Reset, which hides the last case's warning.
  test('each distance that is no distance warns and starts nothing', async ({ page }) => {
    await useLockAnswer(page, 'real');
    await openPage(page, 'dpi');
    for (const [i, { value, how }] of [
      { value: '0', how: 'click' },
      { value: '', how: 'click' },
      { value: '-2', how: 'click' },
      { value: '0', how: 'Enter' },
      { value: '', how: 'Enter' },
    ].entries()) {
      await test.step(`distance "${value}" (${how})`, async () => {
        if (i > 0) {
          await page.locator('#reset').click();
          await expect(note(page)).toBeHidden();
        }
        await setDistance(page, value, 'cm');
        if (how === 'click') await page.locator('#dpi-start').click();
        else await page.locator('#dpi-dist').press('Enter');
        await expectNote(page, 'Enter the distance you will move the mouse, for example 2 inches.', 'warn');
        await expectReady(page);
        expect(await page.evaluate(() => window.lockCalls)).toEqual([]);
        await page.mouse.move(300, 300);
        await page.mouse.move(900, 300);
        await expect(page.locator('#dpi-big')).toHaveText('–');
      });
    }
  });

  test('Enter in the distance field starts a run and leaves the field', async ({ page }) => {
    await openPage(page, 'dpi');
    await page.locator('#dpi-dist').fill('4');
    await page.locator('#dpi-dist').press('Enter');
    await expect(page.locator('#dpi-start')).toHaveText('Measuring');
    await expect(page.locator('#dpi-dist')).not.toBeFocused();
    await expect(page.locator('#dpi-dist')).toHaveValue('4');
    await expect(page.locator('#dpi-state')).toHaveText(
      'Move the mouse 4 inches along the ruler, then press Space or click to stop.',
    );
  });

  test('while measuring, the pad is live and shows the summed length of the movement', async ({ page }) => {
    await openPage(page, 'dpi');
    await startRun(page);
    // Chromium on Linux refuses raw movement and grants a plain lock.
    await expectNote(page, ACCELERATED, 'warn');
    await expect(page.locator('#dpi-pad')).toHaveClass(/\blive\b/);
    await expect(page.locator('#dpi-start')).toBeDisabled();
    await expect(page.locator('#dpi-state')).toHaveText(
      'Move the mouse 2 inches along the ruler, then press Space or click to stop.',
    );
    await expect(page.locator('#dpi-big')).toHaveText('0 counts');
    await expect(page.locator('#dpi-big .dpi-sfx')).toHaveText(' counts');
    await expect(page.locator('#dpi-sub')).toHaveText('');
    // Length of the summed vector, not the sum of the steps: 1200 right and 500 down give 1,300.
    await moveBy(page, 700, 300);
    await moveBy(page, 500, 200);
    await expect(page.locator('#dpi-big')).toHaveText('1,300 counts');
    await page.keyboard.press('Space');
    await expectNote(page, 'Run 1: about 650 DPI (1,300 counts over 2 inches).', 'ok');
  });

  test('10 cm with 3937 counts is 1,000 DPI, a common setting', async ({ page }) => {
    await openPage(page, 'dpi');
    await setDistance(page, '10', 'cm');
    await measure(page, 3937);
    await expectNote(page, 'Run 1: about 1,000 DPI (3,937 counts over 10 cm).', 'ok');
    await expect(page.locator('#dpi-state')).toHaveText('Last run');
    await expect(page.locator('#dpi-big')).toHaveText('1,000 DPI');
    await expect(page.locator('#dpi-sub')).toHaveText('3,937 counts over 10 cm. Closest common setting: 1,000 DPI.');
    await expect(runItems(page)).toHaveText(['1,000 DPI (3,937 counts over 10 cm)']);
    await expect(page.locator('#dpi-sum')).toHaveText('Do at least one more run to check that the result is steady.');
    await expect(page.locator('#dpi-pad')).not.toHaveClass(/\blive\b/);
    expect(await page.evaluate(() => document.pointerLockElement)).toBeNull();
  });

  // 448 is nearer 400 by difference but nearer 500 by ratio; 447 is nearer 400 both ways. One page
  // for the table: the runs are fed as captured reports (a later real lock may be refused, and
  // 40,000 counts do not fit in the window without one), each case from Reset.
  test('each figure and the closest common setting', async ({ page }) => {
    await useCapture(page);
    await openPage(page, 'dpi');
    for (const [i, [counts, ending]] of [
      [1131, 'Closest common setting: 1,200 DPI (6% away).'],
      [448, 'Closest common setting: 500 DPI (10% away).'],
      [447, 'Closest common setting: 400 DPI (12% away).'],
      [100, 'Closest common setting: 200 DPI (50% away).'],
      [40000, 'Closest common setting: 30,000 DPI (33% away).'],
      [1600, 'Closest common setting: 1,600 DPI.'],
    ].entries()) {
      await test.step(`${counts} DPI: ${ending}`, async () => {
        if (i > 0) {
          await page.locator('#reset').click();
          await expectReady(page);
        }
        await setDistance(page, '1');
        await feedRun(page, [[counts, 0]]);
        const n = counts.toLocaleString('en-US');
        await expect(page.locator('#dpi-big')).toHaveText(`${n} DPI`);
        await expect(page.locator('#dpi-sub')).toHaveText(`${n} counts over 1 inch. ${ending}`);
      });
    }
  });

  test('distance labels follow the number and the unit', async ({ page }) => {
    // Several whole runs.
    test.slow();
    await openPage(page, 'dpi');
    for (const [value, unit, label] of [
      ['1', 'in', '1 inch'],
      ['2.5', 'in', '2.5 inches'],
      ['0.5', 'in', '0.5 inches'],
      ['1', 'cm', '1 cm'],
      ['12.50', 'cm', '12.5 cm'],
    ]) {
      await setDistance(page, value, unit);
      await startRun(page, { lock: 'any' });
      await expect(page.locator('#dpi-state')).toHaveText(
        `Move the mouse ${label} along the ruler, then press Space or click to stop.`,
      );
      await moveBy(page, -400);
      await page.keyboard.press('Escape');
      await expect(page.locator('#dpi-sub')).toContainText(`400 counts over ${label}.`);
    }
  });

  test('too little movement warns and records nothing; 20 counts is enough', async ({ page }) => {
    const any = { lock: 'any' };
    await openPage(page, 'dpi');
    await setDistance(page, '1');
    await measure(page, -19, 0, any);
    await expectNote(page, TOO_LITTLE, 'warn');
    await expectReady(page);
    await expect(runItems(page)).toHaveText(['No runs yet.']);

    // The length counts, not the sum of the steps: 12 and 16 make 20.
    await measure(page, -12, -16, any);
    await expectNote(page, 'Run 1: about 20 DPI (20 counts over 1 inch).', 'ok');

    await measure(page, -600, 0, any);
    // About 19.4 counts: below the floor, so the previous result stays on the pad.
    await measure(page, -11, -16, any);
    await expectNote(page, TOO_LITTLE, 'warn');
    await expect(page.locator('#dpi-state')).toHaveText('Last run');
    await expect(page.locator('#dpi-big')).toHaveText('600 DPI');
    await expect(runItems(page)).toHaveText(['20 DPI (20 counts over 1 inch)', '600 DPI (600 counts over 1 inch)']);
  });

  test('eight runs are kept; the ninth drops the first and keeps counting: Run 9', async ({ page }) => {
    // Several whole runs.
    test.slow();
    await openPage(page, 'dpi');
    // Half an inch keeps every move inside the viewport: 405 counts are 810 DPI.
    await setDistance(page, '0.5');
    for (let i = 1; i <= 9; i++) await measure(page, -(400 + i * 5), 0, { lock: 'any' });
    await expectNote(page, 'Run 9: about 890 DPI (445 counts over 0.5 inches).', 'ok');
    await expect(runItems(page)).toHaveCount(8);
    // The list numbers each run as its note did.
    expect(await runItems(page).evaluateAll((items) => items.map((li) => li.value))).toEqual([2, 3, 4, 5, 6, 7, 8, 9]);
    await expect(runItems(page).first()).toHaveText('820 DPI (410 counts over 0.5 inches)');
    await expect(runItems(page).last()).toHaveText('890 DPI (445 counts over 0.5 inches)');
    await expect(page.locator('#dpi-sum')).toHaveText(
      'Average of 8 runs: 855 DPI. Runs differ by 8.2%. That is more than 5%, so try a longer, straighter movement.',
    );
  });

  test('the summary gives the average and the spread; Reset clears the runs', async ({ page }) => {
    // Several whole runs.
    test.slow();
    await openPage(page, 'dpi');
    await setDistance(page, '0.5');
    for (const [a, b, summary] of [
      [790, 810, 'Average of 2 runs: 800 DPI. Runs differ by 2.5%. That is steady.'],
      [780, 820, 'Average of 2 runs: 800 DPI. Runs differ by 5.0%. That is steady.'],
      [
        700,
        800,
        'Average of 2 runs: 750 DPI. Runs differ by 13.3%. That is more than 5%, so try a longer, straighter movement.',
      ],
    ]) {
      await measure(page, -a / 2, 0, { lock: 'any' });
      await measure(page, -b / 2, 0, { lock: 'any' });
      await expect(page.locator('#dpi-sum')).toHaveText(summary);
      await page.locator('#reset').click();
      await expect(runItems(page)).toHaveText(['No runs yet.']);
      await expect(page.locator('#dpi-sum')).toHaveText('');
      await expect(note(page)).toBeHidden();
      await expectReady(page);
    }
  });

  // Each browser's answer to the lock request: who locks, and what the note then says (no capture,
  // captured with acceleration, or plain measuring); every one still measures.
  for (const { answer, calls, locks, says } of [
    { answer: 'real', calls: ['unadjusted', 'plain'], locks: true, says: 'accelerated' },
    { answer: 'refuse-unadjusted', calls: ['unadjusted', 'plain'], locks: true, says: 'accelerated' },
    { answer: 'refuse-both', calls: ['unadjusted', 'plain'], locks: false, says: 'no capture' },
    { answer: 'legacy-error', calls: ['unadjusted'], locks: false, says: 'no capture' },
    { answer: 'legacy-lock', calls: ['unadjusted'], locks: true, says: 'measuring' },
    { answer: 'throw-all', calls: ['unadjusted', 'plain'], locks: false, says: 'no capture' },
    { answer: 'throw-unadjusted', calls: ['unadjusted', 'plain'], locks: true, says: 'accelerated' },
  ]) {
    test(`lock answer "${answer}": ${locks ? 'locked' : 'not locked'}, says ${says}, measures`, async ({
      page,
    }) => {
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await useLockAnswer(page, answer);
      await openPage(page, 'dpi');
      await startRun(page, { lock: locks ? 'held' : 'none' });
      await page.waitForFunction((n) => window.lockCalls.length === n, calls.length);
      if (says === 'no capture') {
        await expectNote(page, NO_LOCK_WARNING, 'warn');
      } else if (says === 'accelerated') {
        await expectNote(page, ACCELERATED, 'warn');
      } else {
        await expectNote(page, 'Measuring. Move the mouse 2 inches in a straight line, then press Space or click.', 'ok');
      }
      // Leftwards from Start, so the moves stay inside the viewport when nothing is locked.
      await moveBy(page, -300, -100);
      await moveBy(page, -300, 100);
      await page.keyboard.press('Space');
      await expectNote(page, 'Run 1: about 300 DPI (600 counts over 2 inches).', 'ok');
      expect(await page.evaluate(() => window.lockCalls)).toEqual(calls);
      expect(await page.evaluate(() => document.pointerLockElement)).toBeNull();
      expect(errors).toEqual([]);
    });
  }

  test('a lock error event warns only a browser whose request gave no promise', async ({ page }) => {
    await openPage(page, 'dpi');
    await startRun(page);
    await page.evaluate(() => document.dispatchEvent(new Event('pointerlockerror')));
    await expectNote(page, ACCELERATED, 'warn');
  });

  test('a run whose pointer capture is lost ends without a result', async ({ page }) => {
    await openPage(page, 'dpi');
    await setDistance(page, '1');
    await startRun(page);
    await moveBy(page, 900);
    // What the browser does on its own Escape or when the window loses focus.
    await page.evaluate(() => document.exitPointerLock());
    await expectNote(
      page,
      'Pointer capture ended before you stopped (the browser lets go of it on Escape or when the window loses focus), so this run was not recorded. Press Start again and stop with Space or a click.',
      'warn',
    );
    await expectReady(page);
    await expect(runItems(page)).toHaveText(['No runs yet.']);
    await expect(page.locator('#sensor-result')).toHaveText('That run was not recorded, so its path was not checked.');
  });

  // Each browser's pointer events under capture, fed with 400 counts in 100 reports merged into
  // events of 1 to 7 reports. Chromium's and Firefox's own movement is the sum of an event's coalesced
  // reports (counting both would double it); WebKit's is only the last report, a fraction of it.
  // One page for the table: each browser's run is the first after Reset.
  test('every report counts once, with each browser\'s pointer events', async ({ page }) => {
    await useCapture(page);
    await openPage(page, 'dpi');
    for (const [i, browser] of ['chromium', 'webkit', 'plain', 'zero'].entries()) {
      await test.step(`${browser} pointer events`, async () => {
        if (i > 0) {
          await page.locator('#reset').click();
          await expectReady(page);
          await expect(page.locator('#sensor-result')).toHaveText('No run traced yet.');
        }
        await feedRun(page, repeat(100, (k) => [k % 2 ? 3 : 5, 0]), { browser });
        await expectNote(page, 'Run 1: about 200 DPI (400 counts over 2 inches).', 'ok');
        await expect(page.locator('#sensor-result')).toHaveText(/^Straightness 100\.0 % .* largest sideways drift 0 counts\. A straight run\.$/);
      });
    }
  });

  test('leaving the view mid-run cancels it and records nothing', async ({ page }) => {
    await openPage(page, '');
    await page.locator('#tab-dpi').click();
    await expect(page.locator('#view-dpi')).toBeVisible();
    await startRun(page);
    await moveBy(page, 1500);
    await page.goBack();
    await expect(page.locator('#view-mouse')).toBeVisible();
    await page.waitForFunction(() => document.pointerLockElement === null);
    // Movement after leaving is not counted either.
    await page.mouse.move(200, 200);
    await page.mouse.move(900, 500);
    await page.goForward();
    await expect(page.locator('#view-dpi')).toBeVisible();
    await expectReady(page);
    await expect(runItems(page)).toHaveText(['No runs yet.']);
    await expect(note(page)).toBeHidden();
  });

  test('a mouse button mid-run ends and records the run, and no other listener sees that press', async ({ page }) => {
    await page.addInitScript(() => {
      window.seen = [];
      for (const type of ['pointerdown', 'mousedown', 'mouseup', 'pointerup']) {
        window.addEventListener(type, () => window.seen.push(type));
        document.addEventListener(type, () => window.seen.push('document ' + type));
      }
    });
    await openPage(page, 'dpi');
    await setDistance(page, '1');
    await startRun(page);
    await moveBy(page, 700);
    await page.evaluate(() => (window.seen = []));
    await page.mouse.down({ button: 'right' });
    await expectNote(page, 'Run 1: about 700 DPI (700 counts over 1 inch).', 'ok');
    await page.mouse.up({ button: 'right' });
    expect(await page.evaluate(() => window.seen.filter((t) => t.endsWith('down')))).toEqual([]);
    expect(await page.evaluate(() => window.seen.filter((t) => t.includes('mouse')))).toEqual([]);
  });

  test('without a lock, a click on the Mouse tab ends and records the run first, then switches', async ({ page }) => {
    await useLockAnswer(page, 'refuse-both');
    await openPage(page, 'dpi');
    await setDistance(page, '1');
    const start = await page.locator('#dpi-start').boundingBox();
    const tab = await page.locator('#tab-mouse').boundingBox();
    await startRun(page, { lock: 'none' });
    await expectNote(page, NO_LOCK_WARNING, 'warn');
    // The way to the tab is the run's movement.
    const dx = Math.round(tab.x + tab.width / 2) - Math.round(start.x + start.width / 2);
    const dy = Math.round(tab.y + tab.height / 2) - Math.round(start.y + start.height / 2);
    const counts = Math.round(Math.hypot(dx, dy)).toLocaleString('en-US');
    await page.mouse.click(Math.round(tab.x + tab.width / 2), Math.round(tab.y + tab.height / 2));
    await expect(page.locator('#view-mouse')).toBeVisible();
    await expect(page.locator('#view-mouse .on, #view-mouse .tested')).toHaveCount(0);
    await page.locator('#tab-dpi').click();
    await expect(runItems(page)).toHaveText([`${counts} DPI (${counts} counts over 1 inch)`]);
    await expectNote(page, `Run 1: about ${counts} DPI (${counts} counts over 1 inch).`, 'ok');
  });

  test('Space, Enter and Escape stop a run; other keys do not', async ({ page }) => {
    // Several whole runs.
    test.slow();
    await openPage(page, 'dpi');
    await setDistance(page, '1');
    let n = 0;
    for (const key of ['Space', 'Enter', 'Escape']) {
      await startRun(page, { lock: 'any' });
      await moveBy(page, -(300 + n * 100));
      await page.keyboard.press('KeyA');
      await page.keyboard.press('ArrowDown');
      await expect(page.locator('#dpi-start')).toHaveText('Measuring');
      await page.keyboard.press(key);
      n += 1;
      await expect(runItems(page)).toHaveCount(n);
      await expect(runItems(page).last()).toHaveText(`${200 + n * 100} DPI (${200 + n * 100} counts over 1 inch)`);
    }
  });

  test('Space held down: only the first key-down ends a run', async ({ page }) => {
    await openPage(page, 'dpi');
    await setDistance(page, '1');
    await startRun(page, { lock: 'any' });
    await moveBy(page, -600);
    await page.keyboard.down('Space');
    await expect(runItems(page)).toHaveText(['600 DPI (600 counts over 1 inch)']);
    // A new run while Space is still held: its auto-repeat must not end it.
    await startRun(page, { lock: 'any' });
    await moveBy(page, -250);
    await page.keyboard.down('Space');
    expect(await page.evaluate(() => document.getElementById('dpi-start').textContent)).toBe('Measuring');
    await moveBy(page, -350);
    await page.keyboard.up('Space');
    await page.keyboard.press('Space');
    await expectNote(page, 'Run 2: about 600 DPI (600 counts over 1 inch).', 'ok');
  });

  test('the distance and unit are read at Start and cannot change until the run ends', async ({ page }) => {
    await openPage(page, 'dpi');
    await setDistance(page, '2', 'in');
    await startRun(page);
    await expect(page.locator('#dpi-dist')).toBeDisabled();
    await expect(page.locator('#dpi-unit')).toBeDisabled();
    // Whatever happens to the fields meanwhile, the run keeps the distance it started with.
    await page.evaluate(() => {
      const dist = document.getElementById('dpi-dist');
      dist.value = '';
      dist.dispatchEvent(new Event('input', { bubbles: true }));
      const unit = document.getElementById('dpi-unit');
      unit.value = 'cm';
      unit.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await moveBy(page, 290);
    await expect(page.locator('#dpi-state')).toHaveText(
      'Move the mouse 2 inches along the ruler, then press Space or click to stop.',
    );
    await page.keyboard.press('Space');
    await expectNote(page, 'Run 1: about 145 DPI (290 counts over 2 inches).', 'ok');
    await expect(page.locator('#dpi-sub')).toHaveText(
      '290 counts over 2 inches. Closest common setting: 200 DPI (28% away).',
    );
    await expect(runItems(page)).toHaveText(['145 DPI (290 counts over 2 inches)']);
    await expect(page.locator('#dpi-dist')).toBeEnabled();
    await expect(page.locator('#dpi-unit')).toBeEnabled();
    const shown = await page.evaluate(() => document.getElementById('view-dpi').innerText + document.getElementById('note').innerText);
    expect(shown).not.toMatch(/Infinity|NaN/);
    // The emptied field is refused at the next Start.
    await page.locator('#dpi-start').click();
    await expectNote(page, 'Enter the distance you will move the mouse, for example 2 inches.', 'warn');
  });

  for (const value of ['0', '0.001', '1e-320']) {
    test(`Enter with distance "${value}" is refused and keeps the focus in the field`, async ({ page }) => {
      await openPage(page, 'dpi');
      await page.locator('#dpi-dist').fill(value);
      await page.locator('#dpi-dist').press('Enter');
      await expectNote(page, 'Enter the distance you will move the mouse, for example 2 inches.', 'warn');
      await expect(page.locator('#dpi-dist')).toBeFocused();
      await expectReady(page);
      // Typed again at once, the distance starts a run and the field lets go of the focus.
      await page.keyboard.press('Control+A');
      await page.keyboard.type('3');
      await page.keyboard.press('Enter');
      await expect(page.locator('#dpi-start')).toHaveText('Measuring');
      await expect(page.locator('#dpi-dist')).not.toBeFocused();
    });
  }

  test('the Back button during a run ends and records it, and the view stays', async ({ page }) => {
    await openPage(page, '');
    await page.locator('#tab-dpi').click();
    await expect(page.locator('#tab-dpi')).toHaveAttribute('aria-selected', 'true');
    await setDistance(page, '1');
    await startRun(page);
    await moveBy(page, 800);
    const session = await page.context().newCDPSession(page);
    const at = { x: 200, y: 200 };
    await session.send('Input.dispatchMouseEvent', { type: 'mousePressed', ...at, button: 'back', buttons: 8, clickCount: 1 });
    await expectNote(page, 'Run 1: about 800 DPI (800 counts over 1 inch).', 'ok');
    await session.send('Input.dispatchMouseEvent', { type: 'mouseReleased', ...at, button: 'back', buttons: 0, clickCount: 1 });
    // Nothing moved through the history: the result stays in view.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await expect(page.locator('#tab-dpi')).toHaveAttribute('aria-selected', 'true');
    expect(await page.evaluate(() => location.hash)).toBe('#dpi');
    await expect(runItems(page)).toHaveText(['800 DPI (800 counts over 1 inch)']);
  });

  test('runs survive a change of view', async ({ page }) => {
    await openPage(page, 'dpi');
    await measure(page, 1600);
    await page.locator('#tab-keyboard').click();
    await expect(page.locator('#view-keyboard')).toBeVisible();
    await page.locator('#tab-dpi').click();
    await expect(page.locator('#dpi-big')).toHaveText('800 DPI');
    await expect(runItems(page)).toHaveText(['800 DPI (1,600 counts over 2 inches)']);
    await expectNote(page, 'Run 1: about 800 DPI (1,600 counts over 2 inches).', 'ok');
  });
});
