#!/usr/bin/env bash
# Builds Qavix with g++ and with clang++ and runs every test: the unit and
# integration tests (CTest) for both builds, then the browser tests.
#   scripts/test.sh            (after scripts/setup-debian.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${QAVIX_BUILD_JOBS:-$(nproc)}

run_suite() {
  local name=$1 cxx=$2
  local dir=$root/build-test-$name
  echo "=== $name: configure and build"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
  ninja -C "$dir" -j "$jobs"
  echo "=== $name: tests"
  (cd "$dir" && ctest --output-on-failure -j 2 --timeout 600)
}

run_suite gcc g++
run_suite clang clang++

if [ -x "$root/tests/browser/run.sh" ]; then
  echo "=== browser tests"
  QAVIX_BUILD_DIR=$root/build-test-gcc "$root/tests/browser/run.sh"
fi
