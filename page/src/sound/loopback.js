// Sound lab, speaker to microphone: plays the loopback programme through the chosen output while
// the microphone records it, then gives the round trip, the response of speaker, room and
// microphone together with its harmonic distortion, the microphone's channels, and a left/right
// quiz for headphones. Built the first time its panel opens.
import TAP_WORKLET from './tap.worklet.js';
import { byId } from '../core/dom.js';
import { offerFindings } from '../core/findings.js';
import { say } from '../core/shell.js';
import { watchPalette } from '../core/theme.js';
import { disconnectAll, labButton, labEl } from './lab-el.js';
import { gridColours, logGrid } from './logaxis.js';
import { DEAD_BELOW, DEAD_DBFS, LATENCY_RULE, SAME_CORRELATION, SIDE_DB } from './loopback-math.js';
import { analyseCapture, HEARD_SCORE, programme, SWEEP_CLEAR_DB } from './loopback-programme.js';
import { AudioCtx, ensureCtx, snd, sndIn } from './sound.js';
import { wavBlob } from './wav.js';

const PROCESSING = [
  ['echoCancellation', 'echo cancellation'],
  ['noiseSuppression', 'noise suppression'],
  ['autoGainControl', 'automatic gain'],
];
const PLOT = { lo: 20, hi: 20000, top: 12, bottom: -72, step: 12, unit: 'dB, 1 kHz = 0' };
const QUIZ_ROUNDS = 6;
const NO_SAMPLES_SECS = 4;
const CHANNEL_NAMES = ['left', 'right'];

const box = byId('snd-loop');
// `run` counts measurements, so one that is stopped drops what arrives late; `last`: the latest
// analysis and what it needs for the downloads; `quiz`: the quiz under way.
const loop = { ui: null, run: 0, busy: false, mic: null, player: null, last: null, quiz: null, url: null };
const tapModules = new WeakMap();

function status(text, kind) {
  loop.ui.status.textContent = text;
  if (kind) say('sound', text, kind);
}

function list(words) {
  return words.length < 2 ? words.join('') : words.slice(0, -1).join(', ') + ' and ' + words[words.length - 1];
}

const fmtMs = (ms) => (Math.round(ms * 10) / 10).toFixed(1) + ' ms';
const fmtDb = (db) => (db > 0 ? '+' : '') + db.toFixed(1) + ' dB';

function build() {
  const row = (...kids) => labEl('div', { class: 'snd-row' }, ...kids);
  const consent = labEl('input', { type: 'checkbox', id: 'snd-loop-ok' });
  const ui = {
    consent,
    run: labButton('snd-loop-run', 'Measure'),
    stop: labButton('snd-loop-stop', 'Stop'),
    status: labEl('p', { id: 'snd-loop-status', class: 'ab-muted snd-status', role: 'status', 'aria-live': 'polite' }),
    kept: labEl('p', { id: 'snd-loop-kept', class: 'snd-warn' }),
    micOpen: labEl('p', {
      id: 'snd-loop-mic',
      class: 'ab-muted',
      text: 'The microphone stays open while this panel is open, so measurements in a row go through the same recording path. Close the panel to let it go.',
    }),
    latency: labEl('p', { id: 'snd-loop-latency', class: 'snd-lab-result' }),
    latencyFacts: labEl('p', { id: 'snd-loop-accounts', class: 'ab-muted' }),
    plot: labEl('canvas', {
      id: 'snd-loop-plot',
      class: 'snd-spectrum',
      role: 'img',
      'aria-label': 'Frequency response of speaker, room and microphone, 20 Hz to 20,000 Hz, relative to 1 kHz',
    }),
    key: labEl(
      'p',
      { class: 'snd-spec-key' },
      labEl('span', { class: 'snd-key-l', text: 'Response' }),
      labEl('span', { class: 'snd-key-r', text: '2nd harmonic' }),
      labEl('span', { class: 'snd-key-3', text: '3rd harmonic' }),
    ),
    response: labEl('p', { id: 'snd-loop-response', class: 'snd-lab-result' }),
    channels: labEl('p', { id: 'snd-loop-channels', class: 'snd-lab-result' }),
    sides: labEl('p', { id: 'snd-loop-sides', class: 'snd-lab-result' }),
    csvLatency: labButton('snd-loop-csv-latency', 'Latency CSV'),
    csvResponse: labButton('snd-loop-csv-response', 'Response CSV'),
    wav: labButton('snd-loop-wav', 'Captured sweep WAV'),
    quizStart: labButton('snd-quiz-start', 'Start the left/right quiz'),
    quizButtons: row(),
    quizOut: labEl('p', { id: 'snd-quiz-out', class: 'snd-lab-result', role: 'status' }),
    answers: {},
  };
  for (const [side, text] of [
    ['left', 'Left'],
    ['both', 'Both or the middle'],
    ['right', 'Right'],
  ]) {
    const b = labButton('snd-quiz-' + side, text);
    b.addEventListener('click', () => quizAnswer(side));
    ui.answers[side] = b;
    ui.quizButtons.append(b);
  }
  ui.quizButtons.hidden = true;
  ui.stop.hidden = true;
  ui.run.disabled = true;
  ui.plot.hidden = true;
  ui.key.hidden = true;
  for (const b of [ui.csvLatency, ui.csvResponse, ui.wav]) b.disabled = true;
  ui.kept.hidden = true;
  ui.micOpen.hidden = true;
  loop.ui = ui;
  box.append(
    labEl(
      'div',
      { class: 'snd-lab-body' },
      labEl('p', {
        text: 'The page plays twelve short chirps, a four-second sweep from 20 Hz to 20,000 Hz and a longer chirp on each side through the output chosen above, and records them with the microphone chosen below at the same time. Put the microphone about 30 cm in front of the speakers, keep the room quiet, and allow the microphone when asked. It takes about 12 seconds.',
      }),
      labEl('p', {
        class: 'snd-warn',
        text: 'The sweep and the bursts play at the volume set above and can be loud. Start with the volume low and raise it only if the microphone does not hear them. Do not wear headphones during the measurement: take them off your ears, or put the microphone against them.',
      }),
      labEl(
        'label',
        { class: 'snd-check' },
        consent,
        labEl('span', { text: 'The volume is set safely and nobody is wearing the headphones: play the test sounds' }),
      ),
      row(ui.run, ui.stop),
      ui.status,
      ui.kept,
      ui.micOpen,
      labEl('h3', { text: 'Round trip' }),
      ui.latency,
      ui.latencyFacts,
      labEl('p', {
        class: 'ab-muted',
        text:
          'Each chirp is found in the recording by cross-correlation, on the audio clock that scheduled it. A figure is given only when at least ' +
          LATENCY_RULE.need +
          ' of the 12 chirps are heard (a normalised correlation of ' +
          LATENCY_RULE.minScore +
          ' or more) and lie within ' +
          LATENCY_RULE.within +
          ' ms of the median of those heard; the figure is the median of those that agree.',
      }),
      labEl('h3', { text: 'Frequency response' }),
      ui.plot,
      ui.key,
      ui.response,
      labEl('p', {
        class: 'ab-muted',
        text: 'This is the response of the speaker, the room and the microphone together, never of one alone: the sweep is divided out of the recording (deconvolved with its inverse filter), which leaves what the sound went through. 0 dB is the level at 1 kHz; a line above it means those frequencies arrive louder than 1 kHz, below it quieter. Dips that move when you move the microphone are the room; what stays is the speaker and microphone. Small speakers fall away below 100 to 200 Hz. The dashed and dotted lines are the 2nd and 3rd harmonic distortion, drawn at the frequency played: at -40 dB a harmonic is 1% of the tone.',
      }),
      labEl('h3', { text: 'Microphone channels' }),
      ui.channels,
      ui.sides,
      labEl('p', {
        class: 'ab-muted',
        text:
          'A channel is called dead under ' +
          DEAD_DBFS +
          ' dBFS or more than ' +
          DEAD_BELOW +
          ' dB under the loudest; two channels are called the same signal (one capsule sent twice) when they correlate ' +
          SAME_CORRELATION +
          ' or better at the same level. The left burst should be at least ' +
          SIDE_DB +
          ' dB louder in the left channel than in the right, and the right burst the other way round.',
      }),
      row(ui.csvLatency, ui.csvResponse, ui.wav),
      labEl('h3', { text: 'Headphones: left or right?' }),
      labEl('p', {
        text:
          'Put the headphones on. A short sound plays ' +
          QUIZ_ROUNDS +
          ' times, each time on one side chosen at random; say where you heard it. Swapped headphones are answered backwards every time; headphones that mix both sides into one play every sound in the middle.',
      }),
      row(ui.quizStart),
      ui.quizButtons,
      ui.quizOut,
    ),
  );
  consent.addEventListener('change', () => {
    ui.run.disabled = !consent.checked || loop.busy;
  });
  ui.run.addEventListener('click', measure);
  ui.stop.addEventListener('click', () => {
    stopMeasuring();
    status('Stopped.');
  });
  ui.csvLatency.addEventListener('click', () => download(latencyCsv(), 'ondrel-latency.csv'));
  ui.csvResponse.addEventListener('click', () => download(responseCsv(), 'ondrel-response.csv'));
  ui.wav.addEventListener('click', () => loop.last && download(loop.last.sweepWav, 'ondrel-sweep.wav'));
  ui.quizStart.addEventListener('click', quizStart);
  watchPalette(() => loop.last && draw());
  if (typeof window.ResizeObserver === 'function') new ResizeObserver(() => loop.last && draw()).observe(ui.plot);
  window.addEventListener('pagehide', () => {
    stopMeasuring();
    closeMic();
  });
}

// The microphone, its source and the sample tap stay open while the panel is: measurements in a
// row then share one recording path (a browser's input buffering can differ from one opening to
// the next by tens of milliseconds), and only the panel's closing, leaving the view or Reset let go.

function closeMic() {
  const m = loop.mic;
  loop.mic = null;
  if (!m) return;
  m.tap.port.onmessage = null;
  m.tap.port.close();
  disconnectAll([m.src, m.tap]);
  for (const t of m.stream.getTracks()) t.stop();
  if (loop.ui) loop.ui.micOpen.hidden = true;
}

function stopPlayer() {
  const p = loop.player;
  loop.player = null;
  if (!p) return;
  try {
    p.stop();
  } catch {
    /* not started */
  }
  disconnectAll([p]);
}

function stopMeasuring() {
  loop.run += 1;
  stopPlayer();
  if (loop.mic) loop.mic.tap.port.postMessage({ stop: true });
  loop.busy = false;
  if (!loop.ui) return;
  loop.ui.stop.hidden = true;
  loop.ui.run.disabled = !loop.ui.consent.checked;
}

// The sample tap's module, loaded once per audio context.
function tapModule(ctx) {
  let p = tapModules.get(ctx);
  if (!p) {
    const url = URL.createObjectURL(new Blob([TAP_WORKLET], { type: 'text/javascript' }));
    p = Promise.resolve(ctx.audioWorklet.addModule(url));
    p.then(
      () => URL.revokeObjectURL(url),
      () => URL.revokeObjectURL(url),
    );
    tapModules.set(ctx, p);
  }
  return p;
}

// What the browser kept on of the processing the page asked off, in words.
function sayKept(track) {
  const got = (track && typeof track.getSettings === 'function' && track.getSettings()) || {};
  const kept = PROCESSING.filter(([k]) => got[k] === true).map(([, w]) => w);
  const unknown = PROCESSING.filter(([k]) => got[k] === undefined).map(([, w]) => w);
  const ui = loop.ui;
  ui.kept.hidden = !kept.length && !unknown.length;
  ui.kept.textContent =
    (kept.length ? 'The browser kept ' + list(kept) + ' on although the page asked for it off: the figures below are measured after it. ' : '') +
    (unknown.length ? 'The browser does not say whether ' + list(unknown) + (unknown.length > 1 ? ' are' : ' is') + ' off.' : '');
  return got;
}

function measure() {
  const ui = loop.ui;
  if (loop.busy || !ui.consent.checked) return;
  const md = navigator.mediaDevices;
  if (!md || typeof md.getUserMedia !== 'function' || !AudioCtx) {
    status('This browser cannot record from the page, so there is nothing to measure.', 'warn');
    return;
  }
  if (!ensureCtx()) {
    status('This browser cannot play test sounds.', 'warn');
    return;
  }
  const ctx = snd.ctx;
  if (!ctx.audioWorklet || typeof window.AudioWorkletNode !== 'function') {
    status('This browser has no AudioWorklet, so the page cannot record sample by sample while it plays.', 'warn');
    return;
  }
  loop.busy = true;
  const run = (loop.run += 1);
  ui.run.disabled = true;
  ui.stop.hidden = false;
  status('Waiting for the microphone. Allow it in the prompt.', 'idle');
  const deviceId = sndIn.value;
  if (loop.mic && loop.mic.ctx === ctx && loop.mic.deviceId === deviceId && loop.mic.stream.active) {
    record(ctx, run);
    return;
  }
  closeMic();
  status('Waiting for the microphone. Allow it in the prompt.', 'idle');
  const audio = { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: { ideal: 2 } };
  if (deviceId) audio.deviceId = { exact: deviceId };
  let req;
  try {
    req = Promise.resolve(md.getUserMedia({ audio }));
  } catch (e) {
    req = Promise.reject(e);
  }
  let stream = null;
  req
    .then((got) => {
      stream = got;
      if (run !== loop.run) return null;
      return tapModule(ctx);
    })
    .then(() => {
      if (run !== loop.run) {
        if (stream) for (const t of stream.getTracks()) t.stop();
        return;
      }
      const src = ctx.createMediaStreamSource(stream);
      const tap = new AudioWorkletNode(ctx, 'snd-tap', { numberOfInputs: 1, numberOfOutputs: 0 });
      src.connect(tap);
      loop.mic = { ctx, deviceId, stream, src, tap, settings: sayKept(stream.getAudioTracks()[0]) };
      ui.micOpen.hidden = false;
      record(ctx, run);
    })
    .catch((e) => {
      if (stream) for (const t of stream.getTracks()) t.stop();
      if (run !== loop.run) return;
      stopMeasuring();
      const name = e && e.name;
      status(
        name === 'NotAllowedError'
          ? 'The microphone was not allowed, so nothing was played or measured.'
          : name === 'NotFoundError'
            ? 'No microphone was found.'
            : 'The measurement could not start: ' + (e && e.message ? e.message : 'the browser refused it') + '.',
        'warn',
      );
    });
}

function record(ctx, run) {
  const { tap, settings } = loop.mic;
  const rate = ctx.sampleRate;
  const prog = programme(rate);
  const chunks = [];
  let channels = 0;
  let capFrom = null;
  let startFrame = 0;
  const buf = ctx.createBuffer(2, prog.length, rate);
  buf.copyToChannel(prog.left, 0);
  buf.copyToChannel(prog.right, 1);
  const player = ctx.createBufferSource();
  player.buffer = buf;
  loop.player = player;
  tap.port.onmessage = (e) => {
    const m = e.data;
    if (run !== loop.run || (m.id !== run && m.captured !== run)) return;
    if (m.capFrom !== undefined) {
      capFrom = m.capFrom;
      // The programme starts on a whole frame a little after the first captured sample.
      startFrame = capFrom + Math.round(0.3 * rate);
      player.connect(snd.master);
      player.start(startFrame / rate);
      status('Playing and recording. Keep quiet for about 12 seconds.', 'ok');
    }
    if (m.pcm) {
      chunks.push(m.pcm);
      channels = m.ch;
    }
    if (m.captured !== undefined) {
      stopPlayer();
      status('Working it out.');
      // Let the words show before the arithmetic takes the main thread for a second.
      setTimeout(() => {
        if (run !== loop.run) return;
        finish(prog, chunks, channels, { capFrom, startFrame }, settings, ctx);
      }, 30);
    }
  };
  tap.port.postMessage({ capture: 0.3 + prog.captureSecs, id: run });
  // A microphone that delivers no samples (or an output that never starts) would leave the
  // measurement waiting for ever: after a few seconds it is told instead.
  setTimeout(() => {
    if (run !== loop.run || capFrom !== null) return;
    stopMeasuring();
    status('The microphone delivered no samples within ' + NO_SAMPLES_SECS + ' seconds, or the sound output did not start. Check both, then try again.', 'warn');
  }, NO_SAMPLES_SECS * 1000);
}

function finish(prog, chunks, channels, clock, settings, ctx) {
  loop.busy = false;
  loop.ui.stop.hidden = true;
  loop.ui.run.disabled = !loop.ui.consent.checked;
  let frames = 0;
  for (const c of chunks) frames += c.length;
  frames = channels ? frames / channels : 0;
  if (!frames) {
    status('No samples arrived from the microphone.', 'warn');
    return;
  }
  const chans = [];
  for (let c = 0; c < channels; c++) chans.push(new Float32Array(frames));
  let i = 0;
  for (const chunk of chunks) {
    for (let j = 0; j < chunk.length; j += channels) {
      for (let c = 0; c < channels; c++) chans[c][i] = chunk[j + c] / 32768;
      i++;
    }
  }
  const a = analyseCapture(prog, chans, clock);
  const accounts = {
    base: Number(ctx.baseLatency) || 0,
    output: Number(ctx.outputLatency) || 0,
    input: Number(settings.latency) || 0,
    reported: ['baseLatency' in ctx, 'outputLatency' in ctx, settings.latency !== undefined],
  };
  // The WAV: the sweep as captured, a little either side, all channels.
  const from = Math.max(0, a.sweepFrom - Math.round(0.1 * prog.rate));
  const to = Math.min(frames, a.sweepFrom + Math.round((prog.sweepSecs + 0.6) * prog.rate));
  const wavChunks = [];
  let k = 0;
  for (const chunk of chunks) {
    const first = k;
    k += chunk.length / channels;
    const a0 = Math.max(from, first);
    const a1 = Math.min(to, k);
    if (a1 > a0) wavChunks.push(chunk.slice((a0 - first) * channels, (a1 - first) * channels));
  }
  loop.last = { a, accounts, sweepWav: wavBlob(wavChunks, channels, prog.rate) };
  show();
}

// The latest analysis in words, the drawing and the downloads.
function show() {
  const { a, accounts } = loop.last;
  const ui = loop.ui;
  const heard = a.latency && a.latency.ok;
  const silent = !(a.level > -200);
  const quiet = a.floor !== null && a.floor !== undefined && !(a.during > a.floor + 6);
  let words;
  if (silent) words = 'The microphone sent only silence: it is muted, or its input volume is at zero in the system.';
  else if (!a.train || a.train.score < HEARD_SCORE || quiet)
    words =
      'The microphone did not hear the speaker. The sound may be too quiet (raise the volume a little), the output may be muted, the sound may be playing in headphones, or the microphone may be another device than the one near the speaker.';
  else if (!heard)
    words =
      a.latency.why === 'few'
        ? 'Only ' + a.latency.heard + ' of the 12 chirps were heard clearly, so no round trip is given. Raise the volume a little or move the microphone closer.'
        : 'The chirps arrived from ' +
          fmtMs(a.latency.lo) +
          ' to ' +
          fmtMs(a.latency.hi) +
          ' late: they do not agree, so no round trip is given. A wireless link that changes its delay, or echoes in the room, can do this.';
  else {
    const m = a.latency.median;
    words = 'Round trip ' + fmtMs(m) + ' (median of ' + a.latency.agree + ' chirps that agree, spread ' + fmtMs(a.latency.hi - a.latency.lo) + ').';
  }
  ui.latency.textContent = words;
  const known = accounts.base + accounts.output + accounts.input;
  const beyond = heard ? a.latency.median - known * 1000 : 0;
  ui.latencyFacts.textContent = heard
    ? 'The browser reports ' +
      fmtMs(known * 1000) +
      ' (its own buffer ' +
      fmtMs(accounts.base * 1000) +
      ', output ' +
      (accounts.reported[1] ? fmtMs(accounts.output * 1000) : 'not reported') +
      ', input ' +
      (accounts.reported[2] ? fmtMs(accounts.input * 1000) : 'not reported') +
      (beyond >= 0
        ? '), so the devices, their drivers and the air add ' + fmtMs(beyond) + ' beyond what the browser accounts for (sound takes 2.9 ms per metre).'
        : '), ' + fmtMs(-beyond) + ' more than the measured round trip: its own figures overstate the delay here.')
    : '';
  const r = a.response;
  ui.plot.hidden = !r;
  ui.key.hidden = !r;
  if (!r) ui.response.textContent = silent ? '' : 'The sweep was not heard clearly enough for a response (it must stand ' + SWEEP_CLEAR_DB + ' dB above the rest of the recording).';
  else {
    const mid = r.bands.filter((b) => b.hz >= 100 && b.hz <= 10000);
    const lo = Math.min(...mid.map((b) => b.db));
    const hi = Math.max(...mid.map((b) => b.db));
    const d1k = r.bands.reduce((p, b) => (Math.abs(b.hz - 1000) < Math.abs(p.hz - 1000) ? b : p));
    ui.response.textContent =
      'From 100 Hz to 10 kHz the response stays between ' +
      fmtDb(lo) +
      ' and ' +
      fmtDb(hi) +
      ' of its level at 1 kHz' +
      (d1k.h2 !== null ? '; at 1 kHz the 2nd harmonic is ' + fmtDb(d1k.h2) + ' and the 3rd ' + fmtDb(d1k.h3) : '') +
      (a.channels > 1 ? ' (measured on the ' + (CHANNEL_NAMES[a.responseChannel] || 'channel ' + (a.responseChannel + 1)) + ' channel).' : '.');
    draw();
  }
  ui.channels.textContent = channelWords(a);
  ui.sides.textContent = a.channels < 2 ? '' : sideWords(a);
  ui.csvLatency.disabled = !(a.bursts && a.bursts.length);
  ui.csvResponse.disabled = !r;
  ui.wav.disabled = silent;
  status('Measured.', 'ok');
}

function channelWords(a) {
  const v = a.verdicts;
  const name = (i) => (a.channels === 2 ? CHANNEL_NAMES[i] : 'channel ' + (i + 1));
  if (a.channels < 2) return 'The microphone sends one channel (mono), at ' + (v.levels[0] > -200 ? v.levels[0].toFixed(1) + ' dBFS' : 'silence') + ' over the recording.';
  const parts = [
    'The microphone sends ' +
      a.channels +
      ' channels: ' +
      v.levels.map((l, i) => name(i) + ' ' + (l > -200 ? l.toFixed(1) + ' dBFS' : 'silent')).join(', ') +
      '.',
  ];
  const dead = v.dead.map((d, i) => (d ? name(i) : null)).filter(Boolean);
  if (dead.length) parts.push('Dead: ' + list(dead) + '.');
  for (const [i, j] of v.same) parts.push('The ' + name(i) + ' and ' + name(j) + ' channels carry the same signal: one capsule sent twice, not stereo.');
  if (!dead.length && !v.same.length) parts.push('Every channel carries a signal of its own.');
  return parts.join(' ');
}

function sideWords(a) {
  const s = a.sides;
  const lv = (x) => (x > -200 ? x.toFixed(1) + ' dB' : 'silence');
  const detail = (burst, i) => (burst ? 'the ' + CHANNEL_NAMES[i] + ' burst read left ' + lv(burst[0]) + ', right ' + lv(burst[1]) : 'the ' + CHANNEL_NAMES[i] + ' burst was not heard');
  const how = ' (' + detail(s[0], 0) + '; ' + detail(s[1], 1) + ').';
  const words = {
    'in order': 'Left and right are in order: each speaker is louder in its own channel',
    swapped: "Left and right are swapped: each speaker is louder in the other side's channel",
    unclear: 'Left and right cannot be told apart: neither speaker is clearly louder in its own channel (a mono microphone, or one placed to the side)',
    unheard: 'Left and right were not checked: the microphone did not hear both side bursts',
  };
  return words[a.sidesVerdict] + how;
}

function draw() {
  const { a } = loop.last;
  if (!a.response) return;
  const cv = loop.ui.plot;
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(cv.clientWidth * dpr));
  const h = Math.max(1, Math.round(cv.clientHeight * dpr));
  if (cv.width !== w || cv.height !== h) {
    cv.width = w;
    cv.height = h;
  }
  const colours = gridColours();
  const hi = Math.min(PLOT.hi, a.rate / 2);
  const g = logGrid(w, h, dpr, colours, { ...PLOT, hi });
  const x = cv.getContext('2d');
  x.drawImage(g.grid, 0, 0);
  const lines = [
    ['db', colours.lit, []],
    ['h2', colours.line, [6 * dpr, 4 * dpr]],
    ['h3', colours.muted, [2 * dpr, 3 * dpr]],
  ];
  x.save();
  x.beginPath();
  x.rect(g.pad.l, g.pad.t, g.pw, g.ph);
  x.clip();
  for (const [key, colour, dash] of lines) {
    x.lineWidth = (key === 'db' ? 2 : 1.5) * dpr;
    x.strokeStyle = colour;
    x.setLineDash(dash);
    x.beginPath();
    let on = false;
    for (const b of a.response.bands) {
      const v = b[key];
      // Below the axis a line stops rather than run along its edge.
      if (v === null || b.hz > hi || v < PLOT.bottom) {
        on = false;
        continue;
      }
      const px = g.fx(b.hz);
      const py = g.yOf(v);
      if (on) x.lineTo(px, py);
      else x.moveTo(px, py);
      on = true;
    }
    x.stroke();
  }
  x.restore();
}

function latencyCsv() {
  const { a, accounts } = loop.last;
  const rows = ['chirp,round_trip_ms,correlation'];
  for (const b of a.bursts || []) rows.push([b.k + 1, b.ms.toFixed(3), b.score.toFixed(4)].join(','));
  rows.push('');
  rows.push('median_ms,' + (a.latency && a.latency.ok ? a.latency.median.toFixed(3) : ''));
  rows.push('base_latency_ms,' + (accounts.base * 1000).toFixed(3));
  rows.push('output_latency_ms,' + (accounts.reported[1] ? (accounts.output * 1000).toFixed(3) : ''));
  rows.push('input_latency_ms,' + (accounts.reported[2] ? (accounts.input * 1000).toFixed(3) : ''));
  return new Blob([rows.join('\n') + '\n'], { type: 'text/csv' });
}

function responseCsv() {
  const rows = ['frequency_hz,response_db,harmonic2_db,harmonic3_db'];
  for (const b of loop.last.a.response.bands) {
    rows.push([b.hz.toFixed(1), b.db.toFixed(2), b.h2 === null ? '' : b.h2.toFixed(2), b.h3 === null ? '' : b.h3.toFixed(2)].join(','));
  }
  return new Blob([rows.join('\n') + '\n'], { type: 'text/csv' });
}

function download(blob, name) {
  if (loop.url) URL.revokeObjectURL(loop.url);
  try {
    loop.url = URL.createObjectURL(blob);
  } catch {
    status('This browser cannot save files from the page.');
    return;
  }
  const link = labEl('a', { href: loop.url, download: name, hidden: '' });
  document.body.append(link);
  link.click();
  link.remove();
}

// The quiz: a short tone on one side at a time; the answers say whether the sides are in order.
function quizStart() {
  if (!ensureCtx()) {
    loop.ui.quizOut.textContent = 'This browser cannot play test sounds.';
    return;
  }
  loop.quiz = { sides: [], answers: [] };
  loop.ui.quizButtons.hidden = false;
  loop.ui.quizOut.textContent = '';
  quizPlay();
}

function quizPlay() {
  const q = loop.quiz;
  const side = Math.random() < 0.5 ? 'left' : 'right';
  q.sides.push(side);
  const ctx = snd.ctx;
  const t = ctx.currentTime + 0.05;
  const osc = ctx.createOscillator();
  osc.frequency.value = 600;
  const env = ctx.createGain();
  env.gain.setValueAtTime(0, t);
  env.gain.linearRampToValueAtTime(0.5, t + 0.01);
  env.gain.setValueAtTime(0.5, t + 0.4);
  env.gain.linearRampToValueAtTime(0, t + 0.41);
  // One channel of a two-channel merger: the other side is silent, not panned quieter.
  const merger = ctx.createChannelMerger(2);
  osc.connect(env);
  env.connect(merger, 0, side === 'left' ? 0 : 1);
  merger.connect(snd.master);
  osc.start(t);
  osc.stop(t + 0.42);
  osc.addEventListener('ended', () => merger.disconnect(), { once: true });
  loop.ui.quizOut.textContent = 'Sound ' + q.sides.length + ' of ' + QUIZ_ROUNDS + ': where did you hear it?';
}

function quizAnswer(side) {
  const q = loop.quiz;
  if (!q || q.answers.length >= q.sides.length) return;
  q.answers.push(side);
  if (q.answers.length < QUIZ_ROUNDS) {
    quizPlay();
    return;
  }
  loop.ui.quizButtons.hidden = true;
  const right = q.sides.filter((s, i) => q.answers[i] === s).length;
  const opposite = q.sides.filter((s, i) => q.answers[i] !== s && q.answers[i] !== 'both').length;
  const middle = q.answers.filter((s) => s === 'both').length;
  q.verdict =
    right === QUIZ_ROUNDS
      ? 'Left and right are in order: every sound was heard on its own side.'
      : opposite === QUIZ_ROUNDS
        ? 'Left and right are swapped: every sound was heard on the other side. Check the headphones are on the right way round, then the balance and channel settings in the system.'
        : middle >= QUIZ_ROUNDS - 1
          ? 'Every sound seemed to come from the middle: the headphones or the system mix both sides into one (mono). Look for a mono audio setting in the accessibility settings.'
          : right + ' of ' + QUIZ_ROUNDS + ' sounds were heard on their own side: no clear answer. Try again.';
  q.score = right;
  loop.ui.quizOut.textContent = q.verdict;
}

// The findings for the report.
offerFindings('loopback', () => {
  const out = [];
  if (loop.last) {
    const { a } = loop.last;
    const facts = [];
    if (a.latency && a.latency.ok) facts.push(['Round trip', fmtMs(a.latency.median)], ['Spread', fmtMs(a.latency.hi - a.latency.lo)]);
    if (a.response) {
      const mid = a.response.bands.filter((b) => b.hz >= 100 && b.hz <= 10000);
      facts.push(['Response 100 Hz to 10 kHz', fmtDb(Math.min(...mid.map((b) => b.db))) + ' to ' + fmtDb(Math.max(...mid.map((b) => b.db)))]);
    }
    out.push({
      title: 'Speaker to microphone',
      verdict: loop.ui.latency.textContent,
      facts,
      notes: [loop.ui.channels.textContent, loop.ui.sides.textContent].filter(Boolean),
    });
  }
  if (loop.quiz && loop.quiz.verdict) out.push({ title: 'Headphones left/right quiz', verdict: loop.quiz.verdict });
  return out.length ? out : null;
});

// What the rest of the page calls.
export function loopToggled() {
  if (!loop.ui) build();
  if (!box.open) {
    stopMeasuring();
    closeMic();
  }
}

// Leaving the view and Reset: the measurement stops and its results go.
export function loopStop() {
  stopMeasuring();
  closeMic();
  if (!loop.ui) return;
  loop.last = null;
  loop.quiz = null;
  const ui = loop.ui;
  for (const p of [ui.status, ui.latency, ui.latencyFacts, ui.response, ui.channels, ui.sides, ui.quizOut]) p.textContent = '';
  ui.kept.hidden = true;
  ui.plot.hidden = true;
  ui.key.hidden = true;
  ui.quizButtons.hidden = true;
  for (const b of [ui.csvLatency, ui.csvResponse, ui.wav]) b.disabled = true;
}

// For tests and tools: the programme and its analysis, as the page runs them, and the latest result.
export { analyseCapture, programme };
export const loopResult = () => (loop.last ? loop.last.a : null);
export * as loopMath from './loopback-math.js';
