// What the loopback plays, as samples: a quiet lead (the room's own level), a train of short chirps
// at uneven gaps (so the train matches itself at one lag only), the lab's sweep, then a rising
// chirp on the left speaker and a falling one on the right (alike in sound and level, unlike to a
// correlation, and the same at every sample rate). Every part is found again in the capture
// by cross-correlation, so nothing here depends on when the microphone's samples began.
import {
  bestMatch,
  channelVerdicts,
  correlate,
  deconvolve,
  energies,
  expSweep,
  inverseSweep,
  latencyVerdict,
  median,
  peakIndex,
  responseOf,
  rmsDb,
  sidesVerdict,
} from './loopback-math.js';

export const PROGRAMME = {
  lead: 1,
  chirp: { secs: 0.04, from: 300, to: 8000 },
  // Gaps between chirp starts: 250 ms plus a fixed uneven part (0 to 95 ms).
  gaps: [0.31, 0.27, 0.345, 0.25, 0.3, 0.285, 0.26, 0.335, 0.29, 0.32, 0.275],
  sweepGap: 0.5,
  sweepSecs: 4,
  sideGap: 0.5,
  sideSecs: 0.3,
  side: { from: 200, to: 6000 },
  sideBetween: 0.3,
  // How late the microphone may hear the end: the longest round trip looked for.
  tail: 1.2,
  level: 0.5,
};

// The programme at `rate`: both channels, the templates and where each part starts (in samples).
export function programme(rate) {
  const P = PROGRAMME;
  const at = (s) => Math.round(s * rate);
  const chirp = expSweep(rate, P.chirp.secs, P.chirp.from, P.chirp.to, 0.004).map((v) => v * P.level);
  const starts = [at(P.lead)];
  for (const g of P.gaps) starts.push(starts[starts.length - 1] + at(g));
  const trainEnd = starts[starts.length - 1] + chirp.length;
  const sweepRaw = expSweep(rate, P.sweepSecs);
  const sweep = sweepRaw.map((v) => v * P.level);
  const sweepAt = trainEnd + at(P.sweepGap);
  const sideL = expSweep(rate, P.sideSecs, P.side.from, P.side.to).map((v) => v * P.level);
  const sideR = sideL.slice().reverse();
  const leftAt = sweepAt + sweep.length + at(P.sideGap);
  const rightAt = leftAt + sideL.length + at(P.sideBetween);
  const length = rightAt + sideR.length;
  const left = new Float32Array(length);
  const right = new Float32Array(length);
  for (const s of starts) {
    left.set(chirp, s);
    right.set(chirp, s);
  }
  left.set(sweep, sweepAt);
  right.set(sweep, sweepAt);
  left.set(sideL, leftAt);
  right.set(sideR, rightAt);
  const train = left.slice(starts[0], trainEnd);
  return {
    rate,
    left,
    right,
    length,
    chirp,
    starts,
    train,
    sweepAt,
    sweepSecs: P.sweepSecs,
    sweep,
    inverse: inverseSweep(sweep, rate, P.sweepSecs),
    sides: [
      { at: leftAt, template: sideL },
      { at: rightAt, template: sideR },
    ],
    // The capture's length: the programme, a little before it, and the longest round trip.
    captureSecs: length / rate + P.tail,
  };
}

// A match this good (normalised correlation) counts as heard.
export const HEARD_SCORE = 0.3;
// The sweep's impulse response must stand this far (dB) above the median of the rest.
export const SWEEP_CLEAR_DB = 25;

function match(x, template, lo, hi) {
  const from = Math.max(0, Math.floor(lo));
  const to = Math.min(x.length, Math.ceil(hi) + template.length);
  if (to - from < template.length) return null;
  const part = x.subarray(from, to);
  const r = correlate(part, template);
  let tE = 0;
  for (const v of template) tE += v * v;
  const m = bestMatch(r, energies(part), template.length, tE, 0, part.length - template.length);
  return { at: from + m.at, score: m.score };
}

// Everything the capture tells. `chans`: the microphone's channels (Float32Arrays at the
// programme's rate); `clock`: { capFrom, startFrame } on the audio context's clock (the frame of
// the first captured sample and the programme's first frame), or null where it is not known (the
// round trip then cannot be timed; everything else is found in the capture as it lies).
export function analyseCapture(prog, chans, clock) {
  const rate = prog.rate;
  const n = chans[0].length;
  const mono = new Float32Array(n);
  for (const c of chans) for (let i = 0; i < n; i++) mono[i] += c[i] / chans.length;
  const out = { rate, channels: chans.length, level: rmsDb(mono) };
  out.verdicts = channelVerdicts(chans);
  // The round trip: the whole train first (its uneven gaps match at one lag only), then each chirp
  // near where the train put it.
  if (clock) {
    const e = clock.startFrame - clock.capFrom + prog.starts[0];
    const quietTo = clock.startFrame - clock.capFrom + prog.starts[0] - Math.round(0.05 * rate);
    const quietFrom = Math.max(0, quietTo - Math.round(0.4 * rate));
    out.floor = quietTo > quietFrom ? rmsDb(mono, quietFrom, quietTo) : null;
    const train = match(mono, prog.train, e - 0.005 * rate, e + (PROGRAMME.tail - 0.2) * rate);
    out.train = train;
    out.bursts = [];
    if (train) {
      const lag = train.at - e;
      out.bursts = prog.starts.map((s, k) => {
        const want = e + lag + (s - prog.starts[0]);
        const m = match(mono, prog.chirp, want - 0.003 * rate, want + 0.003 * rate) || { at: want, score: 0 };
        const frames = clock.capFrom + m.at - (clock.startFrame + s);
        return { k, ms: (frames / rate) * 1000, score: m.score };
      });
      const heardFrom = Math.round(train.at);
      out.during = rmsDb(mono, heardFrom, Math.min(n, heardFrom + prog.train.length));
    }
    out.latency = latencyVerdict(out.bursts);
  }
  // The response, from the loudest channel (the first of those within 0.1 dB of each other).
  let best = 0;
  out.verdicts.levels.forEach((l, i) => {
    if (l > out.verdicts.levels[best] + 0.1) best = i;
  });
  out.responseChannel = best;
  if (out.verdicts.levels[best] > -Infinity) {
    const ir = deconvolve(chans[best], prog.inverse);
    // Only a sweep wholly inside the capture: one cut at either end (a looping file, or a capture
    // that began late) peaks almost as high but lacks the frequencies it lost.
    const peak = peakIndex(ir, prog.inverse.length - 1, n);
    const sq = [];
    for (let i = 0; i < ir.length; i += 7) sq.push(ir[i] * ir[i]);
    out.sweepClearDb = 10 * Math.log10((ir[peak] * ir[peak]) / (median(sq) + 1e-30));
    // Where the sweep began in the capture.
    out.sweepFrom = Math.max(0, peak - (prog.inverse.length - 1));
    if (out.sweepClearDb >= SWEEP_CLEAR_DB) {
      const ref = deconvolve(prog.sweep, prog.inverse);
      out.response = responseOf(ir, rate, prog.sweepSecs, { at: peak, ref });
    }
  }
  // Which side each side burst came in on.
  if (chans.length >= 2) {
    out.sides = prog.sides.map((side) => {
      const m = match(mono, side.template, 0, n);
      if (!m || m.score < HEARD_SCORE) return null;
      const a = Math.round(m.at);
      return [0, 1].map((c) => rmsDb(chans[c], a, Math.min(n, a + side.template.length)));
    });
    out.sidesVerdict = out.sides[0] && out.sides[1] ? sidesVerdict(out.sides[0], out.sides[1]) : 'unheard';
  }
  return out;
}
