#!/usr/bin/env bash
# Builds Ondrel for Linux and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
cmake --preset linux >/dev/null
cmake --build --preset linux --target ondrel -j "$(nproc)"
exec build/launcher/ondrel
