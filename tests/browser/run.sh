#!/usr/bin/env bash
# Browser tests of the phone flow: installs playwright-core (locked version,
# no browser download) and runs every *.test.js here with Debian's Chromium.
#   QAVIX_BUILD_DIR=/path/to/build tests/browser/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${QAVIX_BUILD_DIR:-$root/build}
case $build in /*) ;; *) build=$root/$build ;; esac
export QAVIX_BUILD_DIR=$build

for bin in qavix-relay qavix-daemon qavix; do
  if [ ! -x "$build/$bin" ]; then
    echo "run.sh: $build/$bin is missing; build it first" >&2
    exit 1
  fi
done
for tool in "${QAVIX_CHROMIUM:-/usr/bin/chromium}" zbarimg curl node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "run.sh: $tool is not installed" >&2
    exit 1
  fi
done

cd "$here"
# playwright-core never downloads a browser on install; make sure of it anyway.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
exec node --test --test-concurrency=1 --test-timeout=600000 ./*.test.js
