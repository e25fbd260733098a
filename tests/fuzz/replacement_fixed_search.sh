#!/usr/bin/env bash
# The replacement fuzzed for the suite: from an empty corpus, with a fixed seed, for a fixed number
# of schedules, so that every run makes the same schedules and a break it finds is found again by
# the same command. Mutations taken from the values the target compares are off (-use_cmp=0):
# some of those values are addresses, which differ from run to run and made two runs of one seed
# part after about 10,000 schedules. Builds as tools/fuzz does, into build/fuzz; a breaking input
# goes to build/fuzz/crashes.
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
"$build/replacement_fuzz" -seed="$seed" -runs="$schedules" -use_cmp=0 -max_len=40 -timeout=10 \
  -artifact_prefix="$build/crashes/" -print_final_stats=1 "$corpus"
