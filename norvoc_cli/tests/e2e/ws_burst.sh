#!/usr/bin/env bash
# WebSocket clients in full-speed bursts, inside a private network namespace:
#   norvoc_sim amb -d 0  ->  norvoc_amb -w  ->  norvoc_ws_tail clients that read at once.
# One client: every passing of the burst from its first to the last, in order, and it is not
# closed. Ten clients: each gets every passing from its first to the last, or is closed with
# the warning naming it (then what it got is gap-free); none is left connected and unserved.
#   ws_burst.sh SIM AMB WS_TAIL WORKDIR [N]
# Exit code 77 means skipped (no namespace here).
# The clients connect while the converter's decoder sends nothing (a simulator whose two
# passings are ten minutes off), so that they are subscribed before the burst, which comes from
# a second simulator the converter reconnects to. The burst's first passings may be made
# before the converter is connected and are then lost at the simulator, never later ones.
set -u
sim="$1" amb="$2" ws_tail="$3" work="$4" n="${5:-300000}"

# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"
e2e_in_netns "$0" "$@"

e2e_workdir "$work"
e2e_logs=(amb.log idle.log burst1.log burst2.log one.err one.txt c1.err c1.txt)

# A client's summary (norvoc_ws_tail --quiet --check-order): "numbers N first F last L breaks B".
# True when it had passings, every one following the one before, up to `last` (any when empty).
run_to() {  # run_to FILE [LAST]
  local numbers last breaks
  read -r numbers last breaks < <(sed -n 's/^numbers \([0-9]*\) first [0-9]* last \([0-9]*\) breaks \([0-9]*\)$/\1 \2 \3/p' "$1")
  [ -n "$numbers" ] && [ "$numbers" -gt 0 ] && [ "$breaks" = 0 ] && { [ -z "${2:-}" ] || [ "$last" = "$2" ]; }
}
got_none() { grep -q "^numbers 0 " "$1"; }
start_idle_decoder() {
  "$sim" amb --skip_telemetry_upload -n 900000000-900000001 -d 600000 -y 600 2>idle.log &
  idle_pid=$!
  pids+=("$idle_pid")
  wait_for 10 grep -q "Listening on: 5403" idle.log || fail "the idle simulator did not start listening"
}
# The burst from a second simulator, once the idle one is gone. The simulator makes its
# passings from the moment it listens, whoever is connected, and the converter reconnects
# only a second later: so it is stopped as soon as it listens, and goes on once the converter
# is connected (the connection waits in the listen queue meanwhile).
burst() {  # burst LOG FROM TO
  kill -TERM "$idle_pid"
  wait "$idle_pid" 2>/dev/null
  "$sim" amb --skip_telemetry_upload -n "$2-$3" -d 0 -y 3 2>"$1" &
  burst_pid=$!
  pids+=("$burst_pid")
  local i
  for ((i = 0; i < 100000; i++)); do grep -q "Listening on: 5403" "$1" && break; done
  kill -STOP "$burst_pid"
  wait_for 10 sh -c "ss -Htn state established 'dport = :5403' | grep -q ." ||
    { kill -CONT "$burst_pid"; fail "the converter did not reconnect"; }
  kill -CONT "$burst_pid"
}
connected() { grep -q "from port" "$1"; }

start_idle_decoder
"$amb" 127.0.0.1:5403 --skip_telemetry_upload -q -w 8088 2>amb.log &
amb_pid=$!
pids+=("$amb_pid")
wait_for 10 sh -c "ss -Hltn 'sport = :8088' | grep -q ." || fail "the WebSocket server did not open"

# One client.
"$ws_tail" 127.0.0.1 8088 --quiet --check-order --until "\"passing_number\":$n," --timeout-secs 30 >one.txt 2>one.err &
one_pid=$!
pids+=("$one_pid")
wait_for 10 connected one.err || fail "the client did not connect"
sleep 0.5  # its handshake done at the server too
burst burst1.log 1 "$n"
wait "$one_pid" || fail "the client ended with exit code $? (it should have had passing $n)"
one_port="$(sed -n 's/.*from port \([0-9]*\).*/\1/p' one.err)"
! grep -q "Websocket client 127.0.0.1:$one_port fell behind" amb.log || fail "the one client was closed as fallen behind"
run_to one.txt "$n" || fail "the client's passings are not every one from its first to $n, in order: $(cat one.txt)"
echo "one client: $(sed -n 's/^numbers \([0-9]*\) .*/\1/p' one.txt) passings up to $n, in order; $(grep -o 'rate [0-9]*' one.txt)"

# Ten clients.
kill -TERM "$burst_pid"
wait "$burst_pid" 2>/dev/null
start_idle_decoder
last=$((2 * n))
tails=()
for i in $(seq 10); do
  "$ws_tail" 127.0.0.1 8088 --quiet --check-order --until "\"passing_number\":$last," --timeout-secs 30 \
    >"c$i.txt" 2>"c$i.err" &
  tails+=("$!")
  pids+=("$!")
done
for i in $(seq 10); do wait_for 10 connected "c$i.err" || fail "client $i did not connect"; done
sleep 0.5
burst burst2.log $((n + 1)) "$last"
for t in "${tails[@]}"; do wait "$t"; done
served=0
closed=0
for i in $(seq 10); do
  port="$(sed -n 's/.*from port \([0-9]*\).*/\1/p' "c$i.err")"
  if grep -q "Websocket client 127.0.0.1:$port fell behind" amb.log; then
    closed=$((closed + 1))
    got_none "c$i.txt" && continue  # closed before its first passing: with the warning, not silent
    run_to "c$i.txt" || fail "client $i has gaps or repeats before it was closed: $(cat "c$i.txt")"
  else
    ! got_none "c$i.txt" || fail "client $i got nothing and was not closed"
    run_to "c$i.txt" "$last" ||
      fail "client $i was not closed, yet did not get every passing from its first to $last in order: $(cat "c$i.txt")"
    served=$((served + 1))
  fi
done
echo "ten clients: $served got every passing to $last, $closed closed with the warning"

kill -TERM "$amb_pid"
wait "$amb_pid"
code=$?
pids=("${pids[@]/$amb_pid}")
[ "$code" = 0 ] || fail "norvoc_amb ended with exit code $code after SIGTERM"
echo "1 passed, 0 failed"
