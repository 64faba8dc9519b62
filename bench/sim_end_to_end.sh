#!/usr/bin/env bash
# End-to-end throughput, run by hand: norvoc_sim amb with no pause between passings ->
# norvoc_amb -> the RaceResult file, one WebSocket client and (with redis-server installed)
# a store: Redis (with redis-server installed), or with STORE=mysql a private MariaDB server
# (scripts/services/mariadb.sh), or with STORE=mongo a private FerretDB server
# (scripts/services/mongo.sh), started inside the namespace. Reports, per output, passings
# per second and how many were lost or doubled
# from the first passing it saw, with the simulator's own rate (to a client that only
# discards the bytes) beside them.
# Runs inside a private network namespace (root) so the fixed ports can't collide.
#   bench/sim_end_to_end.sh [BUILD_DIR] [PASSINGS] [DELAY]  (defaults: build 300000 0)
# DELAY is the simulator's pause between passings in ms ("0": none; "1": at most ~1000/s).
# NO_REDIS=1 leaves the store out; KEEP=1 keeps the logs and outputs of the run. RELAY=1
# puts norvoc_cli/tests/e2e/paced_relay.py between the simulator and the converter: a decoder
# that keeps what it has not sent, where the simulator cuts a client it could not write to
# for 5 s (a store that answers slowly holds the converter back that long).
# STORE=mysql and STORE=mongo also need the norvoc_db_numbers tool of the build (the numbers
# stored); the tool of BUILD_DIR is used, or that of NUMBERS_BUILD when set (to measure a
# build that lacks it).
set -u
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
n="${2:-300000}"
delay="${3:-0}"
if [ -z "${NORVOC_BENCH_IN_NETNS:-}" ]; then
  exec unshare -n env NORVOC_BENCH_IN_NETNS=1 bash "$0" "$build" "$n" "$delay"
fi
ip link set lo up
work="$(mktemp -d)"
cd "$work" || exit 1
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; [ -n "${NORVOC_TEST_RUN_DIR:-}" ] && "stop_$server"; wait 2>/dev/null; [ -f redis.pid ] && kill "$(cat redis.pid)"; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT
now() { date +%s.%N; }
wait_sim_listening() { until grep -q "Listening on" "$1"; do sleep 0.05; done; }

# 1. The simulator alone, to a client that discards what it gets.
"$build/sim/norvoc_sim" amb --skip_telemetry_upload -n "1-$n" -d "$delay" -y 0 2>sim0.log &
sim_pid=$!
wait_sim_listening sim0.log
start=$(now)
(exec 3<>/dev/tcp/127.0.0.1/5403; cat <&3 >/dev/null) &
sink=$!
wait "$sim_pid"
end=$(now)
kill "$sink" 2>/dev/null
awk -v n="$n" -v s="$start" -v e="$end" 'BEGIN { printf "simulator alone: %d passings in %.2f s: %.0f passings/s\n", n, e - s, n / (e - s) }'

redis_url=()
mysql_url=()  # a store whose numbers norvoc_db_numbers reads: MySQL or MongoDB
numbers="${NUMBERS_BUILD:-$build}/db/norvoc_db_numbers"
server=""
if [ "${STORE:-redis}" = mysql ] || [ "${STORE:-redis}" = mongo ]; then
  server=$([ "$STORE" = mysql ] && echo mariadb || echo mongo)
  export NORVOC_TEST_RUN_DIR="$work/server"
  mkdir -p "$NORVOC_TEST_RUN_DIR"
  # shellcheck source=/dev/null
  source "$root/scripts/services/$server.sh"
  "start_$server" >server.out 2>&1 || { echo "$server did not start"; cat server.out; exit 1; }
  store_url=$([ "$STORE" = mysql ] && echo "$NORVOC_TEST_MYSQL_URL" || echo "$NORVOC_TEST_MONGO_URL")
  mysql_url=(-b "$store_url")
elif [ -z "${NO_REDIS:-}" ] && command -v redis-server >/dev/null; then
  redis-server --port 6390 --bind 127.0.0.1 --save '' --appendonly no --daemonize yes \
    --pidfile "$work/redis.pid" --logfile "$work/redis.out" --dir "$work"
  until redis-cli -p 6390 ping 2>/dev/null | grep -q PONG; do sleep 0.05; done
  redis-cli -p 6390 --raw subscribe PASSING >published.txt 2>/dev/null &
  pids+=("$!")
  redis_url=(-b redis://127.0.0.1:6390)
fi

# 2. The whole chain.
decoder_port=5403
if [ -n "${RELAY:-}" ]; then
  python3 "$root/norvoc_cli/tests/e2e/paced_relay.py" 5403 5404 0 >relay.log 2>&1 &
  pids+=("$!")
  until grep -qs "Listening on: 5404" relay.log; do sleep 0.05; done
  decoder_port=5404
fi
"$build/sim/norvoc_sim" amb --skip_telemetry_upload -n "1-$n" -d "$delay" -y 3 2>sim.log &
sim_pid=$!; pids+=("$sim_pid")
wait_sim_listening sim.log
# The WebSocket client first retries until the converter's server is up.
"$build/sim/norvoc_ws_tail" 127.0.0.1 8088 --retry-secs 10 --until "\"passing_number\":$n," \
  >ws.txt 2>ws.err &
ws_pid=$!; pids+=("$ws_pid")
start=$(now)
"$build/norvoc_cli/norvoc_amb" "127.0.0.1:$decoder_port" --skip_telemetry_upload -q -w 8088 \
  --rr_file "$work/rr.txt" "${redis_url[@]}" "${mysql_url[@]}" 2>amb.log &
pids+=("$!")
wait "$sim_pid"
# A store that answers slowly holds the converter (and so the file) back: up to 2 minutes.
for _ in $(seq 1 1200); do
  [ "$(tail -n1 rr.txt 2>/dev/null | cut -d';' -f1)" = "$n" ] && break
  sleep 0.1
done
rr_end=$(now)
for _ in $(seq 1 300); do kill -0 "$ws_pid" 2>/dev/null || break; sleep 0.1; done
ws_end=$(now)
if [ ${#redis_url[@]} -gt 0 ]; then
  for _ in $(seq 1 300); do
    [ "$(redis-cli -p 6390 hexists PASSING "$n")" = 1 ] && break
    sleep 0.1
  done
  redis_end=$(now)
fi
if [ ${#mysql_url[@]} -gt 0 ]; then
  # Reading the numbers takes a while once there are many: bounded by time, not by tries.
  deadline=$(( $(date +%s) + 120 ))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    "$numbers" "$store_url" | grep -qx "$n" && break
    sleep 0.1
  done
  mysql_end=$(now)
fi

# report NAME FILE_OF_NUMBERS END_TIME
report() {
  local name="$1" file="$2" t="$3" count first
  count=$(wc -l <"$file")
  if [ "$count" = 0 ]; then echo "$name: nothing received"; return; fi
  first=$(head -n1 "$file")
  local lost doubled
  lost=$(seq "$first" "$n" | sort -n | comm -23 - <(sort -n -u "$file") | wc -l)
  doubled=$(( count - $(sort -n -u "$file" | wc -l) ))
  awk -v name="$name" -v c="$count" -v f="$first" -v n="$n" -v l="$lost" -v d="$doubled" \
      -v s="$start" -v e="$t" 'BEGIN {
    printf "%s: %d passings (%d..%d), %d lost, %d doubled, in %.2f s including the converter start: %.0f passings/s\n",
           name, c, f, n, l, d, e - s, c / (e - s) }'
}
cut -d';' -f1 rr.txt >rr.n
report "RaceResult file" rr.n "$rr_end"
grep -o '"passing_number":[0-9]*' ws.txt | cut -d: -f2 >ws.n
report "WebSocket client" ws.n "$ws_end"
if [ ${#redis_url[@]} -gt 0 ]; then
  # redis-cli --raw prints each message as three lines: "message", the channel, the payload.
  awk 'prev2 == "message" && prev1 == "PASSING" { print $1 } { prev2 = prev1; prev1 = $0 }' \
    published.txt >redis.n
  report "Redis (published)" redis.n "$redis_end"
  echo "Redis hash: $(redis-cli -p 6390 hlen PASSING) passings stored"
fi
if [ ${#mysql_url[@]} -gt 0 ]; then
  "$numbers" "$store_url" | sort -n >mysql.n
  report "$([ "$STORE" = mysql ] && echo "MySQL table" || echo "MongoDB collection")" mysql.n "$mysql_end"
fi
grep -E "lagged|not stored|giving it up|fell behind" amb.log | head -5
