#!/usr/bin/env bash
# The main job on one machine: a simulated AMB decoder (norvoc_sim) and the AMB converter
# (norvoc_amb) reading it over loopback, with the WebSocket output and a RaceResult file.
# Shows the passings as they flow: the converter's ">>> {json}" log lines, the JSON messages
# a WebSocket client receives and the lines appended to the RaceResult file.
# Ctrl-C stops everything.
#
# Usage: scripts/demo.sh                 (from anywhere)
#   DEMO_WS_PORT=8088  WebSocket port of the converter (default 8088)
#   DEMO_PASSINGS=1-3000  passing numbers to generate, DEMO_DELAY=500-1500 pause in ms
#   DEMO_SKIP_SETUP=1  don't run scripts/setup.sh (packages already there)
#   JOBS=2             parallel build jobs (default: all cores)
# It builds in build-demo/, its own folder, so it never reconfigures a build/ made by hand.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
ws_port="${DEMO_WS_PORT:-8088}"
passings="${DEMO_PASSINGS:-1-3000}"
delay="${DEMO_DELAY:-500-1500}"
sim_port=5403  # an AMB decoder's port; the simulator always listens there

if [ -z "${DEMO_SKIP_SETUP:-}" ]; then
  echo "== installing what is missing (scripts/setup.sh)"
  bash scripts/setup.sh
fi
jobs="${JOBS:-$(nproc)}"
build="$root/build-demo"
echo "== building in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target norvoc_sim norvoc_amb norvoc_ws_tail -j "$jobs"

port_busy() {  # true when something listens on the TCP port
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
for p in "$sim_port" "$ws_port"; do
  if port_busy "$p"; then
    echo "Port $p is already in use on this machine; stop what uses it (or set DEMO_WS_PORT)." >&2
    exit 1
  fi
done

run_dir="$build/demo"
mkdir -p "$run_dir"
rr_file="$run_dir/passings.rr.txt"
sim_log="$run_dir/norvoc_sim.log"
amb_log="$run_dir/norvoc_amb.log"
: >"$rr_file"

# Every background job gets a process group of its own (job control), so that stopping a
# pipeline stops all of its processes.
set -m
pgids=()
started() {  # records the process group of the job just started
  pgids+=("$(ps -o pgid= "$1" | tr -d ' ')")
}
pids=()
stopping=0
stop_all() {
  [ "$stopping" = 1 ] && return
  stopping=1
  trap - INT TERM EXIT
  echo
  echo "== stopping"
  local i
  for ((i = ${#pgids[@]} - 1; i >= 0; i--)); do
    kill -TERM -- "-${pgids[i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo "Logs and the RaceResult file are in $run_dir"
}
trap stop_all EXIT
trap 'stop_all; exit 130' INT TERM

echo "== starting the simulated AMB decoder on port $sim_port"
"$build"/sim/norvoc_sim amb --skip_telemetry_upload -n "$passings" -d "$delay" 2>"$sim_log" &
pids+=($!); started $!
for _ in $(seq 1 100); do
  grep -q "Listening on" "$sim_log" && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$sim_log" >&2; exit 1; }
  sleep 0.1
done

echo "== starting norvoc_amb: decoder 127.0.0.1:$sim_port, WebSocket port $ws_port, RaceResult file $rr_file"
"$build"/norvoc_cli/norvoc_amb 127.0.0.1:"$sim_port" --skip_telemetry_upload \
  -w "$ws_port" --rr_file "$rr_file" 2>"$amb_log" &
pids+=($!); started $!
sleep 1
if ! kill -0 "${pids[1]}" 2>/dev/null; then
  echo "norvoc_amb ended at start:" >&2
  cat "$amb_log" >&2
  exit 1
fi

echo "== passings (converter log, WebSocket client, RaceResult file); Ctrl-C stops"
tail -n +1 -F "$amb_log" 2>/dev/null | grep --line-buffered -E ">>> |ERROR|WARN" |
  sed -u 's/^/[norvoc_amb] /' &
pids+=($!); started $!
"$build"/sim/norvoc_ws_tail 127.0.0.1 "$ws_port" --retry-secs 15 2>/dev/null |
  sed -u 's/^/[websocket] /' &
pids+=($!); started $!
tail -n +1 -F "$rr_file" 2>/dev/null | sed -u 's/^/[rr file]   /' &
pids+=($!); started $!

# Runs until the simulator has sent its last passing, or until Ctrl-C.
wait "${pids[0]}" || true
sleep 2
