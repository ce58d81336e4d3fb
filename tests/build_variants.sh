#!/usr/bin/env bash
# Configures and builds the project's test variants for this CTest run, one after another: the
# libFuzzer build (clang) in build-fuzz, the TSan build in build-thread, the ASan+UBSan build in
# build-address. Their tests wait for this one (CTest fixtures).
# Usage: build_variants.sh SOURCE_DIR
set -euo pipefail
src=$(cd "${1:?usage: build_variants.sh SOURCE_DIR}" && pwd)
jobs=$(nproc)

CC=clang CXX=clang++ cmake -S "$src" -B "$src/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDREL_FUZZ=ON >/dev/null
cmake --build "$src/build-fuzz" --target request_fuzz -j "$jobs"
for sanitizer in thread address; do
  cmake -S "$src" -B "$src/build-$sanitizer" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDREL_SANITIZE=$sanitizer >/dev/null
  cmake --build "$src/build-$sanitizer" --target native_tests -j "$jobs"
done
