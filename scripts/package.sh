#!/usr/bin/env bash
# Makes the release packages into dist/: ondrel-<version>-windows-x64.zip,
# ondrel-<version>-linux-x64.tar.gz and ondrel_<version>_amd64.deb.
# Every time stamp in them is the last commit's, so two runs on one commit give identical files.
#   ONDREL_PACKAGE_BUILD_DIR  where to build (default build-package in the repository; linux/ and
#                             windows/ inside)
#   ONDREL_DIST_DIR           where the packages go (default dist in the repository)
# Relative directories given in these are taken from the directory the script is called from.
set -euo pipefail
shopt -s nullglob
# Both made absolute once, here: the steps below run in other directories.
build=$(realpath -m "${ONDREL_PACKAGE_BUILD_DIR:-$(dirname "$0")/../build-package}")
dist=$(realpath -m "${ONDREL_DIST_DIR:-$(dirname "$0")/../dist}")
cd "$(dirname "$0")/.."

tools=(cmake g++ x86_64-w64-mingw32-g++-posix git tar gzip zip file dpkg-deb dpkg-shlibdeps)
for t in "${tools[@]}"; do
  command -v "$t" >/dev/null || { scripts/setup.sh test; break; }
done
# The page's build tool (esbuild, an npm package) is installed by the set-up as well.
[ -d node_modules/esbuild ] || scripts/setup.sh run

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) ||
    { echo "Not a git checkout: set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH
# The zip stores local times; the file modes must not follow the caller's umask.
export TZ=UTC0
umask 022
if git rev-parse --is-inside-work-tree >/dev/null 2>&1 &&
   [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "Note: the working tree has changes that are not committed; they go into the packages." >&2
fi

jobs=$(nproc)
# The two programs build side by side: each build is mostly one long compile.
mkdir -p "$build"
pids=()
for preset in linux windows; do
  (cmake --preset "$preset" -B "$build/$preset" -DONDREL_TESTS=OFF &&
     cmake --build "$build/$preset" --target ondrel -j "$jobs") >"$build/$preset.log" 2>&1 &
  pids+=($!)
done
status=0
for i in 0 1; do
  wait "${pids[$i]}" || { status=1; cat "$build/$([ $i = 0 ] && echo linux || echo windows).log" >&2; }
done
[ $status -eq 0 ] || { echo "Build failed" >&2; exit 1; }

made=()
for preset in linux windows; do
  dir=$build/$preset
  rm -rf "$dir/packages"
  (cd "$dir" && cpack -B "$dir/packages" >"$dir/cpack.log" 2>&1) ||
    { cat "$dir/cpack.log" >&2; exit 1; }
  made+=("$dir"/packages/ondrel*.zip "$dir"/packages/ondrel*.tar.gz "$dir"/packages/ondrel*.deb)
done

if [ ${#made[@]} -ne 3 ]; then
  echo "Expected three packages, CPack made: ${made[*]}" >&2
  exit 1
fi
mkdir -p "$dist"
rm -f "$dist"/ondrel-*.zip "$dist"/ondrel-*.tar.gz "$dist"/ondrel_*.deb
cp "${made[@]}" "$dist"/
(cd "$dist" && ls -l ondrel-*.zip ondrel-*.tar.gz ondrel_*.deb)
