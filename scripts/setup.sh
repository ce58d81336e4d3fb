#!/usr/bin/env bash
# Installs what building and testing Ondrel needs on Debian 12, skipping what is already there.
# Usage: scripts/setup.sh [run|test]   (run: what building and running needs; test: everything)
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-test}

run_packages=(cmake g++ make libboost1.81-dev chromium)
test_packages=(googletest libgtest-dev xvfb xauth xdotool sox curl
               g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine
               clang clang-format libclang-rt-14-dev iproute2 time x11-apps netpbm
               zip dpkg-dev file wrk poppler-utils
               firefox-esr pulseaudio pulseaudio-utils webkit2gtk-driver)

missing=()
want=("${run_packages[@]}")
[ "$what" = test ] && want+=("${test_packages[@]}")
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q -o DPkg::Lock::Timeout=900
  export DEBIAN_FRONTEND=noninteractive
  # Wine without its recommends: the full set is about a hundred packages the tests do not need.
  $sudo apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=900 "${missing[@]}"
fi

# The page is built with esbuild, pinned in package.json; Node.js runs the build.
command -v node >/dev/null && command -v npm >/dev/null || {
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get install -y -q -o DPkg::Lock::Timeout=900 nodejs npm
}
stale() { [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; }
if [ "$what" = test ]; then
  # The browser tests use Debian's Chromium and Firefox ESR; neither Playwright nor Puppeteer may
  # fetch a browser of its own.
  if stale || [ ! -d node_modules/@playwright/test ]; then
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund
  fi
elif stale || [ ! -d node_modules/esbuild ]; then
  # Building and running needs only the page's build tool, not the test tools.
  npm ci --omit=dev --no-audit --no-fund
fi
