#!/usr/bin/env bash
# Lost answers from a database server, inside a private network namespace:
#   norvoc_sim amb (about 1000 passings/s) -> norvoc_amb with the RaceResult file and a store
#   on its private server (scripts/services/KIND.sh: mongo or redis).
# mongo: FerretDB stopped (SIGSTOP) for 25 s, more than twice the store's read time-out
#   (10 s), and resumed: the first request times out, its retry with the passings queued
#   meanwhile (a full batch) times out too, and both are carried out at the resumption
#   without their answers reaching the converter. Then FerretDB is killed (SIGKILL) and
#   started again on the same port with the same data.
# redis: the server stopped (SIGSTOP) for longer than the read time-out and resumed, then
#   20 s in which a relay between converter and server (lossy_relay.py) drops a third of the
#   blocks the server sends: the commands are carried out, their answers come short, garbled
#   or never. A subscriber of the channel PASSING, connected to the server itself, counts
#   what is published.
# Checked: every passing exactly once in the store within a minute of the last return and
# once in the RaceResult file; no passing reported refused or given up; (redis) every number
# published exactly once. Prints how long the store took to catch up after each return.
#   db_lost_answer.sh KIND SIM AMB DB_NUMBERS WORKDIR [N] [HANG_SECONDS]
# DELAY (environment) is the simulator's pause between passings in ms (default 1).
# Exit code 77 means skipped (no namespace, or the server can't be started here).
set -u
kind="$1" sim="$2" amb="$3" db_numbers="$4" work="$5" n="${6:-60000}" hang="${7:-25}"
root="$(cd "$(dirname "$0")/../../.." && pwd)"

# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"
e2e_in_netns "$0" "$@"

e2e_workdir "$work"
e2e_logs=(sim.log amb.log)
case "$kind" in
  redis | mongo) e2e_server "$kind" ;;
  *) fail "unknown server kind $kind" ;;
esac

since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
# The stored numbers, sorted (numerically), duplicates kept.
stored() { "$db_numbers" "$url" 2>>db_numbers.err | sort -n; }
# True as soon as CMD succeeds, tried until SECONDS of wall time have passed (reading a
# large store takes a while, so the tries are not counted).
within() {
  local deadline
  deadline=$(awk -v t="$(now)" -v s="$1" 'BEGIN { printf "%.3f", t + s }')
  shift
  while :; do
    "$@" && return 0
    awk -v t="$(now)" -v d="$deadline" 'BEGIN { exit !(t >= d) }' && return 1
    sleep 1  # each try reads the whole store
  done
}
# Every passing of the RaceResult file up to its line $1 is in the store.
caught_up() { [ "$(stored | sort -un | in_range "$from" "$(sed -n "${1}p" rr.txt | cut -d';' -f1)" | wc -l)" -ge "$1" ]; }
# Waits until the store holds what the file held at the return; prints how long that took.
catch_up_after() {
  local back="$1" mark
  mark=$(lines rr.txt)
  within 60 caught_up "$mark" || fail "the store did not catch up within 60 s of the server's return"
  echo "caught up $(since "$back") s after the return ($mark passings in the file then)"
}

converter_url="$url"
if [ "$kind" = redis ]; then
  command -v python3 >/dev/null || { echo "SKIPPED: python3 (for the relay) is missing"; exit 77; }
  port="$(cat "$NORVOC_TEST_RUN_DIR/redis/port")"
  REDISCLI_AUTH="$(cat "$NORVOC_TEST_RUN_DIR/redis/password")" \
    redis-cli -h 127.0.0.1 -p "$port" --csv SUBSCRIBE PASSING >heard.csv 2>sub.log &
  pids+=($!)
  wait_for 10 grep -qs '"subscribe"' heard.csv || fail "the subscriber did not subscribe"
  relay_port=$((port + 1))
  python3 "$root/norvoc_cli/tests/e2e/lossy_relay.py" "$relay_port" "$port" "$work/loss" >relay.log 2>&1 &
  pids+=($!)
  wait_for 10 grep -qs listening relay.log || fail "the relay did not start"
  converter_url="${url/:$port\//:$relay_port/}"
fi

"$sim" amb --skip_telemetry_upload -n "1-$n" -d "${DELAY:-1}" -y 2 2>sim.log &
sim_pid=$!
pids+=("$sim_pid")
wait_for 10 grep -qs "Listening on: 5403" sim.log || fail "the simulator did not start listening"
"$amb" 127.0.0.1:5403 --skip_telemetry_upload -q --rr_file "$work/rr.txt" -b "$converter_url" 2>amb.log &
amb_pid=$!
pids+=("$amb_pid")
wait_for 30 file_has rr.txt 2000 || fail "no passings reach the file"
from="$(head -n1 rr.txt | cut -d';' -f1)"

# 1. Stopped for longer than the read time-out.
kill -STOP "$server_pid"
sleep "$hang"
kill -CONT "$server_pid"
echo "$kind stopped for $hang s"
catch_up_after "$(now)"

# The store catches up with the decoder before the next fault, so that the next figure is
# that fault's own.
caught_up_live() { caught_up "$(lines rr.txt)"; }
within 90 caught_up_live || fail "the store did not catch up with the decoder after the first fault"

# 2. mongo: killed and started again; redis: answers lost for 20 s.
if [ "$kind" = mongo ]; then
  restart_mongo >>server.log 2>&1 || fail "FerretDB did not come back after the kill"
  server_pid="$(cat "$NORVOC_TEST_RUN_DIR/mongo/pid")"
  back=$(now)
  echo "mongo killed and started again"
  catch_up_after "$back"
else
  echo 0.33 >"$work/loss"
  sleep 20
  rm -f "$work/loss"
  back=$(now)
  echo "redis: a third of what the server sent lost for 20 s"
  catch_up_after "$back"
fi

wait "$sim_pid" || fail "the simulator ended with an error"
all_stored() { [ "$(stored | in_range "$from" "$n" | sort -un | wc -l)" -ge $((n - from + 1)) ]; }
within 60 all_stored ||
  fail "not every passing reached the store: $(stored | in_range "$from" "$n" | sort -un | wc -l) of $((n - from + 1))"
stored | in_range "$from" "$n" >stored.n
seq "$from" "$n" | cmp -s - stored.n || fail "the store does not hold passings $from..$n exactly once ($(wc -l <stored.n) rows)"
seq "$from" "$n" | cmp -s - <(cut -d';' -f1 rr.txt) || fail "the RaceResult file does not hold $from..$n once each"
e2e_ctrl_c "$amb_pid" || fail "the converter ended with exit code $? after the faults"
grep -q "giving it up" amb.log && fail "passings were given up: $(grep -c 'giving it up' amb.log)"
grep -q "refused passing" amb.log && fail "passings were reported refused: $(grep -c 'refused passing' amb.log)"
if [ "$kind" = redis ]; then
  wait_for 10 grep -qs "\"$n\"\$" heard.csv || fail "the subscriber did not hear the last passing"
  sed -n 's/^"message","PASSING","\([0-9]*\)"$/\1/p' heard.csv | sort -n | in_range "$from" "$n" >heard.n
  twice="$(uniq -d heard.n | wc -l)"
  [ "$twice" = 0 ] || fail "$twice passings published more than once, e.g. $(uniq -d heard.n | head -5 | tr '\n' ' ')"
  seq "$from" "$n" | cmp -s - heard.n || fail "the subscriber did not hear $from..$n ($(wc -l <heard.n) messages)"
  echo "the subscriber heard $from..$n once each"
fi
echo "passings $from..$n, each once in the store and the file"
echo "1 passed"
