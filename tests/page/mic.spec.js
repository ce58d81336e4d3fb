// Microphone test of the Sound view, against Chromium's fake microphone reading generated WAV files.
'use strict';
const { expect } = require('@playwright/test');
const { test, soundPage, spyState } = require('./lib/audio');
const { pauseSoon, showTab } = require('./lib/page');
const { labFixture } = require('./lib/sndlab');

test.describe.configure({ timeout: 60_000 });

const LISTENING = 'Listening to Fake Default Audio Input. Speak or clap and watch the bar.';
const BLOCKED =
  'Microphone access was blocked. Allow it in your browser (look near the address bar), then press Start again.';
const NOT_FOUND = 'No microphone was found. Plug one in or choose another input.';
const SILENT_WARNING =
  'No sound picked up for 4 seconds. Speak or clap. If the bar stays flat, check the mute switch and input volume, or choose another input.';
const RECORDED =
  'Recorded. Press Play back to hear yourself. Use headphones so the speakers do not feed back into the microphone.';

let errors;
let contexts = [];
// Each test's page is closed with it: a page left open keeps its microphone, meter and audio
// threads running, and slows every later test in the worker.
test.afterEach(async () => {
  for (const c of contexts) await c.close();
  contexts = [];
  expect(errors, 'no script errors reach the console').toEqual([]);
});

// Opens the Sound view in a browser whose microphone is `mic` (a fixture name, 'deny' or 'none').
async function open(micBrowser, mic, opts = {}) {
  const r = await soundPage(await micBrowser(mic), opts);
  errors = r.errors;
  contexts.push(r.context);
  if (opts.clock === 'paused') await pauseSoon(r.page);
  return r.page;
}

// Opening a fake device can take seconds on a busy machine.
async function startMic(page, text = LISTENING) {
  await page.click('#snd-mic');
  await expect(page.locator('#snd-mic-note')).toHaveText(text, { timeout: 20_000 });
}

const LEVELS = [
  { mic: 'tone', line: 'Level -9 dB, peak -6 dB, loud', width: 85, hot: false, aria: '-9' },
  { mic: 'full', line: 'Level -3 dB, peak 0 dB, too loud, may distort', width: 95, hot: true, aria: '-3' },
  { mic: 'good', line: 'Level -29 dB, peak -26 dB, good', width: 51.7, hot: false, aria: '-29' },
  { mic: 'quiet', line: 'Level -43 dB, peak -40 dB, quiet', width: 28.3, hot: false, aria: '-43' },
  { mic: 'silence', line: 'Level -inf dB, peak -inf dB, silent', width: 0, hot: false, aria: '-60' },
];

for (const c of LEVELS) {
  test(`the "${c.mic}" microphone reads "${c.line}"`, async ({ micBrowser }) => {
    const page = await open(micBrowser, c.mic);
    await startMic(page);
    await expect(page.locator('#note')).toHaveText(LISTENING);
    await expect(page.locator('#note')).toHaveAttribute('data-kind', 'ok');
    await expect(page.locator('#snd-mic')).toHaveText('Stop microphone');
    await expect(page.locator('#snd-rec')).toBeEnabled();
    await expect(page.locator('#snd-level')).toHaveText(c.line);
    // The accessible value follows at most every 250 ms.
    await expect(page.locator('#snd-meter')).toHaveAttribute('aria-valuenow', c.aria);
    // A busy machine can drop a few captured samples; the bar settles on the level in a frame or two.
    await expect
      .poll(() => page.evaluate(() => parseFloat(document.getElementById('snd-fill').style.width)))
      .toBeCloseTo(c.width, 0);
    const m = await page.evaluate(() => ({
      hot: document.getElementById('snd-fill').classList.contains('hot'),
      colour: getComputedStyle(document.getElementById('snd-fill')).backgroundColor,
    }));
    expect(m.hot).toBe(c.hot);
    if (c.hot) expect(m.colour).toBe('rgb(232, 89, 12)');

    // The live signal is only analysed: the source feeds one 2048-point analyser and nothing else.
    const st = await spyState(page);
    const src = st.nodes.find((n) => n.kind === 'source');
    expect(src.to).toHaveLength(1);
    const an = st.nodes[src.to[0]];
    expect(an.kind).toBe('analyser');
    expect(an.to).toEqual([]);
    expect(await page.evaluate((id) => window.__audio.live[id].fftSize, an.id)).toBe(2048);
  });
}

// Two-channel microphones: the meter reads each channel and shows the louder one. Mixed into one, a
// side alone reads 6 dB low: the -6 dBFS tone as "Level -15 dB, peak -12 dB, loud", and the side at
// the edge of clipping as "Level -9 dB, peak -6 dB, loud", never too loud.
const STEREO_LEVELS = [
  { mic: 'left', line: 'Level -9 dB, peak -6 dB, loud, left louder', aria: '-9', hot: false },
  { mic: 'leftClip', line: 'Level -3 dB, peak 0 dB, too loud, may distort, left louder', aria: '-3', hot: true },
  { mic: 'rightClip', line: 'Level -3 dB, peak 0 dB, too loud, may distort, right louder', aria: '-3', hot: true },
];

for (const c of STEREO_LEVELS) {
  test(`the two-channel "${c.mic}" microphone reads its louder channel: "${c.line}"`, async ({ micBrowser }) => {
    const page = await open(micBrowser, labFixture(c.mic).file);
    await startMic(page);
    const channels = await page.evaluate(() => window.__audio.streams[0].getAudioTracks()[0].getSettings().channelCount);
    expect(channels).toBe(2);
    await expect(page.locator('#snd-level')).toHaveText(c.line);
    await expect(page.locator('#snd-meter')).toHaveAttribute('aria-valuenow', c.aria);
    await expect(page.locator('#snd-fill')).toHaveClass(c.hot ? /\bhot\b/ : /^snd-fill$/);

    // The mixed analyser is fed as before; the channels' analysers (and the sound lab's) come from
    // sources of their own. All are only read, and stopping closes the context they live on.
    const st = await spyState(page);
    const sources = st.nodes.filter((n) => n.kind === 'source');
    expect(sources.length).toBeGreaterThanOrEqual(2);
    expect(sources[0].to).toHaveLength(1);
    const analysers = st.nodes.filter((n) => n.kind === 'analyser' && n.ctx === sources[0].ctx);
    expect(analysers.length).toBeGreaterThanOrEqual(3);
    for (const an of analysers) expect(an.to).toEqual([]);
    await page.click('#snd-mic');
    await expect(page.locator('#snd-level')).toHaveText('Microphone is off.');
    await expect.poll(async () => (await spyState(page)).contexts[sources[0].ctx]).toBe('closed');
  });
}

test('silence warns once, just after 4 seconds', async ({ micBrowser }) => {
  const page = await open(micBrowser, 'silence', { clock: 'paused' });
  await startMic(page);
  await page.clock.runFor(4000);
  await expect(page.locator('#snd-mic-note')).toHaveText(LISTENING);
  await page.clock.runFor(40);
  await expect(page.locator('#snd-mic-note')).toHaveText(SILENT_WARNING);
  await expect(page.locator('#note')).toHaveText(SILENT_WARNING);
  await expect(page.locator('#note')).toHaveAttribute('data-kind', 'warn');
  const writes = await page.evaluate(() => {
    window.__writes = 0;
    new MutationObserver((list) => (window.__writes += list.length)).observe(
      document.getElementById('snd-mic-note'),
      { childList: true, characterData: true, subtree: true },
    );
    return window.__writes;
  });
  expect(writes).toBe(0);
  await page.clock.runFor(8000);
  await expect(page.locator('#snd-level')).toHaveText('Level -inf dB, peak -inf dB, silent');
  expect(await page.evaluate(() => window.__writes)).toBe(0);
});

test('a clap in the first 4 seconds means no silence warning, however long the quiet lasts', async ({
  micBrowser,
}) => {
  // The page clock runs with real time here, so the clap reaches the meter at its place in the file.
  const page = await open(micBrowser, 'clap', { clock: true, spy: { trace: true } });
  await startMic(page);
  await expect
    .poll(() => page.evaluate(() => window.__audio.frames.some((f) => f.pk > 0.01)), { timeout: 15_000 })
    .toBe(true);
  // The first frame comes as the stream opens; the clap must be heard within the first 4 s.
  const [opened, heardAt] = await page.evaluate(() => [
    window.__audio.frames[0].t,
    window.__audio.frames.find((f) => f.pk > 0.01).t,
  ]);
  expect(heardAt - opened).toBeLessThan(4000);
  await page.clock.runFor(10_000);
  await expect(page.locator('#snd-level')).toHaveText(/silent$/);
  await expect(page.locator('#snd-mic-note')).toHaveText(LISTENING);
  await expect(page.locator('#note')).toHaveText(LISTENING);
});

test('the peak marker holds the burst for 1.5 s after its last higher peak, then falls to the current peak', async ({
  micBrowser,
}) => {
  const page = await open(micBrowser, 'burst', { clock: true, spy: { trace: true } });
  await startMic(page);
  const db = (x) => (x > 0.000001 ? 20 * Math.log10(x) : -120);
  const held = (left) => (parseFloat(left) / 100) * 60 - 60;
  const trace = async () => {
    const frames = await page.evaluate(() => window.__audio.frames);
    // The marker each frame left behind is read at the start of the next one.
    // Times are the meter's own, the ones its 1.5 s hold is measured by.
    return frames.slice(0, -1).map((f, i) => ({ t: f.now, pdb: db(f.pk), peak: held(frames[i + 1].left) }));
  };
  let f;
  await expect
    .poll(
      async () => {
        f = await trace();
        const loud = f.findIndex((x) => x.pdb > -10);
        return loud >= 0 && f.at(-1).t - f[loud].t > 2500;
      },
      { timeout: 20_000 },
    )
    .toBe(true);
  // k: the burst frame with the burst's highest peak, the last one to raise the held peak.
  const first = f.findIndex((x) => x.pdb > -10);
  let k = first;
  for (let i = first + 1; i < f.length && f[i].t - f[first].t < 1000; i++) if (f[i].pdb > f[k].pdb) k = i;
  expect(f[k].pdb).toBeGreaterThan(-7);
  expect(f[k].peak).toBeCloseTo(f[k].pdb, 3);
  const fall = f.findIndex((x) => x.t - f[k].t > 1500);
  expect(fall).toBeGreaterThan(k);
  for (let i = k; i < fall; i++) expect(f[i].peak).toBeCloseTo(f[k].pdb, 3);
  expect(f[fall].pdb).toBeLessThan(-35);
  expect(f[fall].peak).toBeCloseTo(f[fall].pdb, 3);
});

for (const [raw, on] of [
  [true, false],
  [false, true],
]) {
  test(`with the raw box ${raw ? 'checked' : 'unchecked'} the processing constraints are all ${on ? 'on' : 'off'}`, async ({
    micBrowser,
  }) => {
    const page = await open(micBrowser, 'tone');
    await page.locator('#snd-raw').setChecked(raw);
    await startMic(page);
    const { gum } = await spyState(page);
    expect(gum).toEqual([{ audio: { echoCancellation: on, noiseSuppression: on, autoGainControl: on } }]);
  });
}

test('choosing another input while listening reopens the microphone on exactly that device', async ({
  micBrowser,
}) => {
  const page = await open(micBrowser, 'tone');
  await startMic(page);
  // The list is refilled after the microphone starts, now with names.
  await expect(page.locator('#snd-in option')).not.toHaveCount(1);
  const other = await page.locator('#snd-in option').nth(1).evaluate((o) => ({ id: o.value, label: o.textContent }));
  await page.selectOption('#snd-in', other.id);
  await expect(page.locator('#snd-mic-note')).toHaveText(`Listening to ${other.label}. Speak or clap and watch the bar.`);
  const st = await spyState(page);
  expect(st.gum.at(-1).audio.deviceId).toEqual({ exact: other.id });
  expect(st.tracks).toEqual(['ended', 'live']);
  expect(st.contexts.filter((s) => s === 'closed')).toHaveLength(1);
});

// The microphone refused by the browser ('deny', 'none'), or each request refused with an error of
// that name (in one page: each error given to the next request after the last one was told).
const FAILURES = [
  { mic: 'deny', errors: [['', BLOCKED]] },
  { mic: 'none', errors: [['', NOT_FOUND]] },
  {
    mic: 'tone',
    errors: [
      ['SecurityError', BLOCKED],
      ['OverconstrainedError', NOT_FOUND],
      ['NotReadableError', 'The microphone is busy or unavailable. Close other apps that use it, then try again.'],
      ['AbortError', 'The microphone could not start (AbortError).'],
      ['-', 'The microphone could not start (error).'],
    ],
  },
];

for (const c of FAILURES) {
  const names = c.errors.map(([name]) => name).filter(Boolean).join(', ');
  test(`microphone ${c.mic}${names ? ' ' + names : ''}: each failure told, and the button works again`, async ({ micBrowser }) => {
    const page = await open(micBrowser, c.mic, { spy: { gumError: c.errors[0][0] } });
    for (const [i, [name, text]] of c.errors.entries()) {
      await test.step(`microphone ${c.mic}${name ? ' ' + name : ''}: "${text.slice(0, 40)}..."`, async () => {
        if (i > 0) {
          // The last one's words stay until the next request is told: they must differ from these.
          expect(text).not.toBe(c.errors[i - 1][1]);
          await page.evaluate((n) => (window.__audio.gumError = n), name);
        }
        await page.click('#snd-mic');
        await expect(page.locator('#snd-mic-note')).toHaveText(text);
        await expect(page.locator('#note')).toHaveText(text);
        await expect(page.locator('#note')).toHaveAttribute('data-kind', 'warn');
        await expect(page.locator('#snd-mic')).toBeEnabled();
        await expect(page.locator('#snd-mic')).toHaveText('Start microphone');
        await expect(page.locator('#snd-rec')).toBeDisabled();
        await expect(page.locator('#snd-level')).toHaveText('Microphone is off.');
      });
    }
    expect((await spyState(page)).gum).toHaveLength(c.errors.length);
  });
}

test('while permission is pending the button waits and a second request is never made', async ({ micBrowser }) => {
  const page = await open(micBrowser, 'tone', { spy: { gumHang: true } });
  await page.click('#snd-mic');
  await expect(page.locator('#snd-mic-note')).toHaveText('Waiting for permission. Allow the microphone in the prompt.');
  await expect(page.locator('#note')).toHaveAttribute('data-kind', 'idle');
  await expect(page.locator('#snd-mic')).toBeDisabled();
  await page.locator('#snd-mic').dispatchEvent('click');
  expect((await spyState(page)).gum).toHaveLength(1);
});

// The view as it is with the microphone off and nothing waiting.
async function expectMicIdle(page) {
  await expect(page.locator('#snd-mic')).toBeEnabled();
  await expect(page.locator('#snd-mic')).toHaveText('Start microphone');
  await expect(page.locator('#snd-level')).toHaveText('Microphone is off.');
  await expect(page.locator('#snd-rec')).toBeDisabled();
  await expect(page.locator('#snd-mic-note')).toHaveText('');
  await expect(page.locator('#note')).toBeHidden();
}

for (const [how, drop] of [
  ['Reset', (page) => page.click('#reset')],
  [
    'leaving and coming back',
    async (page) => {
      await showTab(page, 'mouse');
      await showTab(page, 'sound');
    },
  ],
]) {
  test(`${how} drops a pending request: granted later, it is closed and the view stays idle and usable`, async ({
    micBrowser,
  }) => {
    const page = await open(micBrowser, 'tone', { spy: { gumHold: true } });
    await page.click('#snd-mic');
    await expect(page.locator('#snd-mic')).toBeDisabled();
    await drop(page);
    await expectMicIdle(page);
    // The dropped request is granted now: its microphone is closed at once and nothing opens.
    await page.evaluate(() => window.__audio.release());
    await expect.poll(async () => (await spyState(page)).tracks).toEqual(['ended']);
    await expectMicIdle(page);
    expect((await spyState(page)).contexts).toEqual([]);
    // The button works: a new request opens the microphone.
    await page.click('#snd-mic');
    await page.evaluate(() => window.__audio.release());
    await expect(page.locator('#snd-mic-note')).toHaveText(LISTENING, { timeout: 20_000 });
    await expect.poll(async () => (await spyState(page)).tracks).toEqual(['ended', 'live']);
  });
}

test('a microphone granted after leaving the view is closed at once', async ({ micBrowser }) => {
  const page = await open(micBrowser, 'tone', { spy: { gumHold: true } });
  await page.click('#snd-mic');
  // The view changes a task after the click: the request must be granted after it has.
  await showTab(page, 'mouse');
  await page.evaluate(() => window.__audio.release());
  await expect.poll(async () => (await spyState(page)).tracks).toEqual(['ended']);
  await showTab(page, 'sound');
  await expect(page.locator('#snd-mic')).toBeEnabled();
  await expect(page.locator('#snd-mic')).toHaveText('Start microphone');
  await expect(page.locator('#snd-level')).toHaveText('Microphone is off.');
  expect((await spyState(page)).contexts).toEqual([]);
});

const MISSING = [
  { remove: ['AudioContext'], text: 'This browser cannot use the microphone here.' },
  { remove: ['mediaDevices'], text: 'This browser cannot use the microphone here.' },
  { remove: ['getUserMedia'], text: 'This browser cannot use the microphone here.' },
];

for (const c of MISSING) {
  test(`without ${c.remove} the microphone button explains itself`, async ({ micBrowser }) => {
    const page = await open(micBrowser, 'tone', { spy: { remove: c.remove } });
    await page.click('#snd-mic');
    await expect(page.locator('#snd-mic-note')).toHaveText(c.text);
    await expect(page.locator('#note')).toHaveAttribute('data-kind', 'warn');
    await expect(page.locator('#snd-mic')).toBeEnabled();
  });
}

// A browser that cannot record says so, not that the microphone failed, and keeps the raw samples.
for (const [label, spy] of [
  ['without a recorder', { remove: ['MediaRecorder'] }],
  ['with a recorder that refuses the stream', { recorderThrows: true }],
]) {
  test(`${label} Record says the browser cannot record, and records a WAV while the meter keeps listening`, async ({
    micBrowser,
  }) => {
    // On the paused page clock: the five seconds pass when the test says.
    const page = await open(micBrowser, 'tone', { spy, clock: 'paused' });
    await startMic(page);
    await page.click('#snd-rec');
    await expect(page.locator('#snd-mic-note')).toHaveText(
      'This browser cannot record, so the page records the raw samples instead: the recording is a WAV file.',
    );
    await expect(page.locator('#snd-rec')).toBeDisabled();
    await expect(page.locator('#snd-rec')).toHaveText('Recording 5...');
    // The meter keeps reading the microphone while the raw samples are kept.
    await page.clock.runFor(1000);
    await expect(page.locator('#snd-rec')).toHaveText('Recording 4...');
    await expect(page.locator('#snd-level')).toHaveText('Level -9 dB, peak -6 dB, loud');
    await page.clock.runFor(3999);
    await expect(page.locator('#snd-rec')).toHaveText('Recording 1...');
    await expect(page.locator('#snd-mic-note')).not.toHaveText(RECORDED);
    await page.clock.runFor(1);
    // The WAV waits a moment for the sample tap's own end of the five seconds, which it has not
    // reached in the little real time this took, then is made of what the tap has.
    await page.clock.runFor(1000);
    await expect(page.locator('#snd-mic-note')).toHaveText(RECORDED, { timeout: 15_000 });
    await expect(page.locator('#snd-rec')).toBeEnabled();
    await expect(page.locator('#snd-play')).toBeEnabled();
    expect((await spyState(page)).created.map((c) => c.type)).toEqual(['audio/wav']);
  });
}

test('without animation frames the meter still runs', async ({ micBrowser }) => {
  const page = await open(micBrowser, 'tone', { spy: { remove: ['requestAnimationFrame'] } });
  await startMic(page);
  await expect(page.locator('#snd-level')).toHaveText('Level -9 dB, peak -6 dB, loud');
});

test('recording counts down 5 to 1, gives a playable recording, and plays it back', async ({ micBrowser }) => {
  const page = await open(micBrowser, 'tone', { clock: 'paused' });
  await startMic(page);
  const rec = page.locator('#snd-rec');
  await rec.click();
  for (const n of [5, 4, 3, 2, 1]) {
    await expect(rec).toHaveText(`Recording ${n}...`);
    await expect(rec).toBeDisabled();
    await page.clock.runFor(n === 1 ? 999 : 1000);
  }
  await expect(rec).toHaveText('Recording 1...');
  await page.clock.runFor(1);
  await expect(rec).toHaveText('Record 5 seconds');
  await expect(rec).toBeEnabled();
  await expect(page.locator('#snd-play')).toBeEnabled();
  await expect(page.locator('#snd-mic-note')).toHaveText(RECORDED);
  await expect(page.locator('#note')).toHaveAttribute('data-kind', 'ok');

  const st = await spyState(page);
  expect(st.recorders).toBe(1);
  expect(st.created).toHaveLength(1);
  expect(st.created[0].type).toMatch(/^audio\/webm/);
  const seconds = await page.evaluate(async () => {
    const bytes = await window.__audio.lastBlob.arrayBuffer();
    const audio = await new OfflineAudioContext(1, 1, 44100).decodeAudioData(bytes);
    return audio.duration;
  });
  expect(seconds).toBeGreaterThan(0);

  await page.click('#snd-play');
  await expect(page.locator('#snd-mic-note')).toHaveText('Playing your recording.');
  await expect.poll(async () => (await spyState(page)).played).toEqual(['ok']);
  expect((await spyState(page)).plays).toEqual([st.created[0].url]);
});

test('Record pressed twice quickly makes one recording', async ({ micBrowser }) => {
  const page = await open(micBrowser, 'tone', { clock: 'paused' });
  await startMic(page);
  await page.dblclick('#snd-rec');
  await expect(page.locator('#snd-rec')).toHaveText('Recording 5...');
  await page.clock.runFor(5000);
  await expect(page.locator('#snd-play')).toBeEnabled();
  const st = await spyState(page);
  expect(st.recorders).toBe(1);
  expect(st.created).toHaveLength(1);
});

for (const [how, leave] of [
  ['leaving the view', async (page) => (await showTab(page, 'mouse'), showTab(page, 'sound'))],
  ['Reset', (page) => page.click('#reset')],
]) {
  test(`${how} stops the microphone and discards a finished recording`, async ({ micBrowser }) => {
    const page = await open(micBrowser, 'tone', { clock: 'paused' });
    await startMic(page);
    await page.click('#snd-rec');
    await page.clock.runFor(5000);
    await expect(page.locator('#snd-play')).toBeEnabled();
    await page.click('#snd-play');
    await expect(page.locator('#snd-mic-note')).toHaveText('Playing your recording.');
    await leave(page);
    await expect(page.locator('#snd-play')).toBeDisabled();
    await expect(page.locator('#snd-rec')).toBeDisabled();
    await expect(page.locator('#snd-mic')).toHaveText('Start microphone');
    await expect(page.locator('#snd-level')).toHaveText('Microphone is off.');
    await expect(page.locator('#snd-mic-note')).toHaveText('');
    await expect(page.locator('#snd-out-note')).toHaveText('Nothing playing.');
    await expect(page.locator('#snd-meter')).toHaveAttribute('aria-valuenow', '-60');
    // No note is left speaking of the recording that is gone.
    await expect(page.locator('#note')).toBeHidden();
    const st = await spyState(page);
    expect(st.tracks).toEqual(['ended']);
    expect(st.contexts).toEqual(['closed']);
    expect(st.revoked).toEqual([st.created[0].url]);
    expect(await page.evaluate(() => [...document.querySelectorAll('audio')].length)).toBe(0);
  });
}

test('leaving the view during a recording keeps nothing of it', async ({ micBrowser }) => {
  const page = await open(micBrowser, 'tone', { clock: 'paused' });
  await startMic(page);
  await page.click('#snd-rec');
  await page.clock.runFor(2000);
  await showTab(page, 'mouse');
  await showTab(page, 'sound');
  await expect(page.locator('#snd-rec')).toHaveText('Record 5 seconds');
  await page.clock.runFor(5000);
  await expect(page.locator('#snd-play')).toBeDisabled();
  await expect(page.locator('#snd-mic-note')).toHaveText('');
  const st = await spyState(page);
  expect(st.created.length).toBe(st.revoked.length);
  expect(st.tracks).toEqual(['ended']);
});

test('stopping the microphone during a recording keeps what was recorded', async ({ micBrowser }) => {
  const page = await open(micBrowser, 'tone', { clock: 'paused' });
  await startMic(page);
  await page.click('#snd-rec');
  await page.clock.runFor(2000);
  await page.click('#snd-mic');
  await expect(page.locator('#snd-rec')).toHaveText('Record 5 seconds');
  await expect(page.locator('#snd-rec')).toBeDisabled();
  await expect(page.locator('#snd-play')).toBeEnabled();
  await expect(page.locator('#snd-mic-note')).toHaveText(RECORDED);
  expect((await spyState(page)).tracks).toEqual(['ended']);
  // Played to its end, the recording is there to play again, and the note says so.
  await page.click('#snd-play');
  await expect(page.locator('#note')).toHaveText('Playing your recording.');
  await expect(page.locator('#note')).toHaveText(RECORDED, { timeout: 15_000 });
  await expect(page.locator('#snd-mic-note')).toHaveText(RECORDED);
  await expect(page.locator('#snd-play')).toBeEnabled();
});

test('the peak marker shows only while the microphone listens', async ({ micBrowser }) => {
  const page = await open(micBrowser, 'silence');
  const marker = page.locator('#snd-peak');
  await expect(marker).toBeHidden();
  await startMic(page);
  await expect(marker).toBeVisible();
  await page.click('#snd-mic');
  await expect(page.locator('#snd-level')).toHaveText('Microphone is off.');
  await expect(marker).toBeHidden();
});

// Another browser's recorder: the type it reports, its data's type, the data's first bytes, and
// the type the recording is kept as.
const OGG = [0x4f, 0x67, 0x67, 0x53];
const RECORDERS = [
  ['Firefox: no type from the recorder, Ogg data typed', '', 'audio/ogg; codecs=opus', OGG, 'audio/ogg; codecs=opus'],
  ['no type anywhere, Ogg data', '', '', OGG, 'audio/ogg'],
  ['no type anywhere, WebM data', '', '', [0x1a, 0x45, 0xdf, 0xa3], 'audio/webm'],
  ['no type anywhere, data of no known kind', '', '', [0x61, 0x62, 0x63, 0x64], ''],
  ['the recorder names its type', 'audio/mp4', '', [0x61, 0x62, 0x63, 0x64], 'audio/mp4'],
];
// One page for the table: each recording made by the next recorder, from a microphone started again.
test('a recording is labelled by its own type, for each kind of recorder', async ({ micBrowser }) => {
  const recorder = ([, mimeType, chunkType, bytes]) => ({ mimeType, chunkType, bytes });
  const page = await open(micBrowser, 'tone', { spy: { recorder: recorder(RECORDERS[0]) } });
  const kept = [];
  for (const [i, c] of RECORDERS.entries()) {
    await test.step(c[0], async () => {
      if (i > 0) await page.evaluate((r) => (window.__audio.recorder = r), recorder(c));
      await startMic(page);
      await page.click('#snd-rec');
      await page.click('#snd-mic');
      await expect(page.locator('#snd-mic-note')).toHaveText(RECORDED);
      await expect(page.locator('#snd-play')).toBeEnabled();
      kept.push(c[4]);
      const st = await spyState(page);
      expect(st.created.map((r) => r.type)).toEqual(kept);
      expect(st.recorders).toBe(i + 1);
    });
  }
});

test('the Stop microphone button closes the stream', async ({ micBrowser }) => {
  const page = await open(micBrowser, 'tone');
  await startMic(page);
  await page.click('#snd-mic');
  await expect(page.locator('#snd-mic-note')).toHaveText('Microphone stopped.');
  await expect(page.locator('#note')).toHaveAttribute('data-kind', 'idle');
  await expect(page.locator('#snd-level')).toHaveText('Microphone is off.');
  await expect(page.locator('#snd-fill')).toHaveAttribute('style', /width: 0%/);
  const st = await spyState(page);
  expect(st.tracks).toEqual(['ended']);
  expect(st.contexts).toEqual(['closed']);
});

test('a microphone that ends by itself is reported; one already replaced is ignored', async ({ micBrowser }) => {
  const page = await open(micBrowser, 'tone');
  await startMic(page);
  await page.click('#snd-mic');
  await startMic(page);
  const endTrack = (i) =>
    page.evaluate((n) => window.__audio.streams[n].getAudioTracks()[0].dispatchEvent(new Event('ended')), i);
  await endTrack(0);
  await expect(page.locator('#snd-mic')).toHaveText('Stop microphone');
  await expect(page.locator('#snd-mic-note')).toHaveText(LISTENING);
  await endTrack(1);
  await expect(page.locator('#snd-mic-note')).toHaveText('The microphone was disconnected or stopped.');
  await expect(page.locator('#note')).toHaveAttribute('data-kind', 'warn');
  await expect(page.locator('#snd-mic')).toHaveText('Start microphone');
  expect((await spyState(page)).tracks).toEqual(['ended', 'ended']);
});

test('hiding the page stops the microphone', async ({ micBrowser }) => {
  const page = await open(micBrowser, 'tone');
  await startMic(page);
  await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: true })));
  await expect(page.locator('#snd-level')).toHaveText('Microphone is off.');
  expect((await spyState(page)).tracks).toEqual(['ended']);
});

test('play back goes to the chosen output, and a refused play asks to press again', async ({ micBrowser }) => {
  const devices = [
    { deviceId: 'o1', kind: 'audiooutput', label: 'Headphones', groupId: 'g' },
    { deviceId: 'i1', kind: 'audioinput', label: '', groupId: 'g' },
  ];
  const page = await open(micBrowser, 'tone', { clock: 'paused', spy: { devices, playRejects: true, sinks: 'ok' } });
  await page.selectOption('#snd-out', 'o1');
  await startMic(page);
  await page.click('#snd-rec');
  await page.clock.runFor(5000);
  await page.click('#snd-play');
  await expect(page.locator('#snd-mic-note')).toHaveText('Playback was blocked. Press Play back again.');
  await expect(page.locator('#note')).toHaveAttribute('data-kind', 'warn');
  const st = await spyState(page);
  expect(st.mediaSinks).toEqual(['o1']);
  expect(st.plays).toHaveLength(1);
});
