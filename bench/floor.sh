#!/usr/bin/env bash
# The client and the daemon against the least program of their shape, side by
# side in one run with alternating rounds (min / median / max per run, and the
# median's ratio to the baseline named last in each group):
#   - `qavix exec -- true` and `qavix run true` against bench_floor_client
#     asking bench_floor_server to start `true` (its own session, the caller's
#     umask and limits, nothing else);
#   - `qavix status` against the floor answering without a start;
#   - `qavix --version` against the floor client that only starts and exits;
#   - 256 MiB through `qavix exec -- cat F` against `cat F | cat`, and 32 MiB
#     through `qavix run --live 'cat F'` against the same;
#   - the first byte of `qavix exec -- echo x` against bench_spawn;
#   - 16 persistent connections sending `status` against the echo server;
#   - 50 clients running `qavix run true` 100 times each against the same
#     with `sh -c true`.
# Run it pinned, e.g. `taskset -c 0,1 bench/floor.sh`: it says on how many
# cores it ran.
#   bench/floor.sh [BUILD_DIR]     (default: build-release, configured and built here)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
if [ ! -x "$build/qavix-daemon" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
# A folder of prebuilt programs (no build.ninja) is measured as it is.
[ ! -f "$build/build.ninja" ] || ninja -C "$build" qavix-daemon qavix bench_floor_client bench_floor_server bench_alternate bench_first_byte \
  bench_spawn bench_line_load bench_echo_server >/dev/null

. "$root/bench/daemon_common.sh"
"$build/bench_floor_server" "$work/floor.sock" & pids+=($!)
"$build/bench_echo_server" "$work/echo.sock" & pids+=($!)
wait_socket "$work/floor.sock"; wait_socket "$work/echo.sock"
"$build/qavix" add BENCH_KEY=bench-secret-value-0001 >/dev/null
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

ROUNDS=${BENCH_ROUNDS:-9}
PER=${BENCH_PER_ROUND:-60}
floor=$build/bench_floor_client
echo "== a command against the floor (goal <= 1.25x)"
"$build/bench_alternate" "$ROUNDS" "$PER" \
  "qavix exec -- true" "$build/qavix" exec -- true , \
  "qavix run true" "$build/qavix" run true , \
  "floor: start true" "$floor" "$work/floor.sock" true
echo "== a request without a start against the floor (goal <= 1.25x)"
"$build/bench_alternate" "$ROUNDS" "$PER" \
  "qavix status" "$build/qavix" status , \
  "floor: status" "$floor" "$work/floor.sock"
echo "== the client's own start"
"$build/bench_alternate" "$ROUNDS" "$PER" \
  "qavix --version" "$build/qavix" --version , \
  "floor client, no request" "$floor"

python3 - "$work/data" <<'PY'
import sys
line = b"the quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnopqrstuvwxyz\n"
chunk = (line * (1024 * 1024 // len(line) + 1))[:1024 * 1024]
with open(sys.argv[1], "wb") as f:
    for _ in range(256):
        f.write(chunk)
PY
head -c $(( 32 << 20 )) "$work/data" >"$work/data32"
echo "== bulk output, one secret held (time; throughput is the inverse)"
"$build/bench_alternate" 5 1 \
  "qavix exec --no-tty -- cat F (256 MiB)" "$build/qavix" exec --no-tty -- cat "$work/data" , \
  "cat F | cat (256 MiB)" sh -c "cat '$work/data' | cat"
"$build/bench_alternate" 5 1 \
  "qavix run --live 'cat F' (32 MiB)" "$build/qavix" run --live "cat '$work/data32'" , \
  "cat F | cat (32 MiB)" sh -c "cat '$work/data32' | cat"

echo "== first byte of echo x (median of 200, alternating in blocks of 50)"
q=0; s=0
for _ in 1 2 3 4; do
  q=$(( q + $("$build/bench_first_byte" 50 "$build/qavix" exec -- echo x | cut -d. -f1) ))
  s=$(( s + $("$build/bench_first_byte" 50 "$build/bench_spawn" echo x | cut -d. -f1) ))
done
echo "  qavix exec -- echo x: $(( q / 4 )) us  bench_spawn echo x: $(( s / 4 )) us  $(ratio "$q" "$s")x"

echo "== status throughput, 16 persistent connections, 3 s each, alternating"
for _ in 1 2; do
  d=$("$build/bench_line_load" "$QAVIX_PIPE_NAME" 16 3)
  e=$("$build/bench_line_load" "$work/echo.sock" 16 3)
  echo "  daemon: $d req/s  echo server: $e req/s  throughput $(ratio "$d" "$e")x (goal >= 0.85)"
done

echo "== 50 clients x 100 runs each, alternating rounds (goal <= 1.5x)"
fan() {  # fan COMMAND... -> nanoseconds for 50 concurrent loops of 100 runs
  local t0 loops=() i
  t0=$(date +%s%N)
  for i in $(seq 50); do
    ( for _ in $(seq 100); do "$@" >/dev/null 2>&1 || true; done ) & loops+=($!)
  done
  wait "${loops[@]}"
  echo $(( $(date +%s%N) - t0 ))
}
tq=(); ts=()
for _ in $(seq "${BENCH_FAN_ROUNDS:-3}"); do
  tq+=("$(fan "$build/qavix" run true)")
  ts+=("$(fan sh -c true)")
done
mid() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
spread() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 / 1e9 } END { printf "min %.2f  median %.2f  max %.2f s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
echo "  qavix run true:  $(spread "${tq[@]}")   $(ratio "$(mid "${tq[@]}")" "$(mid "${ts[@]}")")x"
echo "  sh -c true:      $(spread "${ts[@]}")"
