#!/usr/bin/env bash
# The Windows build under Wine, headless: the program's imports and subsystem, app-window mode
# with the fake browser installed in a folder whose name has a space and non-ASCII letters (and a
# temporary folder like that too), and browser-tab mode through Wine's URL handler, which hands
# the address to xdg-open (a fake one here). Also: programs planted beside the launcher or in the
# current folder are never started, the end of the Windows session ends the browser and removes
# the profile, profiles left behind are removed by the next launcher, and settings saved through
# the page land in %APPDATA%\Ondrel and are in the page at the next start.
# Usage: wine_test.sh WINDOWS_BUILD_DIR
set -uo pipefail

build=${1:?usage: wine_test.sh WINDOWS_BUILD_DIR}
exe=$build/launcher/ondrel.exe
fake=$build/tests/launcher/fake_browser.exe
end_session=$build/tests/launcher/end_session.exe
# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

for f in "$exe" "$fake" "$end_session" "$build/page/heartbeat.html"; do
  [ -f "$f" ] || { echo "FAIL: missing $f (build the windows preset)" >&2; exit 1; }
done

# --- What the program needs from the system: only DLLs that Windows always loads from the
# system directory (Known DLLs), so none planted beside the program can be loaded; no console. ---
objdump_bin=$(command -v x86_64-w64-mingw32-objdump || command -v objdump)
headers=$("$objdump_bin" -p "$exe")
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u)
echo "imports: $(tr '\n' ' ' <<<"$imports")"
system_dlls=" kernel32.dll msvcrt.dll ws2_32.dll advapi32.dll user32.dll shell32.dll ole32.dll
  ntdll.dll "
[ -n "$imports" ] || fail "no imports found in $exe"
for dll in $imports; do
  case "$system_dlls" in
    *" $dll "*) ;;
    *) [[ $dll == api-ms-win-* ]] || fail "imports $dll, which is not a Known DLL" ;;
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
  # Only those not yet waited for: a number waited for is free again, and process numbers wrap
  # within minutes of a test run here, so it may already be another test's process.
  local running
  running=$(jobs -p)
  for p in "${pids[@]}"; do grep -qx "$p" <<<"$running" && kill "$p" 2>/dev/null; done
  timeout 30 wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

winpath() { printf 'Z:%s' "${1//\//\\}"; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

timeout 180 wine wineboot -i >/dev/null 2>&1 || { echo "FAIL: wineboot" >&2; exit 1; }
# Headless Wine makes windows only with its null graphics driver; the launcher's hidden window,
# which hears the end of the session, needs it. Wine is started again afterwards, so that its
# desktop, made at boot without a driver, is made anew with it.
timeout 60 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null 2>&1 ||
  fail "setting the null graphics driver"
timeout 30 wineserver -k
timeout 30 wineserver -w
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

# A fake xdg-open in BIN that appends each call and its arguments to LOG, each ended by a NUL.
fake_xdg_open() {  # BIN LOG
  mkdir -p "$1"
  cat >"$1/xdg-open" <<EOF
#!/bin/sh
{ printf 'call\\0'; printf '%s\\0' "\$@"; } >> '$2'
EOF
  chmod +x "$1/xdg-open"
}
bin=$work/bin
fake_xdg_open "$bin" "$work/xdg.log"

browser_dir="$work/Fake Browsér ü"
mkdir -p "$browser_dir"
cp "$fake" "$browser_dir/"

fake_browser_win="$(winpath "$browser_dir")\\fake_browser.exe"
marker_text='This browser profile belongs to a running Ondrel launcher.'
no_settings='<script type="application/json" id="settings">{}</script>'
saved_settings='<script type="application/json" id="settings">{"ondrel-theme":"dark","ondrel-chatter-ms":150,"ondrel-kb-layout":"mac-iso"}</script>'
# The profile named by a recorded --user-data-dir=, as a path here.
profile_of() {  # RECORD_DIR
  local args
  mapfile -d '' args <"$1/args.txt"
  printf '%s/%s' "$temp_unix" "${args[1]##*\\}"
}
ondrel_dirs() { find "$temp_unix" -mindepth 1 -maxdepth 1 -name 'ondrel-*' | sort; }

# --- Profiles left behind: one from a launcher that ended long ago (its marker, nobody holding
# it) and a directory that only looks like one, without the marker.
stale="$temp_unix/ondrel-0123456789abcdef"
mkdir -p "$stale/Default"
printf '%s\n' "$marker_text" >"$stale/ondrel.lock"
echo '{}' >"$stale/Default/Preferences"
notours="$temp_unix/ondrel-notours"
mkdir -p "$notours"
echo keep >"$notours/keep"

# --- A browser whose helper holds a file in the profile for 5 s, past the launcher's removal:
# the profile stays, marked, until a later launcher removes it.
held_rec=$work/held-rec
mkdir -p "$held_rec"
ONDREL_BROWSER="$fake_browser_win" FAKE_BROWSER_DIR="$(winpath "$held_rec")" FAKE_BROWSER_MODE=exit \
  FAKE_BROWSER_HOLD_MS=5000 timeout 60 wine "$exe" &
held_pid=$!
pids+=("$held_pid")

# --- Browser-tab mode, started early as it runs for over twenty seconds: a browser that cannot
# start, so the page goes to the URL handler. The real program, not the quick-watchdog one:
# Wine's handler chain can take longer under load than the quick one's whole limit.
ONDREL_BROWSER='Z:\no\such\browser.exe' PATH="$bin:$PATH" timeout 90 wine "$exe" &
tab_pid=$!
pids+=("$tab_pid")

# The tab launcher owns its profile once it has handed the address on; the held launcher has
# ended, and its helper let go of the file.
tab_port=""
tokens() { tr '\0' '\n' <"$work/xdg.log" 2>/dev/null; }
if wait_for 60 test -s "$work/xdg.log"; then
  sleep 0.2
  expect "URL handler called once with one argument" test "$(tokens | wc -l)" -eq 2
  url=$(tokens | sed -n 2p)
  [[ $url =~ ^http://127\.0\.0\.1:[0-9]+/$ ]] && pass "URL handler got the page address" || fail "URL: $url"
  page=$(curl -s --max-time 10 "$url")
  # The heartbeat element exactly as the page build made it, then the end of the body.
  beat="$(cat "$build/page/heartbeat.html")</body>"
  beats=$(grep -F -o "$beat" <<<"$page" | wc -l)
  expect "heartbeat once (found $beats)" test "$beats" -eq 1
  # Counted here rather than in a child shell: one argument may not exceed 128 KiB, less than the page.
  expect "heartbeat just before the end of the body" test "$(grep -o "</body>" <<<"$page" | wc -l)" -eq 1
  expect "the tab's page carries the settings, none saved yet" grep -qF "$no_settings" <<<"$page"
  for _ in 1 2 3; do
    last_ping=$(now_ms)
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "${url}ping")
    expect "ping answered 204" test "$code" = 204
    sleep 0.5
  done
  # Its end is timed by the listener going away, as Wine may take a while longer under load to
  # report the process's exit; watched on the side while the other checks run.
  tab_port=${url#http://127.0.0.1:}
  tab_port=${tab_port%/}
  (wait_for 60 bash -c '! [ -n "$(ss -Hltn "sport = :$1")" ]' _ "$tab_port" && now_ms >"$work/tab-ended") &
  pids+=("$!")
else
  fail "the URL handler was never called"
fi
wait "$held_pid"
expect "launcher whose profile could not be removed ends with status 0" test $? -eq 0
held_profile=$(profile_of "$held_rec")
expect "its profile is still there, marked" grep -qxF "$marker_text" "$held_profile/ondrel.lock"
expect "the stale profile was removed at a start" test ! -e "$stale"
wait_for 30 test -f "$held_rec/helper-done.txt" || fail "the helper did not end"
tab_profile=$(ondrel_dirs | grep -vxF -e "$notours" -e "$held_profile")
expect "the tab launcher has a profile of its own" test -n "$tab_profile" -a -d "$tab_profile"

# --- App-window mode. ---
rec=$work/rec
mkdir -p "$rec"
ONDREL_BROWSER="$fake_browser_win" FAKE_BROWSER_DIR="$(winpath "$rec")" \
  FAKE_BROWSER_MODE=wait FAKE_BROWSER_TIMEOUT_MS=60000 timeout 90 wine "$exe" &
app_pid=$!
pids+=("$app_pid")

if wait_for 60 test -f "$rec/page.html"; then
  expect "the profile left by the helper was removed at this start" test ! -e "$held_profile"
  expect "the running tab launcher's profile was left alone" test -f "$tab_profile/ondrel.lock"
  expect "the directory without a marker was left alone" test "$(cat "$notours/keep")" = keep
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
  # Settings saved through the page: one file in the roaming application data, nothing else there.
  expect "page carries the settings, none saved yet" grep -qF "$no_settings" "$rec/page.html"
  app_url=${args[0]#--app=}
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X PUT -H 'Content-Type: application/json' \
    --data '{"ondrel-theme":"dark","ondrel-chatter-ms":"150","ondrel-kb-layout":"mac-iso","x":1}' "${app_url}settings")
  expect "settings saved through the page (status $code)" test "$code" = 204
  settings_file=$(find "$WINEPREFIX/drive_c/users" -path '*/AppData/Roaming/Ondrel/settings.json' 2>/dev/null)
  expect "the settings file is in %APPDATA%\\Ondrel (found: $settings_file)" test -n "$settings_file" -a -f "$settings_file"
  expect "it holds the known settings alone" test "$(tr -d '\r' <"$settings_file" 2>/dev/null)" = \
    "$(printf '{\n  "ondrel-theme": "dark",\n  "ondrel-chatter-ms": 150,\n  "ondrel-kb-layout": "mac-iso"\n}')"
  expect "no temporary file left beside it" test "$(ls -A "$(dirname "$settings_file")" 2>/dev/null)" = settings.json
  : >"$rec/stop"
  wait "$app_pid"
  status=$?
  expect "app-window exit status 0 (was $status)" test "$status" -eq 0
  expect "profile removed" test ! -e "$profile_unix"
else
  fail "the fake browser did not fetch the page"
fi

# --- The quick-watchdog build on its own: no page ever pings, so it ends about 2 s after it
# starts (the real one would take 20 s), with status 0, having handed the address on. While the
# tab launcher still runs, as a user's session always has programs running: a Wine prefix winds
# down its desktop and services once its last program has ended, and a program started just then
# can stall in Wine's URL handler chain.
quick=$build/launcher/ondrel_quickwatch.exe
if [ -f "$quick" ]; then
  fake_xdg_open "$work/quick-bin" "$work/quick-xdg.log"
  started=$(now_ms)
  ONDREL_BROWSER='Z:\no\such\browser.exe' PATH="$work/quick-bin:$PATH" timeout 60 wine "$quick"
  status=$?
  took=$(( $(now_ms) - started ))
  expect "quick-watchdog build ends with status 0 (was $status)" test "$status" -eq 0
  expect "quick-watchdog build ends by itself in ${took} ms (2000 to 55000, before the 60 s time-out)" test "$took" -ge 2000 -a "$took" -le 55000
  # Wine's handler chain (rundll32, winebrowser, xdg-open) runs on after the launcher has ended.
  if wait_for 60 test -s "$work/quick-xdg.log"; then
    pass "quick-watchdog build handed the address to the URL handler (there $(( $(now_ms) - started )) ms after the start)"
  else
    fail "quick-watchdog build handed the address to the URL handler; Wine programs still running:"
    ps -eo pid,etimes,args | grep -i -e 'rundll32' -e 'winebrowser' -e 'xdg-open' | grep -v grep >&2
  fi
  [ -s "$work/tab-ended" ] && echo "note: the tab launcher had already ended when the quick-watchdog build ran"
else
  fail "missing $quick"
fi

# --- The end of the Windows session (log-off, shutdown) while the app window is open: the
# launcher's hidden window hears it, ends the browser (this one has no window to close, so it is
# ended by force after the grace) and removes the profile before it lets the session end. A copy
# of the program, so the message goes to this launcher alone.
mkdir -p "$work/end-app" "$work/end-rec"
cp "$exe" "$work/end-app/ondrel.exe"
ONDREL_BROWSER="$fake_browser_win" FAKE_BROWSER_DIR="$(winpath "$work/end-rec")" FAKE_BROWSER_MODE=wait \
  FAKE_BROWSER_TIMEOUT_MS=60000 timeout 60 wine "$work/end-app/ondrel.exe" &
end_pid=$!
pids+=("$end_pid")
if wait_for 60 test -f "$work/end-rec/page.html"; then
  end_profile=$(profile_of "$work/end-rec")
  expect "the next start's page has the saved settings" grep -qF "$saved_settings" "$work/end-rec/page.html"
  expect "profile exists before the session ends" test -f "$end_profile/ondrel.lock"
  told=$(now_ms)
  timeout 60 wine "$end_session" "$(winpath "$work/end-app/ondrel.exe")" \
    "$(cat "$work/end-rec/pid.txt")" >"$work/end-report"
  status=$?
  report=$(tr -d '\r' <"$work/end-report")
  echo "$report"
  expect "the launcher answered the end of the session (status $status)" test "$status" -eq 0
  expect "the browser has ended when the launcher lets the session end" grep -qx 'browser=ended' <<<"$report"
  expect "the profile is removed when the launcher lets the session end" test ! -e "$end_profile"
  wait "$end_pid"
  status=$?
  took=$(( $(now_ms) - told ))
  expect "ended with status 0 (was $status)" test "$status" -eq 0
  # The grace (2 s) and Wine's own start and end of processes, on a busy machine.
  expect "ended ${took} ms after the session's end (under 15000)" test "$took" -lt 15000
else
  fail "the browser of the launcher told of the session's end did not fetch the page"
fi

# --- Programs planted where Windows would look first: a rundll32.exe beside the launcher and
# another in the current folder. The URL handler is started from the system folder all the same
# (it hands the address to xdg-open), and neither planted one runs. The end of the session ends
# browser-tab mode at once.
planted=$work/planted
mkdir -p "$planted/app" "$planted/cwd" "$planted/rec"
cp "$exe" "$planted/app/ondrel.exe"
cp "$fake" "$planted/app/rundll32.exe"
cp "$fake" "$planted/cwd/rundll32.exe"
fake_xdg_open "$planted/bin" "$planted/xdg.log"
(cd "$planted/cwd" && FAKE_BROWSER_DIR="$(winpath "$planted/rec")" FAKE_BROWSER_MODE=exit \
  PATH="$planted/bin:$PATH" exec timeout 60 wine "$planted/app/ondrel.exe") &
planted_pid=$!
pids+=("$planted_pid")
if wait_for 60 test -s "$planted/xdg.log"; then
  pass "the system's URL handler got the address"
  expect "no planted rundll32.exe ran" test -z "$(ls -A "$planted/rec")"
  told=$(now_ms)
  timeout 60 wine "$end_session" "$(winpath "$planted/app/ondrel.exe")" >/dev/null
  expect "browser-tab mode answered the end of the session" test $? -eq 0
  wait "$planted_pid"
  status=$?
  took=$(( $(now_ms) - told ))
  expect "browser-tab mode ended with status 0 (was $status)" test "$status" -eq 0
  expect "browser-tab mode ended ${took} ms after the session's end, not after its watchdog (under 10000)" test "$took" -lt 10000
else
  fail "the URL handler was not called (planted rundll32.exe records: $(ls "$planted/rec"))"
fi

# --- A browser named without a folder is looked for on PATH only: copies planted beside the
# launcher and in the current folder are passed over.
bare=$work/bare
mkdir -p "$bare/app" "$bare/cwd" "$bare/rec"
cp "$exe" "$bare/app/ondrel.exe"
cp "$fake" "$bare/app/fake_browser.exe"
cp "$fake" "$bare/cwd/fake_browser.exe"
(cd "$bare/cwd" && ONDREL_BROWSER=fake_browser WINEPATH="$(winpath "$browser_dir")" \
  FAKE_BROWSER_DIR="$(winpath "$bare/rec")" FAKE_BROWSER_MODE=exit exec timeout 60 wine "$bare/app/ondrel.exe")
status=$?
expect "a bare browser name: status $status" test "$status" -eq 0
expect "the browser on PATH was started (argv0 $(cat "$bare/rec/argv0.txt" 2>/dev/null))" \
  test "$(cat "$bare/rec/argv0.txt" 2>/dev/null)" = "$fake_browser_win"

# --- Browser-tab mode, to its end. ---
if [ -n "$tab_port" ]; then
  wait_for 60 test -s "$work/tab-ended"
  after=$(( $(cat "$work/tab-ended") - last_ping ))
  # The watchdog ends it 20 to 22 s after the last ping; above that, room for Wine on a busy
  # machine (the lower bound gets none).
  expect "ended ${after} ms after the last ping (20000 to 35000: Wine itself can take seconds to wind down on a busy machine)" test "$after" -ge 20000 -a "$after" -le 35000
  wait "$tab_pid"
  status=$?
  expect "browser-tab exit status 0 (was $status)" test "$status" -eq 0
fi

expect "no profile left in the temporary folder, and the directory that is not one untouched" \
  test "$(ls -A "$temp_unix")" = "ondrel-notours" -a "$(cat "$notours/keep")" = keep

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all Wine checks passed"
