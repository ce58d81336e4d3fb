// Benchmark: the keyboard lab's main-thread cost per key event with the Details panel open (table
// and heat view live) and 5,000 key events already in the session; and the page's load time with
// the lab against a build of the page before it, loaded in turn under the same conditions.
//
// Per key event: the page is opened on the Keyboard view, the Details panel opened with the heat
// view on, and 5,000 key events (2,500 presses of 30 keys) sent through CDP in batches. Then 400
// more (200 presses) are sent one at a time and awaited, each followed by one frame; the same 400
// again with the panel closed. A trace over both gives each key event's dispatch (`EventDispatch`),
// the timers (the Details redraws, at most every 100 ms, among them) and every main-thread task
// (`RunTask`): a task of 16.7 ms or more is a frame missed. An event's cost is its dispatch plus
// the timers that ran before the next event, in thread (CPU) time; and everything the main thread
// did until the next event (the frames that showed it: style, layout and paint too), in thread
// and in wall time. With a base build, both builds in turn, in KEY_ROUNDS rounds.
//
// An hour of typing: the session's memory after 36,000 key events (hourOfTyping below).
//
// Load: as the other lab benchmarks measure it (bench/lib/load.js): this build from its page server
// and from a static server against the base build, in alternating blocks of fresh browser contexts.
//
// Usage: node bench/kb-lab.js [BUILD_DIR] [PORT (0: any)] [BASE_BUILD_DIR]   (or $ONDREL_BASE_BUILD_DIR; optional)
//   The base build is served on PORT + 1. ONDREL_KB_ONLY=keys leaves the load comparison out.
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
const KEY_ROUNDS = count(2, 1);
// ONDREL_KB_ONLY=keys: the key events only, without the load comparison.
const KEYS_ONLY = process.env.ONDREL_KB_ONLY === 'keys';
const KEYS = [...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'].map((c) => ['Key' + c, c.toLowerCase(), c.charCodeAt(0)])
  .concat([1, 2, 3, 4].map((d) => ['Digit' + d, String(d), 48 + d]));

// Kinds of main-thread work in a trace, by the names of their slices.
const WORK = {
  style: ['UpdateLayoutTree', 'RecalculateStyles'],
  layout: ['Layout'],
  paint: ['PrePaint', 'Paint', 'Layerize', 'UpdateLayer', 'Commit', 'CompositeLayers'],
};
const f3 = (x) => x.toFixed(3);
const pct = (n, of) => ((100 * n) / of).toFixed(2) + ' %';
const f1 = (x) => x.toFixed(1);

// The panel opened and closed, and the heat view chosen, by the page's own controls from a script:
// no pointer moves over the page, and no Playwright helper script in it.
const toggleDetails = (page) => page.evaluate(() => document.getElementById('kb-details-btn').click());

async function keyCosts(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  const session = await context.newCDPSession(page);
  await session.send('Performance.enable');
  await page.goto(url + '#keyboard');
  await page.waitForFunction(() => document.querySelector('#kb g.key'));
  await toggleDetails(page);
  await page.evaluate(() => {
    const heat = document.getElementById('kb-heat');
    heat.value = 'presses';
    heat.dispatchEvent(new Event('change', { bubbles: true }));
  });
  const rnd = prng(20260415);
  const press = (code, key, vk) =>
    ['rawKeyDown', 'keyUp'].map((type) => session.send('Input.dispatchKeyEvent', { type, code, key, windowsVirtualKeyCode: vk }));
  for (let sent = 0; sent < FILL; sent += 500) {
    await Promise.all(Array.from({ length: 250 }, () => press(...KEYS[Math.floor(rnd() * KEYS.length)])).flat());
  }
  const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  await frame();
  const presses = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('#kb-table .kb-body [role=row]')].reduce((n, tr) => n + Number(tr.children[2].textContent), 0),
    );
  const filled = await presses();

  // Each phase is traced on its own, after the panel is set, so opening or closing it is not measured.
  const phases = {};
  for (const phase of ['open', 'closed']) {
    if (phase === 'closed') await toggleDetails(page);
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
    phases[phase] = { script: [(get(m1) - get(m0)) / MEASURED], ...costs(trace) };
  }
  await toggleDetails(page);
  const after = await presses();
  await context.close();
  return { filled, after, phases };
}

// From one phase's trace: per key event, its dispatch plus the timers before the next event (thread
// time); the timers; all main-thread work until the next event; and the page's main-thread tasks.
function costs(trace) {
  const dispatches = trace
    .filter((e) => e.name === 'EventDispatch' && e.ph === 'X' && /^key(down|up)$/.test(e.args?.data?.type))
    .sort((a, b) => a.ts - b.ts);
  const main = dispatches.length ? [dispatches[0].pid, dispatches[0].tid] : [0, 0];
  const onMain = (e) => e.ph === 'X' && e.pid === main[0] && e.tid === main[1];
  // The timers: the Details redraws among them (the minified page names no function).
  const redraws = trace.filter((e) => e.name === 'TimerFire' && onMain(e)).sort((a, b) => a.ts - b.ts);
  const tasks = trace.filter((e) => e.name === 'RunTask' && onMain(e));
  const cpu = (e) => (e.tdur ?? e.dur) / 1000;
  const perEvent = dispatches.map((d, i) => {
    const end = i + 1 < dispatches.length ? dispatches[i + 1].ts : Infinity;
    return cpu(d) + redraws.filter((f) => f.ts > d.ts && f.ts < end).reduce((n, f) => n + cpu(f), 0);
  });
  // Everything the main thread did for an event until the next one: the task that dispatched it, the
  // redraws, and the frames that showed it (style, layout, paint), in thread time, and the part of
  // it each kind of work took (nested work counted once, in the innermost kind named).
  const windows = dispatches.map((d, i) => [d.ts, i + 1 < dispatches.length ? dispatches[i + 1].ts : Infinity]);
  const within = (list) => windows.map(([from, to]) => list.filter((e) => e.ts >= from && e.ts < to).reduce((n, e) => n + cpu(e), 0));
  const whole = within(tasks);
  const wallWhole = windows.map(([from, to]) => tasks.filter((e) => e.ts >= from && e.ts < to).reduce((n, e) => n + e.dur / 1000, 0));
  const kinds = {};
  for (const [kind, names] of Object.entries(WORK)) kinds[kind] = within(trace.filter((e) => onMain(e) && names.includes(e.name)));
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
    whole,
    wallWhole,
    kinds,
    perEvent,
    redraws: redraws.map(cpu),
    tasks: tasks.map((t) => ({ cpu: cpu(t), wall: t.dur / 1000 })),
  };
}

// An hour of typing, simulated quickly: HOUR_PRESSES presses (300 a minute for 60 minutes) of the
// 30 keys, each key-down 200 ms after the one before and held 90 ms, dispatched in the page as key
// events carrying those time stamps (so holds and gaps are an hour's), in chunks of HOUR_CHUNK. The
// page's memory after a full garbage collection, before and after: the JavaScript heap and the
// backing stores of its typed arrays (Runtime.getHeapUsage), which hold the session's log and the
// holds of every key. Then the Details panel is opened, which builds its table from them.
const HOUR_PRESSES = count(18000, 1800);
const HOUR_CHUNK = 1000;

async function hourOfTyping(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  try {
    const page = await context.newPage();
    const session = await context.newCDPSession(page);
    await page.goto(url + '#keyboard');
    await page.waitForFunction(() => document.querySelector('#kb g.key'));
    const usage = async () => {
      await session.send('HeapProfiler.collectGarbage');
      const u = await session.send('Runtime.getHeapUsage');
      return { heap: u.usedSize, buffers: u.backingStorageSize ?? NaN };
    };
    const before = await usage();
    const codes = KEYS.map(([code, key]) => [code, key]);
    const t0 = await page.evaluate(() => performance.now());
    const wall0 = Date.now();
    for (let from = 0; from < HOUR_PRESSES; from += HOUR_CHUNK) {
      await page.evaluate(
        ([from, n, codes, t0]) => {
          const send = (type, code, key, t) => {
            const e = new KeyboardEvent(type, { code, key, bubbles: true, cancelable: true });
            Object.defineProperty(e, 'timeStamp', { value: t });
            window.dispatchEvent(e);
          };
          for (let i = from; i < from + n; i++) {
            // A fixed walk over the keys that never presses one key twice running.
            const [code, key] = codes[(i * 7 + (i >> 5)) % codes.length];
            const t = t0 + 1000 + i * 200;
            send('keydown', code, key, t);
            send('keyup', code, key, t + 90);
          }
        },
        [from, Math.min(HOUR_CHUNK, HOUR_PRESSES - from), codes, t0],
      );
    }
    const wallS = (Date.now() - wall0) / 1000;
    const after = await usage();
    await toggleDetails(page);
    const table = await page.evaluate(() =>
      [...document.querySelectorAll('#kb-table .kb-body [role=row]')].reduce((n, tr) => n + Number(tr.children[2].textContent), 0),
    );
    const withTable = await usage();
    return { events: 2 * HOUR_PRESSES, before, after, withTable, table, wallS };
  } finally {
    await context.close();
  }
}

// Per key event, for each build in `builds` ({ name, url }), in KEY_ROUNDS alternating rounds: the
// rounds' figures of each build and phase put together.
async function keyRounds(browser, builds) {
  const got = builds.map(() => null);
  for (let round = 0; round < KEY_ROUNDS; round++) {
    for (let b = 0; b < builds.length; b++) {
      const i = (b + round) % builds.length;
      const k = await keyCosts(browser, builds[i].url);
      if (!got[i]) {
        got[i] = k;
        continue;
      }
      got[i].after = k.after;
      for (const ph of ['open', 'closed']) {
        const into = got[i].phases[ph];
        const x = k.phases[ph];
        for (const key of ['long', 'whole', 'wallWhole', 'perEvent', 'redraws', 'tasks']) into[key].push(...x[key]);
        for (const kind of Object.keys(WORK)) into.kinds[kind].push(...x.kinds[kind]);
        into.script.push(...x.script);
      }
    }
  }
  return got;
}

// The table rows of one build's two phases.
function keyRows(name, k) {
  return ['open', 'closed'].map((ph) => {
    const x = k.phases[ph];
    const w = stats(x.whole);
    const ev = stats(x.perEvent);
    const over = x.whole.filter((v) => v >= FRAME_MS).length;
    const overWall = x.wallWhole.filter((v) => v >= FRAME_MS).length;
    const kinds = Object.keys(WORK).map((kind) => f3(stats(x.kinds[kind]).median) + ' / ' + f3(stats(x.kinds[kind]).p95));
    const cpu = x.tasks.map((t) => t.cpu);
    const longCpu = cpu.filter((v) => v >= FRAME_MS).length;
    return (
      `| ${name} | ${ph} | ${w.n} | ${f3(w.median)} | ${f3(w.p95)} | ${f3(w.max)} | ${over} (${pct(over, w.n)}) | ${overWall} (${pct(overWall, w.n)}) | ${kinds.join(' | ')} | ` +
      `${f3(ev.median)} | ${f3(stats(x.script).median)} | ${longCpu} of ${cpu.length} (${f1(Math.max(0, ...cpu))} ms) |`
    );
  });
}

async function main() {
  // The Details redraws are found by their name (`kbRender`), which only the unminified page keeps.
  const server = await startPageServer(target, { readable: true });
  let baseServer = null;
  let browser;
  try {
    const builds = [{ name: 'this build', url: target.url }];
    if (baseDir) {
      const base = { buildDir: baseDir, port: target.port ? target.port + 1 : 0, url: null };
      baseServer = await startPageServer(base);
      builds.push({ name: `base (\`${baseArg}\`)`, url: base.url });
    }
    browser = await chromium.launch({ executablePath: CHROMIUM_PATH, args: QUIET_ARGS });
    const hours = [];
    for (const b of builds) hours.push(await hourOfTyping(browser, b.url));
    const got = await keyRounds(browser, builds);
    const k = got[0];
    const open = k.phases.open;
    const openWhole = stats(open.whole);
    const openOver = open.whole.filter((v) => v >= FRAME_MS).length;
    const redraw = stats(open.redraws);
    await browser.close();
    browser = null;
    server.kill();
    if (baseServer) baseServer.kill();
    baseServer = null;
    const load = baseDir && !KEYS_ONLY ? await loadCompare({ target, baseBuild: baseDir, blocks: BLOCKS, perBlock: PER_BLOCK }) : null;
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
      `presses) and again with it closed; ${KEY_ROUNDS} round${KEY_ROUNDS === 1 ? '' : 's'}, each build in turn, every round in a fresh browser`,
      'context, with the panel and the heat view set by script (no pointer over the page, no Playwright',
      'helper in it). Thread (CPU) time in milliseconds from a trace.',
      '',
      '"Whole" is everything the page\'s main thread did from the event\'s dispatch to the next event\'s:',
      'the dispatch, any Details redraw, and the frames that showed the event (style, layout, paint);',
      `an event whose whole is ${FRAME_MS} ms or more took a frame or more. "Wall" counts the same in wall time,`,
      'which on a busy machine includes the time the renderer waited for a processor. Style, layout and paint are those',
      'parts of it (median / p95). "Dispatch + timers" is the script alone: the key event\'s dispatch',
      'and the timers (the Details redraws among them) before the next event. The last column counts main-thread tasks of a frame',
      'or more.',
      '',
      `| build | Details panel | events | whole median | whole p95 | whole max | whole ≥ ${FRAME_MS} ms | wall ≥ ${FRAME_MS} ms | style | layout | paint | dispatch + timers median | ScriptDuration per event (wall) | tasks ≥ ${FRAME_MS} ms, thread time (longest) |`,
      '|---|---|---|---|---|---|---|---|---|---|---|---|---|---|',
      ...builds.flatMap((b, i) => keyRows(b.name, got[i])),
      '',
      ...builds.flatMap((b, i) =>
        ['open', 'closed'].flatMap((ph) =>
          got[i].phases[ph].long.length ? [`Tasks of ${FRAME_MS} ms or more, ${b.name}, panel ${ph}: ${got[i].phases[ph].long.join('; ')}.`, ''] : [],
        ),
      ),
      redraw.n
        ? `Timers of this build with the panel open (the Details redraws of the changed rows and the heat view, at most ten a second, among them): ${redraw.n}, median ${f3(redraw.median)} ms, max ${f3(redraw.max)} ms of thread time.`
        : 'No timer ran with the panel open.',
      'A main-thread task (`RunTask`) covers script, style, layout and painting. Wall time includes the time the',
      'renderer waited for a processor on a busy machine; thread time does not.',
      '',
      `Target: ≤ 0.5 ms median per key event with the panel open (dispatch + timers): ${stats(open.perEvent).median <= 0.5 ? 'met' : 'NOT met'}; ` +
        `no key event taking a frame (${FRAME_MS} ms) or more of main-thread time, panel open: ${openOver === 0 ? 'met' : 'NOT met'} ` +
        `(${openOver} of ${openWhole.n}, longest ${f1(openWhole.max)} ms).`,
      '',
      '## An hour of typing: the session\'s memory',
      '',
      `${HOUR_PRESSES.toLocaleString('en-US')} presses (300 a minute for an hour: ${(2 * HOUR_PRESSES).toLocaleString('en-US')} key events), dispatched in the page with their own time`,
      'stamps 200 ms apart, each key held 90 ms, over the 30 keys, on a fresh page with the Details panel closed.',
      'Memory after a full garbage collection (Runtime.getHeapUsage): the JavaScript heap, and the backing',
      'stores of typed arrays, where the session\'s log (kbLog: time stamp, kind and key of every event,',
      '13 bytes each in arrays that double as they fill) and the holds of every key live. "Table" is after',
      'opening the Details panel on it.',
      '',
      '| build | events | heap before | heap after | typed arrays before | typed arrays after | bytes per event | with the table open: heap, typed arrays | presses in the table | simulated in |',
      '|---|---|---|---|---|---|---|---|---|---|',
      ...builds.map((b, i) => {
        const h = hours[i];
        const kb = (x) => (x / 1024).toFixed(0) + ' KB';
        const per = (h.after.heap + h.after.buffers - h.before.heap - h.before.buffers) / h.events;
        return `| ${b.name} | ${h.events.toLocaleString('en-US')} | ${kb(h.before.heap)} | ${kb(h.after.heap)} | ${kb(h.before.buffers)} | ${kb(h.after.buffers)} | ${per.toFixed(1)} | ${kb(h.withTable.heap)}, ${kb(h.withTable.buffers)} | ${h.table.toLocaleString('en-US')} | ${h.wallS.toFixed(1)} s |`;
      }),
      '',
      ...(load
        ? loadSection(load, { baseBuild: baseDir, blocks: BLOCKS, perBlock: PER_BLOCK })
        : ['## Load → interactive', '', baseDir ? 'Left out (ONDREL_KB_ONLY=keys).' : 'No base build given (set ONDREL_BASE_BUILD_DIR): not measured.', '']),
    ].join('\n');
    writeReport('kb-lab.md', report);
  } finally {
    if (browser) await browser.close();
    server.kill();
    if (baseServer) baseServer.kill();
  }
}

runMain(main);
