#!/usr/bin/env bash
# Checks the release packages two runs of scripts/package.sh made from one commit (the second from
# another clone, time zone and umask): byte-identical, and holding exactly the product.
# Usage: check_packages.sh DIST_A DIST_B SOURCE_DIR VERSION
#   SOURCE_DIR: the checkout the first run was made in (its commit time, page icon and licence).
set -euo pipefail
dist_a=$(cd "$1" && pwd)
dist_b=$(cd "$2" && pwd)
src=$(cd "$3" && pwd)
version=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/ondrel-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
same() { # what expected actual
  if [ "$2" != "$3" ]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
  fi
}

SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct)
zip_name=ondrel-$version-windows-x64.zip
tgz_name=ondrel-$version-linux-x64.tar.gz
deb_name=ondrel_${version}_amd64.deb
same "dist holds the three packages" "$(printf '%s\n' "$deb_name" "$tgz_name" "$zip_name" | LC_ALL=C sort)" \
  "$(ls "$dist_a" | LC_ALL=C sort)"
for f in "$zip_name" "$tgz_name" "$deb_name"; do
  cmp "$dist_a/$f" "$dist_b/$f" || fail "$f differs between two builds of one commit"
done

export TZ=UTC0
stamp=$(date -u -d "@$SOURCE_DATE_EPOCH" '+%F %T')
zip=$dist_a/$zip_name
tgz=$dist_a/$tgz_name
deb=$dist_a/$deb_name
x=$work/x
mkdir -p "$x"

# Every entry of a tar listing (tar -tv --full-time --numeric-owner) owned by 0/0 at the commit time.
owners_and_times() { # what listing
  local bad
  bad=$(awk -v when="$stamp" '$2 != "0/0" || $4 " " $5 != when' <<<"$2")
  [ -z "$bad" ] || fail "$1: entries not owned by 0/0 at $stamp:"$'\n'"$bad"
}

# --- Linux .tar.gz ---
top=ondrel-$version-linux-x64
same "tar.gz entries, in this order" "$top/
$top/bin/
$top/bin/ondrel
$top/share/
$top/share/applications/
$top/share/applications/ondrel.desktop
$top/share/doc/
$top/share/doc/ondrel/
$top/share/doc/ondrel/LICENSE
$top/share/doc/ondrel/README
$top/share/icons/
$top/share/icons/hicolor/
$top/share/icons/hicolor/scalable/
$top/share/icons/hicolor/scalable/apps/
$top/share/icons/hicolor/scalable/apps/ondrel.svg" "$(tar -tzf "$tgz")"
owners_and_times "tar.gz" "$(tar -tvzf "$tgz" --full-time --numeric-owner)"
same "gzip header of the tar.gz has no time or name" "1f8b080000000000" \
  "$(od -A n -N 8 -t x1 "$tgz" | tr -d ' \n')"

desktop=$(tar -xzOf "$tgz" "$top/share/applications/ondrel.desktop")
same "desktop entry header" "[Desktop Entry]" "$(head -n 1 <<<"$desktop")"
for kv in Type=Application Name=Ondrel Exec=ondrel Icon=ondrel Terminal=false \
          "Categories=Utility;HardwareSettings;"; do
  same "desktop entry ${kv%%=*}" "$kv" "$(grep "^${kv%%=*}=" <<<"$desktop" || true)"
done
grep -q '^Comment=..' <<<"$desktop" || fail "desktop entry has no Comment"

# The icon is the page's own: the data address in page/src/index.html, decoded.
url=$(grep -o 'rel="icon" href="data:image/svg+xml,[^"]*"' "$src/page/src/index.html" |
      sed 's/^rel="icon" href="data:image\/svg+xml,//; s/"$//')
[ -n "$url" ] || fail "no SVG icon in page/src/index.html"
same "icon is the page's icon" "$(printf '%b' "${url//%/\\x}")" \
  "$(tar -xzOf "$tgz" "$top/share/icons/hicolor/scalable/apps/ondrel.svg")"
same "licence in the tar.gz" "$(cat "$src/LICENSE")" \
  "$(tar -xzOf "$tgz" "$top/share/doc/ondrel/LICENSE")"

tar -xzOf "$tgz" "$top/bin/ondrel" >"$x/ondrel"
same "bin/ondrel is an x86-64 ELF executable" "ELF64 Advanced Micro Devices X86-64" \
  "$(readelf -h "$x/ondrel" | awk -F': *' '/Class:/{c=$2} /Machine:/{m=$2} END{print c, m}')"
readelf -h "$x/ondrel" | grep -Eq 'Type: +(EXEC|DYN)' || fail "bin/ondrel is not an executable"
# Linked statically, as the README says: it names no library and has no interpreter.
needed=$(objdump -p "$x/ondrel" | awk '/NEEDED/{print $2}')
[ -z "$needed" ] || fail "bin/ondrel needs shared libraries: $needed"
if readelf -l "$x/ondrel" | grep -q INTERP; then fail "bin/ondrel asks for a dynamic loader"; fi

# --- .deb ---
members=()
size=$(stat -c %s "$deb")
off=8
same ".deb is an ar archive" '!<arch>' "$(head -c 7 "$deb")"
while [ "$off" -lt "$size" ]; do
  hdr=$(dd if="$deb" iflag=skip_bytes skip="$off" bs=60 count=1 status=none)
  name=$(sed 's/ *$//' <<<"${hdr:0:16}")
  members+=("$name")
  same ".deb member $name time" "$SOURCE_DATE_EPOCH" "$(tr -d ' ' <<<"${hdr:16:12}")"
  same ".deb member $name owner" "0 0" "$(tr -d ' ' <<<"${hdr:28:6}") $(tr -d ' ' <<<"${hdr:34:6}")"
  len=$(tr -d ' ' <<<"${hdr:48:10}")
  off=$((off + 60 + len + len % 2))
done
same ".deb members" "debian-binary control.tar.gz data.tar.gz" "${members[*]}"
owners_and_times "control.tar.gz" \
  "$(ar p "$deb" control.tar.gz | tar -tvz --full-time --numeric-owner)"
data=$(ar p "$deb" data.tar.gz | tar -tvz --full-time --numeric-owner)
owners_and_times "data.tar.gz" "$data"
same "data.tar.gz entries, in this order" "./
./usr/
./usr/bin/
./usr/bin/ondrel
./usr/share/
./usr/share/applications/
./usr/share/applications/ondrel.desktop
./usr/share/doc/
./usr/share/doc/ondrel/
./usr/share/doc/ondrel/LICENSE
./usr/share/doc/ondrel/README
./usr/share/icons/
./usr/share/icons/hicolor/
./usr/share/icons/hicolor/scalable/
./usr/share/icons/hicolor/scalable/apps/
./usr/share/icons/hicolor/scalable/apps/ondrel.svg" "$(awk '{print $6}' <<<"$data")"

field() { dpkg-deb -f "$deb" "$1"; }
same "Package" ondrel "$(field Package)"
same "Version" "$version" "$(field Version)"
same "Architecture" amd64 "$(field Architecture)"
same "Maintainer" "Ondrel Project <hello@ondrel.example>" "$(field Maintainer)"
same "Section" utils "$(field Section)"
same "Recommends" "chromium | google-chrome-stable | microsoft-edge-stable | brave-browser" \
  "$(field Recommends)"
same "Depends (a static program depends on nothing)" "" "$(field Depends)"
# Each file in started KiB, each folder 1 KiB (independent of the build file system).
same "Installed-Size" \
  "$(awk '$6 != "./" { if ($1 ~ /^d/) k += 1; else k += int(($3 + 1023) / 1024) } END {print k}' <<<"$data")" \
  "$(field Installed-Size)"
cmp <(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/bin/ondrel) "$x/ondrel" ||
  fail "the .deb and the tar.gz hold different programs"
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/applications/ondrel.desktop |
  cmp - <(printf '%s\n' "$desktop") || fail "the .deb and the tar.gz hold different desktop entries"

# --- Windows .zip ---
same "zip entries" "LICENSE.txt
README.txt
ondrel.exe" "$(unzip -Z1 "$zip")"
# zip keeps local time in two-second steps, rounding odd seconds up.
even=$((SOURCE_DATE_EPOCH + SOURCE_DATE_EPOCH % 2))
same "zip entry times (UTC)" "$(for _ in 1 2 3; do date -u -d "@$even" +%Y%m%d.%H%M%S; done)" \
  "$(unzip -Z -T "$zip" | awk '/^-/ {print $7}')"
zipinfo -v "$zip" | grep -E 'length of extra field: +[1-9]' >&2 &&
  fail "zip entries carry extra fields (owners, access times)"
unzip -q -o "$zip" -d "$x/zip"
same "licence in the zip" "$(cat "$src/LICENSE")" "$(cat "$x/zip/LICENSE.txt")"
for word in ondrel.exe Edge Chrome Brave Chromium "default browser" SmartScreen "not code-signed"; do
  grep -q "$word" "$x/zip/README.txt" || fail "README.txt does not mention $word"
done
pe=$(x86_64-w64-mingw32-objdump -p "$x/zip/ondrel.exe")
grep -q 'file format pei-x86-64' <<<"$pe" || fail "ondrel.exe is not a 64-bit PE"
grep -Eq '^Subsystem[[:space:]]+00000002' <<<"$pe" || fail "ondrel.exe is not a GUI program"
grep -Eq '^Time/Date[[:space:]]+Thu Jan  1 00:00:00 1970' <<<"$pe" ||
  fail "ondrel.exe has a link time stamp: $(grep '^Time/Date' <<<"$pe")"
dlls=$(awk '/DLL Name:/{print tolower($3)}' <<<"$pe" | LC_ALL=C sort -u)
[ -n "$dlls" ] || fail "ondrel.exe imports nothing?"
extra=$(grep -Ev '^(kernel32|msvcrt|ws2_32|mswsock|advapi32|shell32|user32|ole32|shlwapi|userenv)\.dll$' \
        <<<"$dlls" || true)
[ -z "$extra" ] || fail "ondrel.exe imports non-system DLLs: $extra"

if [ "$failures" -gt 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "packages identical across two builds and complete: $zip_name $tgz_name $deb_name"
