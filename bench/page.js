// Benchmark: the page document's size and its load time in headless Chromium, with the per-event and
// per-frame scripting figures of the input and sound benchmarks beside them.
//
// Load: 20 loads, each in a fresh browser context (nothing cached), from the page server on
// loopback. The navigation timing entry gives, from navigation start: `domInteractive` (parsing
// done; the page's one script sits at the end of the body and runs synchronously, so it has shown
// the first view by then), `domContentLoadedEventEnd` and `loadEventEnd`; the script's own run is
// timed as the time between the parser reaching it and its end, from a MutationObserver that sees
// the script element arrive and a `readystatechange` to "interactive" right after it.
//
// Usage: node bench/page.js [BUILD_DIR] [PORT]
//   BUILD_DIR defaults to $ONDREL_BUILD_DIR or ./build; PORT (the page server's; the blank document's
//   server takes the next) to one the system picks.
// Writes bench/results/page.md and prints the same figures.
'use strict';
const { writeReport, runMain, count, resultsDir } = require('./lib/report');
const { startPageServer, benchTarget } = require('./lib/server');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { chromium } = require('@playwright/test');
const { watchScript } = require('./lib/script-timing');
const { CHROMIUM_PATH, QUIET_ARGS } = require('../tests/page/lib/page');

const target = benchTarget();
const LOADS = count(20, 2);
const TARGET_BYTES = 100 * 1024;
const TARGET_MS = 100;
const FRAME_MS = 16;

// A server of one minimal document: on the port after the page server's when PORT is given, else on
// one the system picks.
function startFloorServer() {
  const doc = '<!doctype html><html lang="en"><title>Floor</title><p>Floor.</p></html>';
  const srv = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(doc);
  });
  return new Promise((resolve) =>
    srv.listen(target.port ? target.port + 1 : 0, '127.0.0.1', () =>
      resolve({ url: `http://127.0.0.1:${srv.address().port}/`, close: () => srv.close() }),
    ),
  );
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// A row of a results file's table, by its first cell.
function tableRow(file, first) {
  const f = path.join(resultsDir(), file);
  if (!fs.existsSync(f)) return null;
  const line = fs.readFileSync(f, 'utf8').split('\n').find((l) => l.startsWith(`| ${first} |`));
  return line ? line.split('|').slice(1, -1).map((c) => c.trim()) : null;
}

async function main() {
  const doc = fs.readFileSync(path.join(target.buildDir, 'page', 'index.html'));
  const gz = zlib.gzipSync(doc, { level: 9 }).length;
  const server = await startPageServer(target);
  const floorServer = await startFloorServer();
  let browser;
  try {
    browser = await chromium.launch({ executablePath: CHROMIUM_PATH, args: QUIET_ARGS });
    const loads = [];
    const floor = [];
    const errors = [];
    // One warm-up load: the first start of a renderer pays for things no user load would.
    for (let i = 0; i <= LOADS; i++) {
      // The floor: a one-paragraph document loaded the same way, in turn with the page.
      const bare = await browser.newContext({ viewport: { width: 1280, height: 860 } });
      const barePage = await bare.newPage();
      await barePage.goto(floorServer.url, { waitUntil: 'load' });
      const bareInteractive = await barePage.evaluate(() => performance.getEntriesByType('navigation')[0].domInteractive);
      if (i > 0) floor.push(bareInteractive);
      await bare.close();

      const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
      const page = await context.newPage();
      page.on('pageerror', (e) => errors.push(e.message));
      await page.addInitScript(watchScript);
      const session = await context.newCDPSession(page);
      await session.send('Performance.enable');
      await page.goto(target.url, { waitUntil: 'load' });
      const { metrics } = await session.send('Performance.getMetrics');
      const get = (n) => (metrics.find((x) => x.name === n) || { value: NaN }).value * 1000;
      const t = await page.evaluate(() => {
        const n = performance.getEntriesByType('navigation')[0];
        return {
          response: n.responseEnd,
          interactive: n.domInteractive,
          dcl: n.domContentLoadedEventEnd,
          load: n.loadEventEnd,
          script: window.__t.interactive - window.__t.scriptIn,
          shown: document.querySelector('#tab-mouse[aria-selected=true]') !== null,
        };
      });
      if (!t.shown) errors.push('the Mouse view was not shown');
      t.scriptTotal = get('ScriptDuration');
      t.style = get('RecalcStyleDuration');
      t.layout = get('LayoutDuration');
      t.task = get('TaskDuration');
      if (i > 0) loads.push(t);
      await context.close();
    }
    const m = (k) => median(loads.map((x) => x[k]));
    const worst = (k) => Math.max(...loads.map((x) => x[k]));
    const f1 = (x) => x.toFixed(1);

    const input = tableRow('input-events.md', 'all');
    const inputCpu = (() => {
      const f = path.join(resultsDir(), 'input-events.md');
      if (!fs.existsSync(f)) return null;
      const lines = fs.readFileSync(f, 'utf8').split('\n').filter((l) => l.startsWith('| all |'));
      return lines[1] ? lines[1].split('|').slice(1, -1).map((c) => c.trim()) : null;
    })();
    const tone = tableRow('sound.md', 'tone');

    const report = [
      '# Page: size, load and scripting cost',
      '',
      `Run of \`node bench/page.js\` on ${new Date().toISOString().slice(0, 10)}: Chromium ${browser.version()} (headless),`,
      `${os.cpus().length} CPUs, load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')} at the end.`,
      '',
      '## Size',
      '',
      '| document | bytes | KB | gzip -9 bytes | target |',
      '|---|---|---|---|---|',
      `| \`build/page/index.html\` | ${doc.length} | ${f1(doc.length / 1024)} | ${gz} | ≤ 100 KB: ${doc.length <= TARGET_BYTES ? 'met' : 'NOT met'} |`,
      '',
      'The page server sends the document as it is (no compression); the gzip figure is for interest.',
      '',
      '## Load',
      '',
      `${LOADS} loads of \`/\` from the page server, each in a fresh browser context, after one warm-up load.`,
      'Times in milliseconds from navigation start. "script" is the page script\'s own run, from the',
      'parser inserting it to the end of parsing; at `domInteractive` the script has shown the first view.',
      'The floor is what any document costs here: a one-paragraph page from a plain Node server, loaded',
      'the same way in turn with the page (a fresh context means a fresh renderer process).',
      '',
      '| measure | median | worst |',
      '|---|---|---|',
      `| response end | ${f1(m('response'))} | ${f1(worst('response'))} |`,
      `| script run | ${f1(m('script'))} | ${f1(worst('script'))} |`,
      `| domInteractive (load → interactive) | ${f1(m('interactive'))} | ${f1(worst('interactive'))} |`,
      `| domContentLoadedEventEnd | ${f1(m('dcl'))} | ${f1(worst('dcl'))} |`,
      `| loadEventEnd | ${f1(m('load'))} | ${f1(worst('load'))} |`,
      `| floor: domInteractive of a one-paragraph document | ${f1(median(floor))} | ${f1(Math.max(...floor))} |`,
      '',
      'Main-thread work up to the load event (`Performance.getMetrics`, wall-clock sums):',
      '',
      '| work | median | worst |',
      '|---|---|---|',
      `| script (\`ScriptDuration\`) | ${f1(m('scriptTotal'))} | ${f1(worst('scriptTotal'))} |`,
      `| style (\`RecalcStyleDuration\`) | ${f1(m('style'))} | ${f1(worst('style'))} |`,
      `| layout (\`LayoutDuration\`) | ${f1(m('layout'))} | ${f1(worst('layout'))} |`,
      `| all tasks (\`TaskDuration\`) | ${f1(m('task'))} | ${f1(worst('task'))} |`,
      '',
      `Target: load → interactive ≤ ${TARGET_MS} ms (median): ${m('interactive') <= TARGET_MS ? 'met' : 'NOT met'}. ` +
        `Script errors: ${errors.length ? errors.join('; ') : 'none'}.`,
      '',
      '## Scripting per input event and per microphone frame',
      '',
      'From the other benchmarks\' results files, as last written (run them for fresh figures):',
      '',
      '| figure | value | source |',
      '|---|---|---|',
      input
        ? `| script per input event, median / p99 / max | ${input[2]} / ${input[4]} / ${input[5]} ms | \`input-events.md\`, ${input[1]} events |`
        : '| script per input event | not measured | `input-events.md` missing |',
      input ? `| input events with script ≥ ${FRAME_MS} ms | ${input[6]} | \`input-events.md\` |` : '',
      inputCpu
        ? `| dispatch CPU time per input event, median / max | ${inputCpu[2]} / ${inputCpu[4]} ms (≥ ${FRAME_MS} ms: ${inputCpu[5]}) | \`input-events.md\` trace |`
        : '',
      tone
        ? `| script per microphone frame (tone) | ${tone[3]} ms; callback mean ${tone[4]} ms; CPU median ${tone[5]} ms | \`sound.md\`, ${tone[2]} frames |`
        : '| script per microphone frame | not measured | `sound.md` missing |',
      '',
      `Target: no input event at ${FRAME_MS} ms or more of script: ` +
        (input ? (Number(input[6]) === 0 ? 'met' : 'NOT met') : 'not measured') +
        '.',
      '',
    ]
      .filter((l, i, a) => l !== '' || a[i - 1] !== '')
      .join('\n');
    writeReport('page.md', report);
  } finally {
    if (browser) await browser.close();
    server.kill();
    floorServer.close();
  }
}

runMain(main);
