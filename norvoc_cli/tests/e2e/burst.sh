#!/usr/bin/env bash
# A burst with nothing lost, inside a private network namespace:
#   norvoc_sim amb -d 0 -n 1-N  ->  norvoc_amb with the RaceResult file, a Redis store, a
#   WebSocket client that reads as fast as it can and one that stops reading.
# From the first passing each output saw to the last: every passing exactly once, in order,
# in the RaceResult file, in Redis (hash and published messages) and at the fast client; the
# stalled client is closed alone with a warning naming it; a client that connects afterwards
# still gets passings; SIGTERM then stops the converter with exit code 0.
#   burst.sh SIM AMB WS_TAIL WORKDIR [N]
# Exit code 77 means skipped (no namespace or no redis-server here).
# N is large enough that the stalled client, which subscribes while the burst is already under
# way, still falls a whole channel (64,000 passings) behind after its socket buffers are full
# (with 200,000 it sometimes did not, on a fast run).
set -u
sim="$1" amb="$2" ws_tail="$3" work="$4" n="${5:-400000}"

# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"
e2e_in_netns "$0" "$@"
command -v redis-server >/dev/null || { echo "SKIPPED: no redis-server"; exit 77; }

e2e_workdir "$work"
e2e_after_cleanup='[ -f redis.pid ] && kill "$(cat redis.pid)" 2>/dev/null'
e2e_logs=(sim.log amb.log fast.err late.err redis.out)
exactly_once_to() {  # file-of-numbers last: a run first..last, each once, in order
  local first
  first="$(head -n1 "$1")"
  [ -n "$first" ] && seq "$first" "$2" | cmp -s - "$1"
}

# Redis on this namespace's loopback, with a password, nothing saved.
password="pw$RANDOM$RANDOM"
redis-server --port 6390 --bind 127.0.0.1 --requirepass "$password" --save '' --appendonly no \
  --daemonize yes --pidfile "$work/redis.pid" --logfile "$work/redis.out" --dir "$work" ||
  fail "redis-server did not start"
rcli() { REDISCLI_AUTH="$password" redis-cli -p 6390 "$@"; }
wait_for 10 sh -c "REDISCLI_AUTH='$password' redis-cli -p 6390 ping | grep -q PONG" || fail "redis is not answering"
rcli --raw subscribe PASSING >published.txt 2>/dev/null &
pids+=("$!")

"$sim" amb --skip_telemetry_upload -n "1-$n" -d 0 -y 2 2>sim.log &
sim_pid=$!
pids+=("$sim_pid")
wait_for 10 grep -q "Listening on: 5403" sim.log || fail "the simulator did not start listening"

"$amb" 127.0.0.1:5403 --skip_telemetry_upload -q -w 8088 --rr_file "$work/rr.txt" \
  -b "redis://:$password@127.0.0.1:6390" 2>amb.log &
amb_pid=$!
pids+=("$amb_pid")
wait_for 10 sh -c "ss -Hltn 'sport = :8088' | grep -q ." || fail "the WebSocket server did not open"

# The stalled client: a WebSocket handshake, then it never reads again.
exec 4<>/dev/tcp/127.0.0.1/8088
printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n' >&4
"$ws_tail" 127.0.0.1 8088 --until "\"passing_number\":$n," --timeout-secs 30 >fast.txt 2>fast.err &
fast_pid=$!
pids+=("$fast_pid")

wait "$sim_pid" || fail "the simulator ended with an error"
wait_for 60 grep -q "^$n;" rr.txt || fail "passing $n never reached the RaceResult file"
# The fast client reads as fast as it can, but it is a live output: on a loaded machine it
# may still fall a whole channel behind the durable outputs, and is then closed alone. What
# it got must be gap-free either way; all of it up to the last passing when it was not cut.
fast_port=""
wait_for 10 grep -q "from port" fast.err && fast_port="$(sed -n 's/.*from port \([0-9]*\).*/\1/p' fast.err)"
# The simulator's burst runs on its own clock, from its start: on a loaded machine the fast
# client may connect only after the last passing went out, and then waits in vain (it gives
# up after 30 s without a message, exit code 3). A client that got passings must have got them
# all, or have been closed with a warning.
fast_cut=""
fast_late=""
wait "$fast_pid"
case $? in
  0) ;;
  3) fast_late=yes ;;
  *) fast_cut=yes ;;
esac
wait_for 30 sh -c "[ \"\$(REDISCLI_AUTH='$password' redis-cli -p 6390 hexists PASSING $n)\" = 1 ]" ||
  fail "passing $n never reached Redis"
grep -q "Websocket client 127.0.0.1:.* fell behind" amb.log || fail "the stalled client was not closed with a warning naming it"
exec 4<&-

# A client that connects now still gets passings: a second decoder run after the
# converter's reconnect.
timeout 60 "$ws_tail" 127.0.0.1 8088 --count 5 >late.txt 2>late.err &
late_pid=$!
sleep 0.5
"$sim" amb --skip_telemetry_upload -n "$((n + 1))-$((n + 100))" -d 50 -y 1 2>sim2.log &
sim2_pid=$!
pids+=("$sim2_pid")
wait "$late_pid" || fail "the late WebSocket client got nothing"
[ "$(numbers_in late.txt | head -n1)" -gt "$n" ] || fail "the late client got unexpected passings"

kill -TERM "$amb_pid"
wait "$amb_pid"
code=$?
pids=("${pids[@]/$amb_pid}")
[ "$code" = 0 ] || fail "norvoc_amb ended with exit code $code after SIGTERM"
sleep 0.3

cut -d';' -f1 rr.txt | awk -v n="$n" '$1 <= n' >rr.n
exactly_once_to rr.n "$n" || fail "RaceResult numbers are not a run up to $n exactly once in order"
numbers_in fast.txt >fast.n
fast_closed=""
grep -q "Websocket client 127.0.0.1:$fast_port fell behind" amb.log && fast_closed=yes
if [ -n "$fast_late" ] && [ -z "$fast_closed" ]; then
  [ ! -s fast.n ] || fail "the fast client stopped at passing $(tail -n1 fast.n) of $n without being closed"
  echo "note: the fast client connected after the burst on this machine and got none of it"
elif [ -n "$fast_cut" ] || [ -n "$fast_closed" ]; then
  [ -n "$fast_closed" ] || fail "the fast client ended with an error"
  last="$(tail -n1 fast.n)"
  exactly_once_to fast.n "$last" || fail "the fast client's numbers have gaps or repeats before it was cut"
  echo "note: the fast client fell behind on this machine and was closed alone after passing $last"
else
  exactly_once_to fast.n "$n" || fail "the fast client's numbers are not a run up to $n exactly once in order"
fi
# redis-cli --raw prints each message as three lines: "message", the channel, the payload.
awk -v n="$n" 'prev2 == "message" && prev1 == "PASSING" && $1 <= n { print $1 } { prev2 = prev1; prev1 = $0 }' \
  published.txt >published.n
exactly_once_to published.n "$n" || fail "Redis published numbers are not a run up to $n exactly once in order"
stored=$(rcli hlen PASSING)
[ "$stored" -ge "$(wc -l <published.n)" ] || fail "Redis holds $stored passings, fewer than it published"
# A WebSocket client that fell behind is closed alone (allowed above); any other lag is a loss.
if grep -E "lagged|Ending logging loop|not stored|giving it up" amb.log | grep -v "Websocket client .* fell behind"; then
  fail "an output lost passings"
fi
wait "$sim2_pid"

# A converter whose standard error is a closed pipe keeps working: its log records are
# lost, its RaceResult file is not.
"$sim" amb --skip_telemetry_upload -n 1-10 -d 20 -y 2 2>sim3.log &
pids+=("$!")
wait_for 10 grep -q "Listening on: 5403" sim3.log || fail "the third simulator did not start listening"
( { "$amb" 127.0.0.1:5403 --skip_telemetry_upload -v --rr_file "$work/rr-closed.txt" 2>&1 >/dev/null
    echo "exit $?" >closed.code; } | true ) &
wait_for 20 grep -qs "^10;" rr-closed.txt || fail "with a closed standard error the RaceResult file stopped at $(wc -l <rr-closed.txt 2>/dev/null) lines"
[ ! -f closed.code ] || fail "the converter with a closed standard error ended: $(cat closed.code)"
pkill -TERM -f "$work/rr-closed.txt"

echo "burst: RaceResult $(wc -l <rr.n), Redis $(wc -l <published.n), fast client $(wc -l <fast.n) passings up to $n, each once in order"
echo "1 passed, 0 failed"
