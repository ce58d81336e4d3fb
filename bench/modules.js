// Benchmark: the page as ES modules bundled and minified by esbuild, its lazy features kept as inert
// scripts in templates (this build), against the page before the modules (one script sharing one
// scope, its lazy parts kept as strings compiled with eval; BASE_BUILD_DIR). Four parts:
//   1. Sizes: the document and its first-parse script (before: the main script without the strings
//      of PAGE_UNITS; now: the main <script>, the templates left out), and how much of that script
//      the Mouse view runs, from V8's block coverage in headless Chromium: once the view is shown,
//      and after using it (moves, the three buttons, the wheel).
//   2. First contentful paint and domInteractive of each page against a blank document (one
//      paragraph) served the same way, in three places: a fresh context of a headless Chromium; the
//      app window of a fresh Chromium with a new profile, as the launcher opens one; a new tab of a
//      running Firefox, as browser-tab mode opens one (both windowed on a virtual screen). Each page
//      from its own launcher page server (cross-origin isolated) and from a plain server (not).
//   3. Ways of loading the lazy features: today's templates, copied into the document on first use;
//      the same code in the main script inside functions called on first use, whose bodies V8 only
//      pre-parses at load (a variant build made here from page/build.mjs, see makeVariants);
//      and, for reference, before's strings compiled with eval. Load cost (the HTML parse's thread
//      time, the main script's compile) and time from the click to the first frame painted with the
//      feature, in fresh headless Chromium contexts, from a trace of each load.
// Rows run in alternating rounds, the first row moving on by one each round, so a machine whose load
// drifts touches all alike; the load average is noted with the figures.
//
// Usage: node bench/modules.js [BUILD_DIR] [BASE_BUILD_DIR]
//   BUILD_DIR: else $ONDREL_BUILD_DIR or ./build. BASE_BUILD_DIR: else $ONDREL_BASE_BUILD_DIR
//   (required), a build (targets page and ondrel_serve_page) of the commit before the modules.
//   $ONDREL_BENCH_PORT: the first of 40 ports the benchmark may use (its servers, the browsers'
//   remote protocols); without it the system picks them.
// Writes bench/results/modules.md and prints the same figures; the variant build goes to
// BUILD_DIR/bench-variants/.
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { execFileSync } = require('child_process');
const { chromium } = require('@playwright/test');
const { writeReport, runMain, count, stats } = require('./lib/report');
const { startPageServer } = require('./lib/server');
const { openAppWindow, startTabBrowser } = require('./lib/browser');
const { CHROMIUM_PATH, QUIET_ARGS } = require('../tests/page/lib/page');
const { startXvfb } = require('../tests/firefox/lib/firefox');

const repo = path.resolve(__dirname, '..');
const buildDir = path.resolve(process.argv[2] || process.env.ONDREL_BUILD_DIR || path.join(repo, 'build'));
const baseArg = process.argv[3] || process.env.ONDREL_BASE_BUILD_DIR || '';
const FIRST_PORT = Number(process.env.ONDREL_BENCH_PORT || 0);
const port = (i) => (FIRST_PORT ? FIRST_PORT + i : 0);

const ROUNDS = { context: count(60, 2), app: count(40, 2), firefox: count(40, 2), lazy: count(30, 1) };
const FCP_GOAL = 1.5;
const VIEWPORT = { width: 1280, height: 860 };
const BLANK = '<!doctype html><html lang="en"><title>Blank</title><p>Blank.</p></html>';

const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '–');
const kb = (bytes) => (bytes / 1024).toFixed(1);
const gzip = (text) => zlib.gzipSync(Buffer.from(text, 'utf8'), { level: 9 }).length;
const bytes = (text) => Buffer.byteLength(text, 'utf8');
const loadAvg = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');

// ---- The documents and their scripts ----

// The <script> elements of a document, each with its text and whether it sits in a template.
function scriptsOf(doc) {
  const out = [];
  const re = /<script>([\s\S]*?)<\/script>/g;
  for (let m; (m = re.exec(doc)); ) {
    const before = doc.slice(0, m.index);
    const inTemplate = before.lastIndexOf('<template') > before.lastIndexOf('</template>');
    out.push({ text: m[1], inTemplate });
  }
  return out;
}

// What of a page's document the browser parses and compiles at load, and what waits for first use.
// `units`: the range of before's PAGE_UNITS declaration in the main script (strings, not code).
function pageParts(name, doc) {
  const scripts = scriptsOf(doc);
  const main = scripts.filter((s) => !s.inTemplate);
  if (main.length !== 1) throw new Error(`${name}: expected one script outside templates, found ${main.length}`);
  const text = main[0].text;
  const at = text.indexOf('const PAGE_UNITS = {');
  let units = null;
  if (at >= 0) {
    const end = text.indexOf('\n};\n', at);
    if (end < 0) throw new Error(`${name}: the end of PAGE_UNITS was not found`);
    units = { start: at, end: end + 4 };
  }
  const inline = /^"use strict";var ondrelLazy=\{/.test(text) ? text.indexOf('};', text.lastIndexOf('return lazyExports}}}));}')) + 2 : 0;
  const firstParse = units ? text.slice(0, units.start) + text.slice(units.end) : text;
  const lazyBytes = units
    ? bytes(text.slice(units.start, units.end))
    : inline
      ? bytes(text.slice(0, inline))
      : scripts.filter((s) => s.inTemplate).reduce((a, s) => a + bytes(s.text), 0);
  return { name, doc, mainText: text, units, firstParse, lazyBytes };
}

// ---- Serving ----

// The reply headers of the launcher's page server; the policy is the build's (before's page had
// only frame-ancestors in its header).
function launcherHeaders(pageDir) {
  const file = path.join(pageDir, 'policy.txt');
  return {
    'Cross-Origin-Opener-Policy': 'same-origin',
    'Cross-Origin-Embedder-Policy': 'require-corp',
    'Content-Security-Policy': fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim() : "frame-ancestors 'none'",
    'X-Frame-Options': 'DENY',
    'X-Content-Type-Options': 'nosniff',
  };
}
const ISOLATION = { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' };

// Serves one document at / (nothing else), never to be cached, with `headers` added.
function serveDoc(doc, headers, listenPort) {
  const server = http.createServer((req, res) => {
    if (new URL(req.url, 'http://localhost').pathname !== '/') {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store', ...headers });
    res.end(doc);
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(listenPort, '127.0.0.1', () =>
      resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) }),
    );
  });
}

// ---- The variant: lazy features as functions of the main script ----

function edit(text, from, to, what) {
  const found = typeof from === 'string' ? text.split(from).length - 1 : (text.match(new RegExp(from.source, 'g')) || []).length;
  if (found !== 1) throw new Error(`variant build: ${what} found ${found} times in the page's build; update makeVariants`);
  return text.replace(from, to);
}

// A setting of BUILD_DIR's CMake cache.
function cached(dir, name) {
  const m = new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm').exec(fs.readFileSync(path.join(dir, 'CMakeCache.txt'), 'utf8'));
  return m ? m[1] : null;
}

// Builds the page twice from the sources as they are now, with BUILD_DIR's settings, into
// BUILD_DIR/bench-variants/: `templates`, as page/build.mjs builds it (which must equal
// BUILD_DIR/page/index.html, or BUILD_DIR is out of date), and `inline`, with each lazy feature's
// code (the very script its template holds) as the body of a function in the main script,
// `ondrelLazy[NAME]`, which `lazy(NAME)` calls on first use instead of copying the template: copies
// of page/build.mjs and core/lazy.js with those edits. The functions are properties of an object
// literal, not wrapped in brackets, so V8 compiles none of them at load.
function makeVariants() {
  const dir = path.join(buildDir, 'bench-variants');
  fs.mkdirSync(dir, { recursive: true });
  const settings = ['--config', cached(buildDir, 'ONDREL_DEVELOPER_CONFIG') || path.join(repo, 'page', 'developer.json')];
  if (cached(buildDir, 'ONDREL_PAGE_READABLE') === 'ON') settings.push('--readable');
  const build = (script, text, out) => {
    fs.writeFileSync(path.join(dir, script), text);
    execFileSync(process.execPath, [path.join(dir, script), '--out', path.join(dir, out), ...settings], { stdio: 'inherit' });
    return path.join(dir, out);
  };
  const original = fs.readFileSync(path.join(repo, 'page', 'build.mjs'), 'utf8');
  const here = (b) => edit(b, 'const here = path.dirname(fileURLToPath(import.meta.url));', `const here = ${JSON.stringify(path.join(repo, 'page'))}; void fileURLToPath;`, 'here');
  const templates = build('build-templates.mjs', here(original), 'templates');
  if (fs.readFileSync(path.join(templates, 'index.html'), 'utf8') !== fs.readFileSync(path.join(buildDir, 'page', 'index.html'), 'utf8')) {
    throw new Error(`${buildDir}/page/index.html is not the page the sources give now: build ${buildDir} again (targets page and ondrel_serve_page)`);
  }
  let lazyJs = fs.readFileSync(path.join(repo, 'page', 'src', 'core', 'lazy.js'), 'utf8');
  lazyJs = edit(lazyJs, "document.getElementById('lazy-' + name)", 'ondrelLazy[name]', 'the template look-up');
  lazyJs = edit(lazyJs, /const script = document\.importNode\(template\.content, true\);\s*document\.head\.append\(script\);/, 'template();', 'the template copy');
  let b = here(original);
  b = edit(b, `banner: { js: '"use strict";' },`, `banner: { js: '"use strict";' + (globalThis.ondrelLazyBanner || '') },`, "the main script's banner");
  const plugin = `{ name: 'lazy-inline', setup(build) { build.onLoad({ filter: /core[\\\\/]lazy\\.js$/ }, () => ({ contents: ${JSON.stringify(lazyJs)}, loader: 'js' })); } }`;
  b = edit(b, 'plugins: [developerPlugin, workletPlugin],', `plugins: [developerPlugin, workletPlugin, ${plugin}],`, "the main script's plugins");
  b = edit(
    b,
    'const main = await buildMain(',
    "globalThis.ondrelLazyBanner = 'var ondrelLazy={' + lazy.map((l) => JSON.stringify(l.name) + ':function(){' + l.code + '}').join(',') + '};';\nconst main = await buildMain(",
    'the final main build',
  );
  b = edit(b, '[scriptText, ...lazy.map((l) => l.code), heartbeat]', '[scriptText, heartbeat]', 'the script hashes');
  b = edit(b, /fill\('<!-- @lazy -->', [^\n]*\n/, "fill('<!-- @lazy -->', '');\n", 'the templates');
  return build('build-inline.mjs', b, 'inline');
}

// Which commit a build was made from (its CMake source folder's), and whether page/ differed.
function provenance(dir) {
  const source = cached(dir, 'CMAKE_HOME_DIRECTORY');
  try {
    const commit = execFileSync('git', ['-C', source, 'rev-parse', '--short', 'HEAD']).toString().trim();
    const changed = execFileSync('git', ['-C', source, 'status', '--porcelain', '--', 'page']).toString().trim() !== '';
    return `commit ${commit}${changed ? ' with changes to page/ not committed' : ''}`;
  } catch {
    return `sources in ${source}`;
  }
}

// ---- Part 1: coverage of the first-parse script ----

// Marks, per character of `source`, whether V8's coverage saw it run: the innermost range holding a
// character decides. `functionsOnly`: by whole functions (a function that ran counts in full).
function ranMask(source, functions, functionsOnly) {
  const mask = new Uint8Array(source.length);
  const ranges = functions.flatMap((f) => (functionsOnly ? f.ranges.slice(0, 1) : f.ranges));
  ranges.sort((a, b) => b.endOffset - b.startOffset - (a.endOffset - a.startOffset));
  for (const r of ranges) mask.fill(r.count > 0 ? 1 : 0, r.startOffset, Math.min(r.endOffset, source.length));
  return mask;
}

// UTF-8 bytes of the characters of `text` marked in `mask`, leaving out [skip.start, skip.end).
function maskedBytes(text, mask, skip) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    if (!mask[i] || (skip && i >= skip.start && i < skip.end)) continue;
    const c = text.charCodeAt(i);
    n += c < 0x80 ? 1 : c < 0x800 ? 2 : c >= 0xd800 && c < 0xe000 ? 2 : 3;
  }
  return n;
}

// The Mouse view's share of a page's first-parse script: loaded in a fresh context with V8's
// precise block coverage on, taken once the view is shown and again after using it (the counts
// start again at each take, so the second is joined to the first).
async function mouseCoverage(browser, parts, url) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  try {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const cdp = await context.newCDPSession(page);
    await cdp.send('Debugger.enable');
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.startPreciseCoverage', { callCount: true, detailed: true });
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForFunction(() => document.querySelector('#tab-mouse[aria-selected=true]') !== null);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100))));
    const takes = [(await cdp.send('Profiler.takePreciseCoverage')).result];
    const box = await page.locator('#mouse').boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    for (let i = 0; i <= 20; i++) await page.mouse.move(cx - 100 + i * 10, cy - 50 + i * 5);
    for (const button of ['left', 'middle', 'right']) {
      await page.mouse.down({ button });
      await page.mouse.up({ button });
    }
    for (const dy of [100, -100]) await page.mouse.wheel(0, dy);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100))));
    takes.push((await cdp.send('Profiler.takePreciseCoverage')).result);
    if (errors.length) throw new Error(`${parts.name}: script errors: ${errors.join('; ')}`);
    const out = {};
    for (const functionsOnly of [true, false]) {
      const masks = [];
      for (const take of takes) {
        const scripts = take.filter((s) => s.url === url);
        let found = null;
        for (const s of scripts) {
          const { scriptSource } = await cdp.send('Debugger.getScriptSource', { scriptId: s.scriptId }).catch(() => ({ scriptSource: null }));
          if (scriptSource === parts.mainText) found = s;
        }
        if (!found) throw new Error(`${parts.name}: the main script is not in the coverage`);
        masks.push(ranMask(parts.mainText, found.functions, functionsOnly));
      }
      const atLoad = masks[0];
      const used = atLoad.map((v, i) => v | masks[1][i]);
      const key = functionsOnly ? 'functions' : 'blocks';
      out[key] = { load: maskedBytes(parts.mainText, atLoad, parts.units), used: maskedBytes(parts.mainText, used, parts.units) };
    }
    return out;
  } finally {
    await context.close();
  }
}

// ---- Part 2: paint and parse against a blank document ----

// Milliseconds from the start of the navigation: the reply's end, domInteractive, the first
// contentful paint (waited for, at most 3 s), and whether the page is cross-origin isolated.
async function navFigures(page) {
  return page.evaluate(async () => {
    const nav = performance.getEntriesByType('navigation')[0];
    const fcp = () => performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
    const until = performance.now() + 3000;
    while (!fcp() && performance.now() < until) await new Promise((r) => setTimeout(r, 10));
    return { response: nav.responseEnd, interactive: nav.domInteractive, fcp: fcp() ? fcp().startTime : NaN, isolated: self.crossOriginIsolated === true };
  });
}

// `rounds` rounds of one load of each row, the first row moving on by one every round;
// `load(row)` resolves to one load's figures, pushed to row.runs.
async function alternate(rows, rounds, load) {
  for (let round = 0; round < rounds; round++) {
    for (let k = 0; k < rows.length; k++) {
      const row = rows[(round + k) % rows.length];
      row.runs.push(await load(row));
    }
  }
}

async function inContext(browser, url) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  try {
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    await page.goto(url, { waitUntil: 'load' });
    const t = await navFigures(page);
    const { metrics } = await cdp.send('Performance.getMetrics');
    const get = (n) => (metrics.find((x) => x.name === n) || { value: NaN }).value;
    return { ...t, script: get('ScriptDuration') * 1000, tasks: get('TaskDuration') * 1000, heap: get('JSHeapUsedSize') };
  } finally {
    await context.close();
  }
}

// Now and then the DevTools connection to a starting browser stalls; such a launch is started again.
let stalled = 0;
let appPort = 0;
async function inAppWindow(url, env) {
  for (let attempt = 1; ; attempt++) {
    try {
      // The DevTools port moves on through ten, so none is reused while a closed one may linger.
      appPort = (appPort + 1) % 10;
      const win = await openAppWindow(url, { headed: true, port: port(20 + appPort), env });
      try {
        return await navFigures(win.page);
      } finally {
        await win.close();
      }
    } catch (e) {
      if (attempt === 3) throw e;
      stalled += 1;
    }
  }
}

async function inTab(browser, url) {
  const page = await browser.open(url);
  try {
    return await navFigures(page);
  } finally {
    await page.close();
  }
}

// A table of rows[0], the blank document unisolated, rows[1], the same isolated, and the pages.
function loadTable(rows, extra) {
  const [blank, blankIso] = rows;
  const fcpBlank = stats(blank.runs.map((r) => r.fcp)).median;
  const fcpBlankIso = stats(blankIso.runs.map((r) => r.fcp)).median;
  const lines = [
    `| page | served by | isolated | loads | FCP median | FCP worst | domInteractive median | worst | FCP / blank's | within ${FCP_GOAL} × | FCP / blank's, same headers |${extra ? extra.head : ''}`,
    `|---|---|---|---|---|---|---|---|---|---|---|${extra ? extra.rule : ''}`,
  ];
  for (const row of rows) {
    const fcps = row.runs.map((r) => r.fcp).filter((x) => !Number.isNaN(x));
    const fcp = stats(fcps);
    const di = stats(row.runs.map((r) => r.interactive));
    const iso = row.runs.every((r) => r.isolated) ? 'yes' : row.runs.some((r) => r.isolated) ? 'some' : 'no';
    const ratio = fcp.median / fcpBlank;
    const painted = fcps.length === row.runs.length ? '' : ` (${fcps.length} painted)`;
    const same = fcp.median / (iso === 'yes' ? fcpBlankIso : fcpBlank);
    lines.push(
      `| ${row.name} | ${row.by} | ${iso} | ${row.runs.length}${painted} | ${f1(fcp.median)} | ${f1(fcp.max)} | ${f1(di.median)} | ${f1(di.max)} | ${ratio.toFixed(2)} | ${row.blank ? '–' : ratio <= FCP_GOAL ? 'yes' : 'NO'} | ${row.blank ? '–' : same.toFixed(2)} |${extra ? extra.cells(row) : ''}`,
    );
  }
  return lines;
}

// ---- Part 3: first use of a lazy feature ----

// Each feature: the view to show first (by its tab), what to click, and what shows once it runs.
const FEATURES = [
  { name: 'rate-details', view: null, click: '#rate-open', shows: '#rate-details' },
  { name: 'kb-details', view: 'keyboard', click: '#kb-details-btn', shows: '#kb-details' },
  { name: 'sensor', view: null, click: '#tab-dpi', shows: '#sensor' },
  { name: 'sndlab', view: 'sound', click: '#snd-lab-out > summary', shows: '#snd-sweep' },
];

// Settles after the page's own work: two frames, then an idle moment (at most a second).
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestIdleCallback(r, { timeout: 1000 })))));

// One load in a fresh context, traced, then one first use of `feature`: milliseconds from the click's
// event time stamp to the end of the first frame whose rendering found the feature's panel shown (a
// task posted from that frame's animation callback runs after the frame), and the main thread's
// time over that stretch (the trace's tasks of the page's thread from the click's dispatch to the
// mark the page sets then), with the click's own handlers (`EventDispatch` of the click and of what
// it sets off: the details element's toggle, the view change's hashchange).
async function firstUse(browser, url, feature) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  try {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await browser.startTracing(page, { categories: ['devtools.timeline', 'toplevel', 'v8', 'blink.user_timing'] });
    let traced = true;
    try {
      await page.goto(url, { waitUntil: 'load' });
      const nav = await navFigures(page);
      if (feature.view) {
        await page.click(`#tab-${feature.view}`);
        await page.waitForFunction((v) => document.getElementById('tab-' + v).getAttribute('aria-selected') === 'true', feature.view);
      }
      await settle(page);
      await page.evaluate((shows) => {
        window.__firstUse = new Promise((resolve) => {
          let clicked = NaN;
          addEventListener('click', (e) => (clicked = e.timeStamp), { capture: true, once: true });
          const frame = () => {
            const el = document.querySelector(shows);
            if (!Number.isNaN(clicked) && el && el.checkVisibility()) {
              const ch = new MessageChannel();
              ch.port1.onmessage = () => {
                performance.mark('first-use-painted');
                resolve({ clicked, painted: performance.now() });
              };
              ch.port2.postMessage(0);
            } else {
              requestAnimationFrame(frame);
            }
          };
          requestAnimationFrame(frame);
        });
      }, feature.shows);
      await page.click(feature.click);
      const use = await page.evaluate(() => window.__firstUse);
      const trace = JSON.parse((await browser.stopTracing()).toString('utf8'));
      traced = false;
      if (errors.length) throw new Error(`script errors: ${errors.join('; ')}`);
      return { ...nav, toPainted: use.painted - use.clicked, ...traceFigures(trace.traceEvents || [], url) };
    } finally {
      if (traced) await browser.stopTracing().catch(() => {});
    }
  } finally {
    await context.close();
  }
}

// Now and then a trace misses the page's parse or the first use; such a load is made again.
let retraced = 0;
async function firstUseRetrying(browser, url, feature) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await firstUse(browser, url, feature);
    } catch (e) {
      if (attempt === 3 || !/in the trace/.test(e.message)) throw e;
      retraced += 1;
    }
  }
}

function traceFigures(events, url) {
  const parse = events.filter((e) => e.name === 'ParseHTML' && e.ph === 'X' && ((e.args.beginData || {}).url || '').startsWith(url));
  if (!parse.length) throw new Error('no ParseHTML in the trace');
  const { pid, tid } = parse[0];
  const own = events.filter((e) => e.pid === pid && e.tid === tid);
  const cpu = (e) => (e.tdur ?? e.dur) / 1000;
  const compile = own.filter((e) => e.name === 'v8.compile' && e.ph === 'X' && ((e.args.data || {}).url || '').startsWith(url));
  const mark = events.find((e) => e.name === 'first-use-painted');
  // The feature's click: the last before the mark (a view's tab may have been clicked before it).
  const clickAt = mark && own.filter((e) => e.name === 'EventDispatch' && e.args.data.type === 'click' && e.ts < mark.ts).pop();
  if (!clickAt) throw new Error('the first use is not in the trace');
  const between = (e) => e.ts + e.dur >= clickAt.ts && e.ts <= mark.ts;
  const tasks = own.filter((e) => e.name === 'ThreadControllerImpl::RunTask' && e.ph === 'X' && between(e));
  const handlers = own.filter((e) => e.name === 'EventDispatch' && ['click', 'toggle', 'hashchange'].includes(e.args.data.type) && e.ts >= clickAt.ts && e.ts <= mark.ts);
  return {
    parseCpu: parse.reduce((a, e) => a + cpu(e), 0),
    compileCpu: compile.reduce((a, e) => a + cpu(e), 0),
    useCpu: tasks.reduce((a, e) => a + cpu(e), 0),
    handlerCpu: handlers.reduce((a, e) => a + cpu(e), 0),
  };
}

// ---- The run ----

async function main() {
  if (!baseArg) throw new Error('a build of the commit before the modules is needed: BASE_BUILD_DIR or $ONDREL_BASE_BUILD_DIR');
  const baseDir = path.resolve(baseArg);
  const inlineDir = makeVariants();
  const docOf = (dir) => fs.readFileSync(path.join(dir, 'index.html'), 'utf8');
  const before = pageParts('before', docOf(path.join(baseDir, 'page')));
  const now = pageParts('now', docOf(path.join(buildDir, 'page')));
  const inline = pageParts('variant', docOf(inlineDir));
  if (!before.units) throw new Error(`${baseDir} is not a build of the page before the modules (no PAGE_UNITS)`);

  const stops = [];
  const serve = async (doc, headers, i) => {
    const s = await serveDoc(doc, headers, port(i));
    stops.push(() => s.close());
    return s.url;
  };
  const launcher = async (dir, i) => {
    const served = { buildDir: dir, port: port(i) };
    const server = await startPageServer(served);
    stops.push(async () => {
      server.kill();
      await new Promise((r) => (server.exitCode !== null ? r() : server.once('exit', r)));
    });
    return served.url;
  };
  const urls = {
    blank: await serve(BLANK, {}, 0),
    blankIso: await serve(BLANK, ISOLATION, 1),
    beforeStatic: await serve(before.doc, {}, 2),
    nowStatic: await serve(now.doc, {}, 3),
    inlineStatic: await serve(inline.doc, {}, 4),
    beforeServer: await launcher(baseDir, 5),
    nowServer: await launcher(buildDir, 6),
    inlineServer: await serve(inline.doc, launcherHeaders(inlineDir), 7),
    beforeHeaders: await serve(before.doc, launcherHeaders(path.join(baseDir, 'page')), 8),
    nowHeaders: await serve(now.doc, launcherHeaders(path.join(buildDir, 'page')), 9),
  };
  const row = (name, by, url, blank = false) => ({ name, by, url, blank, runs: [] });
  const pageRows = () => [
    row('blank document', 'a plain server', urls.blank, true),
    row('blank document', 'a plain server, with COOP and COEP', urls.blankIso, true),
    row('before', 'a plain server', urls.beforeStatic),
    row('now', 'a plain server', urls.nowStatic),
    row('before', 'its launcher page server', urls.beforeServer),
    row('now', 'its launcher page server', urls.nowServer),
  ];

  const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, args: QUIET_ARGS });
  const chromiumVersion = execFileSync(CHROMIUM_PATH, ['--version']).toString().trim();
  const loads = {};
  let coverage;
  const lazyWays = [
    { name: 'before: strings compiled with eval', url: urls.beforeHeaders, parts: before },
    { name: 'now: templates copied on first use', url: urls.nowHeaders, parts: now },
    { name: 'variant: functions in the main script', url: urls.inlineServer, parts: inline },
  ];
  let screen = null;
  let firefox = null;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-modules-bench-firefox-'));
  try {
    console.error('== coverage');
    coverage = {};
    for (const p of [before, now, inline]) {
      const url = { before: urls.beforeStatic, now: urls.nowStatic, variant: urls.inlineStatic }[p.name];
      await inContext(browser, url); // warm-up
      coverage[p.name] = await mouseCoverage(browser, p, url);
    }

    console.error('== fresh contexts');
    loads.context = [
      ...pageRows(),
      row('now', "Node, with the launcher's headers", urls.nowHeaders),
      row('variant', 'a plain server', urls.inlineStatic),
      row('variant', "Node, with the launcher's headers", urls.inlineServer),
    ];
    for (const r of loads.context) await inContext(browser, r.url); // warm-up
    await alternate(loads.context, ROUNDS.context, (r) => inContext(browser, r.url));

    console.error('== first use of the lazy features');
    loads.lazy = [];
    for (const way of lazyWays) for (const feature of FEATURES) loads.lazy.push({ way, feature, url: way.url, runs: [] });
    await firstUseRetrying(browser, urls.nowHeaders, FEATURES[0]); // warm-up
    await alternate(loads.lazy, ROUNDS.lazy, (r) => firstUseRetrying(browser, r.url, r.feature));

    screen = await startXvfb();
    const env = { ...process.env, DISPLAY: screen.display };
    delete env.WAYLAND_DISPLAY;
    console.error('== app windows');
    loads.app = pageRows();
    await inAppWindow(urls.nowServer, env); // warm-up: the disk cache of the browser's own files
    await alternate(loads.app, ROUNDS.app, (r) => inAppWindow(r.url, env));

    console.error('== Firefox tabs');
    firefox = await startTabBrowser('firefox', env, profile, { port: port(30) });
    loads.firefox = pageRows();
    for (let i = 0; i < 3; i++) await inTab(firefox, urls.nowServer); // warm-up
    await alternate(loads.firefox, ROUNDS.firefox, (r) => inTab(firefox, r.url));
  } finally {
    await browser.close();
    if (firefox) await firefox.stop();
    if (screen) screen.stop();
    for (const stop of stops) await stop();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
  }

  const from = { before: provenance(baseDir), now: provenance(buildDir) };
  writeReport('modules.md', report({ before, now, inline, coverage, loads, chromiumVersion, firefoxVersion: firefox.version, baseDir, inlineDir, from }));
}

function report({ before, now, inline, coverage, loads, chromiumVersion, firefoxVersion, baseDir, inlineDir, from }) {
  const pct = (part, whole) => `${((part / whole) * 100).toFixed(0)} %`;
  const smaller = (a, b) => (a < b ? 'yes' : 'NO');
  const sizeRow = (what, b, n) => `| ${what} | ${b} | ${n} | ${(n - b >= 0 ? '+' : '') + (((n - b) / b) * 100).toFixed(1)} % | ${smaller(n, b)} |`;
  const fp = (p) => bytes(p.firstParse);
  const cov = (name, key, when) => {
    const c = coverage[name][key][when];
    const whole = fp({ before, now, variant: inline }[name]);
    return `${c} (${pct(c, whole)})`;
  };
  const covRow = (p) =>
    `| ${p.name} | ${fp(p)} | ${cov(p.name, 'functions', 'load')} | ${cov(p.name, 'blocks', 'load')} | ${cov(p.name, 'functions', 'used')} | ${cov(p.name, 'blocks', 'used')} |`;

  const lazyRows = (feature) => loads.lazy.filter((r) => r.feature === feature);
  const m = (runs, k) => stats(runs.map((r) => r[k]));
  const loadCostRow = (way) => {
    const runs = loads.lazy.filter((r) => r.way === way).flatMap((r) => r.runs);
    const parse = m(runs, 'parseCpu');
    const compile = m(runs, 'compileCpu');
    return `| ${way.name} | ${kb(bytes(way.parts.doc))} | ${kb(fp(way.parts))} | ${runs.length} | ${parse.median.toFixed(2)} | ${parse.max.toFixed(2)} | ${compile.median.toFixed(2)} | ${compile.max.toFixed(2)} |`;
  };
  const useRow = (r) => {
    const wall = m(r.runs, 'toPainted');
    const cpu = m(r.runs, 'useCpu');
    const handler = m(r.runs, 'handlerCpu');
    return `| ${r.feature.name} | ${r.way.name} | ${r.runs.length} | ${f1(wall.median)} | ${f1(wall.max)} | ${cpu.median.toFixed(2)} | ${cpu.max.toFixed(2)} | ${handler.median.toFixed(2)} |`;
  };
  const ctxExtra = {
    head: ' script (ms) | all tasks (ms) | JS heap (KB) |',
    rule: '---|---|---|',
    cells: (r) => ` ${f1(m(r.runs, 'script').median)} | ${f1(m(r.runs, 'tasks').median)} | ${kb(m(r.runs, 'heap').median)} |`,
  };

  return [
    '# The page as modules: sizes, paint, lazy features',
    '',
    `Run of \`node bench/modules.js\` on ${new Date().toISOString().slice(0, 10)}: ${chromiumVersion}, ${firefoxVersion};`,
    `${os.cpus().length} CPUs, load average ${loadAvg()} at the end (the machine was shared with other work: the`,
    'rows of each table ran in alternating rounds, so they met the same load; compare within a table).',
    '',
    '"before" is the page before the modules (one script sharing one scope, lazy parts as strings in',
    `\`PAGE_UNITS\` compiled with eval; \`${baseDir}\`, ${from.before}); "now" is this build's page (ES`,
    `modules bundled and minified by esbuild, lazy features as scripts in \`<template>\` elements; ${from.now});`,
    '"variant" is this build with each lazy feature\'s code as the body of a function in the main script',
    `instead of a template (built by this benchmark from the same sources, \`${inlineDir}\`).`,
    '',
    '## Sizes',
    '',
    "The first-parse script is what the browser parses and compiles at load: before, the main script",
    'without the `PAGE_UNITS` declaration (its strings are scanned, not parsed); now, the main',
    '`<script>` (the templates\' scripts are only tokenized as text). Bytes; gzip at level 9.',
    '',
    '| figure | before | now | change | smaller |',
    '|---|---|---|---|---|',
    sizeRow('document', bytes(before.doc), bytes(now.doc)),
    sizeRow('document, gzip', gzip(before.doc), gzip(now.doc)),
    sizeRow('first-parse script', fp(before), fp(now)),
    sizeRow('first-parse script, gzip', gzip(before.firstParse), gzip(now.firstParse)),
    sizeRow('lazy code (the strings; the templates\' scripts)', before.lazyBytes, now.lazyBytes),
    '',
    `The variant's document is ${bytes(inline.doc)} bytes (gzip ${gzip(inline.doc)}); its first-parse script is its whole main`,
    `script, ${fp(inline)} bytes (gzip ${gzip(inline.firstParse)}), of which ${inline.lazyBytes} are the lazy features' functions.`,
    '',
    "How much of the first-parse script the Mouse view runs: V8's precise coverage in a fresh headless",
    'Chromium context, once the view is shown and after using it (pointer moves, each of the three',
    'buttons, the wheel both ways). Bytes of the first-parse script in functions that ran, and in',
    'blocks that ran (the innermost range of the coverage decides), with their share of it.',
    '',
    '| page | first-parse bytes | shown: in functions run | shown: in blocks run | used: in functions run | used: in blocks run |',
    '|---|---|---|---|---|---|',
    covRow(before),
    covRow(now),
    covRow(inline),
    '',
    '## First contentful paint and domInteractive against a blank document',
    '',
    'Milliseconds from the start of the navigation. The blank document is one paragraph, served by a',
    "plain server like the pages' plain rows (and once with the isolation headers, to show what",
    "isolation costs a document that does nothing); \"FCP / blank's\" divides a row's FCP median by",
    `the unisolated blank document's (the goal: within ${FCP_GOAL} ×); the last of those columns divides`,
    "by the blank document's served with the same isolation, which leaves isolation's own cost out.",
    'The launcher page servers send COOP and COEP (the pages are cross-origin isolated); the plain',
    'server sends none. Unisolated, Chromium gives paint times rounded to 4 ms and Firefox to 1 ms.',
    '',
    `### Fresh contexts of one headless Chromium (${ROUNDS.context} rounds)`,
    '',
    "Also the main thread's work up to the load event (`Performance.getMetrics`: script, all tasks;",
    'medians) and the JS heap in use after it.',
    '',
    ...loadTable(loads.context, ctxExtra),
    '',
    `### App window of a fresh Chromium, new profile, windowed on a virtual screen (${ROUNDS.app} rounds)`,
    '',
    'Started as the launcher starts it (`--app=URL`, a new profile, none of automation\'s',
    'preferences); the browser\'s own start is not in the figures.',
    ...(stalled ? ['', `${stalled} launch(es) whose DevTools connection stalled were started again and are not counted.`] : []),
    '',
    ...loadTable(loads.app),
    '',
    `### New tab of a running Firefox, windowed on a virtual screen (${ROUNDS.firefox} rounds)`,
    '',
    'As browser-tab mode opens it: the address handed to the running Firefox by starting its program',
    'again with it; its profile is its own with usual preferences; the tab is closed after each load.',
    'The page servers serve the page itself (not the heartbeat variant of browser-tab mode).',
    '',
    ...loadTable(loads.firefox),
    '',
    '## Lazy features: templates against functions in the main script',
    '',
    `${ROUNDS.lazy} rounds; in each, for every way and feature, a fresh headless Chromium context loads the page,`,
    "served with the launcher's reply headers (isolated, the build's own policy) by a Node server, traced",
    '(`devtools.timeline`, `toplevel`, `v8`, `blink.user_timing`), shows the feature\'s view if it has',
    'one, settles (two frames and an idle callback), then uses the feature once. The trace slows every',
    'row alike; the untraced load figures are in the fresh-context table above.',
    '',
    'Load cost: thread time of the HTML parse (`ParseHTML`, which runs the main script) and of the',
    "main script's compile (`v8.compile`; the lazy functions' bodies are pre-parsed in it), milliseconds,",
    'over every load of the way.',
    '',
    '| way | document KB | first-parse script KB | loads | parse CPU median | worst | compile CPU median | worst |',
    '|---|---|---|---|---|---|---|---|',
    ...lazyWays().map(loadCostRow),
    '',
    'First use: from the click\'s event time stamp to the end of the first frame painted with the',
    "feature's panel shown (wall, ms); the page's main-thread time over that stretch (its tasks in the",
    "trace, ms); and the click's handlers alone (with the toggle or hashchange it sets off).",
    '',
    '| feature | way | uses | to painted median | worst | main-thread CPU median | worst | handlers CPU median |',
    '|---|---|---|---|---|---|---|---|',
    ...FEATURES.flatMap((f) => lazyRows(f).map(useRow)),
    ...(retraced ? ['', `${retraced} load(s) whose trace missed the parse or the first use were made again and are not counted.`] : []),
    '',
    verdict(loads),
    '',
  ].join('\n');

  function lazyWays() {
    return [...new Set(loads.lazy.map((r) => r.way))];
  }
}

// Whether the variant loads faster than the templates at the start and at every first use: a
// table of the medians side by side, and the answer.
function verdict(loads) {
  const med = (runs, k) => stats(runs.map((r) => r[k])).median;
  const ctx = (name, by) => loads.context.find((r) => r.name === name && r.by === by);
  const [, templ, inl] = [...new Set(loads.lazy.map((r) => r.way))];
  const lazyRuns = (way) => loads.lazy.filter((r) => r.way === way).flatMap((r) => r.runs);
  const start = [];
  for (const by of ['a plain server', "Node, with the launcher's headers"]) {
    for (const [k, what] of [
      ['fcp', 'FCP'],
      ['interactive', 'domInteractive'],
    ]) {
      start.push({ what: `start: ${what}, fresh contexts, ${by}`, pair: [med(ctx('now', by).runs, k), med(ctx('variant', by).runs, k)] });
    }
  }
  start.push({ what: 'start: parse CPU (traced loads)', pair: [med(lazyRuns(templ), 'parseCpu'), med(lazyRuns(inl), 'parseCpu')] });
  const uses = FEATURES.flatMap((f) => {
    const rowOf = (way) => loads.lazy.find((r) => r.way === way && r.feature === f).runs;
    return [
      { what: `first use of ${f.name}: to painted`, pair: [med(rowOf(templ), 'toPainted'), med(rowOf(inl), 'toPainted')] },
      { what: `first use of ${f.name}: main-thread CPU`, pair: [med(rowOf(templ), 'useCpu'), med(rowOf(inl), 'useCpu')] },
    ];
  });
  const faster = ({ pair: [a, b] }) => b < a;
  return [
    '## Templates or functions: the medians side by side',
    '',
    '| figure (ms, median) | templates | functions (variant) | variant faster |',
    '|---|---|---|---|',
    ...[...start, ...uses].map((x) => `| ${x.what} | ${x.pair[0].toFixed(2)} | ${x.pair[1].toFixed(2)} | ${faster(x) ? 'yes' : 'no'} |`),
    '',
    `The variant is faster at the start on every figure: ${start.every(faster) ? 'yes' : 'no'}; at every first use on both: ${uses.every(faster) ? 'yes' : 'no'}.`,
  ].join('\n');
}

runMain(main);
