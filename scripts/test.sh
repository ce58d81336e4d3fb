#!/usr/bin/env bash
# Builds everything (Linux, Windows cross build, sanitizer builds) and runs every test with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
jobs=$(nproc)

cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
for s in address thread; do
  cmake -S . -B "build-$s" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDREL_SANITIZE=$s >/dev/null
  cmake --build "build-$s" --target native_tests -j "$jobs"
done

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDREL_FUZZ=ON >/dev/null
cmake --build build-fuzz --target request_fuzz -j "$jobs"

ctest --test-dir build --output-on-failure -j "$jobs"
