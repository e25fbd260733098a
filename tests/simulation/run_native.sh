#!/usr/bin/env bash
# Builds the simulation tests natively with clang (with the fuzz targets, into build/fuzz) and runs
# them under the address and undefined-behaviour sanitizers.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/fuzz"
cmake -S "$root/tests/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target simulation_tests >/dev/null
exec "$build/simulation_tests" "$@"
