#!/usr/bin/env bash
# Builds the simulation tests natively with clang (with the fuzz targets, into build/fuzz) and runs
# them under the address and undefined-behaviour sanitizers; with --depth first, the enumeration's
# further reaches instead (tests/simulation/fault_depth_test.cpp, optimised, no sanitizers).
# Further arguments go to the test program.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/fuzz"
target=simulation_tests
if [ "${1:-}" = --depth ]; then
  target=fault_depth_tests
  shift
fi
cmake -S "$root/tests/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target "$target" >/dev/null
# The enumeration allocates at every look-up: recording the whole stack of each allocation made
# it run more than twice as long. Set ASAN_OPTIONS to have whole stacks in a report.
ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=1} exec "$build/$target" "$@"
