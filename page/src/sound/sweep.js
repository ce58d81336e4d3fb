// The sound lab's sweep: a sine rising at an even pace in octaves (exponentially in hertz), played
// by the speaker panel for listening and by the loopback for measuring.
export const SWEEP_FROM = 20;
export const SWEEP_TO = 20000;

// The sweep's frequency at `x` (0 … 1) of its length.
export function sweepHz(x, from = SWEEP_FROM, to = SWEEP_TO) {
  return from * Math.pow(to / from, Math.min(1, Math.max(0, x)));
}
