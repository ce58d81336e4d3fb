// A seeded generator (a linear congruential one), so an event mix is the same on every run.
'use strict';

// Returns a function giving numbers in [0, 1).
function prng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

module.exports = { prng };
