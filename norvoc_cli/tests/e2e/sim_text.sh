#!/usr/bin/env bash
# The simulator against the RaceResult (TCP) or the Vostok converter, inside a private network
# namespace of its own (so the fixed decoder ports never collide with anything else):
#
#   sim_text.sh rr     SIM NORVOC_RR     WS_TAIL WORKDIR
#   sim_text.sh vostok SIM NORVOC_VOSTOK WS_TAIL WORKDIR
#
# Every passing the simulator generates after the converter connected reaches a WebSocket
# client, the RaceResult file and the converter's log exactly once, in order, with the
# simulator's data. The simulated RaceResult decoder sends 1 as every passing number and the
# generated number as the bib (tran_code); its time comes back in the converter's local offset.
# Exit code 77 means skipped: no namespace can be made here.
#
# Windows programs: NORVOC_RUNNER names the Wine loader that runs them (the Windows test run is
# inside a private network namespace already); the stop request is Ctrl-C, which Wine turns
# SIGINT into.
set -u
mode="$1" sim="$2" conv="$3" ws_tail="$4" work="$5"
read -r -a runner <<<"${NORVOC_RUNNER:-}"
n=300

# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"
e2e_in_netns "$0" "$@"
# One local offset for both programs, without daylight saving: +05:30. (Windows programs keep
# the zone of their Wine prefix: the Windows C runtime reads no IANA zone name from TZ.)
[ "${#runner[@]}" = 0 ] && export TZ=Asia/Kolkata

case "$mode" in
  rr) port=3601 ;;
  vostok) port=8899 ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac

e2e_workdir "$work"
e2e_logs=(sim.log conv.log ws.err)
# "number time" of JSON lines: the passing's number (the bib for RaceResult) and its
# rtc_time (the first 23 characters of the simulator's time for RaceResult).
# Other messages (the WebSocket output's "Disconnected" at the end) are left out.
key_of() {
  if [ "$mode" = rr ]; then
    grep '^{"msg":"PASSING"' "$1" | sed -E 's/.*"rtc_time":"([^"]*)".*"tran_code":"([0-9]+)".*/\2 \1/'
  else
    grep '^{"msg":"PASSING"' "$1" |
      sed -E 's/.*"passing_number":([0-9]+),"transponder":([0-9]+),"rtc_time":"([^"]*)".*/\1 \2 \3/'
  fi
}

"${runner[@]}" "$sim" "$mode" --skip_telemetry_upload -v -n "1-$n" -d 5-15 -y 1 2>sim.log &
sim_pid=$!
pids+=("$sim_pid")
wait_for 10 grep -qs "Listening on: $port" sim.log || fail "the simulator did not start listening"
"${runner[@]}" "$conv" 127.0.0.1 --skip_telemetry_upload -v -w 8088 --rr_file "$work/rr.txt" 2>conv.log &
conv_pid=$!
pids+=("$conv_pid")
"${runner[@]}" "$ws_tail" 127.0.0.1 8088 --retry-secs 10 >ws.txt 2>ws.err &
pids+=("$!")
wait "$sim_pid"
sim_code=$?
[ "$sim_code" = 0 ] || fail "the simulator ended with exit code $sim_code"
if [ "$mode" = rr ]; then last="\"tran_code\":\"$n\""; else last="\"passing_number\":$n,"; fi
wait_for 20 grep -q "$last" ws.txt || fail "passing $n never reached the WebSocket client"
wait_for 10 grep -q "$last" conv.log || fail "passing $n never reached the log"
kill -0 "$conv_pid" 2>/dev/null || fail "the converter ended when the simulator went away"
e2e_ctrl_c "$conv_pid"
conv_code=$?
[ "$conv_code" = 0 ] || fail "the converter ended with exit code $conv_code after Ctrl-C (137: still running after 20 s)"
cleanup
pids=()

# What the simulator generated: passing numbers 1..n, in order.
grep -o '>>> {"msg":"PASSING".*' sim.log | sed 's/^>>> //' >generated.txt
[ "$(wc -l <generated.txt)" = "$n" ] || fail "the simulator logged $(wc -l <generated.txt) passings, not $n"
if [ "$mode" = rr ]; then
  # number, then the time the simulator put on the wire (to the millisecond) in its offset
  offset="$(grep -m1 -oE '"rtc_time":"[^"]*(Z|[+-][0-9]{2}:[0-9]{2})"' generated.txt | grep -oE '(Z|[+-][0-9]{2}:[0-9]{2})"$' | tr -d '"')"
  [ -n "$offset" ] || fail "no offset in the simulator's times"
  [ "$offset" = "+00:00" ] && offset=Z  # the converter writes UTC as Z
  sed -E "s/.*\"passing_number\":([0-9]+),.*\"rtc_time\":\"([^\"]{23})[^\"]*\".*/\\1 \\2$offset/" generated.txt >generated.key
else
  # number and transponder (the simulator does not log the elapsed time it sends; the time
  # texts are checked for their form below)
  sed -E 's/.*"passing_number":([0-9]+),"transponder":([0-9]+).*/\1 \2/' generated.txt >generated.key
fi
cut -d' ' -f1 generated.key | cmp -s - <(seq 1 "$n") || fail "the generated numbers are not 1..$n in order"

# The WebSocket client: a run F..n with nothing missing, doubled or out of order, each with the
# simulator's data.
key_of ws.txt >ws.key
first="$(head -n1 ws.key | cut -d' ' -f1)"
[ -n "$first" ] || fail "the WebSocket client received nothing"
cut -d' ' -f1 ws.key | cmp -s - <(seq "$first" "$n") || fail "WebSocket passings are not $first..$n exactly once in order"
[ "$first" -le $((n / 2)) ] || fail "the WebSocket client only started at passing $first"
if [ "$mode" = rr ]; then
  grep -F -x -f ws.key generated.key | wc -l | grep -qx "$(wc -l <ws.key)" ||
    fail "WebSocket passings differ from the generated ones (bib/time)"
  ! grep '^{"msg":"PASSING"' ws.txt | grep -v '"passing_number":1,' | grep -q . ||
    fail "the simulated RaceResult decoder's passing number is always 1"
else
  cut -d' ' -f1,2 ws.key | grep -F -x -f - generated.key | wc -l | grep -qx "$(wc -l <ws.key)" ||
    fail "WebSocket passings differ from the generated ones (number/transponder)"
  cut -d' ' -f3 ws.key | grep -qvE '^[0-9]+\.[0-9]{3}$' && fail "a Vostok time text is not the elapsed seconds"
fi

# The log: every passing the converter received, once, in order, up to n; the WebSocket
# client's passings are the tail of it.
grep -o '>>> {"msg":"PASSING".*' conv.log | sed 's/^>>> //' >logged.txt
key_of logged.txt >logged.key
log_first="$(head -n1 logged.key | cut -d' ' -f1)"
cut -d' ' -f1 logged.key | cmp -s - <(seq "$log_first" "$n") || fail "logged passings are not $log_first..$n exactly once in order"
[ "$log_first" -le "$first" ] || fail "the log misses passings the WebSocket client got"
tail -n "$(wc -l <ws.key)" logged.key | cmp -s - ws.key || fail "the WebSocket passings differ from the logged ones"

# The RaceResult file: one line per logged passing, in the same order.
[ "$(wc -l <rr.txt)" = "$(wc -l <logged.key)" ] || fail "the RaceResult file has $(wc -l <rr.txt) lines, the log $(wc -l <logged.key) passings"
if [ "$mode" = rr ]; then
  # passing number 1 and the time of each logged passing, in order
  awk -F';' '{ print $1 " " $3 "T" $4 }' rr.txt >rr.key
  sed -E 's/^[0-9]+ (.{23}).*/1 \1/' logged.key | cmp -s - rr.key || fail "the RaceResult file differs from the log (number/time)"
else
  cut -d';' -f1,2 rr.txt | tr ';' ' ' | cmp -s - <(cut -d' ' -f1,2 logged.key) ||
    fail "the RaceResult file differs from the log (number/transponder)"
fi
grep -q "Accepted 127.0.0.1:" sim.log || fail "the simulator never logged the converter's connection"
echo "$mode: $(wc -l <ws.key) passings ($first..$n) reached the WebSocket client, $(wc -l <rr.txt) the RaceResult file"
echo "1 passed, 0 failed"
exit 0
