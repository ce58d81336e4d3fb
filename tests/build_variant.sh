#!/usr/bin/env bash
# Configures and builds one variant of the project (a sanitizer build, the fuzz build) for this
# CTest run, whose tests of that variant wait for it (a CTest fixture).
# Usage: build_variant.sh SOURCE_DIR BUILD_DIR TARGET [CMAKE_ARG...]
set -euo pipefail
src=${1:?usage: build_variant.sh SOURCE_DIR BUILD_DIR TARGET [CMAKE_ARG...]}
dir=${2:?}
target=${3:?}
shift 3
cmake -S "$src" -B "$dir" "$@" >/dev/null
cmake --build "$dir" --target "$target" -j "$(nproc)"
