// Reading Chromium traces (devtools.timeline) in the benchmarks.
'use strict';

// The trace's animation-frame callbacks (`FireAnimationFrame` slices), grouped by the name of the
// function each ran (the `FunctionCall` inside it).
function framesByFunction(trace) {
  const ev = trace.traceEvents || [];
  const calls = ev.filter((e) => e.name === 'FunctionCall' && e.ph === 'X');
  const out = {};
  for (const f of ev.filter((e) => e.name === 'FireAnimationFrame' && e.ph === 'X')) {
    const call = calls.find((c) => c.tid === f.tid && c.ts >= f.ts && c.ts < f.ts + f.dur);
    const name = (call && call.args && call.args.data && call.args.data.functionName) || '(unknown)';
    (out[name] = out[name] || []).push(f);
  }
  return out;
}

module.exports = { framesByFunction };
