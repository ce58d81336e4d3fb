#!/usr/bin/env bash
# Benchmark: the launcher's first byte with entries another user planted in the temporary folder.
# Each start's sweep of leftover profiles reads that folder; this times launcher start -> first
# byte of the page at the fake browser with 0, 100,000 and 1,000,000 planted `ondrel-*` links
# (five starts each, median), and the sweep's own end (the planted links left, the leftover
# profile beside them removed).
# Usage: bench/planted-sweep.sh [BUILD_DIR]   (default ./build; writes bench/results/planted-sweep.md)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
results=bench/results
[ "${ONDREL_BENCH_QUICK:-}" = 1 ] && results=bench/results/quick
mkdir -p "$results"
counts=(0 100000 1000000)
[ "${ONDREL_BENCH_QUICK:-}" = 1 ] && counts=(0 1000)
runs=5
work=$(mktemp -d "${TMPDIR:-/tmp}/ondrel-planted.XXXXXX")
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

{
  echo "# First byte with planted entries in the temporary folder"
  echo
  echo "Run $(date -u +%Y-%m-%d) on $(nproc) processors; the launcher from $build, the fake browser in"
  echo "fetch-first mode; $runs starts per row, median. Each planted entry is a link \`ondrel-N\`"
  echo "to a missing path, as another local user could leave."
  echo
  echo "| planted links | first byte (ms) | launcher end (ms) | peak RSS (KB) |"
  echo "|---|---|---|---|"
} >"$results/planted-sweep.md"

for n in "${counts[@]}"; do
  tmp="$work/tmp-$n"
  mkdir -p "$tmp"
  python3 - "$tmp" "$n" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    os.symlink('/nonexistent/ondrel', os.path.join(d, 'ondrel-planted%07d' % i))
PY
  firsts=()
  ends=()
  rss=()
  for _ in $(seq "$runs"); do
    rec="$work/rec"
    rm -rf "$rec" && mkdir -p "$rec"
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$work/rss" env -u XDG_RUNTIME_DIR TMPDIR="$tmp" HOME="$work" \
      FAKE_BROWSER_DIR="$rec" FAKE_BROWSER_MODE=fetch-first \
      ONDREL_BROWSER="$build/tests/launcher/fake_browser" "$build/launcher/ondrel"
    end=$(date +%s%N)
    firsts+=($(( ($(cat "$rec/firstbyte.txt") - start) / 1000 )))
    ends+=($(( (end - start) / 1000 )))
    rss+=($(cat "$work/rss"))
  done
  first=$(printf '%s\n' "${firsts[@]}" | median)
  ended=$(printf '%s\n' "${ends[@]}" | median)
  peak=$(printf '%s\n' "${rss[@]}" | median)
  printf '| %s | %.1f | %.1f | %s |\n' "$n" "$(echo "$first / 1000" | bc -l)" "$(echo "$ended / 1000" | bc -l)" "$peak" \
    >>"$results/planted-sweep.md"
  rm -rf "$tmp"
done
cat "$results/planted-sweep.md"
