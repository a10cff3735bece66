#!/usr/bin/env bash
# Runs every fuzz program of a QAVIX_FUZZ build for SECONDS each, JOBS at a
# time, starting from seeds written afresh from the reference vectors.
#   fuzz/run.sh BUILD_DIR SECONDS [JOBS]
# Prints, per program, the executions, the coverage (edges and features) and
# the corpus size it reached; exits non-zero when any program finds a crash,
# a leak or a time-out (the input is kept in BUILD_DIR/fuzz-artifacts/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: fuzz/run.sh BUILD_DIR SECONDS [JOBS]}" && pwd)
seconds=${2:?usage: fuzz/run.sh BUILD_DIR SECONDS [JOBS]}
jobs=${3:-2}

# In memory where possible: the file readers' programs rewrite a file per input.
work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp"
export TMPDIR=$work/tmp
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
"$build/fuzz/fuzz-seeds" "$root/tests/data/conformance" "$work/seeds"

programs=()
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] && programs+=("$(basename "$bin")")
done
[ ${#programs[@]} -gt 0 ] || { echo "no fuzz programs in $build/fuzz (configure with -DQAVIX_FUZZ=ON)"; exit 1; }

run_one() {
  local name=$1
  mkdir -p "$work/corpus/$name" "$work/seeds/$name"
  local rc=0
  "$build/fuzz/$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "$work/corpus/$name" "$work/seeds/$name" \
    >"$work/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$work/$name.rc"
}

echo "=== fuzz: ${#programs[@]} programs, ${seconds}s each, $jobs at a time"
running=0
for name in "${programs[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
wait

failed=0
printf '%-20s %12s %9s %7s %7s %7s  %s\n' program executions exec/s edges features corpus result
for name in "${programs[@]}"; do
  log=$work/$name.log
  rc=$(cat "$work/$name.rc" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | grep 'cov:' | tail -1 || true)
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.*corp: \([0-9]*\).*/\1/p' <<<"$last")
  result=ok
  if [ "$rc" != 0 ]; then
    result="FAILED (exit $rc)"
    failed=1
  fi
  printf '%-20s %12s %9s %7s %7s %7s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$result"
  if [ "$rc" != 0 ]; then
    echo "--- $name: end of its log"
    tail -60 "$log"
  fi
done
exit "$failed"
