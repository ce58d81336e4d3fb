// Benchmark: what cross-origin isolation costs a start of the page in the launcher's app window, to
// decide whether the launcher should serve the page isolated only on demand. A server here sends
// the built document (its bytes as the launcher embeds them) at "/" not isolated and at "/fine"
// isolated (COOP same-origin + COEP require-corp, as the launcher's reply has); everything else
// about the two replies is alike. Each launch is
// a fresh Chromium with a new profile and the launcher's switches, its app window opened at the
// address; the page's own navigation and paint timing say when it was interactive (domInteractive)
// and first painted (first-contentful-paint), both from the start of that first navigation, and the
// paint also from the start of the browser. A blank document served the same two ways shows the cost
// of isolation apart from the page. The four take turns within each round, in the other order the
// next round, so a machine whose load drifts touches all alike.
//
// With $DISPLAY set (e.g. under xvfb-run) the window is a real one; otherwise headless.
//
// Usage: node bench/isolation.js [BUILD_DIR]
// Writes bench/results/isolation.md and prints the same figures.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { writeReport, runMain, count, runHeader, stats } = require('./lib/report');
const { openAppWindow } = require('./lib/browser');

const buildDir = path.resolve(process.argv[2] || process.env.ONDREL_BUILD_DIR || path.join(__dirname, '..', 'build'));
const ROUNDS = count(20, 2);
const HEADED = !!process.env.DISPLAY;
// What the launcher's decision rests on: the change is kept if "/" paints first this much sooner.
const KEEP_MS = 50;

// A server on a port the system picks, sending `file` at "/" as it is and at "/fine" with the
// launcher's isolation headers; resolves to its address and a stop function.
async function startServer(file) {
  const http = require('http');
  const body = fs.readFileSync(file);
  const server = http.createServer((req, res) => {
    const headers = { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' };
    if (new URL(req.url, 'http://x').pathname === '/fine') {
      headers['Cross-Origin-Opener-Policy'] = 'same-origin';
      headers['Cross-Origin-Embedder-Policy'] = 'require-corp';
    }
    res.writeHead(200, headers).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { address: `http://127.0.0.1:${server.address().port}/`, stop: () => server.close() };
}

// One fresh browser with its app window at `url`; resolves to the page's timing once it has loaded.
async function launchOnce(url) {
  const { page, close, spawned } = await openAppWindow(url, { headed: HEADED });
  try {
    const t = await page.evaluate(async () => {
      const nav = performance.getEntriesByType('navigation')[0];
      const paint = () => performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
      // The paint entry comes a little after the frame: waited for, at most 3 s.
      const until = performance.now() + 3000;
      while (!paint() && performance.now() < until) await new Promise((r) => setTimeout(r, 10));
      return {
        interactive: nav.domInteractive,
        fcp: paint() ? paint().startTime : NaN,
        response: nav.responseEnd,
        origin: performance.timeOrigin,
        isolated: window.crossOriginIsolated === true,
      };
    });
    // The paint from the browser's start, on the wall clock both processes read.
    return { ...t, fromStart: t.origin + t.fcp - spawned };
  } finally {
    await close();
  }
}

// Now and then the DevTools connection to a starting browser stalls; such a launch is started again
// (and counted), since it says nothing about the page.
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
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-iso-bench-'));
  const blankFile = path.join(work, 'blank.html');
  fs.writeFileSync(blankFile, '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>Ondrel</title></head><body><p>Ondrel</p></body></html>\n');
  const servers = [];
  const ways = [];
  try {
    for (const [doc, file] of [
      ['the page', path.join(buildDir, 'page', 'index.html')],
      ['a blank document', blankFile],
    ]) {
      const server = await startServer(file);
      servers.push(server);
      ways.push(
        { doc, name: `${doc}, \`/\` (not isolated)`, url: new URL('/', server.address).href, isolated: false, runs: [] },
        { doc, name: `${doc}, \`/fine\` (isolated)`, url: new URL('/fine', server.address).href, isolated: true, runs: [] },
      );
    }
    await launchRetrying(ways[0].url); // warm-up: the disk cache of the browser's own files
    for (let round = 0; round < ROUNDS; round++) {
      const order = ways.map((_, i) => i);
      if (round % 2) order.reverse();
      for (const i of order) {
        const run = await launchRetrying(ways[i].url);
        if (run.isolated !== ways[i].isolated) throw new Error(`${ways[i].url} was ${run.isolated ? '' : 'not '}isolated`);
        ways[i].runs.push(run);
      }
    }
  } finally {
    for (const server of servers) server.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }

  const f1 = (x) => x.toFixed(1);
  const med = (list) => stats(list.filter((x) => !Number.isNaN(x))).median;
  const rows = ways.map((w) => {
    const fcp = stats(w.runs.map((r) => r.fcp).filter((x) => !Number.isNaN(x)));
    const di = stats(w.runs.map((r) => r.interactive));
    const line =
      `| ${w.name} | ${w.runs.length} | ${f1(med(w.runs.map((r) => r.response)))} | ${f1(di.median)} | ${f1(di.p95)} | ` +
      `${f1(fcp.median)} (${fcp.n}) | ${f1(fcp.p95)} | ${f1(med(w.runs.map((r) => r.fromStart)))} |`;
    return { w, fcp, di, line };
  });
  // For each document, isolated − not isolated: difference of the medians, and the median of the
  // differences within each round.
  const cost = (doc, key) => {
    const [plain, fine] = ways.filter((w) => w.doc === doc);
    const paired = fine.runs.map((r, i) => r[key] - plain.runs[i][key]);
    return { ofMedians: med(fine.runs.map((r) => r[key])) - med(plain.runs.map((r) => r[key])), paired: med(paired), paired_list: paired };
  };
  const costLines = ['the page', 'a blank document'].flatMap((doc) => {
    const fcp = cost(doc, 'fcp');
    const di = cost(doc, 'interactive');
    const fromStart = cost(doc, 'fromStart');
    return [
      `| ${doc} | ${f1(fcp.ofMedians)} | ${f1(fcp.paired)} | ${f1(di.ofMedians)} | ${f1(di.paired)} | ${f1(fromStart.ofMedians)} | ` +
        `${fcp.paired_list.filter((x) => x >= KEEP_MS).length} of ${fcp.paired_list.length} |`,
    ];
  });
  const report = [
    '# Cross-origin isolation on demand: `/` against `/fine` in the app window',
    '',
    ...runHeader('node bench/isolation.js').map((l) => (HEADED ? l.replace('(headless)', '(windowed, on $DISPLAY)') : l)),
    '',
    "A server sends the built document (the bytes the launcher embeds) at `/` without cross-origin",
    'isolation and at `/fine` with it (COOP same-origin, COEP require-corp, as the launcher replies);',
    'a second one serves a blank document (a title and one',
    `line of text) the same two ways. ${ROUNDS} rounds; in each, one fresh ${HEADED ? 'windowed' : 'headless'} Chromium per row, with a`,
    "new profile and the launcher's switches, its app window opened at the row's address (as the",
    'launcher opens it); the rows take turns, in the other order every other round. Milliseconds from',
    "the start of that first navigation: the reply's end, `domInteractive` (for the page: its one",
    'script has run and shown its first view) and the first contentful paint (in brackets, the launches',
    "that reported one); and the paint from the browser's start (its process spawned).",
    '',
    "| document, address | launches | reply end, median | domInteractive median | p95 | first contentful paint, median | p95 | paint from the browser's start, median |",
    '|---|---|---|---|---|---|---|---|',
    ...rows.map((r) => r.line),
    '',
    `What isolation costs, \`/fine\` − \`/\` (the difference of the medians, and the median of the ${ROUNDS} differences`,
    `within a round), and the rounds in which \`/\` painted first at least ${KEEP_MS} ms sooner:`,
    '',
    `| document | first paint, of medians | first paint, paired | domInteractive, of medians | domInteractive, paired | paint from the browser's start, of medians | rounds ≥ ${KEEP_MS} ms sooner |`,
    '|---|---|---|---|---|---|---|',
    ...costLines,
    ...(stalled ? ['', `${stalled} launch(es) whose DevTools connection stalled were started again and are not counted.`] : []),
    '',
  ].join('\n');
  writeReport('isolation.md', report);
}

runMain(main);
