#!/usr/bin/env bash
# Everything the README names must exist, so a renamed file fails the tests instead of misleading
# a reader: the files, folders and scripts it points to (committed, so a fresh clone has them;
# scripts executable), the outputs of its build table (made by the test command's builds), the
# CMake presets, options and environment variables, the CTest labels and tests, the packages'
# version, and its build commands run as written by scripts/test.sh.
# Usage: readme_paths.sh SOURCE_DIR BUILD_DIR VERSION [README]   (README defaults to SOURCE_DIR's)
#        readme_paths.sh --self-test SOURCE_DIR BUILD_DIR VERSION
#          --self-test: checks that each kind of fault, put into a copy of the README, is found.
set -uo pipefail

self_test=0
if [ "${1:-}" = --self-test ]; then self_test=1; shift; fi
src=$(cd "${1:?usage: readme_paths.sh [--self-test] SOURCE_DIR BUILD_DIR VERSION [README]}" && pwd)
build=$(cd "${2:?}" && pwd)
version=${3:?}
readme=${4:-$src/README.md}

if [ "$self_test" = 1 ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/ondrel-readme-paths.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  missed=0
  # Each case: a sed expression that puts one fault into the README, and what the report must
  # say, apart by a ~. All go into one copy, checked once.
  cases=$(cat <<'CASES'
s#`scripts/package.sh`#`scripts/packages.sh`#~scripts/packages.sh: not in the repository
s#docs/screenshots/mouse.png#docs/screenshots/mice.png#~docs/screenshots/mice.png: not in the repository
s#`build/page/index.html`#`build/page/main.html`#~build/page/main.html: not made by the builds
s#`bench/run.sh`#`tests/launcher/checks.sh`#~tests/launcher/checks.sh: not executable
s#cmake --preset windows &&#cmake --preset win64 \&\&#~preset win64: not in CMakePresets.json
s#^| `xvfb` |#| `screen` |#~label screen: no CTest test has it
s#`page/developer.json`; a distributor#`page/developer.json`, checked by the CTest test `about_config`; a distributor#~CTest test about_config: no such test
s#-DONDREL_DEVELOPER_CONFIG=#-DONDREL_ABOUT_CONFIG=#~-DONDREL_ABOUT_CONFIG: no such CMake option
s#Set `ONDREL_BROWSER`#Set `ONDREL_BROWSERS`#~ONDREL_BROWSERS: read by nothing
s#`ondrel_1.2.2_amd64.deb`#`ondrel_1.2.1_amd64.deb`#~ondrel_1.2.1_amd64.deb: the version is
s#`cmake --preset linux && cmake --build --preset linux`#`cmake --preset linux \&\& cmake --build --preset linux -j 8`#~is not run as written by scripts/test.sh
CASES
)
  cp "$src/README.md" "$work/README.md"
  while IFS='~' read -r edit expected; do
    sed -i.before "$edit" "$work/README.md"
    if cmp -s "$work/README.md.before" "$work/README.md"; then
      echo "FAIL: self-test edit $edit changed nothing in the README" >&2
      missed=$((missed + 1))
    fi
  done <<<"$cases"
  report=$("$0" "$src" "$build" "$version" "$work/README.md" 2>&1)
  status=$?
  [ "$status" -ne 0 ] || { echo "FAIL: the check passed a broken README" >&2; missed=$((missed + 1)); }
  while IFS='~' read -r edit expected; do
    if grep -qF -- "$expected" <<<"$report"; then
      echo "ok: found: $expected"
    else
      echo "FAIL: after $edit, expected a failure saying: $expected" >&2
      missed=$((missed + 1))
    fi
  done <<<"$cases"
  if [ "$missed" -ne 0 ]; then
    echo "The check's report on the broken README:" >&2
    echo "$report" >&2
    echo "$missed fault(s) not found" >&2
    exit 1
  fi
  echo "the README check finds every kind of fault it looks for"
  exit 0
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
cd "$src" || exit 1

# What the README says in code: inline code spans and the lines of code blocks (shell comments
# dropped), one a line; and the targets of its links and images.
code=$(awk '
  /^```/ { fenced = !fenced; next }
  fenced { sub(/[ \t]+#.*/, ""); print; next }
  { line = $0
    while (match(line, /`[^`]+`/)) { print substr(line, RSTART + 1, RLENGTH - 2); line = substr(line, RSTART + RLENGTH) } }
' "$readme")
links=$(grep -oE '\]\([^)# ]+\)' "$readme" | sed 's/^](//; s/)$//' | grep -v '://')
# The lines of one section ("## Title" up to the next "## ").
section() { awk -v t="## $1" '$0 == t { on = 1; next } /^## / { on = 0 } on' "$readme"; }

# Files in the commit (a fresh clone has exactly these) with their modes, "MODE PATH" a line.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  tracked=$(git ls-files -s | awk -F'\t' '{ split($1, a, " "); print a[1] " " $2 }')
else
  tracked=$(find . -type f -not -path './build*' -not -path './node_modules/*' -printf '%m %P\n' |
            sed -E 's/^7[0-7][0-7] /100755 /; s/^[0-7]+ /100644 /')
fi

# --- Paths: committed files and folders, or outputs of the builds. ---
words=$( { tr ' \t,' '\n\n\n' <<<"$code"; echo "$links"; } | sed 's/[.;:]$//' | grep -v '^$' | LC_ALL=C sort -u)
# One pass over the words; the outputs of the builds are handed back to be looked for on disk.
checked=$(awk -v version="$version" '
  NR == FNR {
    path = substr($0, index($0, " ") + 1)
    mode[path] = $1
    for (d = path; sub(/\/[^\/]*$/, "", d);) folder[d] = 1
    next
  }
  /^-|^\/|:\/\/|\\|%|=|\$/ { next }
  # Package names: their version is the project'"'"'s.
  match($0, /ondrel[-_][0-9]+\.[0-9]+\.[0-9]+[-_]/) {
    v = substr($0, RSTART + 7, RLENGTH - 8)
    if (v != version) print "FAIL " $0 ": the version is " version
    next
  }
  !/\// && !/^[A-Za-z0-9_.-]+\.(json|md|txt|sh|js|cmake)$/ { next }
  $0 == "bin/ondrel" { next }  # inside the Linux package; the README commands test runs it
  # Made by the commands; the README commands test runs them and checks what they write.
  $0 == "dist/" || $0 == "bench/results/quick/" { next }
  /^build[^\/]*\// { print "BUILT " $0; next }
  {
    p = $0; sub(/\/$/, "", p)
    found = (p in mode) || (p in folder)
    if (!found && p ~ /[*?]/) {
      re = p; gsub(/\./, "\\.", re); gsub(/\*/, ".*", re); gsub(/\?/, ".", re)
      for (f in mode) if (f ~ "^" re "$") { found = 1; break }
    }
    if (!found) print "FAIL " $0 ": not in the repository (as committed)"
    else if ((p ~ /\.sh$/ || p ~ /^(scripts|\.ci)\//) && (p in mode) && mode[p] != "100755")
      print "FAIL " $0 ": not executable"
  }
' <(printf '%s\n' "$tracked") <(printf '%s\n' "$words"))
while IFS= read -r line; do
  case $line in
    "FAIL "*) fail "${line#FAIL }" ;;
    "BUILT "*)
      [ -e "${line#BUILT }" ] ||
        fail "${line#BUILT }: not made by the builds (scripts/test.sh makes build/ and build-windows/)"
      ;;
  esac
done <<<"$checked"

# --- Presets, CMake options, environment variables. ---
presets=$(node -e '
  const p = require(process.argv[1]);
  for (const kind of ["configurePresets", "buildPresets"]) for (const x of p[kind] || []) console.log(kind, x.name);
' "$src/CMakePresets.json")
while read -r kind name; do
  grep -qx "$kind $name" <<<"$presets" || fail "preset $name: not in CMakePresets.json ($kind)"
done < <(grep -oE -- 'cmake (--build )?--preset [A-Za-z0-9_-]+' <<<"$code" |
           awk '{ print ($2 == "--build" ? "buildPresets" : "configurePresets"), $NF }' | sort -u)
cmake_files=$(awk '{ print $2 }' <<<"$tracked" | grep -E '(^|/)CMakeLists\.txt$|\.cmake$')
for opt in $(grep -oE -- '-DONDREL_[A-Z0-9_]+' <<<"$code" | sort -u); do
  name=${opt#-D}
  # shellcheck disable=SC2086
  grep -qE "(option|set)\($name\b" $cmake_files || fail "$opt: no such CMake option"
done
for var in $(grep -oxE 'ONDREL_[A-Z0-9_]+' <<<"$code" | sort -u); do
  git grep -qw "$var" -- launcher scripts bench 2>/dev/null || grep -rqw "$var" launcher scripts bench ||
    fail "$var: read by nothing in launcher/, scripts/ or bench/"
done

# --- CTest labels (the Tests table) and tests named. ---
labels=$(ctest --test-dir "$build" --print-labels 2>/dev/null | sed -n 's/^  //p')
for label in $(section Tests | sed -nE 's/^\| `([a-z0-9_-]+)` \|.*/\1/p'); do
  grep -qx "$label" <<<"$labels" || fail "label $label: no CTest test has it"
done
names=$(ctest --test-dir "$build" -N 2>/dev/null | sed -nE 's/^ *Test +#[0-9]+: //p')
for t in $(grep -oE 'CTest test `[A-Za-z0-9_]+`' "$readme" | sed -E 's/.*`(.*)`/\1/' | sort -u); do
  grep -qx "$t" <<<"$names" || fail "CTest test $t: no such test"
done

# --- The build table's commands, run as written by the test command. ---
while IFS= read -r cmd; do
  grep -qF -- "$cmd" scripts/test.sh || fail "\`$cmd\` is not run as written by scripts/test.sh"
done < <(section 'Building by hand' | grep '^| ' | awk -F'|' 'NR > 2 { print $3 }' |
           sed -nE 's/^ *`([^`]+)` *$/\1/p')
grep -q 'scripts/test.sh' .ci/run || fail ".ci/run does not run scripts/test.sh"

if [ "$failures" -ne 0 ]; then
  echo "$failures thing(s) the README names are missing" >&2
  exit 1
fi
echo "everything the README names is there"
