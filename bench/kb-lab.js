// Benchmark: the keyboard lab's main-thread cost per key event with the Details panel open (table
// and heat view live) and 5,000 key events already in the session; and the page's load time with
// the lab against a build of the page before it, loaded in turn under the same conditions.
//
// Per key event: the page is opened on the Keyboard view, the Details panel opened with the heat
// view on, and 5,000 key events (2,500 presses of 30 keys) sent through CDP in batches. Then 400
// more (200 presses) are sent one at a time and awaited, each followed by one frame; the same 400
// again with the panel closed. A trace over both gives each key event's dispatch (`EventDispatch`),
// each Details redraw (the page's `kbRender`, at most every 100 ms) and every main-thread task
// (`RunTask`): a task of 16.7 ms or more is a frame missed. An event's cost is its dispatch plus
// the redraws before the next event, in thread (CPU) time.
//
// Load: as the other lab benchmarks measure it (bench/lib/load.js): this build from its page server
// and from a static server against the base build, in alternating blocks of fresh browser contexts.
//
// Usage: node bench/kb-lab.js [BUILD_DIR] [PORT (0: any)] [BASE_BUILD_DIR]   (or $ONDREL_BASE_BUILD_DIR; optional)
// Writes bench/results/kb-lab.md and prints the same figures.
'use strict';
const path = require('path');
const { chromium } = require('@playwright/test');
const { writeReport, runMain, stats, runHeader, count } = require('./lib/report');
const { prng } = require('./lib/random');
const { startPageServer, benchTarget } = require('./lib/server');
const { CHROMIUM_PATH, QUIET_ARGS } = require('../tests/page/lib/page');
const { loadCompare, loadSection } = require('./lib/load');

const target = benchTarget();
const baseArg = process.argv[4] || process.env.ONDREL_BASE_BUILD_DIR || '';
const baseDir = baseArg ? path.resolve(baseArg) : null;
const FRAME_MS = 16.7;
const FILL = count(5000, 500);
const MEASURED = count(400, 40);
const BLOCKS = count(8, 1);
const PER_BLOCK = count(5, 2);
const KEYS = [...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'].map((c) => ['Key' + c, c.toLowerCase(), c.charCodeAt(0)])
  .concat([1, 2, 3, 4].map((d) => ['Digit' + d, String(d), 48 + d]));

const f3 = (x) => x.toFixed(3);
const f1 = (x) => x.toFixed(1);

async function keyCosts(browser) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  const session = await page.context().newCDPSession(page);
  await session.send('Performance.enable');
  await page.goto(target.url + '#keyboard');
  await page.waitForSelector('#kb g.key');
  await page.locator('#kb-details-btn').click();
  await page.selectOption('#kb-heat', 'presses');
  const rnd = prng(20260415);
  const press = (code, key, vk) =>
    ['rawKeyDown', 'keyUp'].map((type) => session.send('Input.dispatchKeyEvent', { type, code, key, windowsVirtualKeyCode: vk }));
  for (let sent = 0; sent < FILL; sent += 500) {
    await Promise.all(Array.from({ length: 250 }, () => press(...KEYS[Math.floor(rnd() * KEYS.length)])).flat());
  }
  const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  await frame();
  const presses = () =>
    page.locator('#kb-table .kb-body [role=row]').evaluateAll((trs) => trs.reduce((n, tr) => n + Number(tr.children[2].textContent), 0));
  const filled = await presses();

  // Each phase is traced on its own, after the panel is set, so opening or closing it is not measured.
  const phases = {};
  for (const phase of ['open', 'closed']) {
    if (phase === 'closed') await page.locator('#kb-details-btn').click();
    await frame();
    await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'toplevel'] });
    const m0 = await session.send('Performance.getMetrics');
    for (let i = 0; i < MEASURED / 2; i++) {
      const [code, key, vk] = KEYS[Math.floor(rnd() * KEYS.length)];
      for (const type of ['rawKeyDown', 'keyUp']) {
        await session.send('Input.dispatchKeyEvent', { type, code, key, windowsVirtualKeyCode: vk });
        await frame();
      }
    }
    const m1 = await session.send('Performance.getMetrics');
    const trace = JSON.parse((await browser.stopTracing()).toString('utf8')).traceEvents || [];
    const get = (m) => m.metrics.find((x) => x.name === 'ScriptDuration').value * 1000;
    phases[phase] = { script: (get(m1) - get(m0)) / MEASURED, ...costs(trace) };
  }
  await page.locator('#kb-details-btn').click();
  const after = await presses();
  await page.close();
  return { filled, after, phases };
}

// From one phase's trace: per key event, its dispatch plus the Details redraws before the next
// event (thread time); the redraws; and the page's main-thread tasks.
function costs(trace) {
  const dispatches = trace
    .filter((e) => e.name === 'EventDispatch' && e.ph === 'X' && /^key(down|up)$/.test(e.args?.data?.type))
    .sort((a, b) => a.ts - b.ts);
  const main = dispatches.length ? [dispatches[0].pid, dispatches[0].tid] : [0, 0];
  const onMain = (e) => e.ph === 'X' && e.pid === main[0] && e.tid === main[1];
  // The Details redraws: calls of the page's render function, from a timer.
  const redraws = trace
    .filter((e) => e.name === 'FunctionCall' && onMain(e) && e.args?.data?.functionName === 'kbRender')
    .sort((a, b) => a.ts - b.ts);
  const tasks = trace.filter((e) => e.name === 'RunTask' && onMain(e));
  const cpu = (e) => (e.tdur ?? e.dur) / 1000;
  const perEvent = dispatches.map((d, i) => {
    const end = i + 1 < dispatches.length ? dispatches[i + 1].ts : Infinity;
    return cpu(d) + redraws.filter((f) => f.ts > d.ts && f.ts < end).reduce((n, f) => n + cpu(f), 0);
  });
  // What each task of a frame or more spent its time on: the work inside it of 1 ms or more
  // (script, style, layout, paint, garbage collection all appear here when they take the time).
  const long = tasks
    .filter((t) => cpu(t) >= FRAME_MS)
    .map((t) => {
      const inside = trace.filter(
        (e) => onMain(e) && e !== t && e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur && cpu(e) >= 1 && !/RunTask/.test(e.name),
      );
      const names = [...new Set(inside.map((e) => e.name))];
      return `${f1(cpu(t))} ms (${names.length ? names.join(', ') : 'no traced work of 1 ms or more inside it'})`;
    });
  return {
    long,
    events: stats(perEvent),
    redraw: redraws.length ? stats(redraws.map(cpu)) : null,
    longCpu: tasks.filter((t) => cpu(t) >= FRAME_MS).length,
    longWall: tasks.filter((t) => t.dur / 1000 >= FRAME_MS).length,
    longestCpu: Math.max(0, ...tasks.map(cpu)),
    longestWall: Math.max(0, ...tasks.map((t) => t.dur / 1000)),
    tasks: tasks.length,
  };
}

async function main() {
  // The Details redraws are found by their name (`kbRender`), which only the unminified page keeps.
  const server = await startPageServer(target, { readable: true });
  let browser;
  try {
    browser = await chromium.launch({ executablePath: CHROMIUM_PATH, args: QUIET_ARGS });
    const k = await keyCosts(browser);
    const open = k.phases.open;
    await browser.close();
    browser = null;
    server.kill();
    const load = baseDir ? await loadCompare({ target, baseBuild: baseDir, blocks: BLOCKS, perBlock: PER_BLOCK }) : null;
    const report = [
      '# Keyboard lab: cost per key event and load time',
      '',
      ...runHeader('node bench/kb-lab.js'),
      '',
      '## Per key event, Details panel open, 5,000 events in the session',
      '',
      `The session held ${k.filled} presses (${FILL} key events) before the measured events; the table`,
      `counted ${k.after} presses after them. ${MEASURED} key events were then sent one at a time through CDP,`,
      'each awaited and followed by a frame, with the Details panel open (table and heat view by',
      'presses) and again with it closed. Thread (CPU) time in milliseconds from a trace: an event\'s',
      'dispatch plus the Details redraws that ran before the next event.',
      '',
      '| Details panel | events | median | p95 | max | ScriptDuration per event (wall) | tasks ≥ 16.7 ms, thread time (longest) | tasks ≥ 16.7 ms, wall time (longest) |',
      '|---|---|---|---|---|---|---|---|',
      ...['open', 'closed'].map((ph) => {
        const x = k.phases[ph];
        return `| ${ph} | ${x.events.n} | ${f3(x.events.median)} | ${f3(x.events.p95)} | ${f3(x.events.max)} | ${f3(x.script)} | ` +
          `${x.longCpu} of ${x.tasks} (${f1(x.longestCpu)} ms) | ${x.longWall} (${f1(x.longestWall)} ms) |`;
      }),
      '',
      ...['open', 'closed'].flatMap((ph) =>
        k.phases[ph].long.length ? [`Tasks of 16.7 ms or more, panel ${ph}: ${k.phases[ph].long.join('; ')}.`, ''] : [],
      ),
      `Details redraws (the table's changed rows and the heat view, at most ten a second): ${open.redraw.n}, median ${f3(open.redraw.median)} ms, max ${f3(open.redraw.max)} ms of script.`,
      'A main-thread task (`RunTask`) covers script, style, layout and painting; one of 16.7 ms or more is a frame',
      'missed. Wall time includes the time the renderer waited for a processor on a busy machine; thread time does not.',
      '',
      `Target: ≤ 0.5 ms median per key event with the panel open: ${open.events.median <= 0.5 ? 'met' : 'NOT met'}; ` +
        `no frame over ${FRAME_MS} ms (thread time, panel open): ${open.longCpu === 0 ? 'met' : 'NOT met'}.`,
      '',
      ...(load
        ? loadSection(load, { baseBuild: baseDir, blocks: BLOCKS, perBlock: PER_BLOCK })
        : ['## Load → interactive', '', 'No base build given (set ONDREL_BASE_BUILD_DIR): not measured.', '']),
    ].join('\n');
    writeReport('kb-lab.md', report);
  } finally {
    if (browser) await browser.close();
    server.kill();
  }
}

runMain(main);
