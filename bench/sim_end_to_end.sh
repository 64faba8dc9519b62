#!/usr/bin/env bash
# End-to-end throughput, run by hand: norvoc_sim amb with no pause between passings ->
# norvoc_amb -> one WebSocket client (and the RaceResult file). Reports passings per second
# and checks that nothing was lost or doubled from the first passing each output saw.
# Runs inside a private network namespace (root) so the fixed ports can't collide.
#   bench/sim_end_to_end.sh [BUILD_DIR] [PASSINGS] [DELAY]  (defaults: build 300000 0)
# DELAY is the simulator's pause between passings in ms ("0": none; "1": at most ~1000/s).
# KEEP=1 keeps the logs and outputs of the run.
set -u
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
n="${2:-300000}"
delay="${3:-0}"
if [ -z "${NORVOC_BENCH_IN_NETNS:-}" ]; then
  exec unshare -n env NORVOC_BENCH_IN_NETNS=1 bash "$0" "$build" "$n" "$delay"
fi
ip link set lo up
work="$(mktemp -d)"
cd "$work" || exit 1
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT

"$build/sim/norvoc_sim" amb --skip_telemetry_upload -n "1-$n" -d "$delay" -y 3 2>sim.log &
sim_pid=$!; pids+=("$sim_pid")
until grep -q "Listening on" sim.log; do sleep 0.05; done
# The WebSocket client first retries until the converter's server is up.
"$build/sim/norvoc_ws_tail" 127.0.0.1 8088 --retry-secs 10 --until "\"passing_number\":$n," \
  >ws.txt 2>ws.err &
ws_pid=$!; pids+=("$ws_pid")
start=$(date +%s.%N)
"$build/norvoc_cli/norvoc_amb" 127.0.0.1:5403 --skip_telemetry_upload -q -w 8088 \
  --rr_file "$work/rr.txt" 2>amb.log &
pids+=("$!")
wait "$sim_pid"
for _ in $(seq 1 100); do
  [ "$(tail -n1 rr.txt 2>/dev/null | cut -d';' -f1)" = "$n" ] && break
  sleep 0.1
done
end=$(date +%s.%N)
for _ in $(seq 1 100); do kill -0 "$ws_pid" 2>/dev/null || break; sleep 0.1; done

cut -d';' -f1 rr.txt >rr.n
rr_first=$(head -n1 rr.n)
rr_count=$(wc -l <rr.n)
if seq "$rr_first" "$n" | cmp -s - rr.n; then rr_ok=complete; else rr_ok="GAPS OR DUPLICATES"; fi
awk -v c="$rr_count" -v f="$rr_first" -v n="$n" -v ok="$rr_ok" -v s="$start" -v e="$end" 'BEGIN {
  printf "RaceResult file: %d passings (%d..%d, %s) in %.2f s including the converter start: %.0f passings/s\n",
         c, f, n, ok, e - s, c / (e - s) }'

grep -o '"passing_number":[0-9]*' ws.txt | cut -d: -f2 >ws.n
ws_count=$(wc -l <ws.n)
if [ "$ws_count" -gt 0 ]; then
  ws_first=$(head -n1 ws.n)
  if seq "$ws_first" "$n" | cmp -s - ws.n; then ws_ok=complete; else ws_ok="GAPS OR DUPLICATES"; fi
  echo "WebSocket client: $ws_count passings ($ws_first..$n, $ws_ok): $(grep '^messages' ws.err)"
else
  echo "WebSocket client: nothing received ($(tail -n1 ws.err))"
fi
