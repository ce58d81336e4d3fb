// The report in Firefox ESR: it opens over the page after a guided check, and Firefox's own print
// (WebDriver BiDi's print, through puppeteer-core's page.pdf) gives a light PDF of the sheet alone,
// with the verdict and the user's text, in the dark palette too.
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { expect } = require('@playwright/test');
const { test } = require('./lib/fixtures');
const { until, waitText } = require('./lib/firefox');
const { openPage } = require('../page/lib/page');

const ROLL_VERDICT =
  'Rollover: exactly 6 keys were reported at once of the 10 asked for. That points to a 6-key limit: a keyboard in its USB boot mode, or with its n-key rollover (NKRO) mode turned off, reports at most 6.';

// The mean grey (0 black, 255 white) of a PDF's first page rendered small.
function pdfGrey(file) {
  const pgm = execFileSync('pdftoppm', ['-r', '20', '-gray', '-f', '1', '-l', '1', file]);
  const head = /^P5\s+(\d+)\s+(\d+)\s+255\s/.exec(pgm.subarray(0, 40).toString('latin1'));
  const pixels = pgm.subarray(head[0].length);
  let sum = 0;
  for (const p of pixels) sum += p;
  return sum / pixels.length;
}

test('the report opens after a rollover check and prints light, in the dark palette too', async ({ page }, testInfo) => {
  await openPage(page, 'keyboard');
  // The dark palette, chosen: the print must still be light.
  await page.click('#theme');
  await until(page, () => document.documentElement.getAttribute('data-theme') === 'dark');
  await page.click('#kb-check-btn');
  await page.click('#kcheck-roll');
  const six = ['KeyA', 'KeyS', 'KeyD', 'KeyF', 'KeyG', 'KeyH'];
  for (const k of six) await page.keyboard.down(k);
  for (const k of six) await page.keyboard.up(k);
  await waitText(page, '#kcheck-roll-text', 'Rollover check done.');
  expect(await page.evaluate(() => document.querySelector('#kcheck-results').textContent)).toBe(ROLL_VERDICT);

  await page.click('#report');
  await until(page, () => !document.getElementById('report-layer').hidden);
  await page.type('#report-device', 'Board <K2>');
  const report = await page.evaluate(() => ({
    views: [...document.querySelectorAll('#report-sheet h2')].map((h) => h.textContent),
    verdict: document.querySelector('#report-sheet .report-verdict').textContent,
    device: document.querySelector('#report-sheet .report-head dd').textContent,
    // Firefox names itself only in its user agent string.
    browser: document.querySelector('#report-sheet .report-head div:nth-child(2) dt').textContent,
  }));
  expect(report).toEqual({ views: ['Keyboard'], verdict: ROLL_VERDICT, device: 'Board <K2>', browser: 'Browser and system' });

  // The paper size is given: puppeteer-core 24 hands Firefox its default Letter size in the wrong
  // unit (8.5 by 11 cm).
  const pdf = await page.pdf({ printBackground: true, width: '210mm', height: '297mm' });
  const file = path.join(testInfo.outputDir, 'report-firefox.pdf');
  fs.mkdirSync(testInfo.outputDir, { recursive: true });
  fs.writeFileSync(file, pdf);
  const pages = Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [file], { encoding: 'utf8' }))[1]);
  expect(pages).toBeGreaterThanOrEqual(1);
  expect(pages).toBeLessThanOrEqual(2);
  // NFKC: Firefox prints "ff" and "fi" as ligatures.
  const text = execFileSync('pdftotext', [file, '-'], { encoding: 'utf8' }).normalize('NFKC').replace(/\s+/g, ' ');
  for (const words of ['Ondrel test report', ROLL_VERDICT, 'Board <K2>']) expect(text).toContain(words);
  for (const words of ['Save HTML', 'Light mode', 'Fault check', 'Start rollover check']) expect(text).not.toContain(words);
  expect(pdfGrey(file), 'paper stays light in the dark palette').toBeGreaterThan(235);
  expect(page.errors).toEqual([]);
});
