#!/usr/bin/env bash
# A bounded fuzz run over the committed seeds. Usage: run.sh FUZZER SECONDS
set -euo pipefail
fuzzer=$1
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
cp "$here"/corpus/* "$work/corpus/"
cd "$work"
# New inputs go to the scratch corpus; a crash, leak, hang (-timeout) or sanitizer report fails.
"$fuzzer" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -max_len=16384 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" >"$work/log" 2>&1 && status=0 || status=$?
# The end of the run, and any line naming a failure (which a stack trace would push out of it).
tail -n 25 "$work/log"
grep -E 'failed|ERROR|runtime error|SUMMARY' "$work/log" | head -n 20 || true
if ls "$work"/crash-* "$work"/timeout-* "$work"/leak-* "$work"/oom-* >/dev/null 2>&1; then
  echo "fuzzing found a failing input:"; ls "$work"
  for f in "$work"/crash-* "$work"/timeout-* "$work"/leak-* "$work"/oom-*; do
    [ -f "$f" ] && od -c "$f" | head -20
  done
  exit 1
fi
exit "$status"
