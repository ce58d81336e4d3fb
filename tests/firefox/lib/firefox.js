// Firefox ESR (Debian's /usr/bin/firefox-esr) driven through WebDriver BiDi with puppeteer-core, for
// the page's Firefox lane: the browser with a private profile that reaches nothing but loopback, a
// PulseAudio null sink as its sound card, and a virtual screen with real X input for what only a
// real window shows (side buttons, the Menu key, Quick Find).
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const puppeteer = require('puppeteer-core');
const { holdVirtualScreen } = require('../../page/lib/screen');

const FIREFOX_PATH = '/usr/bin/firefox-esr';
const VIEWPORT = { width: 1280, height: 860 };

// Preferences on top of Puppeteer's own automation profile (which already turns off updates,
// safe browsing, the first-run pages and data reporting): nothing leaves the machine, the fake
// microphone needs no prompt, and a download made in the page does not open the downloads panel
// (which takes the focus from the page, and with it the pointer capture a later step asks for).
const PREFS = {
  // Every address but loopback goes through a proxy that nothing listens on.
  'network.proxy.type': 1,
  'network.proxy.http': '127.0.0.1',
  'network.proxy.http_port': 9,
  'network.proxy.ssl': '127.0.0.1',
  'network.proxy.ssl_port': 9,
  'network.proxy.no_proxies_on': '127.0.0.1,localhost',
  'network.trr.mode': 5,
  'network.dns.disablePrefetch': true,
  'network.prefetch-next': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'toolkit.telemetry.enabled': false,
  'toolkit.telemetry.unified': false,
  'toolkit.telemetry.server': '',
  'datareporting.healthreport.uploadEnabled': false,
  'extensions.blocklist.enabled': false,
  'browser.region.update.enabled': false,
  'browser.region.network.url': '',
  'browser.safebrowsing.provider.mozilla.updateURL': '',
  'browser.safebrowsing.provider.google4.updateURL': '',
  'dom.push.enabled': false,
  'dom.push.connection.enabled': false,
  'media.gmp-manager.url': '',
  'security.OCSP.enabled': 0,
  'media.navigator.streams.fake': true,
  'media.navigator.permission.disabled': true,
  'browser.download.alwaysOpenPanel': false,
};

// The lane's page server (the launcher's own, started by the Playwright configuration).
function baseURL() {
  return `http://127.0.0.1:${process.env.ONDREL_FIREFOX_PORT}/`;
}

// Firefox with a temporary profile (Puppeteer makes it and removes it on close). `env` adds to the
// environment: DISPLAY for a real window, PULSE_SERVER for sound; `prefs` overrides PREFS.
async function launchFirefox({ headless = true, env = {}, viewport = VIEWPORT, prefs = {} } = {}) {
  return puppeteer.launch({
    browser: 'firefox',
    executablePath: FIREFOX_PATH,
    headless,
    defaultViewport: viewport,
    args: headless ? [] : [`--width=${VIEWPORT.width}`, `--height=${VIEWPORT.height + 100}`],
    env: { ...process.env, ...env },
    extraPrefsFirefox: { ...PREFS, ...prefs },
  });
}

// Gives a Puppeteer page the few Playwright page methods the shared helpers in tests/page/lib use
// (openPage, openSound, spyState, useLockAnswer): init scripts, and addresses relative to the server.
function sharedHelpers(page) {
  const goto = page.goto.bind(page);
  page.goto = (url, opts) => goto(new URL(url, baseURL()).href, opts);
  page.addInitScript = (fn, arg) => page.evaluateOnNewDocument(fn, arg);
  return page;
}

// Collects the page's script errors and console errors in page.errors.
function watchErrors(page) {
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e && e.message ? e.message : e)));
  page.on('console', (m) => {
    if (m.type() === 'error') page.errors.push(m.text());
  });
  return page;
}

// A fresh page in its own browser context (its own storage), with errors collected.
async function newPage(browser) {
  const context = await browser.createBrowserContext();
  const page = watchErrors(sharedHelpers(await context.newPage()));
  page.close = () => context.close();
  return page;
}

// Waits until `fn` (run in the page with `arg`) returns a truthy value, and returns it.
async function until(page, fn, arg, timeout = 10_000) {
  const handle = await page.waitForFunction(fn, { timeout, polling: 'raf' }, arg);
  return handle.jsonValue();
}

// Text of an element, or null when it is missing.
function textOf(page, selector) {
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    return el ? el.textContent : null;
  }, selector);
}

// Waits until the element's text is `text` (a string or a RegExp source with flags).
async function waitText(page, selector, text, timeout = 10_000) {
  const want = text instanceof RegExp ? { re: text.source, flags: text.flags } : { eq: text };
  try {
    await page.waitForFunction(
      (s, w) => {
        const el = document.querySelector(s);
        if (!el) return false;
        return w.re !== undefined ? new RegExp(w.re, w.flags).test(el.textContent) : el.textContent === w.eq;
      },
      { timeout, polling: 'raf' },
      selector,
      want,
    );
  } catch (e) {
    const now = JSON.stringify(await textOf(page, selector));
    throw new Error(`${selector} did not read ${text} within ${timeout} ms; it reads ${now}`, { cause: e });
  }
}

// The note line: its text and kind.
function noteOf(page) {
  return page.evaluate(() => {
    const n = document.getElementById('note');
    return { text: n.hidden ? '' : n.textContent, kind: n.dataset.kind || '' };
  });
}

// Centre of an element in page coordinates.
function centre(page, selector) {
  return page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };
  }, selector);
}

// A temporary directory removed when the process ends.
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Polls `check` (a synchronous function) every 50 ms until it is true or `ms` have passed.
async function poll(check, ms, what) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`${what} within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A PulseAudio server with one null sink, private to this process, so Firefox has a sound card
// (without one its audio context never starts). Returns the environment that points at it.
async function startPulse() {
  const dir = tempDir('ondrel-pulse-');
  const socket = path.join(dir, 'native');
  const child = spawn(
    'pulseaudio',
    [
      '-n',
      '--exit-idle-time=-1',
      '--daemonize=no',
      '--load=module-null-sink sink_name=nullsink',
      `--load=module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
      '--load=module-always-sink',
    ],
    { env: { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir }, stdio: 'ignore' },
  );
  await poll(() => fs.existsSync(socket), 15_000, 'PulseAudio made no socket');
  return { env: { PULSE_SERVER: `unix:${socket}` }, stop: () => child.kill() };
}

// A virtual screen of our own: Xvfb picks a free display and writes its number to descriptor 3. It
// starts once no other is running here (holdVirtualScreen), and stop() ends it and lets the next go.
async function startXvfb() {
  const release = await holdVirtualScreen();
  try {
    const dir = tempDir('ondrel-xvfb-');
    const file = path.join(dir, 'display');
    const fd = fs.openSync(file, 'w');
    const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1100x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', fd],
    });
    fs.closeSync(fd);
    const ended = new Promise((r) => child.once('exit', r));
    const stop = () => {
      child.kill();
      ended.then(release);
    };
    try {
      await poll(() => fs.readFileSync(file, 'utf8').includes('\n'), 20_000, 'Xvfb gave no display');
    } catch (e) {
      stop();
      throw e;
    }
    return { display: ':' + fs.readFileSync(file, 'utf8').trim(), stop };
  } catch (e) {
    release();
    throw e;
  }
}

// xdotool against one display only.
function xdotool(display) {
  const env = { ...process.env, DISPLAY: display };
  delete env.XAUTHORITY;
  return (...args) => execFileSync('xdotool', args.map(String), { env }).toString().trim();
}

module.exports = {
  FIREFOX_PATH,
  VIEWPORT,
  baseURL,
  launchFirefox,
  newPage,
  sharedHelpers,
  watchErrors,
  until,
  textOf,
  waitText,
  noteOf,
  centre,
  startPulse,
  startXvfb,
  xdotool,
  tempDir,
  poll,
};
