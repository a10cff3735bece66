#!/usr/bin/env bash
# One `qavix set` with 100,000 secrets held, against a small program doing the
# same durable write of 100,000 values (bench_durable_write), alternating
# rounds; then the system calls of one such set in the daemon (strace -c).
#   bench/set_many.sh [BUILD_DIR]     (default: build-release, configured and built here)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
if [ ! -x "$build/qavix-daemon" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
# A folder of prebuilt programs (no build.ninja) is measured as it is.
[ ! -f "$build/build.ninja" ] || ninja -C "$build" qavix-daemon qavix bench_alternate bench_durable_write >/dev/null

. "$root/bench/daemon_common.sh"
mkdir -p "$work/floor"
N=${BENCH_SECRETS:-100000}
# In files of 20,000: the client reads at most 512 KiB of input.
python3 - "$work" "$N" <<'PY'
import sys
work, n = sys.argv[1], int(sys.argv[2])
for part in range(0, n, 20000):
    with open("%s/many-%d.env" % (work, part), "w") as f:
        for i in range(part, min(n, part + 20000)):
            f.write("K%d=value-%d\n" % (i, i * 7919))
PY
for f in "$work"/many-*.env; do "$build/qavix" import "$f" >/dev/null; done
echo "== one qavix set with $N secrets held, against the same durable write by a small program"
"$build/bench_alternate" "${BENCH_ROUNDS:-7}" 3 \
  "qavix set (empty value)" "$build/qavix" set BENCH_ONE , \
  "bench_durable_write $N" "$build/bench_durable_write" "$N" "$work/floor"
if command -v strace >/dev/null; then
  echo "== the daemon's system calls during one set (strace -c -f, calls over 100)"
  strace -c -f -o "$work/strace" -p "$daemon" 2>/dev/null & tracer=$!
  sleep 0.5
  "$build/qavix" set BENCH_TWO </dev/null >/dev/null 2>&1
  sleep 0.2
  kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
  awk 'NR <= 2 || ($4 + 0 > 100 && $0 !~ /total/) || /total/' "$work/strace"
fi
