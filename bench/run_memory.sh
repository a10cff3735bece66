#!/usr/bin/env bash
# Peak memory of the daemon for one command that prints 20 MB on standard
# output and 20 MB on standard error (the kept output is bounded at 8 MiB).
#   bench/run_memory.sh [BUILD_DIR]     (default: build)
# Prints the daemon's peak RSS (VmHWM) idle and after the command, and the
# size of the answer the client received.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
ninja -C "$build" qavix-daemon qavix >/dev/null

work=$(mktemp -d)
daemon=""
cleanup() { [ -n "$daemon" ] && kill "$daemon" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

export HOME=$work/home QAVIX_PIPE_NAME=$work/qavix.sock QAVIX_DEV_MODE=1 NO_COLOR=1 QAVIX_LOG=warn
mkdir -p "$HOME"
"$build/qavix-daemon" >"$work/daemon.log" 2>&1 &
daemon=$!
for _ in $(seq 100); do [ -S "$QAVIX_PIPE_NAME" ] && break; sleep 0.05; done
"$build/qavix" add BENCH_KEY=bench-secret-value >/dev/null

hwm() { awk '/^VmHWM/ { print $2 }' "/proc/$daemon/status"; }
idle=$(hwm)
"$build/qavix" run 'head -c 20000000 /dev/zero | tr "\0" a; head -c 20000000 /dev/zero | tr "\0" b >&2; echo $env[BENCH_KEY]' \
  >"$work/answer" || true
peak=$(hwm)
echo "daemon peak RSS idle:                 $(( idle / 1024 )) MiB"
echo "daemon peak RSS after 20 MB + 20 MB:  $(( peak / 1024 )) MiB"
echo "answer printed by the client:         $(( $(stat -c %s "$work/answer") / 1024 )) KiB"
