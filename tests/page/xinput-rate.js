// The report rate with real X input: the Linux launcher opens its Chromium app window on a virtual
// screen, xdotool moves the real pointer over it at a known pace, and the page must read a rate near
// that pace from pointerrawupdate events on its cross-origin isolated page, without an error. On X11
// the browser stamps each report with the X server's whole milliseconds and hands on X's merged
// motion: the page must say so, show no figure of single intervals, and mark its rate a lower bound.
// Usage: node tests/page/xinput-rate.js LAUNCHER
'use strict';
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const { chromium } = require('@playwright/test');
const { holdVirtualScreen } = require('./lib/screen');

const MOVES = 400;
const SLEEP_S = 0.004;
let failures = 0;

function check(ok, what) {
  console.log(`${ok ? 'ok' : 'FAIL'}: ${what}`);
  if (!ok) failures += 1;
}

async function until(seconds, fn) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch {
      // not ready yet
    }
    if (Date.now() > end) return null;
    await new Promise((r) => setTimeout(r, 100));
  }
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts Xvfb on a display it picks itself, once no other virtual screen runs here, and resolves to
// ":N". Its end lets the next one start.
async function startXvfb(procs) {
  const release = await holdVirtualScreen();
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    procs.push(xvfb);
    let out = '';
    xvfb.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(':' + out.trim());
    });
    xvfb.on('exit', () => {
      release();
      reject(new Error('Xvfb ended'));
    });
  });
}

async function main() {
  const launcher = path.resolve(process.argv[2] || 'build/launcher/ondrel');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-xrate-'));
  fs.mkdirSync(path.join(work, 'tmp'));
  const procs = [];
  let browser = null;
  try {
    const display = await startXvfb(procs);
    const env = { ...process.env, DISPLAY: display };
    delete env.XAUTHORITY;
    delete env.WAYLAND_DISPLAY;
    // The browser the launcher starts: Chromium with its switches, plus a DevTools port to read the page.
    const port = await freePort();
    const wrapper = path.join(work, 'chromium-app');
    fs.writeFileSync(
      wrapper,
      `#!/bin/sh\nexec /usr/bin/chromium "$@" --no-sandbox --remote-debugging-port=${port} --disable-quic --disable-background-networking --disable-component-update --disable-sync\n`,
    );
    fs.chmodSync(wrapper, 0o755);
    const app = spawn(launcher, [], { env: { ...env, TMPDIR: path.join(work, 'tmp'), ONDREL_BROWSER: wrapper }, stdio: 'ignore' });
    procs.push(app);
    const xdo = (...args) => execFileSync('xdotool', args, { env }).toString().trim();
    const wid = await until(60, () => xdo('search', '--onlyvisible', '--name', '^Ondrel$').split('\n')[0]);
    check(!!wid, 'the app window opened');
    if (!wid) return;
    xdo('windowmove', wid, '0', '0');
    browser = await until(30, () => chromium.connectOverCDP(`http://127.0.0.1:${port}`));
    const page = await until(30, () => browser.contexts()[0].pages().find((p) => p.url().startsWith('http://127.0.0.1')));
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.waitForSelector('#rate-hz');
    check(await page.evaluate(() => window.crossOriginIsolated === true), 'the page is cross-origin isolated');

    // Real pointer moves over the drawing, one every SLEEP_S by xdotool's clock, in one xdotool run.
    const args = [];
    for (let i = 0; i < MOVES; i++) args.push('mousemove', String(500 + (i % 300)), String(450 + (i % 2)), 'sleep', String(SLEEP_S));
    const t0 = process.hrtime.bigint();
    xdo(...args);
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    const pace = (MOVES - 1) / seconds;
    const text = await until(10, async () => {
      const t = await page.locator('#rate-hz').textContent();
      return /Hz$/.test(t) ? t : null;
    });
    const hz = text ? Number(text.replace(/[, Hz]/g, '')) : NaN;
    console.log(`xdotool: ${MOVES} moves in ${seconds.toFixed(2)} s (${pace.toFixed(0)} per second); readout ${text}`);
    check(hz >= 0.5 * pace && hz <= 2 * pace, `the readout (${text}) is within half and twice the pace of the moves`);
    await page.evaluate(() => document.getElementById('rate-open').click());
    const source = await page.locator('#rate-source').textContent();
    // 400 moves take about 1.6 s here, but longer on a loaded machine: past 2 s and 60 frames in
    // which the coalesced events carried every raw update, they rightly take over. Either way the
    // source says that X merged the motion.
    check(
      source.startsWith('Source: pointerrawupdate events, but not one for each report here.') ||
        (source.startsWith('Source: the coalesced events of each pointermove, which carry every report of a frame.') &&
          source.includes('which it merges when they come fast, so the rates are lower bounds.')),
      `real moves come as raw updates or, once they have matched them, as coalesced events, merged by X (${source})`,
    );
    const clock = await page.locator('#rate-clock').textContent();
    check(
      clock === 'Clock: the browser stamps each report to the millisecond here, so each interval is read to within 1 ms; the page’s own clock steps by 5 µs.',
      `the clock is the stamps' whole milliseconds (${clock})`,
    );
    const median = await page.locator('#rate-median').textContent();
    check(median === '–', `no median of single intervals read to the millisecond (${median})`);
    const bound = page.locator('#rate-bound');
    check((await bound.isVisible()) && (await bound.textContent()) === 'at least', 'the readout is marked as a lower bound');
    check(errors.length === 0, `no page error (${errors.join('; ')})`);

    xdo('key', '--window', wid, 'ctrl+w');
    const ended = await until(30, () => app.exitCode !== null);
    check(ended && app.exitCode === 0, 'closing the window ends the launcher with status 0');
  } finally {
    if (browser) await browser.close().catch(() => {});
    for (const p of procs.reverse()) if (p.exitCode === null) p.kill();
    fs.rmSync(work, { recursive: true, force: true });
  }
  if (failures) {
    console.error(`${failures} check(s) failed`);
    process.exit(1);
  }
  console.log('all real-input report-rate checks passed');
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
