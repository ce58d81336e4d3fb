// The report: opened after several views were used it holds the figures those views show, in their
// own words, and nothing of the views not used; the user's text and the device labels enter as
// text only; printed through CDP it is a light one- or two-page PDF holding the verdicts in both
// palettes; saved, it is one HTML file that opens with no request at all.
'use strict';
const fs = require('fs');
const { execFileSync } = require('child_process');
const { test, expect } = require('@playwright/test');
const { buttonCheck } = require('./lib/checks');
const { measure, setDistance } = require('./lib/dpi');
const { openPaused, centre, cdp } = require('./lib/input');
const { openPage, showTab } = require('./lib/page');
const { sendMoves, stampsAt } = require('./lib/rate');
const { launchWithMic, soundPage } = require('./lib/audio');

const HOSTILE_DEVICE = '<img src=x onerror="window.pwned=1">Mouse & "Co"';
const HOSTILE_NOTE = '<script>window.pwned=2</script>\nClicks twice since March.';

// The report's sections as [view heading, [[section title, { label: value }, notes text]]].
async function readReport(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#report-sheet .report-view')].map((v) => [
      v.querySelector('h2').textContent,
      [...v.querySelectorAll('.report-part')].map((s) => ({
        title: s.querySelector('h3').textContent,
        verdict: s.querySelector('.report-verdict')?.textContent || '',
        facts: Object.fromEntries([...s.querySelectorAll('.report-facts div')].map((d) => [d.children[0].textContent, d.children[1].textContent])),
        rows: [...s.querySelectorAll('tbody tr')].map((r) => [...r.children].map((c) => c.textContent)),
        notes: [...s.querySelectorAll('.report-aside')].map((p) => p.textContent),
      })),
    ]),
  );
}

const part = (report, view, title) => report.find(([v]) => v === view)[1].find((s) => s.title === title);

test('the report holds what the used views show, in their words, and nothing of the others', async ({ page }) => {
  await openPage(page, 'keyboard');

  // Keyboard: the lab's 6-key rollover check, then one more key.
  await page.click('#kb-roll-btn');
  await page.click('#kb-roll-6');
  const six = ['KeyA', 'KeyS', 'KeyD', 'KeyJ', 'KeyK', 'KeyL'];
  for (const k of six) await page.keyboard.down(k);
  for (const k of six) await page.keyboard.up(k);
  const rollShown = await page.locator('#kb-roll-text').textContent();
  await page.keyboard.press('KeyQ');
  const tested = /Tested \d+ of \d+ keys\./.exec(await page.locator('#note').textContent())[0];
  const legendsShown = await page.locator('#kb-legends').textContent();
  const layoutShown = await page.locator('#kb-layout option:checked').textContent();

  // DPI: one run of 800 counts over 2 inches.
  await showTab(page, 'dpi');
  await setDistance(page, '2');
  await measure(page, 800);
  const runShown = await page.locator('#dpi-runs li').allTextContents();
  const sumShown = await page.locator('#dpi-sum').textContent();

  // Mouse, last: every report after the ones sent would change its figures, so from here on the
  // mouse stays still and the panel and the report are opened from the keyboard.
  await showTab(page, 'mouse');
  const at = await centre(page, '#mouse');
  for (let i = 0; i < 3; i++) await page.mouse.click(at.x - 100, at.y);
  for (let i = 0; i < 3; i++) await page.mouse.wheel(0, 120);
  await expect(page.locator('#note')).toHaveText('Scrolled down. Scroll up: 0 ticks, scroll down: 3 ticks.');
  // 1,500 reports at 1,000 Hz.
  await sendMoves(await cdp(page), stampsAt(1000, 1500), { x: at.x - 100, y: at.y });
  await page.focus('#rate-open');
  await page.keyboard.press('Enter');
  await expect(page.locator('#rate-all')).toContainText(' Hz (');
  const rateShown = await page.evaluate(() =>
    Object.fromEntries([...document.querySelectorAll('.rate-figs dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])),
  );
  const limitsShown = [await page.locator('#rate-source').textContent(), await page.locator('#rate-clock').textContent()];
  const buttonsShown = await page.evaluate(() => {
    const rows = [...document.querySelectorAll('#rate-buttons tr')].map((r) => [...r.children].map((c) => c.textContent));
    // The panel's table has a column per button; the report's, a row.
    return rows[0].slice(1).map((_, i) => rows.map((r) => r[i + 1]));
  });

  await page.focus('#report');
  await page.keyboard.press('Enter');
  await expect(page.locator('#report-layer')).toBeVisible();
  await page.fill('#report-device', HOSTILE_DEVICE);
  await page.fill('#report-note', HOSTILE_NOTE);
  const report = await readReport(page);

  expect(report.map(([v]) => v), 'the views used, and only those').toEqual(['Mouse', 'Keyboard', 'DPI']);
  const rate = part(report, 'Mouse', 'Report rate');
  for (const [label, value] of Object.entries(rateShown)) {
    if (value !== '–') expect(rate.facts[label], label).toBe(value);
  }
  for (const text of limitsShown) expect(rate.notes).toContain(text);
  expect(part(report, 'Mouse', 'Buttons').rows).toEqual(buttonsShown);
  expect(part(report, 'Mouse', 'Wheel').facts).toMatchObject({ 'Scroll up': '0 ticks', 'Scroll down': '3 ticks', 'Scroll errors': '0' });
  expect(part(report, 'Keyboard', 'Keys').facts).toEqual({
    Layout: layoutShown,
    Legends: legendsShown,
    'Keys tested': tested,
    'Most keys held at once': '6',
    'Rollover check': rollShown,
  });
  expect(rollShown).toBe('6-key check passed: all 6 keys arrived and were held together.');
  const dpi = part(report, 'DPI', 'DPI runs');
  expect(runShown).toEqual(['400 DPI (800 counts over 2 inches)']);
  expect(dpi.facts['Run 1']).toMatch(new RegExp('^' + runShown[0].replace(/[()]/g, '\\$&') + '; pointer '));
  expect(dpi.notes).toContain(sumShown);

  // The user's words as typed, as text: no element, no script run.
  const sheet = page.locator('#report-sheet');
  await expect(sheet.locator('.report-head dd').first()).toHaveText(HOSTILE_DEVICE);
  await expect(sheet.locator('.report-user-note')).toHaveText('Note: ' + HOSTILE_NOTE);
  expect(await sheet.locator('img, script').count()).toBe(0);
  expect(await page.evaluate(() => window.pwned)).toBeUndefined();

  // Keys typed in the report are not keys under test, and Escape closes it.
  await page.click('#report-close');
  await showTab(page, 'keyboard');
  await page.click('#report');
  await page.locator('#report-note').press('KeyZ');
  await page.locator('#report-note').press('Escape');
  await expect(page.locator('#report-layer')).toBeHidden();
  await expect(page.locator('#kb [data-code="KeyZ"]')).not.toHaveClass(/tested/);
  await expect(page.locator('#report')).toBeFocused();
});

test('the sound checks done and a microphone label from the browser enter the report, as text', async () => {
  const browser = await launchWithMic('tone');
  const label = '<b>Desk</b> mic & "USB"';
  try {
    const { page, context } = await soundPage(browser);
    await page.evaluate((text) => {
      Object.defineProperty(MediaStreamTrack.prototype, 'label', { configurable: true, get: () => text });
    }, label);
    // Speakers: the left beeps, a tone and the sweep marked as no longer heard.
    await page.click('#snd-l');
    await expect(page.locator('#snd-out-note')).toHaveText('Playing left. You should hear three beeps from the left side only.');
    await page.click('#snd-lab-out summary');
    await page.click('#snd-tone-1000');
    await page.click('#snd-sweep');
    await page.click('#snd-sweep-mark');
    const heard = await page.locator('#snd-sweep-heard').textContent();
    expect(heard).toMatch(/^You stopped hearing the sweep at [\d,]+ Hz\.$/);
    await page.click('#snd-mic');
    await expect(page.locator('#snd-mic-note')).toHaveText('Listening to ' + label + '. Speak or clap and watch the bar.', { timeout: 20_000 });
    await expect(page.locator('#snd-level')).toContainText('loud');
    const factsShown = await page.evaluate(() =>
      [...document.querySelectorAll('#snd-lab-in tbody tr')].map((r) => [...r.children].map((c) => c.textContent)),
    );
    // Leaving the view stops the microphone; the report keeps what it was.
    await showTab(page, 'about');
    await page.click('#report');
    const report = await readReport(page);
    expect(report.map(([v]) => v)).toEqual(['Sound']);
    expect(part(report, 'Sound', 'Speakers').facts).toEqual({
      Output: 'Default output',
      'Three beeps played': 'left only',
      'Tone 1,000 Hz': 'played for 3 seconds',
      Sweep: 'the user stopped hearing it at ' + /at ([\d,]+ Hz)/.exec(heard)[1],
    });
    const mic = part(report, 'Sound', 'Microphone');
    expect(mic.facts.Device).toBe(label);
    expect(mic.facts['Sound picked up']).toBe('yes (louder than -50 dBFS RMS)');
    expect(mic.facts['Loudest level read']).toBe('-9 dBFS RMS');
    for (const [name, asked, got] of factsShown) expect(mic.facts[name]).toBe('asked: ' + asked + '; reported: ' + got);
    expect(await page.locator('#report-sheet b').count()).toBe(0);
    await context.close();
  } finally {
    await browser.close();
  }
});

function pdfText(file) {
  return execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });
}

function pdfPages(file) {
  return Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [file], { encoding: 'utf8' }))[1]);
}

// The mean grey (0 black, 255 white) of a PDF's first page rendered small.
function pdfGrey(file) {
  const pgm = execFileSync('pdftoppm', ['-r', '20', '-gray', '-f', '1', '-l', '1', file]);
  // A binary PGM: "P5\n<w> <h>\n255\n" then one byte a pixel.
  const head = /^P5\s+(\d+)\s+(\d+)\s+255\s/.exec(pgm.subarray(0, 40).toString('latin1'));
  const pixels = pgm.subarray(head[0].length);
  let sum = 0;
  for (const p of pixels) sum += p;
  return sum / pixels.length;
}

const CHATTER_VERDICT = 'Left button: faulty: 3 double registrations in 50 clicks, shortest 7 ms apart.';
const ROLL_VERDICT = 'Rollover: exactly 6 keys were reported at once of the 10 asked for.';

test('the printed report is one or two light pages with the verdicts, and the saved file opens offline', async ({ page, browser }, testInfo) => {
  await openPaused(page);
  await page.click('#mouse-check-open');
  const at = await centre(page, '#mouse');
  await buttonCheck(page, { x: at.x - 200, y: at.y }, {
    hold: 90, rest: 240, extras: { 10: { on: 'press', after: 9 }, 25: { on: 'press', after: 7 }, 40: { on: 'press', after: 12 } },
  });
  await expect(page.locator('#mcheck-results')).toHaveText(CHATTER_VERDICT);
  await showTab(page, 'keyboard');
  await page.click('#kb-check-btn');
  await page.click('#kcheck-roll');
  const six = ['KeyA', 'KeyS', 'KeyD', 'KeyF', 'KeyG', 'KeyH'];
  for (const k of six) await page.keyboard.down(k);
  for (const k of six) await page.keyboard.up(k);
  await expect(page.locator('#kcheck-results')).toContainText(ROLL_VERDICT);
  await page.click('#report');
  await page.fill('#report-device', 'Maker M1 <mouse>');
  await page.fill('#report-note', 'Bought in May.');

  // The evidence: the three chattered presses with their times from the first click.
  const check = part(await readReport(page), 'Mouse', 'Button check: Left');
  expect(check.verdict).toBe(CHATTER_VERDICT);
  expect(check.rows).toEqual([
    ['11', '2.979 s', '9 ms', '1 ms', 'chatter on press'],
    ['27', '7.936 s', '7 ms', '1 ms', 'chatter on press'],
    ['43', '12.898 s', '12 ms', '1 ms', 'chatter on press'],
  ]);

  const session = await cdp(page);
  for (const scheme of ['light', 'dark']) {
    await test.step(`printed in the ${scheme} palette`, async () => {
      await page.emulateMedia({ colorScheme: scheme });
      const { data } = await session.send('Page.printToPDF', { printBackground: true });
      const file = testInfo.outputPath(`report-${scheme}.pdf`);
      fs.writeFileSync(file, Buffer.from(data, 'base64'));
      const pages = pdfPages(file);
      expect(pages).toBeGreaterThanOrEqual(1);
      expect(pages).toBeLessThanOrEqual(2);
      const text = pdfText(file).replace(/\s+/g, ' ');
      for (const words of [CHATTER_VERDICT, ROLL_VERDICT, 'Maker M1 <mouse>', 'Note: Bought in May.', '7.936 s']) {
        expect(text).toContain(words);
      }
      // Only the sheet prints: none of the page's bars or the report's own controls.
      for (const words of ['Save HTML', 'Dark mode', 'Light mode', 'Fault check', 'Device name']) expect(text).not.toContain(words);
      expect(pdfGrey(file), 'paper stays light in both palettes').toBeGreaterThan(235);
    });
  }

  // Saved: one HTML file with its own style, no script, the user's text as text.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#report-save')]);
  expect(download.suggestedFilename()).toMatch(/^ondrel-report-\d{4}-\d\d-\d\d-\d{4}\.html$/);
  const html = fs.readFileSync(await download.path(), 'utf8');
  expect(html).not.toMatch(/<script/i);
  expect(html).toContain('Maker M1 &lt;mouse&gt;');
  expect(html).toMatch(/<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'sha256-[^']+'; img-src data:">/);
  await expect(page.locator('#report-status')).toHaveText(/^Saved ondrel-report-.*: it opens in any browser, offline\.$/);

  // Opened with every request refused: it needs none, and its style applies under its own policy.
  const offline = await browser.newContext({ viewport: { width: 900, height: 900 } });
  const requests = [];
  const violations = [];
  await offline.route('**/*', (route) => {
    if (route.request().url() === 'http://report.invalid/') return route.fulfill({ body: html, contentType: 'text/html' });
    requests.push(route.request().url());
    return route.abort();
  });
  const view = await offline.newPage();
  view.on('console', (m) => violations.push(m.text()));
  await view.goto('http://report.invalid/');
  await expect(view.locator('h1')).toHaveText('Ondrel test report');
  await expect(view.locator('.report-verdict').first()).toHaveText(CHATTER_VERDICT);
  expect(await view.evaluate(() => getComputedStyle(document.querySelector('.report-fault')).color)).toBe('rgb(194, 65, 12)');
  await view.waitForLoadState('load');
  expect(requests).toEqual([]);
  expect(violations).toEqual([]);
  await offline.close();
});
