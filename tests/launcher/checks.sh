# Shared by the launcher's shell tests: counting failures and waiting for a condition.
# Source it; the test reports "failures" at its end.
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
expect() {  # expect DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$(( $(date +%s) + $1 )); shift
  until "$@"; do
    [ "$(date +%s)" -ge "$deadline" ] && return 1
    sleep 0.05
  done
}

# One virtual screen at a time on this machine (see tests/page/lib/screen.js, which shares the lock):
# takes the lock on descriptor 9 and keeps it until the calling script ends. Start long-lived
# children other than the screen itself with `9>&-`, or they keep the lock after the script.
hold_virtual_screen() {
  local lock=${ONDREL_SCREEN_LOCK:-${TMPDIR:-/tmp}/ondrel-virtual-screen.lock}
  exec 9>>"$lock"
  flock --exclusive --wait 900 9 || { echo "FAIL: another virtual screen kept $lock for 15 minutes" >&2; exit 1; }
}
