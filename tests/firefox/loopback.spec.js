// Speaker to microphone in Firefox, through PulseAudio instead of a sound card: the browser plays
// into a null sink and records from a monitor. Without anything between them, or with PulseAudio's
// module-loopback holding 100 ms between the null sink and a second one whose monitor it records,
// in alternating runs: the round trips must differ by 100 ± 5 ms.
'use strict';
const { execFileSync } = require('child_process');
const { test, expect } = require('@playwright/test');
const { launchFirefox, newPage, startPulse } = require('./lib/firefox');

test.describe.configure({ timeout: 300_000 });
// Opt-in (ONDREL_PULSE_LOOPBACK=1): on the machines this was written on, Firefox's recording from a
// null sink's monitor now and then drops or repeats a block within a run, and twice a page stopped
// answering the test for minutes; a lane that fails for that would say nothing about the page.
test.skip(!process.env.ONDREL_PULSE_LOOPBACK, 'set ONDREL_PULSE_LOOPBACK=1 to run the PulseAudio loopback measurement');

// The page's lazy features' exports as they start, so the test can read the latest analysis.
function keepLazy() {
  window.__lazy = {};
  document.addEventListener('lazy-feature', (e) => {
    const d = e.detail;
    const start = d.start;
    d.start = (m) => (window.__lazy[d.name] = start(m));
  });
}

let pulse = null;
let browser = null;
let pactl = null;
test.beforeAll(async () => {
  pulse = await startPulse();
  const env = { ...process.env, ...pulse.env };
  pactl = (...args) => execFileSync('pactl', args, { env }).toString().trim();
  pactl('load-module', 'module-null-sink', 'sink_name=rec');
  pactl('set-default-sink', 'nullsink');
  // The real PulseAudio sources, not Firefox's fake microphone.
  browser = await launchFirefox({ env: pulse.env, prefs: { 'media.navigator.streams.fake': false } });
});
test.afterAll(async () => {
  if (browser) await browser.close();
  if (pulse) pulse.stop();
});

// One measurement in a fresh page (a fresh audio context and recording stream, as a visitor's
// would be); returns the page's analysis. Polled by timer: a page in a background tab may get no
// animation frames.
async function measureOnce() {
  const page = await newPage(browser);
  try {
    await page.addInitScript(keepLazy);
    await page.goto('/#sound');
    await page.click('#snd-loop > summary');
    await page.click('#snd-loop-ok');
    await page.click('#snd-loop-run');
    let status = '';
    const end = Date.now() + 60_000;
    while (!/^Measured\.$|could not|^No /.test(status)) {
      if (Date.now() > end) throw new Error('the measurement did not end within 60 s: ' + status);
      await new Promise((r) => setTimeout(r, 250));
      status = await page.$eval('#snd-loop-status', (e) => e.textContent);
    }
    return {
      a: await page.evaluate(() => window.__lazy.loopback.loopResult()),
      errors: page.errors,
      latency: await page.$eval('#snd-loop-latency', (e) => e.textContent),
    };
  } finally {
    await page.close();
  }
}

// A set-up's round trip: a run whose chirps do not agree (PulseAudio's null sinks and Firefox's
// input now and then drop or repeat a block of samples, moving later chirps by a millisecond or
// two) is measured again, up to four times.
async function roundTrip(setup) {
  const tries = [];
  for (let i = 0; i < 4; i++) {
    let mod = null;
    if (setup === 'loop') {
      mod = pactl('load-module', 'module-loopback', 'source=nullsink.monitor', 'sink=rec', 'latency_msec=100');
      // The module reaches its latency within a few seconds of starting.
      await new Promise((r) => setTimeout(r, 5000));
    }
    pactl('set-default-source', setup === 'loop' ? 'rec.monitor' : 'nullsink.monitor');
    const r = await measureOnce().finally(() => mod && pactl('unload-module', mod));
    expect(r.errors).toEqual([]);
    tries.push(r.latency);
    if (r.a.latency.ok) return { ms: r.a.latency.median, tries };
  }
  throw new Error(setup + ': no round trip in four runs: ' + tries.join(' / '));
}

test('module-loopback latency_msec=100 between speaker and microphone adds 100 ± 5 ms to the round trip', async () => {
  // A first run warms PulseAudio and Firefox's audio up; then the two set-ups take turns.
  await roundTrip('direct');
  const pairs = [];
  for (let i = 0; i < 2; i++) {
    const direct = await roundTrip('direct');
    const loop = await roundTrip('loop');
    pairs.push({ direct, loop, diff: loop.ms - direct.ms });
  }
  console.log(JSON.stringify(pairs));
  for (const p of pairs) expect(Math.abs(p.diff - 100), JSON.stringify(pairs)).toBeLessThanOrEqual(5);
});
