#!/usr/bin/env bash
# The Linux program with a real Chromium app window on a virtual screen: the window opens on the
# page at the asked size, and closing it ends the program with status 0 and no profile left.
# Usage: xvfb_test.sh LAUNCHER [--screenshot FILE.png]
#   --screenshot: also save a picture of the app window (for the documentation; the test run by
#   CTest takes none).
set -uo pipefail

launcher=${1:?usage: xvfb_test.sh LAUNCHER [--screenshot FILE.png]}
shot=""
[ "${2:-}" = "--screenshot" ] && shot=${3:?--screenshot needs a file}
# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

[ -x "$launcher" ] || { echo "FAIL: no launcher at $launcher" >&2; exit 1; }
for tool in Xvfb xdotool /usr/bin/chromium; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup.sh test)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/ondrel-xvfb-XXXXXX)
mkdir -p "$work/tmp"
xvfb_pid=""
launcher_pid=""
cleanup() {
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it to descriptor 3, once no other runs here.
hold_virtual_screen
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
wait_for 20 test -s "$work/display" || { echo "FAIL: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
unset XAUTHORITY WAYLAND_DISPLAY
echo "display $DISPLAY"
# The number is written once the server listens; a client is let in only a moment later (a browser
# started at once has been seen to find no server on ":0"). A client that gets in says it is ready.
wait_for 20 xdotool getdisplaygeometry >/dev/null 2>&1 ||
  { echo "FAIL: Xvfb on $DISPLAY took no client" >&2; cat "$work/xvfb.log" >&2; exit 1; }

# The browser the launcher starts: Chromium with the launcher's switches and what running as
# root in a test needs. For the picture, no bar warning about the missing sandbox, which users
# never see.
extra=""
[ -n "$shot" ] && extra="--test-type"
cat >"$work/chromium-app" <<EOF
#!/bin/sh
printf '%s\\0' "\$@" > '$work/browser-args'
exec 2>>'$work/browser.log'
exec /usr/bin/chromium "\$@" --no-sandbox --disable-quic --disable-background-networking \\
  --disable-component-update --disable-sync $extra
EOF
chmod +x "$work/chromium-app"

env -u XDG_RUNTIME_DIR TMPDIR="$work/tmp" HOME="$work" ONDREL_BROWSER="$work/chromium-app" "$launcher" 9>&- &
launcher_pid=$!

# Asked again until it answers: a search can fail outright when one of the windows Chromium opens
# and closes while starting goes away under it.
wid=""
find_window() { wid=$(xdotool search --onlyvisible --name '^Ondrel$' 2>/dev/null | head -n1); [ -n "$wid" ]; }
if ! wait_for 60 find_window; then
  fail "no window titled Ondrel appeared"
  # What there is to say where it stopped: the launcher, the browser, the windows on the screen.
  if kill -0 "$launcher_pid" 2>/dev/null; then
    echo "the launcher still runs" >&2
  else
    wait "$launcher_pid"
    echo "the launcher ended with status $?" >&2
    launcher_pid=""
  fi
  if [ -e "$work/browser-args" ]; then
    echo "the browser was started with: $(tr '\0' ' ' <"$work/browser-args")" >&2
  else
    echo "the browser was never started" >&2
  fi
  echo "windows on $DISPLAY:" >&2
  for w in $(xdotool search --name '' 2>/dev/null); do
    echo "  $w '$(xdotool getwindowname "$w" 2>/dev/null)' $(xdotool getwindowgeometry "$w" 2>/dev/null | sed -n 's/.*Geometry: //p')" >&2
  done
  echo "the browser's error output (last 40 lines):" >&2
  tail -n 40 "$work/browser.log" >&2 2>/dev/null
  echo "Xvfb's:" >&2
  tail -n 20 "$work/xvfb.log" >&2
else
  pass "app window shows the page (title Ondrel), window $wid"
  mapfile -d '' args <"$work/browser-args"
  expect "five arguments" test "${#args[@]}" -eq 5
  [[ ${args[0]} =~ ^--app=http://127\.0\.0\.1:[0-9]+/$ ]] && pass "page address" || fail "argument 1: ${args[0]}"
  profile=${args[1]#--user-data-dir=}
  [[ $profile == "$work/tmp/ondrel-"* ]] && pass "profile in TMPDIR" || fail "argument 2: ${args[1]}"
  expect "profile exists while the window is open" test -d "$profile"
  size=$(xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: //p')
  expect "window is 1280x860 (is $size)" test "$size" = "1280x860"

  if [ -n "$shot" ]; then
    # Let the page finish drawing first.
    sleep 2
    mkdir -p "$(dirname "$shot")"
    if xwd -silent -id "$wid" | xwdtopnm 2>/dev/null | pnmtopng >"$shot.part" 2>/dev/null; then
      mv "$shot.part" "$shot"
      echo "screenshot: $shot"
    else
      rm -f "$shot.part"
      fail "screenshot (needs xwd and netpbm)"
    fi
  fi

  xdotool key --window "$wid" ctrl+w
  if wait_for 30 bash -c '! kill -0 "$1" 2>/dev/null' _ "$launcher_pid"; then
    wait "$launcher_pid"
    status=$?
    launcher_pid=""
    expect "closing the window ends the launcher with status 0 (was $status)" test "$status" -eq 0
    expect "profile removed" test ! -e "$profile"
    leftover=$(find "$work/tmp" -maxdepth 1 -name 'ondrel-*')
    expect "no ondrel-* left in TMPDIR" test -z "$leftover"
  else
    fail "the launcher still runs 30 s after the window was closed"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all app-window checks passed"
