#!/usr/bin/env bash
# A database server that answers slowly, inside a private network namespace:
#   norvoc_sim amb -d 0 (through paced_relay.py, a decoder that keeps what it has not sent)
#   -> norvoc_amb with the RaceResult file and a private MariaDB server whose table passings
#   has a trigger that sleeps SLEEP seconds a row (default 0.004) for the first SLOW seconds
#   of the burst (default 20).
# The burst fills the database task's queue and the channel while the server answers each
# call only after seconds: the converter must hold the decoder back, drop nothing, and store
# every passing exactly once, as in the RaceResult file (from the first passing the
# converter saw: the simulator may send a few before the relay is connected to it).
#   db_slow.sh SIM AMB DB_NUMBERS WORKDIR [N] [SLOW] [SLEEP]
# Exit code 77 means skipped (no namespace, no python3, or the server can't be started here).
set -u
sim="$1" amb="$2" db_numbers="$3" work="$4" n="${5:-150000}" slow="${6:-20}" sleep_s="${7:-0.004}"
root="$(cd "$(dirname "$0")/../../.." && pwd)"

# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"
e2e_in_netns "$0" "$@"
command -v python3 >/dev/null || { echo "SKIPPED: no python3 for the paced relay"; exit 77; }

e2e_workdir "$work"
e2e_logs=(sim.log amb.log relay.log)
e2e_server mariadb
as_root() { mariadb --no-defaults --socket="$NORVOC_TEST_RUN_DIR/mariadb/mariadbd.sock" -u root -N norvoc_test "$@"; }

python3 "$root/norvoc_cli/tests/e2e/paced_relay.py" 5403 5404 0 >relay.log 2>&1 &
pids+=("$!")
wait_for 10 grep -qs "Listening on: 5404" relay.log || fail "the paced relay did not start listening"

# The converter makes the table; the relay holds its decoder connection until the simulator
# is up.
"$amb" 127.0.0.1:5404 --skip_telemetry_upload -q --rr_file "$work/rr.txt" -b "$url" 2>amb.log &
amb_pid=$!
pids+=("$amb_pid")
table_made() { [ "$(as_root -e "SHOW TABLES LIKE 'passings'" 2>/dev/null)" = passings ]; }
wait_for 30 table_made || fail "the converter did not make the table passings"
as_root <<SQL || fail "the slow trigger could not be made"
CREATE TABLE slow_until (until_at DATETIME(6) NOT NULL);
INSERT INTO slow_until VALUES (NOW(6) + INTERVAL 3600 SECOND);
DELIMITER //
CREATE TRIGGER slow_rows BEFORE INSERT ON passings FOR EACH ROW
  BEGIN
    IF NOW(6) < (SELECT until_at FROM slow_until LIMIT 1) THEN DO SLEEP($sleep_s); END IF;
  END//
DELIMITER ;
SQL
as_root -e "UPDATE slow_until SET until_at = NOW(6) + INTERVAL $slow SECOND"

start=$(now)
"$sim" amb --skip_telemetry_upload -n "1-$n" -d 0 -y 2 2>sim.log &
sim_pid=$!
pids+=("$sim_pid")
wait "$sim_pid" || fail "the simulator ended with an error"
wait_for 300 grep -qs "^$n;" rr.txt || fail "passing $n did not reach the RaceResult file"
rr_done=$(now)
from="$(head -n1 rr.txt | cut -d';' -f1)"
stored() { "$db_numbers" "$url" | sort -n; }
all_stored() { [ "$(stored | wc -l)" -ge $((n - from + 1)) ]; }
wait_for 300 all_stored || fail "not every passing was stored: $(stored | wc -l) of $((n - from + 1))"
db_done=$(now)
seq "$from" "$n" | cmp -s - <(stored) || fail "the table does not hold passings $from..$n exactly once ($(stored | wc -l) rows)"
seq "$from" "$n" | cmp -s - <(cut -d';' -f1 rr.txt) || fail "the RaceResult file does not hold $from..$n once each"
grep -E "Retry queue full|not stored|giving it up" amb.log && fail "the converter dropped passings for the database"
e2e_ctrl_c "$amb_pid" || fail "the converter ended with exit code $? after the burst"
grep -q "ERROR" amb.log && fail "error records at the stop: $(grep ERROR amb.log | head -3)"
awk -v s="$start" -v r="$rr_done" -v d="$db_done" -v n=$((n - from + 1)) -v slow="$slow" -v z="$sleep_s" 'BEGIN {
  printf "%d passings, the server sleeping %s s a row for the first %s s: in the file after %.1f s, all stored once after %.1f s\n",
         n, z, slow, r - s, d - s }'
echo "1 passed"
