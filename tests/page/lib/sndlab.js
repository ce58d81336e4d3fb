// Helpers for the sound lab's tests: its own generated WAV fixtures (with their measured RMS; the
// audio tests' `micBrowser` takes their paths), an output that renders offline so a test can read
// every sample the page made, and a recorder of the Web Audio graph the page builds.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync, spawnSync } = require('child_process');

const SOX = ['-D', '-n', '-r', '48000', '-c', '1', '-b', '16'];
// Each: the sox effects that make it, and the RMS in dBFS to bring it to (none: as made).
const FIXTURES = {
  // A 1 kHz sine with its peak at -6 dBFS.
  sine1k: { effects: ['synth', '30', 'sine', '1000', 'gain', '-6'] },
  // White noise below 18 kHz (so resampling to the capture rate keeps all of it) at -60 dBFS RMS.
  noise60: { effects: ['synth', '30', 'whitenoise', 'gain', '-40', 'lowpass', '18000'], rms: -60 },
  // A full-scale square wave: every sample at the top or bottom of the range.
  square: { effects: ['synth', '30', 'square', '441'] },
  // Sines just under and just over the clip level (-0.1 dBFS): peaks at -0.25 and -0.03 dBFS.
  under: { effects: ['synth', '30', 'sine', '441', 'gain', '-0.25'] },
  over: { effects: ['synth', '30', 'sine', '441', 'gain', '-0.03'] },
  // Noise at levels the meter and the noise floor must name alike, and digital silence.
  noise70: { effects: ['synth', '30', 'whitenoise', 'gain', '-50', 'lowpass', '18000'], rms: -70 },
  noise57: { effects: ['synth', '30', 'whitenoise', 'gain', '-37', 'lowpass', '18000'], rms: -57 },
  silence: { effects: ['trim', '0', '30'] },
  // Two channels: a 1 kHz sine at -6 dBFS on the left, a 5 kHz one at -60 dBFS on the right.
  left: { effects: ['synth', '30', 'sine', '1000', 'sine', '5000', 'remix', '1v0.501187', '2v0.001'], channels: 2 },
  // Two channels: a 441 Hz sine at the edge of clipping (its peak at -0.04 dBFS) on the left, a 5 kHz
  // one at -60 dBFS on the right; and the same with the sides swapped.
  leftClip: { effects: ['synth', '30', 'sine', '441', 'sine', '5000', 'remix', '1v0.995', '2v0.001'], channels: 2 },
  rightClip: { effects: ['synth', '30', 'sine', '441', 'sine', '5000', 'remix', '2v0.001', '1v0.995'], channels: 2 },
  // Something like a held vowel over room noise, for the screenshots: 220 Hz and its harmonics.
  voice: {
    effects: [
      ...['synth', '30', 'pinknoise', 'vol', '0.02'],
      ...[220, 440, 660, 1100, 2200].flatMap((f) => ['synth', '30', 'sine', 'mix', String(f)]),
      ...['gain', '-n', '-8'],
    ],
  },
};

let dir = null;
const made = new Map();

function soxRms(file) {
  // sox writes its statistics to the error stream.
  const out = spawnSync('sox', [file, '-n', 'stats'], { encoding: 'utf8' }).stderr;
  const v = /RMS lev dB\s+(-?[\d.]+|-inf)/.exec(out)[1];
  return v === '-inf' ? -Infinity : Number(v);
}

// { file, rms } of a named fixture, generated with sox on first use.
function labFixture(name) {
  if (made.has(name)) return made.get(name);
  const f = FIXTURES[name];
  if (!dir) {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-sndlab-'));
    process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  }
  const file = path.join(dir, `${name}.wav`);
  const sox = f.channels ? SOX.map((a, i) => (SOX[i - 1] === '-c' ? String(f.channels) : a)) : SOX;
  execFileSync('sox', [...sox, file, ...f.effects]);
  if (f.rms !== undefined) {
    const raw = path.join(dir, `${name}-raw.wav`);
    fs.renameSync(file, raw);
    execFileSync('sox', ['-D', raw, file, 'gain', String(f.rms - soxRms(raw))]);
  }
  const r = { file, rms: soxRms(file) };
  made.set(name, r);
  return r;
}

// Runs in the page before its script: the page's audio context becomes an OfflineAudioContext of
// `channels` channels, `secs` long at 48 kHz, that says it is running, so whatever the page
// schedules can be rendered at once and read sample by sample (window.__render()). Its output
// starts as a real device's does, at 2 channels mixed as speakers; what the page sets is kept in
// window.__dest (the rendering itself always has all its channels).
function offlineOutput({ channels, secs }) {
  const Off = window.OfflineAudioContext;
  const dest = { channelCount: [2], channelInterpretation: ['speakers'] };
  window.__dest = dest;
  class Rendered extends Off {
    constructor() {
      super(channels, Math.ceil(secs * 48000), 48000);
      window.__offline = this;
      for (const k of Object.keys(dest)) {
        Object.defineProperty(this.destination, k, {
          get: () => dest[k].at(-1),
          set: (v) => {
            dest[k].push(v);
          },
        });
      }
    }
    get state() {
      return 'running';
    }
    resume() {
      return Promise.resolve();
    }
  }
  window.AudioContext = Rendered;
  delete window.webkitAudioContext;
  window.__render = () =>
    window.__offline.startRendering().then((b) => {
      window.__rendered = b;
      return b.numberOfChannels;
    });
}

// Runs in the page before its script: records the audio graph in window.__graph. Every node the page
// makes gets an id, its kind (constructor name) and its context's index; connections, disconnections,
// source starts and ends are kept, and `frames` counts spectrum reads. `live` holds the nodes.
// `prune()` lets go of what is over (nodes disconnected or on a closed context, and not running;
// closed contexts), so a long run's heap shows the page's own and not the recorder's.
function graphSpy(opts) {
  const G = { nodes: [], live: [], contexts: [], edges: [], frames: 0 };
  window.__graph = G;
  if ((opts || {}).noWorklet) {
    delete BaseAudioContext.prototype.audioWorklet;
    delete window.AudioWorkletNode;
    delete window.AudioWorklet;
  }
  const ids = new WeakMap();
  const ctxOf = (c) => {
    let i = G.contexts.indexOf(c);
    if (i < 0) i = G.contexts.push(c) - 1;
    return i;
  };
  const idOf = (node) => {
    if (node instanceof AudioDestinationNode) return 'destination:' + ctxOf(node.context);
    if (!ids.has(node) || G.nodes[ids.get(node)] === null) {
      ids.set(node, G.nodes.length);
      G.live.push(node);
      G.nodes.push({ id: G.nodes.length, kind: node.constructor.name, ctx: ctxOf(node.context), disconnected: false, started: false, ended: false });
      if (node instanceof AudioScheduledSourceNode) {
        // Once, so the recorder does not keep ended nodes alive.
        node.addEventListener(
          'ended',
          () => {
            const r = G.nodes[ids.get(node)];
            if (r) r.ended = true;
          },
          { once: true },
        );
      }
    }
    return ids.get(node);
  };
  const N = AudioNode.prototype;
  const conn = N.connect;
  N.connect = function (target, ...a) {
    if (target instanceof AudioNode) G.edges.push([idOf(this), idOf(target), ...a]);
    return conn.call(this, target, ...a);
  };
  const disc = N.disconnect;
  N.disconnect = function (...a) {
    G.nodes[idOf(this)].disconnected = true;
    return disc.apply(this, a);
  };
  G.prune = () => {
    G.nodes.forEach((n, i) => {
      if (!n) return;
      const done = n.disconnected || G.contexts[n.ctx] === null || G.contexts[n.ctx].state === 'closed';
      if (done && (!n.started || n.ended)) G.nodes[i] = G.live[i] = null;
    });
    G.edges = G.edges.filter((e) => G.nodes[e[0]] !== null);
    G.contexts.forEach((c, i) => {
      if (c && c.state === 'closed' && !G.nodes.some((n) => n && n.ctx === i)) G.contexts[i] = null;
    });
  };
  const S = AudioScheduledSourceNode.prototype;
  const start = S.start;
  S.start = function (...a) {
    G.nodes[idOf(this)].started = true;
    return start.apply(this, a);
  };
  const ff = AnalyserNode.prototype.getFloatFrequencyData;
  AnalyserNode.prototype.getFloatFrequencyData = function (b) {
    G.frames += 1;
    return ff.call(this, b);
  };
}

// The graph as the test reads it: nodes, edges, and each context's state.
function graphState(page) {
  return page.evaluate(() => {
    const G = window.__graph;
    return { nodes: G.nodes, edges: G.edges, contexts: G.contexts.map((c) => c.state), frames: G.frames };
  });
}

module.exports = { labFixture, offlineOutput, graphSpy, graphState };
