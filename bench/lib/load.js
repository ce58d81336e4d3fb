// Load → interactive of the page from two builds (a branch's and the one it is compared with),
// in alternating blocks so that a machine whose load drifts touches both alike.
'use strict';
const { chromium } = require('@playwright/test');
const { startPageServer } = require('./server');
const { stats } = require('./report');
const { CHROMIUM_PATH, QUIET_ARGS } = require('../../tests/page/lib/page');

// `loads` loads of the page served from `build`: each one's load → interactive (wall) and the
// processor time of its HTML parse, which runs the page's one script (thread time of the trace's
// `ParseHTML` slices), which a busy machine disturbs far less.
async function loadTimes(browser, target, build, loads, into) {
  const served = { ...target, buildDir: build };
  const server = await startPageServer(served);
  try {
    for (let i = 0; i < loads; i++) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
      const page = await context.newPage();
      await browser.startTracing(page, { categories: ['devtools.timeline'] });
      await page.goto(served.url, { waitUntil: 'load' });
      const trace = JSON.parse((await browser.stopTracing()).toString('utf8'));
      const parse = (trace.traceEvents || []).filter((e) => e.name === 'ParseHTML' && e.ph === 'X');
      into.wall.push(await page.evaluate(() => performance.getEntriesByType('navigation')[0].domInteractive));
      into.cpu.push(parse.reduce((a, e) => a + (e.tdur ?? e.dur), 0) / 1000);
      await context.close();
    }
  } finally {
    server.kill();
    await new Promise((r) => server.once('exit', r));
  }
}

// `blocks` blocks of `perBlock` loads of each build in turn (the base first), after a warm-up;
// `target` (from benchTarget) holds the branch's build and the port.
async function loadCompare({ target, baseBuild, blocks, perBlock }) {
  const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, args: QUIET_ARGS });
  try {
    const branch = { wall: [], cpu: [] };
    const base = { wall: [], cpu: [] };
    await loadTimes(browser, target, target.buildDir, 3, { wall: [], cpu: [] }); // warm-up
    for (let block = 0; block < blocks; block++) {
      await loadTimes(browser, target, baseBuild, perBlock, base);
      await loadTimes(browser, target, target.buildDir, perBlock, branch);
    }
    const sum = (x) => ({ wall: { ...stats(x.wall), min: Math.min(...x.wall) }, cpu: stats(x.cpu) });
    return { branch: sum(branch), base: sum(base) };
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
  return [
    '## Load → interactive',
    '',
    `\`domInteractive\` of ${blocks * perBlock} loads each, in ${blocks} alternating blocks of ${perBlock} (main first), every load in a`,
    'fresh browser context, both builds served by their own `ondrel_serve_page`.',
    'Milliseconds. "parse CPU" is the thread time of the page\'s HTML parse, which runs its script:',
    'the page\'s own share of load → interactive, which a busy machine disturbs far less than the',
    'wall times beside it.',
    '',
    '| build | loads | interactive min | interactive median | interactive p95 | parse CPU median | parse CPU p95 |',
    '|---|---|---|---|---|---|---|',
    ...[
      [`main (\`${baseBuild}\`)`, load.base],
      ['this branch', load.branch],
    ].map(
      ([name, x]) =>
        `| ${name} | ${x.wall.n} | ${x.wall.min.toFixed(1)} | ${x.wall.median.toFixed(1)} | ${x.wall.p95.toFixed(1)} | ${x.cpu.median.toFixed(2)} | ${x.cpu.p95.toFixed(2)} |`,
    ),
    '',
    `Change of the median: ${pct(load.branch.wall.median, load.base.wall.median)} (target: within 10 %);`,
    `of the parse CPU median: ${pct(load.branch.cpu.median, load.base.cpu.median)}, ` +
      `${(load.branch.cpu.median - load.base.cpu.median).toFixed(2)} ms.`,
    '',
  ];
}

module.exports = { loadCompare, loadSection };
