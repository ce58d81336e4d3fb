// The loopback's arithmetic, as pure functions of sample arrays (no page, no audio context), so the
// same code measures a capture on the page and a known render in a test: FFT, cross-correlation,
// the exponential sweep with its inverse filter (Farina's method), deconvolution, the response and
// harmonic distortion on fractional-octave bands, latency statistics and the channel verdicts.
import { SWEEP_FROM, SWEEP_TO } from './sweep.js';

export const nextPow2 = (n) => 2 ** Math.ceil(Math.log2(Math.max(2, n)));

// In-place radix-2 FFT of (re, im), whose length is a power of two; `inverse` scales by 1/N.
export function fft(re, im, inverse) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      let t = re[i];
      re[i] = re[j];
      re[j] = t;
      t = im[i];
      im[i] = im[j];
      im[j] = t;
    }
  }
  const sign = inverse ? 1 : -1;
  for (let len = 2; len <= n; len <<= 1) {
    const half = len >> 1;
    const step = (sign * 2 * Math.PI) / len;
    const wr = Math.cos(step);
    const wi = Math.sin(step);
    for (let i = 0; i < n; i += len) {
      let cr = 1;
      let ci = 0;
      for (let k = 0; k < half; k++) {
        const a = i + k;
        const b = a + half;
        const tr = re[b] * cr - im[b] * ci;
        const ti = re[b] * ci + im[b] * cr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
        const nr = cr * wr - ci * wi;
        ci = cr * wi + ci * wr;
        cr = nr;
      }
    }
  }
  if (inverse) {
    for (let i = 0; i < n; i++) {
      re[i] /= n;
      im[i] /= n;
    }
  }
}

function spectrum(x, n) {
  const re = new Float64Array(n);
  re.set(x.length > n ? x.subarray(0, n) : x);
  const im = new Float64Array(n);
  fft(re, im, false);
  return { re, im };
}

// Linear convolution of a and b (length a + b - 1).
export function convolve(a, b) {
  const n = nextPow2(a.length + b.length - 1);
  const A = spectrum(a, n);
  const B = spectrum(b, n);
  for (let i = 0; i < n; i++) {
    const r = A.re[i] * B.re[i] - A.im[i] * B.im[i];
    A.im[i] = A.re[i] * B.im[i] + A.im[i] * B.re[i];
    A.re[i] = r;
  }
  fft(A.re, A.im, true);
  return A.re.subarray(0, a.length + b.length - 1);
}

// Cross-correlation r[k] = Σ a[k + i]·b[i] for k = 0 … a.length - 1: where the template b lies in a.
export function correlate(a, b) {
  const n = nextPow2(a.length + b.length);
  const A = spectrum(a, n);
  const B = spectrum(b, n);
  for (let i = 0; i < n; i++) {
    const r = A.re[i] * B.re[i] + A.im[i] * B.im[i];
    A.im[i] = A.im[i] * B.re[i] - A.re[i] * B.im[i];
    A.re[i] = r;
  }
  fft(A.re, A.im, true);
  return A.re.subarray(0, a.length);
}

// Running sums of squares, so any span's energy costs two reads.
export function energies(x) {
  const s = new Float64Array(x.length + 1);
  for (let i = 0; i < x.length; i++) s[i + 1] = s[i] + x[i] * x[i];
  return s;
}

// The best match of a template (of `len` samples and energy `tE`) in a correlation r between `lo`
// and `hi`: its place, moved between samples by a parabola through the peak and its neighbours,
// and its score, the normalised correlation (1 for an exact copy at any level, 0 for no likeness).
export function bestMatch(r, cumE, len, tE, lo, hi) {
  lo = Math.max(0, Math.floor(lo));
  hi = Math.min(r.length - 1, Math.ceil(hi));
  let k = lo;
  for (let i = lo + 1; i <= hi; i++) if (r[i] > r[k]) k = i;
  let at = k;
  if (k > 0 && k < r.length - 1) {
    const den = r[k - 1] - 2 * r[k] + r[k + 1];
    if (den < 0) at = k + (0.5 * (r[k - 1] - r[k + 1])) / den;
  }
  const e = cumE[Math.min(cumE.length - 1, k + len)] - cumE[k];
  const score = e > 0 && tE > 0 ? r[k] / Math.sqrt(e * tE) : 0;
  return { at, score };
}

// An exponential sine sweep (the lab's: an even pace in octaves) from `from` to `to` Hz over
// `secs`, with short raised-cosine fades so neither end clicks. Its phase is the exact integral of
// the frequency, so the inverse filter below matches it sample for sample.
export function expSweep(rate, secs, from = SWEEP_FROM, to = SWEEP_TO, fade = 0.01) {
  const n = Math.round(secs * rate);
  const L = secs / Math.log(to / from);
  const x = new Float32Array(n);
  const f = Math.max(1, Math.round(fade * rate));
  for (let i = 0; i < n; i++) {
    const t = i / rate;
    let g = 1;
    if (i < f) g = 0.5 - 0.5 * Math.cos((Math.PI * i) / f);
    else if (i >= n - f) g = 0.5 - 0.5 * Math.cos((Math.PI * (n - 1 - i)) / f);
    x[i] = g * Math.sin(2 * Math.PI * from * L * (Math.exp(t / L) - 1));
  }
  return x;
}

// The sweep's inverse filter: the sweep reversed in time, falling 6 dB per octave as it goes from
// high to low (the sweep's low frequencies last longer, so carry more energy), scaled so that sweep ⊛ inverse is a unit impulse
// across the band (measured as the mean gain between 500 Hz and 2 kHz).
export function inverseSweep(sweep, rate, secs, from = SWEEP_FROM, to = SWEEP_TO) {
  const n = sweep.length;
  const L = secs / Math.log(to / from);
  const inv = new Float32Array(n);
  for (let i = 0; i < n; i++) inv[i] = sweep[n - 1 - i] * Math.exp((n - 1 - i - n) / rate / L);
  const N = nextPow2(2 * n);
  const S = spectrum(sweep, N);
  const I = spectrum(inv, N);
  let sum = 0;
  let count = 0;
  for (let k = Math.ceil((500 * N) / rate); k <= (2000 * N) / rate; k++) {
    sum += Math.hypot(S.re[k] * I.re[k] - S.im[k] * I.im[k], S.re[k] * I.im[k] + S.im[k] * I.re[k]);
    count++;
  }
  const g = count && sum > 0 ? count / sum : 1;
  for (let i = 0; i < n; i++) inv[i] *= g;
  return inv;
}

// The impulse responses in a capture of the sweep: the capture convolved with the inverse filter.
// The linear response peaks at (where the sweep starts) + (sweep length - 1); the k-th harmonic's
// comes L·ln(k) earlier, L = secs / ln(to / from).
export function deconvolve(capture, inverse) {
  return convolve(capture, inverse);
}

// The strongest peak of an impulse response (by magnitude), between `from` and `to`.
export function peakIndex(ir, from = 0, to = ir.length) {
  let k = from;
  let big = 0;
  for (let i = from; i < to; i++) {
    const v = Math.abs(ir[i]);
    if (v > big) {
      big = v;
      k = i;
    }
  }
  return k;
}

// Power spectrum of the part of `ir` from `at - pre` to `at + post` (seconds), with half-Hann
// fades over the first half of `pre` and the last fifth of `post`.
export function windowedPower(ir, at, rate, pre, post) {
  const a = Math.round(pre * rate);
  const b = Math.round(post * rate);
  const n = nextPow2(a + b);
  const re = new Float64Array(n);
  const im = new Float64Array(n);
  const fadeIn = Math.max(1, Math.round(a / 2));
  const fadeOut = Math.max(1, Math.round(b / 5));
  for (let i = -a; i < b; i++) {
    const j = at + i;
    if (j < 0 || j >= ir.length) continue;
    let g = 1;
    if (i < -a + fadeIn) g = 0.5 - 0.5 * Math.cos((Math.PI * (i + a)) / fadeIn);
    else if (i >= b - fadeOut) g = 0.5 + 0.5 * Math.cos((Math.PI * (i - (b - fadeOut))) / fadeOut);
    re[i + a] = ir[j] * g;
  }
  fft(re, im, false);
  const p = new Float64Array(n / 2 + 1);
  for (let k = 0; k <= n / 2; k++) p[k] = re[k] * re[k] + im[k] * im[k];
  return { power: p, binHz: rate / n };
}

// Band centres at `perOctave` per octave through 1 kHz, from `lo` to `hi`.
export function bandCentres(lo, hi, perOctave) {
  const out = [];
  for (let k = Math.ceil(perOctave * Math.log2(lo / 1000)); 1000 * 2 ** (k / perOctave) <= hi * 1.0001; k++) {
    out.push(1000 * 2 ** (k / perOctave));
  }
  return out;
}

// The mean power of a spectrum in the band around `f` (1/perOctave octave wide), in dB; where the
// band holds no bin, the power at f between its two bins.
export function bandDb(spec, f, perOctave) {
  const { power, binHz } = spec;
  const lo = (f * 2 ** (-0.5 / perOctave)) / binHz;
  const hi = (f * 2 ** (0.5 / perOctave)) / binHz;
  let sum = 0;
  let count = 0;
  for (let k = Math.ceil(lo); k <= hi && k < power.length; k++) {
    sum += power[k];
    count++;
  }
  if (!count) {
    const x = f / binHz;
    const i = Math.min(power.length - 2, Math.floor(x));
    sum = power[i] + (x - i) * (power[i + 1] - power[i]);
    count = 1;
  }
  return 10 * Math.log10(sum / count + 1e-30);
}

// The response and the 2nd and 3rd harmonics of a deconvolved sweep, on bands of 1/perOctave
// octave, in dB relative to the linear response at 1 kHz; a harmonic is given at its fundamental
// (the 2nd harmonic of 1 kHz is read at 2 kHz of its own response and drawn at 1 kHz). `ref`: the
// same window of the sweep deconvolved by itself (a perfect wire), whose small departures from flat
// (ripple where the sweep starts and ends, the window's own shape) are taken out band by band.
export function responseOf(ir, rate, secs, { from = SWEEP_FROM, to = SWEEP_TO, perOctave = 12, at, ref } = {}) {
  const L = secs / Math.log(to / from);
  const peak = at === undefined ? peakIndex(ir) : at;
  // Each response is cut short of the next harmonic's (the 3rd's and 4th's are closest: L·ln(4/3)).
  const post = Math.min(0.25, 0.8 * L * Math.log(4 / 3));
  const pre = 0.004;
  const lin = windowedPower(ir, peak, rate, pre, post);
  const wire = ref ? windowedPower(ref, peakIndex(ref), rate, pre, post) : null;
  const harm = [2, 3].map((k) => windowedPower(ir, Math.round(peak - L * Math.log(k) * rate), rate, pre, post));
  const top = Math.min(to, 0.45 * rate);
  const linDb = (f) => bandDb(lin, f, perOctave) - (wire ? bandDb(wire, f, perOctave) : 0);
  const harmDb = (k, f) => bandDb(harm[k - 2], k * f, perOctave) - (wire ? bandDb(wire, k * f, perOctave) : 0);
  const ref1k = linDb(1000);
  const bands = bandCentres(from, top, perOctave).map((f) => ({
    hz: f,
    db: linDb(f) - ref1k,
    h2: 2 * f <= top ? harmDb(2, f) - linDb(f) : null,
    h3: 3 * f <= top ? harmDb(3, f) - linDb(f) : null,
  }));
  return { peak, bands };
}

// Median and spread of a list of numbers.
export function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

// The rule a round trip must pass to be given: at least `need` chirps heard (a normalised
// correlation of `minScore` or more) that lie within `within` ms of the median of those heard. The
// figure is the median of those that agree, the spread theirs.
export const LATENCY_RULE = { need: 10, minScore: 0.3, within: 1 };

export function latencyVerdict(bursts, rule = LATENCY_RULE) {
  const heard = bursts.filter((b) => b.score >= rule.minScore);
  if (heard.length < rule.need) return { ok: false, why: 'few', heard: heard.length };
  const mid = median(heard.map((b) => b.ms));
  const agree = heard.map((b) => b.ms).filter((ms) => Math.abs(ms - mid) <= rule.within);
  const all = heard.map((b) => b.ms);
  if (agree.length < rule.need) return { ok: false, why: 'spread', heard: heard.length, lo: Math.min(...all), hi: Math.max(...all) };
  return { ok: true, why: '', heard: heard.length, agree: agree.length, median: median(agree), lo: Math.min(...agree), hi: Math.max(...agree) };
}

// RMS of one channel's samples in dBFS (-Infinity for digital silence).
export function rmsDb(x, from = 0, to = x.length) {
  let s = 0;
  for (let i = from; i < to; i++) s += x[i] * x[i];
  const n = Math.max(1, to - from);
  return s > 0 ? 10 * Math.log10(s / n) : -Infinity;
}

// A channel is dead under this level, or this far under the loudest channel.
export const DEAD_DBFS = -80;
export const DEAD_BELOW = 40;
// Two channels are the same signal (a mono capsule sent twice) when they correlate this well and
// their levels differ less than this.
export const SAME_CORRELATION = 0.999;
export const SAME_DB = 0.1;

// Per channel: its level, whether it is dead; per pair: whether they are the same signal.
export function channelVerdicts(chans) {
  const levels = chans.map((c) => rmsDb(c));
  const loudest = Math.max(...levels);
  const dead = levels.map((l) => !(l > DEAD_DBFS) || l < loudest - DEAD_BELOW);
  const same = [];
  for (let i = 0; i < chans.length; i++) {
    for (let j = i + 1; j < chans.length; j++) {
      if (dead[i] || dead[j]) continue;
      const a = chans[i];
      const b = chans[j];
      let ab = 0;
      let aa = 0;
      let bb = 0;
      for (let k = 0; k < a.length; k++) {
        ab += a[k] * b[k];
        aa += a[k] * a[k];
        bb += b[k] * b[k];
      }
      const r = ab / Math.sqrt(aa * bb);
      if (r >= SAME_CORRELATION && Math.abs(levels[i] - levels[j]) < SAME_DB) same.push([i, j]);
    }
  }
  return { levels, dead, same };
}

// A burst from the left speaker must be this much louder in the microphone's left channel than in
// its right (and the right speaker's in its right) for the sides to be named.
export const SIDE_DB = 3;

// `left`, `right`: the microphone's [left, right] levels in dB while the left, then the right
// speaker played. 'in order', 'swapped' or 'unclear'.
export function sidesVerdict(left, right) {
  const l = left[0] - left[1];
  const r = right[1] - right[0];
  if (l >= SIDE_DB && r >= SIDE_DB) return 'in order';
  if (l <= -SIDE_DB && r <= -SIDE_DB) return 'swapped';
  return 'unclear';
}
