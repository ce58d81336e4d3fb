#!/usr/bin/env bash
# The README's commands, run as the README writes them from the root of two fresh clones of the
# last commit, as a new user would:
#   clone a: bench/run.sh --quick, then scripts/run.sh (under Xvfb with Chromium, its window closed
#            as a user would), then scripts/package.sh;
#   clone b: scripts/package.sh from another time zone and umask, beside clone a's commands.
# The two clones' packages must be byte-identical and hold exactly the product
# (tests/package/check_packages.sh), and each package's program must run (run_packages.sh).
# The Linux and Windows builds of the README's table are run by scripts/test.sh itself, whose
# builds the other tests use.
# Usage: readme_commands.sh SOURCE_DIR VERSION FAKE_BROWSER FAKE_BROWSER_EXE
set -uo pipefail
src=$(cd "${1:?usage: readme_commands.sh SOURCE_DIR VERSION FAKE_BROWSER FAKE_BROWSER_EXE}" && pwd)
version=${2:?}
fake=$(realpath "${3:?}")
fake_exe=$(realpath "${4:?}")
tests=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../launcher/checks.sh
source "$tests/launcher/checks.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/ondrel-readme.XXXXXX")
pids=()
cleanup() {
  # Only those not yet waited for: a number waited for is free again, and process numbers wrap
  # within minutes of a test run here, so it may already be another test's process.
  local running
  running=$(jobs -p)
  for p in "${pids[@]}"; do grep -qx "$p" <<<"$running" && kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# A new user's environment: none of the variables these scripts read, as the README gives none.
unset ONDREL_PACKAGE_BUILD_DIR ONDREL_DIST_DIR SOURCE_DATE_EPOCH ONDREL_BROWSER ONDREL_BUILD_DIR \
  ONDREL_BENCH_QUICK ONDREL_PAGE CMAKE_BUILD_PARALLEL_LEVEL

# A command the README gives, run from the root of a clone; its output goes to a log shown on failure.
run() {  # clone log command...
  local clone=$1 log=$2
  shift 2
  local started=$SECONDS
  if (cd "$clone" && "$@") >"$log" 2>&1; then
    pass "\`$*\` in a fresh clone ($((SECONDS - started)) s)"
  else
    local status=$?
    fail "\`$*\` in a fresh clone ended with status $status; its output:"
    cat "$log" >&2
    return 1
  fi
}
readme_says() {  # text
  grep -qF -- "$1" "$work/a/README.md" || fail "the README no longer gives $1"
}

commit=$(git -C "$src" rev-parse HEAD) || { echo "FAIL: $src is not a git checkout" >&2; exit 1; }
echo "Running the README's commands in two fresh clones of commit $commit."
if [ -n "$(git -C "$src" status --porcelain)" ]; then
  echo "Note: $src has changes or files that are not committed; the clones hold only the commit."
fi
for c in a b; do
  git clone -q --no-checkout "$src" "$work/$c" && git -C "$work/$c" checkout -q --detach "$commit" ||
    { echo "FAIL: cloning $src" >&2; exit 1; }
done
for text in '`scripts/package.sh`' '`bench/run.sh --quick`' 'scripts/run.sh '; do readme_says "$text"; done

# Packaging is most of the work and has no time limits, so it runs at the lowest priority: beside
# the browser tests (which time events to the millisecond) it takes only the processor time they
# leave idle. The second clone packages from another time zone and umask; neither may show.
(umask 027 && TZ=Pacific/Chatham run "$work/b" "$work/b-package.log" nice -n 19 scripts/package.sh) &
pids+=($!)

# Meanwhile, in the first clone, the commands that start browsers and wait for them.
if run "$work/a" "$work/a-bench.log" bench/run.sh --quick; then
  sed -n 's/^== \(.*: .*\)/  \1/p' "$work/a-bench.log"
  quick=$work/a/bench/results/quick
  for f in launcher load input-events sound long-use page summary; do
    expect "bench/results/quick/$f.md written" test -s "$quick/$f.md"
  done
  # Every benchmark bench/run.sh names is in the summary's one line of runs, and each says ok.
  runs=$(grep '^Runs:' "$quick/summary.md" 2>/dev/null)
  expect "every benchmark ran ($runs)" \
    awk -v runs="$runs" '/^  step [a-z-]+ / { n++; if (index(runs, " " $2 " ok") == 0) bad = 1 }
      END { exit !(n > 0 && !bad && runs !~ /failed/) }' "$work/a/bench/run.sh"
fi

# scripts/run.sh builds and starts the tester; the app-window test starts it under Xvfb with
# Chromium as ONDREL_BROWSER (the README's own variable), closes the window and checks it ends.
started=$SECONDS
if "$tests/launcher/xvfb_test.sh" "$work/a/scripts/run.sh" >"$work/run.log" 2>&1; then
  pass "\`scripts/run.sh\` in a fresh clone opens the tester in a Chromium app window and ends when it is closed ($((SECONDS - started)) s)"
else
  fail "\`scripts/run.sh\` under Xvfb; its output:"
  cat "$work/run.log" >&2
fi

run "$work/a" "$work/a-package.log" nice -n 19 scripts/package.sh
a_packaged=$?
wait "${pids[0]}"
b_packaged=$?
pids=()
# The second clone's failure was told in its own shell; count it here.
[ "$b_packaged" -eq 0 ] || failures=$((failures + 1))

if [ "$a_packaged" -eq 0 ] && [ "$b_packaged" -eq 0 ]; then
  if "$tests/package/check_packages.sh" "$work/a/dist" "$work/b/dist" "$work/a" "$version"; then
    pass "packages identical across the two clones and complete"
  else
    fail "package contents (above)"
  fi
  if "$tests/package/run_packages.sh" "$work/a/dist" "$version" \
       "$work/a/build-package/linux/page/index.html" "$fake" "$fake_exe" "$work/a/README.md"; then
    pass "each package's program runs"
  else
    fail "running the packages' programs (above)"
  fi
fi

# Everything the commands made is ignored by git, and no file of the commit was changed.
for c in a b; do
  expect "clone $c is clean after the commands: $(git -C "$work/$c" status --porcelain | tr '\n' ' ')" \
    test -z "$(git -C "$work/$c" status --porcelain)"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "every README command ran as written in a fresh clone of $commit"
