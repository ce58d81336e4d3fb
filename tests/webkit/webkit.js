// The small WebKit lane: Debian's WebKitGTK MiniBrowser driven by WebKitWebDriver (classic
// WebDriver over HTTP) in a window on a virtual screen of its own. Loads the page from the
// launcher's page server, shows every view, presses a mouse button and a key, toggles the theme,
// checks that no script error occurred, and prints which optional web features WebKit offers.
// Usage: node tests/webkit/webkit.js SERVE_PAGE_BINARY
'use strict';
const { spawn } = require('child_process');
const net = require('net');
const { startXvfb } = require('../firefox/lib/firefox');
const { TEST_PORT } = require('../page/lib/page');

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const base = TEST_PORT;
const pagePort = base + 2;
const driverPort = base + 3;
const children = [];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitForPort(port, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const open = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => {
        s.end();
        resolve(true);
      });
      s.on('error', () => resolve(false));
    });
    if (open) return;
    if (Date.now() > end) throw new Error(`nothing listens on port ${port} after ${ms} ms`);
    await sleep(100);
  }
}

function start(cmd, args, env) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'inherit'] });
  children.push(child);
  return child;
}

// One WebDriver command; the value of its answer, or an exception with WebDriver's message.
async function wd(method, path, body) {
  const res = await fetch(`http://127.0.0.1:${driverPort}${path}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${method} ${path}: ${json.value && json.value.message}`);
  return json.value;
}

let passed = 0;
let failed = 0;
function check(what, ok, detail) {
  if (ok) passed += 1;
  else failed += 1;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${ok || detail === undefined ? '' : ': ' + JSON.stringify(detail)}`);
}

async function main() {
  const servePage = process.argv[2];
  if (!servePage) throw new Error('usage: node tests/webkit/webkit.js SERVE_PAGE_BINARY');
  const screen = await startXvfb();
  children.push({ kill: screen.stop });
  start(servePage, [String(pagePort)]);
  start('WebKitWebDriver', [`--port=${driverPort}`], { DISPLAY: screen.display });
  await waitForPort(pagePort, 20_000);
  await waitForPort(driverPort, 20_000);

  const session = await wd('POST', '/session', {
    capabilities: {
      alwaysMatch: {
        'webkitgtk:browserOptions': {
          binary: MINIBROWSER,
          // A private session; every address but loopback goes to a proxy that nothing listens on.
          args: ['--automation', '--private', '--proxy=http://127.0.0.1:9', '--ignore-host=127.0.0.1'],
        },
      },
    },
  });
  const s = `/session/${session.sessionId}`;
  const run = (script, args = []) => wd('POST', `${s}/execute/sync`, { script, args });
  const runAsync = (script, args = []) => wd('POST', `${s}/execute/async`, { script, args });
  const waitFor = async (what, script, ms = 5000) => {
    const end = Date.now() + ms;
    let v;
    while (!(v = await run(script)) && Date.now() < end) await sleep(50);
    check(what, !!v);
    return v;
  };
  const el = async (css) => Object.values(await wd('POST', `${s}/element`, { using: 'css selector', value: css }))[0];
  const click = async (css) => wd('POST', `${s}/element/${await el(css)}/click`, {});
  const note = () => run('var n = document.getElementById("note"); return n.hidden ? "" : n.textContent;');

  try {
    await wd('POST', `${s}/url`, { url: `http://127.0.0.1:${pagePort}/` });
    // Errors after load are gathered from here on; one during load would have stopped the script
    // before its last act, which selects the first view's tab.
    await run(
      'window.__errors = []; window.addEventListener("error", function (e) { window.__errors.push(String(e.message)); });' +
        'window.addEventListener("unhandledrejection", function (e) { window.__errors.push(String(e.reason)); });',
    );
    check('the page loads and its script runs to the end', (await run('return document.title')) === 'Ondrel');
    await waitFor('the Mouse view is shown at start', 'return document.getElementById("tab-mouse").getAttribute("aria-selected") === "true"');
    for (const v of ['keyboard', 'dpi', 'sound', 'about', 'mouse']) {
      await click(`#tab-${v}`);
      await waitFor(
        `the ${v} tab shows its view`,
        `return location.hash === "#${v}" && !document.getElementById("view-${v}").hidden && ` +
          `document.querySelectorAll("[id^=view-]:not([hidden])").length === 1`,
      );
    }
    // A left click on the drawing and a key on the Keyboard view, through WebDriver's actions.
    const at = await run(
      'var r = document.getElementById("mouse").getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];',
    );
    const pointer = (type, extra) => ({ type, button: 0, ...extra });
    await wd('POST', `${s}/actions`, {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            pointer('pointerMove', { x: at[0], y: at[1], origin: 'viewport' }),
            pointer('pointerDown'),
            pointer('pointerUp'),
          ],
        },
      ],
    });
    check('a left click on the drawing is counted', (await note()) === 'Left button clicked.', await note());
    await wd('DELETE', `${s}/actions`);
    await click('#tab-keyboard');
    await waitFor('the Keyboard view is shown', 'return !document.getElementById("view-keyboard").hidden');
    await wd('POST', `${s}/actions`, {
      actions: [{ type: 'key', id: 'keys', actions: [{ type: 'keyDown', value: 'a' }, { type: 'keyUp', value: 'a' }] }],
    });
    check('a key on the Keyboard view is counted', (await note()) === 'A key pressed. Tested 1 of 104 keys.', await note());
    const theme = await run('return document.documentElement.getAttribute("data-theme")');
    await click('#theme');
    const toggled = await run('return document.documentElement.getAttribute("data-theme")');
    check('the theme toggles', toggled !== theme && ['light', 'dark'].includes(toggled), [theme, toggled]);

    // What this engine offers of the optional features the page tests for (for the README's table).
    const features = await runAsync(`
      var done = arguments[arguments.length - 1];
      var A = window.AudioContext || window.webkitAudioContext;
      var f = {
        audio: !!A,
        outputSelection: !!(A && A.prototype.setSinkId),
        stereoPanner: !!(window.BaseAudioContext && BaseAudioContext.prototype.createStereoPanner),
        mediaCapture: !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia),
        recorder: typeof MediaRecorder === 'function',
        pointerLock: typeof Element.prototype.requestPointerLock === 'function',
        coalescedEvents: typeof PointerEvent === 'function' && typeof PointerEvent.prototype.getCoalescedEvents === 'function',
        clipboard: !!(navigator.clipboard && navigator.clipboard.writeText),
        fullscreen: typeof Element.prototype.requestFullscreen === 'function',
      };
      if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) return done(f);
      navigator.mediaDevices.getUserMedia({ audio: true }).then(
        function (s) { f.microphone = 'granted'; s.getTracks().forEach(function (t) { t.stop(); }); done(f); },
        function (e) { f.microphone = e.name; done(f); });
    `);
    console.log('features: ' + JSON.stringify(features));
    const errors = await run('return window.__errors');
    check('no script error', errors.length === 0, errors);
  } finally {
    await wd('DELETE', s).catch(() => {});
  }
}

main()
  .catch((e) => {
    failed += 1;
    console.log(`FAIL ${e && e.stack ? e.stack : e}`);
  })
  .finally(() => {
    for (const c of children) c.kill();
    console.log(`${passed} passed, ${failed} failed`);
    process.exitCode = failed ? 1 : 0;
  });
