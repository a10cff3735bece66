#!/usr/bin/env bash
# qavix exec against its baselines, in the same run:
#   - bulk output: 256 MiB through `qavix exec -- cat F` and `qavix run --live
#     'cat F'` against `cat F | cat`, one secret held; with the client's CPU time;
#   - the first byte of `qavix exec -- echo x` against bench_spawn, a static
#     program that only starts `echo x` and waits (the floor for two processes);
#   - `qavix run true` and `qavix exec -- true` with 10,000 secrets held
#     against the same with 3;
#   - the daemon's peak memory while 256 MiB pass through exec, and while a
#     reader that never reads stalls a program that writes without end.
#   bench/exec.sh [BUILD_DIR]     (default: build-release, configured and built here)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
if [ ! -x "$build/qavix-daemon" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
ninja -C "$build" qavix-daemon qavix bench_first_byte bench_spawn >/dev/null

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

export NO_COLOR=1 QAVIX_LOG=warn QAVIX_DEV_MODE=1
start_daemon() {  # start_daemon NAME -> sets QAVIX_PIPE_NAME, HOME, daemon
  export HOME=$work/$1 QAVIX_PIPE_NAME=$work/$1.sock
  mkdir -p "$HOME"
  "$build/qavix-daemon" >"$work/$1.log" 2>&1 & pids+=($!)
  daemon=$!
  for _ in $(seq 100); do [ -S "$QAVIX_PIPE_NAME" ] && break; sleep 0.05; done
}
now() { date +%s%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mibps() { awk -v t="$1" 'BEGIN { printf "%.0f", 256 / (t / 1e9) }'; }
median() { sort -n | sed -n "$(( (${1} + 1) / 2 ))p"; }
hwm() { awk '/^VmHWM/ { print int($2 / 1024) }' "/proc/$daemon/status"; }

start_daemon bulk
"$build/qavix" add BENCH_KEY=bench-secret-value-0001 >/dev/null
python3 - "$work/data" <<'PY'
import sys
line = b"the quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnopqrstuvwxyz\n"
with open(sys.argv[1], "wb") as f:
    chunk = line * (1024 * 1024 // len(line) + 1)
    chunk = chunk[:1024 * 1024]
    for _ in range(256):
        f.write(chunk)
PY
cat "$work/data" >/dev/null
idle=$(hwm)
ROUNDS=${BENCH_ROUNDS:-5}
tc=(); te=(); tl=(); cpu=()
for _ in $(seq "$ROUNDS"); do
  t0=$(now); cat "$work/data" | cat >/dev/null; tc+=($(( $(now) - t0 )))
  t0=$(now); /usr/bin/time -f %U:%S -o "$work/cpu" "$build/qavix" exec --no-tty -- cat "$work/data" >/dev/null; te+=($(( $(now) - t0 )))
  cpu+=("$(awk -F: '{ printf "%.2f", $1 + $2 }' "$work/cpu")")
  t0=$(now); "$build/qavix" run --live "cat '$work/data'" >/dev/null; tl+=($(( $(now) - t0 )))
done
mc=$(printf '%s\n' "${tc[@]}" | median "$ROUNDS")
me=$(printf '%s\n' "${te[@]}" | median "$ROUNDS")
ml=$(printf '%s\n' "${tl[@]}" | median "$ROUNDS")
mcpu=$(printf '%s\n' "${cpu[@]}" | median "$ROUNDS")
echo "== 256 MiB of text, one secret held (median of $ROUNDS)"
echo "cat F | cat:              $(mibps "$mc") MiB/s"
echo "qavix exec -- cat F:      $(mibps "$me") MiB/s  ratio $(ratio "$mc" "$me") of cat (goal >= 0.7)  client CPU ${mcpu} s"
echo "qavix run --live 'cat F': $(mibps "$ml") MiB/s  ratio $(ratio "$mc" "$ml") of cat"
echo "daemon peak RSS: idle ${idle} MiB, after the runs $(hwm) MiB"

echo "== first byte (median of 200 runs)"
q=$("$build/bench_first_byte" 200 "$build/qavix" exec -- echo x)
s=$("$build/bench_first_byte" 200 "$build/bench_spawn" echo x)
e=$("$build/bench_first_byte" 200 echo x)
echo "qavix exec -- echo x: ${q} us  bench_spawn echo x: ${s} us  ratio $(ratio "$q" "$s") (goal <= 1.3)  (echo x alone: ${e} us)"

echo "== a stalled reader: a program writing without end, its output never read, 3 s"
before=$(hwm)
mkfifo "$work/stall"
"$build/qavix" exec --no-tty -- sh -c 'yes secret-free-line' >"$work/stall" & stalled=$!
exec 9<"$work/stall"   # opened, never read
sleep 3
echo "daemon peak RSS: before ${before} MiB, after 3 s stalled $(hwm) MiB"
kill "$stalled" 2>/dev/null || true
exec 9<&-
wait "$stalled" 2>/dev/null || true
kill "$daemon"

echo "== many secrets: 10,000 held against 3 (N=${BENCH_RUNS:-300})"
N=${BENCH_RUNS:-300}
timeit() { local n=$1; shift; local t0; t0=$(now); for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 || true; done; echo $(( $(now) - t0 )); }
start_daemon few
"$build/qavix" add A=value-number-one B=value-number-two C=value-number-three >/dev/null
few_sock=$QAVIX_PIPE_NAME
start_daemon many
python3 - "$work/many.env" <<'PY'
import random, string, sys
rnd = random.Random(7)
with open(sys.argv[1], "w") as f:
    for i in range(10000):
        f.write("K%05d=%s\n" % (i, "".join(rnd.choice(string.ascii_letters + string.digits) for _ in range(24))))
PY
"$build/qavix" import "$work/many.env" >/dev/null
many_sock=$QAVIX_PIPE_NAME
for cmd in "run true" "exec -- true"; do
  f=(); m=()
  QAVIX_PIPE_NAME=$few_sock timeit 20 "$build/qavix" $cmd >/dev/null
  QAVIX_PIPE_NAME=$many_sock timeit 20 "$build/qavix" $cmd >/dev/null
  for _ in $(seq "$ROUNDS"); do
    f+=("$(QAVIX_PIPE_NAME=$few_sock timeit $(( N / ROUNDS )) "$build/qavix" $cmd)")
    m+=("$(QAVIX_PIPE_NAME=$many_sock timeit $(( N / ROUNDS )) "$build/qavix" $cmd)")
  done
  mf=$(printf '%s\n' "${f[@]}" | median "$ROUNDS")
  mm=$(printf '%s\n' "${m[@]}" | median "$ROUNDS")
  echo "qavix $cmd: 3 secrets $(awk -v t="$mf" -v n=$(( N / ROUNDS )) 'BEGIN { printf "%.2f", t / n / 1e6 }') ms, 10,000 secrets $(awk -v t="$mm" -v n=$(( N / ROUNDS )) 'BEGIN { printf "%.2f", t / n / 1e6 }') ms, ratio $(ratio "$mm" "$mf") (goal <= 1.5)"
done
