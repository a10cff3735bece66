#!/usr/bin/env bash
# The relay behind the proxy of docs/relay.md: that guide's nginx block, as
# written, with only what a bench must change (the listening ports, the
# certificate, the two relay instances' ports), in front of two relays on one
# Redis run with QAVIX_RELAY_CLIENT_HEADER=X-Real-IP. nginx runs unprivileged
# with a prefix, pid file, log and temporary folders of its own, TLS with a
# certificate made by openssl here. Then CEREMONIES phone ceremonies, each
# from a source address of its own (127.0.X.Y), CONCURRENCY at a time; every
# one must be served, within 5 minutes.
#   bench/relay_nginx.sh [BUILD_DIR] [CEREMONIES=500] [CONCURRENCY=50]
# Needs nginx, openssl and redis-server (Debian packages) and a relay built with hiredis.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
ceremonies=${2:-500}
concurrency=${3:-50}
if [ ! -x "$build/qavix-relay" ] || [ ! -x "$build/bench_relay_tls" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
ninja -C "$build" -j2 qavix-relay bench_relay_tls >/dev/null
nginx=$(command -v nginx || echo /usr/sbin/nginx)
for tool in "$nginx" openssl redis-server; do
  command -v "$tool" >/dev/null || { echo "relay_nginx.sh: $tool is not installed (scripts/setup-debian.sh)" >&2; exit 1; }
done

. "$root/bench/relay_common.sh"

# A port of 127.0.0.1 that nothing listens on (nginx takes no port 0).
free_port() {
  local p
  while :; do
    p=$(( 20000 + RANDOM % 30000 ))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

start_redis

# nginx's own folder: configuration, certificate, pid file, logs, temporary files.
ng=$work/nginx
mkdir -p "$ng/logs" "$ng/tmp/body" "$ng/tmp/proxy" "$ng/tmp/fastcgi" "$ng/tmp/uwsgi" "$ng/tmp/scgi"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=relay.example.org" \
  -addext "subjectAltName=DNS:relay.example.org" -keyout "$ng/privkey.pem" -out "$ng/fullchain.pem" 2>/dev/null
block=$(sed -n '/^```nginx$/,/^```$/p' "$root/docs/relay.md" | sed '1d;$d')

# start_nginx RELAY_A RELAY_B -> sets $https_port; the guide's block, changed only where a bench must.
start_nginx() {
  https_port=$(free_port)
  local http_port edited want
  http_port=$(free_port)
  edited=$(printf '%s\n' "$block" | sed \
    -e "s|listen 443 ssl http2;|listen 127.0.0.1:$https_port ssl http2;|" \
    -e "s|/etc/ssl/relay.example.org/fullchain.pem|$ng/fullchain.pem|" \
    -e "s|/etc/ssl/relay.example.org/privkey.pem|$ng/privkey.pem|" \
    -e "s|server 127.0.0.1:9475;|server 127.0.0.1:$1;|" \
    -e "s|server 127.0.0.1:9476;|server 127.0.0.1:$2;|" \
    -e "s|listen 80;|listen 127.0.0.1:$http_port;|")
  for want in "listen 127.0.0.1:$https_port ssl" "$ng/fullchain.pem" "$ng/privkey.pem" "server 127.0.0.1:$1;" \
    "server 127.0.0.1:$2;" "listen 127.0.0.1:$http_port;" "proxy_set_header X-Real-IP \$remote_addr;" \
    "limit_req zone=relay"; do
    grep -qF -- "$want" <<<"$edited" ||
      { echo "relay_nginx.sh: docs/relay.md's nginx block no longer has what this bench edits ($want)" >&2; exit 1; }
  done
  cat >"$ng/nginx.conf" <<EOF
pid $ng/nginx.pid;
error_log $ng/logs/error.log warn;
worker_processes 2;
events { worker_connections 4096; }
http {
    client_body_temp_path $ng/tmp/body;
    proxy_temp_path $ng/tmp/proxy;
    fastcgi_temp_path $ng/tmp/fastcgi;
    uwsgi_temp_path $ng/tmp/uwsgi;
    scgi_temp_path $ng/tmp/scgi;
    access_log $ng/logs/access.log;
$edited
}
EOF
  # Unprivileged: as this user, or as nobody when this runs as root.
  local run_as=()
  if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$work"
    chown -R nobody:nogroup "$ng"
    run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  fi
  "${run_as[@]}" "$nginx" -p "$ng" -c "$ng/nginx.conf" -e "$ng/logs/error.log" -g 'daemon off;' \
    >"$work/nginx.out" 2>&1 &
  nginx_pid=$!
  pids+=($nginx_pid)
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$https_port") 2>/dev/null && return
    sleep 0.05
  done
  echo "nginx did not start:" >&2; cat "$work/nginx.out" "$ng/logs/error.log" >&2; exit 1
}
stop_nginx() { kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; }

# leg CEREMONIES CONCURRENCY [ADDRESSES] -> the client's line
leg() { "$build/bench_relay_tls" "$https_port" "$ng/fullchain.pem" relay.example.org "$@" || true; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

echo "== relay behind the documented nginx (TLS, X-Real-IP, limit_req), two instances on one Redis, $(nproc) cores"
store=QAVIX_RELAY_STORE=$work/redis.sock
start_relay a "$store" QAVIX_RELAY_CLIENT_HEADER=X-Real-IP; relay_a=$port
start_relay b "$store" QAVIX_RELAY_CLIENT_HEADER=X-Real-IP; relay_b=$port
start_nginx "$relay_a" "$relay_b"
line=$(leg "$ceremonies" "$concurrency")
echo "$ceremonies ceremonies from $ceremonies addresses, $concurrency at a time: $line"
served=$(field served "$line")
seconds=$(field seconds "$line")
ok=1
if [ "${served:-0}" -eq "$ceremonies" ] && awk -v s="${seconds:-999}" 'BEGIN { exit !(s <= 300) }'; then
  echo "  all served in ${seconds} s (goal: all, within 300 s)"
else
  echo "  NOT all served in 300 s: ${served:-0} of $ceremonies in ${seconds:-?} s" >&2
  tail -n 20 "$ng/logs/error.log" "$work/a.log" "$work/b.log" >&2 || true
  ok=0
fi

# The same load from one address: the example's limit_req, not the relay, bounds it.
line=$(leg 100 10 1)
echo "100 ceremonies from one address, 10 at a time: $line"
echo "  (limit_req answers 503 past 20 requests a second and a burst of 40 from one address)"
stop_nginx

# For comparison: relays not told to read the header, so every phone counts as nginx's address.
redis-cli -s "$work/redis.sock" flushall >/dev/null
start_relay plain-a "$store"; plain_a=$port
start_relay plain-b "$store"; plain_b=$port
start_nginx "$plain_a" "$plain_b"
line=$(leg "$ceremonies" "$concurrency")
echo "without QAVIX_RELAY_CLIENT_HEADER (every phone counts as nginx's 127.0.0.1): $line"
if grep -q "QAVIX_RELAY_CLIENT_HEADER is not set" "$work/plain-a.log" "$work/plain-b.log"; then
  echo "  (each relay said once that it gets forwarding headers it was not told to read)"
fi
stop_nginx
[ "$ok" -eq 1 ]
