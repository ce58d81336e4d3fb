#!/usr/bin/env bash
# The Windows build under Wine, headless: the program's imports and subsystem, app-window mode
# with the fake browser installed in a folder whose name has a space and non-ASCII letters (and a
# temporary folder like that too), and browser-tab mode through Wine's URL handler, which hands
# the address to xdg-open (a fake one here).
# Usage: wine_test.sh WINDOWS_BUILD_DIR
set -uo pipefail

build=${1:?usage: wine_test.sh WINDOWS_BUILD_DIR}
exe=$build/launcher/ondrel.exe
fake=$build/tests/launcher/fake_browser.exe
# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

for f in "$exe" "$fake"; do
  [ -f "$f" ] || { echo "FAIL: missing $f (build the windows preset)" >&2; exit 1; }
done

# --- What the program needs from the system: system DLLs only, no console. ---
objdump_bin=$(command -v x86_64-w64-mingw32-objdump || command -v objdump)
headers=$("$objdump_bin" -p "$exe")
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u)
echo "imports: $(tr '\n' ' ' <<<"$imports")"
system_dlls=" kernel32.dll msvcrt.dll ucrtbase.dll ws2_32.dll mswsock.dll advapi32.dll user32.dll
  shell32.dll ole32.dll ntdll.dll bcrypt.dll "
[ -n "$imports" ] || fail "no imports found in $exe"
for dll in $imports; do
  case "$system_dlls" in
    *" $dll "*) ;;
    *) [[ $dll == api-ms-win-* ]] || fail "imports $dll, which is not a system DLL" ;;
  esac
done
expect "GUI subsystem" grep -q 'Subsystem.*(Windows GUI)' <<<"$headers"

# --- A fresh Wine prefix, headless. ---
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
work=$(mktemp -d /tmp/ondrel-wine-XXXXXX)
export WINEPREFIX=$work/prefix
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  timeout 30 wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

winpath() { printf 'Z:%s' "${1//\//\\}"; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

timeout 180 wine wineboot -i >/dev/null 2>&1 || { echo "FAIL: wineboot" >&2; exit 1; }
# Kept running between the calls below, so each program starts quickly (and for at most 30 s
# after the last, should this script be killed before its clean-up).
wineserver -p30
temp_name='Temp Dir é'
temp_unix="$WINEPREFIX/drive_c/$temp_name"
mkdir -p "$temp_unix"
for var in TEMP TMP; do
  timeout 60 wine reg add 'HKCU\Environment' /v $var /t REG_SZ /d "C:\\$temp_name" /f >/dev/null 2>&1 ||
    fail "setting $var"
done

bin=$work/bin
mkdir -p "$bin"
cat >"$bin/xdg-open" <<EOF
#!/bin/sh
{ printf 'call\\0'; printf '%s\\0' "\$@"; } >> '$work/xdg.log'
EOF
chmod +x "$bin/xdg-open"

browser_dir="$work/Fake Browsér ü"
mkdir -p "$browser_dir"
cp "$fake" "$browser_dir/"

# --- Browser-tab mode, started first as it runs for over twenty seconds: a browser that cannot
# start, so the page goes to the URL handler. The real program, not the quick-watchdog one:
# Wine's handler chain can take longer under load than the quick one's whole limit.
ONDREL_BROWSER='Z:\no\such\browser.exe' PATH="$bin:$PATH" timeout 90 wine "$exe" &
tab_pid=$!
pids+=("$tab_pid")

# --- App-window mode. ---
rec=$work/rec
mkdir -p "$rec"
ONDREL_BROWSER="$(winpath "$browser_dir")\\fake_browser.exe" FAKE_BROWSER_DIR="$(winpath "$rec")" \
  FAKE_BROWSER_MODE=wait FAKE_BROWSER_TIMEOUT_MS=60000 timeout 90 wine "$exe" &
app_pid=$!
pids+=("$app_pid")

if wait_for 60 test -f "$rec/page.html"; then
  mapfile -d '' args <"$rec/args.txt"
  expect "five arguments" test "${#args[@]}" -eq 5
  [[ ${args[0]} =~ ^--app=http://127\.0\.0\.1:[0-9]+/$ ]] && pass "page address" || fail "argument 1: ${args[0]}"
  [[ ${args[1]} =~ ^--user-data-dir=C:\\$temp_name\\ondrel-[^\\]+$ ]] &&
    pass "profile in the Windows temporary folder, quoted through a space and é" ||
    fail "argument 2: ${args[1]}"
  expect "argument 3" test "${args[2]}" = "--no-first-run"
  expect "argument 4" test "${args[3]}" = "--no-default-browser-check"
  expect "argument 5" test "${args[4]}" = "--window-size=1280,860"
  expect "the browser started by its full path" test "$(cat "$rec/argv0.txt")" = "$(winpath "$browser_dir")\\fake_browser.exe"
  expect "profile existed when the browser started" test "$(cat "$rec/profile.txt")" = "dir"
  profile_unix="$temp_unix/${args[1]##*\\}"
  expect "profile exists while the browser runs" test -d "$profile_unix"
  expect "page served" test "$(cat "$rec/status.txt")" = "200"
  expect "page without heartbeat" bash -c '! grep -q "/ping" "$1"' _ "$rec/page.html"
  expect "page is the document" grep -q '<title>Ondrel</title>' "$rec/page.html"
  : >"$rec/stop"
  wait "$app_pid"
  status=$?
  expect "app-window exit status 0 (was $status)" test "$status" -eq 0
  expect "profile removed" test ! -e "$profile_unix"
else
  fail "the fake browser did not fetch the page"
fi

# --- Back to browser-tab mode. ---
tokens() { tr '\0' '\n' <"$work/xdg.log" 2>/dev/null; }
if wait_for 60 test -s "$work/xdg.log"; then
  sleep 0.2
  expect "URL handler called once with one argument" test "$(tokens | wc -l)" -eq 2
  url=$(tokens | sed -n 2p)
  [[ $url =~ ^http://127\.0\.0\.1:[0-9]+/$ ]] && pass "URL handler got the page address" || fail "URL: $url"
  page=$(curl -s --max-time 10 "$url")
  beats=$(grep -F -o "<script>setInterval(function(){fetch('/ping',{cache:'no-store'}).catch(function(){})},4000)</script></body>" <<<"$page" | wc -l)
  expect "heartbeat once (found $beats)" test "$beats" -eq 1
  expect "heartbeat just before the end of the body" bash -c '[ "$(grep -o "</body>" <<<"$1" | wc -l)" -eq 1 ]' _ "$page"
  for _ in 1 2 3; do
    last_ping=$(now_ms)
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "${url}ping")
    expect "ping answered 204" test "$code" = 204
    sleep 0.5
  done
  # The end is timed by the listener going away, as Wine may take a while longer under load to
  # report the process's exit.
  port=${url#http://127.0.0.1:}
  port=${port%/}
  wait_for 40 bash -c '! [ -n "$(ss -Hltn "sport = :$1")" ]' _ "$port"
  after=$(( $(now_ms) - last_ping ))
  # The watchdog ends it 20 to 22 s after the last ping; above that, room for Wine on a busy
  # machine (the lower bound gets none).
  expect "ended ${after} ms after the last ping (20000 to 35000: Wine itself can take seconds to wind down on a busy machine)" test "$after" -ge 20000 -a "$after" -le 35000
  wait "$tab_pid"
  status=$?
  expect "browser-tab exit status 0 (was $status)" test "$status" -eq 0
else
  fail "the URL handler was never called"
fi

# --- The quick-watchdog build on its own: no page ever pings, so it ends about 2 s after it
# starts (the real one would take 20 s), with status 0, having handed the address on.
quick=$build/launcher/ondrel_quickwatch.exe
if [ -f "$quick" ]; then
  rm -f "$work/xdg.log"
  started=$(now_ms)
  ONDREL_BROWSER='Z:\no\such\browser.exe' PATH="$bin:$PATH" timeout 60 wine "$quick"
  status=$?
  took=$(( $(now_ms) - started ))
  expect "quick-watchdog build ends with status 0 (was $status)" test "$status" -eq 0
  expect "quick-watchdog build ends by itself in ${took} ms (2000 to 55000, before the 60 s time-out)" test "$took" -ge 2000 -a "$took" -le 55000
  expect "quick-watchdog build handed the address to the URL handler" wait_for 20 test -s "$work/xdg.log"
else
  fail "missing $quick"
fi
expect "no profile left in the temporary folder" bash -c '[ -z "$(ls -A "$1")" ]' _ "$temp_unix"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all Wine checks passed"
