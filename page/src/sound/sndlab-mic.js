// Sound lab, microphone: what the track reports beside what was asked, a live spectrum, the noise
// floor, a clip count, a WAV of the recording from the raw samples, and a monitor. Built when the
// microphone first opens; everything here is in dBFS (relative to the loudest sample the stream can
// carry), never sound pressure, which no browser can know.
import TAP_WORKLET from './tap.worklet.js';
import { byId } from '../core/dom.js';
import { fmtN } from '../core/format.js';
import { cancelFrame, nextFrame } from '../core/frame.js';
import { active } from '../core/shell.js';
import { watchPalette } from '../core/theme.js';
import { levelBand, micS, sniffAudioType } from './mic.js';
import { lab, LAB_FADE, labButton, labEl, labGain, labStopSound } from './sndlab.js';
import { disconnectAll } from './lab-el.js';
import { AudioCtx, ensureCtx, quietly, snd, soundSeen } from './sound.js';
import { gridColours, logGrid } from './logaxis.js';
import { sndTapCore } from './tap-core.js';
import { wavBlob } from './wav.js';

const LAB_REC_SECS = 5;
// The dominant frequency is named only once the analyser's 2,048-sample window holds the stream
// and its averaging over frames (0.8 of the last frame each time: under 1 % after 20) has let go
// of the silence before the microphone opened; until then a peak and a level would be made up.
const LAB_PEAK_SETTLE_MS = 500;
const LAB_PEAK_FRAMES = 20;
const LAB_PEAK_WAIT = 'Dominant frequency: none yet';
// How long after the recorder's end the WAV waits for the sample tap's own end of the 5 s.
const LAB_TAP_GRACE_MS = 1000;
const LAB_NOISE_SECS = 3;
// The analyser scales its Blackman-windowed FFT by 1/N, so a full-scale sine on a bin reads
// 20·log10(0.42 / 2) dB (0.42: the window's mean). Adding this back makes it read 0 dBFS.
const LAB_SINE_DB = 20 * Math.log10(2 / 0.42);
const LAB_SPEC = { lo: 20, hi: 20000, top: 0, bottom: -120 };
const LAB_MONITOR_DELAYS = [
  ['', 'Off'],
  ['0', 'No delay'],
  ['0.2', '0.2 s delay'],
  ['0.5', '0.5 s delay'],
];
const LAB_FACTS = [
  ['sampleRate', 'Sample rate', (v) => fmtN(v) + ' Hz'],
  ['channelCount', 'Channels', String],
  ['sampleSize', 'Sample size', (v) => v + ' bits'],
  ['echoCancellation', 'Echo cancellation', labOnOff],
  ['noiseSuppression', 'Noise suppression', labOnOff],
  ['autoGainControl', 'Automatic gain', labOnOff],
  ['voiceIsolation', 'Voice isolation', labOnOff],
  ['latency', 'Latency', (v) => Math.round(v * 10000) / 10 + ' ms'],
];
const LAB_PROCESSING = ['echoCancellation', 'noiseSuppression', 'autoGainControl', 'voiceIsolation'];
// Rows shown even when the browser reports nothing for them: that is itself worth knowing.
const LAB_FACTS_ALWAYS = ['sampleRate', 'channelCount', 'echoCancellation', 'noiseSuppression', 'autoGainControl'];

// `gen` counts microphone sessions, so a worklet that loads after its session ended is dropped;
// `ctx`: the context of the sample tap (the meter's own, or one at the stream's rate when they
// differ, `ownCtx`); `tap`: the worklet or script processor node; `capture`: the raw samples of
// the recording being made; `wav`: the finished file.
const labMic = {
  ui: null,
  gen: 0,
  ctx: null,
  ownCtx: false,
  src: null,
  tap: null,
  core: null,
  tapKind: '',
  // The worklet is loading: messages wait in `queue`.
  tapLoading: false,
  workletFailed: false,
  queue: [],
  raf: 0,
  // The spectrum: its analysers (one per channel drawn), their bins, and the nodes made for them.
  ans: [],
  bins: [],
  specNodes: [],
  cols: null,
  colours: null,
  grid: null,
  shownAt: 0,
  peakFrom: 0, // no dominant frequency is named before this time and LAB_PEAK_FRAMES frames
  peakFrames: 0,
  noise: false,
  capture: null,
  capId: 0,
  wav: null,
  rec: null,
  recMime: '',
  tmpUrl: null,
  monitor: null,
};

function labOnOff(v) {
  return v === true ? 'on' : v === false ? 'off' : String(v);
}

function labList(names) {
  return names.length < 2 ? names.join('') : names.slice(0, -1).join(', ') + ' and ' + names[names.length - 1];
}

// The worklet module from its own bundled text, at an object address released once it has loaded.
function labTapModule() {
  return URL.createObjectURL(new Blob([TAP_WORKLET], { type: 'text/javascript' }));
}

function labSend(m) {
  if (labMic.tapKind === 'worklet') labMic.tap.port.postMessage(m);
  else if (labMic.core) labMic.core.command(m);
  else labMic.queue.push(m);
}

function labTapMessage(m) {
  const ui = labMic.ui;
  if (m.clips !== undefined) ui.clips.textContent = soundSeen.clips = 'Clipped samples: ' + fmtN(m.clips);
  if (m.noise !== undefined) labNoiseDone(m.noise);
  // A message of an earlier recording, answering its late stop, is not this one's.
  const cap = labMic.capture;
  if (!cap || (m.id !== cap.id && m.captured !== cap.id)) return;
  if (m.pcm) {
    cap.chunks.push(m.pcm);
    cap.ch = m.ch;
  }
  if (m.captured) {
    cap.captured = true;
    labWavMaybe();
  }
}

function labTapSays() {
  const rate = labMic.ctx ? fmtN(labMic.ctx.sampleRate) + ' Hz' : '';
  const t = {
    worklet: 'Raw samples come from an AudioWorklet at ' + rate + ', so the clip count, the noise floor and the WAV see every sample.',
    script:
      (labMic.workletFailed ? 'The AudioWorklet could not start here' : 'This browser has no AudioWorklet') +
      ', so raw samples come from a ScriptProcessorNode at ' +
      rate +
      " on the page's main thread. A busy page can make it drop some.",
    '': 'This browser gives the page no raw samples, so there is no clip count, noise floor or WAV.',
  };
  labMic.ui.tap.textContent = t[labMic.tapKind];
  labMic.ui.noiseBtn.disabled = !labMic.tapKind;
}

function labTapUse(node, kind, core) {
  labMic.tapLoading = false;
  labMic.tap = node;
  labMic.tapKind = kind;
  labMic.core = core || null;
  if (kind === 'worklet') node.port.onmessage = (e) => labTapMessage(e.data);
  labMic.src.connect(node);
  for (const m of labMic.queue.splice(0)) labSend(m);
  labTapSays();
}

// Without a worklet: a script processor on the main thread, which runs only while connected to
// an output (it writes silence there).
function labTapFallback(channels) {
  const ctx = labMic.ctx;
  try {
    const core = sndTapCore(labTapMessage, ctx.sampleRate);
    const node = ctx.createScriptProcessor(4096, channels, 1);
    node.onaudioprocess = (e) => {
      const b = e.inputBuffer;
      const chans = [];
      for (let c = 0; c < b.numberOfChannels; c++) chans.push(b.getChannelData(c));
      core.feed(chans, b.length);
    };
    node.connect(ctx.destination);
    labTapUse(node, 'script', core);
  } catch {
    labMic.tapLoading = false;
    labTapSays();
  }
}

function labTapStart(settings) {
  const gen = labMic.gen;
  let ctx = micS.ctx;
  labMic.ownCtx = false;
  // Raw means unresampled: a stream whose rate differs from the meter's context gets its own.
  const rate = settings.sampleRate;
  if (rate && rate !== ctx.sampleRate) {
    try {
      ctx = new AudioCtx({ sampleRate: rate });
      labMic.ownCtx = true;
    } catch {
      ctx = micS.ctx;
    }
  }
  labMic.ctx = ctx;
  try {
    labMic.src = ctx.createMediaStreamSource(micS.stream);
  } catch {
    labMic.src = null;
    labTapSays();
    return;
  }
  const channels = Math.min(32, Math.max(1, Number(settings.channelCount) || 1));
  labMic.workletFailed = false;
  if (!ctx.audioWorklet || typeof window.AudioWorkletNode !== 'function') {
    labTapFallback(channels);
    return;
  }
  labMic.tapLoading = true;
  let p;
  try {
    const url = labTapModule();
    p = ctx.audioWorklet.addModule(url);
    p.then(
      () => URL.revokeObjectURL(url),
      () => URL.revokeObjectURL(url),
    );
  } catch (e) {
    p = Promise.reject(e);
  }
  Promise.resolve(p)
    .then(() => {
      if (gen !== labMic.gen) return;
      labTapUse(new AudioWorkletNode(ctx, 'snd-tap', { numberOfInputs: 1, numberOfOutputs: 0 }), 'worklet');
    })
    .catch(() => {
      if (gen !== labMic.gen) return;
      // The browser has a worklet but would not load or run this one: say so, not that it has none.
      labMic.workletFailed = true;
      labTapFallback(channels);
    });
}

function labTapStop() {
  const node = labMic.tap;
  if (node) {
    if (node.port) {
      node.port.onmessage = null;
      node.port.close();
    }
    node.onaudioprocess = null;
  }
  for (const n of [labMic.src, node]) {
    try {
      if (n) n.disconnect();
    } catch {
      /* already disconnected */
    }
  }
  if (labMic.ownCtx && labMic.ctx) {
    try {
      quietly(labMic.ctx.close());
    } catch {
      /* already closed */
    }
  }
  labMic.tap = labMic.src = labMic.core = labMic.ctx = null;
  labMic.tapKind = '';
  labMic.tapLoading = false;
  labMic.queue = [];
}

// The track's settings beside what the page asked for, and a warning when processing that was
// asked off is reported on.
function labFacts(track) {
  const ui = labMic.ui;
  const got = (track && typeof track.getSettings === 'function' && track.getSettings()) || {};
  const asked = (track && typeof track.getConstraints === 'function' && track.getConstraints()) || {};
  const askedOf = (c) => (c && typeof c === 'object' ? (c.exact !== undefined ? c.exact : c.ideal) : c);
  ui.facts.textContent = '';
  soundSeen.facts = [];
  const kept = [];
  for (const [key, name, fmt] of LAB_FACTS) {
    const a = askedOf(asked[key]);
    const v = got[key];
    if (v === undefined && a === undefined && !LAB_FACTS_ALWAYS.includes(key)) continue;
    ui.facts.append(
      labEl(
        'tr',
        {},
        labEl('th', { scope: 'row', text: name }),
        labEl('td', { text: a === undefined ? 'not asked' : fmt(a) }),
        labEl('td', { text: v === undefined ? 'not reported' : fmt(v) }),
      ),
    );
    soundSeen.facts.push([name, a === undefined ? 'not asked' : fmt(a), v === undefined ? 'not reported' : fmt(v)]);
    if (LAB_PROCESSING.includes(key) && a === false && v === true) kept.push(name.toLowerCase());
  }
  ui.warn.hidden = !kept.length;
  ui.warn.textContent = soundSeen.factsWarn = kept.length
    ? 'The browser kept ' +
      labList(kept) +
      ' on, although the page asked for ' +
      (kept.length > 1 ? 'them' : 'it') +
      ' off. The level, the spectrum and the noise floor are measured after that processing.'
    : '';
  return got;
}

function labBuildMic() {
  const row = (...kids) => labEl('div', { class: 'snd-row' }, ...kids);
  const monitor = labEl('select', { id: 'snd-monitor' });
  for (const [v, t] of LAB_MONITOR_DELAYS) monitor.append(new Option(t, v));
  const ui = {
    box: labEl('div', { id: 'snd-lab-in', class: 'snd-lab-in' }),
    facts: labEl('tbody'),
    warn: labEl('p', { id: 'snd-facts-warn', class: 'snd-warn', role: 'status' }),
    tap: labEl('p', { id: 'snd-tap', class: 'ab-muted' }),
    canvas: labEl('canvas', {
      id: 'snd-spectrum',
      class: 'snd-spectrum',
      role: 'img',
      'aria-label': 'Live spectrum of the microphone, 20 Hz to 20,000 Hz, in dBFS',
    }),
    specKey: labEl(
      'p',
      { id: 'snd-spec-key', class: 'snd-spec-key' },
      labEl('span', { class: 'snd-key-l', text: 'Left' }),
      labEl('span', { class: 'snd-key-r', text: 'Right' }),
    ),
    peak: labEl('p', { id: 'snd-peak-hz', class: 'snd-level', text: LAB_PEAK_WAIT }),
    noiseBtn: labButton('snd-noise', 'Measure noise floor'),
    noiseOut: labEl('p', { id: 'snd-noise-out', class: 'snd-lab-result', text: 'Not measured yet.' }),
    clips: labEl('p', { id: 'snd-clips', class: 'snd-level', text: 'Clipped samples: 0' }),
    monitor,
    monitorNote: labEl('p', { id: 'snd-monitor-note', class: 'ab-muted snd-status', role: 'status', 'aria-live': 'polite' }),
    keep: row(),
    wav: labButton('snd-wav', 'Download WAV'),
    recFile: labButton('snd-rec-file', "Download the recorder's file"),
    wavNote: labEl('p', { id: 'snd-wav-note', class: 'ab-muted' }),
  };
  labMic.ui = ui;
  ui.box.append(
    labEl('h3', { text: 'What the microphone delivers' }),
    labEl(
      'table',
      { class: 'snd-facts' },
      labEl(
        'thead',
        {},
        labEl(
          'tr',
          {},
          labEl('th', { scope: 'col', text: 'Setting' }),
          labEl('th', { scope: 'col', text: 'Asked for' }),
          labEl('th', { scope: 'col', text: 'Applied' }),
        ),
      ),
      ui.facts,
    ),
    ui.warn,
    labEl('p', {
      class: 'ab-muted',
      text: "Browsers do not tell the microphone's sensitivity or its own gain, so no figure here is sound pressure (dB SPL): levels are dBFS, where 0 is the loudest sample the stream can carry. Nor do they tell whether the device or its driver processes the sound before the browser gets it.",
    }),
    ui.tap,
    labEl('h3', { text: 'Spectrum' }),
    ui.canvas,
    ui.specKey,
    ui.peak,
    labEl('p', {
      class: 'ab-muted',
      text: "A 2,048-point FFT with a Blackman window, averaged over frames by the browser's analyser; a full-scale sine reads 0 dBFS. The dominant frequency is placed between bins by a parabola through the three highest. A stereo microphone's channels are drawn each on its own, never mixed, so a sound on one side reads its own level; a mono microphone sent on both channels shows one line over the other.",
    }),
    labEl('h3', { text: 'Noise floor and clipping' }),
    labEl('p', { text: 'Press the button, then keep quiet for 3 seconds. The noise floor rises and falls with the input volume set in the system.' }),
    row(ui.noiseBtn),
    ui.noiseOut,
    ui.clips,
    labEl('h3', { text: 'Hear yourself' }),
    row(labEl('label', { for: 'snd-monitor', text: 'Monitor' }), monitor),
    labEl('p', {
      class: 'snd-warn',
      text: 'Use headphones. Through speakers the microphone hears itself and the sound howls.',
    }),
    ui.monitorNote,
  );
  ui.box.hidden = true;
  ui.keep.id = 'snd-keep';
  ui.keep.hidden = true;
  ui.keep.append(ui.wav, ui.recFile);
  const note = byId('snd-mic-note');
  note.before(ui.keep, ui.wavNote);
  note.after(ui.box);
  ui.wavNote.hidden = true;
  ui.noiseBtn.addEventListener('click', labNoiseStart);
  monitor.addEventListener('change', labMonitorSet);
  ui.wav.addEventListener('click', () => labMic.wav && labDownload(labMic.wav.blob, 'ondrel-recording.wav'));
  ui.recFile.addEventListener('click', () => micS.url && labDownload(micS.url, 'ondrel-recording.' + labExt(labMic.recMime)));
  document.addEventListener('visibilitychange', labSpecWake);
  // The drawing's colours follow the palette: read again after a theme change.
  const repaint = () => (labMic.colours = null);
  watchPalette(repaint);
  // A new size is laid out again; watched, so no frame has to measure the canvas (a forced layout).
  const resized = () => (labMic.cols = null);
  if (typeof window.ResizeObserver === 'function') new ResizeObserver(resized).observe(ui.canvas);
  else window.addEventListener('resize', resized);
}

// The spectrum's analysers: one per channel of a stereo stream, since the meter's own mixes them
// (a tone on one side only would read 6 dB low), else the meter's own. Only the first two channels
// of a stream with more are drawn.
function labSpecStart(channels) {
  labSpecStop();
  if (typeof micS.an.getFloatFrequencyData !== 'function') return;
  if (channels >= 2) {
    try {
      const ctx = micS.ctx;
      const src = ctx.createMediaStreamSource(micS.stream);
      labMic.specNodes.push(src);
      const split = ctx.createChannelSplitter(2);
      labMic.specNodes.push(split);
      src.connect(split);
      for (let i = 0; i < 2; i++) {
        const an = ctx.createAnalyser();
        an.fftSize = micS.an.fftSize;
        labMic.specNodes.push(an);
        split.connect(an, i);
        labMic.ans.push(an);
      }
    } catch {
      labSpecStop();
    }
  }
  if (!labMic.ans.length) labMic.ans = [micS.an];
  const stereo = labMic.ans.length > 1;
  labMic.bins = labMic.ans.map((an) => new Float32Array(an.frequencyBinCount));
  labMic.ui.specKey.hidden = !stereo;
  labMic.ui.canvas.setAttribute(
    'aria-label',
    'Live spectrum of the microphone' + (stereo ? "'s left and right channels" : '') + ', 20 Hz to 20,000 Hz, in dBFS',
  );
}

function labSpecStop() {
  for (const n of labMic.specNodes) {
    try {
      n.disconnect();
    } catch {
      /* already disconnected */
    }
  }
  labMic.specNodes = [];
  labMic.ans = [];
  labMic.bins = [];
}

// Called when the microphone has opened (end of micOpened).
function sndlabMicOpened() {
  if (!labMic.ui) labBuildMic();
  labMic.gen += 1;
  const track = micS.stream.getAudioTracks()[0];
  const settings = labFacts(track);
  labMic.ui.box.hidden = false;
  labMic.ui.tap.textContent = 'Loading the sample tap.';
  labMic.ui.clips.textContent = 'Clipped samples: 0';
  labMic.ui.noiseOut.textContent = 'Not measured yet.';
  labMic.ui.noiseBtn.disabled = true;
  labTapStart(settings);
  labSpecStart(Number(settings.channelCount) || 1);
  labMic.ui.peak.textContent = labMic.ans.length ? LAB_PEAK_WAIT : 'This browser gives no spectrum.';
  labMic.peakFrom = performance.now() + LAB_PEAK_SETTLE_MS;
  labMic.peakFrames = 0;
  labMic.cols = null;
  labSpecWake();
}

// Called when the microphone stops (start of stopMic): spectrum, monitor and tap end; a recording
// being captured keeps what has arrived.
function sndlabMicStop() {
  labMic.gen += 1;
  if (labMic.raf) cancelFrame(labMic.raf);
  labMic.raf = 0;
  labMonitorOff();
  labTapStop();
  labSpecStop();
  if (labMic.capture) {
    labMic.capture.captured = true;
    labWavMaybe();
  }
  if (labMic.noise) labNoiseDone(NaN);
  if (labMic.ui) {
    labMic.ui.box.hidden = true;
    labMic.ui.monitor.value = '';
    labMic.ui.monitorNote.textContent = '';
  }
}

// Leaving the view and Reset (through sndlabStop): the WAV goes with the recording.
export function sndlabMicReset() {
  labWavDiscard();
}

// A recorder for a browser that cannot record: the sample tap's capture, delivered as a WAV. It does
// what the microphone test asks of a recorder (start, stop, state, mimeType, and the events
// dataavailable and stop, fired after the call as a recorder's are). Null without raw samples.
function sndlabRawRecorder() {
  if (!labMic.src || !(labMic.tapKind || labMic.tapLoading)) return null;
  const rec = new EventTarget();
  rec.raw = true;
  rec.mimeType = 'audio/wav';
  rec.state = 'inactive';
  rec.start = () => {
    rec.state = 'recording';
  };
  rec.stop = () => {
    if (rec.state === 'inactive') return;
    rec.state = 'inactive';
    const cap = labMic.capture;
    if (cap && cap.raw === rec) labCaptureEnds(cap);
    else labRawDeliver(rec, null);
  };
  return rec;
}

// Hands a raw recording's WAV (or nothing) to its recorder's listeners.
function labRawDeliver(rec, blob) {
  Promise.resolve().then(() => {
    if (blob) rec.dispatchEvent(Object.assign(new Event('dataavailable'), { data: blob }));
    rec.dispatchEvent(new Event('stop'));
  });
}

// Called right after the recorder starts.
function sndlabRecStart(rec) {
  labWavDiscard();
  labMic.rec = rec;
  const id = (labMic.capId += 1);
  labMic.capture = {
    id,
    chunks: [],
    ch: 0,
    rate: labMic.ctx ? labMic.ctx.sampleRate : 0,
    captured: false,
    done: false,
    raw: rec.raw ? rec : null,
  };
  labSend({ capture: LAB_REC_SECS, id });
}

// The recording has ended: the capture ends now if it has not yet.
function labCaptureEnds(cap) {
  cap.done = true;
  if (!labMic.tap) {
    cap.captured = true;
  } else {
    // The tap hears the recording a buffer behind the recorder (a script processor's 4,096 frames
    // are 93 ms at 44.1 kHz), so its own end of the 5 s comes a little later: the WAV waits for
    // it. Only a tap that has fallen further behind is stopped with what it has (a capture that
    // has ended or been replaced meanwhile is left alone).
    setTimeout(() => {
      if (labMic.capture === cap && !cap.captured) labSend({ stop: true });
    }, LAB_TAP_GRACE_MS);
  }
  labWavMaybe();
}

// Called when a recording is kept, with its data. The recorder's file is named by what the data
// is: its first bytes where they say, else the type the recorder gave it.
function sndlabRecDone(blob) {
  const ui = labMic.ui;
  const raw = !!(labMic.rec && labMic.rec.raw);
  const kept = (labMic.kept = {});
  labMic.recMime = blob.type;
  ui.keep.hidden = false;
  ui.wavNote.hidden = false;
  ui.recFile.hidden = raw;
  // A raw recording is the WAV, made already.
  if (raw) return;
  ui.recFile.disabled = true;
  sniffAudioType(blob).then((found) => {
    if (labMic.kept !== kept) return;
    if (found && found !== labMic.recMime.split(';')[0].trim().toLowerCase()) {
      labMic.recMime = found;
      labWavNote();
    }
    ui.recFile.disabled = false;
  });
  ui.wav.disabled = true;
  ui.wavNote.textContent = 'Making the WAV.';
  if (labMic.capture) labCaptureEnds(labMic.capture);
}

function labWavMaybe() {
  const cap = labMic.capture;
  if (!cap || !cap.done || !cap.captured) return;
  labMic.capture = null;
  let samples = 0;
  for (const c of cap.chunks) samples += c.length;
  const ui = labMic.ui;
  if (!samples || !cap.ch) {
    ui.wavNote.textContent = 'There is no WAV: no raw samples arrived during the recording.';
    if (cap.raw) labRawDeliver(cap.raw, null);
    return;
  }
  const frames = samples / cap.ch;
  labMic.wav = {
    blob: wavBlob(cap.chunks, cap.ch, cap.rate),
    raw: !!cap.raw,
    what:
      'WAV: 16-bit PCM, ' +
      fmtN(cap.rate) +
      ' Hz, ' +
      cap.ch +
      (cap.ch > 1 ? ' channels, ' : ' channel, ') +
      (Math.round((frames / cap.rate) * 10) / 10).toFixed(1) +
      ' seconds, from the raw samples.',
  };
  ui.wav.disabled = false;
  labWavNote();
  if (cap.raw) labRawDeliver(cap.raw, labMic.wav.blob);
}

function labWavNote() {
  const w = labMic.wav;
  if (!w) return;
  labMic.ui.wavNote.textContent =
    w.what +
    (w.raw
      ? ' This browser cannot record compressed audio, so there is no other file. It is made here and sent nowhere.'
      : " The recorder's own file is " +
        (labMic.recMime || "in the browser's format") +
        ', compressed. Both are made here and sent nowhere.');
}

function labRevokeTmp() {
  if (!labMic.tmpUrl) return;
  try {
    URL.revokeObjectURL(labMic.tmpUrl);
  } catch {
    /* already released */
  }
  labMic.tmpUrl = null;
}

function labWavDiscard() {
  labMic.capture = null;
  labMic.wav = null;
  labMic.kept = null;
  labRevokeTmp();
  if (labMic.ui) {
    labMic.ui.keep.hidden = true;
    labMic.ui.wavNote.hidden = true;
  }
}

// File name extensions by media type (without its parameters). Firefox looks at a saved file's
// first bytes and renames an Ogg file that does not end in .ogg to .ogx, .opus and .oga included.
const LAB_EXTENSIONS = {
  'audio/ogg': 'ogg',
  'application/ogg': 'ogg',
  'audio/opus': 'ogg',
  'audio/webm': 'webm',
  'video/webm': 'webm',
  'audio/mp4': 'm4a',
  'video/mp4': 'm4a',
  'audio/x-m4a': 'm4a',
  'audio/aac': 'm4a',
  'audio/wav': 'wav',
  'audio/wave': 'wav',
  'audio/x-wav': 'wav',
  'audio/vnd.wave': 'wav',
};

// A recorder's data of no known type is most likely WebM, what Chromium-based browsers record.
function labExt(mime) {
  return LAB_EXTENSIONS[String(mime).split(';')[0].trim().toLowerCase()] || 'webm';
}

// Saves a file: a blob gets an object address of its own, kept until the next download or until
// the recording is discarded.
function labDownload(what, name) {
  let url = what;
  if (typeof what !== 'string') {
    labRevokeTmp();
    try {
      url = labMic.tmpUrl = URL.createObjectURL(what);
    } catch {
      labMic.ui.wavNote.textContent = 'This browser cannot save files from the page.';
      return;
    }
  }
  const a = labEl('a', { href: url, download: name, hidden: '' });
  document.body.append(a);
  a.click();
  a.remove();
}

function labNoiseStart() {
  if (!labMic.tapKind || labMic.noise) return;
  labMic.noise = true;
  labMic.ui.noiseBtn.disabled = true;
  labMic.ui.noiseOut.textContent = 'Measuring for 3 seconds. Keep quiet.';
  labSend({ noise: LAB_NOISE_SECS });
}

function labNoiseDone(rms) {
  if (!labMic.noise) return;
  labMic.noise = false;
  const ui = labMic.ui;
  ui.noiseBtn.disabled = !labMic.tapKind;
  if (Number.isNaN(rms)) {
    ui.noiseOut.textContent = 'The measurement stopped with the microphone.';
    return;
  }
  // RMS over 3 s, unweighted, named by the Sound view's one scale of levels (LEVEL_BANDS).
  const db = rms > 0 ? 20 * Math.log10(rms) : -Infinity;
  ui.noiseOut.textContent = soundSeen.noise =
    'Noise floor ' + (db > -200 ? db.toFixed(1) : '-inf') + ' dBFS RMS: ' + levelBand(db).floor + '.';
}

function labMonitorOff() {
  const m = labMic.monitor;
  labMic.monitor = null;
  if (!m) return;
  disconnectAll(m);
}

// The microphone played back through the speaker test's output, volume and fade, after a delay.
function labMonitorSet() {
  const ui = labMic.ui;
  const v = ui.monitor.value;
  labMonitorOff();
  if (!v || !micS.stream) {
    ui.monitorNote.textContent = v ? '' : 'Monitor off.';
    return;
  }
  if (!ensureCtx()) {
    ui.monitor.value = '';
    ui.monitorNote.textContent = 'This browser cannot play the microphone back.';
    return;
  }
  const ctx = snd.ctx;
  let nodes = [];
  try {
    const src = ctx.createMediaStreamSource(micS.stream);
    nodes.push(src);
    const delay = ctx.createDelay(1);
    nodes.push(delay);
    delay.delayTime.value = Number(v);
    const out = labGain(ctx, true);
    nodes.push(out);
    const t = ctx.currentTime;
    out.gain.setValueAtTime(0, t);
    out.gain.linearRampToValueAtTime(1, t + LAB_FADE);
    src.connect(delay);
    delay.connect(out);
    out.connect(snd.master);
  } catch {
    labMic.monitor = nodes;
    labMonitorOff();
    nodes = null;
  }
  if (!nodes) {
    ui.monitor.value = '';
    ui.monitorNote.textContent = 'This browser cannot play the microphone back here.';
    return;
  }
  labMic.monitor = nodes;
  ui.monitorNote.textContent =
    'Monitor on: you hear the microphone ' +
    (v === '0' ? 'as soon as the browser can' : v + ' s late') +
    ', at the volume set above.';
}

// The spectrum runs while the microphone is open, the Sound view shown and the page visible.
function labSpecWake() {
  const want = !!(micS.stream && micS.an && labMic.ans.length && active === 'sound' && !document.hidden);
  if (want && !labMic.raf) labMic.raf = nextFrame(labSpecFrame);
  else if (!want && labMic.raf) {
    cancelFrame(labMic.raf);
    labMic.raf = 0;
  }
}

// Sizes the canvas to its box and works out, per pixel column, the analyser bins it covers (a log
// frequency axis: low columns fall between bins and are interpolated, high ones take the loudest
// of several), then draws the grid once into a canvas of its own.
function labSpecLayout() {
  const cv = labMic.ui.canvas;
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(cv.clientWidth * dpr));
  const h = Math.max(1, Math.round(cv.clientHeight * dpr));
  if (cv.width !== w || cv.height !== h) {
    cv.width = w;
    cv.height = h;
  }
  const rate = micS.ctx.sampleRate;
  const hi = Math.min(LAB_SPEC.hi, rate / 2);
  const n = labMic.ans[0].frequencyBinCount;
  const binHz = rate / (n * 2);
  const colours = labMic.colours || (labMic.colours = gridColours());
  const { grid, pad, pw, fx } = logGrid(w, h, dpr, colours, { ...LAB_SPEC, hi, step: 20, unit: 'dBFS' });
  const cols = Math.max(2, Math.floor(pw));
  const from = new Float32Array(cols + 1);
  for (let x = 0; x <= cols; x++) from[x] = Math.min(n - 1, (LAB_SPEC.lo * Math.pow(hi / LAB_SPEC.lo, x / cols)) / binHz);
  const L = { w, h, dpr, pad, hi, binHz, cols, from, fx, key: colours };
  labMic.grid = grid;
  labMic.cols = L;
}

// The level of the peak around bin `k` of `bins`, moved between bins by a parabola through it and
// its neighbours: `at` is where it lies in bins, `db` its level as a full-scale sine would read.
function labPeakAt(bins, k) {
  const [al, be, ga] = [bins[k - 1], bins[k], bins[k + 1]];
  const den = al - 2 * be + ga;
  const p = Number.isFinite(den) && den < 0 ? (0.5 * (al - ga)) / den : 0;
  return { at: k + p, db: be + LAB_SINE_DB - (p ? 0.25 * (al - ga) * p : 0) };
}

function labSpecFrame() {
  labMic.raf = 0;
  if (!micS.stream || !micS.an || active !== 'sound' || document.hidden) return;
  const all = labMic.bins;
  labMic.ans.forEach((an, i) => an.getFloatFrequencyData(all[i]));
  const cv = labMic.ui.canvas;
  if (!labMic.cols || labMic.cols.key !== labMic.colours) labSpecLayout();
  const L = labMic.cols;
  const x = cv.getContext('2d');
  x.drawImage(labMic.grid, 0, 0);
  const { pad, cols, from } = L;
  const ph = L.h - pad.t - pad.b;
  const span = LAB_SPEC.top - LAB_SPEC.bottom;
  const yOf = (db) => pad.t + Math.min(1, Math.max(0, (LAB_SPEC.top - db) / span)) * ph;
  const colours = labMic.colours;
  const first = Math.max(1, Math.ceil(LAB_SPEC.lo / L.binHz));
  // Per channel, the loudest bin above 20 Hz; the louder channel's names the dominant frequency.
  const loudest = all.map((bins) => {
    let k = first;
    for (let i = first + 1; i < bins.length - 1; i++) if (bins[i] > bins[k]) k = i;
    return k;
  });
  let lead = 0;
  if (all.length > 1 && all[1][loudest[1]] > all[0][loudest[0]]) lead = 1;
  x.lineWidth = 1.5 * L.dpr;
  // The right channel first, so the left is drawn over it where they meet.
  for (let ch = all.length - 1; ch >= 0; ch--) {
    const bins = all[ch];
    x.beginPath();
    for (let c = 0; c <= cols; c++) {
      const a = from[c];
      const b = c < cols ? from[c + 1] : a;
      let v;
      if (b - a < 1) {
        const i = Math.floor(a);
        const f = a - i;
        v = bins[i] + f * ((i + 1 < bins.length ? bins[i + 1] : bins[i]) - bins[i]);
      } else {
        v = -Infinity;
        for (let i = Math.floor(a); i < b; i++) if (bins[i] > v) v = bins[i];
      }
      const y = yOf(v > -1000 ? v + LAB_SINE_DB : -1000);
      if (c) x.lineTo(pad.l + c, y);
      else x.moveTo(pad.l, y);
    }
    x.strokeStyle = ch ? colours.line : colours.lit;
    // The right channel dashed as well as in its own colour: in the dark palette the two colours
    // are both blues, and a dash tells them apart without colour.
    x.setLineDash(ch ? [6 * L.dpr, 4 * L.dpr] : []);
    x.stroke();
    x.setLineDash([]);
  }
  const now = performance.now();
  const k = loudest[lead];
  const peak = labPeakAt(all[lead], k);
  labMic.peakFrames += 1;
  let text;
  if (now < labMic.peakFrom || labMic.peakFrames < LAB_PEAK_FRAMES) text = LAB_PEAK_WAIT;
  else if (!(all[lead][k] + LAB_SINE_DB > LAB_SPEC.bottom)) text = 'Dominant frequency: none, the input is silent';
  else {
    const hz = peak.at * L.binHz;
    x.fillStyle = colours.fg;
    x.beginPath();
    x.arc(L.fx(Math.max(LAB_SPEC.lo, Math.min(L.hi, hz))), yOf(peak.db), 3.5 * L.dpr, 0, 2 * Math.PI);
    x.fill();
    text = 'Dominant frequency ' + fmtN(hz) + ' Hz';
    if (all.length < 2) text += ' at ' + Math.round(peak.db) + ' dBFS';
    else {
      // Each channel's own level at that frequency.
      const side = (ch) => {
        const db = ch === lead ? peak.db : labPeakAt(all[ch], k).db;
        return db > LAB_SPEC.bottom ? Math.round(db) + ' dBFS' : 'under ' + LAB_SPEC.bottom + ' dBFS';
      };
      text += ': left ' + side(0) + ', right ' + side(1);
    }
  }
  // The words change a few times a second, readable; the drawing every frame.
  if (now - labMic.shownAt >= 250 && labMic.ui.peak.textContent !== text) {
    labMic.shownAt = now;
    labMic.ui.peak.textContent = text;
  }
  labMic.raf = nextFrame(labSpecFrame);
}

// What the rest of the page calls. The sound lab is loaded when its speaker panel or the
// microphone first opens.
export { labOutToggled } from './sndlab.js';
// Leaving the view and Reset: every lab sound stops, the speaker panel's words go, and the
// microphone tools let go of the recording.
export function sndlabStop() {
  labStopSound();
  if (lab.out) {
    lab.out.note.textContent = '';
    lab.out.heard.textContent = '';
    lab.out.sweepHz.textContent = '20 Hz';
  }
  sndlabMicReset();
}

export { sndlabMicOpened, sndlabMicStop, sndlabRecStart, sndlabRecDone, sndlabRawRecorder };
