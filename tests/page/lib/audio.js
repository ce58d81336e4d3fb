// Helpers for the Sound view's tests: generated WAV fixtures, browsers with fake media devices,
// and an init-script spy that records what the page asks of Web Audio, media capture and recording.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { chromium, test: base } = require('@playwright/test');
const { CHROMIUM_PATH, QUIET_ARGS, TEST_PORT } = require('./page');

// Mono 16-bit 48 kHz without dither, so levels are exact: a sine at gain -6 reads RMS -9 dBFS, peak -6.
const SOX = ['-D', '-n', '-r', '48000', '-c', '1', '-b', '16'];
const sine = (secs, gain) => ['synth', String(secs), 'sine', '440', 'gain', String(gain)];
const FIXTURES = {
  tone: [sine(20, -6)],
  full: [sine(20, -0.1)],
  good: [sine(20, -26)],
  quiet: [sine(20, -40)],
  silence: [['trim', '0', '20']],
  // A quiet tone, a 0.3 s burst 34 dB louder, then the quiet tone again: the peak hold's fall.
  burst: [sine(1, -40), sine(0.3, -6), sine(30, -40)],
  // Silence with a short noise burst, a clap, every 2 s (the fake microphone loops its file).
  clap: [['trim', '0', '1'], ['synth', '0.06', 'whitenoise', 'gain', '-10'], ['trim', '0', '0.94']],
};

let fixtureDir = null;
const made = new Map();

// Path of a named fixture, generated with sox on first use into this process's temp directory; a
// path (a WAV file made elsewhere) is taken as it is.
function fixture(name) {
  if (path.isAbsolute(name)) return name;
  if (made.has(name)) return made.get(name);
  const parts = FIXTURES[name];
  if (!parts) throw new Error(`unknown audio fixture ${name}`);
  if (!fixtureDir) {
    fixtureDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-audio-'));
    process.on('exit', () => fs.rmSync(fixtureDir, { recursive: true, force: true }));
  }
  const out = path.join(fixtureDir, `${name}.wav`);
  const pieces = parts.map((effects, i) => {
    const p = parts.length === 1 ? out : path.join(fixtureDir, `${name}-${i}.wav`);
    execFileSync('sox', [...SOX, p, ...effects]);
    return p;
  });
  if (pieces.length > 1) execFileSync('sox', [...pieces, out]);
  made.set(name, out);
  return out;
}

// Chromium switches for a microphone: a fixture name, 'deny' (fake device, permission refused),
// or 'none' (no fake device at all, so no microphone exists on this machine).
function micArgs(mic) {
  if (mic === 'none') return ['--use-fake-ui-for-media-stream'];
  if (mic === 'deny') return ['--use-fake-ui-for-media-stream=deny', '--use-fake-device-for-media-stream'];
  const args = ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'];
  if (mic) args.push(`--use-file-for-fake-audio-capture=${fixture(mic)}`);
  return args;
}

async function launchWithMic(mic) {
  return chromium.launch({
    executablePath: CHROMIUM_PATH,
    args: [...QUIET_ARGS, ...micArgs(mic)],
  });
}

// Runs in the page before its script. Everything lands in window.__audio; `options` removes features.
// A test may change two of them later, for the next request: A.gumError and A.recorder (see below).
function audioSpy(options) {
  const opts = options || {};
  const A = {
    contexts: [],
    nodes: [],
    live: [],
    gum: [],
    streams: [],
    recorders: 0,
    created: [],
    // Addresses of scripts the page made (the sound lab's worklet module), apart from its media.
    modules: [],
    modulesRevoked: [],
    revoked: [],
    plays: [],
    played: [],
    frames: [],
    mediaSinks: [],
    ctxSinks: [],
    quiet: false,
  };
  window.__audio = A;
  const W = window;
  // Features a browser may lack, by name.
  const gone = (obj, prop) => {
    if (!obj) return;
    delete obj[prop];
    if (prop in obj) Object.defineProperty(obj, prop, { value: undefined, configurable: true, writable: true });
  };
  const REMOVE = {
    AudioContext: () => {
      gone(W, 'AudioContext');
      gone(W, 'webkitAudioContext');
    },
    StereoPanner: () => {
      gone(W.BaseAudioContext.prototype, 'createStereoPanner');
      gone(W, 'StereoPannerNode');
    },
    setSinkId: () => gone(W.AudioContext.prototype, 'setSinkId'),
    mediaDevices: () => gone(Navigator.prototype, 'mediaDevices'),
    getUserMedia: () => gone(MediaDevices.prototype, 'getUserMedia'),
    MediaRecorder: () => gone(W, 'MediaRecorder'),
    requestAnimationFrame: () => {
      gone(W, 'requestAnimationFrame');
      gone(W, 'cancelAnimationFrame');
    },
  };
  for (const name of opts.remove || []) REMOVE[name]();
  if (!W.AudioContext) return;

  const params = new WeakMap();
  const ids = new WeakMap();
  function track(node, kind, ctx) {
    const rec = { id: A.nodes.length, kind, ctx: A.contexts.indexOf(ctx), read: A.lastRead, calls: [], to: [] };
    A.nodes.push(rec);
    A.live.push(node);
    ids.set(node, rec);
    for (const p of ['gain', 'pan', 'frequency']) {
      if (node[p] instanceof AudioParam) params.set(node[p], { rec, name: p, ctx });
    }
    return node;
  }
  const Ctx = W.AudioContext;
  W.AudioContext = class extends Ctx {
    constructor(...a) {
      super(...a);
      A.contexts.push(this);
    }
  };
  // Output switching: 'ok' accepts every device id, 'fail' refuses every named device.
  if (opts.sinks) {
    const real = Ctx.prototype.setSinkId;
    Ctx.prototype.setSinkId = function (id) {
      if (!id) return real.call(this, id);
      if (opts.sinks === 'ok') return Promise.resolve();
      return Promise.reject(new DOMException('no such device', 'NotFoundError'));
    };
  }
  if (Ctx.prototype.setSinkId) {
    const orig = Ctx.prototype.setSinkId;
    Ctx.prototype.setSinkId = function (id) {
      A.ctxSinks.push(id);
      return orig.call(this, id);
    };
  }
  const B = W.BaseAudioContext.prototype;
  // An output that is slow to start ('held' until A.startOutput(), as Firefox's takes a second or
  // more after the first click) or never starts ('never': no output device, resume() never settles).
  // Until then every new context reports 'suspended'; the real one underneath keeps its clock.
  if (opts.outputStart) {
    const sd = Object.getOwnPropertyDescriptor(B, 'state');
    let started = false;
    let wake = [];
    A.resumes = 0;
    Object.defineProperty(B, 'state', {
      configurable: true,
      get() {
        const st = sd.get.call(this);
        return this instanceof Ctx && !started && st === 'running' ? 'suspended' : st;
      },
    });
    const realResume = Ctx.prototype.resume;
    Ctx.prototype.resume = function () {
      A.resumes += 1;
      return started ? realResume.call(this) : new Promise((r) => wake.push(r));
    };
    A.startOutput = () => {
      if (opts.outputStart === 'never') throw new Error('this output never starts');
      started = true;
      for (const c of A.contexts) c.dispatchEvent(new Event('statechange'));
      for (const r of wake) r();
      wake = [];
    };
  }
  // The last context time the page read: a tone's start is scheduled from it.
  const ctd = Object.getOwnPropertyDescriptor(B, 'currentTime');
  const timeOf = (ctx) => ctd.get.call(ctx);
  Object.defineProperty(B, 'currentTime', {
    configurable: true,
    get() {
      const v = timeOf(this);
      if (!A.quiet) A.lastRead = v;
      return v;
    },
  });
  for (const [m, kind] of [
    ['createOscillator', 'osc'],
    ['createGain', 'gain'],
    ['createStereoPanner', 'pan'],
    ['createAnalyser', 'analyser'],
    ['createMediaStreamSource', 'source'],
  ]) {
    // Media-stream sources belong to the real-time context only.
    const proto = Object.prototype.hasOwnProperty.call(B, m) ? B : Ctx.prototype;
    const orig = proto[m];
    if (!orig) continue;
    proto[m] = function (...a) {
      const node = orig.apply(this, a);
      return A.quiet ? node : track(node, kind, this);
    };
  }
  const P = AudioParam.prototype;
  for (const [m, tag] of [
    ['setValueAtTime', 'set'],
    ['linearRampToValueAtTime', 'ramp'],
  ]) {
    const orig = P[m];
    P[m] = function (v, t) {
      const p = params.get(this);
      if (p) p.rec.calls.push([p.name, tag, v, t]);
      return orig.call(this, v, t);
    };
  }
  const vd = Object.getOwnPropertyDescriptor(P, 'value');
  Object.defineProperty(P, 'value', {
    configurable: true,
    get() {
      return vd.get.call(this);
    },
    set(v) {
      const p = params.get(this);
      if (p) p.rec.calls.push([p.name, 'value', v, timeOf(p.ctx)]);
      vd.set.call(this, v);
    },
  });
  const S = W.AudioScheduledSourceNode.prototype;
  for (const m of ['start', 'stop']) {
    const orig = S[m];
    S[m] = function (t) {
      const r = ids.get(this);
      if (r) {
        const extra = m === 'start' ? { type: this.type, freq: this.frequency.value } : {};
        r.calls.push([m, t === undefined ? null : t, timeOf(this.context), extra]);
        // When the source really ended, by its context's clock.
        if (m === 'start') this.addEventListener('ended', () => r.calls.push(['ended', timeOf(this.context)]));
        if (m === 'start' && A.holdOffset !== undefined && this instanceof OscillatorNode) {
          const at = (t === undefined ? timeOf(this.context) : t) + A.holdOffset;
          A.holdOffset = undefined;
          freezeCtx(this.context, at).then(A.heldResolve);
        }
      }
      return orig.apply(this, arguments);
    };
  }
  // Each meter frame: the page clock, the frame's largest sample, and the peak marker as the last frame left it.
  const gf = AnalyserNode.prototype.getFloatTimeDomainData;
  AnalyserNode.prototype.getFloatTimeDomainData = function (b) {
    gf.call(this, b);
    if (opts.trace && b.length === 2048) {
      let pk = 0;
      for (let i = 0; i < b.length; i++) pk = Math.max(pk, Math.abs(b[i]));
      // A stereo stream's channels are read one after the other in one frame: its peak is the larger.
      if (A.frameOpen) {
        const f = A.frames[A.frames.length - 1];
        f.pk = Math.max(f.pk, pk);
      } else {
        const marker = document.getElementById('snd-peak');
        A.frames.push({ t: performance.now(), pk, left: marker ? marker.style.left : '' });
      }
      A.frameOpen = true;
    }
  };
  // The meter's own time for each frame: the first clock reading after the frame's samples, the one
  // its peak hold is timed by (the read above may come a few milliseconds earlier on a busy machine).
  if (opts.trace) {
    const now = performance.now;
    performance.now = function () {
      const v = now.call(this);
      if (A.frameOpen) {
        A.frameOpen = false;
        A.frames[A.frames.length - 1].now = v;
      }
      return v;
    };
  }
  const N = AudioNode.prototype;
  const conn = N.connect;
  N.connect = function (target, ...a) {
    const r = ids.get(this);
    if (r && !A.quiet) {
      const t = ids.get(target);
      r.to.push(target instanceof AudioDestinationNode ? 'destination' : t ? t.id : 'other');
    }
    const out = conn.call(this, target, ...a);
    // With `autoTap`, the output is tapped the moment the page connects it, before any tone.
    if (opts.autoTap && r && !A.taps && r.kind === 'gain' && target instanceof AudioDestinationNode) tapNode(this);
    return out;
  };
  const disc = N.disconnect;
  N.disconnect = function (...a) {
    const r = ids.get(this);
    if (r) r.calls.push(['disconnect']);
    return disc.apply(this, a);
  };

  // Taps the master gain (the node the page connects to the output) with one analyser per channel.
  A.tap = function () {
    const masterRec = A.nodes.find((n) => n.kind === 'gain' && n.to.includes('destination'));
    tapNode(A.live[masterRec.id]);
  };
  function tapNode(master) {
    const ctx = master.context;
    A.quiet = true;
    const split = ctx.createChannelSplitter(2);
    const an = [ctx.createAnalyser(), ctx.createAnalyser()];
    master.connect(split);
    an.forEach((x, i) => {
      x.fftSize = 32768;
      split.connect(x, i);
    });
    A.quiet = false;
    A.taps = an;
    A.tapCtx = ctx;
  }
  // Largest sample on each channel over the last `secs` seconds the tap heard (at most 0.74 s).
  A.peaks = function (secs) {
    return A.taps.map((x) => {
      const b = new Float32Array(x.fftSize);
      x.getFloatTimeDomainData(b);
      const from = secs ? Math.max(0, b.length - Math.round(secs * A.tapCtx.sampleRate)) : 0;
      let m = 0;
      for (let i = from; i < b.length; i++) m = Math.max(m, Math.abs(b[i]));
      return m;
    });
  };
  // Suspends a context once its time passes `at`, so the test reads the tap without racing the
  // audio clock. Polls with messages: the page clock may be paused, and messages are not timers.
  function freezeCtx(ctx, at) {
    const ch = new MessageChannel();
    return new Promise((resolve) => {
      ch.port1.onmessage = () => {
        if (timeOf(ctx) < at) return ch.port2.postMessage(0);
        ctx.suspend().then(() => resolve(timeOf(ctx)));
      };
      ch.port2.postMessage(0);
    });
  }
  A.freezeAt = (at) => freezeCtx(A.tapCtx, at);
  // Holds the next tone's context `offset` seconds after the tone starts. Set before the click, and
  // done from inside the page, so a slow test cannot miss the moment; A.held resolves with the time.
  A.holdNext = (offset) => {
    A.holdOffset = offset;
    A.held = new Promise((r) => {
      A.heldResolve = r;
    });
  };
  A.thaw = () => A.tapCtx.resume();
  // Lets a held context run on until `at`, and holds it there again.
  A.thawUntil = (at) => {
    const held = freezeCtx(A.tapCtx, at);
    A.thaw();
    return held;
  };

  const md = navigator.mediaDevices;
  // The refusal the next request meets (see `gumError`), changeable between requests.
  A.gumError = opts.gumError;
  if (md && md.getUserMedia) {
    const gum = md.getUserMedia.bind(md);
    md.getUserMedia = function (c) {
      A.gum.push(JSON.parse(JSON.stringify(c)));
      if (opts.gumHang) return new Promise(() => {});
      if (opts.gumHold) {
        return new Promise((resolve) => {
          A.release = () =>
            gum(c).then((s) => {
              A.streams.push(s);
              resolve(s);
            });
        });
      }
      if (A.gumError) {
        const e = A.gumError === '-' ? new Error('odd') : new DOMException('refused', A.gumError);
        if (A.gumError === '-') e.name = '';
        return Promise.reject(e);
      }
      return gum(c).then((s) => {
        A.streams.push(s);
        return s;
      });
    };
  }
  if (opts.devices && md) {
    A.devices = opts.devices;
    md.enumerateDevices = () => Promise.resolve(A.devices.map((d) => ({ ...d })));
  }
  if (W.MediaRecorder) {
    const R = W.MediaRecorder;
    W.MediaRecorder = class extends R {
      constructor(...a) {
        A.recorders += 1;
        if (opts.recorderThrows) throw new DOMException('no', 'NotSupportedError');
        super(...a);
      }
    };
  }
  // Another browser's recorder: `opts.recorder` gives the type it reports (Firefox's is empty), the
  // type of its data and the data's first bytes (numbers); it records nothing else. Each recorder
  // made takes A.recorder as it is then, so a test may set another for the next recording.
  if (opts.recorder) {
    A.recorder = opts.recorder;
    W.MediaRecorder = class extends EventTarget {
      constructor(stream) {
        super();
        A.recorders += 1;
        this.stream = stream;
        this.state = 'inactive';
        this.fake = A.recorder;
      }
      get mimeType() {
        return this.fake.mimeType;
      }
      start() {
        this.state = 'recording';
      }
      stop() {
        if (this.state === 'inactive') return;
        this.state = 'inactive';
        // Not a timer: the page clock may be paused.
        Promise.resolve().then(() => {
          const data = new Blob([new Uint8Array(this.fake.bytes), new Uint8Array(64)], { type: this.fake.chunkType });
          this.dispatchEvent(Object.assign(new Event('dataavailable'), { data }));
          this.dispatchEvent(new Event('stop'));
        });
      }
    };
  }
  const cou = URL.createObjectURL;
  URL.createObjectURL = function (b) {
    const u = cou.call(URL, b);
    if (b.type === 'text/javascript') {
      A.modules.push(u);
      return u;
    }
    A.created.push({ url: u, type: b.type, size: b.size });
    A.lastBlob = b;
    return u;
  };
  const rou = URL.revokeObjectURL;
  URL.revokeObjectURL = function (u) {
    (A.modules.includes(u) ? A.modulesRevoked : A.revoked).push(u);
    return rou.call(URL, u);
  };
  const M = HTMLMediaElement.prototype;
  const play = M.play;
  M.play = function () {
    A.plays.push(this.src);
    if (opts.playRejects) return Promise.reject(new DOMException('blocked', 'NotAllowedError'));
    const p = play.call(this);
    p.then(
      () => A.played.push('ok'),
      (e) => A.played.push(e.name),
    );
    return p;
  };
  if (M.setSinkId) {
    const ss = M.setSinkId;
    M.setSinkId = function (id) {
      A.mediaSinks.push(id);
      return ss.call(this, id).catch(() => {
        throw new DOMException('gone', 'NotFoundError');
      });
    };
  }
}

// Opens the Sound view on a page with the spy installed (and the page clock, when asked);
// returns the list that collects page errors and console errors.
async function openSound(page, { spy = {}, clock = false } = {}) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  if (clock) await page.clock.install();
  await page.addInitScript(audioSpy, spy);
  await page.goto('/#sound');
  await page.waitForFunction(() => document.querySelector('#tab-sound[aria-selected=true]') !== null);
  return errors;
}

// A new page in its own context of `browser` (one launched with fake media devices).
async function soundPage(browser, opts = {}) {
  const context = await browser.newContext({
    baseURL: `http://127.0.0.1:${TEST_PORT}/`,
    viewport: opts.viewport || { width: 1280, height: 860 },
  });
  const page = await context.newPage();
  const errors = await openSound(page, opts);
  return { page, context, errors };
}

// Reads the spy's records, without the live nodes.
function spyState(page) {
  return page.evaluate(() => {
    const A = window.__audio;
    return {
      nodes: A.nodes,
      gum: A.gum,
      recorders: A.recorders,
      resumes: A.resumes,
      created: A.created,
      modules: A.modules,
      modulesRevoked: A.modulesRevoked,
      revoked: A.revoked,
      plays: A.plays,
      played: A.played,
      mediaSinks: A.mediaSinks,
      ctxSinks: A.ctxSinks,
      contexts: A.contexts.map((c) => c.state),
      tracks: A.streams.flatMap((s) => s.getTracks().map((t) => t.readyState)),
    };
  });
}

// Tests whose browsers have fake media devices: `page` comes from a browser with a fake microphone
// reading silence, whose fake audio output renders in real time (this machine has no sound card, and
// a plain headless browser's audio context fails and stays suspended). `micBrowser(mic)` gives a
// browser per microphone setting (see micArgs), started once per worker.
const test = base.extend({
  micBrowser: [
    async ({}, use) => {
      const launched = new Map();
      await use((mic) => {
        if (!launched.has(mic)) launched.set(mic, launchWithMic(mic));
        return launched.get(mic);
      });
      for (const b of launched.values()) await (await b).close();
    },
    { scope: 'worker' },
  ],
  page: async ({ micBrowser }, use) => {
    const context = await (await micBrowser(null)).newContext({
      baseURL: `http://127.0.0.1:${TEST_PORT}/`,
      viewport: { width: 1280, height: 860 },
    });
    await use(await context.newPage());
    await context.close();
  },
});

module.exports = { test, fixture, micArgs, launchWithMic, audioSpy, openSound, soundPage, spyState };
