#!/usr/bin/env bash
# Measures Qavix against its baselines in the same run and prints the figures.
#   bench/run.sh [BUILD_DIR]     (default: build-release, configured and built here)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
if [ ! -x "$build/qavix-daemon" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
ninja -C "$build" qavix-daemon qavix bench_line_load bench_echo_server bench_mask bench_first_byte >/dev/null

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

export HOME=$work/home QAVIX_PIPE_NAME=$work/qavix.sock QAVIX_DEV_MODE=1 NO_COLOR=1 QAVIX_LOG=warn
mkdir -p "$HOME"
"$build/qavix-daemon" >"$work/daemon.log" 2>&1 & pids+=($!)
daemon_pid=$!
for _ in $(seq 100); do [ -S "$QAVIX_PIPE_NAME" ] && break; sleep 0.05; done

now() { date +%s%N; }
# nanoseconds for N runs of a command
timeit() { local n=$1; shift; local t0; t0=$(now); for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 || true; done; echo $(( $(now) - t0 )); }
# Compares two commands fairly on a noisy machine: ROUNDS alternating rounds
# of N/ROUNDS runs each; prints the median round time of each, scaled to N.
ROUNDS=${BENCH_ROUNDS:-7}
compare() {  # compare N "cmd a" "cmd b"  -> "ta tb"
  local n=$1 a=$2 b=$3 per=$(( $1 / ROUNDS )) i ta=() tb=()
  for i in $(seq "$ROUNDS"); do
    ta+=("$(timeit "$per" $a)")
    tb+=("$(timeit "$per" $b)")
  done
  local ma mb
  ma=$(printf '%s\n' "${ta[@]}" | sort -n | sed -n "$(( (ROUNDS + 1) / 2 ))p")
  mb=$(printf '%s\n' "${tb[@]}" | sort -n | sed -n "$(( (ROUNDS + 1) / 2 ))p")
  echo "$(( ma * ROUNDS )) $(( mb * ROUNDS ))"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms_per() { awk -v t="$1" -v n="$2" 'BEGIN { printf "%.2f", t / n / 1e6 }'; }

N=${BENCH_RUNS:-700}
# The client's two floors, side by side: a bare process, and a bare shell spawn.
echo "== the client at the floor (N=$N)"
timeit 20 "$build/qavix" status >/dev/null; timeit 20 "$build/qavix" run true >/dev/null
read -r q t < <(compare "$N" "$build/qavix status" "/bin/true")
echo "qavix status: $(ms_per "$q" "$N") ms  /bin/true: $(ms_per "$t" "$N") ms  ratio $(ratio "$q" "$t") (goal <= 1.3)"
read -r q s < <(compare "$N" "$build/qavix run true" "sh -c true")
echo "qavix run true: $(ms_per "$q" "$N") ms  sh -c true: $(ms_per "$s" "$N") ms  ratio $(ratio "$q" "$s") (goal <= 1.8)"

echo "== process round trip: qavix status vs redis-cli ping (N=$N)"
redis-server --port 0 --unixsocket "$work/redis.sock" --save '' --appendonly no >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do [ -S "$work/redis.sock" ] && break; sleep 0.05; done
timeit 20 redis-cli -s "$work/redis.sock" ping >/dev/null
read -r q r < <(compare "$N" "$build/qavix status" "redis-cli -s $work/redis.sock ping")
echo "qavix status: $(ms_per "$q" "$N") ms  redis-cli ping: $(ms_per "$r" "$N") ms  ratio $(ratio "$q" "$r") (goal <= 1.0)"

echo "== status throughput, 16 persistent connections, 5 s each"
"$build/bench_echo_server" "$work/echo.sock" & pids+=($!)
for _ in $(seq 100); do [ -S "$work/echo.sock" ] && break; sleep 0.05; done
d=$("$build/bench_line_load" "$QAVIX_PIPE_NAME" 16 5)
e=$("$build/bench_line_load" "$work/echo.sock" 16 5)
echo "daemon: $d req/s  echo server: $e req/s  ratio $(ratio "$d" "$e") (goal >= 0.85)"

"$build/qavix" add BENCH_TOKEN=bench-t0ken-value >/dev/null
echo "== time to first byte: qavix run --live 'echo x' vs sh -c 'echo x' (median of 200)"
q=$("$build/bench_first_byte" 200 "$build/qavix" run --live 'echo x')
s=$("$build/bench_first_byte" 200 sh -c 'echo x')
echo "qavix run --live: ${q} us  sh -c: ${s} us  ratio $(ratio "$q" "$s")"

echo "== 1 GiB of output: qavix run --live vs cat (one secret masked)"
t0=$(now); "$build/qavix" run --live 'head -c 1073741824 /dev/zero' >/dev/null; t1=$(now)
head -c 1073741824 /dev/zero | cat >/dev/null; t2=$(now)
live=$(( t1 - t0 )); plain=$(( t2 - t1 ))
mbps() { awk -v t="$1" 'BEGIN { printf "%.0f", 1024 / (t / 1e9) }'; }
echo "run --live: $(mbps "$live") MiB/s  cat: $(mbps "$plain") MiB/s  ratio $(ratio "$plain" "$live") (throughput, --live / cat)"

echo "== masking 64 MiB with 100 secrets vs grep -F -c -f"
python3 - "$work" <<'PY'
import os, random, sys, string
work = sys.argv[1]
rnd = random.Random(7)
secrets = ["".join(rnd.choice(string.ascii_letters + string.digits) for _ in range(rnd.randint(12, 40))) for _ in range(100)]
with open(os.path.join(work, "secrets.txt"), "w") as f:
    f.write("\n".join(secrets) + "\n")
words = ["".join(rnd.choice(string.ascii_lowercase) for _ in range(rnd.randint(2, 9))) for _ in range(5000)]
lines = []
size = 0
while size < 64 * 1024 * 1024:
    line = " ".join(rnd.choice(words) for _ in range(12))
    if rnd.random() < 0.01:
        line += " key=" + rnd.choice(secrets)
    lines.append(line)
    size += len(line) + 1
with open(os.path.join(work, "data.txt"), "w") as f:
    f.write("\n".join(lines) + "\n")
PY
t0=$(now); m=$("$build/bench_mask" "$work/data.txt" "$work/secrets.txt"); tm=$(( $(now) - t0 ))
t0=$(now); g=$(grep -F -c -f "$work/secrets.txt" "$work/data.txt"); tg=$(( $(now) - t0 ))
echo "mask: $(ms_per "$tm" 1) ms ($m markers)  grep -F -c -f: $(ms_per "$tg" 1) ms ($g lines)  ratio $(ratio "$tm" "$tg") (goal <= 1.0)"

echo "== idle resident memory: daemon vs ssh-agent"
# A freshly started daemon in normal (locked) mode is the idle daemon; the
# development daemon above, after all the load, is shown beside it.
mkdir -p "$work/idle-home"
HOME=$work/idle-home QAVIX_PIPE_NAME=$work/idle.sock QAVIX_DEV_MODE= "$build/qavix-daemon" >/dev/null 2>&1 & pids+=($!)
idle_pid=$!
eval "$(ssh-agent -s -a "$work/agent.sock")" >/dev/null; pids+=("$SSH_AGENT_PID")
sleep 1
ir=$(ps -o rss= -p "$idle_pid" | tr -d ' ')
dr=$(ps -o rss= -p "$daemon_pid" | tr -d ' ')
ar=$(ps -o rss= -p "$SSH_AGENT_PID" | tr -d ' ')
echo "idle daemon: ${ir} KiB  ssh-agent: ${ar} KiB  ratio $(ratio "$ir" "$ar") (goal <= 4)"
echo "(development daemon after the runs above: ${dr} KiB, ratio $(ratio "$dr" "$ar"))"

echo "== peak memory of one run printing 20 MB on each stream (output kept: 8 MiB)"
# A fresh development daemon, so its peak is this run's alone; the same
# command through the remote listener is the second figure.
mkdir -p "$work/peak-home"
HOME=$work/peak-home QAVIX_PIPE_NAME=$work/peak.sock "$build/qavix-daemon" >/dev/null 2>&1 & pids+=($!)
peak_pid=$!
for _ in $(seq 100); do [ -S "$work/peak.sock" ] && break; sleep 0.05; done
hwm() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }
before=$(hwm "$peak_pid")
QAVIX_PIPE_NAME=$work/peak.sock "$build/qavix" run \
  'head -c 20000000 /dev/zero | tr "\0" a; head -c 20000000 /dev/zero | tr "\0" b >&2' >/dev/null 2>&1 || true
after=$(hwm "$peak_pid")
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
echo "daemon peak: $(mib "$before") MiB idle -> $(mib "$after") MiB  growth $(mib $(( after - before ))) MiB = $(awk -v g=$(( after - before )) 'BEGIN { printf "%.2f", g / 8192 }') x the bound (goal about 2)"

echo "== qavix run with 100 secrets held, against sh -c (N=$N)"
# Every run masks its output with the session's secrets; a command that
# prints little should not pay for many of them.
"$build/qavix" add $(python3 -c '
import random, string
rnd = random.Random(11)
print(" ".join("BENCH_%d=%s" % (i, "".join(rnd.choice(string.ascii_letters + string.digits) for _ in range(rnd.randint(12, 40)))) for i in range(100)))
') >/dev/null
timeit 20 "$build/qavix" run true >/dev/null
read -r q s < <(compare "$N" "$build/qavix run true" "sh -c true")
echo "qavix run true: $(ms_per "$q" "$N") ms  sh -c true: $(ms_per "$s" "$N") ms  ratio $(ratio "$q" "$s")"
# A command that prints, so the masking tables are built: against the same baseline.
read -r q s < <(compare "$N" "$build/qavix run echo hello" "sh -c true")
echo "qavix run echo hello: $(ms_per "$q" "$N") ms  sh -c true: $(ms_per "$s" "$N") ms  ratio $(ratio "$q" "$s")"

# The relay behind the proxy docs/relay.md documents: 500 ceremonies from 500
# addresses through nginx with TLS, all served (the script prints its figures).
"$root/bench/relay_nginx.sh" "$build"
