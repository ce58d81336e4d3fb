// The page's Content-Security-Policy holds while every view and lab is used: the launcher's reply
// header (with the heartbeat of browser-tab mode) and the <meta> alone (any static server). Every
// lazy feature loads, the worklet runs, a recording plays, and no violation is reported. A copy of
// the page whose policy lacks one lazy feature's hash shows the listener does see a refusal.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const { test, expect } = require('@playwright/test');
const { launchWithMic } = require('./lib/audio');
const { servePage } = require('./lib/serve');
const { pageDir } = require('./lib/rate');

test.describe.configure({ timeout: 90_000 });

let browser;
test.beforeAll(async () => {
  browser = await launchWithMic('tone');
});
test.afterAll(async () => {
  await browser.close();
});

// Runs in the page before its scripts: every violation, as the browser reports it to the page.
function listenForViolations() {
  window.__violations = [];
  window.addEventListener(
    'securitypolicyviolation',
    (e) => window.__violations.push(`${e.effectiveDirective} refused ${e.blockedURI || 'inline'} (${e.sample})`),
    true,
  );
}

// A plain static server of the built document, which then holds only its <meta> policy; `edit`
// may change the document first.
async function staticServer(edit = (html) => html) {
  const html = edit(fs.readFileSync(path.join(pageDir(), 'index.html'), 'utf8'));
  const server = http.createServer((req, res) => {
    if (new URL(req.url, 'http://x').pathname !== '/') {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' }).end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

async function openWatched(url) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 860 },
    acceptDownloads: true,
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (/Content.Security.Policy|Refused to/i.test(m.text())) problems.push('console: ' + m.text());
  });
  await page.addInitScript(listenForViolations);
  await page.goto(url);
  await page.waitForFunction(() => document.querySelector('[role=tab][aria-selected=true]') !== null);
  return { context, page, problems };
}

// Uses every view and lab: the features loaded on first use, the saves made in the page, the
// worklet of the sound lab, a recording played back, the copy buttons, the report and its file.
async function useEverything(page) {
  // Mouse: presses, moves, the report rate's Details panel and its CSV.
  await page.mouse.move(400, 400);
  for (let i = 0; i < 40; i++) await page.mouse.move(400 + i * 3, 400 + (i % 5));
  await page.mouse.click(640, 420);
  await page.click('#rate-open');
  await expect(page.locator('#rate-details')).toBeVisible();
  const csv = page.waitForEvent('download');
  await page.click('#rate-csv');
  await csv;
  await page.click('#mouse-check-open');
  await expect(page.locator('#mouse-check')).toBeVisible();

  // Keyboard: keys, the Details panel and its two saves.
  await page.click('#tab-keyboard');
  await expect(page.locator('#tab-keyboard')).toHaveAttribute('aria-selected', 'true');
  for (const key of ['KeyA', 'KeyS', 'Digit1', 'Space']) await page.keyboard.press(key);
  await page.click('#kb-details-btn');
  await expect(page.locator('#kb-table')).toBeVisible();
  for (const id of ['#kb-export-csv', '#kb-export-json']) {
    const saved = page.waitForEvent('download');
    await page.click(id);
    await saved;
  }
  await page.click('#kb-check-btn');
  await expect(page.locator('#key-check')).toBeVisible();

  // DPI: the sensor check loads when the view first shows.
  await page.click('#tab-dpi');
  await expect(page.locator('#tab-dpi')).toHaveAttribute('aria-selected', 'true');
  await expect(page.locator('.sensor')).not.toHaveCount(0);

  // Sound: the lab's speaker panel and sweep, the microphone with the lab's tools and worklet, a
  // recording and its play back.
  await page.click('#tab-sound');
  await page.click('#snd-lab-out summary');
  await page.click('#snd-sweep');
  await expect(page.locator('#snd-sweep')).toHaveClass(/playing/);
  await page.click('#snd-mic');
  await expect(page.locator('#snd-tap')).toHaveText(/^Raw samples come from an AudioWorklet/, { timeout: 20_000 });
  await page.click('#snd-rec');
  await expect(page.locator('#snd-play')).toBeEnabled({ timeout: 20_000 });
  const recorded = await page.locator('#snd-mic-note').textContent();
  await page.click('#snd-play');
  await expect(page.locator('#snd-mic-note')).toHaveText('Playing your recording.');
  // Played to its end from its blob: address (a refused one would end in "Playback was blocked").
  await expect(page.locator('#snd-mic-note')).toHaveText(recorded, { timeout: 20_000 });

  // Speaker to microphone: its feature loads when its panel first opens (its measurement, a worklet
  // from a blob: address like the lab's, runs in the Firefox lane's walk).
  await page.click('#snd-loop summary');
  await expect(page.locator('#snd-loop-run')).toBeVisible();

  // Gamepad: the lab is built when the view first shows.
  await page.click('#tab-gamepad');
  await expect(page.locator('#gp-pad')).toBeVisible();
  await expect(page.locator('#gp-wake')).toHaveText(/^No controller found yet/);

  // About: the copy buttons.
  await page.click('#tab-about');
  await page.click('#copy-email');
  await expect(page.locator('#copy-email')).toHaveText('Copied');

  // The report, and its saved file.
  await page.click('#report');
  await expect(page.locator('#report-sheet h2')).not.toHaveCount(0);
  const report = page.waitForEvent('download');
  await page.click('#report-save');
  await report;
  await page.click('#report-close');

  // Every lazy feature ran, from its template.
  expect(await page.evaluate(() => document.querySelectorAll('head > script').length)).toBe(9);
}

const SERVINGS = [
  ["the launcher's server in browser-tab mode (header and meta, with the heartbeat)", () => servePage(['--tab-mode'])],
  ['a plain static server (the meta alone)', () => staticServer()],
];

for (const [how, serve] of SERVINGS) {
  test(`every view and lab used under the page's policy, from ${how}: no violation`, async () => {
    const server = await serve();
    const { context, page, problems } = await openWatched(server.url);
    try {
      await useEverything(page);
      expect(await page.evaluate(() => window.__violations)).toEqual([]);
      expect(problems).toEqual([]);
    } finally {
      await context.close();
      await server.stop();
    }
  });
}

test('a copy whose policy lacks the hash of one lazy feature is refused it, and the listener sees it', async () => {
  // The Details panel's script, as the page holds it, and its hash taken out of the meta policy.
  const server = await staticServer((html) => {
    const code = /<template id="lazy-rate-details"><script>([\s\S]*?)<\/script><\/template>/.exec(html)[1];
    const hash = "'sha256-" + require('crypto').createHash('sha256').update(code, 'utf8').digest('base64') + "' ";
    expect(html).toContain(hash);
    return html.replace(hash, '');
  });
  const { context, page } = await openWatched(server.url);
  try {
    await page.click('#rate-open');
    await expect.poll(() => page.evaluate(() => window.__violations)).toEqual([expect.stringMatching(/^script-src-elem refused inline/)]);
    await expect(page.locator('#rate-details')).toHaveCount(0);
  } finally {
    await context.close();
    await server.stop();
  }
});
