#!/usr/bin/env bash
# Saves a picture of the real app window to docs/screenshots/app-window.png, by running the app
# window check with a screenshot. Usage: app_window_screenshot.sh [BUILD_DIR]  (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" --target ondrel >/dev/null
exec tests/launcher/xvfb_test.sh "$build/launcher/ondrel" --screenshot docs/screenshots/app-window.png
