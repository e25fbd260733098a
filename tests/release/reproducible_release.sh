#!/usr/bin/env bash
# Builds the release of the current commit twice, in different folders and at different times,
# and checks that the archive and the executable come out byte for byte the same, that the
# checksums hold, and that the archive holds what a vendor needs.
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

expected="${zip%.zip}/KTUpdate.exe ${zip%.zip}/README.md ${zip%.zip}/THIRD-PARTY-NOTICES.txt ${zip%.zip}/include/ktupdate/start_updater.h"
found=$(python3 -c 'import sys, zipfile; print(" ".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$work/first/$zip")
[ "$found" = "$expected" ] || { echo "FAIL: the archive holds $found, not $expected"; status=1; }

[ $status -eq 0 ] && echo "release: $zip built twice, byte for byte the same"
exit $status
