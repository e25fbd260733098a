#!/usr/bin/env bash
# Runs one entry of the suite and keeps a copy of what it printed, for tools/figures, which takes
# the entry's figure lines from it (ctest writes its own log only once the whole run is over).
# The copy is kept only when the entry passed, and replaces the one of the entry's run before, so
# that a failed or cut run never leaves figures behind. The entry's output and exit status pass
# through unchanged.
#   keep_output.sh FOLDER NAME COMMAND [ARGUMENT...]   (the copy: FOLDER/NAME.out)
set -uo pipefail
folder=$1
name=$2
shift 2
mkdir -p "$folder"
rm -f "$folder/$name.out" "$folder/$name.out.partial"
"$@" 2>&1 | tee "$folder/$name.out.partial"
status=${PIPESTATUS[0]}
if [ "$status" -eq 0 ]; then
  mv "$folder/$name.out.partial" "$folder/$name.out"
else
  rm -f "$folder/$name.out.partial"
fi
exit "$status"
