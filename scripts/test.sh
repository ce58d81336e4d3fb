#!/usr/bin/env bash
# Builds everything (Linux, Windows cross build, sanitizer builds) and runs every test with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
jobs=$(nproc)

# The README's two build commands, as it gives them (the parallel level only makes them use every
# processor); the tests run what they make.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
cmake --preset linux && cmake --build --preset linux || exit 1
cmake --preset windows && cmake --build --preset windows || exit 1
for s in address thread; do
  cmake -S . -B "build-$s" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDREL_SANITIZE=$s >/dev/null
  cmake --build "build-$s" --target native_tests -j "$jobs"
done

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDREL_FUZZ=ON >/dev/null
cmake --build build-fuzz --target request_fuzz -j "$jobs"

# One more test at a time than processors: the browser suites and the README's commands spend much
# of their time waiting on browsers and real-time sound, and the packaging runs at low priority.
ctest --test-dir build --output-on-failure -j "$((jobs + 1))"
