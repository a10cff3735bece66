# Shared by the daemon benches (sourced): a scratch folder with every process
# started here stopped at exit, and a development daemon of its own there.
# Expects $build (the folder holding qavix-daemon and qavix).

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

wait_socket() { for _ in $(seq 100); do [ -S "$1" ] && return; sleep 0.05; done; }
export HOME=$work/home QAVIX_PIPE_NAME=$work/qavix.sock QAVIX_DEV_MODE=1 NO_COLOR=1 QAVIX_LOG=warn
mkdir -p "$HOME"
"$build/qavix-daemon" >"$work/daemon.log" 2>&1 & pids+=($!)
daemon=$!
wait_socket "$QAVIX_PIPE_NAME"
