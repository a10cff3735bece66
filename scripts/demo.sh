#!/usr/bin/env bash
# Builds Qavix and shows the main job: a development-mode daemon and a
# `qavix run` whose output has the secret masked. Everything lives in a
# temporary folder that is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" qavix-daemon qavix

work=$(mktemp -d)
export HOME=$work QAVIX_PIPE_NAME=$work/qavix.sock QAVIX_DEV_MODE=1 PATH=$build:$PATH
qavix daemon >"$work/daemon.log" 2>&1 &
daemon=$!
trap 'kill $daemon 2>/dev/null; wait $daemon 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -S "$QAVIX_PIPE_NAME" ] && break; sleep 0.05; done

set -x
qavix add API_KEY=s3cr3t-value DB_PASS='p w'
qavix list
qavix run 'echo token=$env[API_KEY] pass=$env[DB_PASS]'
qavix run --live 'echo token=$env[API_KEY]; echo done >&2'
qavix status
qavix clear
{ set +x; } 2>/dev/null
