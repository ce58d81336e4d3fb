#!/usr/bin/env bash
# Builds everything (Linux, Windows cross build; the sanitizer and fuzz builds are tests of their own,
# made beside the others) and runs every test with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
jobs=$(nproc)

# The README's two build commands, as it gives them (the parallel level only makes them use every
# processor); the tests run what they make.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
cmake --preset linux && cmake --build --preset linux || exit 1
cmake --preset windows && cmake --build --preset windows || exit 1
# Two more tests at a time than processors: the browser suites and the README's commands spend much
# of their time waiting on browsers and real-time sound, and the packaging runs at low priority.
ctest --test-dir build --output-on-failure -j "$((jobs + 2))"
