// The small WebKit lane: Debian's WebKitGTK MiniBrowser driven by WebKitWebDriver (classic
// WebDriver over HTTP) in a window on a virtual screen of its own. Loads the page from the
// launcher's page server, shows every view, presses a mouse button and a key (and, with real X
// input from xdotool, the side buttons and the Windows keys), toggles the theme, checks that no
// script error occurred, and prints which optional web features WebKit offers.
// Usage: node tests/webkit/webkit.js SERVE_PAGE_BINARY
'use strict';
const { spawn } = require('child_process');
const net = require('net');
const { startXvfb, xdotool } = require('../firefox/lib/firefox');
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

// Real X input (xdotool) on the Mouse and Keyboard views, for what WebKitGTK gives that WebDriver's
// own input does not show: its Back and Forward buttons arrive as a press of no named button
// (button 0, `buttons` 0), and its Windows keys under the codes OSLeft and OSRight.
const UNNAMED_NOTE =
  'Unnamed button clicked. The browser did not say which button this was; WebKit on Linux reports the Back and Forward buttons this way.';

async function realInput({ run, click, waitFor, note, xdo }) {
  const shown = (v) => `return !document.getElementById("view-${v}").hidden`;
  const reset = () => run('document.getElementById("reset").click()');
  await click('#tab-mouse');
  await waitFor('the Mouse view is shown for real input', shown('mouse'));
  await reset();
  // Where the page sits on the screen, from a motion of the real pointer.
  await run(
    'window.__offset = null; window.addEventListener("mousemove", function (e) { window.__offset = [e.screenX - e.clientX, e.screenY - e.clientY]; });',
  );
  xdo('mousemove', 300, 300);
  const offset = await waitFor('the real pointer reaches the page', 'return window.__offset');
  const at = await run(
    'var r = document.getElementById("mouse").getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];',
  );
  xdo('mousemove', at[0] + offset[0], at[1] + offset[1], 'click', 1);
  await waitFor('a real left click is the Left button', 'return document.getElementById("b0").classList.contains("tested")');
  check('a real left click is counted as the Left button', (await note()) === 'Left button clicked.', await note());
  const address = await run('return location.href');
  for (const [button, name] of [
    [8, 'Back'],
    [9, 'Forward'],
  ]) {
    await reset();
    xdo('click', button);
    await waitFor(
      `the ${name} button (X button ${button}) is counted as a button the browser did not name`,
      `var n = document.getElementById("note"); return !n.hidden && n.textContent === ${JSON.stringify(UNNAMED_NOTE)};`,
    );
    const parts = await run(
      'return [].slice.call(document.querySelectorAll("#view-mouse .on, #view-mouse .tested")).map(function (el) { return el.id; })',
    );
    check(`the ${name} button lights nothing and is not the Left button`, parts.length === 0, parts);
    check(`the ${name} button leaves the page where it was`, (await run('return location.href')) === address);
  }

  await click('#tab-keyboard');
  await waitFor('the Keyboard view is shown for real input', shown('keyboard'));
  await reset();
  const tested = (code) => `return document.querySelector("[data-code=${code}]").classList.contains("tested")`;
  xdo('key', 'Super_L');
  await waitFor('the left Windows key (OSLeft) is the Left Win key', tested('MetaLeft'));
  const left = await note();
  check('the left Windows key is named and counted as Left Win', left === 'Left Win key pressed. Tested 1 of 104 keys.', left);
  // xdotool presses Super_L along with Super_R on this X server, so both keys go down.
  xdo('key', 'Super_R');
  await waitFor('the right Windows key (OSRight) is the Right Win key', tested('MetaRight'));
  const right = await note();
  check('the right Windows key is named and counted as Right Win', right === 'Right Win key pressed. Tested 2 of 104 keys.', right);
  check('no key is left lit', (await run('return document.querySelectorAll("#kb .on").length')) === 0);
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
          args: [
            '--automation',
            '--private',
            '--proxy=http://127.0.0.1:9',
            '--ignore-host=127.0.0.1',
            // A microphone that exists on a machine without one.
            '--enable-mock-capture-devices=true',
          ],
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
    for (const v of ['keyboard', 'dpi', 'sound', 'gamepad', 'about', 'mouse']) {
      await click(`#tab-${v}`);
      await waitFor(
        `the ${v} tab shows its view`,
        `return location.hash === "#${v}" && !document.getElementById("view-${v}").hidden && ` +
          `document.querySelectorAll("[id^=view-]:not([hidden])").length === 1`,
      );
    }
    // The Gamepad view was built on its first show: it says how to wake a pad (none here), or that
    // this browser has no Gamepad API.
    const wake = await run('var w = document.getElementById("gp-wake"); return w ? w.textContent : "";');
    check(
      'the Gamepad view says how to wake a controller, or that the browser cannot read one',
      /^(No controller found yet|This browser gives pages no access to game controllers)/.test(wake),
      wake,
    );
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
    await realInput({ run, click, waitFor, note, xdo: xdotool(screen.display) });
    const theme = await run('return document.documentElement.getAttribute("data-theme")');
    await click('#theme');
    const toggled = await run('return document.documentElement.getAttribute("data-theme")');
    check('the theme toggles', toggled !== theme && ['light', 'dark'].includes(toggled), [theme, toggled]);

    // The Sound view. WebKitGTK's output may report 0 channels: the speaker lab must not call that
    // "no sound output". Its recorder may take no type: the recording is then the sample tap's WAV.
    await click('#tab-sound');
    await waitFor('the Sound view is shown', 'return !document.getElementById("view-sound").hidden');
    await click('#snd-l');
    // Opened as a click on its summary does (WebKitWebDriver will not click a summary).
    await run('document.getElementById("snd-lab-out").open = true;');
    const chNote = await waitFor('the speaker lab describes the output', 'return document.getElementById("snd-ch-note").textContent');
    const channels = await run(
      'var A = window.AudioContext || window.webkitAudioContext; var c = new A(); var n = c.destination.maxChannelCount; c.close(); return n;',
    );
    check(
      "the speaker lab's words fit the channels the output reports",
      !/no sound output|no channels/.test(chNote) &&
        (channels ? chNote.startsWith(`This output reports ${channels} channel`) : chNote.startsWith('This browser does not tell the page')),
      { channels, chNote },
    );
    const recorderTypes = await run(
      'var R = window.MediaRecorder; if (typeof R !== "function") return null;' +
        ' return ["audio/webm", "audio/ogg", "audio/mp4", "audio/wav"].filter(function (t) { return !R.isTypeSupported || R.isTypeSupported(t); });',
    );
    console.log('output channels: ' + channels + '; recorder types: ' + JSON.stringify(recorderTypes));
    await click('#snd-mic');
    const opened = await waitFor(
      'the mock microphone opens',
      'var t = document.getElementById("snd-mic-note").textContent; return /^Listening to /.test(t) && t;',
      10_000,
    );
    if (opened) {
      await waitFor('the sample tap is ready', 'return /^Raw samples come from/.test(document.getElementById("snd-tap").textContent)');
      await click('#snd-rec');
      const raw = !recorderTypes || !recorderTypes.length;
      const said = await run('return document.getElementById("snd-mic-note").textContent');
      check(
        raw ? 'a browser that cannot record says so and records the raw samples' : 'the recorder records',
        raw ? said === 'This browser cannot record, so the page records the raw samples instead: the recording is a WAV file.' : /^(Recording|Recorded|Listening)/.test(said) || said === '',
        said,
      );
      await waitFor('the recording is kept and can be played back', 'return !document.getElementById("snd-play").disabled', 15_000);
      await waitFor(
        raw ? 'the WAV is offered, and no recorder file' : 'the WAV and the recorder file are offered',
        raw
          ? 'return !document.getElementById("snd-wav").disabled && document.getElementById("snd-rec-file").hidden'
          : 'return !document.getElementById("snd-wav").disabled && !document.getElementById("snd-rec-file").hidden',
        10_000,
      );
      await click('#snd-mic');
    }
    await click('#tab-mouse');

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
