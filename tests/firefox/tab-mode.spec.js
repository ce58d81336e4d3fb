// Browser-tab mode from end to end with Firefox ESR: the launcher, given no browser it can start,
// hands the page's address to the system's URL handler (a fake xdg-open that records it), the
// address opens in a tab of the running Firefox, and the cross-origin-isolated page's heartbeat
// keeps the launcher running past its watchdog; once the tab has closed, the launcher ends 20 to
// 22 s after the last heartbeat, with status 0 and its profile removed. Real time throughout: the
// watchdog is the launcher's own clock.
'use strict';
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { expect } = require('@playwright/test');
const { test } = require('./lib/fixtures');
const { newPage, tempDir, poll } = require('./lib/firefox');

const buildDir = path.resolve(process.env.ONDREL_BUILD_DIR || path.join(__dirname, '..', '..', 'build'));
const WATCHDOG_MS = 20_000;
const HEARTBEAT_MS = 4_000;

test('the page in a Firefox tab keeps the launcher running by its heartbeat, and the launcher ends once the tab has closed', async ({ firefox }) => {
  test.setTimeout(120_000);
  const work = tempDir('ondrel-ff-tab-');
  const bin = path.join(work, 'bin');
  const tmp = path.join(work, 'tmp');
  const log = path.join(work, 'xdg-open.log');
  fs.mkdirSync(bin);
  fs.mkdirSync(tmp);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${log}'\n`, { mode: 0o755 });

  const started = Date.now();
  const launcher = spawn(path.join(buildDir, 'launcher', 'ondrel'), [], {
    env: { PATH: `${bin}:/usr/bin:/bin`, TMPDIR: tmp, ONDREL_BROWSER: path.join(work, 'no-such-browser') },
    stdio: 'ignore',
  });
  const ended = new Promise((resolve) => launcher.once('exit', (code) => resolve({ code, at: Date.now() })));
  try {
    await poll(() => fs.existsSync(log) && fs.readFileSync(log, 'utf8').endsWith('\n'), 10_000, 'the URL handler was called');
    const url = fs.readFileSync(log, 'utf8').trim();
    expect(url).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/$/);

    const page = await newPage(firefox);
    await page.goto(url);
    expect(await page.evaluate(() => [document.title, self.crossOriginIsolated])).toEqual(['Ondrel', true]);
    // Past the watchdog's limit, counted from the launcher's start: only the heartbeat can have kept
    // it running.
    const past = started + WATCHDOG_MS + 2 * HEARTBEAT_MS;
    const early = await Promise.race([ended, new Promise((r) => setTimeout(() => r(null), past - Date.now()))]);
    expect(early, 'the launcher ended while the page was open').toBeNull();
    expect(page.errors).toEqual([]);

    const closed = Date.now();
    await page.close();
    const end = await ended;
    expect(end.code).toBe(0);
    // The last heartbeat came at most one period before the tab closed; the watchdog ends the launcher
    // 20 to 22 s after it (a few seconds' room above for a busy machine).
    expect(end.at - closed).toBeGreaterThanOrEqual(WATCHDOG_MS - HEARTBEAT_MS);
    expect(end.at - closed).toBeLessThanOrEqual(WATCHDOG_MS + 2_000 + 6_000);
    expect(fs.readdirSync(tmp)).toEqual([]);
  } finally {
    launcher.kill();
  }
});
