#!/usr/bin/env bash
# Builds the release of the current commit twice, in different folders and at different times,
# and checks that the archive and the executable come out byte for byte the same, that the
# checksums hold, and that the archive holds what a vendor needs (everything its README links,
# with the usual file modes).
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

# Unpacked, every file has the usual mode, and everything the README links is there.
mkdir "$work/unpacked"
unzip -q "$work/first/$zip" -d "$work/unpacked"
modes=$(find "$work/unpacked" -type f -printf '%m\n' | sort -u | tr '\n' ' ')
[ "$modes" = "644 " ] || { echo "FAIL: unpacked files have the modes $modes, not 644"; status=1; }
while read -r link; do
  [ -e "$work/unpacked/$name/$link" ] || { echo "FAIL: the README links $link, which the archive lacks"; status=1; }
done < <(grep -o '](\([^)#]*\))' "$work/unpacked/$name/README.md" | sed 's/^](\(.*\))$/\1/' | grep -v '://')

[ $status -eq 0 ] && echo "release: $zip built twice, byte for byte the same"
exit $status
