#!/usr/bin/env bash
# Builds Qavix with g++ and with clang++ (under AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test: the unit and integration
# tests (CTest) for both builds, a short run of every fuzz program, the
# browser tests, the MCP server's tests with the MCP SDK's client; then it cross-builds the Windows programs with mingw-w64 and
# runs their tests under Wine (QAVIX_WINDOWS_TESTS=0 leaves that out).
#   scripts/test.sh            (after scripts/setup-debian.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${QAVIX_BUILD_JOBS:-$(nproc)}

run_suite() {
  local name=$1 cxx=$2
  shift 2
  local dir=$root/build-test-$name
  echo "=== $name: configure and build"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
  echo "=== $name: tests"
  (cd "$dir" && ctest --output-on-failure -j 2 --timeout 600)
}

run_suite gcc g++ -DQAVIX_WERROR=ON

# The clang build runs the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (the daemon, client and relay the integration
# tests start included), then every fuzz program for a short smoke.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite clang-asan clang++ -DQAVIX_FUZZ=ON -DQAVIX_WERROR=ON
echo "=== fuzz smoke"
"$root/fuzz/run.sh" "$root/build-test-clang-asan" "${QAVIX_FUZZ_SECONDS:-30}" 2
unset ASAN_OPTIONS UBSAN_OPTIONS

if [ -x "$root/tests/browser/run.sh" ]; then
  echo "=== browser tests"
  QAVIX_BUILD_DIR=$root/build-test-gcc "$root/tests/browser/run.sh"
fi

if [ -x "$root/tests/mcp/run.sh" ]; then
  echo "=== mcp tests"
  QAVIX_BUILD_DIR=$root/build-test-gcc "$root/tests/mcp/run.sh"
fi

# The Windows programs and tests, run under Wine in a fresh prefix of their own.
run_windows() {
  local dir=$root/build-test-windows
  echo "=== windows: cross-build"
  # -O1: the tests check behaviour, and the cross-build is the leg's longest part.
  QAVIX_WINDOWS_OPT=${QAVIX_WINDOWS_OPT:--O1} bash "$root/scripts/build-windows.sh" "$dir"
  echo "=== windows: tests under Wine"
  local scratch rc=0
  scratch=$(mktemp -d)
  # The subshell runs as the left side of ||, where set -e does not apply:
  # every check below ends it explicitly.
  (
    export WINEPREFIX=$scratch/prefix HOME=$scratch/home WINEDEBUG=-all
    unset DISPLAY
    mkdir -p "$HOME"
    wineboot -i >/dev/null 2>&1
    wineserver -w
    wine winecfg -v win10 >/dev/null 2>&1
    # No crash dialog or debugger for a failing test.
    wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /f >/dev/null 2>&1 || true
    wineserver -p
    # Start Wine's own services now, so none inherits a test's output.
    wine cmd /c exit 0 </dev/null >/dev/null 2>&1
    trap 'wineserver -k || true' EXIT
    cd "$dir" && ctest --output-on-failure --no-tests=error -j 2 --timeout 600 -L windows || exit 1
    # Ctrl-C stops the daemon in order (Wine delivers SIGINT as CTRL_C_EVENT).
    log=$scratch/ctrl-c.log
    QAVIX_DEV_MODE=1 QAVIX_PIPE_NAME=qavix-ctrl-c-$$ QAVIX_CONFIG_DIR='C:\qavix-ctrl-c' NO_COLOR=1 \
      wine "$dir/qavix-daemon.exe" </dev/null >"$log" 2>&1 &
    pid=$!
    for _ in $(seq 150); do grep -q "Daemon listening" "$log" && break; sleep 0.2; done
    # A run in progress: its grandchild must end with the daemon.
    QAVIX_PIPE_NAME=qavix-ctrl-c-$$ wine "$dir/qavix.exe" run "ping -n 43 127.0.0.1 >nul & echo finished" \
      </dev/null >/dev/null 2>&1 &
    client=$!
    # The ping itself: its command line starts with the program (the client's and cmd's hold it later on).
    grandchild() { pgrep -f -i '^[^ ]*ping(\.exe)? +-n 43 127\.0\.0\.1' >/dev/null; }
    for _ in $(seq 150); do grandchild && break; sleep 0.2; done
    grandchild || { echo "the run's ping never started"; cat "$log"; exit 1; }
    kill -INT "$pid"
    status=0
    wait "$pid" || status=$?
    if [ "$status" -ne 0 ] || ! grep -q "Shutting down daemon" "$log"; then
      echo "Ctrl-C did not stop the Windows daemon in order (status $status):"; cat "$log"; exit 1
    fi
    for _ in $(seq 100); do grandchild || break; sleep 0.2; done
    if grandchild; then echo "a run's grandchild outlived the daemon's Ctrl-C"; exit 1; fi
    wait "$client" || true
    echo "Ctrl-C stops the Windows daemon in order, and a run's processes with it: passed"
    bash "$root/tests/windows/console.sh" "$dir" || exit 1
    bash "$root/tests/windows/installer.sh" "$dir" || exit 1
  ) || rc=$?
  rm -rf "$scratch"
  return $rc
}
if [ "${QAVIX_WINDOWS_TESTS:-1}" != 0 ]; then
  run_windows
fi
