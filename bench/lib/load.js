// Load → interactive of the page from two builds (a branch's and the one it is compared with),
// in alternating blocks so that a machine whose load drifts touches both alike.
'use strict';
const path = require('path');
const { chromium } = require('@playwright/test');
const { startPageServer } = require('./server');
const { stats } = require('./report');
const { CHROMIUM_PATH, QUIET_ARGS } = require('../../tests/page/lib/page');
const { serveStatic } = require('../../tests/page/lib/static');

// What a user meets: the page has run its script (domInteractive) and its first frame has been
// painted (first-contentful-paint). The larger of the two is "ready and shown"; the paint entry
// comes a little after the frame, so it is waited for (at most 3 s).
async function readyAndShown(page) {
  return page.evaluate(async () => {
    const nav = performance.getEntriesByType('navigation')[0];
    const paint = () => performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
    const until = performance.now() + 3000;
    while (!paint() && performance.now() < until) await new Promise((r) => setTimeout(r, 10));
    const p = paint();
    return { interactive: nav.domInteractive, shown: p ? Math.max(nav.domInteractive, p.startTime) : NaN };
  });
}

// `loads` loads of the page at `url`: each one's load → interactive (wall), ready and shown, and
// the processor time of its HTML parse, which runs the page's one script (thread time of the
// trace's `ParseHTML` slices), which a busy machine disturbs far less.
async function loadTimes(browser, url, loads, into) {
  for (let i = 0; i < loads; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await context.newPage();
    await browser.startTracing(page, { categories: ['devtools.timeline'] });
    await page.goto(url, { waitUntil: 'load' });
    const trace = JSON.parse((await browser.stopTracing()).toString('utf8'));
    const parse = (trace.traceEvents || []).filter((e) => e.name === 'ParseHTML' && e.ph === 'X');
    const t = await readyAndShown(page);
    into.wall.push(t.interactive);
    if (!Number.isNaN(t.shown)) into.shown.push(t.shown);
    into.cpu.push(parse.reduce((a, e) => a + (e.tdur ?? e.dur), 0) / 1000);
    await context.close();
  }
}

// Serves `build`'s page for the length of `fn(url)`: from its own `ondrel_serve_page` (as the
// launcher serves it), or with `plain` from a static server (not cross-origin isolated).
async function withServed(target, build, plain, fn) {
  if (plain) {
    const server = await serveStatic(path.join(build, 'page'));
    try {
      return await fn(server.url);
    } finally {
      await server.close();
    }
  }
  const served = { ...target, buildDir: build };
  const server = await startPageServer(served);
  try {
    return await fn(served.url);
  } finally {
    server.kill();
    await new Promise((r) => server.once('exit', r));
  }
}

// `blocks` blocks of `perBlock` loads of each in turn (the base first), after a warm-up: the base
// build and this one from their page servers, and this one from a static server, which shows what
// cross-origin isolation costs apart from the page itself. `target` (from benchTarget) holds this
// build and the port.
async function loadCompare({ target, baseBuild, blocks, perBlock }) {
  const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, args: QUIET_ARGS });
  try {
    const fresh = () => ({ wall: [], cpu: [], shown: [] });
    const branch = fresh();
    const base = fresh();
    const plain = fresh();
    await withServed(target, target.buildDir, false, (url) => loadTimes(browser, url, 3, fresh())); // warm-up
    for (let block = 0; block < blocks; block++) {
      await withServed(target, baseBuild, false, (url) => loadTimes(browser, url, perBlock, base));
      await withServed(target, target.buildDir, false, (url) => loadTimes(browser, url, perBlock, branch));
      await withServed(target, target.buildDir, true, (url) => loadTimes(browser, url, perBlock, plain));
    }
    const sum = (x) => ({ wall: { ...stats(x.wall), min: Math.min(...x.wall) }, cpu: stats(x.cpu), shown: stats(x.shown) });
    return { branch: sum(branch), base: sum(base), plain: sum(plain) };
  } finally {
    await browser.close();
  }
}

// The results section of a comparison, as Markdown lines.
function loadSection(load, { baseBuild, blocks, perBlock }) {
  const pct = (a, b) => {
    const x = (a / b - 1) * 100;
    return (x >= 0 ? '+' : '') + x.toFixed(1) + ' %';
  };
  const f1 = (x) => x.toFixed(1);
  return [
    '## Load → interactive',
    '',
    `${blocks * perBlock} loads of each row, in ${blocks} alternating blocks of ${perBlock} (main first), every load in a fresh`,
    'browser context of one open browser. Milliseconds from the start of the navigation:',
    '`domInteractive` (the page has run its script and shown its first view), and ready and shown',
    '(the later of `domInteractive` and the first contentful paint: the page answers input and can be',
    'seen). "parse CPU" is the thread time of the page\'s HTML parse, which runs its script: the page\'s',
    'own share, which a busy machine disturbs far less than the wall times.',
    '',
    '| build | loads | interactive min | interactive median | interactive p95 | ready and shown median | parse CPU median | parse CPU p95 |',
    '|---|---|---|---|---|---|---|---|',
    ...[
      [`main (\`${baseBuild}\`), its page server`, load.base],
      ["this build, Ondrel's page server (cross-origin isolated)", load.branch],
      ['this build, a static server (not isolated)', load.plain],
    ].map(
      ([name, x]) =>
        `| ${name} | ${x.wall.n} | ${f1(x.wall.min)} | ${f1(x.wall.median)} | ${f1(x.wall.p95)} | ${f1(x.shown.median)} | ${x.cpu.median.toFixed(2)} | ${x.cpu.p95.toFixed(2)} |`,
    ),
    '',
    `Change of the interactive median: ${pct(load.branch.wall.median, load.base.wall.median)} isolated, ` +
      `${pct(load.plain.wall.median, load.base.wall.median)} not isolated (target: within 10 %);`,
    `of ready and shown: ${pct(load.branch.shown.median, load.base.shown.median)} isolated, ` +
      `${pct(load.plain.shown.median, load.base.shown.median)} not isolated;`,
    `of the parse CPU median: ${pct(load.branch.cpu.median, load.base.cpu.median)}, ` +
      `${(load.branch.cpu.median - load.base.cpu.median).toFixed(2)} ms.`,
    '',
  ];
}

module.exports = { loadCompare, loadSection, readyAndShown };
