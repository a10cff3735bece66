#!/usr/bin/env bash
# Relay load: complete exchanges per second (POST a payload, poll until it is
# found) with a fixed number of concurrent clients, on 127.0.0.1 only:
#   1. one relay, payloads in memory (the baseline);
#   2. one relay on Redis;
#   3. two relays on one Redis, each exchange posting to one and polling the other.
# Each configuration runs ROUNDS times, alternating, for SECONDS each (and at
# most MAX exchanges); the median rate is printed with its ratio to the first.
#   bench/relay_load.sh [BUILD_DIR] [SECONDS=4] [CLIENTS=16]
# Needs redis-server (Debian package) and a relay built with hiredis.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
seconds=${2:-4}
clients=${3:-16}
rounds=${BENCH_ROUNDS:-3}
max=${BENCH_MAX_EXCHANGES:-200000}
if [ ! -x "$build/qavix-relay" ] || [ ! -x "$build/bench_relay_load" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  ninja -C "$build" -j2 qavix-relay bench_relay_load >/dev/null
fi
command -v redis-server >/dev/null || { echo "relay_load.sh: redis-server is not installed" >&2; exit 1; }

. "$root/bench/relay_common.sh"
start_redis
# Bounds out of the way: the bench measures the exchange, not the caps.
bounds=(QAVIX_RELAY_MAX_PENDING=1000000 QAVIX_RELAY_MAX_PENDING_TOTAL=1000000)

start_relay memory QAVIX_RELAY_STORE=memory "${bounds[@]}"; mem=$port
start_relay redis-a QAVIX_RELAY_STORE="$work/redis.sock" "${bounds[@]}"; one=$port
start_relay redis-b QAVIX_RELAY_STORE="$work/redis.sock" "${bounds[@]}"; two=$port

# rate POST_PORT POLL_PORT -> exchanges per second (errors go to stderr)
rate() {
  local line
  line=$("$build/bench_relay_load" "$1" "$2" "$clients" "$seconds" "$max")
  case $line in *" errors=0") ;; *) echo "warning: $line" >&2 ;; esac
  sed -n 's/.*rate=\([0-9.]*\).*/\1/p' <<<"$line"
}
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }

a=() b=() c=()
for _ in $(seq "$rounds"); do
  a+=("$(rate "$mem" "$mem")")
  b+=("$(rate "$one" "$one")")
  c+=("$(rate "$one" "$two")")
done
ma=$(median "${a[@]}") mb=$(median "${b[@]}") mc=$(median "${c[@]}")
ratio() { awk -v x="$1" -v y="$2" 'BEGIN { if (y > 0) printf "%.2f", x / y; else print "n/a" }'; }
echo "== relay exchanges/s, $clients concurrent clients, $rounds x ${seconds} s each (median), $(nproc) cores"
printf '%-34s %10s/s  ratio %s\n' "one relay, memory" "$ma" "1.00"
printf '%-34s %10s/s  ratio %s\n' "one relay, Redis" "$mb" "$(ratio "$mb" "$ma")"
printf '%-34s %10s/s  ratio %s\n' "two relays, one Redis (cross)" "$mc" "$(ratio "$mc" "$ma")"
