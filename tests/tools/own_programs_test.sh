#!/usr/bin/env bash
# Two tools of one checkout share its Wine prefix and display: when one exits, it ends the
# programs it started and leaves the other's running. This script is the first tool; a second
# one starts a program of its own and exits while this one's program still runs.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$root/build/bin
source "$root/tools/display.sh"
start_display
work=$(mktemp -d)
on_exit 'rm -rf "$work"'
win() { local path="Z:$1"; printf '%s' "${path//\//\\}"; }

# Starts hold_file.exe, which holds FILE until it is ended, and waits until it holds it.
hold() {  # file
  : >"$1"
  "$root/tools/wine-run" "$bin/hold_file.exe" "$(win "$1")" r -1 "$(win "$1.held")" &
  for _ in $(seq 200); do [ -e "$1.held" ] && return 0; sleep 0.1; done
  echo "FAIL: hold_file did not start" >&2
  exit 1
}

hold "$work/first"
first=$!
export -f hold win
root=$root bin=$bin work=$work bash -c '
  source "$root/tools/display.sh"
  start_display
  hold "$work/second"
  echo $! >"$work/second.pid"
'
second=$(cat "$work/second.pid")
status=0
kill -0 "$first" 2>/dev/null || { echo "FAIL: the second tool ended the first tool's program"; status=1; }
if kill -0 "$second" 2>/dev/null; then
  echo "FAIL: the second tool left its own program running"
  kill "$second"
  status=1
fi
[ $status -eq 0 ] && echo "own programs: each tool ended only its own"
exit $status
