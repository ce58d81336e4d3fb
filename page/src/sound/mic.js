// Microphone test: live level with peak hold, a five-second recording and its play back.
import { byId } from '../core/dom.js';
import { cancelFrame, nextFrame } from '../core/frame.js';
import { lazy, lazyIfLoaded } from '../core/lazy.js';
import { active, say, viewHooks } from '../core/shell.js';
import {
  AudioCtx,
  clearTimers,
  outNote,
  quietly,
  refreshDevices,
  sndIn,
  sndOut,
  soundSeen,
  soundSeenClear,
  stopTone,
} from './sound.js';

// Levels reach down to -120 dBFS, below every band, so the figure shown and the band's word agree
// (a 16-bit stream's smallest step is -90 dBFS, its dither lower still); nothing lower is told apart.
const DB_FLOOR = -120;

export const micS = {
  stream: null,
  ctx: null,
  an: null,
  // A stereo stream's analysers, left then right (`an` mixes the channels, so a sound on one side
  // alone would read 6 dB low, and one side clipping would not read as too loud); empty for mono.
  chans: [],
  buf: null,
  bytes: null,
  raf: 0,
  rec: null,
  url: null,
  audio: null,
  pending: false,
  // Which permission request is current: one that Reset or leaving the view dropped is stale.
  ask: 0,
  t0: 0,
  heard: false,
  warned: false,
  peak: DB_FLOOR,
  peakAt: 0,
  lastAria: 0,
  // A recorder whose result is thrown away when it stops (view left or Reset during a recording).
  drop: null,
  // The recorder whose data is being read for its type, or none.
  sniff: null,
  // Removes the open track's ended listener: Chromium keeps a stopped track alive while it has one.
  unwatch: null,
  // What was last written to the meter, so unchanged frames touch nothing.
  shown: { w: '', l: '', hot: false, text: '' },
};

const micBtn = byId('snd-mic');
const micRaw = byId('snd-raw');
const micMeter = byId('snd-meter');
const micFill = byId('snd-fill');
const micPeak = byId('snd-peak');
const micLevel = byId('snd-level');
const recBtn = byId('snd-rec');
const playBtn = byId('snd-play');
const micNote = byId('snd-mic-note');

const RECORDED =
  'Recorded. Press Play back to hear yourself. Use headphones so the speakers do not feed back into the microphone.';

const MIC_ERRORS = {
  NotAllowedError:
    'Microphone access was blocked. Allow it in your browser (look near the address bar), then press Start again.',
  SecurityError:
    'Microphone access was blocked. Allow it in your browser (look near the address bar), then press Start again.',
  NotFoundError: 'No microphone was found. Plug one in or choose another input.',
  OverconstrainedError: 'No microphone was found. Plug one in or choose another input.',
  NotReadableError: 'The microphone is busy or unavailable. Close other apps that use it, then try again.',
};

function micSay(text, kind) {
  micNote.textContent = text;
  if (kind) say('sound', text, kind);
}

// The one scale of levels on the Sound view: RMS in dBFS, each band up to and including its `top`.
// The meter's word and the sound lab's noise floor verdict come from the same band, so one level
// never reads "silent" in one place and "normal" in another. A laptop or headset microphone (a
// digital MEMS capsule of about -26 dBFS at 94 dB SPL, 60 to 70 dB signal to noise) hisses at about
// -86 to -96 dBFS on its own; a quiet room (30 dB SPL) reads about -90 through it, an office (45 dB
// SPL) about -75, speech at a metre (60 dB SPL) about -60, a voice close up -35 to -12. The input
// volume set in the system moves every figure alike.
const LEVEL_LOUD_FLOOR = 'very high: a loud room, interference, or the input volume near its maximum';
const LEVEL_BANDS = [
  {
    top: -100,
    word: 'silent',
    floor: 'digital silence or close to it: the input is muted, or processing turns quiet sound to zero',
  },
  { top: -80, word: 'near silent', floor: 'very low: a good microphone in a quiet room' },
  { top: -65, word: 'faint room noise', floor: 'normal for a headset or laptop microphone in a quiet room' },
  { top: -50, word: 'background noise', floor: 'high: background noise, hum or hiss, or the input volume is set high' },
  { top: -35, word: 'quiet', floor: LEVEL_LOUD_FLOOR },
  { top: -12, word: 'good', floor: LEVEL_LOUD_FLOOR },
  { top: Infinity, word: 'loud', floor: LEVEL_LOUD_FLOOR },
];
// Above the background bands: something was heard.
const HEARD_DB = -50;

export function levelBand(db) {
  return LEVEL_BANDS.find((b) => db <= b.top);
}

function dbOf(x) {
  return x > 0.000001 ? 20 * Math.log10(x) : DB_FLOOR;
}

function fmtDb(d) {
  return d <= DB_FLOOR ? '-inf' : String(Math.round(d));
}

function canCapture() {
  const md = navigator.mediaDevices;
  return !!md && typeof md.getUserMedia === 'function' && !!AudioCtx;
}

function startMic() {
  if (micS.stream || micS.pending) return;
  if (!canCapture()) {
    micSay('This browser cannot use the microphone here.', 'warn');
    return;
  }
  const on = !micRaw.checked;
  const audio = { echoCancellation: on, noiseSuppression: on, autoGainControl: on };
  if (sndIn.value) audio.deviceId = { exact: sndIn.value };
  micS.pending = true;
  micS.ask += 1;
  const ask = micS.ask;
  micBtn.disabled = true;
  micSay('Waiting for permission. Allow the microphone in the prompt.', 'idle');
  let req;
  try {
    req = Promise.resolve(navigator.mediaDevices.getUserMedia({ audio }));
  } catch (e) {
    req = Promise.reject(e);
  }
  req.then(
    (stream) => {
      // Dropped by Reset or by leaving the view: the microphone must not open behind the user's back.
      if (ask !== micS.ask) stopTracks(stream);
      else micOpened(stream);
    },
    (err) => {
      if (ask === micS.ask) micFailed(err);
    },
  );
}

// Forgets a request still waiting for permission; whatever it brings later is closed at once.
function dropRequest() {
  if (!micS.pending) return;
  micS.pending = false;
  micS.ask += 1;
  micBtn.disabled = false;
}

function stopTracks(stream) {
  try {
    for (const t of stream.getTracks()) t.stop();
  } catch {
    /* nothing left to stop */
  }
}

function closeQuietly(ctx) {
  try {
    quietly(ctx.close());
  } catch {
    /* already closed */
  }
}

function micOpened(stream) {
  micS.pending = false;
  micBtn.disabled = false;
  // Granted after the user left: the microphone must not stay open behind another view.
  if (active !== 'sound') {
    stopTracks(stream);
    return;
  }
  let ctx = null;
  try {
    ctx = new AudioCtx();
    const src = ctx.createMediaStreamSource(stream);
    const an = ctx.createAnalyser();
    an.fftSize = 2048;
    src.connect(an);
    micS.an = an;
    micS.chans = channelAnalysers(ctx, stream, an.fftSize);
    micS.bytes = typeof an.getFloatTimeDomainData === 'function' ? null : new Uint8Array(2048);
  } catch (e) {
    stopTracks(stream);
    if (ctx) closeQuietly(ctx);
    micS.an = null;
    micS.chans = [];
    micSay('The microphone could not start (' + ((e && e.name) || 'error') + ').', 'warn');
    return;
  }
  // Made outside the click, so it may start suspended; a suspended context reads silence.
  if (ctx.state === 'suspended' && typeof ctx.resume === 'function') {
    try {
      quietly(ctx.resume());
    } catch {
      /* reads silence until resumed */
    }
  }
  micS.ctx = ctx;
  micS.stream = stream;
  micS.buf = new Float32Array(2048);
  micS.t0 = performance.now();
  micS.heard = false;
  micS.warned = false;
  micS.peak = DB_FLOOR;
  micS.peakAt = 0;
  micS.lastAria = -Infinity;
  const track = stream.getAudioTracks()[0];
  if (track) {
    const onEnded = () => {
      if (micS.stream !== stream) return;
      stopMic();
      micSay('The microphone was disconnected or stopped.', 'warn');
    };
    track.addEventListener('ended', onEnded);
    micS.unwatch = () => track.removeEventListener('ended', onEnded);
  }
  soundSeen.mic = { label: (track && track.label) || '', raw: micRaw.checked, heard: false, heardDb: HEARD_DB, loudest: DB_FLOOR };
  micBtn.textContent = 'Stop microphone';
  recBtn.disabled = !!micS.rec;
  micPeak.hidden = false;
  micSay('Listening to ' + ((track && track.label) || 'your microphone') + '. Speak or clap and watch the bar.', 'ok');
  refreshDevices();
  micLoop();
  lazy('sndlab').sndlabMicOpened();
}

// One analyser per channel of a stereo track, fed by a source of its own so the mixed analyser's feed
// is untouched (as the sound lab's spectrum does); none for a mono track, or where a splitter
// cannot be made. Only the first two channels of a stream with more are read.
function channelAnalysers(ctx, stream, size) {
  const track = stream.getAudioTracks()[0];
  const got = (track && typeof track.getSettings === 'function' && track.getSettings()) || {};
  if (!(Number(got.channelCount) >= 2) || typeof ctx.createChannelSplitter !== 'function') return [];
  try {
    const src = ctx.createMediaStreamSource(stream);
    const split = ctx.createChannelSplitter(2);
    src.connect(split);
    return [0, 1].map((i) => {
      const an = ctx.createAnalyser();
      an.fftSize = size;
      split.connect(an, i);
      return an;
    });
  } catch {
    return [];
  }
}

function micFailed(err) {
  micS.pending = false;
  micBtn.disabled = false;
  const name = err && err.name ? String(err.name) : '';
  const text = MIC_ERRORS[name] || 'The microphone could not start (' + (name || 'error') + ').';
  micSay(text, 'warn');
}

function levelWord(db, pdb) {
  if (pdb > -1) return 'too loud, may distort';
  return levelBand(db).word;
}

// RMS and peak, in dBFS, of one analyser's latest samples.
function readLevel(an) {
  const buf = micS.buf;
  if (micS.bytes) {
    // Older engines give only 8-bit samples around 128.
    an.getByteTimeDomainData(micS.bytes);
    for (let i = 0; i < buf.length; i++) buf[i] = (micS.bytes[i] - 128) / 128;
  } else {
    an.getFloatTimeDomainData(buf);
  }
  let sum = 0;
  let hi = 0;
  let lo = 0;
  for (let i = 0; i < buf.length; i++) {
    const v = buf[i];
    sum += v * v;
    if (v > hi) hi = v;
    else if (v < lo) lo = v;
  }
  return { db: dbOf(Math.sqrt(sum / buf.length)), pdb: dbOf(hi > -lo ? hi : -lo) };
}

// A stereo stream is told by its louder channel, and named when the other is this far below: a
// sound on one side only, or one dead capsule; a stereo pair in a room differs by a few dB.
const SIDE_DB = 10;

function micLoop() {
  micS.raf = 0;
  if (!micS.stream || !micS.an) return;
  let db;
  let pdb;
  let side = '';
  if (micS.chans.length === 2) {
    const [left, right] = micS.chans.map(readLevel);
    db = Math.max(left.db, right.db);
    // A clip on either side is a clip.
    pdb = Math.max(left.pdb, right.pdb);
    if (Math.abs(left.db - right.db) >= SIDE_DB) side = left.db > right.db ? ', left louder' : ', right louder';
  } else {
    ({ db, pdb } = readLevel(micS.an));
  }
  const now = performance.now();
  if (pdb > micS.peak || now - micS.peakAt > 1500) {
    micS.peak = pdb;
    micS.peakAt = now;
  }
  if (db > HEARD_DB) micS.heard = true;
  if (soundSeen.mic) {
    if (db > HEARD_DB) soundSeen.mic.heard = true;
    if (db > soundSeen.mic.loudest) soundSeen.mic.loudest = db;
  }

  const shown = micS.shown;
  // Tenths of a percent: finer steps would only restyle the bar on every frame of a steady sound.
  const w = Math.round(Math.min(100, Math.max(0, ((db + 60) / 60) * 100)) * 10) / 10 + '%';
  if (w !== shown.w) micFill.style.width = shown.w = w;
  const hot = pdb > -3;
  if (hot !== shown.hot) micFill.classList.toggle('hot', (shown.hot = hot));
  const l = Math.min(99, Math.max(0, ((micS.peak + 60) / 60) * 100)) + '%';
  if (l !== shown.l) micPeak.style.left = shown.l = l;
  const text = 'Level ' + fmtDb(db) + ' dB, peak ' + fmtDb(micS.peak) + ' dB, ' + levelWord(db, pdb) + side;
  if (text !== shown.text) micLevel.textContent = shown.text = text;

  if (now - micS.lastAria >= 250) {
    micS.lastAria = now;
    micMeter.setAttribute('aria-valuenow', String(Math.round(Math.max(-60, db))));
  }
  if (!micS.heard && !micS.warned && now - micS.t0 > 4000) {
    micS.warned = true;
    micSay(
      'No sound picked up for 4 seconds. Speak or clap. If the bar stays flat, check the mute switch and input volume, or choose another input.',
      'warn',
    );
  }
  micS.raf = nextFrame(micLoop);
}

function stopMic() {
  lazyIfLoaded('sndlab')?.sndlabMicStop();
  if (micS.raf) cancelFrame(micS.raf);
  micS.raf = 0;
  if (micS.rec && micS.rec.state !== 'inactive') {
    try {
      micS.rec.stop();
    } catch {
      /* the recorder ended by itself */
    }
  }
  if (micS.unwatch) {
    micS.unwatch();
    micS.unwatch = null;
  }
  if (micS.stream) {
    stopTracks(micS.stream);
    micS.stream = null;
  }
  if (micS.ctx) {
    closeQuietly(micS.ctx);
    micS.ctx = null;
    micS.an = null;
    micS.chans = [];
  }
  micBtn.textContent = 'Start microphone';
  micBtn.disabled = micS.pending;
  recBtn.disabled = true;
  micS.shown = { w: '0%', l: '0%', hot: false, text: 'Microphone is off.' };
  micFill.style.width = '0%';
  micFill.classList.remove('hot');
  micPeak.style.left = '0%';
  // No peak is held while the microphone is off: the marker would be a stray sliver at the edge.
  micPeak.hidden = true;
  micLevel.textContent = 'Microphone is off.';
  micMeter.setAttribute('aria-valuenow', '-60');
}

// A recording is kept at an in-memory object address.
function canKeep() {
  return !!window.URL && typeof URL.createObjectURL === 'function';
}

function canRecord() {
  return typeof window.MediaRecorder === 'function' && canKeep();
}

// Types a browser's recorder may write. One that accepts none of them cannot record, though it has
// a recorder (WebKitGTK's refuses every type).
const RECORDER_TYPES = ['audio/webm', 'audio/ogg', 'audio/mp4', 'audio/wav'];
const RAW_RECORDING =
  'This browser cannot record, so the page records the raw samples instead: the recording is a WAV file.';

// A recorder of the browser's own on the stream, or null when this browser cannot record.
function browserRecorder(stream) {
  if (!canRecord()) return null;
  const R = window.MediaRecorder;
  if (typeof R.isTypeSupported === 'function') {
    let any;
    try {
      any = RECORDER_TYPES.some((t) => R.isTypeSupported(t));
    } catch {
      any = false;
    }
    if (!any) return null;
  }
  try {
    return new R(stream);
  } catch {
    return null;
  }
}

// Starts a recorder; false when it refuses.
function startRecorder(rec) {
  try {
    rec.start();
    return true;
  } catch {
    return false;
  }
}

function recordFive() {
  if (!micS.stream || micS.rec) return;
  let rec = browserRecorder(micS.stream);
  if (rec && !startRecorder(rec)) rec = null;
  // Without a recorder, the sound lab's sample tap keeps the raw samples as a WAV.
  const raw = !rec && canKeep() ? lazy('sndlab').sndlabRawRecorder() : null;
  if (raw) startRecorder(raw);
  rec = rec || raw;
  if (!rec) {
    micSay('This browser cannot record.', 'warn');
    return;
  }
  discardRecording();
  const chunks = [];
  let left = 5;
  let tick = 0;
  let cut = 0;
  micS.rec = rec;
  recBtn.disabled = true;
  recBtn.textContent = 'Recording ' + left + '...';
  rec.addEventListener('dataavailable', (e) => {
    if (e.data && e.data.size > 0) chunks.push(e.data);
  });
  let done = false;
  const finish = () => {
    if (done) return;
    done = true;
    clearInterval(tick);
    clearTimeout(cut);
    if (micS.rec === rec) micS.rec = null;
    recBtn.textContent = 'Record 5 seconds';
    recBtn.disabled = !micS.stream;
    if (micS.drop === rec) {
      micS.drop = null;
      return;
    }
    if (!chunks.length) return;
    // The recorder's own type, else the data's: Firefox's recorder reports none for its Ogg/Opus.
    const type = rec.mimeType || chunks[0].type || '';
    if (type) {
      keepRecording(chunks, type);
      return;
    }
    const sniffing = rec;
    micS.sniff = rec;
    sniffAudioType(chunks[0]).then((found) => {
      // A newer recording, a discard or the view left in the meantime: this one is not wanted.
      if (micS.sniff !== sniffing) return;
      micS.sniff = null;
      keepRecording(chunks, found);
    });
  };
  rec.addEventListener('stop', finish);
  // A recorder that fails ends without always firing stop.
  rec.addEventListener('error', () => {
    if (rec.state === 'inactive') finish();
  });
  lazy('sndlab').sndlabRecStart(rec);
  if (rec === raw) micSay(RAW_RECORDING, 'ok');
  tick = setInterval(() => {
    left -= 1;
    if (left > 0) recBtn.textContent = 'Recording ' + left + '...';
  }, 1000);
  cut = setTimeout(() => {
    if (rec.state === 'recording') {
      try {
        rec.stop();
      } catch {
        /* already stopping */
      }
    }
  }, 5000);
}

function keepRecording(chunks, type) {
  const blob = new Blob(chunks, type ? { type } : {});
  micS.url = URL.createObjectURL(blob);
  playBtn.disabled = false;
  soundSeen.recordings += 1;
  lazy('sndlab').sndlabRecDone(blob);
  micSay(RECORDED, 'ok');
}

// The media type written in the first bytes of a recording (its container's signature); empty when
// none is known, and the audio element then reads the data itself.
export function sniffAudioType(blob) {
  const SIGNATURES = [
    { at: 0, bytes: [0x4f, 0x67, 0x67, 0x53], type: 'audio/ogg' },
    { at: 0, bytes: [0x1a, 0x45, 0xdf, 0xa3], type: 'audio/webm' },
    { at: 4, bytes: [0x66, 0x74, 0x79, 0x70], type: 'audio/mp4' },
    { at: 8, bytes: [0x57, 0x41, 0x56, 0x45], type: 'audio/wav' },
  ];
  let read;
  try {
    read = Promise.resolve(blob.slice(0, 12).arrayBuffer());
  } catch {
    return Promise.resolve('');
  }
  return read.then(
    (buf) => {
      const b = new Uint8Array(buf);
      const hit = SIGNATURES.find((sig) => sig.bytes.every((x, i) => b[sig.at + i] === x));
      return hit ? hit.type : '';
    },
    () => '',
  );
}

function playBack() {
  if (!micS.url) return;
  if (micS.audio) {
    try {
      micS.audio.pause();
    } catch {
      /* nothing playing */
    }
  }
  const el = document.createElement('audio');
  el.src = micS.url;
  micS.audio = el;
  // "Playing your recording." would outlast the playing: afterwards the recording is there to play again.
  el.addEventListener('ended', () => {
    if (micS.audio === el) micSay(RECORDED, 'ok');
  });
  const go = () => {
    // Discarded or replaced while the output was being chosen.
    if (micS.audio !== el) return;
    let p;
    try {
      p = el.play();
    } catch (e) {
      p = Promise.reject(e);
    }
    quietly(p, () => {
      if (micS.audio === el) micSay('Playback was blocked. Press Play back again.', 'warn');
    });
    micSay('Playing your recording.', 'ok');
  };
  if (sndOut.value && typeof el.setSinkId === 'function') {
    let sp;
    try {
      sp = el.setSinkId(sndOut.value);
    } catch {
      sp = null;
    }
    Promise.resolve(sp).then(go, go);
  } else {
    go();
  }
}

function discardRecording() {
  micS.sniff = null;
  if (micS.audio) {
    try {
      micS.audio.pause();
    } catch {
      /* nothing playing */
    }
    micS.audio = null;
  }
  if (micS.url) {
    try {
      URL.revokeObjectURL(micS.url);
    } catch {
      /* already released */
    }
    micS.url = null;
  }
  playBtn.disabled = true;
}

function stopSound() {
  clearTimers();
  stopTone();
  // What a cut-short recorder still delivers belongs to the view being left: drop it.
  if (micS.rec) micS.drop = micS.rec;
  dropRequest();
  stopMic();
  discardRecording();
  outNote('Nothing playing.');
  micNote.textContent = '';
  lazyIfLoaded('sndlab')?.sndlabStop();
  lazyIfLoaded('loopback')?.loopStop();
  // Every note of this view spoke of something now stopped or discarded.
  say('sound', '', '');
}

micBtn.addEventListener('click', () => {
  if (micS.stream) {
    stopMic();
    micSay('Microphone stopped.', 'idle');
  } else {
    startMic();
  }
});
sndIn.addEventListener('change', () => {
  if (!micS.stream) return;
  stopMic();
  startMic();
});
recBtn.addEventListener('click', recordFive);
playBtn.addEventListener('click', playBack);
window.addEventListener('pagehide', stopMic);

// The sound lab's speaker panel; the lab is a feature of its own, loaded when this panel or the
// microphone first opens.
byId('snd-lab-out').addEventListener('toggle', (e) => {
  if (e.target.open || lazyIfLoaded('sndlab')) lazy('sndlab').labOutToggled();
});

// Speaker to microphone: a feature of its own, loaded when its panel first opens.
byId('snd-loop').addEventListener('toggle', (e) => {
  if (e.target.open || lazyIfLoaded('loopback')) lazy('loopback').loopToggled();
});

viewHooks('sound', {
  beforeShow: (n) => {
    if (n !== 'sound') stopSound();
  },
  reset: () => {
    stopSound();
    soundSeenClear();
  },
});
