// What every benchmark does with its figures, and how it ends.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

// A quick run (bench/run.sh --quick) only checks that every benchmark still works: each does a
// small share of its work and writes to bench/results/quick/, leaving the real figures alone.
const QUICK = process.env.ONDREL_BENCH_QUICK === '1';
const QUICK_NOTE =
  'Quick run (`bench/run.sh --quick`): counts cut down to check that the benchmark works; these figures are not measurements.';

// How many of something a benchmark does: the full count, or the quick run's.
function count(full, quick) {
  return QUICK ? quick : full;
}

function resultsDir() {
  return path.join(__dirname, '..', 'results', ...(QUICK ? ['quick'] : []));
}

// Writes NAME in the results directory and prints the same text.
function writeReport(name, text) {
  const dir = resultsDir();
  fs.mkdirSync(dir, { recursive: true });
  // The quick run's note goes under the title.
  const body = QUICK ? text.replace(/^(# [^\n]*\n)/, `$1\n${QUICK_NOTE}\n`) : text;
  fs.writeFileSync(path.join(dir, name), body);
  process.stdout.write(body);
}

// Runs a benchmark's main function; a failure is printed and ends the process with status 1.
function runMain(main) {
  main().catch((e) => {
    console.error(e && e.stack ? e.stack : e);
    process.exit(1);
  });
}

// Median and upper quantiles of a list of figures.
function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const q = (p) => v[Math.min(v.length - 1, Math.floor(p * v.length))];
  return { n: v.length, median: q(0.5), p95: q(0.95), p99: q(0.99), max: v[v.length - 1] };
}

// The lines that open a browser benchmark's results: what ran, when, in which Chromium, on what.
function runHeader(command) {
  const version = execFileSync('/usr/bin/chromium', ['--version']).toString().replace(/\s+$/, '');
  return [
    `Run of \`${command}\` on ${new Date().toISOString().slice(0, 10)}: ${version} (headless),`,
    `${os.cpus().length} CPUs, load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} at the end.`,
  ];
}

module.exports = { writeReport, runMain, count, resultsDir, QUICK, stats, runHeader };
