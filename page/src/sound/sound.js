// Speaker test: three beeps on one side, on both or in turn; the output and input device lists.
import { byId } from '../core/dom.js';
import { offerFindings } from '../core/findings.js';
import { say } from '../core/shell.js';

const PAN = { left: -1, right: 1, both: 0 };
const SIDE_WORDS = { left: 'the left side only', right: 'the right side only', both: 'both sides' };
export const AudioCtx = window.AudioContext || window.webkitAudioContext || null;

// `play`: which play request is current; a wait for the output that a newer request (or Stop, or
// leaving the view) has overtaken ends without playing.
export const snd = { ctx: null, master: null, cur: null, timers: [], sink: '', play: 0 };
// How long the audio output may take to start: Firefox needs up to about a second and a half after
// the first click; with no output device at all it never starts.
const OUTPUT_START_MS = 3000;
const NO_OUTPUT =
  'No sound output is available. Check that speakers or headphones are connected and turned on, then try again.';
const DONE_TEXT = 'Done. If you heard nothing, or the wrong side, see the tips below.';
const FINISHED_TEXT = 'Finished. You should have heard left, then right, then both.';

// What the Sound view did this visit, for the report. It outlasts leaving the view (which stops
// every sound and clears the notes) until Reset: sides beeped, lab sounds and the sweep's mark,
// the microphone opened (its label, the processing asked for, the loudest level), recordings, and
// the sound lab's microphone facts, noise floor and clip count in its own words.
export const soundSeen = {};
// A lab sound played, by what it was: the same sound again keeps one line, with its newest words.
export function soundSeenLab(what, words) {
  const at = soundSeen.lab.findIndex(([w]) => w === what);
  if (at >= 0) soundSeen.lab.splice(at, 1);
  soundSeen.lab.push([what, words]);
}
export function soundSeenClear() {
  Object.assign(soundSeen, { sides: [], output: '', lab: [], mic: null, recordings: 0, facts: null, factsWarn: '', noise: '', clips: '' });
}
soundSeenClear();

export const sndOut = byId('snd-out');
export const sndIn = byId('snd-in');
const sndVol = byId('snd-vol');
const sndVolOut = byId('snd-vol-out');
const sndOutNote = byId('snd-out-note');
const sndOutFixed = byId('snd-out-fixed');
const SIDE_BTN = { left: byId('snd-l'), both: byId('snd-both'), right: byId('snd-r') };

function sinkSupported() {
  return !!AudioCtx && typeof AudioCtx.prototype.setSinkId === 'function';
}

function volume() {
  return (Number(sndVol.value) / 100) * 0.7;
}

export function outNote(text) {
  sndOutNote.textContent = text;
}

// A promise-returning call whose refusal must not reach the console.
export function quietly(p, onFail) {
  if (p && typeof p.then === 'function') p.then(null, onFail || (() => {}));
}

export function ensureCtx() {
  if (!AudioCtx) return false;
  if (!snd.ctx) {
    try {
      const ctx = new AudioCtx();
      const master = ctx.createGain();
      master.gain.value = volume();
      master.connect(ctx.destination);
      snd.ctx = ctx;
      snd.master = master;
    } catch {
      return false;
    }
    applySink();
  }
  // A context made before any gesture starts suspended; callers run from a click.
  if (snd.ctx.state === 'suspended' && typeof snd.ctx.resume === 'function') {
    try {
      quietly(snd.ctx.resume());
    } catch {
      /* resume refused: the next click tries again */
    }
  }
  return true;
}

function applySink() {
  if (!snd.ctx || !sinkSupported()) return;
  const id = sndOut.value;
  const failed = () => {
    say('sound', 'Could not switch to that output device. The previous one is still in use.', 'warn');
    // Show the output that is really in use, not the refused one.
    if (sndOut.value === id) {
      sndOut.value = snd.sink;
      if (sndOut.value !== snd.sink) sndOut.value = '';
    }
  };
  let p;
  try {
    p = snd.ctx.setSinkId(id);
  } catch {
    failed();
    return;
  }
  if (p && typeof p.then === 'function') {
    p.then(() => {
      snd.sink = id;
    }, failed);
  } else {
    snd.sink = id;
  }
}

export function stopTone() {
  const c = snd.cur;
  if (c) {
    snd.cur = null;
    try {
      c.osc.stop();
    } catch {
      /* already stopped */
    }
    for (const n of [c.osc, c.env, c.pan]) {
      if (!n) continue;
      try {
        n.disconnect();
      } catch {
        /* already disconnected */
      }
    }
  }
  for (const side in SIDE_BTN) SIDE_BTN[side].classList.remove('playing');
}

export function clearTimers() {
  for (const t of snd.timers) clearTimeout(t);
  snd.timers = [];
  snd.play += 1;
}

// Resolves true once the context runs, false when it has not started within the time limit.
function whenRunning(ctx) {
  if (ctx.state === 'running') return Promise.resolve(true);
  return new Promise((resolve) => {
    let limit = 0;
    const done = (ok) => {
      clearTimeout(limit);
      ctx.removeEventListener('statechange', check);
      resolve(ok);
    };
    function check() {
      if (ctx.state === 'running') done(true);
    }
    limit = setTimeout(() => done(false), OUTPUT_START_MS);
    ctx.addEventListener('statechange', check);
    // A browser that fires no state change still settles the resume it was asked for.
    try {
      quietly(Promise.resolve(ctx.resume()).then(check));
    } catch {
      /* the state change or the time limit answers */
    }
  });
}

// Plays through `play` once the audio output runs, so no beep is scheduled into a context that has
// not started (it would be cut short or lost); says plainly when there is no output at all.
function withOutput(play) {
  clearTimers();
  stopTone();
  if (!ensureCtx()) {
    outNote('This browser cannot play test sounds.');
    return;
  }
  if (snd.ctx.state === 'running') {
    play();
    return;
  }
  const ticket = snd.play;
  outNote('Waiting for the sound output to start.');
  whenRunning(snd.ctx).then((ok) => {
    if (ticket !== snd.play) return;
    if (ok) {
      play();
    } else {
      outNote(NO_OUTPUT);
      say('sound', NO_OUTPUT, 'warn');
    }
  });
}

// Calls `fn` when the tone playing now has ended (its oscillator's own end, not a timer), unless
// it was stopped or replaced first.
function afterTone(fn) {
  const cur = snd.cur;
  if (!cur) return;
  cur.osc.addEventListener('ended', () => {
    if (snd.cur === cur) fn();
  });
}

// The speakers' status line and the view's note together, so the note never lags behind.
function speakerSay(text, kind) {
  outNote(text);
  say('sound', text, kind);
}

function later(fn, ms) {
  snd.timers.push(setTimeout(fn, ms));
}

// Plays three beeps on one side into the running context; returns their length in seconds, or 0
// when nothing plays.
function beep(side) {
  stopTone();
  const ctx = snd.ctx;
  let pan = null;
  if (typeof ctx.createStereoPanner === 'function') {
    try {
      pan = ctx.createStereoPanner();
    } catch {
      pan = null;
    }
  }
  if (!pan && side !== 'both') {
    outNote('This browser cannot play to one side only. Try Chrome or Edge.');
    return 0;
  }
  let osc, env;
  try {
    const t = ctx.currentTime + 0.03;
    osc = ctx.createOscillator();
    osc.type = 'sine';
    osc.frequency.value = 440;
    env = ctx.createGain();
    const g = env.gain;
    g.setValueAtTime(0, t);
    for (let i = 0; i < 3; i++) {
      const s = t + 0.5 * i;
      g.setValueAtTime(0, s);
      g.linearRampToValueAtTime(1, s + 0.03);
      g.setValueAtTime(1, s + 0.32);
      g.linearRampToValueAtTime(0, s + 0.36);
    }
    osc.connect(env);
    if (pan) {
      pan.pan.value = PAN[side];
      env.connect(pan);
      pan.connect(snd.master);
    } else {
      env.connect(snd.master);
    }
    osc.start(t);
    osc.stop(t + 1.5);
  } catch {
    for (const n of [osc, env, pan]) {
      try {
        if (n) n.disconnect();
      } catch {
        /* nothing to undo */
      }
    }
    outNote('This browser cannot play test sounds.');
    return 0;
  }
  snd.cur = { osc, env, pan };
  SIDE_BTN[side].classList.add('playing');
  return 1.55;
}

function announce(side) {
  if (!soundSeen.sides.includes(side)) soundSeen.sides.push(side);
  soundSeen.output = sndOut.selectedIndex >= 0 ? sndOut.options[sndOut.selectedIndex].text : '';
  const text =
    'Playing ' +
    (side === 'both' ? 'both left and right' : side) +
    '. You should hear three beeps from ' +
    SIDE_WORDS[side] +
    '.';
  outNote(text);
  say('sound', text, 'ok');
}

function playSide(side) {
  withOutput(() => {
    if (!beep(side)) return;
    announce(side);
    afterTone(() => {
      stopTone();
      speakerSay(DONE_TEXT, 'ok');
    });
  });
}

function playAll() {
  withOutput(() => {
    const step = (side) => {
      const d = beep(side);
      if (d) announce(side);
      else clearTimers();
      return d;
    };
    // When the first side cannot play, the sequence would only claim sides the user never heard.
    if (!step('left')) return;
    later(() => step('right'), 2000);
    later(() => {
      if (!step('both')) return;
      afterTone(() => {
        stopTone();
        speakerSay(FINISHED_TEXT, 'ok');
      });
    }, 4000);
  });
}

function fillSelect(sel, list, word, defLabel) {
  const keep = sel.value;
  sel.textContent = '';
  sel.append(new Option(defLabel, ''));
  let n = 0;
  for (const d of list) {
    if (d.deviceId === 'default') continue;
    n += 1;
    sel.append(new Option(d.label || word + ' ' + n, d.deviceId));
  }
  sel.value = keep;
  if (sel.value !== keep) sel.value = '';
}

export function refreshDevices() {
  const md = navigator.mediaDevices;
  if (!md || typeof md.enumerateDevices !== 'function') return;
  let p;
  try {
    p = md.enumerateDevices();
  } catch {
    return;
  }
  Promise.resolve(p)
    .then((list) => {
      const all = Array.from(list || []);
      const before = sndOut.value;
      fillSelect(
        sndOut,
        all.filter((d) => d.kind === 'audiooutput'),
        'Output',
        'Default output',
      );
      fillSelect(
        sndIn,
        all.filter((d) => d.kind === 'audioinput'),
        'Microphone',
        'Default microphone',
      );
      // The chosen output was unplugged: follow the selector back to the default.
      if (sndOut.value !== before) applySink();
    })
    .catch(() => {});
}

const SIDE_NAMES = { left: 'left only', right: 'right only', both: 'both sides' };
offerFindings('sound', () => {
  const s = soundSeen;
  const sections = [];
  if (s.sides.length || s.lab.length) {
    const facts = [];
    if (s.sides.length) {
      facts.push(['Output', s.output || 'Default output'], ['Three beeps played', s.sides.map((x) => SIDE_NAMES[x]).join(', ')]);
    }
    for (const line of s.lab) facts.push(line);
    sections.push({
      title: 'Speakers',
      facts,
      notes: ['The page plays these sounds but cannot hear them: whether each was heard, and from the right side, is the listener’s to say.'],
    });
  }
  if (s.mic) {
    const facts = [
      ['Device', s.mic.label || 'not named by the browser'],
      ['Noise suppression, echo cancellation, automatic gain', s.mic.raw ? 'asked off' : 'left to the browser'],
      ['Sound picked up', s.mic.heard ? 'yes (louder than ' + s.mic.heardDb + ' dBFS RMS)' : 'nothing louder than ' + s.mic.heardDb + ' dBFS RMS'],
      ['Loudest level read', s.mic.loudest > -120 ? Math.round(s.mic.loudest) + ' dBFS RMS' : '-inf'],
      ['Recordings made', String(s.recordings)],
    ];
    for (const [name, asked, got] of s.facts || []) facts.push([name, 'asked: ' + asked + '; reported: ' + got]);
    if (s.noise) facts.push(['Noise floor', s.noise]);
    if (s.clips) facts.push(['Clipping', s.clips]);
    sections.push({ title: 'Microphone', facts, notes: [s.factsWarn, 'Levels are relative to the loudest sample the stream can carry (dBFS), never sound pressure, which no browser can know.'].filter(Boolean) });
  }
  return sections.length ? sections : null;
});

for (const side in SIDE_BTN) SIDE_BTN[side].addEventListener('click', () => playSide(side));
byId('snd-all').addEventListener('click', playAll);
byId('snd-stop').addEventListener('click', () => {
  clearTimers();
  stopTone();
  speakerSay('Stopped.', 'ok');
});
sndVol.addEventListener('input', () => {
  sndVolOut.textContent = sndVol.value + '%';
  if (snd.master) snd.master.gain.value = volume();
});
sndOut.addEventListener('change', applySink);

// Without output selection the selector stays on the default, and the reason is told beside it, in
// a line of its own, where it fits at any width.
if (!sinkSupported()) {
  sndOut.disabled = true;
  sndOutFixed.hidden = false;
}
if (navigator.mediaDevices && typeof navigator.mediaDevices.addEventListener === 'function') {
  navigator.mediaDevices.addEventListener('devicechange', refreshDevices);
}
refreshDevices();
