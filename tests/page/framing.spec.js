// The page in frames. No site can show it in a frame: the page's reply forbids it, so in
// browser-tab mode another site cannot keep the launcher running with the page's heartbeat. And
// should a browser show it in a frame all the same, that copy sends no heartbeat: only the page as
// the top document does.
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { test, expect } = require('@playwright/test');
const { allowOwnFrames, hostOwnFrames } = require('./lib/page');
const { servePage } = require('./lib/serve');

test.describe.configure({ timeout: 60_000 });

const buildDir = path.resolve(process.env.ONDREL_BUILD_DIR || path.join(__dirname, '..', '..', 'build'));
const QUICKWATCH = path.join(buildDir, 'launcher', 'ondrel_quickwatch');
// The quick-watchdog launcher's limit; its end may come one poll (200 ms) later, and a busy
// machine may add to that.
const WATCHDOG_MS = 2000;
const LATE_MS = 200 + 1500;
const HEARTBEAT_MS = 4000;

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves once `check` holds, checking every 20 ms; fails after `ms`.
async function until(check, ms, what) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting until ${what}`);
    await delay(20);
  }
}

// A GET of `url` from this process, as the page's own fetch would count: resolves with the status.
function get(url) {
  return new Promise((resolve, reject) => {
    http
      .get(url, (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      })
      .on('error', reject);
  });
}

// Another site: a page on another port of 127.0.0.1 that shows `url` in a frame.
function framingSite(url) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><title>Elsewhere</title><iframe src="${url}"></iframe>`);
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((done) => server.close(done)) }),
    ),
  );
}

// The requests for /ping each frame of `page` sends, by the frame's name ("top" or "framed").
function countPings(page) {
  const pings = { top: 0, framed: 0 };
  page.on('request', (request) => {
    if (new URL(request.url()).pathname !== '/ping') return;
    pings[request.frame() === page.mainFrame() ? 'top' : 'framed'] += 1;
  });
  return pings;
}

test('another site cannot frame the page, and nothing from its frame keeps the launcher running', async ({ browser }) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-framing-'));
  const bin = path.join(work, 'bin');
  const tmp = path.join(work, 'tmp');
  const log = path.join(work, 'xdg-open.log');
  fs.mkdirSync(bin);
  fs.mkdirSync(tmp);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${log}'\n`, { mode: 0o755 });
  // No browser it can start: the launcher opens the page through its URL handler, in tab mode.
  const launcher = spawn(QUICKWATCH, [], {
    env: { PATH: `${bin}:/usr/bin:/bin`, TMPDIR: tmp, HOME: work, ONDREL_BROWSER: path.join(work, 'no-such-browser') },
    stdio: 'ignore',
  });
  let end = null;
  const ended = new Promise((resolve) => launcher.once('exit', (code) => resolve((end = { code, at: Date.now() }))));
  let site = null;
  const context = await browser.newContext();
  try {
    await until(() => fs.existsSync(log) && fs.readFileSync(log, 'utf8').endsWith('\n'), 10_000, 'the URL handler was called');
    const url = fs.readFileSync(log, 'utf8').trim();
    expect(url).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/$/);

    // Kept alive by this process's own pings while the other site opens, however long that takes.
    let pinging = true;
    let lastPing = 0;
    const pinger = (async () => {
      while (pinging && !end) {
        lastPing = Date.now();
        expect(await get(url + 'ping')).toBe(204);
        await delay(300);
      }
    })();

    site = await framingSite(url);
    const page = await context.newPage();
    const pings = countPings(page);
    const refused = [];
    page.on('console', (m) => {
      if (/frame-ancestors/.test(m.text())) refused.push(m.text());
    });
    const reply = page.waitForResponse((r) => r.url() === url);
    await page.clock.install();
    await page.goto(site.url);
    // The page's reply came to the frame, and the browser would not show it there.
    expect((await reply).status()).toBe(200);
    await expect.poll(() => page.frames().length).toBe(2);
    const framed = page.frames().find((f) => f !== page.mainFrame());
    await expect.poll(() => framed.url()).toMatch(/^chrome-error:/);
    await expect.poll(() => refused.length).toBeGreaterThan(0);
    pinging = false;
    await pinger;
    expect(end).toBeNull();

    // Heartbeats' worth of the page clock, over and over, while the launcher's watchdog runs out.
    while (!end && Date.now() - lastPing < WATCHDOG_MS + LATE_MS + 2 * HEARTBEAT_MS) {
      await page.clock.runFor(HEARTBEAT_MS);
      await Promise.race([ended, delay(100)]);
    }
    expect(end, 'the launcher still runs').not.toBeNull();
    expect(end.code).toBe(0);
    expect(end.at - lastPing).toBeGreaterThanOrEqual(WATCHDOG_MS);
    expect(end.at - lastPing).toBeLessThanOrEqual(WATCHDOG_MS + LATE_MS);
    expect(pings).toEqual({ top: 0, framed: 0 });
  } finally {
    launcher.kill();
    await ended;
    await context.close();
    if (site) await site.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('the page refuses even its own origin as a frame', async ({ browser }) => {
  const { url, stop } = await servePage();
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    // The top document may make frames here, so what refuses the copy is the copy's own reply.
    await hostOwnFrames(page);
    const refused = [];
    page.on('console', (m) => {
      if (/frame-ancestors/.test(m.text())) refused.push(m.text());
    });
    await page.goto(url);
    await page.evaluate(async () => {
      const frame = document.createElement('iframe');
      frame.src = '/#about';
      document.body.append(frame);
    });
    await expect.poll(() => page.frames().length).toBe(2);
    const framed = page.frames().find((f) => f !== page.mainFrame());
    await expect.poll(() => framed.url()).toMatch(/^chrome-error:/);
    await expect.poll(() => refused.length).toBeGreaterThan(0);
  } finally {
    await stop();
    await context.close();
  }
});

test('a copy of the page in a frame sends no heartbeat; the page itself does', async ({ browser }) => {
  const { url, stop } = await servePage(['--tab-mode']);
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    // A browser that showed the frame all the same: its reply without the headers that forbid it.
    await allowOwnFrames(page);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const pings = countPings(page);
    await page.clock.install();
    await page.goto(url);
    await page.evaluate(async () => {
      const frame = document.createElement('iframe');
      const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
      frame.src = '/#about';
      document.body.append(frame);
      await loaded;
    });
    // The copy in the frame is the page, running: it shows the view its address names.
    const framed = page.frames().find((f) => f !== page.mainFrame());
    await framed.waitForFunction(() => document.getElementById('tab-about').getAttribute('aria-selected') === 'true');

    for (let beat = 1; beat <= 3; beat++) {
      await page.clock.runFor(HEARTBEAT_MS);
      await expect.poll(() => pings.top).toBe(beat);
    }
    // Both frames' timers ran in each step, so the copy's pings would have gone out with the page's.
    expect(pings.framed).toBe(0);
    expect(errors).toEqual([]);
  } finally {
    await stop();
    await context.close();
  }
});
