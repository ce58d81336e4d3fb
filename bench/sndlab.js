// Benchmark: the sound lab in Chromium with fake media devices.
//
// 1. Spectrum frame: a live fake microphone (a 220 Hz voice-like sound over pink noise) with the
//    spectrum drawing, 5 s traced. Every animation-frame callback is a `FireAnimationFrame` slice
//    in the trace; the `FunctionCall` inside it names the function it ran: the spectrum's
//    (`labSpecFrame`: one 2,048-point FFT read, the curve, the peak) or, beside it, the level meter's
//    (`micLoop`). Per slice: thread (CPU) time and wall time.
// 2. Long use: 50 cycles of start the microphone, turn the monitor on (0.2 s delay), let the
//    spectrum draw, play a lab tone, stop the microphone (every tenth cycle by leaving the view
//    instead). After cycles 10, 30 and 50 the garbage collector runs twice and the page's JS heap,
//    DOM nodes and listeners are read (CDP `Performance.getMetrics`), with live tracks and open
//    contexts counted by an init script and the lab's sources still running and nodes still
//    connected counted by the tests' graph recorder.
// 3. Load: the page's load → interactive (`domInteractive` of the navigation entry, each load in
//    a fresh context) for the branch's build and a build of `main`, 8 blocks of 5 loads each, in
//    turn.
//
// Usage: node bench/sndlab.js [BUILD_DIR] [PORT] [MAIN_BUILD_DIR]
//   BUILD_DIR defaults to $ONDREL_BUILD_DIR or ./build; PORT to one the system picks;
//   MAIN_BUILD_DIR (a build of the commit to compare with) to $ONDREL_BASE_BUILD_DIR; without it
//   the load comparison is left out.
// Writes bench/results/sndlab.md and prints the same figures.
'use strict';
const { writeReport, runMain, stats, runHeader, count } = require('./lib/report');
const { startPageServer, benchTarget } = require('./lib/server');
const { framesByFunction } = require('./lib/trace');
const { loadCompare, loadSection } = require('./lib/load');
const { labFixture, graphSpy } = require('../tests/page/lib/sndlab');
const { launchWithMic } = require('../tests/page/lib/audio');
const { countLive } = require('../tests/page/lib/robust');

const target = benchTarget();
const baseBuild = process.argv[4] || process.env.ONDREL_BASE_BUILD_DIR || '';
const CYCLES = count(50, 2);
// The cycles after which the page is measured.
const MARKS = count([10, 30, 50], [1, 2]);
const SPECTRUM_MS = count(5000, 500);
// Load comparison: blocks of loads of each build in turn.
const BLOCKS = count(8, 1);
const PER_BLOCK = count(5, 2);
const LISTENING = 'Listening to Fake Default Audio Input. Speak or clap and watch the bar.';

const ms = (x) => x.toFixed(3);

async function openSound(browser, init) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  for (const f of init) await page.addInitScript(f);
  await page.goto(target.url + '#sound');
  await page.waitForSelector('#tab-sound[aria-selected=true]');
  return page;
}

async function startMic(page) {
  await page.click('#snd-mic');
  await page.waitForFunction((t) => document.getElementById('snd-mic-note').textContent === t, LISTENING, {
    timeout: 30_000,
  });
}

async function spectrumCost() {
  const browser = await launchWithMic(labFixture('voice').file);
  try {
    const page = await openSound(browser, []);
    await startMic(page);
    await page.waitForFunction(() => /^Dominant frequency \d/.test((document.getElementById('snd-peak-hz') || {}).textContent));
    await page.waitForTimeout(1000);
    const peak = await page.evaluate(() => document.getElementById('snd-peak-hz').textContent);
    await browser.startTracing(page, { categories: ['devtools.timeline'] });
    await page.waitForTimeout(SPECTRUM_MS);
    const trace = JSON.parse((await browser.stopTracing()).toString('utf8'));
    const byFn = framesByFunction(trace);
    const rows = Object.entries(byFn).map(([fn, slices]) => ({
      fn,
      cpu: stats(slices.map((e) => (e.tdur ?? e.dur) / 1000)),
      wall: stats(slices.map((e) => e.dur / 1000)),
    }));
    return { peak, rows };
  } finally {
    await browser.close();
  }
}

async function longUse() {
  const browser = await launchWithMic(labFixture('voice').file);
  try {
    const page = await openSound(browser, [countLive, graphSpy]);
    const session = await page.context().newCDPSession(page);
    await session.send('Performance.enable');
    await page.click('#snd-lab-out summary');
    await page.waitForSelector('#snd-tone-1000');
    const checkpoints = [];
    async function checkpoint(cycle) {
      const live = await page.evaluate(() => {
        const G = window.__graph;
        const nodes = G.nodes.filter(Boolean);
        const open = (n) => G.contexts[n.ctx] && G.contexts[n.ctx].state !== 'closed';
        const out = {
          tracks: window.__live.tracks(),
          contexts: window.__live.contexts(),
          running: nodes.filter((n) => n.started && !n.ended).length,
          // Not counted: the speaker test's master gain, kept with its context by design.
          connected: nodes.filter(
            (n) => open(n) && !n.disconnected && !G.edges.some((e) => e[0] === n.id && String(e[1]).startsWith('destination')),
          ).length,
        };
        G.prune();
        return out;
      });
      await session.send('HeapProfiler.collectGarbage');
      await session.send('HeapProfiler.collectGarbage');
      const { metrics } = await session.send('Performance.getMetrics');
      const m = (n) => metrics.find((x) => x.name === n).value;
      checkpoints.push({ cycle, heap: m('JSHeapUsedSize'), nodes: m('Nodes'), listeners: m('JSEventListeners'), ...live });
    }
    const t0 = Date.now();
    for (let i = 1; i <= CYCLES; i++) {
      await startMic(page);
      await page.selectOption('#snd-monitor', '0.2');
      const f0 = await page.evaluate(() => window.__graph.frames);
      await page.waitForFunction((f) => window.__graph.frames >= f + 10, f0);
      await page.click('#snd-tone-1000');
      if (i % 10 === 0) {
        await page.click('#tab-mouse');
        await page.click('#tab-sound');
      } else {
        await page.click('#snd-mic');
        await page.click('#snd-stop');
      }
      // Sources fade for 15 ms and then end on the audio clock.
      await page.waitForFunction(() => window.__graph.nodes.every((n) => !n || !n.started || n.ended));
      if (MARKS.includes(i)) await checkpoint(i);
    }
    return { perCycle: (Date.now() - t0) / CYCLES, checkpoints };
  } finally {
    await browser.close();
  }
}

async function main() {
  const load = baseBuild ? await loadCompare({ target, baseBuild, blocks: BLOCKS, perBlock: PER_BLOCK }) : null;
  if (process.env.BENCH_LOAD_ONLY) return console.log(JSON.stringify(load, null, 1));
  const server = await startPageServer(target);
  let spec;
  let long;
  try {
    spec = await spectrumCost();
    long = await longUse();
  } finally {
    server.kill();
  }
  const cp = long.checkpoints;
  const flat = (k, slack = 0) => cp.every((c) => Math.abs(c[k] - cp[0][k]) <= slack);
  const lines = [
    '# Sound lab: spectrum cost, long use and load',
    '',
    ...runHeader('node bench/sndlab.js'),
    '',
    '## Spectrum frame',
    '',
    `A live fake microphone (a 220 Hz voice-like sound over pink noise) for ${SPECTRUM_MS / 1000} s with the spectrum`,
    'drawing; each animation-frame callback is one `FireAnimationFrame` slice of the trace, named by the',
    'function it ran. `labSpecFrame` reads the 2,048-point FFT (Blackman window, in the browser),',
    'draws the log-frequency curve and finds the peak; `micLoop` is the level meter beside it.',
    `The peak line read "${spec.peak}". Times in milliseconds.`,
    '',
    '| callback | frames | CPU median | CPU p95 | CPU max | wall median | wall max |',
    '|---|---|---|---|---|---|---|',
    ...spec.rows.map(
      (r) =>
        `| \`${r.fn}\` | ${r.cpu.n} | ${ms(r.cpu.median)} | ${ms(r.cpu.p95)} | ${ms(r.cpu.max)} | ${ms(r.wall.median)} | ${ms(r.wall.max)} |`,
    ),
    '',
    '## Long use',
    '',
    `${CYCLES} cycles of: start the microphone, monitor on (0.2 s), 10 spectrum frames, a 1,000 Hz`,
    'lab tone, then stop the microphone and the tone (every tenth cycle: leave the view instead),',
    'waiting for every source to end. Read after two garbage collections; the graph recorder lets go',
    'of its records of finished nodes and closed contexts first, so the heap is the page\'s own.',
    '',
    '| after cycle | JS heap (bytes) | DOM nodes | listeners | live tracks | open contexts | sources running | lab nodes connected |',
    '|---|---|---|---|---|---|---|---|',
    ...cp.map(
      (c) =>
        `| ${c.cycle} | ${c.heap} | ${c.nodes} | ${c.listeners} | ${c.tracks} | ${c.contexts} | ${c.running} | ${c.connected} |`,
    ),
    '',
    `After the last cycle: ${cp.at(-1).tracks} live tracks, ${cp.at(-1).running} sources running, ${cp.at(-1).connected} lab nodes connected.`,
    `Heap change from cycle ${cp[0].cycle} to ${cp.at(-1).cycle}: ${cp.at(-1).heap - cp[0].heap} bytes. Flat (heap within 256 KB, the rest`,
    `unchanged): heap ${flat('heap', 256 * 1024) ? 'yes' : 'no'}, nodes ${flat('nodes') ? 'yes' : 'no'}, listeners ${flat('listeners') ? 'yes' : 'no'}.`,
    'Open contexts count the speaker context, which is kept by design; "lab nodes connected" counts',
    'the nodes on contexts not closed that are still connected, but for the speaker master gain.',
    `Mean time per cycle (driving the page through Playwright): ${long.perCycle.toFixed(0)} ms.`,
    '',
  ];
  if (load) lines.push(...loadSection(load, { baseBuild, blocks: BLOCKS, perBlock: PER_BLOCK }));
  writeReport('sndlab.md', lines.join('\n'));
}

runMain(main);
