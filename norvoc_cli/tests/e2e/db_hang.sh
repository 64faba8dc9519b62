#!/usr/bin/env bash
# A database server that stops answering, inside a private network namespace:
#   norvoc_sim amb (about 1000 passings/s) -> norvoc_amb with the RaceResult file and a store,
#   whose private server (scripts/services/KIND.sh: mariadb, redis or mongo) is stopped with
#   SIGSTOP, so it takes connections and requests but answers nothing.
# 1. Hang and resume: the server stopped for longer than the stores' read time-out (10 s),
#    then resumed: every passing exactly once in the table, hash or collection, and in the
#    RaceResult file. Prints the longest time the file stood still while the server was
#    stopped (a figure, not a test: the database task's queue takes far more than this).
# 2. Stop during the hang: SIGTERM to the converter while the server is stopped: exit code 0
#    within the stop limit (10 s) plus a second, and its "Closing DB" record names exactly
#    what is not stored: no passing it names "not stored" is in the store, every passing the
#    database task received and the store lacks is named (as not stored, or as sent without
#    an answer), and no passing is stored twice.
#   db_hang.sh KIND SIM AMB DB_NUMBERS WORKDIR [N] [HANG_SECONDS]
# DELAY (environment) is the simulator's pause between passings in ms (default 1: about
# 1000 passings/s; 0: as fast as it goes). RATE (environment, passings/s) instead puts
# paced_relay.py between the simulator (then as fast as it goes) and the converter: a decoder
# sending RATE passings a second that keeps what it has not sent. HANG_ONLY=1 runs part 1 only.
# Exit code 77 means skipped (no namespace, or the server can't be started here).
set -u
kind="$1" sim="$2" amb="$3" db_numbers="$4" work="$5" n="${6:-25000}" hang="${7:-14}"
root="$(cd "$(dirname "$0")/../../.." && pwd)"

# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"
e2e_in_netns "$0" "$@"

e2e_workdir "$work"
e2e_logs=(sim.log amb.log sim2.log amb2.log)
e2e_server "$kind"

# The stored numbers, sorted (numerically), duplicates kept.
stored() { "$db_numbers" "$url" | sort -n; }
# The first passing the converter saw: it connects after the simulator began generating.
first_seen() { head -n1 "$1" | cut -d';' -f1; }
all_stored() { [ "$(stored | in_range "$from" "$n" | sort -un | wc -l)" -ge $((n - from + 1)) ]; }
# "1-3,7,none" -> one number per line.
expand() { tr ',' '\n' | awk -F- 'NF == 2 { for (i = $1; i <= $2; i++) print i; next } $1 ~ /^[0-9]+$/ { print $1 }'; }

decoder=127.0.0.1:5403
delay="${DELAY:-1}"
if [ -n "${RATE:-}" ]; then
  command -v python3 >/dev/null || { echo "SKIPPED: no python3 for the paced relay"; exit 77; }
  python3 "$root/norvoc_cli/tests/e2e/paced_relay.py" 5403 5404 "$RATE" >relay.log 2>&1 &
  pids+=("$!")
  wait_for 10 grep -qs "Listening on: 5404" relay.log || fail "the paced relay did not start listening"
  decoder=127.0.0.1:5404
  delay=0
fi

# start_sim FIRST LAST LOG: the simulator. Through the relay it starts once the converter is
# connected (the relay waits for it), so the converter sees it from the first passing on.
start_sim() {
  "$sim" amb --skip_telemetry_upload -n "$1-$2" -d "$delay" -y 2 2>"$3" &
  sim_pid=$!
  pids+=("$sim_pid")
  wait_for 10 grep -qs "Listening on: 5403" "$3" || fail "the simulator did not start listening"
}
connected() { ss -Htn state established "dport = :${decoder##*:}" | grep -q .; }

# 1. Hang and resume.
[ -z "${RATE:-}" ] && start_sim 1 "$n" sim.log
"$amb" "$decoder" --skip_telemetry_upload -q --rr_file "$work/rr.txt" -b "$url" 2>amb.log &
amb_pid=$!
pids+=("$amb_pid")
if [ -n "${RATE:-}" ]; then
  wait_for 10 connected || fail "the converter did not connect to the relay"
  start_sim 1 "$n" sim.log
fi
wait_for 30 file_has rr.txt 2000 || fail "no passings reach the file"
kill -STOP "$server_pid"
stop_start=$(now)
longest=0
last_count=$(lines rr.txt)
stop_count=$last_count
last_change=$stop_start
while awk -v s="$stop_start" -v t="$(now)" -v h="$hang" 'BEGIN { exit !(t - s < h) }'; do
  sleep 0.05
  # Once the simulator has sent its last passing the file has nothing more to take.
  if [ "$(tail -n1 rr.txt | cut -d';' -f1)" = "$n" ]; then
    sleep 0.1
    continue
  fi
  count=$(lines rr.txt)
  t=$(now)
  if [ "$count" != "$last_count" ]; then
    last_count=$count
    last_change=$t
  fi
  longest=$(awk -v l="$longest" -v a="$last_change" -v t="$t" 'BEGIN { d = t - a; print (d > l ? d : l) }')
done
kill -CONT "$server_pid"
from="$(first_seen rr.txt)"
echo "$kind stopped for $hang s, $(($(lines rr.txt) - stop_count)) passings meanwhile: the RaceResult file stood still at most $(printf %.2f "$longest") s"
wait "$sim_pid" || fail "the simulator ended with an error"
# The last passings may still be on their way through the relay.
wait_for 120 grep -qs "^$n;" rr.txt || fail "passing $n did not reach the RaceResult file"
wait_for 60 all_stored ||
  fail "not every passing reached the store after the hang: $(stored | in_range "$from" "$n" | sort -un | wc -l) of $((n - from + 1))"
stored | in_range "$from" "$n" >stored1.n
seq "$from" "$n" | cmp -s - stored1.n || fail "the store does not hold passings $from..$n exactly once ($(wc -l <stored1.n) rows)"
seq "$from" "$n" | cmp -s - <(cut -d';' -f1 rr.txt) || fail "the RaceResult file does not hold $from..$n once each"
e2e_ctrl_c "$amb_pid" || fail "the converter ended with exit code $? after the hang"
grep -q "not stored" amb.log && fail "passings were reported not stored"
echo "hang and resume: passings $from..$n, each once in the store and the file"
if [ -n "${HANG_ONLY:-}" ]; then
  echo "1 passed"
  exit 0
fi

# 2. SIGTERM while the server does not answer.
first=$(((n / 100000 + 1) * 100000 + 1))  # above every number of part 1
last=$((first + n - 1))
[ -z "${RATE:-}" ] && start_sim "$first" "$last" sim2.log
NORVOC_LOG="warn,norvoc_db=debug" "$amb" "$decoder" --skip_telemetry_upload --rr_file "$work/rr2.txt" \
  -b "$url" 2>amb2.log &
amb_pid=$!
pids+=("$amb_pid")
if [ -n "${RATE:-}" ]; then
  wait_for 10 connected || fail "the converter did not connect to the relay"
  start_sim "$first" "$last" sim2.log
fi
wait_for 30 file_has rr2.txt 2000 || fail "no passings reach the file"
kill -STOP "$server_pid"
sleep 3  # passings pile up in the database task while the server hangs
term=$(now)
kill -TERM "$amb_pid"
(sleep 30 && kill -KILL "$amb_pid") >/dev/null 2>&1 &
watchdog=$!
wait "$amb_pid"
code=$?
ended=$(now)
kill "$watchdog" 2>/dev/null
kill -CONT "$server_pid"
kill "$sim_pid" 2>/dev/null
took=$(awk -v a="$term" -v b="$ended" 'BEGIN { printf "%.2f", b - a }')
echo "SIGTERM with the $kind server hung: exit code $code after $took s"
[ "$code" = 0 ] || fail "exit code $code after SIGTERM"
awk -v t="$took" 'BEGIN { exit !(t <= 11) }' || fail "the stop took $took s, more than the limit of 10 s and a second"

grep -o 'Received  for db PASSING / [0-9]*' amb2.log | awk '{ print $NF }' | sort -n >received.n
record="$(grep 'Closing DB: ' amb2.log | tail -n1)"
echo "record: ${record:0:300}"
printf '%s\n' "$record" | sed -n 's/.* passings not stored, passing numbers \([0-9,none-]*\).*/\1/p' | expand | sort -n >lost.n
printf '%s\n' "$record" | sed -n 's/.*sent without an answer, stored or not, passing numbers \([0-9,none-]*\).*/\1/p' | expand |
  sort -n >uncertain.n
stored | in_range "$first" "$last" >stored2.n
[ -s received.n ] || fail "the database task received nothing"
[ "$(sort -un stored2.n | wc -l)" = "$(wc -l <stored2.n)" ] || fail "a passing is stored twice"
[ -z "$(comm -12 lost.n stored2.n)" ] || fail "passings named not stored are in the store: $(comm -12 lost.n stored2.n | head -5 | tr '\n' ' ')"
missing="$(comm -23 received.n <(sort -un stored2.n) | comm -23 - <(sort -n lost.n uncertain.n))"
[ -z "$missing" ] || fail "passings neither stored nor named: $(echo "$missing" | head -5 | tr '\n' ' ')"
[ -z "$(sort -n lost.n uncertain.n | comm -23 - received.n)" ] || fail "the record names passings the task never received"
echo "stop during the hang: $(wc -l <received.n) received, $(wc -l <stored2.n) stored, $(wc -l <lost.n) named not stored, $(wc -l <uncertain.n) named as sent without an answer"
echo "1 passed"
