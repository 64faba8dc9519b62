#!/usr/bin/env bash
# The ProChip converter end to end, inside a private network namespace of its own (so the
# fixed ports never collide with anything else):
#
#   prochip.sh PROCHIP SCRIPT WS_TAIL WORKDIR
#
# Two scripted ProChip decoders (norvoc_prochip_script) connect to norvoc_prochip at once and
# send their passings whole, cut across writes and several to a write; each must get exactly
# its own acknowledgements, and every passing must reach a WebSocket client and the
# converter's log exactly once, in each decoder's order. Then a second converter on the same
# port must end at once with exit code 1 and the bind error.
# Exit code 77 means skipped: no namespace can be made here.
#
# Windows programs: NORVOC_RUNNER names the Wine loader that runs them (the Windows test run is
# inside a private network namespace already).
set -u
prochip="$1" script="$2" ws_tail="$3" work="$4"
read -r -a runner <<<"${NORVOC_RUNNER:-}"
n=300

# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"
e2e_in_netns "$0" "$@"

e2e_workdir "$work"
e2e_logs=(prochip.log ws.err A.err B.err second.log)
numbers_of() {  # file decoder: the passing numbers of that decoder's JSON lines, in order
  grep -F "\"decoder_id\":\"$2\"" "$1" | grep -o '"passing_number":[0-9]*' | cut -d: -f2
}

"${runner[@]}" "$prochip" 127.0.0.1 --skip_telemetry_upload -v -w 8088 2>prochip.log &
pids+=("$!")
wait_for 10 grep -q "Listening on: 127.0.0.1:3097" prochip.log || fail "norvoc_prochip did not start listening"
"${runner[@]}" "$ws_tail" 127.0.0.1 8088 --count $((2 * n)) --timeout-secs 30 >ws.txt 2>ws.err &
ws_pid=$!
pids+=("$ws_pid")
wait_for 10 grep -q "connected to ws://" ws.err || fail "the WebSocket client did not connect"

"${runner[@]}" "$script" 127.0.0.1 3097 A "$n" 2>A.err &
a_pid=$!
"${runner[@]}" "$script" 127.0.0.1 3097 B "$n" 2>B.err &
b_pid=$!
wait "$a_pid" || fail "decoder A: $(cat A.err)"
wait "$b_pid" || fail "decoder B: $(cat B.err)"
wait "$ws_pid" || fail "the WebSocket client did not get all $((2 * n)) passings"

[ "$(wc -l <ws.txt)" = $((2 * n)) ] || fail "the WebSocket client got $(wc -l <ws.txt) messages, not $((2 * n))"
grep -o '>>> {"msg":"Passing".*' prochip.log | sed 's/^>>> //' >logged.txt
for d in A B; do
  numbers_of ws.txt "$d" | cmp -s - <(seq 1 "$n") || fail "WebSocket passings of $d are not 1..$n exactly once in order"
  numbers_of logged.txt "$d" | cmp -s - <(seq 1 "$n") || fail "logged passings of $d are not 1..$n exactly once in order"
done
# Each passing carries its own decoder's code and time.
sed -E 's/.*"decoder_id":"([AB])","passing_number":([0-9]+),"rtc_time":"2023-01-15T10:[0-9:.]+\+00:00".*"tran_code":"([AB][0-9]+)".*/\1\2 \3/' ws.txt |
  awk '$1 != $2 { bad = 1 } END { exit bad }' || fail "a WebSocket passing carries another decoder's code or a bad time"

# A second converter on the same port ends at once with the bind error.
"${runner[@]}" "$prochip" 127.0.0.1 --skip_telemetry_upload 2>second.log
code=$?
[ "$code" = 1 ] || fail "a second converter on the port ended with exit code $code, not 1"
# (Wine words Windows' error its own way: there the code is what counts.)
bind_error='Error: "Address already in use (os error 98)'
[ "${#runner[@]}" = 0 ] || bind_error='(os error 10048)'
grep -qF "$bind_error" second.log || fail "the second converter did not report the bind error"
grep -q "Listening on" second.log && fail "the second converter claims to listen"

echo "prochip: $((2 * n)) passings from two decoders, each acknowledged and delivered once in order"
echo "1 passed, 0 failed"
exit 0
