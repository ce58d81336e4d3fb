#!/usr/bin/env bash
# Configures and builds test variants of the project for this CTest run, one after another: `fuzz`
# (the libFuzzer build, clang, in build-fuzz), `thread` (TSan, build-thread), `address`
# (ASan+UBSan, build-address). Their tests wait for them (CTest fixtures).
# Usage: build_variants.sh SOURCE_DIR VARIANT...
set -euo pipefail
src=$(cd "${1:?usage: build_variants.sh SOURCE_DIR VARIANT...}" && pwd)
shift
jobs=$(nproc)

for variant in "$@"; do
  case $variant in
    fuzz)
      CC=clang CXX=clang++ cmake -S "$src" -B "$src/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDREL_FUZZ=ON >/dev/null
      cmake --build "$src/build-fuzz" --target request_fuzz -j "$jobs"
      ;;
    thread | address)
      cmake -S "$src" -B "$src/build-$variant" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDREL_SANITIZE="$variant" >/dev/null
      cmake --build "$src/build-$variant" --target native_tests -j "$jobs"
      ;;
    *)
      echo "build_variants.sh: no variant named $variant" >&2
      exit 2
      ;;
  esac
done
