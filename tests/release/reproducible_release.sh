#!/usr/bin/env bash
# Builds the release of the current commit twice, in different folders and at different times,
# and checks that the archive and the executable come out byte for byte the same, that the
# checksums hold, and that the archive holds what a vendor needs and stands alone: everything its
# pages link (and the sections they name) and its README names, with the usual file modes, nothing of the source tree's tools, and a sample host that
# builds from the unpacked archive alone, with the README's own commands.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

TMPDIR=$(mkdir -p "$work/tmp-first" && echo "$work/tmp-first") "$root/tools/release" "$work/first" >/dev/null
sleep 2  # a link or archive time stamp would now differ
TMPDIR=$(mkdir -p "$work/tmp-second" && echo "$work/tmp-second") "$root/tools/release" "$work/second" >/dev/null

status=0
zip=$(cd "$work/first" && ls KTUpdate-*-win64.zip)
for file in "$zip" SHA256SUMS; do
  cmp "$work/first/$file" "$work/second/$file" || { echo "FAIL: $file differs between the two builds"; status=1; }
done
unzip -p "$work/first/$zip" '*/KTUpdate.exe' > "$work/first/KTUpdate.exe"
unzip -p "$work/second/$zip" '*/KTUpdate.exe' > "$work/second/KTUpdate.exe"
cmp "$work/first/KTUpdate.exe" "$work/second/KTUpdate.exe" || { echo "FAIL: the executables differ"; status=1; }
( cd "$work/first" && sha256sum --check --strict SHA256SUMS ) || { echo "FAIL: SHA256SUMS does not hold"; status=1; }

name=${zip%.zip}
expected="$name/KTUpdate.exe $name/README.md $name/THIRD-PARTY-NOTICES.txt $name/include/ktupdate/start_updater.h"
for file in $(cd "$root" && git ls-files docs examples/host | sort); do expected+=" $name/$file"; done
found=$(python3 -c 'import sys, zipfile; print(" ".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$work/first/$zip")
[ "$found" = "$expected" ] || { echo "FAIL: the archive holds $found, not $expected"; status=1; }

# Unpacked, every file has the usual mode.
mkdir "$work/unpacked"
unzip -q "$work/first/$zip" -d "$work/unpacked"
modes=$(find "$work/unpacked" -type f -printf '%m\n' | sort -u | tr '\n' ' ')
[ "$modes" = "644 " ] || { echo "FAIL: unpacked files have the modes $modes, not 644"; status=1; }
# The release stands alone: every link of every page it ships, and the section each names, is in
# the archive, and no page names a passage in words that no link checks. It holds the pages a
# vendor needs.
python3 "$root/tests/release/check_links.py" "$work/unpacked/$name" ||
  { echo "FAIL: the unpacked release does not stand alone"; status=1; }
for page in hosting window signing security; do
  [ -f "$work/unpacked/$name/docs/$page.md" ] || { echo "FAIL: the release lacks docs/$page.md"; status=1; }
done

# Every path the README names in backquotes (outside its code blocks) is in the archive, and it
# points to no tool or test of the source tree, which the archive does not hold.
readme="$work/unpacked/$name/README.md"
while read -r path; do
  [ -e "$work/unpacked/$name/$path" ] || { echo "FAIL: the README names $path, which the archive lacks"; status=1; }
done < <(awk '/^```/ { code = !code; next } !code' "$readme" | grep -o '`[^`]*`' | tr -d '`' |
         grep -E '^[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)+/?$' || true)
if grep -nE '(^|[^A-Za-z])(tools|tests)/' "$readme"; then
  echo "FAIL: the README points to the source tree's tools or tests"; status=1
fi

# The sample host builds from the unpacked archive alone, with the README's one-line command and
# with its CMake lines, for Windows with MinGW-w64.
one_line='x86_64-w64-mingw32-g++ -std=c++17 -municode -mwindows -static -I include examples/host/sample_host.cpp -o SampleHost.exe'
grep -qxF "$one_line" "$readme" || { echo "FAIL: the README lacks the command $one_line"; status=1; }
( cd "$work/unpacked/$name" && $one_line ) || { echo "FAIL: the sample host does not build from the archive with $one_line"; status=1; }
( cd "$work/unpacked/$name" &&
  cmake -S examples/host -B "$work/build-host" -DCMAKE_SYSTEM_NAME=Windows \
        -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++ >/dev/null &&
  cmake --build "$work/build-host" >/dev/null ) || { echo "FAIL: the sample host does not build from the archive with CMake"; status=1; }
for exe in "$work/unpacked/$name/SampleHost.exe" "$work/build-host/SampleHost.exe"; do
  [ "$(head -c 2 "$exe" 2>/dev/null)" = "MZ" ] || { echo "FAIL: no program at $exe"; status=1; }
done

[ $status -eq 0 ] && echo "release: $zip built twice, byte for byte the same"
exit $status
