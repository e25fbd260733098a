#!/usr/bin/env bash
# The signing guide run as a vendor reads it: every shell block marked "<!-- guide: run -->" is
# taken from the page itself and run, in order and as written, in an empty folder that holds only
# the updater and a program to sign (KTUpdate.exe, App.exe). A command that fails fails the test;
# so does a verify that does not end as the guide says it ends. The blocks marked as optional (the
# time stamp, which needs a certificate authority's server) are shown by the page and not run.
#   signing_guide_test.sh GUIDE KTUpdate.exe App.exe
# The tools are those on PATH, or the ones KTUPDATE_OPENSSL and KTUPDATE_OSSLSIGNCODE name.
set -uo pipefail
guide=$1 updater=$2 program=$3
for tool in "${KTUPDATE_OPENSSL:-}" "${KTUPDATE_OSSLSIGNCODE:-}"; do
  [ -z "$tool" ] || PATH="$(dirname "$tool"):$PATH"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The marked blocks, each as the lines between its fences.
extract() {  # MARK
  awk -v mark="$1" '
    index($0, mark) == 1 { wanted = 1; next }
    wanted && /^```/ && !inside { inside = 1; next }
    inside && /^```/ { inside = 0; wanted = 0; print "# --- end of block"; next }
    inside { print }' "$guide"
}
extract '<!-- guide: run -->' > "$work/run.sh"
extract '<!-- guide: optional' > "$work/optional.sh"

status=0
blocks=$(grep -c '^# --- end of block' "$work/run.sh")
[ "$blocks" -ge 3 ] || { echo "FAIL: $blocks blocks marked to run in $guide, not the authority, its forms and the signing"; status=1; }
grep -q -- '-ts ' "$work/optional.sh" || { echo "FAIL: the guide shows no optional time-stamp step"; status=1; }
if grep -n -- '-ts ' "$work/run.sh"; then
  echo "FAIL: a block marked to run asks a time-stamp server, which the test authority has none of"; status=1
fi

mkdir "$work/vendor"
cp "$updater" "$work/vendor/KTUpdate.exe"
cp "$program" "$work/vendor/App.exe"
output=$(cd "$work/vendor" && bash -euo pipefail "$work/run.sh" 2>&1)
code=$?
if [ $code -ne 0 ]; then
  printf 'FAIL: the guide'\''s commands ended with status %s:\n%s\n' "$code" "$output"
  status=1
fi
verifies=$(grep -c '^osslsigncode verify' "$work/run.sh")
# Each verify ends on these two lines, as the guide says (each sign prints "Succeeded" too).
seen=$(grep -cxF "Signature verification: ok" <<<"$output")
[ "$seen" -eq "$verifies" ] && [ "$verifies" -ge 2 ] ||
  { echo "FAIL: \"Signature verification: ok\" $seen times for the guide's $verifies verify commands"; status=1; }
[ "$(tail -n 1 <<<"$output")" = Succeeded ] || { echo "FAIL: the last verify does not end on \"Succeeded\""; status=1; }
for file in signed/KTUpdate.exe signed/App.exe; do
  [ "$(head -c 2 "$work/vendor/$file" 2>/dev/null)" = MZ ] || { echo "FAIL: the guide made no $file"; status=1; }
done
# What the guide says to keep out of every release stays in the vendor's folder only.
[ -f "$work/vendor/test-root.key" ] && [ -f "$work/vendor/vendor.key" ] ||
  { echo "FAIL: the guide's keys are not where it says"; status=1; }

[ $status -ne 0 ] || echo "signing guide: $blocks blocks of $(basename "$guide") run as written, $verifies signatures verified"
exit $status
