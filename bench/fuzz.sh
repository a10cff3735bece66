#!/usr/bin/env bash
# Long fuzz runs: every fuzz program for SECONDS (default 600), two at a time,
# in the clang sanitizer build that scripts/test.sh also uses (built here when
# it is missing or out of date).
#   bench/fuzz.sh [SECONDS] [JOBS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
jobs=${2:-2}
build=$root/build-test-clang-asan
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DQAVIX_FUZZ=ON >/dev/null
ninja -C "$build" -j "${QAVIX_BUILD_JOBS:-$(nproc)}" fuzz-seeds \
  $(cd "$root/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')
exec "$root/fuzz/run.sh" "$build" "$seconds" "$jobs"
