// Benchmark: load → interactive as a user meets it, in a browser started for the page the way the
// launcher starts one: a fresh Chromium with a new profile, its app window opened at the page's
// address. `domInteractive` (from the navigation timing entry) counts from the start of that first
// navigation; the browser's own start before it is not in the figure.
//
// Four ways of serving are compared, in alternating rounds so a machine whose load drifts touches
// all alike: this build's page from its own page server (cross-origin isolated, as the launcher
// serves it), the same page from a plain static server (not isolated), and, given a build of an
// earlier commit, that build's page from its page server and from the static server. Isolated and
// not isolated apart show what isolation costs (Chromium starts the page in a process of its own
// once the reply asks for isolation); the static rows compare the two pages alone.
//
// With $DISPLAY set (e.g. under xvfb-run) the window is a real one; otherwise headless.
//
// Usage: node bench/launch-load.js [BUILD_DIR] [PORT (unused; 0)] [BASE_BUILD_DIR]
//   BASE_BUILD_DIR also from $ONDREL_BASE_BUILD_DIR; without one only this build is measured.
// Writes bench/results/launch-load.md and prints the same figures.
'use strict';
const path = require('path');
const { writeReport, runMain, count, runHeader, stats } = require('./lib/report');
const { startPageServer, benchTarget } = require('./lib/server');
const { readyAndShown } = require('./lib/load');
const { openAppWindow } = require('./lib/browser');
const { serveStatic } = require('../tests/page/lib/static');

const target = benchTarget();
const baseArg = process.argv[4] || process.env.ONDREL_BASE_BUILD_DIR || '';
const baseDir = baseArg ? path.resolve(baseArg) : null;
const ROUNDS = count(25, 2);
const HEADED = !!process.env.DISPLAY;

// One fresh browser opened at `url` in an app window; resolves to what the page's navigation timing
// says once it has loaded.
async function launchOnce(url) {
  const win = await openAppWindow(url, { headed: HEADED });
  try {
    const t = await readyAndShown(win.page);
    const more = await win.page.evaluate(() => ({
      response: performance.getEntriesByType('navigation')[0].responseEnd,
      isolated: window.crossOriginIsolated === true,
    }));
    return { ...t, ...more };
  } finally {
    await win.close();
  }
}

// Now and then the DevTools connection to a starting browser stalls; such a launch is started
// again (and counted), since it says nothing about the page.
let stalled = 0;
async function launchRetrying(url) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await launchOnce(url);
    } catch (e) {
      if (attempt === 3) throw e;
      stalled += 1;
    }
  }
}

async function main() {
  const servers = [];
  const ways = [];
  try {
    const add = async (name, build, isolated) => {
      if (isolated) {
        const served = { ...target, buildDir: build, port: 0 };
        const server = await startPageServer(served);
        servers.push(() => server.kill());
        ways.push({ name, url: served.url, runs: [] });
      } else {
        const server = await serveStatic(path.join(build, 'page'));
        servers.push(() => server.close());
        ways.push({ name, url: server.url, runs: [] });
      }
    };
    await add("this build, from Ondrel's page server", target.buildDir, true);
    await add('this build, from a static server', target.buildDir, false);
    if (baseDir) {
      await add("earlier build, from Ondrel's page server", baseDir, true);
      await add('earlier build, from a static server', baseDir, false);
    }
    await launchRetrying(ways[0].url); // warm-up: the disk cache of the browser's own files
    for (let round = 0; round < ROUNDS; round++) {
      for (const way of ways) way.runs.push(await launchRetrying(way.url));
    }
  } finally {
    for (const stop of servers) await stop();
  }

  const f1 = (x) => x.toFixed(1);
  const rows = ways.map((w) => {
    const s = stats(w.runs.map((r) => r.interactive));
    s.min = Math.min(...w.runs.map((r) => r.interactive));
    const resp = stats(w.runs.map((r) => r.response));
    const shown = stats(w.runs.map((r) => r.shown).filter((x) => !Number.isNaN(x)));
    const iso = w.runs.every((r) => r.isolated) ? 'yes' : w.runs.some((r) => r.isolated) ? 'mixed' : 'no';
    return { w, s, shown, line: `| ${w.name} | ${iso} | ${s.n} | ${f1(resp.median)} | ${f1(s.median)} | ${f1(s.min)} | ${f1(s.p95)} | ${f1(shown.median)} (${shown.n}) |` };
  });
  const ratio = (a, b) => (rows[a] && rows[b] ? (rows[a].s.median / rows[b].s.median).toFixed(3) : '–');
  const shownRatio = (a, b) => (rows[a] && rows[b] ? (rows[a].shown.median / rows[b].shown.median).toFixed(3) : '–');
  const report = [
    '# Load → interactive in a browser started for the page',
    '',
    ...runHeader('node bench/launch-load.js').map((l) => (HEADED ? l.replace('(headless)', '(windowed, on $DISPLAY)') : l)),
    '',
    `${ROUNDS} rounds; in each, one fresh ${HEADED ? 'windowed' : 'headless'} Chromium per row, with a new profile, its app window`,
    "opened at the row's address (as the launcher opens it). Milliseconds from the start of that",
    "navigation: the reply's end, `domInteractive` (the page's one script has run and shown its",
    'first view by then), and ready and shown: the later of `domInteractive` and the first contentful',
    'paint (the page answers input and can be seen; in brackets, the launches that reported a paint).',
    '',
    '| page | isolated | launches | reply end, median | domInteractive median | best | p95 | ready and shown, median |',
    '|---|---|---|---|---|---|---|---|',
    ...rows.map((r) => r.line),
    '',
    `This build isolated / the same page not isolated: ${ratio(0, 1)} by domInteractive, ${shownRatio(0, 1)} ready and shown.`,
    ...(stalled ? [`${stalled} launch(es) whose DevTools connection stalled were started again and are not counted.`] : []),
    ...(baseDir
      ? [
          `This build / the earlier build, both from a static server (the pages alone): ${ratio(1, 3)} by domInteractive, ${shownRatio(1, 3)} ready and shown.`,
          `This build isolated / the earlier build from its own page server (what a user of each launcher meets): ${ratio(0, 2)} by domInteractive, ${shownRatio(0, 2)} ready and shown.`,
          '',
          `Earlier build: \`${baseDir}\`.`,
        ]
      : []),
    '',
  ].join('\n');
  writeReport('launch-load.md', report);
}

runMain(main);
