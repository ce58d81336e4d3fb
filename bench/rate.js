// Benchmark: the report rate's scripting cost per raw mouse report at a synthetic 8,000 Hz for 5 s,
// and the longest main-thread task while the Details plots update.
//
// Reports: 40,000 CDP mouse moves with time stamps 125 µs apart (8,000 Hz for 5 s), sent in batches
// of 80 (10 ms of reports); each batch is sent at once and awaited, and the change of the page's
// cumulative ScriptDuration (Performance.getMetrics) across it, divided by 80, is that batch's
// scripting per report. Chromium hands them to the page as pointerrawupdate events carrying their
// coalesced reports, as it does for a real mouse when the page is busy, and as pointermoves with
// theirs; the page reads the raw updates until the coalesced events have carried every report for
// two seconds of movement, then those alone (rate.js, RATE_PROOF_MS). Three runs: the Mouse view
// with the Details panel open (plots redrawn four times a second), the Mouse view with it closed,
// and the About view, where the listeners return at once (the floor: what the browser's own
// dispatch costs a page that listens). A trace of each run gives the thread time of the pointer
// event dispatch, of the timers (the readout's and the panel's updates) and of every main-thread
// task. Then the listeners alone: synthetic pointerrawupdate events dispatched in a loop in the
// page, mean per event in the best of five rounds of 40,000, Mouse view against About view.
// Accuracy: steady 125 to 8,000 Hz (0.6 s of reports each, at least 101) and 1,000 Hz with ±20 %
// jitter, on the launcher's isolated page and on a plain static server, with what the page reads.
// Per move against a blank document: the main thread's thread time per move on the Mouse view,
// Details closed and open, against a document with nothing in it, in the first two seconds of
// movement and once the page settled (movesAgainstBlank below), for this build and the base build.
// Load: the page's load → interactive against a build of `main` (bench/lib/load.js).
//
// Usage: node bench/rate.js [BUILD_DIR] [PORT] [MAIN_BUILD_DIR]
//   BUILD_DIR defaults to $ONDREL_BUILD_DIR or ./build; PORT to one the system picks;
//   MAIN_BUILD_DIR (a build of the commit to compare with) to $ONDREL_BASE_BUILD_DIR; without it
//   the load comparison and the base build's rows against the blank document are left out.
//   ONDREL_RATE_ONLY=moves: only the comparison with a blank document, printed, not written.
// Writes bench/results/rate.md and prints the same figures.
'use strict';
const { chromium } = require('@playwright/test');
const { writeReport, runMain, count, runHeader, stats: libStats } = require('./lib/report');
const { loadCompare, loadSection } = require('./lib/load');
const { startPageServer, benchTarget } = require('./lib/server');
const { CHROMIUM_PATH, QUIET_ARGS } = require('../tests/page/lib/page');
const { serveStatic } = require('../tests/page/lib/static');
const { prng } = require('./lib/random');
const path = require('path');

const target = benchTarget();
const baseBuild = process.argv[4] || process.env.ONDREL_BASE_BUILD_DIR || '';
const HZ = 8000;
const SECONDS = count(5, 0.25);
const BATCH = 80;
const LOOP_EVENTS = count(40000, 2000);
const LOOP_ROUNDS = count(5, 1);
const FRAME_MS = 1000 / 60;
const TARGET_US = 10;
const TARGET_BLANK = 1.2;
// ONDREL_RATE_ONLY=moves: only the comparison with a blank document, printed and not written.
const ONLY = process.env.ONDREL_RATE_ONLY || '';
// Load comparison: blocks of loads of each build in turn.
const BLOCKS = count(8, 1);
const PER_BLOCK = count(5, 2);

// The lib's quantiles with the mean beside them.
function stats(values) {
  return { ...libStats(values), mean: values.reduce((a, b) => a + b, 0) / values.length };
}

async function scriptMs(session) {
  const { metrics } = await session.send('Performance.getMetrics');
  return (metrics.find((m) => m.name === 'ScriptDuration') || { value: 0 }).value * 1000;
}

// Sends 8,000 Hz of moves for 5 s in batches; returns µs of script per report, per batch.
async function feed(page) {
  const session = await page.context().newCDPSession(page);
  await session.send('Performance.enable');
  const start = Date.now() / 1000 + 0.1;
  const perReport = [];
  const wall0 = Date.now();
  for (let b = 0; b < (HZ * SECONDS) / BATCH; b++) {
    const before = await scriptMs(session);
    const sends = [];
    for (let i = 0; i < BATCH; i++) {
      const n = b * BATCH + i;
      sends.push(
        session.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: 600 + (n % 300), y: 420 + (n % 2), timestamp: start + n / HZ }),
      );
    }
    await Promise.all(sends);
    perReport.push(((await scriptMs(session)) - before) * (1000 / BATCH));
  }
  return { perReport, wallS: (Date.now() - wall0) / 1000 };
}

async function open(browser, fragment, details, base = target.url) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.goto(base + fragment);
  await page.waitForSelector('[role=tab][aria-selected=true]');
  if (details) {
    // Opened from the keyboard, so no report comes before the benchmark's own.
    await page.locator('#rate-open').focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('#rate-details');
  }
  return page;
}

const RATES = count([125, 500, 1000, 2000, 4000, 8000], [1000]);

// What the page reads for steady rates and for 1,000 Hz with ±20 % jitter, served from `base`.
async function accuracy(browser, base) {
  const page = await open(browser, '', true, base);
  const session = await page.context().newCDPSession(page);
  const rows = [];
  const cases = [...RATES.map((hz) => [hz, 0]), [1000, 0.2]];
  for (const [hz, jitter] of cases) {
    await page.locator('#rate-reset').click();
    await page.waitForFunction(() => document.getElementById('rate-hz').textContent === 'Move the mouse');
    const count = Math.max(101, Math.ceil(0.6 * hz) + 1);
    const rnd = prng(14);
    const stamps = [Date.now() / 1000 + 0.1];
    for (let i = 1; i < count; i++) stamps.push(stamps[i - 1] + (jitter ? 1 + jitter * (2 * rnd() - 1) : 1) / hz);
    const trueMean = ((stamps[count - 1] - stamps[0]) * 1000) / (count - 1);
    await Promise.all(
      stamps.map((timestamp, i) =>
        session.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: 640 + (i % 200), y: 420 + (i % 2), timestamp }),
      ),
    );
    // Every report sent is one interval but the first; on a busy machine a report can come late
    // enough to make a pause, so after half a minute the row shows what the page has counted.
    await page
      .waitForFunction(
        (n) => new RegExp('\\(' + n.toLocaleString('en-US') + ' intervals').test(document.getElementById('rate-all').textContent),
        count - 1,
        { timeout: 30_000 },
      )
      .catch(() => {});
    const read = await page.evaluate(() =>
      Object.fromEntries(['hz', 'all', 'mean', 'median', 'jitter'].map((k) => [k, document.getElementById('rate-' + k).textContent])),
    );
    read.intervals = `${(read.all.match(/([\d,]+) intervals/) || ['', '?'])[1]} of ${(count - 1).toLocaleString('en-US')}`;
    const num = (t) => Number((t.match(/^[\d,.]+/) || ['NaN'])[0].replace(/,/g, ''));
    rows.push({ hz, jitter, trueHz: 1000 / trueMean, read, readout: num(read.hz), all: num(read.all), mean: num(read.mean) });
  }
  await page.close();
  return rows;
}

// From a trace of one run, on the page's renderer main thread (thread time, in ms): every task,
// the dispatch of the pointer events, and the timers (the readout and panel updates).
function mainThread(trace) {
  const events = trace.traceEvents || [];
  const main = events.find((e) => e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain');
  if (!main) return { tasks: [], dispatch: 0, timers: [] };
  const mine = events.filter((e) => e.ph === 'X' && e.pid === main.pid && e.tid === main.tid);
  const cpu = (e) => (e.tdur ?? e.dur) / 1000;
  const sum = (list) => list.reduce((a, e) => a + cpu(e), 0);
  const pointer = (e) => e.name === 'EventDispatch' && e.args && e.args.data && /^pointer(rawupdate|move)$/.test(e.args.data.type);
  // Each task longer than a frame, with the three longest pieces of work inside it, so the report
  // can say what took the time.
  const tasks = mine.filter((e) => e.name === 'RunTask');
  const inside = (task) =>
    mine
      .filter((e) => e !== task && e.name !== 'RunTask' && e.ts >= task.ts && e.ts + e.dur <= task.ts + task.dur)
      .sort((a, b) => cpu(b) - cpu(a));
  const long = tasks
    .filter((t) => cpu(t) > FRAME_MS)
    .map((t) => {
      const seen = new Set();
      const parts = [];
      for (const e of inside(t)) {
        if (seen.has(e.name) || parts.length === 3) continue;
        seen.add(e.name);
        parts.push(`${e.name} ${cpu(e).toFixed(1)}`);
      }
      return `${cpu(t).toFixed(1)} ms (${parts.join(', ')})`;
    });
  return {
    tasks: tasks.map(cpu),
    long,
    dispatch: sum(mine.filter(pointer)),
    timers: mine.filter((e) => e.name === 'TimerFire').map(cpu),
  };
}

// Per move against a blank document: what the page's main thread spends on each mouse report,
// beside what the same browser spends on a document that has nothing in it. CDP moves stamped at
// 8,000 Hz, sent in batches of MOVE_BATCH as fast as the browser takes them; every run in a fresh
// browser context, its page opened without Playwright's helpers (they put a pointer listener of
// their own into the page, which costs a dispatch per frame). Two phases of MOVE_PHASE moves each,
// traced apart: the first two seconds of movement (in this build, the raw updates' trial against
// the coalesced events), and two seconds from the third on, once the page settled on its source.
// The cost of a phase is the thread time of every task on the page's renderer main thread while
// its moves were sent and handled (a frame after the last), divided by its moves. Rounds alternate
// the documents in a rotating order, so a machine whose load drifts touches each alike.
const MOVE_PHASE = count(16000, 1600);
const MOVE_GAP = count(4000, 400);
const MOVE_BATCH = 80;
const MOVE_ROUNDS = count(6, 1);
const BLANK = '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Blank</title></head><body></body></html>';

// One run: a fresh context on `url` (the blank document when `blank`), with the Details panel open
// or not; thread time per move of each phase in µs, and what the page read at the end.
async function moveRun(browser, url, { blank = false, details = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  try {
    const page = await context.newPage();
    const where = blank ? url + 'blank.html' : url;
    if (blank) {
      // Served as the page is, cross-origin isolated, from the same origin.
      await page.route(where, (route) =>
        route.fulfill({
          body: BLANK,
          contentType: 'text/html; charset=utf-8',
          headers: { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' },
        }),
      );
    }
    await page.goto(where);
    // A synthetic click is no pointer report; the panel opens at once.
    if (details) await page.evaluate(() => document.getElementById('rate-open').click());
    const settle = (ms) => page.evaluate((wait) => new Promise((r) => requestAnimationFrame(() => setTimeout(r, wait))), ms);
    await settle(300);
    const session = await context.newCDPSession(page);
    const start = Date.now() / 1000 + 0.1;
    let sent = 0;
    const send = async (n) => {
      for (const end = sent + n; sent < end; ) {
        const batch = [];
        for (let i = 0; i < MOVE_BATCH; i++, sent++) {
          batch.push(
            session.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: 600 + (sent % 300), y: 420 + (sent % 2), timestamp: start + sent / HZ }),
          );
        }
        await Promise.all(batch);
      }
    };
    const phases = [];
    for (const gap of [0, MOVE_GAP]) {
      await send(gap);
      await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
      await send(MOVE_PHASE);
      await settle(50);
      const trace = JSON.parse((await browser.stopTracing()).toString('utf8'));
      phases.push((rendererMainMs(trace) * 1000) / MOVE_PHASE);
    }
    await settle(400);
    const read = blank || where.endsWith('#about')
      ? null
      : await page.evaluate(() => ({
          all: document.getElementById('rate-all')?.textContent ?? '',
          source: document.getElementById('rate-source')?.textContent ?? '',
          hz: document.getElementById('rate-hz').textContent,
        }));
    return { phases, read, moves: sent };
  } finally {
    await context.close();
  }
}

// Thread time (ms) of every task on the renderer main thread that handled the moves.
function rendererMainMs(trace) {
  const events = trace.traceEvents || [];
  const handled = events.find((e) => e.name === 'EventDispatch' && e.ph === 'X' && /move$/.test(e.args?.data?.type ?? ''));
  if (!handled) return NaN;
  return events
    .filter((e) => e.ph === 'X' && e.name === 'RunTask' && e.pid === handled.pid && e.tid === handled.tid)
    .reduce((a, e) => a + (e.tdur ?? e.dur) / 1000, 0);
}

// The rounds: the blank document, this build's About view (its pointer listeners return at once
// there: what listening at all costs), and, for each build served (this one, and the base when
// given), the Mouse view with the Details panel closed and open.
async function movesAgainstBlank(browser, builds) {
  const kinds = [
    ['blank', builds[0].url, { blank: true }],
    [`${builds[0].name}, About view`, builds[0].url + '#about', {}],
  ];
  for (const b of builds) {
    kinds.push([`${b.name}, Details closed`, b.url, {}], [`${b.name}, Details open`, b.url, { details: true }]);
  }
  const got = new Map(kinds.map(([name]) => [name, { phases: [[], []], ratios: [[], []], read: null }]));
  for (let round = 0; round < MOVE_ROUNDS; round++) {
    const order = kinds.map((_, i) => kinds[(i + round) % kinds.length]);
    const costs = new Map();
    for (const [name, url, opts] of order) {
      const r = await moveRun(browser, url, opts);
      costs.set(name, r.phases);
      const g = got.get(name);
      r.phases.forEach((v, i) => g.phases[i].push(v));
      if (r.read) g.read = { ...r.read, moves: r.moves };
    }
    const floor = costs.get('blank');
    for (const [name, ph] of costs) ph.forEach((v, i) => got.get(name).ratios[i].push(v / floor[i]));
  }
  return { kinds: kinds.map(([name]) => name), got };
}

function movesSection(m) {
  const f1 = (x) => x.toFixed(1);
  const f2 = (x) => x.toFixed(2);
  const med = (v) => stats(v).median;
  const rows = m.kinds.map((name) => {
    const g = m.got.get(name);
    const cells = [0, 1].flatMap((i) => [f1(med(g.phases[i])), name === 'blank' ? '1' : f2(med(g.ratios[i])) + '×']);
    return `| ${name} | ${cells.join(' | ')} |`;
  });
  const reads = m.kinds
    .filter((name) => m.got.get(name).read)
    .map((name) => {
      const r = m.got.get(name).read;
      return `- ${name}: ${r.moves.toLocaleString('en-US')} moves sent; readout ${r.hz}; ${r.all || 'panel closed'}${r.source ? '; ' + r.source : ''}`;
    });
  return [
    '## Per move against a blank document',
    '',
    `${MOVE_ROUNDS} rounds; in each, every document below in a fresh browser context and in a rotating order. A run sends`,
    `CDP moves stamped at ${HZ.toLocaleString('en-US')} Hz in batches of ${MOVE_BATCH}, as fast as the browser takes them: ${MOVE_PHASE.toLocaleString('en-US')} traced (the first`,
    `${MOVE_PHASE / HZ} s of movement), ${MOVE_GAP.toLocaleString('en-US')} untraced, then ${MOVE_PHASE.toLocaleString('en-US')} traced again (steady use). The cost is the thread time of`,
    "every task on the page's renderer main thread over a phase divided by its moves (µs, median of the",
    'rounds); "× blank" is the median of each round\'s cost over the blank document\'s in that round. The',
    'pages are opened without Playwright\'s helpers, which would add a pointer listener of their own.',
    '',
    `| document | first ${MOVE_PHASE / HZ} s: µs per move | × blank | steady: µs per move | × blank |`,
    '|---|---|---|---|---|',
    ...rows,
    '',
    'What each page read at the end of its last run:',
    '',
    ...reads,
    '',
  ];
}

// This build's page (already served) and, with a base build, that one's from a page server of its
// own for the length of `fn(builds)`.
async function withBase(fn) {
  const builds = [{ name: 'this build', url: target.url }];
  if (!baseBuild) return fn(builds);
  const base = { buildDir: path.resolve(baseBuild), port: target.port ? target.port + 1 : 0, url: null };
  const server = await startPageServer(base);
  try {
    return await fn([...builds, { name: `base (\`${baseBuild}\`)`, url: base.url }]);
  } finally {
    server.kill();
  }
}

// The target of the comparison, on the steady phase with the Details open.
function movesTarget(m) {
  const open = m.got.get('this build, Details open');
  const ratio = stats(open.ratios[1]).median;
  return `per move at most ${TARGET_BLANK}× a blank document's main-thread time once the page settled, Details open: ${ratio <= TARGET_BLANK ? 'met' : 'NOT met'} (${ratio.toFixed(2)}×)`;
}

async function movesOnly() {
  const server = await startPageServer(target);
  const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, args: QUIET_ARGS });
  try {
    const m = await withBase((builds) => movesAgainstBlank(browser, builds));
    process.stdout.write([...movesSection(m), movesTarget(m) + '.', ''].join('\n'));
  } finally {
    await browser.close();
    server.kill();
  }
}

async function main() {
  if (ONLY === 'moves') return movesOnly();
  const load = baseBuild ? await loadCompare({ target, baseBuild, blocks: BLOCKS, perBlock: PER_BLOCK }) : null;
  const server = await startPageServer(target);
  let browser;
  try {
    browser = await chromium.launch({ executablePath: CHROMIUM_PATH, args: QUIET_ARGS });
    const moves = await withBase((builds) => movesAgainstBlank(browser, builds));
    const runs = [];

    const traced = [];
    let read = null;
    for (const [name, fragment, details] of [
      ['Mouse view, Details open', '', true],
      ['Mouse view, Details closed', '', false],
      ['About view (floor)', '#about', false],
    ]) {
      const page = await open(browser, fragment, details);
      await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
      runs.push([name, await feed(page)]);
      traced.push([name, mainThread(JSON.parse((await browser.stopTracing()).toString('utf8')))]);
      if (details) {
        // Let the last update run, then read what the page measured.
        await page.waitForTimeout(400);
        read = await page.evaluate(() =>
          Object.fromEntries(['hz', 'all', 'clock', 'source'].map((k) => [k, document.getElementById('rate-' + k).textContent])),
        );
      }
      await page.close();
    }
    // The listeners alone, without the input pipeline or CDP.
    const alone = {};
    for (const [name, fragment] of [['mouse', ''], ['about', '#about']]) {
      const page = await open(browser, fragment, false);
      alone[name] = await page.evaluate(([N, rounds]) => {
        const target = document.body;
        let best = Infinity;
        for (let round = 0; round < rounds; round++) {
          const t = performance.now();
          for (let i = 0; i < N; i++) {
            target.dispatchEvent(new PointerEvent('pointerrawupdate', { bubbles: true, pointerType: 'mouse' }));
          }
          best = Math.min(best, ((performance.now() - t) / N) * 1000);
        }
        return best;
      }, [LOOP_EVENTS, LOOP_ROUNDS]);
      await page.close();
    }

    const staticServer = await serveStatic(path.join(target.buildDir, 'page'));
    let accuracyRows;
    try {
      accuracyRows = [
        ['isolated (5 µs clock)', await accuracy(browser, target.url)],
        ['static server (100 µs clock)', await accuracy(browser, staticServer.url)],
      ];
    } finally {
      await staticServer.close();
    }

    const f1 = (x) => x.toFixed(1);
    const f2 = (x) => x.toFixed(2);
    const pct = (got, want) => ((got / want - 1) * 100).toFixed(2) + ' %';
    const accuracyTable = accuracyRows.flatMap(([served, list]) =>
      list.map(
        (r) =>
          `| ${served} | ${r.hz.toLocaleString('en-US')} Hz${r.jitter ? ' ±20 %' : ''} | ${r.trueHz.toFixed(1)} | ${r.read.intervals} | ${r.read.hz} (${pct(r.readout, r.trueHz)}) | ${r.all.toFixed(1)} (${pct(r.all, r.trueHz)}) | ${r.read.mean} | ${r.read.median} | ${r.read.jitter} |`,
      ),
    );
    const rows = runs.map(([name, r]) => {
      const s = stats(r.perReport);
      return `| ${name} | ${s.n} | ${f2(s.median)} | ${f2(s.p95)} | ${f2(s.max)} | ${f2(s.mean)} | ${f1(r.wallS)} |`;
    });
    const main0 = stats(runs[0][1].perReport);
    const reports = HZ * SECONDS;
    const threadRows = traced.map(([name, t]) => {
      const st = stats(t.tasks);
      const long = t.tasks.filter((x) => x > FRAME_MS).length;
      const timers = t.timers.length ? stats(t.timers) : null;
      const timerSum = t.timers.reduce((a, b) => a + b, 0);
      return (
        `| ${name} | ${f2((t.dispatch * 1000) / reports)} | ${f2((timerSum * 1000) / reports)} | ` +
        `${timers ? `${timers.n}: ${f2(timers.median)} / ${f2(timers.max)}` : '–'} | ${st.n} | ${f2(st.max)} | ${long} |`
      );
    });
    const openLong = traced[0][1].tasks.filter((x) => x > FRAME_MS).length;
    const floorLong = traced[2][1].tasks.filter((x) => x > FRAME_MS).length;
    // The panel's own updates are the timers of the first run: the readout and the plots.
    const openTimers = traced[0][1].timers;
    const longestUpdate = openTimers.length ? Math.max(...openTimers) : 0;
    const longestAt = openTimers.indexOf(longestUpdate) + 1;
    const report = [
      '# Report rate: scripting per raw mouse report',
      '',
      ...runHeader('node bench/rate.js'),
      '',
      `${(HZ * SECONDS).toLocaleString('en-US')} CDP mouse moves stamped ${1e6 / HZ} µs apart (${HZ.toLocaleString('en-US')} Hz for ${SECONDS} s),`,
      `sent in batches of ${BATCH}; each batch's change of \`ScriptDuration\` (Performance.getMetrics)`,
      `divided by ${BATCH} is its scripting per report. The browser delivers them as pointerrawupdate events`,
      'and pointermoves with their coalesced reports, as fast as it can (the "wall" column), not in real time;',
      'the page reads the raw updates until the coalesced events have carried every report for 2 s of',
      'movement, then the coalesced events alone (see "Source" below). The About',
      'view is the floor: the page listens there too but returns at once. Microseconds per report:',
      '',
      '| run | batches | median | p95 | max | mean | wall s |',
      '|---|---|---|---|---|---|---|',
      ...rows,
      '',
      `What the page read in the first run: readout ${read.hz}; whole measurement ${read.all}; ${read.source} ${read.clock}`,
      '',
      'The same runs traced, on the renderer\'s main thread in thread time (time the renderer spent',
      'preempted by other processes does not count): the dispatch of the pointer events and the timers',
      '(the readout, and the panel with its plots every 250 ms) per report in µs, and every task, with',
      'those longer than one 60 Hz frame. The About view shows how many this machine makes by itself:',
      '',
      '| run | pointer dispatch µs per report | timers µs per report | timer runs: median / max ms | tasks | longest task ms | tasks over 16.7 ms |',
      '|---|---|---|---|---|---|---|',
      ...threadRows,
      '',
      ...traced.flatMap(([name, t]) => (t.long.length ? [`Tasks over one frame, ${name}: ${t.long.join('; ')}.`, ''] : [])),
      'Listeners alone: synthetic pointerrawupdate events dispatched in a loop in the page (no input',
      `pipeline, no CDP), mean per event in the best of ${LOOP_ROUNDS} rounds of ${LOOP_EVENTS.toLocaleString('en-US')}; the difference is the`,
      "analyzer's own work per report:",
      '',
      '| Mouse view | About view | difference |',
      '|---|---|---|',
      `| ${f2(alone.mouse)} µs | ${f2(alone.about)} µs | ${f2(alone.mouse - alone.about)} µs |`,
      '',
      ...movesSection(moves),
      '## Accuracy',
      '',
      'CDP moves with explicit time stamps (0.6 s of reports per rate, at least 101), one row per run, read',
      'from the page after the last report; "true" is the rate of the time stamps sent (intervals ÷ their',
      'span). CDP itself moves each time stamp by a few microseconds. "–" marks figures of single',
      'intervals that the page does not show because its clock is not 16 times finer than the interval.',
      '',
      '| served | sent | true Hz | intervals counted | readout | whole measurement Hz | mean interval | median | jitter |',
      '|---|---|---|---|---|---|---|---|---|',
      ...accuracyTable,
      '',
      `Targets: scripting per report ≤ ${TARGET_US} µs median with the Details open: ${main0.median <= TARGET_US ? 'met' : 'NOT met'} (${f2(main0.median)} µs); ` +
        `no update of the readout and plots longer than one frame: ${longestUpdate <= FRAME_MS ? 'met' : 'NOT met'} (longest ${f2(longestUpdate)} ms of thread time, update ${longestAt} of ${openTimers.length}); ` +
        `main-thread tasks over one frame: ${openLong} with the Details open, ${floorLong} on the About view, where the page does nothing; ` +
        `${movesTarget(moves)}.`,
      '',
      ...(load ? loadSection(load, { baseBuild, blocks: BLOCKS, perBlock: PER_BLOCK }) : []),
    ].join('\n');
    writeReport('rate.md', report);
  } finally {
    if (browser) await browser.close();
    server.kill();
  }
}

runMain(main);
