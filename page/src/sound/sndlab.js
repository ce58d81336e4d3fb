// Sound lab, speakers: surround channels, a sweep, fixed tones and a polarity check, built the first
// time their panel is opened. Every sound goes through the speaker test's master gain, so the volume
// slider and the chosen output apply and nothing is louder than a full-scale sine at that volume;
// each starts and ends with a short fade so no speaker clicks.
import { byId } from '../core/dom.js';
import { fmtN } from '../core/format.js';
import { cancelFrame, nextFrame } from '../core/frame.js';
import { say } from '../core/shell.js';
import { clearTimers, ensureCtx, snd, soundSeenLab, stopTone } from './sound.js';
import { labButton, labEl } from './lab-el.js';
import { SWEEP_FROM, SWEEP_TO, sweepHz } from './sweep.js';

export { labButton, labEl };
export const LAB_FADE = 0.01;
const LAB_SWEEP = { from: SWEEP_FROM, to: SWEEP_TO, secs: 20 };
const LAB_TONES = [50, 100, 1000, 10000, 15000];
const LAB_TONE_SECS = 3;
const LAB_BURST = 0.8;
const LAB_SLOT = 1.2;
const LAB_POLARITY = { part: 3, gap: 0.5 };
// Speakers by channel count, in the order browsers number output channels (quad: L, R, SL, SR;
// 5.1: L, R, C, LFE, SL, SR; 7.1 adds the rear pair), with their places on a 3 by 3 map.
const LAB_LAYOUTS = {
  4: ['fl', 'fr', 'sl', 'sr'],
  6: ['fl', 'fr', 'c', 'lfe', 'sl', 'sr'],
  8: ['fl', 'fr', 'c', 'lfe', 'sl', 'sr', 'rl', 'rr'],
};
const LAB_LAYOUT_NAMES = { 4: 'quadraphonic', 6: '5.1', 8: '7.1' };
const LAB_SPEAKERS = {
  fl: ['FL', 'Front left', '1 / 1'],
  c: ['C', 'Centre', '1 / 2'],
  fr: ['FR', 'Front right', '1 / 3'],
  sl: ['SL', 'Surround left', '2 / 1'],
  sr: ['SR', 'Surround right', '2 / 3'],
  rl: ['RL', 'Rear left', '3 / 1'],
  lfe: ['LFE', 'Subwoofer (LFE)', '3 / 2'],
  rr: ['RR', 'Rear right', '3 / 3'],
};
const LAB_LFE_HZ = 55;

// `out`: the panel's elements once built; `cur`: the lab sound playing now; `channels`: the
// output's reported channel count when the map was drawn; `dest`: the output's own channel setup
// while a channel sound has changed it.
export const lab = { out: null, cur: null, timers: [], raf: 0, channels: 0, dest: null };
const labOutBox = byId('snd-lab-out');

function labSay(text, kind) {
  if (lab.out) lab.out.note.textContent = text;
  if (kind) say('sound', text, kind);
}

function labLater(fn, secs) {
  lab.timers.push(setTimeout(fn, Math.max(0, Math.round(secs * 1000))));
}

// Opens a gain for `secs` from `t`, with a fade at each end.
function labEnvelope(param, t, secs) {
  param.setValueAtTime(0, t);
  param.linearRampToValueAtTime(1, t + LAB_FADE);
  param.setValueAtTime(1, t + secs - LAB_FADE);
  param.linearRampToValueAtTime(0, t + secs);
}

// A gain at 0; a stereo one turns a mono signal into the same sound on left and right, so a
// surround output (which takes channels as numbered) does not play it on the front left only.
export function labGain(ctx, stereo) {
  const g = ctx.createGain();
  g.gain.value = 0;
  if (stereo) {
    g.channelCount = 2;
    g.channelCountMode = 'explicit';
  }
  return g;
}

// Noise with its peak at full scale: 'pink' (equal energy per octave, gentler than white) for the
// speaker bursts, 'bass' (about 40 to 150 Hz) for the polarity check. Returns the buffer and its
// RMS (pink: about 0.23 to 0.26 of full scale, -12.7 to -11.9 dBFS, by its peak).
function labNoise(ctx, secs, kind) {
  const rate = ctx.sampleRate;
  const n = Math.ceil(secs * rate);
  const buf = ctx.createBuffer(1, n, rate);
  const d = buf.getChannelData(0);
  const lp = 1 - Math.exp((-2 * Math.PI * 150) / rate);
  const hp = 1 - Math.exp((-2 * Math.PI * 40) / rate);
  let a = 0;
  let b = 0;
  let c = 0;
  let peak = 0;
  for (let i = 0; i < n; i++) {
    const w = Math.random() * 2 - 1;
    let v;
    if (kind === 'pink') {
      a = 0.99765 * a + w * 0.099046;
      b = 0.963 * b + w * 0.2965164;
      c = 0.57 * c + w * 1.0526913;
      v = a + b + c + w * 0.1848;
    } else {
      a += lp * (w - a);
      b += lp * (a - b);
      c += hp * (b - c);
      v = b - c;
    }
    d[i] = v;
    if (Math.abs(v) > peak) peak = Math.abs(v);
  }
  let sum = 0;
  if (peak > 0) {
    for (let i = 0; i < n; i++) {
      d[i] /= peak;
      sum += d[i] * d[i];
    }
  }
  return { buffer: buf, rms: Math.sqrt(sum / n) };
}

// The speaker context, running or about to, with the beeps and any lab sound stopped; null (and
// said) when this browser cannot play.
function labCtx() {
  clearTimers();
  stopTone();
  labStopSound();
  if (!ensureCtx()) {
    labSay('This browser cannot play test sounds.');
    return null;
  }
  return snd.ctx;
}

// Where a sound is in its own time: the context time of what leaves the speakers now, where the
// browser tells it (the output's latency behind the scheduling clock).
function labHeardTime(ctx) {
  try {
    const ts = typeof ctx.getOutputTimestamp === 'function' ? ctx.getOutputTimestamp() : null;
    if (ts && ts.contextTime > 0) return ts.contextTime;
  } catch {
    /* no output time here */
  }
  return ctx.currentTime;
}

// Starts a built sound: its sources play from `t0`, its `out` gain is the one a stop fades.
function labStart(c, text) {
  for (const s of c.srcs) {
    s.start(c.t0);
    s.stop(c.end);
  }
  // Once: Chromium keeps a node alive while it has an ended listener.
  c.srcs[0].addEventListener('ended', () => labRelease(c), { once: true });
  lab.cur = c;
  if (c.btn) {
    c.btn.classList.add('playing');
    c.btn.setAttribute('aria-pressed', 'true');
  }
  labSay(text, 'ok');
  // Played to its end: the sources stop by themselves.
  labLater(() => {
    if (lab.cur !== c) return;
    labLetGo();
    if (c.done) c.done();
  }, c.end - c.ctx.currentTime);
}

// Disconnects a finished sound's nodes and gives the output back its own channel setup.
function labRelease(c) {
  for (const n of c.nodes) {
    try {
      n.disconnect();
    } catch {
      /* already disconnected */
    }
  }
  // The next channel sound may already have taken the output over.
  if (c.dest && lab.dest && !(lab.cur && lab.cur.dest)) {
    try {
      c.ctx.destination.channelCount = lab.dest[0];
      c.ctx.destination.channelInterpretation = lab.dest[1];
    } catch {
      /* the output changed meanwhile */
    }
    lab.dest = null;
  }
}

// Forgets the lab sound and its timers and shows that nothing plays; returns the sound.
function labLetGo() {
  for (const h of lab.timers) clearTimeout(h);
  lab.timers = [];
  if (lab.raf) cancelFrame(lab.raf);
  lab.raf = 0;
  const c = lab.cur;
  if (!c) return null;
  lab.cur = null;
  if (c.btn) {
    c.btn.classList.remove('playing');
    c.btn.setAttribute('aria-pressed', 'false');
  }
  if (lab.out) {
    lab.out.mark.disabled = true;
    for (const b of lab.out.spk) b.classList.remove('playing');
  }
  return c;
}

// Stops the lab sound with a fade; its nodes are released when its sources end.
export function labStopSound() {
  const c = labLetGo();
  if (!c) return false;
  try {
    const now = c.ctx.currentTime;
    const g = c.out.gain;
    if (typeof g.cancelAndHoldAtTime === 'function') g.cancelAndHoldAtTime(now);
    else {
      g.cancelScheduledValues(now);
      g.setValueAtTime(g.value, now);
    }
    g.linearRampToValueAtTime(0, now + LAB_FADE);
    const at = Math.max(now + LAB_FADE, c.t0) + 0.005;
    for (const s of c.srcs) if (at < c.end) s.stop(at);
  } catch {
    labRelease(c);
  }
  return true;
}

// The same control pressed again while its sound plays: stop it.
function labToggled(btn) {
  if (!lab.cur || lab.cur.btn !== btn) return false;
  labStopSound();
  labSay('Stopped.');
  return true;
}

// Builds and starts a sound; a browser that refuses a node or a schedule is told in words.
function labPlay(btn, build) {
  if (labToggled(btn)) return;
  const ctx = labCtx();
  if (!ctx) return;
  try {
    build(ctx, ctx.currentTime + 0.03);
  } catch {
    labStopSound();
    labSay('This browser cannot play this test sound.');
  }
}

function labChannelName(i) {
  const id = (LAB_LAYOUTS[lab.channels] || [])[i];
  const name = id ? LAB_SPEAKERS[id][1] : 'Channel ' + (i + 1);
  return name[0].toLowerCase() + name.slice(1);
}

// Bursts on the given output channels in turn, each on its own channel only: the merger's inputs
// are the output's channels, and the output takes them as numbered ("discrete"), unmixed.
function labChannels(list, btn) {
  const n = lab.channels;
  labPlay(btn, (ctx, t) => {
    const dest = ctx.destination;
    if (!lab.dest) lab.dest = [dest.channelCount, dest.channelInterpretation];
    try {
      dest.channelCount = n;
      dest.channelInterpretation = 'discrete';
    } catch {
      labSay('The output refused ' + n + ' channels. Check the speaker setup in the system, then reload this page.');
      return;
    }
    const end = t + list.length * LAB_SLOT;
    const merger = ctx.createChannelMerger(n);
    const out = ctx.createGain();
    const noise = ctx.createBufferSource();
    const pink = labNoise(ctx, end - t, 'pink');
    noise.buffer = pink.buffer;
    const lfe = ctx.createOscillator();
    lfe.frequency.value = LAB_LFE_HZ;
    // The subwoofer's tone at the noise's RMS (a sine's is its peak over the square root of 2), so
    // every speaker's burst has the same level: at full scale it would be 9 to 10 dB louder.
    const lfeLevel = ctx.createGain();
    lfeLevel.gain.value = pink.rms * Math.SQRT2;
    lfe.connect(lfeLevel);
    const nodes = [noise, lfe, lfeLevel, merger, out];
    list.forEach((ch, k) => {
      const env = labGain(ctx, false);
      labEnvelope(env.gain, t + k * LAB_SLOT, LAB_BURST);
      (LAB_LAYOUTS[n] && LAB_LAYOUTS[n][ch] === 'lfe' ? lfeLevel : noise).connect(env);
      env.connect(merger, 0, ch);
      nodes.push(env);
      if (list.length > 1) {
        labLater(() => {
          for (const b of lab.out.spk) b.classList.toggle('playing', b === lab.out.spk[ch]);
          labSay('Playing ' + labChannelName(ch) + ', channel ' + (ch + 1) + ' of ' + n + '.');
        }, t + k * LAB_SLOT - ctx.currentTime);
      }
    });
    merger.connect(out);
    out.connect(snd.master);
    const c = { ctx, srcs: [noise, lfe], nodes, out, t0: t, end, btn, dest: true };
    c.done = () => labSay('Done. Each burst should have come from the speaker named, and from no other.');
    const played = list.length > 1 ? 'each speaker in turn' : labChannelName(list[0]);
    labStart(c, 'Playing ' + played + '.');
    soundSeenLab('Channels of ' + n + ': ' + played, 'bursts played');
  });
}

function labSweepHz(c) {
  return sweepHz((labHeardTime(c.ctx) - c.t0) / LAB_SWEEP.secs);
}

function labSweepFrame() {
  lab.raf = 0;
  const c = lab.cur;
  if (!c || !c.sweep) return;
  const text = fmtN(labSweepHz(c)) + ' Hz';
  if (lab.out.sweepHz.textContent !== text) lab.out.sweepHz.textContent = text;
  lab.raf = nextFrame(labSweepFrame);
}

// A sine rising at an even pace in octaves (exponentially in hertz) from 20 Hz to 20 kHz.
function labSweep() {
  const o = lab.out;
  labPlay(o.sweep, (ctx, t) => {
    const S = LAB_SWEEP;
    const osc = ctx.createOscillator();
    osc.frequency.setValueAtTime(S.from, t);
    osc.frequency.exponentialRampToValueAtTime(S.to, t + S.secs);
    const out = labGain(ctx, true);
    labEnvelope(out.gain, t, S.secs);
    osc.connect(out);
    out.connect(snd.master);
    const c = { ctx, srcs: [osc], nodes: [osc, out], out, t0: t, end: t + S.secs, btn: o.sweep, sweep: true };
    c.done = () => {
      o.sweepHz.textContent = fmtN(S.to) + ' Hz';
      labSay('The sweep reached 20,000 Hz.');
    };
    labStart(c, 'Playing the sweep from 20 Hz to 20,000 Hz over 20 seconds.');
    soundSeenLab('Sweep', 'played from 20 Hz to 20,000 Hz, not marked');
    o.mark.disabled = false;
    o.heard.textContent = '';
    labSweepFrame();
  });
}

function labMark() {
  const c = lab.cur;
  if (!c || !c.sweep) return;
  const hz = fmtN(labSweepHz(c));
  labStopSound();
  lab.out.sweepHz.textContent = hz + ' Hz';
  lab.out.heard.textContent = 'You stopped hearing the sweep at ' + hz + ' Hz.';
  soundSeenLab('Sweep', 'the user stopped hearing it at ' + hz + ' Hz');
  labSay('You stopped hearing the sweep at ' + hz + ' Hz.', 'ok');
}

function labTone(hz, btn) {
  labPlay(btn, (ctx, t) => {
    const osc = ctx.createOscillator();
    osc.frequency.value = hz;
    const out = labGain(ctx, true);
    labEnvelope(out.gain, t, LAB_TONE_SECS);
    osc.connect(out);
    out.connect(snd.master);
    const c = { ctx, srcs: [osc], nodes: [osc, out], out, t0: t, end: t + LAB_TONE_SECS, btn };
    c.done = () => labSay('Done.');
    labStart(c, 'Playing a ' + fmtN(hz) + ' Hz tone for ' + LAB_TONE_SECS + ' seconds.');
    soundSeenLab('Tone ' + fmtN(hz) + ' Hz', 'played for ' + LAB_TONE_SECS + ' seconds');
  });
}

// The same bass noise on both channels: in step for the first part, the right channel inverted for
// the second (switched in the silent gap between them).
function labPolarity() {
  const o = lab.out;
  labPlay(o.pol, (ctx, t) => {
    const P = LAB_POLARITY;
    const second = t + P.part + P.gap;
    const end = second + P.part;
    const noise = ctx.createBufferSource();
    noise.buffer = labNoise(ctx, end - t, 'bass').buffer;
    const env = labGain(ctx, false);
    labEnvelope(env.gain, t, P.part);
    labEnvelope(env.gain, second, P.part);
    const flip = ctx.createGain();
    flip.gain.setValueAtTime(1, t);
    flip.gain.setValueAtTime(-1, t + P.part + P.gap / 2);
    const merger = ctx.createChannelMerger(2);
    const out = ctx.createGain();
    noise.connect(env);
    env.connect(merger, 0, 0);
    env.connect(flip);
    flip.connect(merger, 0, 1);
    merger.connect(out);
    out.connect(snd.master);
    const c = { ctx, srcs: [noise], nodes: [noise, env, flip, merger, out], out, t0: t, end, btn: o.pol };
    c.done = () => labSay('Done. The first part should have sounded fuller.');
    labStart(c, 'Part 1 of 2: both speakers in step.');
    soundSeenLab('Polarity check', 'played: in step, then the right speaker inverted');
    labLater(() => labSay('Part 2 of 2: the right speaker inverted.'), second - ctx.currentTime);
  });
}

// Draws the speaker map for the output's reported channels, or says why there is none.
function labFillMap() {
  const o = lab.out;
  o.map.textContent = '';
  o.spk = [];
  const n = ensureCtx() ? Number(snd.ctx.destination.maxChannelCount) || 0 : -1;
  lab.channels = n;
  const surround = n > 2;
  o.map.hidden = !surround;
  o.all.hidden = !surround;
  if (n < 0) {
    o.chNote.textContent = 'This browser cannot play test sounds.';
    return;
  }
  // A count of 0 says nothing about the output: WebKitGTK reports 0 while it plays sound.
  if (n === 0) {
    o.chNote.textContent =
      'This browser does not tell the page how many channels the output has, so there is no speaker map. The sweep, the tones and the polarity check below play on the left and right.';
    return;
  }
  if (!surround) {
    o.chNote.textContent =
      (n === 2 ? 'This output reports 2 channels: stereo only.' : 'This output reports 1 channel: mono only.') +
      ' For surround speakers, set the output to 5.1 or 7.1 in the system, then reload this page. On Windows: Sound settings, More sound settings, choose the device on the Playback tab, press Configure and pick 5.1 or 7.1 Surround. On a Mac: Audio MIDI Setup, choose the device, Configure Speakers.';
    return;
  }
  const ids = LAB_LAYOUTS[n];
  o.map.classList.toggle('snd-map-free', !ids);
  o.chNote.textContent =
    'This output reports ' +
    n +
    ' channels' +
    (ids ? ', shown as ' + LAB_LAYOUT_NAMES[n] : '') +
    '. Press a speaker: a burst of noise plays on its channel only' +
    (ids && ids.includes('lfe') ? ' (the subwoofer gets a low ' + LAB_LFE_HZ + ' Hz tone)' : '') +
    ". If it comes from another speaker, or from several, the wiring or the system's speaker setup is wrong.";
  if (ids) o.map.append(labEl('span', { class: 'snd-you', 'aria-hidden': 'true', text: 'You' }));
  for (let i = 0; i < n; i++) {
    const s = ids ? LAB_SPEAKERS[ids[i]] : [String(i + 1), 'Channel ' + (i + 1)];
    const b = labButton('snd-ch-' + i, '', 'snd-spk');
    b.append(labEl('span', { class: 'snd-spk-code', 'aria-hidden': 'true', text: s[0] }), labEl('span', { text: s[1] }));
    if (s[2]) b.style.gridArea = s[2];
    b.addEventListener('click', () => labChannels([i], b));
    o.spk.push(b);
    o.map.append(b);
  }
}

function labBuildOut() {
  const tones = labEl('div', { class: 'snd-tones' });
  const o = {
    chNote: labEl('p', { id: 'snd-ch-note' }),
    map: labEl('div', { id: 'snd-map', class: 'snd-map', role: 'group', 'aria-label': 'Speakers' }),
    all: labButton('snd-ch-all', 'Each speaker in turn'),
    sweep: labButton('snd-sweep', 'Play sweep'),
    mark: labButton('snd-sweep-mark', "I can't hear it any more"),
    sweepHz: labEl('p', { id: 'snd-sweep-hz', class: 'snd-level', text: '20 Hz' }),
    heard: labEl('p', { id: 'snd-sweep-heard', class: 'snd-lab-result' }),
    pol: labButton('snd-pol', 'Play polarity check'),
    note: labEl('p', { id: 'snd-lab-note', class: 'ab-muted snd-status', role: 'status', 'aria-live': 'polite' }),
    spk: [],
  };
  lab.out = o;
  o.mark.disabled = true;
  for (const b of [o.all, o.sweep, o.pol]) b.setAttribute('aria-pressed', 'false');
  for (const hz of LAB_TONES) {
    const b = labButton('snd-tone-' + hz, fmtN(hz) + ' Hz');
    b.setAttribute('aria-pressed', 'false');
    b.addEventListener('click', () => labTone(hz, b));
    tones.append(b);
  }
  const row = (...kids) => labEl('div', { class: 'snd-row' }, ...kids);
  labOutBox.append(
    labEl(
      'div',
      { class: 'snd-lab-body' },
      labEl('h3', { text: 'Channels' }),
      o.chNote,
      o.map,
      row(o.all),
      labEl('h3', { text: 'Sweep' }),
      labEl('p', {
        text: 'A tone rising from 20 Hz to 20,000 Hz over 20 seconds, one octave every two seconds. Press the button when you stop hearing it: small speakers fade out at both ends, and most adults hear nothing above 15,000 to 17,000 Hz. The sweep rises about 41% each second, so a late press reads a little high.',
      }),
      row(o.sweep, o.mark),
      o.sweepHz,
      o.heard,
      labEl('h3', { text: 'Tones' }),
      labEl('p', { text: 'Three seconds of one frequency. Press a playing tone again to stop it.' }),
      tones,
      labEl('h3', { text: 'Polarity' }),
      labEl('p', {
        text: 'Bass noise plays twice: first with both speakers in step, then with the right speaker inverted. Sit between the speakers. Wired correctly, the first part sounds fuller, with more bass, centred between them, and the second thinner, as if from the sides. If the second part sounds fuller, one speaker has its + and − wires swapped: swap them on that speaker only.',
      }),
      row(o.pol),
      o.note,
    ),
  );
  o.all.addEventListener('click', () => labChannels(o.spk.map((b, i) => i), o.all));
  o.sweep.addEventListener('click', labSweep);
  o.mark.addEventListener('click', labMark);
  o.pol.addEventListener('click', labPolarity);
  labFillMap();
  // Another output device may have another number of channels.
  if (snd.ctx && typeof snd.ctx.addEventListener === 'function') snd.ctx.addEventListener('sinkchange', labFillMap);
  // The speaker test's own buttons end a lab sound, as a lab sound ends theirs.
  for (const id of ['snd-l', 'snd-both', 'snd-r', 'snd-all', 'snd-stop']) {
    byId(id).addEventListener('click', () => labStopSound() && labSay('Stopped.'));
  }
  window.addEventListener('pagehide', labStopSound);
}

// The speaker panel opened or closed (the lab is loaded when it first opens).
export function labOutToggled() {
  if (!labOutBox.open) labStopSound();
  else if (!lab.out) labBuildOut();
}
