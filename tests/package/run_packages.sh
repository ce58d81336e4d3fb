#!/usr/bin/env bash
# Starts the program from each release package once, as a user would after unpacking it, with the
# fake browser standing in for Chromium: the Linux .tar.gz by the README's own command, the .deb's
# /usr/bin/ondrel after `dpkg-deb -x`, and the zip's ondrel.exe under Wine. Each must hand the
# browser the five switches, serve the page it carries, remove its profile and end with status 0
# when the browser ends.
# Usage: run_packages.sh DIST_DIR VERSION PAGE FAKE_BROWSER FAKE_BROWSER_EXE README
#   PAGE: the joined page the packages were built with; README: the README whose tar command runs.
set -uo pipefail
dist=$(realpath "${1:?usage: run_packages.sh DIST_DIR VERSION PAGE FAKE_BROWSER FAKE_BROWSER_EXE README}")
version=${2:?}
page=$(realpath "${3:?}")
fake=$(realpath "${4:?}")
fake_exe=$(realpath "${5:?}")
readme=$(realpath "${6:?}")
# shellcheck source=../launcher/checks.sh
source "$(dirname "$0")/../launcher/checks.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/ondrel-run-packages.XXXXXX")
export WINEPREFIX=$work/wine
cleanup() {
  [ -d "$WINEPREFIX" ] && timeout 30 wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The page as the launcher serves it: the built page with the settings kept so far in an element
# before the end of its head; the programs here start with no settings file, so none are kept.
served=$work/served.html
python3 - "$page" "$served" <<'PY'
import sys
page = open(sys.argv[1], encoding='utf-8').read()
at = page.index('</head>')
element = '<script type="application/json" id="settings">{}</script>'
open(sys.argv[2], 'w', encoding='utf-8').write(page[:at] + element + page[at:])
PY

# What the fake browser recorded (in REC) of one cycle: the launcher's five switches and the page.
# Leaves the arguments in `args`.
check_records() {  # what rec
  local what=$1 rec=$2
  args=()
  [ -f "$rec/args.txt" ] && mapfile -d '' args <"$rec/args.txt"
  expect "$what: the browser got five arguments" test "${#args[@]}" -eq 5
  [[ ${args[0]:-} =~ ^--app=http://127\.0\.0\.1:[0-9]+/$ ]] && pass "$what: page address" ||
    fail "$what: argument 1: ${args[0]:-none}"
  expect "$what: the profile existed when the browser started" grep -q '^dir' "$rec/profile.txt"
  expect "$what: page served with status 200" grep -qx 200 "$rec/status.txt"
  expect "$what: the page served is the one built" cmp -s "$served" "$rec/page.html"
}

# The launcher started by COMMAND (run in DIR) with the fake browser: one app-window cycle.
linux_cycle() {  # what dir command
  local what=$1 dir=$2 cmd=$3
  local rec=$work/$what/rec tmp=$work/$what/tmp
  mkdir -p "$rec" "$tmp"
  # A home of its own (no settings file) and no runtime folder, so the profile goes in TMPDIR.
  (cd "$dir" && env -u XDG_RUNTIME_DIR -u XDG_CONFIG_HOME HOME="$work/$what/home" TMPDIR=$tmp \
     ONDREL_BROWSER=$fake FAKE_BROWSER_DIR=$rec FAKE_BROWSER_MODE=fetch \
     FAKE_BROWSER_TIMEOUT_MS=30000 timeout 60 bash -c "$cmd")
  local status=$?
  expect "$what: \`$cmd\` ends with status 0 when the browser does (was $status)" test "$status" -eq 0
  check_records "$what" "$rec"
  [[ ${args[1]:-} == "--user-data-dir=$tmp/ondrel-"* ]] && pass "$what: profile in TMPDIR" ||
    fail "$what: argument 2: ${args[1]:-none}"
  expect "$what: profile removed" test -z "$(ls -A "$tmp")"
}

# --- The Linux .tar.gz, by the README's own command. ---
tgz=ondrel-$version-linux-x64.tar.gz
tar_command="tar xzf $tgz && ondrel-$version-linux-x64/bin/ondrel"
if grep -qF "\`$tar_command\`" "$readme"; then
  mkdir -p "$work/tgz-dir"
  cp "$dist/$tgz" "$work/tgz-dir/"
  linux_cycle tar.gz "$work/tgz-dir" "$tar_command"
else
  fail "the README does not give \`$tar_command\`"
fi

# --- The .deb, unpacked. ---
deb=$dist/ondrel_${version}_amd64.deb
if dpkg-deb -x "$deb" "$work/deb-root"; then
  linux_cycle deb "$work/deb-root" usr/bin/ondrel
else
  fail "dpkg-deb -x $deb"
fi

# --- The Windows zip's ondrel.exe under Wine, headless (no display: an error dialog would block). ---
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
winpath() { printf 'Z:%s' "${1//\//\\}"; }
zip=$dist/ondrel-$version-windows-x64.zip
rec=$work/zip/rec
mkdir -p "$rec"
if ! unzip -q "$zip" -d "$work/zip/unpacked"; then
  fail "unzip $zip"
elif ! timeout 180 wine wineboot -i >/dev/null 2>&1; then
  fail "wineboot"
else
  cp "$fake_exe" "$work/zip/"
  ONDREL_BROWSER="$(winpath "$work/zip/$(basename "$fake_exe")")" FAKE_BROWSER_DIR="$(winpath "$rec")" \
    FAKE_BROWSER_MODE=fetch FAKE_BROWSER_TIMEOUT_MS=60000 timeout 120 wine "$work/zip/unpacked/ondrel.exe"
  status=$?
  expect "zip: ondrel.exe ends with status 0 when the browser does (was $status)" test "$status" -eq 0
  check_records zip "$rec"
  # The profile is in Wine's temporary folder, C:\users\<name>\Temp\ondrel-<suffix>.
  profile=${args[1]:-}
  profile=${profile#--user-data-dir=}
  if [[ $profile =~ ^[Cc]:\\(users\\[^\\]+\\Temp\\ondrel-[^\\]+)$ ]]; then
    unix_profile="$WINEPREFIX/drive_c/${BASH_REMATCH[1]//\\//}"
    expect "zip: profile removed ($profile)" test ! -e "$unix_profile"
    expect "zip: the temporary folder holds no ondrel-*" \
      bash -c '[ -z "$(find "$1" -maxdepth 1 -name "ondrel-*")" ]' _ "$(dirname "$unix_profile")"
  else
    fail "zip: argument 2: ${args[1]:-none}"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "the program in each package ran one app-window cycle with the fake browser"
