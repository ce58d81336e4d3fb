// Benchmark: load → interactive as browser-tab mode meets it: the page opened in a new tab of the
// user's browser, which is already running. The browser is started once, windowed on its own
// virtual screen with a profile of its own and nothing of automation's preferences (so it keeps its
// usual process model: Chromium's spare renderer, Firefox's preallocated content process); every
// load is handed to it the way a URL handler does, by starting the browser's program again with
// the address, which passes it to the running one. The page's timings are read through the
// browser's remote protocol (DevTools for Chromium, WebDriver BiDi for Firefox), and the tab is
// closed again.
//
// Rows, in alternating rounds: an earlier build from its own page server, this build from Ondrel's
// page server (cross-origin isolated) and this build from a static server (not isolated).
//
// Usage: node bench/tab-load.js BROWSER [BUILD_DIR] [EARLIER_BUILD_DIR]
//   BROWSER: chromium or firefox. EARLIER_BUILD_DIR also from $ONDREL_BASE_BUILD_DIR (required).
// Writes bench/results/tab-load-BROWSER.md and prints the same figures.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { writeReport, runMain, count, stats } = require('./lib/report');
const { readyAndShown } = require('./lib/load');
const { startTabBrowser } = require('./lib/browser');
const { startPageServer } = require('./lib/server');
const { serveStatic } = require('../tests/page/lib/static');
const { startXvfb } = require('../tests/firefox/lib/firefox');

const which = process.argv[2];
const buildDir = path.resolve(process.argv[3] || process.env.ONDREL_BUILD_DIR || 'build');
const baseBuild = path.resolve(process.argv[4] || process.env.ONDREL_BASE_BUILD_DIR || '');
const ROUNDS = count(30, 2);

async function loadOnce(browser, url, into) {
  const page = await browser.open(url);
  const t = await readyAndShown(page);
  into.wall.push(t.interactive);
  if (!Number.isNaN(t.shown)) into.shown.push(t.shown);
  into.isolated.push(await page.evaluate(() => self.crossOriginIsolated === true));
  await page.close();
}

async function main() {
  if (which !== 'chromium' && which !== 'firefox') throw new Error('usage: node bench/tab-load.js chromium|firefox [BUILD_DIR] [EARLIER_BUILD_DIR]');
  if (!process.env.ONDREL_BASE_BUILD_DIR && !process.argv[4]) throw new Error('an earlier build to compare with is needed');
  const screen = await startXvfb();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), `ondrel-tab-bench-${which}-`));
  const env = { ...process.env, DISPLAY: screen.display };
  delete env.WAYLAND_DISPLAY;
  const browser = await startTabBrowser(which, env, profile);
  const fresh = () => ({ wall: [], shown: [], isolated: [] });
  const rows = { base: fresh(), branch: fresh(), plain: fresh() };
  const stops = [];
  try {
    // Each row's server runs for the whole run, so every load meets a running server.
    const serve = async (build, plain) => {
      if (plain) {
        const server = await serveStatic(path.join(build, 'page'));
        stops.push(() => server.close());
        return server.url;
      }
      const served = { buildDir: build, port: 0 };
      const server = await startPageServer(served);
      stops.push(() => server.kill());
      return served.url;
    };
    const urls = { base: await serve(baseBuild, false), branch: await serve(buildDir, false), plain: await serve(buildDir, true) };
    for (let i = 0; i < 3; i++) await loadOnce(browser, urls.branch, fresh()); // warm-up
    for (let round = 0; round < ROUNDS; round++) {
      for (const key of ['base', 'branch', 'plain']) await loadOnce(browser, urls[key], rows[key]);
    }
  } finally {
    for (const stop of stops) await stop();
    await browser.stop();
    screen.stop();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
  }
  const f1 = (x) => x.toFixed(1);
  const pct = (a, b) => {
    const x = (a / b - 1) * 100;
    return (x >= 0 ? '+' : '') + x.toFixed(1) + ' %';
  };
  const s = Object.fromEntries(Object.entries(rows).map(([k, r]) => [k, { wall: stats(r.wall), shown: stats(r.shown), iso: r.isolated.filter(Boolean).length }]));
  const line = (name, x) =>
    `| ${name} | ${x.wall.n} | ${x.iso} | ${f1(x.wall.median)} | ${f1(x.wall.p95)} | ${f1(x.shown.median)} (${x.shown.n}) | ${f1(x.shown.p95)} |`;
  writeReport(
    `tab-load-${which}.md`,
    [
      `# Load → interactive in a new tab of a running ${which === 'chromium' ? 'Chromium' : 'Firefox'}`,
      '',
      `Run of \`node bench/tab-load.js ${which}\` on ${new Date().toISOString().slice(0, 10)}: ${browser.version} (windowed, on a virtual screen),`,
      `${os.cpus().length} CPUs, load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} at the end.`,
      '',
      `${ROUNDS} rounds of one load of each row. The browser runs throughout with a profile of its own and`,
      "its usual preferences; each load is handed to it by starting its program again with the address",
      '(as a URL handler does), which opens a new tab in the running browser; the tab is closed after.',
      'Milliseconds from the start of the navigation: `domInteractive`, and ready and shown (the later',
      'of `domInteractive` and the first contentful paint; in brackets, the loads that reported a',
      'paint). "isolated" counts the loads where the page found `crossOriginIsolated` true.',
      '',
      '| page | loads | isolated | domInteractive median | p95 | ready and shown median | p95 |',
      '|---|---|---|---|---|---|---|',
      line('earlier build, its page server', s.base),
      line("this build, Ondrel's page server", s.branch),
      line('this build, a static server', s.plain),
      '',
      `Change of ready and shown against the earlier build: ${pct(s.branch.shown.median, s.base.shown.median)} isolated, ` +
        `${pct(s.plain.shown.median, s.base.shown.median)} not isolated (target: within 10 %);`,
      `of \`domInteractive\`: ${pct(s.branch.wall.median, s.base.wall.median)} isolated, ${pct(s.plain.wall.median, s.base.wall.median)} not isolated.`,
      '',
      `Earlier build: \`${baseBuild}\`.`,
      '',
    ].join('\n'),
  );
}

runMain(main);
