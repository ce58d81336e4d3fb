#!/usr/bin/env bash
# Load run against the page server on loopback: wrk with 1,000 concurrent connections on "/" and
# "/ping", beside 200 slow clients that hold half-sent requests. Writes bench/results/load.md.
# Usage: bench/load.sh [BUILD_DIR] [PORT]
#   BUILD_DIR defaults to build; PORT to one the system picks.
#   ONDREL_BENCH_QUICK=1 (bench/run.sh --quick): 1 s per path instead of 10, into bench/results/quick/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
port=${2:-0}
seconds=10
results=bench/results
if [ "${ONDREL_BENCH_QUICK:-}" = 1 ]; then
  seconds=1
  results=bench/results/quick
fi
mkdir -p "$results"
command -v wrk >/dev/null || { echo "wrk is needed: apt-get install wrk" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
# The server prints its address once it listens; read it from there (the port may be the system's pick).
address_file=$(mktemp)
"$build/tests/launcher/ondrel_serve_page" "$port" >"$address_file" &
server=$!
slow_pids=()
cleanup() { kill "$server" "${slow_pids[@]}" 2>/dev/null || true; rm -f "$address_file"; }
trap cleanup EXIT
for _ in $(seq 50); do [ -s "$address_file" ] && break; kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
port=$(sed -n '1s#^http://127\.0\.0\.1:\([0-9]*\)/$#\1#p' "$address_file")
[ -n "$port" ] && curl -s -o /dev/null "http://127.0.0.1:$port/ping" ||
  { echo "the page server did not start" >&2; exit 1; }

# Slow clients: each holds a connection with half a request for the whole run.
python3 - "$port" $((4 * seconds)) <<'PY' &
import socket, sys, time
conns = []
for _ in range(200):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.sendall(b"GET / HTTP/1.1\r\nHost: 12")
    conns.append(s)
time.sleep(float(sys.argv[2]))
PY
slow_pids+=($!)
sleep 1

run() {  # path connections seconds
  wrk -t 2 -c "$2" -d "$3"s --latency "http://127.0.0.1:$port$1"
}
page=$(run / 1000 "$seconds")
ping=$(run /ping 1000 "$seconds")

summarise() {
  local out=$1 path=$2
  local requests errors p50 p99 rps
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errors=$(awk '/Socket errors|Non-2xx/ {print}' <<<"$out" | tr '\n' ' ')
  echo "| \`$path\` | 1,000 | $requests | $rps | $p50 | $p99 | ${errors:-none} |"
}

{
  echo "# Page server under load"
  echo
  if [ "$results" != bench/results ]; then
    echo "Quick run (\`bench/run.sh --quick\`): counts cut down to check that the benchmark works; these figures are not measurements."
    echo
  fi
  echo "$(date -u +%Y-%m-%d), $(nproc) cores, wrk 2 threads, $seconds s per path, 200 slow clients holding half-sent requests throughout."
  echo
  echo "| path | connections | requests answered | requests/s | p50 latency | p99 latency | errors |"
  echo "|---|---|---|---|---|---|---|"
  summarise "$page" /
  summarise "$ping" /ping
  echo
  echo '```'
  echo "$page"
  echo "$ping"
  echo '```'
} > "$results/load.md"
head -12 "$results/load.md"
