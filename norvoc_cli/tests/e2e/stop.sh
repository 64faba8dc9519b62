#!/usr/bin/env bash
# A stop while passings flow, inside a private network namespace:
#   norvoc_sim amb -d 1 -n 1-N  ->  norvoc_amb with the RaceResult file, the log and a
#   WebSocket client; SIGTERM while the passings flow.
# The converter ends with exit code 0; the log has exactly the passings of the file; the
# client has every passing the file has from its first one on, each once and in order, and
# then "Disconnected". N stays below the channel's capacity (64,000), so the client, a live
# output, can never fall a whole channel behind and be cut.
#   stop.sh SIM AMB WS_TAIL WORKDIR [N]
# Exit code 77 means skipped (no namespace).
set -u
sim="$1" amb="$2" ws_tail="$3" work="$4" n="${5:-60000}"

# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"
e2e_in_netns "$0" "$@"

e2e_workdir "$work"
e2e_logs=(sim.log amb.err client.err)

# A passing every millisecond: a steady stream that the client, a live output reading at
# its own pace, keeps up with on any machine (a burst as fast as the simulator goes is
# burst.sh's).
"$sim" amb --skip_telemetry_upload -n "1-$n" -d 1 -y 2 2>sim.log &
pids+=("$!")
wait_for 10 grep -qs "Listening on: 5403" sim.log || fail "the simulator did not start listening"
NORVOC_LOG=${NORVOC_LOG:-info} "$amb" 127.0.0.1:5403 --skip_telemetry_upload -w 8088 --rr_file "$work/rr.txt" 2>amb.err &
amb_pid=$!
pids+=("$amb_pid")
wait_for 10 sh -c "ss -Hltn 'sport = :8088' | grep -q ." || fail "the WebSocket server did not open"
"$ws_tail" 127.0.0.1 8088 >client.txt 2>client.err &
client_pid=$!
pids+=("$client_pid")
# The stop comes while the passings flow, once the client has a good part of them.
wait_for 30 sh -c "[ \"\$(wc -l <client.txt)\" -ge 3000 ]" || fail "the client did not get the passings"
kill -TERM "$amb_pid"
wait "$amb_pid"
code=$?
pids=("${pids[@]/$amb_pid}")
[ "$code" = 0 ] || fail "norvoc_amb ended with exit code $code after SIGTERM"
wait_for 20 sh -c "! kill -0 $client_pid 2>/dev/null" || fail "the WebSocket client was not disconnected"

cut -d';' -f1 rr.txt >rr.n
[ -s rr.n ] || fail "the RaceResult file is empty"
seq "$(head -n1 rr.n)" "$(tail -n1 rr.n)" | cmp -s - rr.n || fail "the RaceResult file has gaps or repeats"
grep -o '>>> {.*' amb.err | numbers_in /dev/stdin >log.n
cmp -s rr.n log.n || fail "the log does not have exactly the passings of the RaceResult file"
numbers_in client.txt >client.n
[ -s client.n ] || fail "the client got no passing"
[ "$(tail -n1 client.txt)" = "Disconnected" ] ||
  fail "the client's last message is not \"Disconnected\": $(tail -n1 client.txt | cut -c1-80)"
awk -v first="$(head -n1 client.n)" '$1 >= first' rr.n | cmp -s - client.n ||
  fail "the client does not have every passing of the RaceResult file from its first one on"
if grep -E "Ending logging loop|not written|had not ended|fell behind" amb.err; then fail "an output lost passings"; fi

echo "stop: RaceResult file $(wc -l <rr.n), log $(wc -l <log.n), client $(wc -l <client.n) passings, the same, then \"Disconnected\""
echo "1 passed, 0 failed"
