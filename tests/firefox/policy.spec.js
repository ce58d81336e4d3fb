// The page's Content-Security-Policy in Firefox ESR: every view and lab used the way a person would,
// on the launcher's page server as the launcher serves the page in a browser tab with a settings
// folder (the policy as the reply's header and as the document's <meta>, the heartbeat script, the
// settings element), with no violation reported to the page and no policy message in the browser's
// log. Each lazy feature, the sound lab's worklet (a blob: module), a recording played from blob:,
// the downloads made in the page, the heartbeat's /ping and the settings' PUT all happen on the way.
'use strict';
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { expect } = require('@playwright/test');
const { test } = require('./lib/fixtures');
const { sharedHelpers, watchErrors, until, waitText, centre, tempDir, poll } = require('./lib/firefox');
const { openPage } = require('../page/lib/page');

const buildDir = path.resolve(process.env.ONDREL_BUILD_DIR || path.join(__dirname, '..', '..', 'build'));
// Beside the lane's own server (which serves the page without the heartbeat or settings), one port up.
const PORT = Number(process.env.ONDREL_FIREFOX_PORT) + 1;

// The launcher's page server with `args`; resolves once it listens (it prints its address then).
function startServer(args) {
  const child = spawn(path.join(buildDir, 'tests', 'launcher', 'ondrel_serve_page'), [String(PORT), ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ address: out.trim(), stop: () => child.kill() });
    });
    child.once('exit', (code) => reject(new Error(`the page server ended with status ${code}: ${out}`)));
  });
}

// Run in the page before any of its own scripts (a BiDi preload script): every violation the page
// is told of, whatever its target (an element, the document), as it happens.
function collectViolations() {
  window.__violations = [];
  window.addEventListener(
    'securitypolicyviolation',
    (e) => {
      window.__violations.push({
        directive: e.effectiveDirective,
        blocked: e.blockedURI,
        sample: e.sample,
        at: `${e.sourceFile}:${e.lineNumber}`,
        disposition: e.disposition,
      });
    },
    true,
  );
}

// Firefox writes what the policy blocks to the log as a script error starting "Content-Security-
// Policy:"; every log entry of the browser that names the policy is kept, from any realm (the
// worklet's too). (Firefox's WebDriver BiDi log carries no warnings, so a policy it could not read
// shows only by what it then blocks.)
function watchPolicyLog(browser) {
  const seen = [];
  const onEntry = (e) => {
    if (/Content-Security-Policy|\bCSP\b/i.test(e.text || '')) seen.push(`${e.type} ${e.level}: ${e.text}`);
  };
  browser.connection.on('log.entryAdded', onEntry);
  return { seen, stop: () => browser.connection.off('log.entryAdded', onEntry) };
}

// Shows a view by its tab and waits until it shows.
async function show(page, view) {
  await page.click(`#tab-${view}`);
  await until(page, (v) => !document.getElementById('view-' + v).hidden, view);
}

// Waits until the element exists and shows.
function shown(page, selector) {
  return until(page, (s) => {
    const el = document.querySelector(s);
    return !!el && el.getClientRects().length > 0;
  }, selector);
}

// Clicks a page-made download button and waits for the file in the downloads folder, whose name
// matches `name`; returns its text.
async function download(page, dir, selector, name) {
  const before = new Set(fs.readdirSync(dir));
  await page.click(selector);
  let file;
  await poll(
    () => {
      file = fs.readdirSync(dir).find((f) => !before.has(f) && name.test(f) && !f.endsWith('.part'));
      return file && fs.statSync(path.join(dir, file)).size > 0;
    },
    15_000,
    `no download named ${name} arrived`,
  );
  return fs.readFileSync(path.join(dir, file), 'latin1');
}

test('every view and lab runs under the page policy in Firefox: no violation, nothing blocked', async ({ firefox }) => {
  test.setTimeout(120_000);
  const settingsDir = tempDir('ondrel-ff-policy-settings-');
  const downloads = tempDir('ondrel-ff-policy-downloads-');
  const server = await startServer(['--tab-mode', '--settings', settingsDir]);
  const log = watchPolicyLog(firefox);
  const context = await firefox.createBrowserContext({ downloadBehavior: { policy: 'allow', downloadPath: downloads } });
  const page = watchErrors(sharedHelpers(await context.newPage()));
  const goto = page.goto;
  page.goto = (url, opts) => goto(new URL(url, server.address).href, opts);
  try {
    await page.evaluateOnNewDocument(collectViolations);
    await openPage(page, '');
    // The policy comes both ways: the reply's header, and the document's <meta> (the same but for
    // frame-ancestors, which only a header can say).
    const meta = await page.evaluate(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]').content);
    expect(meta).toMatch(/^default-src 'none'; script-src 'sha256-/);
    const reply = await fetch(new URL('/', server.address));
    expect(reply.headers.get('content-security-policy')).toBe(meta + "; frame-ancestors 'none'");

    // The theme is kept by the launcher: a PUT to /settings, written to its folder.
    await page.click('#theme');
    const theme = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    const settingsFile = path.join(settingsDir, 'settings.json');
    const savedTheme = () => fs.existsSync(settingsFile) && JSON.parse(fs.readFileSync(settingsFile, 'utf8'))['ondrel-theme'];
    await poll(() => savedTheme() === theme, 10_000, `the theme ${theme} was not saved`);

    // Mouse: moves, the three buttons, the wheel; the report rate's details and their CSV.
    const at = await centre(page, '#mouse');
    for (let i = 0; i < 20; i++) await page.mouse.move(at.x - 100 + i * 10, at.y + (i % 3));
    for (const [button, name] of [
      ['left', 'Left'],
      ['middle', 'Middle'],
      ['right', 'Right'],
    ]) {
      await page.mouse.click(at.x, at.y, { button });
      await waitText(page, '#note', `${name} button clicked.`);
    }
    await page.mouse.wheel({ deltaY: 120 });
    await waitText(page, '#note', /^Scrolled down\./);
    await page.click('#rate-open');
    await shown(page, '#rate-details');
    const rateCsv = await download(page, downloads, '#rate-csv', /^ondrel-report-rate.*\.csv$/);
    await waitText(page, '#rate-status', /^Saved ondrel-report-rate\.csv with \d+ intervals?\.$/);
    expect(rateCsv).toMatch(/^record,stretch,/);
    expect(rateCsv).toMatch(/^button,,,,"Left",1,/m);
    await page.click('#mouse-check-open');
    await shown(page, '#mouse-check');

    // Keyboard: keys, the Details panel and its table saved, the rollover check.
    await show(page, 'keyboard');
    await page.keyboard.press('KeyA');
    await waitText(page, '#note', 'A key pressed. Tested 1 of 104 keys.');
    await page.keyboard.press('ShiftLeft');
    await waitText(page, '#note', 'Left Shift key pressed. Tested 2 of 104 keys.');
    await page.click('#kb-details-btn');
    await shown(page, '#kb-table');
    const kbCsv = await download(page, downloads, '#kb-export-csv', /^ondrel-keyboard-.*\.csv$/);
    expect(kbCsv).toContain('ShiftLeft');
    await page.click('#kb-roll-btn');
    await shown(page, '#kb-roll');
    await page.click('#kb-check-btn');
    await shown(page, '#key-check');

    // DPI: the view loads the sensor check; a run with the pointer captured, stopped with Space.
    await show(page, 'dpi');
    await shown(page, '#sensor');
    await page.click('#dpi-start');
    await until(page, () => document.pointerLockElement === document.getElementById('dpi-pad'));
    const pad = await centre(page, '#dpi-pad');
    for (let i = 1; i <= 10; i++) await page.mouse.move(pad.x - i * 10, pad.y);
    await page.keyboard.press(' ');
    await waitText(page, '#dpi-start', 'Start');

    // Sound: a beep, the lab's speaker panel and its sweep, the microphone (Firefox's fake device)
    // with the lab's worklet tap, a recording, its WAV and the recorder's file, and the playback.
    await show(page, 'sound');
    await page.click('#snd-l');
    await waitText(page, '#snd-out-note', /^Done\./, 15_000);
    await page.click('#snd-lab-out summary');
    await shown(page, '#snd-sweep');
    await page.click('#snd-sweep');
    await until(page, () => document.getElementById('snd-sweep-hz').textContent !== '20 Hz', undefined, 15_000);
    await page.click('#snd-sweep');
    await waitText(page, '#snd-lab-note', /^Stopped\./);
    await page.click('#snd-mic');
    await waitText(page, '#snd-mic-note', /^Listening to .+\. Speak or clap and watch the bar\.$/);
    await shown(page, '#snd-lab-in');
    // The tap runs in the worklet, whose module the page loads from a blob: address.
    await waitText(page, '#snd-tap', /^Raw samples come from an AudioWorklet at /);
    await page.click('#snd-rec');
    await waitText(page, '#snd-mic-note', /^Recorded\./, 15_000);
    await waitText(page, '#snd-wav-note', /^WAV: 16-bit PCM, /, 15_000);
    const wav = await download(page, downloads, '#snd-wav', /^ondrel-recording.*\.wav$/);
    expect(wav.slice(0, 4) + wav.slice(8, 12)).toBe('RIFFWAVE');
    await until(page, () => !document.getElementById('snd-rec-file').disabled);
    const ogg = await download(page, downloads, '#snd-rec-file', /^ondrel-recording.*\.ogg$/);
    expect(ogg.slice(0, 4)).toBe('OggS');
    // Played from its blob: address to the end (the note returns to "Recorded." when it ends).
    await page.click('#snd-play');
    await waitText(page, '#snd-mic-note', 'Playing your recording.');
    await waitText(page, '#snd-mic-note', /^Recorded\./, 15_000);
    await page.click('#snd-mic');
    // Speaker to microphone: its own lazy feature, a measurement (its worklet tap on the speaker's
    // context, from a blob: address) with the fake microphone, and the captured sweep's WAV.
    await page.click('#snd-loop summary');
    await shown(page, '#snd-loop-run');
    await page.click('#snd-loop-ok');
    await page.click('#snd-loop-run');
    await waitText(page, '#snd-loop-status', 'Measured.', 40_000);
    const sweepWav = await download(page, downloads, '#snd-loop-wav', /^ondrel-sweep.*\.wav$/);
    expect(sweepWav.slice(0, 4) + sweepWav.slice(8, 12)).toBe('RIFFWAVE');

    // Gamepad: the lab is made when the view first shows.
    await show(page, 'gamepad');
    await shown(page, '#gp-pad');

    // About: every copy button.
    await show(page, 'about');
    const copies = await page.evaluate(() =>
      [...document.querySelectorAll('#view-about button.copy, #view-about [data-copy]')].map((b) => '#' + b.id),
    );
    expect(copies.length).toBeGreaterThan(0);
    for (const id of copies) {
      await page.click(id);
      await waitText(page, id, 'Copied');
    }

    // The report, and its file saved.
    await page.click('#report');
    await shown(page, '#report-sheet');
    const saved = await download(page, downloads, '#report-save', /^ondrel-report-.*\.html$/);
    expect(saved).toContain('<style>');
    expect(saved).not.toMatch(/<script/i);
    await page.click('#report-close');

    // The heartbeat's ping went out (every 4 s; the walk above takes longer) and was answered.
    await until(page, () => performance.getEntriesByType('resource').some((e) => new URL(e.name).pathname === '/ping'));

    // Every lazy feature ran: the copy of each template's script is in the document, and each made
    // its elements.
    const lazy = await page.evaluate(() => {
      const ran = new Set([...document.head.querySelectorAll('script')].map((s) => s.textContent));
      return [...document.querySelectorAll('template[id^="lazy-"]')].map((t) => [t.id, ran.has(t.content.querySelector('script').textContent)]);
    });
    expect(lazy).toEqual([
      ['lazy-rate-details', true],
      ['lazy-mouse-check', true],
      ['lazy-kb-details', true],
      ['lazy-key-check', true],
      ['lazy-sensor', true],
      ['lazy-sndlab', true],
      ['lazy-loopback', true],
      ['lazy-gamepad-lab', true],
      ['lazy-report', true],
    ]);
    for (const id of ['rate-details', 'mouse-check', 'kb-details', 'key-check', 'sensor', 'snd-sweep', 'snd-lab-in', 'snd-loop-run', 'gp-pad', 'report-sheet']) {
      expect(await page.evaluate((i) => document.getElementById(i) !== null, id), id).toBe(true);
    }

    expect(await page.evaluate(() => window.__violations)).toEqual([]);
    expect(log.seen).toEqual([]);
    expect(page.errors).toEqual([]);
  } catch (e) {
    // A step that failed because something was blocked says what was.
    const violations = await page.evaluate(() => window.__violations).catch(() => 'not readable');
    e.message += `\nViolations reported to the page: ${JSON.stringify(violations, null, 1)}\nPolicy messages in the log: ${JSON.stringify(log.seen, null, 1)}`;
    throw e;
  } finally {
    log.stop();
    await context.close();
    server.stop();
  }
});
