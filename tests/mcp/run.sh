#!/usr/bin/env bash
# qavix mcp driven by the MCP SDK's client: installs the locked SDK and runs
# every *.test.mjs here against the programs of a build.
#   QAVIX_BUILD_DIR=/path/to/build tests/mcp/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${QAVIX_BUILD_DIR:-$root/build}
case $build in /*) ;; *) build=$root/$build ;; esac
export QAVIX_BUILD_DIR=$build
for bin in qavix-daemon qavix; do
  if [ ! -x "$build/$bin" ]; then
    echo "run.sh: $build/$bin is missing; build it first" >&2
    exit 1
  fi
done
cd "$here"
npm ci --no-audit --no-fund --loglevel=error
exec node --test --test-concurrency=1 --test-timeout=300000 ./*.test.mjs
