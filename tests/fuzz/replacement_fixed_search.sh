#!/usr/bin/env bash
# The replacement fuzzed for the suite: from the committed corpus (tests/fuzz/replacement_corpus,
# which keeps an input for every loss found so far, so that each is run again first), with a fixed
# seed, for a fixed number of schedules, so that every run of one build makes the same schedules
# and ends on the same coverage, and a break it finds is found again by the same command.
# Mutations taken from the values the target compares are off (-use_cmp=0): some of those values
# are addresses, which differ from run to run. Address randomisation is off too (setarch -R, where
# the system allows it): with it on, two runs of one build still parted after about 3,300
# schedules on a feature count (the coverage counters of some edge depend on where the program
# and its heap were loaded; which edge was not traced: without the check of dynamic types or the
# sanitizer's fake stacks they parted all the same). For the same reason it runs in an empty
# environment of its own: the caller's variables sit on the stack and move what stands below them
# (run from a shell and from ctest, one build ended on different coverage). The corpus is copied,
# so the tree stays as it is.
# Builds as tools/fuzz does, into build/fuzz; a breaking input goes to build/fuzz/crashes.
# Usage: tests/fuzz/replacement_fixed_search.sh SCHEDULES SEED
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
schedules=${1:?schedules}
seed=${2:?seed}
build="$root/build/fuzz"

command -v clang++ >/dev/null || "$root/tools/setup"
cmake -S "$root/tests/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target replacement_fuzz
mkdir -p "$build/crashes"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$root/tests/fuzz/replacement_corpus/"* "$corpus/"
norandom=(env -i)
if setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(env -i setarch "$(uname -m)" -R)
else
  echo "replacement_fixed_search: address randomisation stays on here; runs may part" >&2
fi
# No reload of the corpus folder from disk (-reload=0): only this process writes to it.
"${norandom[@]}" "$build/replacement_fuzz" -seed="$seed" -runs="$schedules" -use_cmp=0 -reload=0 -max_len=40 \
  -timeout=10 -artifact_prefix="$build/crashes/" -print_final_stats=1 "$corpus"
