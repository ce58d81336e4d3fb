#!/usr/bin/env bash
# Runs every benchmark in turn against one build, each writing its own results file under
# bench/results/, then writes bench/results/summary.md: the main figures against their targets.
# A benchmark that fails is noted in the summary, the others still run, and the script ends with
# status 1.
# Usage: bench/run.sh [--quick] [BUILD_DIR]
#          BUILD_DIR: a build of the linux preset to measure; without it, what is missing is
#          installed (scripts/setup.sh test) and the programs are built in build/ (and the Windows
#          program in build-windows/, whose size is one of the figures).
#          --quick: every benchmark with a small share of its work (a minute or two in all), to
#          check that they work; results go to bench/results/quick/, the figures stay as they are.
#        bench/run.sh --summary   (only rewrite the summary from the results files there are)
set -uo pipefail
cd "$(dirname "$0")/.."
status=()
summary_only=0
results=bench/results
case "${1:-}" in
  --summary) summary_only=1 ;;
  --quick)
    export ONDREL_BENCH_QUICK=1
    results=bench/results/quick
    shift
    ;;
esac
if [ "$summary_only" = 0 ]; then
  if [ -n "${1:-}" ]; then
    build=$(realpath "$1")
  else
    build=$PWD/build
    echo "== setup and build" >&2
    scripts/setup.sh test || exit 1
    cmake --preset linux >/dev/null &&
      cmake --build --preset linux --target ondrel fake_browser ondrel_serve_page start_and_wait -j "$(nproc)" ||
      exit 1
    if [ -z "${ONDREL_BENCH_QUICK:-}" ]; then
      cmake --preset windows >/dev/null &&
        cmake --build --preset windows --target ondrel -j "$(nproc)" || exit 1
    fi
    echo "== setup and build: ok, $SECONDS s" >&2
  fi
  mkdir -p "$results"
fi

step() {  # name command...
  local name=$1
  shift
  local started=$SECONDS
  echo "== $name" >&2
  if "$@"; then status+=("$name=ok"); else status+=("$name=failed ($?)"); fi
  echo "== $name: ${status[-1]#*=}, $((SECONDS - started)) s" >&2
}

if [ "$summary_only" = 1 ]; then
  status+=("summary=rewritten from the results files as they stand (each names the day of its run)")
elif [ -x bench/launcher.sh ]; then
  step launcher bench/launcher.sh "$build"
elif [ -n "${ONDREL_BENCH_QUICK:-}" ]; then
  step launcher python3 bench/launcher.py --build "$build" --runs 3 --out "$results/launcher.md"
else
  step launcher python3 bench/launcher.py --build "$build"
fi
if [ "$summary_only" = 0 ]; then
  step load bench/load.sh "$build"
  step input-events node bench/input-events.js "$build"
  step sound node bench/sound.js "$build"
  step long-use node bench/long-use.js "$build"
  # The load comparison needs a build of the commit to compare with: ONDREL_BASE_BUILD_DIR.
  step sndlab node bench/sndlab.js "$build"
  step kb-lab node bench/kb-lab.js "$build"
  step rate node bench/rate.js "$build"
  # Real X pointer motion into Chromium, Firefox ESR and WebKitGTK windows on virtual screens.
  step x11-stamps node bench/x11-stamps.js "$build"
  step planted-sweep bench/planted-sweep.sh "$build"
  # The page as modules against the page before them: needs a build of the commit before the
  # modules (60c1027, the last before them) as ONDREL_BASE_BUILD_DIR.
  if [ -n "${ONDREL_BASE_BUILD_DIR:-}" ]; then
    step modules node bench/modules.js "$build" "$ONDREL_BASE_BUILD_DIR"
  else
    status+=("modules=skipped (no ONDREL_BASE_BUILD_DIR)")
  fi
  # Last: it quotes the input and sound figures written above.
  step page node bench/page.js "$build"
fi

node - "$results" "${status[@]}" <<'JS' || exit 1
const fs = require('fs');
const path = require('path');
const dir = process.argv[2];
const read = (f) => (fs.existsSync(path.join(dir, f)) ? fs.readFileSync(path.join(dir, f), 'utf8') : '');
// Cells of the first table row whose first cell is `first` (the nth such row).
const row = (text, first, nth = 0) => {
  const lines = text.split('\n').filter((l) => l.startsWith(`| ${first} |`));
  return lines[nth] ? lines[nth].split('|').slice(1, -1).map((c) => c.trim()) : null;
};
const ran = Object.fromEntries(process.argv.slice(3).map((s) => s.split(/=(.*)/s).slice(0, 2)));
const rows = [];
const add = (bench, figure, value, target, met) =>
  rows.push(`| ${bench} | ${figure} | ${value ?? 'not measured'} | ${target} | ${met === undefined ? '–' : met ? 'yes' : 'NO'} |`);

const page = read('page.md');
const size = row(page, '`build/page/index.html`');
if (size) add('page', 'document size', `${size[2]} KB (gzip ${size[3]} bytes)`, '≤ 100 KB', Number(size[1]) <= 100 * 1024);
const inter = row(page, 'domInteractive (load → interactive)');
if (inter) add('page', 'load → interactive, median of 20', `${inter[1]} ms`, '≤ 100 ms', Number(inter[1]) <= 100);

const input = read('input-events.md');
const all = row(input, 'all');
if (all) {
  add('input-events', 'script per event, median', `${all[2]} ms`, 'well under 0.5 ms', Number(all[2]) < 0.5);
  add('input-events', 'events with script ≥ 16 ms', all[6], '0', Number(all[6]) === 0);
}
const trace = row(input, 'all', 1);
if (trace) add('input-events', 'dispatch CPU time, max', `${trace[4]} ms`, '< 16 ms', Number(trace[4]) < 16);

const sound = read('sound.md');
const tone = row(sound, 'tone');
if (tone) add('sound', 'script per microphone frame (tone)', `${tone[3]} ms`, 'a small share of a 16.7 ms frame', undefined);
const liveTracks = row(sound, 'tracks still live');
if (liveTracks) add('sound', 'tracks still live after 50 rounds', liveTracks[1], '0', Number(liveTracks[1]) === 0);

const lab = read('sndlab.md');
const spec = row(lab, '`labSpecFrame`');
if (spec) add('sndlab', 'script per spectrum frame, CPU median', `${spec[2]} ms`, '≤ 1 ms', Number(spec[2]) <= 1);
const last = /After the last cycle: (\d+) live tracks, (\d+) sources running, (\d+) lab nodes connected/.exec(lab);
if (last) add('sndlab', 'after the microphone cycles with spectrum and monitor: tracks, sources, lab nodes', last.slice(1).join(', '), '0, 0, 0', last.slice(1).every((x) => x === '0'));
const labFlat = /Flat \(heap within 256 KB, the rest\nunchanged\): heap (\w+), nodes (\w+), listeners (\w+)/.exec(lab);
if (labFlat) add('sndlab', 'heap, DOM nodes, listeners over those cycles', labFlat.slice(1).join(', '), 'flat', labFlat.slice(1).every((x) => x === 'yes'));
const labLoad = /Change of the median: ([-+][\d.]+) %/.exec(lab);
if (labLoad) add('sndlab', 'load → interactive against main', `${labLoad[1]} %`, 'within 10 %', Number(labLoad[1]) <= 10);

const kbLab = read('kb-lab.md');
const labOpen = row(kbLab, 'open');
if (labOpen) {
  add('kb-lab', 'script per key event, Details open, 5,000 events in the session (median)', `${labOpen[2]} ms`, '≤ 0.5 ms', Number(labOpen[2]) <= 0.5);
  add('kb-lab', 'tasks ≥ 16.7 ms (thread time) with Details open', labOpen[6], '0', labOpen[6].startsWith('0 '));
}

const rate = read('rate.md');
const rateOpen = row(rate, 'Mouse view, Details open');
if (rateOpen) add('rate', 'script per raw report at 8,000 Hz, Details open, median', `${rateOpen[2]} µs`, '≤ 10 µs', Number(rateOpen[2]) <= 10);
const rateThread = row(rate, 'Mouse view, Details open', 1);
const rateFloor = row(rate, 'About view (floor)', 1);
if (rateThread) {
  const longestUpdate = Number((rateThread[3].match(/\/ ([\d.]+)$/) || [])[1]);
  add('rate', 'longest update of the readout and plots (thread time)', `${longestUpdate} ms`, '≤ 16.7 ms', longestUpdate <= 1000 / 60);
  add('rate', 'main-thread tasks over one frame, Details open', `${rateThread[6]} (longest ${rateThread[5]} ms; About view, where the page does nothing: ${rateFloor ? rateFloor[6] : '?'})`, '–');
}
const rateLoad = /Change of the median: ([-+][\d.]+) %/.exec(rate);
if (rateLoad) add('rate', 'load → interactive against main', `${rateLoad[1]} %`, 'within 10 %', Number(rateLoad[1]) <= 10);

const modules = read('modules.md');
const firstParse = row(modules, 'first-parse script');
if (firstParse) add('modules', 'first-parse script bytes, before the modules → now', `${firstParse[1]} → ${firstParse[2]}`, 'smaller than before', firstParse[4] === 'yes');
// The app window's table: its second "now" row is the page from its launcher page server.
const appNow = row(modules.split('### App window')[1] || '', 'now', 1);
if (appNow) add('modules', "first contentful paint / a blank document's, app window, launcher page server", `${appNow[8]} ×`, '≤ 1.5 ×', Number(appNow[8]) <= 1.5);

const long = read('long-use.md');
for (const m of ['heap', 'nodes', 'listeners', 'tracks', 'contexts']) {
  const r = row(long, m);
  if (r) add('long-use', `${m} flat over 10,000 events and 50 microphone cycles`, r[1], 'flat', r[1] === 'yes');
}

const load = read('load.md');
for (const p of ['`/`', '`/ping`']) {
  const r = row(load, p);
  if (r) add('load', `${p} at 1,000 connections`, `${r[3]} requests/s, p99 ${r[5]}, errors: ${r[6]}`, 'answers every request', undefined);
}

const launcher = read('launcher.md');
const first = row(launcher, 'start to first byte of `/`');
if (first) {
  add('launcher', 'start → first byte of `/`, median', first[1], '≤ 5 ms', parseFloat(first[1]) <= 5);
  add('launcher', 'first byte, native / Python', first[3], '≤ 0.1', Number(first[3]) <= 0.1);
}
const exe = row(launcher, 'Windows `ondrel.exe` (static, stripped)');
if (exe && exe[1] !== 'not built') add('launcher', 'Windows exe', exe[1], '≤ 1.5 MB', Number(exe[1].split(' ')[0]) <= 1.5 * 1024 * 1024);
const cycle = row(launcher, 'whole cycle / floor (median of the per-run ratios)');
if (cycle) add('launcher', 'whole app-window cycle / its floor', `${cycle[1]} ×`, '≤ 1.2 ×', Number(cycle[1]) <= 1.2);
const rss = row(launcher, "the launcher's own peak RSS (VmHWM with the page open)");
if (rss) add('launcher', 'peak RSS', rss[1], '≤ 4 MB', parseFloat(rss[1]) <= 4);

const out = [
  '# Benchmark summary',
  '',
  ...(process.env.ONDREL_BENCH_QUICK === '1'
    ? ['Quick run (`bench/run.sh --quick`): counts cut down to check that the benchmarks work; these figures are not measurements.', '']
    : []),
  `Written by \`bench/run.sh\` on ${new Date().toISOString().slice(0, 10)}. Each benchmark keeps its own results file`,
  'in this directory with the method and the full figures; this table gathers the main ones.',
  '',
  '| benchmark | figure | value | target | met |',
  '|---|---|---|---|---|',
  ...rows,
  '',
  'Runs: ' + Object.entries(ran).map(([k, v]) => `${k} ${v}`).join(', ') + '.',
  '',
].join('\n');
fs.writeFileSync(path.join(dir, 'summary.md'), out);
process.stdout.write(out);
// A benchmark that failed fails the run, after the summary has said which.
process.exitCode = Object.values(ran).some((v) => v.startsWith('failed')) ? 1 : 0;
JS
