#!/usr/bin/env bash
# Soak: N clients keep changing secrets (set, import, rm) and running commands
# against one daemon that is killed with -9 at random moments and started
# again, for a set time. After each restart the clients pause and the vault is
# checked: the daemon must start on it, and every change a client saw
# acknowledged must be there (a change whose answer was lost to the kill may
# or may not be).
#   bench/soak.sh [--clients N] [--seconds S] [--build DIR]
# Prints one line per check and then the acknowledged changes and the lost
# ones (goal 0). Exit status 1 when anything was lost or a check failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
clients=8
seconds=120
build=$root/build
while [ $# -gt 0 ]; do
  case $1 in
    --clients) clients=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: bench/soak.sh [--clients N] [--seconds S] [--build DIR]" >&2; exit 2 ;;
  esac
done
for p in qavix-daemon qavix; do
  [ -x "$build/$p" ] || { echo "no $build/$p: build it first (ninja -C $build $p)" >&2; exit 2; }
done
qavix=$build/qavix

work=$(mktemp -d)
daemon_pid=
client_pids=()
cleanup() {
  touch "$work/stop"
  for p in "${client_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$daemon_pid" ] && kill -9 "$daemon_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home QAVIX_CONFIG_DIR=$work/data QAVIX_PIPE_NAME=$work/qavix.sock
export QAVIX_DEV_MODE=1 QAVIX_DEV_MASTER_KEY=U29ha1NvYWtTb2FrU29ha1NvYWtTb2FrU29ha1NvYWs= NO_COLOR=1 QAVIX_LOG=warn
mkdir -p "$HOME"

now_ms() { date +%s%3N; }

# Starts the daemon and waits until it answers; false when it ends first or
# does not answer within 15 s (a vault it cannot open stops it at start).
start_daemon() {
  "$build/qavix-daemon" >>"$work/daemon.log" 2>&1 &
  daemon_pid=$!
  local i
  for i in $(seq 300); do
    kill -0 "$daemon_pid" 2>/dev/null || return 1
    "$qavix" status >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}

# One client: its own names C{id}_0..5, one change or run at a time, each
# recorded in its journal as ACK (answered success), FAIL (no answer: the
# outcome is unknown) or NOP (answered refusal: nothing changed).
client() {
  local id=$1 journal=$work/journal-$1 seq=0 name name2 value value2 err
  while [ ! -e "$work/stop" ]; do
    if [ -e "$work/pause" ]; then
      touch "$work/paused-$id"
      while [ -e "$work/pause" ] && [ ! -e "$work/stop" ]; do sleep 0.02; done
      rm -f "$work/paused-$id"
      continue
    fi
    seq=$((seq + 1))
    name=C${id}_$((RANDOM % 6))
    value=v-$id-$seq-$RANDOM$RANDOM
    case $((RANDOM % 4)) in
      0)
        if printf '%s' "$value" | "$qavix" set "$name" >/dev/null 2>"$work/err-$id"; then
          echo "ACK set $name $value"
        else
          echo "FAIL set $name $value"
        fi ;;
      1)
        name2=C${id}_$(( (${name#*_} + 1 + RANDOM % 5) % 6 ))
        value2=w-$id-$seq-$RANDOM$RANDOM
        printf '%s=%s\nexport %s="%s"\n' "$name" "$value" "$name2" "$value2" >"$work/import-$id.env"
        if "$qavix" import "$work/import-$id.env" >/dev/null 2>"$work/err-$id"; then
          echo "ACK set $name $value"; echo "ACK set $name2 $value2"
        else
          echo "FAIL set $name $value"; echo "FAIL set $name2 $value2"
        fi ;;
      2)
        if "$qavix" rm "$name" >/dev/null 2>"$work/err-$id"; then
          echo "ACK rm $name -"
        elif grep -q "Secret not found" "$work/err-$id"; then
          echo "NOP rm $name -"
        else
          echo "FAIL rm $name -"
        fi ;;
      3)
        if "$qavix" run "printf %s \$env[$name] | wc -c" >/dev/null 2>&1; then echo "RUN ok"; else echo "RUN failed"; fi ;;
    esac >>"$journal"
  done
}

# With the clients paused: every name's state in the vault must be its last
# acknowledged one or the outcome of an unanswered change after it.
check=0
checks_ok=0
lost_total=0
verify() {
  local started_ms=$1 wait_ms=$2
  check=$((check + 1))
  touch "$work/pause"
  local i n
  for i in $(seq 1500); do
    n=$(find "$work" -maxdepth 1 -name 'paused-*' | wc -l)
    [ "$n" -ge "$clients" ] && break
    sleep 0.02
  done
  # name -> allowed states ("absent" or a value), from the journals.
  awk '
    $1 == "ACK" { allowed[$3] = ($2 == "set" ? $4 : "absent") }
    $1 == "FAIL" { allowed[$3] = allowed[$3] " " ($2 == "set" ? $4 : "absent") }
    END { for (k in allowed) print k, (allowed[k] ~ /^ / ? "absent" allowed[k] : allowed[k]) }
  ' "$work"/journal-* 2>/dev/null | sort >"$work/allowed"
  # The vault's names, and a digest of each value (the values themselves would be masked).
  "$qavix" list 2>/dev/null | sed -n 's/^  //p' | sort >"$work/present" || true
  local cmd="" name
  while read -r name; do
    cmd+="printf '%s ' $name; printf %s \"\$env[$name]\" | sha256sum | cut -c1-32; "
  done <"$work/present"
  : >"$work/digests"
  [ -z "$cmd" ] || "$qavix" run "$cmd" >"$work/digests" 2>/dev/null || true
  local lost=0 state states ok v d
  while read -r name states; do
    d=$(awk -v n="$name" '$1 == n { print $2 }' "$work/digests")
    ok=0
    for v in $states; do
      if [ "$v" = absent ]; then
        grep -qx "$name" "$work/present" || ok=1
      elif [ -n "$d" ] && [ "$(printf %s "$v" | sha256sum | cut -c1-32)" = "$d" ]; then
        ok=1
      fi
    done
    if [ "$ok" -eq 0 ]; then
      lost=$((lost + 1))
      echo "  lost: $name (allowed: $states; digest in vault: ${d:-absent})"
    fi
  done <"$work/allowed"
  lost_total=$((lost_total + lost))
  [ "$lost" -eq 0 ] && checks_ok=$((checks_ok + 1))
  echo "check $check: daemon up ${wait_ms} ms after the kill, $(wc -l <"$work/present") secrets, lost $lost"
  rm -f "$work/pause"
}

start_daemon || { echo "the daemon did not start"; cat "$work/daemon.log"; exit 1; }
for id in $(seq "$clients"); do
  client "$id" &
  client_pids+=($!)
done

kills=0
end=$(( $(date +%s) + seconds ))
while [ "$(date +%s)" -lt "$end" ]; do
  sleep "$((RANDOM % 3)).$((RANDOM % 10))"
  kill -9 "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  kills=$((kills + 1))
  killed_at=$(now_ms)
  sleep "0.$((RANDOM % 4))"
  if ! start_daemon; then
    check=$((check + 1))
    echo "check $check: the daemon did not start again"
    tail -5 "$work/daemon.log"
    break
  fi
  verify "$killed_at" $(( $(now_ms) - killed_at ))
done

touch "$work/stop"
for p in "${client_pids[@]}"; do wait "$p" 2>/dev/null || true; done
client_pids=()
kill "$daemon_pid" 2>/dev/null || true
wait "$daemon_pid" 2>/dev/null || true
daemon_pid=

acked=$(cat "$work"/journal-* | grep -c '^ACK' || true)
sets=$(cat "$work"/journal-* | grep -c '^ACK set' || true)
rms=$(cat "$work"/journal-* | grep -c '^ACK rm' || true)
unknown=$(cat "$work"/journal-* | grep -c '^FAIL' || true)
runs=$(cat "$work"/journal-* | grep -c '^RUN ok' || true)
echo "soak: ${seconds} s, $clients clients, $kills kill -9 restarts"
echo "acknowledged changes: $acked ($sets set or imported, $rms removed); unanswered (outcome unknown): $unknown; runs: $runs"
echo "vault checks passed: $checks_ok of $check"
echo "lost: $lost_total"
[ "$lost_total" -eq 0 ] && [ "$checks_ok" -eq "$check" ]
