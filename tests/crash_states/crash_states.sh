#!/usr/bin/env bash
# Runs the crash-state exploration in the project's Wine environment and on its display:
#   crash_states.sh PYTHON BIN
# The Wine prefix, debug setting, overrides and UTF-8 locale come from tools/wine-environment.sh
# and the display from tools/display.sh (the one the calling tool started, or one of its own), as
# for the programs of every tool; the Python scripts set none of them. The prefix is the
# checkout's own (build/wineprefix), as a tool's is: the exploration starts and ends that prefix's
# Wine server itself. Whatever Windows programs it leaves running are ended when it is done. Its
# exit status is this script's.
set -uo pipefail
python=$1
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tools/display.sh" || exit 1
start_display || exit 1
"$python" "$root/tests/crash_states/crash_states.py" "$@"
