# Shared by the relay benches (sourced): a scratch folder with every process
# started here stopped at exit, a redis-server of its own, and relays.
# Expects $build (the folder holding qavix-relay).

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A redis-server without persistence on $work/redis.sock.
start_redis() {
  redis-server --port 0 --unixsocket "$work/redis.sock" --unixsocketperm 700 --save "" --appendonly no \
    --dir "$work" >"$work/redis.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do [ -S "$work/redis.sock" ] && break; sleep 0.05; done
  [ -S "$work/redis.sock" ] || { echo "redis-server did not start:" >&2; cat "$work/redis.log" >&2; exit 1; }
}

# start_relay NAME [VAR=VALUE...] -> sets $port; a relay on a free port of 127.0.0.1, logging to $work/NAME.log.
start_relay() {
  local name=$1
  shift
  port=
  env QAVIX_RELAY_ADDR=127.0.0.1:0 QAVIX_LOG=warn,qavix_relay=info,qavix_relay::server=warn NO_COLOR=1 "$@" \
    "$build/qavix-relay" >"$work/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    port=$(sed -n 's/.*Relay listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name.log" | head -n1)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "relay $name did not start:" >&2; cat "$work/$name.log" >&2; exit 1; }
}
