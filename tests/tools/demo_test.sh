#!/usr/bin/env bash
# tools/demo as a person runs it: a table of cases, each with the demo's exit status, a line its
# verdict must hold and, where the updater ran, a line its report of the window must hold; with
# everything built, no case says it builds. Then two demos of the sample road side by side, which
# must both update and keep their own folders, the second saying that it waits for the first's
# turn, and each keeping pictures of its own window only.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$root/build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A failure leaves the window open: the demo gives up following it after this many seconds.
export KTUPDATE_DEMO_WAIT=4

long="$work"
for i in 1 2 3 4 5 6; do long="$long/a folder with a rather long name to pass the limit $i"; done
mkdir -p "$long" "$work/same"
cp "$bin/recording_main.exe" "$long/Main.exe"
cp "$bin/windowed_main.exe" "$long/Main.exe.temp"
cp "$bin/recording_main.exe" "$work/same/Main.exe.temp"

"$root/tools/build" >/dev/null
status=0
check() {  # name, expected exit status, verdict line, window line (empty: none), demo arguments...
  local name=$1 expected=$2 verdict=$3 window=$4 output code
  shift 4
  output=$("$root/tools/demo" "$@" 2>&1)
  code=$?
  local problems=()
  [ "$code" -eq "$expected" ] || problems+=("exit status $code, not $expected")
  grep -qF -- "$verdict" <<<"$output" || problems+=("no line with: $verdict")
  [ -z "$window" ] || grep -qF -- "$window" <<<"$output" || problems+=("no line with: $window")
  ! grep -qi 'building' <<<"$output" || problems+=("says it builds, with nothing to build")
  if ((${#problems[@]})); then
    printf 'FAIL: %s: %s\n%s\n' "$name" "$(IFS=';'; echo "${problems[*]}")" "$output"
    status=1
  else
    echo "ok: $name"
  fi
}

check "one argument is refused before the build" 2 "usage: tools/demo [MAIN NEW]" "" only-one
check "a network path is refused before the build" 2 "demo: cannot follow" "" \
  '\\server\share\Main.exe' '\\server\share\Main.exe.temp'
check "neither file exists" 1 "VERDICT: not updated: neither MAIN nor NEW existed" \
  'status line "文件不存在"' "$work/none/Main.exe" "$work/none/Main.exe.temp"
check "MAIN and NEW are one file" 1 "VERDICT: not updated: MAIN and NEW are the same file" \
  'window: final headline "升级失败"' "$work/same/Main.exe.temp" "$work/same/Main.exe.temp"
check "a path of more than 260 characters" 0 "VERDICT: updated: $long/Main.exe is the new version" \
  'status line "完成"' "$long/Main.exe" "$long/Main.exe.temp"

# Two sample roads at once, the second started while the first runs.
"$root/tools/demo" >"$work/first.log" 2>&1 &
first=$!
sleep 1
"$root/tools/demo" >"$work/second.log" 2>&1
second_code=$?
wait "$first"
first_code=$?
if grep -q "waiting for its turn" "$work/second.log" && grep -q "our turn" "$work/second.log"; then
  echo "ok: the second of two demos side by side said that it waits for the first's turn"
else
  printf 'FAIL: the second of two demos side by side never said it waits for its turn\n%s\n' \
    "$(cat "$work/second.log")"
  status=1
fi
for run in first second; do
  code_var=${run}_code
  folder=$(sed -n 's/.*this run'"'"'s folder: //p' "$work/$run.log")
  if [ "${!code_var}" -ne 0 ] || ! grep -q '^VERDICT: updated' "$work/$run.log" ||
     [ -z "$folder" ] || ! compgen -G "$root/$folder/screen-*.png" >/dev/null ||
     [ ! -f "$root/$folder/app 演示/SampleHost.exe" ]; then
    printf 'FAIL: the %s of two demos side by side\n%s\n' "$run" "$(cat "$work/$run.log")"
    status=1
  else
    echo "ok: the $run of two demos side by side updated and kept its folder"
  fi
  # Its pictures are of its own window: each has the size at which its own window watch saw it,
  # not the whole screen's, and its window log names no other run.
  if [ -n "$folder" ]; then
    sizes=$(grep -aE $'^at\t-?[0-9]' "$root/$folder/window.log" 2>/dev/null | cut -f 4,5 | tr '\t' x | sort -u)
    for picture in "$root/$folder"/screen-*.png; do
      [ -e "$picture" ] || continue
      size=$(identify -format '%wx%h' "$picture" 2>/dev/null)
      if ! grep -qxF -- "$size" <<<"$sizes"; then
        echo "FAIL: the $run demo's $(basename "$picture") is $size, not its own window's (${sizes//$'\n'/, })"
        status=1
      fi
    done
  fi
  [ -z "$folder" ] || rm -rf "${root:?}/$folder"
done
exit $status
