// Browsers that a benchmark starts as programs of their own (not through automation's launcher).
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');

// The first capture of `pattern` in what `stream` of the started `child` prints, e.g. the address
// a browser's remote protocol listens on; fails if the child ends first or after `ms`.
function printed(child, stream, pattern, ms = 60000) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${child.spawnfile} never printed ${pattern}`)), ms);
    stream.on('data', (d) => {
      seen += d;
      const m = pattern.exec(seen);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once('exit', () => {
      clearTimeout(timer);
      reject(new Error(`${child.spawnfile} ended before it printed ${pattern}`));
    });
  });
}

// Ends a child started with `detached: true` and every process it started (its group). Only while
// the child has not been reaped: after that its number is free, and on a busy machine (process
// numbers here wrap at 32,768) it may already lead another group, which must not be killed. A
// browser's helpers end with the browser.
function killGroup(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    /* already gone */
  }
}


// A fresh Chromium with a new profile, its app window opened at `url`, started the way the launcher
// starts one (none of automation's preferences). `port`: its DevTools port (0: the system picks);
// `headed`: a real window on $DISPLAY of `env`, else headless. Resolves once the window's page has
// loaded to { page, close, spawned }; close() ends the browser with every helper it started and
// removes the profile; `spawned` is the wall-clock time (ms since the epoch) the browser was started.
async function openAppWindow(url, { headed, port = 0, env = process.env } = {}) {
  const { chromium } = require('@playwright/test');
  const { CHROMIUM_PATH, QUIET_ARGS } = require('../../tests/page/lib/page');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-launch-bench-'));
  const args = [
    ...(headed ? [] : ['--headless=new']),
    ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
    `--remote-debugging-port=${port}`,
    `--user-data-dir=${profile}`,
    '--no-first-run',
    '--no-default-browser-check',
    '--window-size=1280,860',
    ...QUIET_ARGS,
    `--app=${url}`,
  ];
  // A group of its own, so the browser and every helper it starts end together.
  const spawned = performance.timeOrigin + performance.now();
  const child = spawn(CHROMIUM_PATH, args, { env, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  const ended = new Promise((r) => child.once('exit', r));
  let browser = null;
  const close = async () => {
    if (browser) await browser.close().catch(() => {});
    killGroup(child);
    await ended;
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
  };
  try {
    browser = await chromium.connectOverCDP(await printed(child, child.stderr, /DevTools listening on (ws:\S+)/, 30000), { timeout: 15000 });
    const deadline = Date.now() + 30000;
    let page = null;
    while (!page) {
      page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(url)) || null;
      if (!page) {
        if (Date.now() > deadline) throw new Error('the app window never showed the page');
        await new Promise((r) => setTimeout(r, 10));
      }
    }
    await page.waitForLoadState('load');
    return { page, close, spawned };
  } catch (e) {
    await close();
    throw e;
  }
}

async function untilFound(find, what) {
  const deadline = Date.now() + 30000;
  for (;;) {
    const found = await find();
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`${what} never showed`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// A browser that runs throughout, windowed on the display of `env`, with the profile folder
// `profile` and its usual preferences (so it keeps its usual process model: Chromium's spare
// renderer, Firefox's preallocated content process). `open(url)` hands it an address the way a URL
// handler does, by starting its program again with the address, which passes it to the running
// one; it resolves to the new tab's page once that has loaded. `port`: the port of its remote
// protocol (DevTools for Chromium, WebDriver BiDi for Firefox; 0: the system picks).
async function startTabBrowser(which, env, profile, { port = 0 } = {}) {
  if (which === 'chromium') return startTabChromium(env, profile, port);
  if (which === 'firefox') return startTabFirefox(env, profile, port);
  throw new Error(`no such browser: ${which}`);
}

async function startTabChromium(env, profile, port) {
  const { chromium } = require('@playwright/test');
  const { CHROMIUM_PATH } = require('../../tests/page/lib/page');
  const common = [`--user-data-dir=${profile}`, '--no-first-run', '--no-default-browser-check', ...(process.getuid() === 0 ? ['--no-sandbox'] : [])];
  const child = spawn(CHROMIUM_PATH, [...common, `--remote-debugging-port=${port}`, '--window-size=1280,860', 'about:blank'], {
    env,
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  const browser = await chromium.connectOverCDP(await printed(child, child.stderr, /DevTools listening on (ws:\S+)/), { timeout: 30000 });
  const context = browser.contexts()[0];
  return {
    version: execFileSync(CHROMIUM_PATH, ['--version']).toString().trim(),
    async open(url) {
      execFileSync(CHROMIUM_PATH, [...common, url], { env, stdio: 'ignore' });
      const page = await untilFound(() => context.pages().find((p) => p.url().startsWith(url)), 'the new tab');
      await page.waitForLoadState('load');
      return page;
    },
    async stop() {
      await browser.close().catch(() => {});
      killGroup(child);
    },
  };
}

// Firefox hands an address to its running instance over the session's D-Bus: a bus of its own.
async function startTabFirefox(baseEnv, profile, port) {
  const puppeteer = require('puppeteer-core');
  const { FIREFOX_PATH } = require('../../tests/firefox/lib/firefox');
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await printed(bus, bus.stdout, /^(\S+)\n/);
  const env = { ...baseEnv, DBUS_SESSION_BUS_ADDRESS: address };
  // The remote agent leaves the profile's preferences as they are.
  fs.writeFileSync(path.join(profile, 'user.js'), 'user_pref("remote.prefs.recommended", false);\n');
  const child = spawn(FIREFOX_PATH, ['--profile', profile, '--remote-debugging-port', String(port), '--width', '1280', '--height', '960', 'about:blank'], {
    env,
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  const endpoint = await printed(child, child.stderr, /WebDriver BiDi listening on (ws:\S+)/);
  const browser = await puppeteer.connect({ browserWSEndpoint: `${endpoint}/session`, protocol: 'webDriverBiDi' });
  return {
    version: execFileSync(FIREFOX_PATH, ['--version']).toString().trim(),
    async open(url) {
      execFileSync(FIREFOX_PATH, ['--profile', profile, '--new-tab', url], { env, stdio: 'ignore' });
      const page = await untilFound(async () => (await browser.pages()).find((p) => p.url().startsWith(url)), 'the new tab');
      await page.waitForFunction(() => document.readyState === 'complete', { timeout: 30000 });
      return page;
    },
    async stop() {
      await browser.disconnect().catch(() => {});
      killGroup(child);
      bus.kill();
    },
  };
}

module.exports = { printed, killGroup, openAppWindow, startTabBrowser };
