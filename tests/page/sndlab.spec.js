// The sound lab: surround channels, sweep, tones and polarity rendered offline and read sample by
// sample; the microphone's facts, spectrum, noise floor, clip count, WAV and monitor against fake
// microphones fed from generated WAV files; and everything stopping on leave, Reset and page hide.
'use strict';
const { expect } = require('@playwright/test');
const { labFixture, offlineOutput, graphSpy, graphState } = require('./lib/sndlab');
const { test, audioSpy, openSound, spyState } = require('./lib/audio');
const { pauseSoon, showTab } = require('./lib/page');
const AxeBuilder = require('@axe-core/playwright').default;

test.describe.configure({ timeout: 60_000 });

const T0 = 0.03; // the page schedules a sound 30 ms after the context's time (0 when rendered offline)
const VOLUME = 0.21; // the volume slider's 30%: 30 / 100 * 0.7
const LISTENING = 'Listening to Fake Default Audio Input. Speak or clap and watch the bar.';
const RECORDED =
  'Recorded. Press Play back to hear yourself. Use headphones so the speakers do not feed back into the microphone.';

let errors = [];
let contexts = [];
test.afterEach(async () => {
  for (const c of contexts) await c.close();
  contexts = [];
  expect(errors, 'no script errors reach the console').toEqual([]);
});

function watchErrors(page) {
  errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
}

// A Sound view whose output renders offline: `channels` channels, `secs` long; with `clock`, the
// page clock is paused.
async function openOffline(browser, channels, secs, clock) {
  const context = await browser.newContext();
  contexts.push(context);
  const page = await context.newPage();
  watchErrors(page);
  if (clock) await page.clock.install();
  await page.addInitScript(offlineOutput, { channels, secs });
  await page.goto('/#sound');
  if (clock) await pauseSoon(page);
  await page.click('#snd-lab-out summary');
  await expect(page.locator('#snd-ch-note')).not.toBeEmpty();
  return page;
}

// In the page, over the rendered output: the largest sample of each channel in [a, b) seconds.
function peaksIn([a, b]) {
  const B = window.__rendered;
  const r = B.sampleRate;
  const out = [];
  for (let c = 0; c < B.numberOfChannels; c++) {
    const d = B.getChannelData(c);
    let m = 0;
    for (let i = Math.floor(a * r); i < Math.min(d.length, Math.ceil(b * r)); i++) m = Math.max(m, Math.abs(d[i]));
    out.push(m);
  }
  return out;
}

// In the page: the mean frequency of channel `c` over [a, b) from its upward zero crossings.
function freqIn([c, a, b]) {
  const B = window.__rendered;
  const r = B.sampleRate;
  const d = B.getChannelData(c);
  const xs = [];
  for (let i = Math.max(1, Math.floor(a * r)); i < Math.ceil(b * r); i++) {
    if (d[i - 1] < 0 && d[i] >= 0) xs.push((i - 1 + -d[i - 1] / (d[i] - d[i - 1])) / r);
  }
  return { f: (xs.length - 1) / (xs.at(-1) - xs[0]), from: xs[0], to: xs.at(-1) };
}

// In the page: the RMS in dBFS of channel `c` over [a, b).
function rmsIn([c, a, b]) {
  const B = window.__rendered;
  const r = B.sampleRate;
  const d = B.getChannelData(c);
  let sum = 0;
  const from = Math.floor(a * r);
  const to = Math.ceil(b * r);
  for (let i = from; i < to; i++) sum += d[i] * d[i];
  return 10 * Math.log10(sum / (to - from));
}

// In the page: how far the right channel is from the left (`same`) and from the left inverted
// (`flip`) over [a, b), and the left channel's peak there.
function leftRight([a, b]) {
  const B = window.__rendered;
  const r = B.sampleRate;
  const L = B.getChannelData(0);
  const R = B.getChannelData(1);
  let same = 0;
  let flip = 0;
  let peak = 0;
  for (let i = Math.floor(a * r); i < Math.ceil(b * r); i++) {
    same = Math.max(same, Math.abs(R[i] - L[i]));
    flip = Math.max(flip, Math.abs(R[i] + L[i]));
    peak = Math.max(peak, Math.abs(L[i]));
  }
  return { same, flip, peak };
}

// A sound from `t` to `end` fades in and out: within 1 ms of either end the gain is under a tenth.
async function expectFades(page, t, end, volume = VOLUME) {
  for (const w of [
    [t, t + 0.001],
    [end - 0.001, end],
  ]) {
    for (const p of await page.evaluate(peaksIn, w)) expect(p).toBeLessThanOrEqual(0.1 * volume + 1e-6);
  }
}

const LAYOUTS = [
  {
    channels: 6,
    note: 'This output reports 6 channels, shown as 5.1. Press a speaker: a burst of noise plays on its channel only (the subwoofer gets a low 55 Hz tone). If it comes from another speaker, or from several, the wiring or the system\'s speaker setup is wrong.',
    names: ['Front left', 'Front right', 'Centre', 'Subwoofer (LFE)', 'Surround left', 'Surround right'],
  },
  {
    channels: 8,
    note: 'This output reports 8 channels, shown as 7.1. Press a speaker: a burst of noise plays on its channel only (the subwoofer gets a low 55 Hz tone). If it comes from another speaker, or from several, the wiring or the system\'s speaker setup is wrong.',
    names: [
      'Front left', 'Front right', 'Centre', 'Subwoofer (LFE)', 'Surround left', 'Surround right', 'Rear left', 'Rear right',
    ],
  },
];

for (const L of LAYOUTS) {
  test(`a ${L.channels}-channel output: each speaker's burst is rendered on its own channel only, in turn`, async ({
    micBrowser,
  }) => {
    const n = L.channels;
    const page = await openOffline(await micBrowser(null), n, n * 1.2 + 0.5, true);
    const note = page.locator('#snd-lab-note');
    await expect(page.locator('#snd-ch-note')).toHaveText(L.note);
    await expect(page.locator('#snd-map .snd-spk span:not(.snd-spk-code)')).toHaveText(L.names);
    await page.click('#snd-ch-all');
    await expect(note).toHaveText('Playing each speaker in turn.');
    await expect(page.locator('#snd-ch-all')).toHaveClass(/playing/);
    // Each speaker is named, and lit, as its burst begins.
    for (let k = 0; k < n; k++) {
      await page.clock.runFor(k ? 1200 : 30);
      const name = L.names[k][0].toLowerCase() + L.names[k].slice(1);
      await expect(note).toHaveText(`Playing ${name}, channel ${k + 1} of ${n}.`);
      await expect(page.locator('#snd-map .snd-spk.playing')).toHaveAttribute('id', `snd-ch-${k}`);
    }
    await page.clock.runFor(1199);
    await expect(note).toHaveText(`Playing ${L.names[n - 1].toLowerCase()}, channel ${n} of ${n}.`);
    await page.clock.runFor(1);
    await expect(note).toHaveText('Done. Each burst should have come from the speaker named, and from no other.');
    await expect(page.locator('#snd-ch-all')).not.toHaveClass(/playing/);
    await expect(page.locator('#snd-map .snd-spk.playing')).toHaveCount(0);
    expect(await page.evaluate(() => window.__render())).toBe(n);
    // The output was given all its channels, unmixed, and its own setup back when the sound ended.
    await expect.poll(() => page.evaluate(() => window.__dest)).toEqual({
      channelCount: [2, n, 2],
      channelInterpretation: ['speakers', 'discrete', 'speakers'],
    });
    for (let k = 0; k < n; k++) {
      const t = T0 + k * 1.2;
      const inner = await page.evaluate(peaksIn, [t + 0.02, t + 0.78]);
      const whole = await page.evaluate(peaksIn, [t, t + 0.8]);
      inner.forEach((p, ch) => {
        if (ch === k) expect(p, `channel ${ch} sounds in slot ${k}`).toBeGreaterThan(0.05);
        else expect(p, `channel ${ch} is silent in slot ${k}`).toBe(0);
      });
      expect(Math.max(...whole)).toBeLessThanOrEqual(VOLUME + 1e-6);
      await expectFades(page, t, t + 0.8);
      // The gap after the burst is silent everywhere.
      for (const p of await page.evaluate(peaksIn, [t + 0.801, t + 1.2])) expect(p).toBe(0);
    }
    // The subwoofer (channel 4, index 3) gets the 55 Hz tone, at the level of the other bursts:
    // its RMS within 1 dB of theirs (a full-scale sine would be 9 to 10 dB above pink noise whose
    // peak is at full scale). Each burst is measured inside its fades, over whole cycles of 55 Hz.
    const lfe = await page.evaluate(freqIn, [3, T0 + 3 * 1.2 + 0.1, T0 + 3 * 1.2 + 0.7]);
    expect(lfe.f).toBeCloseTo(55, 1);
    const levels = [];
    for (let k = 0; k < n; k++) levels.push(await page.evaluate(rmsIn, [k, T0 + k * 1.2 + 0.02, T0 + k * 1.2 + 0.02 + 42 / 55]));
    const pink = levels.filter((v, k) => k !== 3);
    const mean = pink.reduce((a, b) => a + b, 0) / pink.length;
    expect(Math.abs(levels[3] - mean), `LFE ${levels[3].toFixed(2)} dB against pink ${mean.toFixed(2)} dB`).toBeLessThanOrEqual(1);
  });
}

test('one speaker of a 7.1 output: only its channel sounds, and only for its burst', async ({ micBrowser }) => {
  const page = await openOffline(await micBrowser(null), 8, 1.5, true);
  await page.click('#snd-ch-7');
  await expect(page.locator('#snd-lab-note')).toHaveText('Playing rear right.');
  await expect(page.locator('#snd-ch-7')).toHaveClass(/playing/);
  await page.evaluate(() => window.__render());
  const all = await page.evaluate(peaksIn, [0, 1.5]);
  expect(all.slice(0, 7)).toEqual([0, 0, 0, 0, 0, 0, 0]);
  expect(all[7]).toBeGreaterThan(0.1);
  expect(all[7]).toBeLessThanOrEqual(VOLUME + 1e-6);
  expect((await page.evaluate(peaksIn, [T0 + 0.8, 1.5]))[7]).toBe(0);
});

test('the sweep rises from 20 Hz to 20 kHz over 20 s on both channels, faded, at the volume', async ({
  micBrowser,
}) => {
  const page = await openOffline(await micBrowser(null), 2, 20.5);
  await page.click('#snd-sweep');
  await expect(page.locator('#snd-lab-note')).toHaveText('Playing the sweep from 20 Hz to 20,000 Hz over 20 seconds.');
  await expect(page.locator('#snd-sweep-mark')).toBeEnabled();
  await page.evaluate(() => window.__render());
  const k = Math.log(1000) / 20;
  // The mean of 20·e^(k·t) over the measured span, t from the sweep's start.
  const expected = ({ from, to }) => (20 * (Math.exp(k * (to - T0)) - Math.exp(k * (from - T0)))) / (k * (to - from));
  for (const [at, span, near] of [
    [T0 + 0.05, 0.15, 20],
    [T0 + 10, 0.02, 632],
    [T0 + 19.98, 0.01, 20000],
  ]) {
    const m = await page.evaluate(freqIn, [0, at - span / 2, at + span / 2]);
    expect(Math.abs(m.f / expected(m) - 1), `${m.f} Hz near ${near} Hz`).toBeLessThan(0.01);
    expect(m.f / near).toBeGreaterThan(0.9);
    expect(m.f / near).toBeLessThan(1.1);
  }
  const lr = await page.evaluate(leftRight, [0, 20.5]);
  expect(lr.same).toBe(0);
  expect(lr.peak).toBeLessThanOrEqual(VOLUME + 1e-6);
  expect(lr.peak).toBeGreaterThan(VOLUME * 0.99);
  await expectFades(page, T0, T0 + 20);
  expect(await page.evaluate(peaksIn, [T0 + 20, 20.5])).toEqual([0, 0]);
});

for (const hz of [50, 100, 1000, 10000, 15000]) {
  test(`the ${hz} Hz tone plays 3 s at the volume slider's level, faded in and out`, async ({ micBrowser }) => {
    const page = await openOffline(await micBrowser(null), 2, 3.5);
    // 50%: a gain of 0.35 at full scale.
    await page.locator('#snd-vol').fill('50');
    await page.click(`#snd-tone-${hz}`);
    const label = hz.toLocaleString('en-US');
    await expect(page.locator('#snd-lab-note')).toHaveText(`Playing a ${label} Hz tone for 3 seconds.`);
    await expect(page.locator(`#snd-tone-${hz}`)).toHaveAttribute('aria-pressed', 'true');
    await page.evaluate(() => window.__render());
    const m = await page.evaluate(freqIn, [1, T0 + 1, T0 + 2]);
    expect(Math.abs(m.f / hz - 1)).toBeLessThan(0.001);
    const lr = await page.evaluate(leftRight, [0, 3.5]);
    expect(lr.same).toBe(0);
    expect(lr.peak).toBeLessThanOrEqual(0.35 + 1e-6);
    expect(lr.peak).toBeGreaterThan(0.35 * 0.98);
    await expectFades(page, T0, T0 + 3, 0.35);
    expect(await page.evaluate(peaksIn, [T0 + 3, 3.5])).toEqual([0, 0]);
  });
}

test('polarity: the right channel is the left in step, then the left inverted', async ({ micBrowser }) => {
  const page = await openOffline(await micBrowser(null), 2, 7);
  await page.click('#snd-pol');
  await expect(page.locator('#snd-lab-note')).toHaveText('Part 1 of 2: both speakers in step.');
  await page.evaluate(() => window.__render());
  const first = await page.evaluate(leftRight, [T0, T0 + 3]);
  expect(first.same).toBe(0);
  expect(first.peak).toBeGreaterThan(0.1);
  const second = await page.evaluate(leftRight, [T0 + 3.5, T0 + 6.5]);
  expect(second.flip).toBe(0);
  expect(second.peak).toBeGreaterThan(0.1);
  expect(Math.max(first.peak, second.peak)).toBeLessThanOrEqual(VOLUME + 1e-6);
  expect(await page.evaluate(peaksIn, [T0 + 3, T0 + 3.5])).toEqual([0, 0]);
  await expectFades(page, T0, T0 + 3);
  await expectFades(page, T0 + 3.5, T0 + 6.5);
});

test('a stereo output says so and how to set up surround; the sweep shows what plays and the mark keeps it', async ({
  page,
}) => {
  errors = await openSound(page);
  await page.addInitScript(graphSpy);
  await page.reload();
  await page.click('#snd-lab-out summary');
  await expect(page.locator('#snd-ch-note')).toHaveText(
    'This output reports 2 channels: stereo only. For surround speakers, set the output to 5.1 or 7.1 in the system, then reload this page. On Windows: Sound settings, More sound settings, choose the device on the Playback tab, press Configure and pick 5.1 or 7.1 Surround. On a Mac: Audio MIDI Setup, choose the device, Configure Speakers.',
  );
  await expect(page.locator('#snd-map')).toBeHidden();
  await expect(page.locator('#snd-ch-all')).toBeHidden();

  await page.click('#snd-sweep');
  await page.evaluate(() => window.__audio.tap());
  const st = await spyState(page);
  const osc = st.nodes.find((n) => n.kind === 'osc');
  const t0 = osc.calls.find((c) => c[0] === 'start')[1];
  // Held one second in: the readout settles on what the output plays at that moment.
  await page.evaluate((a) => window.__audio.freezeAt(a), t0 + 1);
  const expected = await page.evaluate((t) => {
    const at = window.__audio.tapCtx.getOutputTimestamp().contextTime;
    return Math.round(20 * Math.pow(1000, (at - t) / 20)).toLocaleString('en-US');
  }, t0);
  await expect(page.locator('#snd-sweep-hz')).toHaveText(`${expected} Hz`);
  await page.click('#snd-sweep-mark');
  await expect(page.locator('#snd-sweep-heard')).toHaveText(`You stopped hearing the sweep at ${expected} Hz.`);
  await expect(page.locator('#snd-sweep-mark')).toBeDisabled();
  await expect(page.locator('#snd-sweep')).toHaveAttribute('aria-pressed', 'false');
  // Faded out over 10 ms, stopped 5 ms later.
  const now = await page.evaluate(() => window.__audio.tapCtx.currentTime);
  const after = await spyState(page);
  const stops = after.nodes[osc.id].calls.filter((c) => c[0] === 'stop').map((c) => c[1]);
  expect(stops.at(-1)).toBeCloseTo(now + 0.015, 6);
  const env = after.nodes[osc.to[0]];
  expect(env.calls.at(-1)).toEqual(['gain', 'ramp', 0, expect.closeTo(now + 0.01, 6)]);
  await page.evaluate(() => window.__audio.thaw());
  await expect.poll(async () => (await graphState(page)).nodes.filter((n) => n.started && !n.ended)).toEqual([]);

  // A beep ends a lab sound, as a lab sound ends a beep.
  await page.click('#snd-tone-1000');
  await expect(page.locator('#snd-tone-1000')).toHaveClass(/playing/);
  await page.click('#snd-l');
  await expect(page.locator('#snd-tone-1000')).not.toHaveClass(/playing/);
  await expect(page.locator('#snd-l')).toHaveClass(/playing/);
  await page.click('#snd-tone-100');
  await expect(page.locator('#snd-l')).not.toHaveClass(/playing/);
  await expect(page.locator('#snd-lab-note')).toHaveText('Playing a 100 Hz tone for 3 seconds.');
});

// A Sound view in a browser whose microphone plays the lab fixture `name`, with both spies.
async function openMic(micBrowser, name, { spy = {}, graph = {}, init } = {}) {
  const context = await (await micBrowser(labFixture(name).file)).newContext({ viewport: { width: 1280, height: 860 } });
  contexts.push(context);
  const page = await context.newPage();
  watchErrors(page);
  await page.addInitScript(audioSpy, spy);
  await page.addInitScript(graphSpy, graph);
  if (Array.isArray(init)) await page.addInitScript(...init);
  else if (init) await page.addInitScript(init);
  await page.goto('/#sound');
  await page.click('#snd-mic');
  await expect(page.locator('#snd-mic-note')).toHaveText(LISTENING, { timeout: 20_000 });
  return page;
}

const hzOf = (text) => Number(/([\d,]+) Hz/.exec(text)[1].replace(/,/g, ''));
// The levels of the dominant frequency a stereo spectrum names on each channel (NaN: under the scale).
const sidesOf = (text) => {
  const m = /: left (-\d+ dBFS|under -120 dBFS), right (-\d+ dBFS|under -120 dBFS)$/.exec(text);
  return m ? { left: parseInt(m[1], 10), right: parseInt(m[2], 10) } : { left: NaN, right: NaN };
};

// Records the five seconds and returns the downloaded WAV's format, length and RMS.
async function recordWav(page) {
  await page.click('#snd-rec');
  return downloadWav(page);
}

async function downloadWav(page) {
  await expect(page.locator('#snd-wav')).toBeEnabled({ timeout: 15_000 });
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#snd-wav')]);
  expect(download.suggestedFilename()).toBe('ondrel-recording.wav');
  const fs = require('fs');
  const b = fs.readFileSync(await download.path());
  const ch = b.readUInt16LE(22);
  const data = b.readUInt32LE(40);
  let sum = 0;
  for (let i = 44; i < 44 + data; i += 2) sum += (b.readInt16LE(i) / 32768) ** 2;
  return {
    riff: b.toString('latin1', 0, 4) + b.toString('latin1', 8, 16) + b.toString('latin1', 36, 40),
    size: b.readUInt32LE(4) + 8,
    bytes: b.length,
    format: b.readUInt16LE(20),
    ch,
    rate: b.readUInt32LE(24),
    byteRate: b.readUInt32LE(28),
    align: b.readUInt16LE(32),
    bits: b.readUInt16LE(34),
    seconds: data / 2 / ch / b.readUInt32LE(24),
    rms: 10 * Math.log10(sum / (data / 2)),
  };
}

const trackSettings = (page) => page.evaluate(() => window.__audio.streams[0].getAudioTracks()[0].getSettings());

test('a 1 kHz microphone: facts, spectrum peak within a bin, no clips, the monitor, and a WAV of the recording', async ({
  micBrowser,
}) => {
  const page = await openMic(micBrowser, 'sine1k');
  const set = await trackSettings(page);
  const rows = await page.locator('.snd-facts tbody tr').evaluateAll((trs) =>
    trs.map((tr) => [...tr.children].map((c) => c.textContent)),
  );
  expect(rows).toEqual(
    expect.arrayContaining([
      ['Sample rate', 'not asked', `${set.sampleRate.toLocaleString('en-US')} Hz`],
      ['Channels', 'not asked', String(set.channelCount)],
      ['Echo cancellation', 'off', 'off'],
      ['Noise suppression', 'off', 'off'],
      ['Automatic gain', 'off', 'off'],
    ]),
  );
  await expect(page.locator('#snd-facts-warn')).toBeHidden();
  await expect(page.locator('#snd-tap')).toHaveText(
    `Raw samples come from an AudioWorklet at ${set.sampleRate.toLocaleString('en-US')} Hz, so the clip count, the noise floor and the WAV see every sample.`,
  );

  // Within one bin of the 2,048-point FFT, at the analysis context's rate.
  const bin = set.sampleRate / 2048;
  const peak = page.locator('#snd-peak-hz');
  // The fake microphone sends its mono file on both channels: each is drawn, and reads the same.
  await expect(peak).toHaveText(/^Dominant frequency [\d,]+ Hz: left -\d+ dBFS, right -\d+ dBFS$/, { timeout: 10_000 });
  expect(Math.abs(hzOf(await peak.textContent()) - 1000)).toBeLessThanOrEqual(bin);
  // The level of a -6 dBFS sine: the analyser's own scale would read 13.6 dB lower. Captured samples
  // that a busy machine drops pull the averaged level down a little, so it is polled.
  await expect.poll(async () => sidesOf(await peak.textContent()).left, { timeout: 10_000 }).toBeGreaterThanOrEqual(-7);
  const sides = sidesOf(await peak.textContent());
  expect(sides.left).toBeLessThanOrEqual(-5);
  expect(sides.right).toBe(sides.left);
  await expect(page.locator('#snd-spec-key')).toHaveText('LeftRight');
  // The drawing holds the trace colour somewhere.
  const lit = await page.evaluate(() => {
    const cv = document.getElementById('snd-spectrum');
    const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
    const want = getComputedStyle(document.documentElement).getPropertyValue('--lit').trim();
    const [r, g, b] = [1, 3, 5].map((i) => parseInt(want.slice(i, i + 2), 16));
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] === r && d[i + 1] === g && d[i + 2] === b) n++;
    return n;
  });
  expect(lit).toBeGreaterThan(50);
  // The drawing's face is the palette's --shell, and follows a change of theme.
  const face = () =>
    page.evaluate(() => {
      const cv = document.getElementById('snd-spectrum');
      const [r, g, b] = cv.getContext('2d').getImageData(2, cv.height / 2, 1, 1).data;
      const want = getComputedStyle(document.documentElement).getPropertyValue('--shell').trim();
      return [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('') === want.slice(1).toLowerCase();
    });
  expect(await face()).toBe(true);
  await page.click('#theme');
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark');
  await expect.poll(face).toBe(true);

  // Hidden page: the spectrum stops; shown again: it runs again.
  const frames = async () => (await graphState(page)).frames;
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  const paused = await frames();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  expect(await frames()).toBe(paused);
  await page.evaluate(() => {
    delete document.hidden;
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await expect.poll(frames).toBeGreaterThan(paused);

  await expect(page.locator('#snd-clips')).toHaveText('Clipped samples: 0');

  // Both halves of the lab open: axe finds nothing (the page's fixed frame has no main landmark).
  await page.click('#snd-lab-out summary');
  const axe = await new AxeBuilder({ page }).disableRules(['landmark-one-main', 'region']).analyze();
  expect(axe.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)).toEqual([]);

  // The monitor: the stream, delayed 0.2 s, through a fade into the speakers' master gain.
  await page.selectOption('#snd-monitor', '0.2');
  await expect(page.locator('#snd-monitor-note')).toHaveText(
    'Monitor on: you hear the microphone 0.2 s late, at the volume set above.',
  );
  const g = await graphState(page);
  const master = g.edges.find((e) => String(e[1]).startsWith('destination') && g.nodes[e[0]].kind === 'GainNode')[0];
  const chain = (from) => g.edges.filter((e) => e[0] === from).map((e) => e[1]);
  const src = g.nodes.find((n) => n.kind === 'MediaStreamAudioSourceNode' && n.ctx === g.nodes[master].ctx);
  const [delay] = chain(src.id);
  expect(g.nodes[delay].kind).toBe('DelayNode');
  expect(await page.evaluate((id) => window.__graph.live[id].delayTime.value, delay)).toBeCloseTo(0.2, 6);
  const [fade] = chain(delay);
  expect(chain(fade)).toEqual([master]);
  await page.selectOption('#snd-monitor', '');
  await expect(page.locator('#snd-monitor-note')).toHaveText('Monitor off.');
  expect((await graphState(page)).nodes[src.id].disconnected).toBe(true);

  // The WAV: 16-bit PCM at the stream's rate and channel count, five seconds, the fixture's level.
  const wav = await recordWav(page);
  expect(wav).toMatchObject({ riff: 'RIFFWAVEfmt data', format: 1, bits: 16, rate: set.sampleRate, ch: set.channelCount });
  expect(wav.size).toBe(wav.bytes);
  expect(wav.byteRate).toBe(set.sampleRate * set.channelCount * 2);
  expect(wav.align).toBe(set.channelCount * 2);
  expect(Math.abs(wav.seconds - 5)).toBeLessThanOrEqual(0.05);
  expect(Math.abs(wav.rms - labFixture('sine1k').rms)).toBeLessThanOrEqual(1);
  await expect(page.locator('#snd-wav-note')).toHaveText(
    new RegExp(`^WAV: 16-bit PCM, ${set.sampleRate.toLocaleString('en-US')} Hz, ${set.channelCount} channels?, 5\\.0 seconds, from the raw samples\\. The recorder's own file is audio/webm`),
  );
  const [recFile] = await Promise.all([page.waitForEvent('download'), page.click('#snd-rec-file')]);
  expect(recFile.suggestedFilename()).toBe('ondrel-recording.webm');
  const st = await spyState(page);
  // The recorder's own address is the one downloaded; the WAV's own was made on the click.
  expect(st.created.map((c) => c.type)).toEqual([expect.stringMatching(/^audio\/webm/), 'audio/wav']);
});

// Every text the dominant frequency line shows, with its time, from the moment it is made.
function peakLogger() {
  window.__peakLog = [];
  new MutationObserver(() => {
    const el = document.getElementById('snd-peak-hz');
    if (!el) return;
    const last = window.__peakLog[window.__peakLog.length - 1];
    if (!last || last.text !== el.textContent) window.__peakLog.push({ t: performance.now(), text: el.textContent });
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

test('no dominant frequency, and no "silent", before the analyser has held the stream for half a second', async ({
  micBrowser,
}) => {
  const page = await openMic(micBrowser, 'sine1k', { init: peakLogger });
  const set = await trackSettings(page);
  await expect(page.locator('#snd-peak-hz')).toHaveText(/^Dominant frequency [\d,]+ Hz/, { timeout: 10_000 });
  const log = await page.evaluate(() => window.__peakLog);
  expect(log[0].text).toBe('Dominant frequency: none yet');
  expect(log.filter((e) => /silent/.test(e.text))).toEqual([]);
  // The first figure shown is already right: within one bin of the tone.
  const named = log.find((e) => /\d Hz/.test(e.text));
  expect(named.t - log[0].t).toBeGreaterThanOrEqual(500);
  expect(Math.abs(hzOf(named.text) - 1000)).toBeLessThanOrEqual(set.sampleRate / 2048);
});

// Without a worklet, or with one that will not load the tap's module, the samples come from a
// script processor, and the words say which of the two it was.
for (const [how, options, words] of [
  ['without AudioWorklet', { graph: { noWorklet: true } }, 'This browser has no AudioWorklet'],
  [
    "with an AudioWorklet that refuses the tap's module",
    { init: () => (AudioWorklet.prototype.addModule = () => Promise.reject(new DOMException('refused', 'AbortError'))) },
    'The AudioWorklet could not start here',
  ],
]) {
  test(`${how} the raw samples come from a script processor, and the WAV is still whole`, async ({ micBrowser }) => {
    const page = await openMic(micBrowser, 'sine1k', options);
    const set = await trackSettings(page);
    await expect(page.locator('#snd-tap')).toHaveText(
      `${words}, so raw samples come from a ScriptProcessorNode at ${set.sampleRate.toLocaleString('en-US')} Hz on the page's main thread. A busy page can make it drop some.`,
    );
    const wav = await recordWav(page);
    expect(wav).toMatchObject({ format: 1, bits: 16, rate: set.sampleRate, ch: set.channelCount });
    expect(Math.abs(wav.seconds - 5)).toBeLessThanOrEqual(0.05);
    expect(Math.abs(wav.rms - labFixture('sine1k').rms)).toBeLessThanOrEqual(1);
    await expect(page.locator('#snd-clips')).toHaveText('Clipped samples: 0');
  });
}

test('-60 dBFS noise: the noise floor reads its RMS within 1 dB, with its verdict', async ({ micBrowser }) => {
  const page = await openMic(micBrowser, 'noise60');
  await expect(page.locator('#snd-noise')).toBeEnabled();
  await page.click('#snd-noise');
  await expect(page.locator('#snd-noise-out')).toHaveText('Measuring for 3 seconds. Keep quiet.');
  await expect(page.locator('#snd-noise')).toBeDisabled();
  await expect(page.locator('#snd-noise-out')).toHaveText(/^Noise floor -\d+\.\d dBFS RMS: /, { timeout: 10_000 });
  const text = await page.locator('#snd-noise-out').textContent();
  const db = Number(/(-[\d.]+) dBFS/.exec(text)[1]);
  expect(Math.abs(db - labFixture('noise60').rms)).toBeLessThanOrEqual(1);
  expect(text).toMatch(/: high: background noise, hum or hiss, or the input volume is set high\.$/);
  await expect(page.locator('#snd-noise')).toBeEnabled();
  await expect(page.locator('#snd-clips')).toHaveText('Clipped samples: 0');
});

test('a full-scale square wave: clipped samples are counted while listening', async ({ micBrowser }) => {
  const page = await openMic(micBrowser, 'square');
  const count = async () => Number((await page.locator('#snd-clips').textContent()).replace(/\D/g, ''));
  await expect.poll(count).toBeGreaterThan(1000);
  const first = await count();
  await expect.poll(count).toBeGreaterThan(first);
});

// The track reports noise suppression on, though it was asked off, and a rate unlike the page's own.
function keepsProcessing() {
  const real = MediaStreamTrack.prototype.getSettings;
  MediaStreamTrack.prototype.getSettings = function () {
    return { ...real.call(this), noiseSuppression: true, sampleRate: 48000 };
  };
}

test('a track that keeps processing on is warned of, and a stream at another rate gets a tap at its own rate', async ({
  micBrowser,
}) => {
  const page = await openMic(micBrowser, 'sine1k', { init: keepsProcessing });
  await expect(page.locator('#snd-facts-warn')).toHaveText(
    'The browser kept noise suppression on, although the page asked for it off. The level, the spectrum and the noise floor are measured after that processing.',
  );
  const row = page.locator('.snd-facts tbody tr', { hasText: 'Noise suppression' });
  await expect(row.locator('td')).toHaveText(['off', 'on']);
  await expect(page.locator('#snd-tap')).toHaveText(/^Raw samples come from an AudioWorklet at 48,000 Hz/);
  const g = await graphState(page);
  const tapCtx = g.nodes.find((n) => n.kind === 'AudioWorkletNode').ctx;
  expect(await page.evaluate((i) => window.__graph.contexts[i].sampleRate, tapCtx)).toBe(48000);
  await page.click('#snd-mic');
  await expect.poll(async () => (await graphState(page)).contexts[tapCtx]).toBe('closed');
});

// Chromium's fake microphone sends every file as two channels; this one says it is mono.
function monoTrack() {
  const real = MediaStreamTrack.prototype.getSettings;
  MediaStreamTrack.prototype.getSettings = function () {
    return { ...real.call(this), channelCount: 1 };
  };
}

// In the page: how many pixels of the spectrum are drawn in the palette colour `token`.
function pixelsOf(token) {
  const cv = document.getElementById('snd-spectrum');
  const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
  const want = getComputedStyle(document.documentElement).getPropertyValue(token).trim();
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(want.slice(i, i + 2), 16));
  let n = 0;
  for (let i = 0; i < d.length; i += 4) if (d[i] === r && d[i + 1] === g && d[i + 2] === b) n++;
  return n;
}

test('a loud tone on the left, a faint one on the right: the spectrum draws each channel and reads each at its own level', async ({
  micBrowser,
}) => {
  const page = await openMic(micBrowser, 'left');
  const peak = page.locator('#snd-peak-hz');
  // Mixed into one, a -6 dBFS tone on one side would read -12 dBFS. At 1 kHz the right channel,
  // whose -60 dBFS tone is at 5 kHz, has nothing.
  await expect.poll(async () => sidesOf(await peak.textContent()).left, { timeout: 10_000 }).toBeGreaterThanOrEqual(-7);
  const text = await peak.textContent();
  expect(text).toMatch(/^Dominant frequency [\d,]+ Hz: left -\d+ dBFS, right under -120 dBFS$/);
  expect(sidesOf(text).left).toBeLessThanOrEqual(-5);
  expect(Math.abs(hzOf(text) - 1000)).toBeLessThanOrEqual((await trackSettings(page)).sampleRate / 2048);
  await expect(page.locator('#snd-spec-key')).toBeVisible();
  await expect(page.locator('#snd-spec-key span')).toHaveText(['Left', 'Right']);
  await expect(page.locator('#snd-spectrum')).toHaveAttribute(
    'aria-label',
    "Live spectrum of the microphone's left and right channels, 20 Hz to 20,000 Hz, in dBFS",
  );
  // Two traces: the left in --lit; the right in --line, seen where it stands above the left (its
  // 5 kHz tone at -60 dBFS; the mixed spectrum would show it at -66).
  expect(await page.evaluate(pixelsOf, '--lit')).toBeGreaterThan(50);
  expect(await page.evaluate(pixelsOf, '--line')).toBeGreaterThan(50);
  const right = await page.evaluate(() => {
    const cv = document.getElementById('snd-spectrum');
    const want = getComputedStyle(document.documentElement).getPropertyValue('--line').trim();
    const rgb = [1, 3, 5].map((i) => parseInt(want.slice(i, i + 2), 16));
    const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
    // The highest pixel of the right trace, in dBFS on the drawing's scale (8 and 18 px margins).
    const dpr = window.devicePixelRatio || 1;
    for (let y = 0; y < cv.height; y++) {
      for (let x = 0; x < cv.width; x++) {
        const i = (y * cv.width + x) * 4;
        if (d[i] === rgb[0] && d[i + 1] === rgb[1] && d[i + 2] === rgb[2]) {
          return -120 * ((y - 8 * dpr) / (cv.height - 26 * dpr));
        }
      }
    }
    return null;
  });
  expect(right).toBeGreaterThan(-63);
  expect(right).toBeLessThan(-57);
});

test('a mono microphone: one trace, no key, and the level of its one channel', async ({ micBrowser }) => {
  const page = await openMic(micBrowser, 'sine1k', { init: monoTrack });
  const peak = page.locator('#snd-peak-hz');
  await expect(peak).toHaveText(/^Dominant frequency [\d,]+ Hz at -\d+ dBFS$/, { timeout: 10_000 });
  await expect.poll(async () => Number(/(-\d+) dBFS/.exec(await peak.textContent())[1]), { timeout: 10_000 }).toBeGreaterThanOrEqual(-7);
  await expect(page.locator('#snd-spec-key')).toBeHidden();
  await expect(page.locator('#snd-spectrum')).toHaveAttribute('aria-label', 'Live spectrum of the microphone, 20 Hz to 20,000 Hz, in dBFS');
  expect(await page.evaluate(pixelsOf, '--line')).toBe(0);
});

// One scale of levels: the meter's word and the noise floor's verdict for the same input.
const SCALE = [
  ['silence', 'silent', 'digital silence or close to it: the input is muted, or processing turns quiet sound to zero'],
  ['noise70', 'faint room noise', 'normal for a headset or laptop microphone in a quiet room'],
  ['noise57', 'background noise', 'high: background noise, hum or hiss, or the input volume is set high'],
];
for (const [name, word, verdict] of SCALE) {
  test(`${name}: the meter says "${word}" and the noise floor "${verdict.split(':')[0]}"`, async ({ micBrowser }) => {
    const page = await openMic(micBrowser, name);
    const rms = labFixture(name).rms;
    // The meter reads a few frames at a time, and a busy machine's fake device drops samples now
    // and then: wait for a reading at the fixture's level, and check the word shown with it.
    await expect
      .poll(async () => {
        const text = await page.locator('#snd-level').textContent();
        const shown = /^Level (\S+) dB/.exec(text)?.[1];
        const near = rms === -Infinity ? shown === '-inf' : Math.abs(Number(shown) - rms) <= 1;
        return near ? text.endsWith(`, ${word}`) : text;
      }, { timeout: 10_000 })
      .toBe(true);
    await expect(page.locator('#snd-noise')).toBeEnabled();
    await page.click('#snd-noise');
    await expect(page.locator('#snd-noise-out')).toHaveText(/^Noise floor \S+ dBFS RMS: /, { timeout: 10_000 });
    const out = await page.locator('#snd-noise-out').textContent();
    expect(out.endsWith(`: ${verdict}.`), out).toBe(true);
    const db = /^Noise floor (\S+) dBFS/.exec(out)[1];
    if (rms === -Infinity) expect(db).toBe('-inf');
    else expect(Math.abs(Number(db) - rms)).toBeLessThanOrEqual(1);
    await expect(page.locator('#snd-level')).toHaveText(new RegExp(`, ${word}$`));
  });
}

// Clipping is a sample at or above -0.1 dBFS: peaks 0.15 dB under it never count, peaks 0.07 dB
// over it count on every cycle.
test('peaks at -0.25 dBFS are not clipping: none counted over 3 s of samples', async ({ micBrowser }) => {
  const page = await openMic(micBrowser, 'under');
  await expect(page.locator('#snd-noise')).toBeEnabled();
  await page.click('#snd-noise');
  // The noise floor's 3 s pass through the same sample tap as the clip count.
  await expect(page.locator('#snd-noise-out')).toHaveText(/^Noise floor -3\.\d dBFS RMS: /, { timeout: 10_000 });
  await expect(page.locator('#snd-clips')).toHaveText('Clipped samples: 0');
});

test('peaks at -0.03 dBFS are clipping: counted on every cycle while listening', async ({ micBrowser }) => {
  const page = await openMic(micBrowser, 'over');
  const count = async () => Number((await page.locator('#snd-clips').textContent()).replace(/\D/g, ''));
  // 441 cycles a second with two peaks each, every one at least a sample over the level.
  await expect.poll(count, { timeout: 10_000 }).toBeGreaterThan(882);
  const first = await count();
  await expect.poll(count).toBeGreaterThan(first);
});

// WebKitGTK: the output reports 0 channels while it plays, and its recorder refuses every type
// (`noType`: it says so when asked; else its constructor throws, as the spy's `recorderThrows`).
function webkitQuirks(noType) {
  Object.defineProperty(AudioDestinationNode.prototype, 'maxChannelCount', { configurable: true, get: () => 0 });
  if (noType) {
    window.MediaRecorder = class extends window.MediaRecorder {};
    window.MediaRecorder.isTypeSupported = () => false;
  }
}

for (const [how, noType] of [
  ['no type', true],
  ['constructor throws', false],
]) {
  test(`WebKit's quirks (${how}): no false word about the output, and the recording is the sample tap's WAV`, async ({
    micBrowser,
  }) => {
    const page = await openMic(micBrowser, 'sine1k', { spy: { recorderThrows: !noType }, init: [webkitQuirks, noType] });
    await page.click('#snd-lab-out summary');
    await expect(page.locator('#snd-ch-note')).toHaveText(
      'This browser does not tell the page how many channels the output has, so there is no speaker map. The sweep, the tones and the polarity check below play on the left and right.',
    );
    await expect(page.locator('#snd-map')).toBeHidden();
    await expect(page.locator('#snd-tap')).toHaveText(/AudioWorklet/);

    await page.click('#snd-rec');
    await expect(page.locator('#snd-mic-note')).toHaveText(
      'This browser cannot record, so the page records the raw samples instead: the recording is a WAV file.',
    );
    await expect(page.locator('#snd-rec')).toHaveText(/^Recording \d\.\.\.$/);
    await expect(page.locator('#snd-mic-note')).toHaveText(RECORDED, { timeout: 15_000 });
    await expect(page.locator('#note')).toHaveAttribute('data-kind', 'ok');
    await expect(page.locator('#snd-rec')).toHaveText('Record 5 seconds');
    await expect(page.locator('#snd-play')).toBeEnabled();
    await expect(page.locator('#snd-rec-file')).toBeHidden();
    await expect(page.locator('#snd-wav-note')).toHaveText(
      /^WAV: 16-bit PCM, [\d,]+ Hz, \d channels?, 5\.0 seconds, from the raw samples\. This browser cannot record compressed audio, so there is no other file\. It is made here and sent nowhere\.$/,
    );
    const wav = await downloadWav(page);
    expect(wav).toMatchObject({ format: 1, bits: 16 });
    expect(Math.abs(wav.seconds - 5)).toBeLessThanOrEqual(0.05);
    expect(Math.abs(wav.rms - labFixture('sine1k').rms)).toBeLessThanOrEqual(1);
    // The recording played back is that WAV.
    const st = await spyState(page);
    // Asked for no type, the page never makes a recorder; one that throws is tried once.
    expect(st.recorders).toBe(noType ? 0 : 1);
    expect(st.created[0].type).toBe('audio/wav');
    await page.click('#snd-play');
    await expect(page.locator('#snd-mic-note')).toHaveText('Playing your recording.');
    await expect.poll(async () => (await spyState(page)).played).toEqual(['ok']);
    expect((await spyState(page)).plays).toEqual([st.created[0].url]);
  });
}

test('without a recorder and without raw samples, Record says the browser cannot record', async ({ micBrowser }) => {
  const page = await openMic(micBrowser, 'sine1k', {
    spy: { remove: ['MediaRecorder'] },
    graph: { noWorklet: true },
    init: () => delete BaseAudioContext.prototype.createScriptProcessor,
  });
  await expect(page.locator('#snd-tap')).toHaveText('This browser gives the page no raw samples, so there is no clip count, noise floor or WAV.');
  await page.click('#snd-rec');
  await expect(page.locator('#snd-mic-note')).toHaveText('This browser cannot record.');
  await expect(page.locator('#note')).toHaveAttribute('data-kind', 'warn');
  await expect(page.locator('#snd-rec')).toHaveText('Record 5 seconds');
  await expect(page.locator('#snd-rec')).toBeEnabled();
});

// The recorder's file is named by what it holds: the data's first bytes where they say, else the
// type the recorder gave. Firefox renames an Ogg file to .ogx unless it ends in .ogg.
const OGG = [0x4f, 0x67, 0x67, 0x53];
const FILE_NAMES = [
  ['Firefox: no type from the recorder, Ogg data typed', '', 'audio/ogg; codecs=opus', OGG, 'ogg'],
  ['WebM declared, Ogg data', 'audio/webm;codecs=opus', '', OGG, 'ogg'],
  ['MP4 data', 'audio/mp4', '', [0, 0, 0, 0x18, 0x66, 0x74, 0x79, 0x70], 'm4a'],
  ['WAV data of no declared type', '', '', [0x52, 0x49, 0x46, 0x46, 0, 0, 0, 0, 0x57, 0x41, 0x56, 0x45], 'wav'],
  ['WebM declared, data of no known kind', 'audio/webm;codecs=opus', '', [0x61, 0x62, 0x63, 0x64], 'webm'],
];
// One page for the table: each file made by the next recorder, from a microphone started again.
test("the recorder's file is saved under the extension of what it holds, for each kind of recorder", async ({
  micBrowser,
}) => {
  const recorder = ([, mimeType, chunkType, bytes]) => ({ mimeType, chunkType, bytes });
  const page = await openMic(micBrowser, 'sine1k', { spy: { recorder: recorder(FILE_NAMES[0]) } });
  for (const [i, c] of FILE_NAMES.entries()) {
    const [name, , , , ext] = c;
    await test.step(`the recorder's file is saved as .${ext}: ${name}`, async () => {
      if (i > 0) {
        await page.evaluate((r) => (window.__audio.recorder = r), recorder(c));
        await page.click('#snd-mic');
        await expect(page.locator('#snd-mic-note')).toHaveText(LISTENING, { timeout: 20_000 });
      }
      await page.click('#snd-rec');
      await page.click('#snd-mic');
      await expect(page.locator('#snd-mic-note')).toHaveText(RECORDED);
      const [file] = await Promise.all([page.waitForEvent('download'), page.click('#snd-rec-file')]);
      expect(file.suggestedFilename()).toBe(`ondrel-recording.${ext}`);
      expect((await spyState(page)).recorders).toBe(i + 1);
    });
  }
});

const LEAVE = [
  ['leaving the view', (page) => showTab(page, 'mouse')],
  ['Reset', (page) => page.click('#reset')],
  [
    'page hide',
    (page) => page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: true }))),
  ],
];

for (const [how, leave] of LEAVE) {
  test(`${how} stops every lab sound, the monitor, the spectrum and the sample tap`, async ({ micBrowser }) => {
    const page = await openMic(micBrowser, 'sine1k');
    await page.selectOption('#snd-monitor', '0.5');
    await page.click('#snd-lab-out summary');
    await page.click('#snd-sweep');
    await expect(page.locator('#snd-sweep')).toHaveClass(/playing/);
    await expect(page.locator('#snd-tap')).toHaveText(/AudioWorklet/);
    await expect.poll(async () => (await graphState(page)).frames).toBeGreaterThan(0);
    await leave(page);

    const g = await graphState(page);
    const speakers = g.edges.find((e) => String(e[1]).startsWith('destination') && g.nodes[e[0]].kind === 'GainNode');
    const speakerCtx = g.nodes[speakers[0]].ctx;
    // The speaker context is kept (as the beeps' is); every other context is closed.
    g.contexts.forEach((s, i) => expect(s, `context ${i}`).toBe(i === speakerCtx ? 'running' : 'closed'));
    const spied = await spyState(page);
    expect(spied.tracks).toEqual(['ended']);
    // The worklet's module was loaded from one address of the page's own making, released once loaded.
    expect(spied.modules).toHaveLength(1);
    expect(spied.modulesRevoked).toEqual(spied.modules);
    // Nothing of the lab is left connected on the speaker context; its sources have ended.
    for (const n of g.nodes.filter((x) => x.ctx === speakerCtx && ['MediaStreamAudioSourceNode', 'DelayNode'].includes(x.kind))) {
      expect(n.disconnected, `${n.kind} ${n.id}`).toBe(true);
    }
    await expect.poll(async () => (await graphState(page)).nodes.filter((n) => n.started && !n.ended)).toEqual([]);
    const worklet = g.nodes.find((n) => n.kind === 'AudioWorkletNode');
    expect(worklet.disconnected).toBe(true);
    const frames = g.frames;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect((await graphState(page)).frames).toBe(frames);
    await expect(page.locator('#snd-sweep')).not.toHaveClass(/playing/);
    await expect(page.locator('#snd-lab-in')).toBeHidden();
  });
}
