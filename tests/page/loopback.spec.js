// Speaker to microphone: the loopback's arithmetic on OfflineAudioContext renders with a known delay
// and known filters; the response of a sweep filtered by sox, fed to Chromium as its fake
// microphone; the channel verdicts from sox-made stereo fixtures; the words for a microphone that
// hears nothing; and the headphone quiz. Chromium's fake microphone loops its file from an arbitrary
// point, so everything but the round trip is found in the capture by correlation.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { expect } = require('@playwright/test');
const { test, soundPage, spyState } = require('./lib/audio');

test.describe.configure({ timeout: 120_000 });

const RATE = 48000;
let dir = null;
function tempFile(name) {
  if (!dir) {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-loopback-'));
    process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  }
  return path.join(dir, name);
}

// A 16-bit WAV of float channels.
function writeWav(file, chans) {
  const n = chans[0].length;
  const k = chans.length;
  const b = Buffer.alloc(44 + n * k * 2);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + n * k * 2, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(k, 22);
  b.writeUInt32LE(RATE, 24);
  b.writeUInt32LE(RATE * k * 2, 28);
  b.writeUInt16LE(k * 2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(n * k * 2, 40);
  for (let i = 0; i < n; i++) {
    for (let c = 0; c < k; c++) b.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(chans[c][i] * 32767))), 44 + (i * k + c) * 2);
  }
  fs.writeFileSync(file, b);
}

// Records the lazy features' exports as they start (window.__lazy), so a test can run the page's
// own programme and analysis.
function keepLazy() {
  window.__lazy = {};
  document.addEventListener('lazy-feature', (e) => {
    const d = e.detail;
    const start = d.start;
    d.start = (m) => (window.__lazy[d.name] = start(m));
  });
}

async function openLoopback(browser, opts = {}) {
  const s = await soundPage(browser, opts);
  await s.page.addInitScript(keepLazy);
  await s.page.reload();
  await s.page.waitForFunction(() => document.querySelector('#tab-sound[aria-selected=true]') !== null);
  await s.page.click('#snd-loop > summary');
  await expect(s.page.locator('#snd-loop-run')).toBeVisible();
  return s;
}

// The programme's parts at 48 kHz, as the page makes them.
async function programmeParts(page) {
  return page.evaluate(() => {
    const p = window.__lazy.loopback.programme(48000);
    const side = (s) => ({ at: s.at, length: s.template.length });
    return { left: [...p.left], right: [...p.right], sweepAt: p.sweepAt, sweepLength: p.sweep.length, sides: p.sides.map(side) };
  });
}

// Ticks the consent, measures, and waits for the result.
async function measure(page) {
  await expect(page.locator('#snd-loop-run')).toBeDisabled();
  await page.check('#snd-loop-ok');
  await page.click('#snd-loop-run');
  await expect(page.locator('#snd-loop-status')).toHaveText('Measured.', { timeout: 40_000 });
}

async function responseCsv(page) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#snd-loop-csv-response')]);
  expect(download.suggestedFilename()).toBe('ondrel-response.csv');
  const text = fs.readFileSync(await download.path(), 'utf8');
  return text
    .trim()
    .split('\n')
    .slice(1)
    .map((l) => l.split(',').map(Number));
}

// |H| in dB of an RBJ biquad (sox's highpass and bass effects are these) at f.
function biquadDb([b0, b1, b2, a0, a1, a2], f) {
  const w = (2 * Math.PI * f) / RATE;
  const re = (c0, c1, c2) => c0 + c1 * Math.cos(w) + c2 * Math.cos(2 * w);
  const im = (c0, c1, c2) => -c1 * Math.sin(w) - c2 * Math.sin(2 * w);
  const num = Math.hypot(re(b0, b1, b2), im(b0, b1, b2));
  const den = Math.hypot(re(a0, a1, a2), im(a0, a1, a2));
  return 20 * Math.log10(num / den);
}
function highpass(f0, q) {
  const w = (2 * Math.PI * f0) / RATE;
  const al = Math.sin(w) / (2 * q);
  const c = Math.cos(w);
  return [(1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + al, -2 * c, 1 - al];
}
function lowShelf(f0, gainDb, slope) {
  const A = 10 ** (gainDb / 40);
  const w = (2 * Math.PI * f0) / RATE;
  const c = Math.cos(w);
  const al = (Math.sin(w) / 2) * Math.sqrt((A + 1 / A) * (1 / slope - 1) + 2);
  const s = 2 * Math.sqrt(A) * al;
  return [
    A * (A + 1 - (A - 1) * c + s),
    2 * A * (A - 1 - (A + 1) * c),
    A * (A + 1 - (A - 1) * c - s),
    A + 1 + (A - 1) * c + s,
    -2 * (A - 1 + (A + 1) * c),
    A + 1 + (A - 1) * c - s,
  ];
}

test('the arithmetic finds a known delay, a known filter and a known harmonic in OfflineAudioContext renders', async ({ micBrowser }) => {
  const { page, context } = await openLoopback(await micBrowser(null));
  // Each case renders the programme through a node into an OfflineAudioContext, starting `delay`
  // frames late, and analyses the render as a capture that began at frame 0.
  const run = (c) =>
    page.evaluate(async ({ kind, delay }) => {
      const L = window.__lazy.loopback;
      const p = L.programme(48000);
      const off = new OfflineAudioContext(2, p.length + delay + 48000, 48000);
      const buf = off.createBuffer(2, p.length, 48000);
      buf.copyToChannel(p.left, 0);
      buf.copyToChannel(p.right, 1);
      const src = off.createBufferSource();
      src.buffer = buf;
      let node = null;
      if (kind === 'highpass') {
        node = off.createBiquadFilter();
        node.type = 'highpass';
        node.frequency.value = 1000;
        node.Q.value = 0;
      } else if (kind === 'shelf') {
        node = off.createBiquadFilter();
        node.type = 'lowshelf';
        node.frequency.value = 300;
        node.gain.value = 6;
      } else if (kind === 'square') {
        node = off.createWaveShaper();
        // y = x + 0.2·x² over -1 … 1: the sweep at 0.5 gives a 2nd harmonic of 0.025, -26 dB.
        const curve = new Float32Array(4097);
        for (let i = 0; i < curve.length; i++) {
          const x = (i / (curve.length - 1)) * 2 - 1;
          curve[i] = x + 0.2 * x * x;
        }
        node.curve = curve;
      }
      if (node) {
        src.connect(node);
        node.connect(off.destination);
      } else src.connect(off.destination);
      src.start(delay / 48000);
      const out = await off.startRendering();
      const a = L.analyseCapture(p, [out.getChannelData(0), out.getChannelData(1)], { capFrom: 0, startFrame: 0 });
      // The browser's own magnitude for the filter, at the bands' centres, relative to 1 kHz.
      let expected = null;
      if (node && node.getFrequencyResponse) {
        const hz = new Float32Array([1000, ...a.response.bands.map((b) => b.hz)]);
        const mag = new Float32Array(hz.length);
        node.getFrequencyResponse(hz, mag, new Float32Array(hz.length));
        expected = [...mag.slice(1)].map((m) => 20 * Math.log10(m / mag[0]));
      }
      return { latency: a.latency, bands: a.response.bands, expected, sides: a.sidesVerdict };
    }, c);
  // The largest departure from `want` between lo and hi Hz, where the filter passes more than
  // -30 dB of its 1 kHz level (below that, the window the response is cut with leaks up to 1.2 dB).
  const worst = (bands, want, lo, hi) =>
    Math.max(...bands.map((b, i) => (b.hz >= lo && b.hz <= hi && want(b, i) > -30 ? Math.abs(b.db - want(b, i)) : 0)));

  await test.step('the round trip is given only when 10 of 12 chirps are heard and agree within 1 ms', async () => {
    const verdicts = await page.evaluate(() => {
      const { latencyVerdict } = window.__lazy.loopback.loopMath;
      const chirps = (list) => list.map(([ms, score]) => ({ ms, score }));
      const even = Array.from({ length: 12 }, () => [50, 1]);
      return {
        all: latencyVerdict(chirps(even)),
        twoOff: latencyVerdict(chirps([...even.slice(0, 10), [51.5, 1], [48, 1]])),
        threeOff: latencyVerdict(chirps([...even.slice(0, 9), [51.01, 1], [51.5, 1], [48, 1]])),
        edge: latencyVerdict(chirps([...even.slice(0, 10), [51, 1], [49, 1]])),
        threeFaint: latencyVerdict(chirps([...even.slice(0, 9), [50, 0.29], [50, 0.1], [50, 0]])),
        twoFaint: latencyVerdict(chirps([...even.slice(0, 10), [50, 0.29], [50, 0.3]])),
      };
    });
    expect(verdicts.all).toMatchObject({ ok: true, median: 50, agree: 12, lo: 50, hi: 50 });
    expect(verdicts.twoOff).toMatchObject({ ok: true, median: 50, agree: 10 });
    expect(verdicts.threeOff).toMatchObject({ ok: false, why: 'spread' });
    expect(verdicts.edge).toMatchObject({ ok: true, agree: 12, lo: 49, hi: 51 });
    expect(verdicts.threeFaint).toMatchObject({ ok: false, why: 'few', heard: 9 });
    expect(verdicts.twoFaint).toMatchObject({ ok: true, heard: 11 });
  });
  await test.step('channel and side verdicts at their thresholds', async () => {
    const v = await page.evaluate(() => {
      const { channelVerdicts, sidesVerdict } = window.__lazy.loopback.loopMath;
      // Seeded noise, so the case is the same every run.
      let seed = 7;
      const rnd = () => ((seed = (seed * 16807) % 2147483647) / 2147483647) * 2 - 1;
      const a = Float32Array.from({ length: 48000 }, () => 0.1 * rnd());
      const hiss = (db) => Float32Array.from(a, (x) => x + 0.1 * 10 ** (db / 20) * rnd());
      const pair = (b) => channelVerdicts([a, b]).same.length === 1;
      return {
        same: pair(Float32Array.from(a)),
        // Independent hiss 35 dB under the signal: correlation 0.9998, still one signal.
        hiss35: pair(hiss(-35)),
        // 25 dB under: correlation 0.998, two signals.
        hiss25: pair(hiss(-25)),
        // The same signal 0.2 dB apart: two channels of their own gain.
        louder: pair(Float32Array.from(a, (x) => x * 10 ** (0.2 / 20))),
        dead: channelVerdicts([a, Float32Array.from(a, (x) => x * 0.005)]).dead,
        sides: [
          sidesVerdict([-20, -23], [-23, -20]),
          sidesVerdict([-20, -22.9], [-23, -20]),
          sidesVerdict([-20, -40], [-30, -30]),
          sidesVerdict([-23, -20], [-20, -23]),
          sidesVerdict([-23, -20], [-20, -20]),
        ],
      };
    });
    expect(v).toEqual({
      same: true,
      hiss35: true,
      hiss25: false,
      louder: false,
      dead: [false, true],
      sides: ['in order', 'unclear', 'unclear', 'swapped', 'unclear'],
    });
  });
  await test.step('a delay of 5,923 frames reads 123.40 ms, and a wire reads flat from 20 Hz to 20 kHz', async () => {
    const r = await run({ kind: 'wire', delay: 5923 });
    expect(r.latency.ok).toBe(true);
    expect(r.latency.heard).toBe(12);
    expect(Math.abs(r.latency.median - (5923 / 48000) * 1000)).toBeLessThan(0.01);
    expect(worst(r.bands, () => 0, 20, 20000)).toBeLessThan(0.05);
    expect(r.sides).toBe('in order');
  });
  await test.step('a 1 kHz high-pass reads as the browser says it filters, within 0.5 dB down to -30 dB', async () => {
    const r = await run({ kind: 'highpass', delay: 100 });
    // The filter's own group delay moves the chirps a little.
    expect(Math.abs(r.latency.median - (100 / 48000) * 1000)).toBeLessThan(0.1);
    expect(worst(r.bands, (b, i) => r.expected[i], 20, 20000)).toBeLessThan(0.5);
  });
  await test.step('a 6 dB low shelf at 300 Hz reads within 0.5 dB everywhere', async () => {
    const r = await run({ kind: 'shelf', delay: 48000 });
    expect(Math.abs(r.latency.median - 1000)).toBeLessThan(0.1);
    expect(worst(r.bands, (b, i) => r.expected[i], 20, 20000)).toBeLessThan(0.5);
    expect(r.bands[0].db).toBeGreaterThan(5.5);
  });
  await test.step('a squaring term of known size reads as a 2nd harmonic of -26 dB, and no 3rd', async () => {
    const r = await run({ kind: 'square', delay: 0 });
    for (const b of r.bands.filter((x) => x.hz >= 100 && x.hz <= 5000)) {
      expect(Math.abs(b.h2 + 26.02), b.hz.toFixed(0) + ' Hz: ' + b.h2.toFixed(2)).toBeLessThan(0.5);
      expect(b.h3).toBeLessThan(-60);
    }
  });
  await context.close();
});

// A sweep file filtered by sox, looped by Chromium's fake microphone, read back through the
// response download and compared with the filter's own formula over its band: where it passes
// more than -30 dB of its 1 kHz level.
const FILTERS = [
  { name: 'high-pass 1 kHz', effects: ['highpass', '1000'], coeffs: highpass(1000, Math.SQRT1_2) },
  { name: '6 dB low shelf', effects: ['bass', '+6', '200'], coeffs: lowShelf(200, 6, 0.5) },
];

test('a sweep filtered by sox reads as the filter within 0.5 dB, found wherever the fake microphone starts it', async ({ micBrowser }) => {
  const probe = await openLoopback(await micBrowser(null));
  const parts = await programmeParts(probe.page);
  await probe.context.close();
  const sweep = parts.left.slice(parts.sweepAt, parts.sweepAt + parts.sweepLength).map((v) => v / 2);
  const plain = tempFile('sweep.wav');
  // The sweep at a quarter of full scale (room for the shelf's 6 dB), then a second of silence.
  writeWav(plain, [[...sweep, ...new Array(RATE).fill(0)]]);
  for (const f of FILTERS) {
    await test.step(f.name, async () => {
      const file = tempFile(f.effects.join('-') + '.wav');
      execFileSync('sox', ['-D', plain, file, ...f.effects]);
      const { page, context } = await openLoopback(await micBrowser(file));
      await measure(page);
      // Chromium's fake microphone does not hear the page's chirps: no round trip is made up.
      await expect(page.locator('#snd-loop-latency')).toHaveText(/^The microphone did not hear the speaker/);
      const rows = await responseCsv(page);
      const ref = biquadDb(f.coeffs, 1000);
      let worst = { off: 0 };
      for (const [hz, db] of rows) {
        const want = biquadDb(f.coeffs, hz) - ref;
        if (want < -30) continue;
        const off = Math.abs(db - want);
        if (off > worst.off) worst = { off, hz, db };
      }
      expect(worst.off, 'largest departure from the filter, dB: ' + JSON.stringify(worst)).toBeLessThan(0.5);
      await expect(page.locator('#snd-loop-plot')).toBeVisible();
      await context.close();
    });
  }
});

// The side bursts as a stereo file, changed by sox as a faulty microphone would change them.
const CHANNEL_CASES = [
  { name: 'in order', remix: ['remix', '1', '2'], channels: /left -\d+\.\d dBFS, right -\d+\.\d dBFS\. Every channel carries a signal of its own\.$/, sides: /^Left and right are in order/ },
  { name: 'right silent', remix: ['remix', '1', '0'], channels: /right silent\. Dead: right\.$/, sides: /^Left and right were not checked/ },
  { name: 'identical', remix: ['remix', '1,2', '1,2'], channels: /carry the same signal: one capsule sent twice, not stereo\.$/, sides: /^Left and right cannot be told apart/ },
  { name: 'swapped', remix: ['remix', '2', '1'], channels: /Every channel carries a signal of its own\.$/, sides: /^Left and right are swapped/ },
];

test('stereo fixtures with one channel silent, both the same and the sides swapped get their verdicts', async ({ micBrowser }) => {
  const probe = await openLoopback(await micBrowser(null));
  const parts = await programmeParts(probe.page);
  await probe.context.close();
  const from = parts.sides[0].at - RATE / 5;
  const to = parts.sides[1].at + parts.sides[1].length + RATE / 5;
  const stereo = tempFile('sides.wav');
  writeWav(stereo, [parts.left.slice(from, to), parts.right.slice(from, to)]);
  for (const c of CHANNEL_CASES) {
    await test.step(c.name, async () => {
      const file = tempFile('sides-' + c.name.replace(/ /g, '-') + '.wav');
      execFileSync('sox', ['-D', stereo, file, ...c.remix]);
      const { page, context } = await openLoopback(await micBrowser(file));
      await measure(page);
      await expect(page.locator('#snd-loop-channels')).toHaveText(/^The microphone sends 2 channels: /);
      await expect(page.locator('#snd-loop-channels')).toHaveText(c.channels);
      await expect(page.locator('#snd-loop-sides')).toHaveText(c.sides);
      await context.close();
    });
  }
});

// Runs in the page before its script: the microphone becomes the page's own output, looped back
// inside its audio context through a delay of `delay` seconds and a 140 Hz high-pass, so the round
// trip is known to the sample and the whole path (capture clock, schedule, analysis) is the page's.
function virtualRoom(delaySecs) {
  const connect = AudioNode.prototype.connect;
  let master = null;
  AudioNode.prototype.connect = function (to, ...a) {
    if (to instanceof AudioDestinationNode && this instanceof GainNode) master = this;
    return connect.call(this, to, ...a);
  };
  AudioContext.prototype.createMediaStreamSource = function () {
    const delay = this.createDelay(1);
    delay.delayTime.value = delaySecs;
    delay.channelCountMode = 'explicit';
    delay.channelCount = 2;
    const hp = this.createBiquadFilter();
    hp.type = 'highpass';
    hp.frequency.value = 140;
    // A silent source keeps the chain running before the page plays, as a microphone's would.
    const keep = this.createConstantSource();
    keep.offset.value = 0;
    keep.start();
    connect.call(keep, delay);
    connect.call(master, delay);
    connect.call(delay, hp);
    return hp;
  };
}

test('through a virtual room of known delay the page reads its round trip, and the downloads hold what it shows', async ({ micBrowser }) => {
  const { page, context, errors } = await soundPage(await micBrowser(null));
  await page.addInitScript(virtualRoom, 0.0234);
  await page.reload();
  await page.click('#snd-loop > summary');
  await measure(page);
  await expect(page.locator('#snd-loop-latency')).toHaveText('Round trip 23.4 ms (median of 12 chirps that agree, spread 0.0 ms).');
  // The browser's reported latencies are not in this path, so its own figures overstate it.
  await expect(page.locator('#snd-loop-accounts')).toHaveText(/^The browser reports \d+\.\d ms \(its own buffer .*more than the measured round trip/);
  await expect(page.locator('#snd-loop-sides')).toHaveText(/^Left and right are in order/);
  await expect(page.locator('#snd-loop-response')).toHaveText(/^From 100 Hz to 10 kHz the response stays between -\d+\.\d dB and \+?\d+\.\d dB/);
  const [csv] = await Promise.all([page.waitForEvent('download'), page.click('#snd-loop-csv-latency')]);
  expect(csv.suggestedFilename()).toBe('ondrel-latency.csv');
  const lines = fs.readFileSync(await csv.path(), 'utf8').trim().split('\n');
  expect(lines[0]).toBe('chirp,round_trip_ms,correlation');
  const chirps = lines.slice(1, 13).map((l) => l.split(',').map(Number));
  for (const [k, ms, score] of chirps) {
    expect(k).toBeGreaterThan(0);
    expect(Math.abs(ms - 23.4)).toBeLessThan(0.05);
    expect(score).toBeGreaterThan(0.9);
  }
  const [wav] = await Promise.all([page.waitForEvent('download'), page.click('#snd-loop-wav')]);
  expect(wav.suggestedFilename()).toBe('ondrel-sweep.wav');
  const b = fs.readFileSync(await wav.path());
  expect(b.toString('latin1', 0, 4) + b.toString('latin1', 8, 12)).toBe('RIFFWAVE');
  const channels = b.readUInt16LE(22);
  const rate = b.readUInt32LE(24);
  expect(channels).toBe(2);
  // The sweep (4 s) with 0.1 s before and 0.6 s after.
  expect((b.length - 44) / 2 / channels / rate).toBeCloseTo(4.7, 2);
  // Leaving the view stops everything and clears the results.
  await page.click('#tab-about');
  await page.click('#tab-sound');
  await expect(page.locator('#snd-loop-latency')).toHaveText('');
  await expect(page.locator('#snd-loop-plot')).toBeHidden();
  expect(errors).toEqual([]);
  await context.close();
});

test('a microphone that sends silence is told, processing is asked off, and nothing is measured before consent', async ({ micBrowser }) => {
  const { page, context, errors } = await openLoopback(await micBrowser('silence'));
  await measure(page);
  await expect(page.locator('#snd-loop-latency')).toHaveText(/^The microphone sent only silence: it is muted/);
  await expect(page.locator('#snd-loop-response')).toHaveText('');
  await expect(page.locator('#snd-loop-plot')).toBeHidden();
  const { gum } = await spyState(page);
  const asked = gum[gum.length - 1].audio;
  expect([asked.echoCancellation, asked.noiseSuppression, asked.autoGainControl]).toEqual([false, false, false]);
  // Chromium honours all three: no word of processing kept on.
  await expect(page.locator('#snd-loop-kept')).toBeHidden();
  expect(errors).toEqual([]);
  await context.close();
});

test('the headphone quiz names sides in order, swapped and mixed into one', async ({ micBrowser }) => {
  const { page, context, errors } = await openLoopback(await micBrowser(null));
  // Math.random picks the sides: left, right, right, left, left, right, over and over.
  await page.evaluate(() => {
    const seq = [0.1, 0.9, 0.9, 0.1, 0.1, 0.9];
    let i = 0;
    Math.random = () => seq[i++ % seq.length];
    // Which input of a two-channel merger each tone went to: 0 is the left channel, 1 the right.
    window.__mergerInputs = [];
    const connect = AudioNode.prototype.connect;
    AudioNode.prototype.connect = function (to, output, input) {
      if (to instanceof ChannelMergerNode) window.__mergerInputs.push(input);
      return connect.apply(this, arguments);
    };
  });
  const sides = ['left', 'right', 'right', 'left', 'left', 'right'];
  const other = { left: 'right', right: 'left' };
  const cases = [
    ['in order', (s) => s, /^Left and right are in order/],
    ['swapped', (s) => other[s], /^Left and right are swapped/],
    ['mono', () => 'both', /^Every sound seemed to come from the middle/],
    ['mixed', (s, i) => (i < 3 ? s : other[s]), /^3 of 6 sounds were heard on their own side/],
  ];
  for (const [name, answer, verdict] of cases) {
    await test.step(name, async () => {
      await page.click('#snd-quiz-start');
      for (let i = 0; i < 6; i++) {
        await expect(page.locator('#snd-quiz-out')).toHaveText(`Sound ${i + 1} of 6: where did you hear it?`);
        await page.click('#snd-quiz-' + answer(sides[i], i));
      }
      await expect(page.locator('#snd-quiz-out')).toHaveText(verdict);
      await expect(page.locator('#snd-quiz-left')).toBeHidden();
    });
  }
  // Each tone went to one channel only: the left one for left, the right one for right.
  const inputs = await page.evaluate(() => window.__mergerInputs.slice(0, 6));
  expect(inputs).toEqual(sides.map((s) => (s === 'left' ? 0 : 1)));
  expect(errors).toEqual([]);
  await context.close();
});
