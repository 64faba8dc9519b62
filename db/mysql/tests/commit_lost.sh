#!/usr/bin/env bash
# A COMMIT lost in a network partition, inside a private network namespace:
#   norvoc_sim amb (about 1000 passings/s) -> norvoc_amb with the RaceResult file and a
#   private MariaDB server (scripts/services/mariadb.sh) reached through partition_relay.py,
#   as an append-only account (SELECT, INSERT and CREATE), which makes the tables itself.
#   The relay swallows one COMMIT and then cuts the network for PARTITION_SECONDS (longer
#   than the store's read time-out of 10 s), keeping the server's side of the cut connections
#   open: the transaction of that COMMIT stays open on the server, holding its rows.
# Every passing the converter took must be in the table exactly once within a minute of the
# network's return, none dropped or refused, and the converter must have ended the open
# transaction's connection. Prints how long after the return the table first held every
# passing taken until then (a figure, not a test).
#   commit_lost.sh SIM AMB DB_NUMBERS WORKDIR [N] [PARTITION_SECONDS]
# Exit code 77 means skipped (no namespace, no python3, or the server can't be started).
set -u
sim="$1" amb="$2" db_numbers="$3" work="$4" n="${5:-30000}" partition="${6:-15}"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"

# shellcheck source=../../../norvoc_cli/tests/e2e/e2e_lib.sh
source "$root/norvoc_cli/tests/e2e/e2e_lib.sh"
e2e_in_netns "$0" "$@"

command -v python3 >/dev/null || { echo "SKIPPED: python3 is not installed"; exit 77; }
e2e_workdir "$work"
e2e_logs=(sim.log amb.log relay.log)
e2e_server mariadb
server_port="$(cat "$NORVOC_TEST_RUN_DIR/mariadb/port")"
relay_port="$(_norvoc_free_port)"
python3 "$here/partition_relay.py" "$relay_port" "$server_port" >relay.log 2>&1 &
relay_pid=$!
pids+=("$relay_pid")
wait_for 10 grep -qs listening relay.log || fail "the relay did not start"
url="${NORVOC_TEST_MYSQL_APPEND_URL/:$server_port\//:$relay_port/}"
[ "$url" != "$NORVOC_TEST_MYSQL_APPEND_URL" ] || fail "can't point the URL at the relay"

# The stored numbers, sorted, duplicates kept (read on the server's own port).
stored() { "$db_numbers" "$NORVOC_TEST_MYSQL_URL" | sort -n; }
all_stored() { [ "$(stored | in_range "$1" "$2" | sort -un | wc -l)" -ge $(($2 - $1 + 1)) ]; }
# Like wait_for, but by the clock: a read of the table may itself wait on a held lock.
within() {
  local end=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.1
  done
}

"$sim" amb --skip_telemetry_upload -n "1-$n" -d 1 -y 2 2>sim.log &
sim_pid=$!
pids+=("$sim_pid")
wait_for 10 grep -qs "Listening on: 5403" sim.log || fail "the simulator did not start listening"
NORVOC_LOG="warn,norvoc_mysql=info" "$amb" 127.0.0.1:5403 --skip_telemetry_upload --rr_file "$work/rr.txt" \
  -b "$url" 2>amb.log &
amb_pid=$!
pids+=("$amb_pid")
wait_for 30 file_has rr.txt 2000 || fail "no passings reach the file"
from="$(head -n1 rr.txt | cut -d';' -f1)"

kill -USR1 "$relay_pid"
wait_for 10 grep -qs partitioned relay.log || fail "no COMMIT passed the relay"
sleep "$partition"
kill -USR2 "$relay_pid"
healed=$(now)
taken="$(tail -n1 rr.txt | cut -d';' -f1)"
within 60 all_stored "$from" "$taken" ||
  fail "passings $from..$taken are not all stored a minute after the network's return"
recovered=$(now)
echo "network back after $partition s: passings $from..$taken all stored $(awk -v a="$healed" -v b="$recovered" \
  'BEGIN { printf "%.2f", b - a }') s later"

wait "$sim_pid" || fail "the simulator ended with an error"
within 60 all_stored "$from" "$n" || fail "not every passing reached the table: $(stored | in_range "$from" "$n" |
  sort -un | wc -l) of $((n - from + 1))"
stored | in_range "$from" "$n" >stored.n
seq "$from" "$n" | cmp -s - stored.n || fail "the table does not hold passings $from..$n exactly once ($(wc -l <stored.n) rows)"
seq "$from" "$n" | cmp -s - <(cut -d';' -f1 rr.txt) || fail "the RaceResult file does not hold $from..$n once each"
grep -q "Ended the connection [0-9]* whose COMMIT of [0-9]* passings got no answer" amb.log ||
  fail "the converter did not end the connection of the lost COMMIT"
e2e_ctrl_c "$amb_pid" || fail "the converter ended with exit code $? after the partition"
grep -Eq "dropping|not stored|giving it up|lacks the" amb.log && fail "passings were dropped or given up, or the check was off"
echo "lost COMMIT: passings $from..$n, each once in the table and the file"
echo "1 passed"
