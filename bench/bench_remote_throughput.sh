#!/usr/bin/env bash
# Remote status throughput: 16 persistent TCP connections to the remote
# listener against 16 persistent connections to the local socket, same daemon.
#   bench/bench_remote_throughput.sh [BUILD_DIR] [SECONDS=5] [CONNECTIONS=16]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
seconds=${2:-5}
conns=${3:-16}
if [ ! -x "$build/qavix-daemon" ] || [ ! -x "$build/bench_line_load" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  ninja -C "$build" -j2 qavix-daemon bench_line_load >/dev/null
fi

work=$(mktemp -d)
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
export HOME=$work/home QAVIX_PIPE_NAME=$work/qavix.sock QAVIX_DEV_MODE=1 NO_COLOR=1 QAVIX_LOG=info
mkdir -p "$HOME/.qavix"
chmod 700 "$HOME/.qavix"
( umask 077
  printf '{"enabled":true,"bind_addr":"127.0.0.1:0","token":"%s","max_connections_per_minute":1000,"allowed_methods":["status"]}' \
    "$token" >"$HOME/.qavix/remote-config.json" )

"$build/qavix-daemon" >"$work/daemon.log" 2>&1 &
daemon_pid=$!
port=
for _ in $(seq 200); do
  port=$(sed -n 's/.*Remote listener started on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/daemon.log" | head -n1)
  [ -n "$port" ] && [ -S "$QAVIX_PIPE_NAME" ] && break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "remote listener did not start:" >&2
  cat "$work/daemon.log" >&2
  exit 1
fi

remote=$("$build/bench_line_load" --tcp "127.0.0.1:$port" "$conns" "$seconds" \
  "{\"token\":\"$token\",\"request\":{\"method\":\"status\"}}")
local_rate=$("$build/bench_line_load" "$QAVIX_PIPE_NAME" "$conns" "$seconds" '{"method":"status"}')
ratio=$(awk -v a="$remote" -v b="$local_rate" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
echo "== status throughput, $conns persistent connections, $seconds s each"
echo "remote (TCP): $remote req/s  local socket: $local_rate req/s  ratio $ratio"
