// Benchmark: what a page sees of real X pointer motion in Chromium, Firefox ESR and WebKitGTK on
// Linux/X11 (each in a window on a virtual screen of its own, the page from the launcher's own
// server). xdotool moves the pointer 1 px at a time (one X motion event each), as fast as it can
// and at two paces. In the page, a recorder keeps every report the page's report-rate code would
// count (pointerrawupdate where the browser has it, else pointermove, each with its coalesced
// events): its time stamp and movement. From
// those: how many X moves became how many reports, the step of the reports' stamps (the share of
// stamps on one sub-millisecond phase, the share of intervals that are whole milliseconds), the
// movement each report carried, and what the page's own readout and Details panel said.
//
// Usage: node bench/x11-stamps.js [BUILD_DIR] [PORT]
//   BUILD_DIR defaults to $ONDREL_BUILD_DIR or ./build; PORT to $ONDREL_TEST_PORT or 29460 (the
//   page server takes it, WebKitWebDriver the next one).
// Writes bench/results/x11-stamps.md and prints the same figures.
'use strict';
const os = require('os');
const path = require('path');
const net = require('net');
const { spawn } = require('child_process');
const { chromium } = require('@playwright/test');
const { writeReport, runMain, count } = require('./lib/report');
const { launchFirefox, startXvfb, xdotool } = require('../tests/firefox/lib/firefox');
const { CHROMIUM_PATH, QUIET_ARGS } = require('../tests/page/lib/page');

const buildDir = path.resolve(process.argv[2] || process.env.ONDREL_BUILD_DIR || 'build');
const port = Number(process.argv[3] || process.env.ONDREL_TEST_PORT || 29460);
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const MOVES = count(1000, 200);
// Paces of the 1 px moves: as fast as xdotool sends them, and one every 1 and 4 ms by its sleep.
const PACES = [
  ['as fast as xdotool sends', 0],
  ['one every 1 ms', 0.001],
  ['one every 4 ms', 0.004],
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitForPort(p, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const open = await new Promise((resolve) => {
      const s = net.connect(p, '127.0.0.1', () => {
        s.end();
        resolve(true);
      });
      s.on('error', () => resolve(false));
    });
    if (open) return;
    if (Date.now() > end) throw new Error(`nothing listens on port ${p} after ${ms} ms`);
    await sleep(100);
  }
}

// Installed in the page: every report the report-rate code would count, kept in window.__x.
const RECORDER = `(() => {
  const x = (window.__x = { stamps: [], moves: [], events: 0, type: '' });
  const type = 'onpointerrawupdate' in window ? 'pointerrawupdate' : 'pointermove';
  x.type = type;
  window.addEventListener(type, (e) => {
    if (e.pointerType !== 'mouse') return;
    x.events += 1;
    const list = typeof e.getCoalescedEvents === 'function' ? e.getCoalescedEvents() : [];
    for (const c of list.length ? list : [e]) {
      x.stamps.push(c.timeStamp);
      x.moves.push(Math.abs(c.movementX || 0) + Math.abs(c.movementY || 0));
    }
  }, true);
  return type;
})()`;
const RESET = '(() => { const x = window.__x; x.stamps = []; x.moves = []; x.events = 0; document.getElementById("rate-reset") && document.getElementById("rate-reset").click(); return true; })()';
const READ = `(() => {
  const t = (id) => { const e = document.getElementById(id); return e ? (e.hidden ? '' : e.textContent) : ''; };
  return { ...window.__x, isolated: window.crossOriginIsolated === true, hz: t('rate-hz'), bound: t('rate-bound'),
    all: t('rate-all'), clock: t('rate-clock'), source: t('rate-source') };
})()`;

function median(list) {
  const s = [...list].sort((a, b) => a - b);
  return s.length ? s[s.length >> 1] : NaN;
}

// The figures of one run.
function analyse(read, seconds, sentMoves) {
  const st = read.stamps;
  const gaps = st.slice(1).map((t, i) => t - st[i]);
  // Sub-millisecond phase of each stamp, and the most stamps within 25 µs of one of them (a step of
  // Firefox's and WebKit's clock either way).
  const phases = st.map((t) => ((t % 1) + 1) % 1);
  let topPhase = 0;
  let topCount = 0;
  for (const p of phases) {
    const near = phases.filter((q) => Math.min(Math.abs(q - p), 1 - Math.abs(q - p)) <= 0.025).length;
    if (near > topCount) [topPhase, topCount] = [p, near];
  }
  const whole = gaps.filter((g) => Math.abs(g - Math.round(g)) < 0.011).length;
  const moves = read.moves.filter((m) => m > 0);
  const span = st.length > 1 ? st[st.length - 1] - st[0] : NaN;
  return {
    sent: sentMoves,
    xHz: (sentMoves - 1) / seconds,
    events: read.events,
    reports: st.length,
    pageHz: ((st.length - 1) / span) * 1000,
    phase: topPhase.toFixed(3).slice(1),
    onPhase: topCount / Math.max(1, st.length),
    wholeMs: whole / Math.max(1, gaps.length),
    moveMedian: median(moves),
    moveMax: moves.length ? Math.max(...moves) : NaN,
    moveOver1: moves.filter((m) => m > 1).length / Math.max(1, moves.length),
    read,
  };
}

// Moves the real pointer 1 px at a time over the page at one pace; returns the run's figures.
async function drive({ xdo, evaluate, at }, pace) {
  xdo('mousemove', at[0], at[1]);
  await sleep(300);
  await evaluate(RESET);
  const args = [];
  for (let i = 0; i < MOVES; i++) {
    args.push('mousemove_relative', '--', i % 400 < 200 ? '1' : '-1', '0');
    if (pace) args.push('sleep', String(pace));
  }
  const t0 = process.hrtime.bigint();
  xdo(...args);
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  // Let the browser hand on the last reports and the page paint its figures.
  await sleep(1200);
  const read = await evaluate(READ);
  return analyse(read, seconds, MOVES);
}

async function chromiumWindow(display, url) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM_PATH,
    headless: false,
    args: [...QUIET_ARGS, '--window-position=0,0', '--window-size=1280,860'],
    env: { ...process.env, DISPLAY: display },
  });
  const page = await browser.newPage({ viewport: null });
  await page.goto(url);
  await page.evaluate(RECORDER);
  await page.evaluate(() => document.getElementById('rate-open').click());
  const inner = await page.evaluate(() => [window.screenX + (window.outerWidth - window.innerWidth) + 700, window.screenY + (window.outerHeight - window.innerHeight) + 450]);
  return { name: `Chromium ${browser.version()}`, evaluate: (s) => page.evaluate(s), at: inner, close: () => browser.close() };
}

async function firefoxWindow(display, url) {
  const browser = await launchFirefox({ headless: false, env: { DISPLAY: display }, viewport: null });
  const [page] = await browser.pages();
  await page.goto(url);
  await page.evaluate(RECORDER);
  await page.evaluate(() => document.getElementById('rate-open').click());
  const at = await page.evaluate(() => [Math.round(window.mozInnerScreenX + 700), Math.round(window.mozInnerScreenY + 450)]);
  return { name: `Firefox ${(await browser.version()).replace(/^firefox\//i, '')}`, evaluate: (s) => page.evaluate(s), at, close: () => browser.close() };
}

async function webkitWindow(display, url, children) {
  const driverPort = port + 1;
  const driver = spawn('WebKitWebDriver', [`--port=${driverPort}`], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  children.push(driver);
  await waitForPort(driverPort, 20_000);
  const wd = async (method, p, body) => {
    const res = await fetch(`http://127.0.0.1:${driverPort}${p}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${p}: ${json.value && json.value.message}`);
    return json.value;
  };
  const session = await wd('POST', '/session', {
    capabilities: {
      alwaysMatch: {
        'webkitgtk:browserOptions': {
          binary: MINIBROWSER,
          args: ['--automation', '--private', '--proxy=http://127.0.0.1:9', '--ignore-host=127.0.0.1'],
        },
      },
    },
  });
  const s = `/session/${session.sessionId}`;
  await wd('POST', `${s}/window/rect`, { x: 0, y: 0, width: 1280, height: 860 }).catch(() => {});
  await wd('POST', `${s}/url`, { url });
  const evaluate = (script) => wd('POST', `${s}/execute/sync`, { script: `return ${script};`, args: [] });
  await evaluate(RECORDER);
  await evaluate('document.getElementById("rate-open").click()');
  const at = await evaluate('[window.screenX + 700, window.screenY + (window.outerHeight - window.innerHeight) + 450]');
  const version = session.capabilities && session.capabilities.browserVersion;
  return { name: `WebKitGTK ${version || ''}`.trim(), evaluate, at, close: () => wd('DELETE', s).catch(() => {}) };
}

async function main() {
  const children = [];
  const server = spawn(path.join(buildDir, 'tests', 'launcher', 'ondrel_serve_page'), [String(port)], { stdio: 'ignore' });
  children.push(server);
  const rows = [];
  const notes = [];
  try {
    await waitForPort(port, 20_000);
    const url = `http://127.0.0.1:${port}/`;
    for (const open of [chromiumWindow, firefoxWindow, webkitWindow]) {
      const screen = await startXvfb();
      let win = null;
      try {
        win = await open(screen.display, url, children);
        const xdo = xdotool(screen.display);
        for (const [paceName, pace] of PACES) {
          const r = await drive({ xdo, evaluate: win.evaluate, at: win.at }, pace);
          rows.push({ browser: win.name, paceName, ...r });
        }
      } catch (e) {
        notes.push(`${open.name}: ${e.message.split('\n')[0]}`);
      } finally {
        if (win) await win.close();
        screen.stop();
      }
    }
  } finally {
    for (const c of children) c.kill();
  }
  const pct = (x) => `${(x * 100).toFixed(0)} %`;
  const f0 = (x) => (Number.isFinite(x) ? x.toFixed(0) : '–');
  const table = rows.map(
    (r) =>
      `| ${r.browser} | ${r.paceName} | ${r.sent} in ${(r.sent / r.xHz).toFixed(2)} s (${f0(r.xHz)} per s) | ` +
      `${r.read.type}: ${r.events} events, ${r.reports} reports (${f0(r.pageHz)} Hz by their stamps) | ${pct(r.reports / r.sent)} | ` +
      `${r.phase}: ${pct(r.onPhase)} | ${pct(r.wholeMs)} | ${r.moveMedian} / ${r.moveMax} px, ${pct(r.moveOver1)} over 1 px | ` +
      `${r.read.bound ? r.read.bound + ' ' : ''}${r.read.hz} |`,
  );
  const said = rows.map((r) => `- ${r.browser}, ${r.paceName}: ${r.read.clock} ${r.read.source}`);
  const report = [
    '# Real X pointer motion as pages see it (Linux/X11, Xvfb)',
    '',
    `Run of \`node bench/x11-stamps.js\` on ${new Date().toISOString().slice(0, 10)}, windows on Xvfb (no window manager),`,
    `${os.cpus().length} CPUs, load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} at the end.`,
    '',
    `Each browser in a window on a virtual screen of its own, the page from the launcher's own server`,
    `(cross-origin isolated). xdotool moves the pointer ${MOVES} times by 1 px in one run (each move one X`,
    "motion event, XTest); the pace is moves ÷ the run's wall time. The page's reports are what its",
    'report-rate code counts: pointerrawupdate where the browser has it, else pointermove, each with',
    'its coalesced events.',
    '"On one phase" is the largest share of report stamps whose sub-millisecond fraction lies within',
    '25 µs of one value (shown); "whole ms" the share of intervals that are whole milliseconds (to 11 µs).',
    'Every X move was 1 px, so a report carrying more is several moves merged.',
    '',
    '| browser | pace | X moves sent | page reports | reports / X moves | stamps on one phase | intervals whole ms | movement per report: median / max | readout |',
    '|---|---|---|---|---|---|---|---|---|',
    ...table,
    '',
    'What the Details panel said:',
    '',
    ...said,
    ...(notes.length ? ['', 'Not measured:', '', ...notes.map((n) => `- ${n}`)] : []),
    '',
  ].join('\n');
  writeReport('x11-stamps.md', report);
}

runMain(main);
