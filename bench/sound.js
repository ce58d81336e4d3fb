// Benchmark: the Sound view's microphone meter and its clean-up, in Chromium with fake media devices.
//
// 1. Meter cost: with a live fake microphone (a 440 Hz tone, and a full-scale tone that keeps the
//    bar orange) the page runs one meter frame per animation frame. A trace over 5 s gives each
//    meter frame's `FireAnimationFrame` slice (those that ran `micLoop`; the sound lab's spectrum
//    draws in callbacks of its own beside it), thread (CPU) time and wall time; `ScriptDuration`
//    from `Performance.getMetrics` over the same span, divided by the number of frames, gives the
//    mean script time per frame. A second span as long times the meter callback inside the page.
// 2. Clean-up: 50 rounds of open the Sound view, start the microphone, play a beep, start a
//    recording, leave the view. Tracks, audio contexts, oscillators and object addresses are
//    counted through the same spy the tests use.
//
// Usage: node bench/sound.js [BUILD_DIR] [PORT]
//   BUILD_DIR defaults to $ONDREL_BUILD_DIR or ./build; PORT to one the system picks.
// Writes bench/results/sound.md and prints the same figures.
'use strict';
const { writeReport, runMain, count, stats, runHeader } = require('./lib/report');
const { startPageServer, benchTarget } = require('./lib/server');
const { framesByFunction } = require('./lib/trace');
const { audioSpy, launchWithMic, spyState } = require('../tests/page/lib/audio');

const target = benchTarget();
const ROUNDS = count(50, 2);
// How long the meter is watched per signal.
const METER_MS = count(5000, 500);
// The signals the meter is watched with; the quick run needs only one to check the code works.
const SIGNALS = count(['tone', 'full'], ['tone']);
const LISTENING = 'Listening to Fake Default Audio Input. Speak or clap and watch the bar.';

const ms = (x) => x.toFixed(3);

async function openSound(browser) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.addInitScript(audioSpy, {});
  await page.goto(target.url + '#sound');
  await page.waitForFunction(() => document.querySelector('#tab-sound[aria-selected=true]') !== null);
  return page;
}

async function startMic(page) {
  await page.click('#snd-mic');
  await page.waitForFunction((t) => document.getElementById('snd-mic-note').textContent === t, LISTENING, {
    timeout: 30_000,
  });
}

async function meterCost(mic) {
  const browser = await launchWithMic(mic);
  try {
    const page = await openSound(browser);
    const session = await page.context().newCDPSession(page);
    await session.send('Performance.enable');
    await startMic(page);
    await page.waitForTimeout(1000);
    const level = await page.evaluate(() => document.getElementById('snd-level').textContent);
    await page.evaluate(() => {
      // Counts meter frames: each reads the analyser once.
      window.__meterFrames = 0;
      const f = AnalyserNode.prototype.getFloatTimeDomainData;
      AnalyserNode.prototype.getFloatTimeDomainData = function (b) {
        window.__meterFrames += 1;
        return f.call(this, b);
      };
    });
    await browser.startTracing(page, { categories: ['devtools.timeline'] });
    const before = (await session.send('Performance.getMetrics')).metrics;
    const n0 = await page.evaluate(() => window.__meterFrames);
    await page.waitForTimeout(METER_MS);
    const n1 = await page.evaluate(() => window.__meterFrames);
    const after = (await session.send('Performance.getMetrics')).metrics;
    const trace = JSON.parse((await browser.stopTracing()).toString('utf8'));
    // Then, as long again, each meter callback timed inside the page. Not during the trace: the
    // wrapper would hide the callbacks' names from it.
    await page.evaluate(() => {
      window.__cb = [];
      const raf = window.requestAnimationFrame;
      window.requestAnimationFrame = (fn) =>
        raf.call(window, (ts) => {
          const a = performance.now();
          fn(ts);
          if (fn.name === 'micLoop') window.__cb.push(performance.now() - a);
        });
    });
    await page.waitForTimeout(METER_MS);
    const cb = await page.evaluate(() => window.__cb);
    const get = (m, n) => m.find((x) => x.name === n).value * 1000;
    const slices = framesByFunction(trace).micLoop || [];
    return {
      mic,
      level,
      frames: n1 - n0,
      callbackMean: cb.reduce((a, b) => a + b, 0) / cb.length,
      scriptPerFrame: (get(after, 'ScriptDuration') - get(before, 'ScriptDuration')) / (n1 - n0),
      cpu: stats(slices.map((e) => (e.tdur ?? e.dur) / 1000)),
      wall: stats(slices.map((e) => e.dur / 1000)),
    };
  } finally {
    await browser.close();
  }
}

async function cleanUp() {
  const browser = await launchWithMic('tone');
  try {
    const page = await openSound(browser);
    const t0 = Date.now();
    for (let i = 0; i < ROUNDS; i++) {
      if (i > 0) await page.click('#tab-sound');
      await startMic(page);
      await page.click('#snd-l');
      await page.click('#snd-rec');
      await page.click('#tab-mouse');
    }
    const perRound = (Date.now() - t0) / ROUNDS;
    // Let recorders deliver and contexts finish closing before counting.
    await page.waitForTimeout(1500);
    const st = await spyState(page);
    const live = await page.evaluate(() => {
      const A = window.__audio;
      return {
        contexts: A.contexts.map((c) => c.state),
        speakerCtx: A.contexts.filter((c) => A.nodes.some((n) => n.kind === 'osc' && A.contexts[n.ctx] === c)).length,
      };
    });
    const oscs = st.nodes.filter((n) => n.kind === 'osc');
    return {
      perRound,
      tracks: st.tracks.length,
      liveTracks: st.tracks.filter((t) => t !== 'ended').length,
      contexts: live.contexts.length,
      openContexts: live.contexts.filter((s) => s !== 'closed').length,
      speakerContexts: live.speakerCtx,
      oscillators: oscs.length,
      oscStillConnected: oscs.filter((o) => !o.calls.some((c) => c[0] === 'disconnect')).length,
      recorders: st.recorders,
      urlsCreated: st.created.length,
      urlsRevoked: st.revoked.length,
      level: await page.evaluate(() => document.getElementById('snd-level').textContent),
    };
  } finally {
    await browser.close();
  }
}

async function main() {
  // The meter's callback is found by its name (`micLoop`), which only the unminified page keeps.
  const server = await startPageServer(target, { readable: true });
  try {
    const meters = [];
    for (const mic of SIGNALS) meters.push(await meterCost(mic));
    if (process.env.BENCH_METER_ONLY) return console.log(meters);
    const c = await cleanUp();
    const lines = [
      '# Sound view: microphone meter cost and clean-up',
      '',
      ...runHeader('node bench/sound.js'),
      '',
      '## Meter frame',
      '',
      `A live fake microphone for ${METER_MS / 1000} s per signal. "script/frame" is the page's \`ScriptDuration\``,
      'over the span divided by the meter frames counted in it; CPU and wall are the trace\'s',
      '`FireAnimationFrame` slices that ran the meter (`micLoop`; the sound lab\'s spectrum runs in',
      'callbacks of its own, which script/frame includes). "callback mean" times the meter callback',
      'itself, in a second span as long, with the page clock (100 µs steps with jitter, so only the',
      'mean over many frames means anything). A frame lasts 16.7 ms at 60 Hz; the meter\'s share of it',
      'is what these figures show. Times in milliseconds.',
      '',
      '| signal | level line | frames | script/frame | callback mean | CPU median | CPU p95 | CPU p99 | CPU max | wall median | wall max |',
      '|---|---|---|---|---|---|---|---|---|---|---|',
      ...meters.map(
        (m) =>
          `| ${m.mic} | ${m.level} | ${m.frames} | ${ms(m.scriptPerFrame)} | ${ms(m.callbackMean)} | ${ms(m.cpu.median)} | ${ms(m.cpu.p95)} | ` +
          `${ms(m.cpu.p99)} | ${ms(m.cpu.max)} | ${ms(m.wall.median)} | ${ms(m.wall.max)} |`,
      ),
      '',
      '## Leaving the view',
      '',
      `${ROUNDS} rounds of: open the Sound view, start the microphone, play the left beep, start a`,
      'recording, switch to the Mouse view. Counted 1.5 s after the last round.',
      '',
      '| what | count |',
      '|---|---|',
      `| microphone tracks opened | ${c.tracks} |`,
      `| tracks still live | ${c.liveTracks} |`,
      `| audio contexts made | ${c.contexts} (${c.speakerContexts} for the speakers, kept by design) |`,
      `| contexts not closed | ${c.openContexts} |`,
      `| oscillators made | ${c.oscillators} |`,
      `| oscillators still connected | ${c.oscStillConnected} |`,
      `| recorders made | ${c.recorders} |`,
      `| recording addresses made / released | ${c.urlsCreated} / ${c.urlsRevoked} |`,
      '',
      `Mean time per round (driving the page through Playwright): ${c.perRound.toFixed(0)} ms.`,
      `Level line after the last round: "${c.level}".`,
      '',
    ];
    const text = lines.join('\n');
    writeReport('sound.md', text);
  } finally {
    server.kill();
  }
}

runMain(main);
