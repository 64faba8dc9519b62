#!/usr/bin/env bash
# Inserts per second through the passing store beside the servers' own client tools, as a
# ratio. Needs build/bench/store_bench and the private test servers:
#   eval "$(scripts/services/mariadb.sh start /tmp/norvoc-run)"
#   eval "$(scripts/services/redis.sh start /tmp/norvoc-run)"
#   bench/store_vs_client.sh
# MySQL: the store's prepared INSERT, one row at a time, against a batch of the same
# INSERT statements sent by the `mariadb` client over one connection (autocommit each).
# Redis: the store's passing at a time (one call of its script doing HSET and PUBLISH)
# against redis-benchmark sending those two commands one at a time (-c 1 -P 1); the
# client's rate per passing is 1 / (1/hset_rate + 1/publish_rate).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench="${STORE_BENCH:-$root/build/bench/store_bench}"
n="${N:-20000}"
: "${NORVOC_TEST_MYSQL_URL:?start the test servers first}"
: "${NORVOC_TEST_REDIS_URL:?start the test servers first}"

rate_of() {  # benchmark name -> items per second
  "$bench" --benchmark_filter="^$1\$" --benchmark_format=csv 2>/dev/null |
    awk -F, -v name="$1" '$1 == name || $1 ~ "^\"?"name {print $7}' | tail -1
}
store_mysql="$(rate_of BM_MySqlStoreInsert/min_time:2.000/real_time)"
store_redis="$(rate_of BM_RedisStoreInsert/min_time:2.000/real_time)"

# mysql://user:password@host:port/database
rest="${NORVOC_TEST_MYSQL_URL#mysql://}"
userinfo="${rest%%@*}"; hostpart="${rest#*@}"
my_user="${userinfo%%:*}"; my_pass="${userinfo#*:}"
hostport="${hostpart%%/*}"; my_db="${hostpart#*/}"; my_db="${my_db%%\?*}"
my_host="${hostport%%:*}"; my_port="${hostport##*:}"
sql="$(mktemp)"
trap 'rm -f "$sql"' EXIT
for ((i = 1; i <= n; i++)); do
  echo "INSERT INTO passings (passing_number, \`time\`, decoder_id, tran_code, transponder, strength, loop_id, hits, low_battery, resend, modified, gps_locked) VALUES ($i, '2024-05-01T12:34:56.789', '0A87E5', 'AB-12', 4711, 117.5, 'L1', 23, 0, 0, NULL, NULL);"
done >"$sql"
start=$(date +%s.%N)
MYSQL_PWD="$my_pass" mariadb --no-defaults -h "$my_host" -P "$my_port" -u "$my_user" "$my_db" <"$sql"
end=$(date +%s.%N)
client_mysql="$(awk -v n="$n" -v s="$start" -v e="$end" 'BEGIN {printf "%.0f", n / (e - s)}')"

# redis://:password@host:port/db
rrest="${NORVOC_TEST_REDIS_URL#redis://}"
r_userinfo="${rrest%%@*}"; r_hostpart="${rrest#*@}"
r_pass="${r_userinfo#*:}"
r_hostport="${r_hostpart%%/*}"
r_host="${r_hostport%%:*}"; r_port="${r_hostport##*:}"
json='{"msg":"PASSING","decoder_id":"0A87E5","passing_number":1,"transponder":4711,"rtc_time":"2024-05-01T12:34:56.789","strength":117.5,"hits":23,"low_battery":false,"resend":false,"tran_code":"AB-12","loop_id":"L1"}'
rb() { redis-benchmark -a "$r_pass" -h "$r_host" -p "$r_port" -c 1 -P 1 -n "$n" -r 100000 --csv "$@" 2>/dev/null | tail -1 | awk -F, '{v = $(NF - 6); gsub(/"/, "", v); print v}'; }
hset_rate="$(rb HSET PASSING __rand_int__ "$json")"
pub_rate="$(rb PUBLISH PASSING __rand_int__)"
client_redis="$(awk -v h="$hset_rate" -v p="$pub_rate" 'BEGIN {printf "%.0f", 1 / (1 / h + 1 / p)}')"

printf '%-6s %14s %14s %8s\n' backend "store/s" "client/s" ratio
awk -v s="$store_mysql" -v c="$client_mysql" 'BEGIN {printf "%-6s %14.0f %14.0f %8.2f\n", "mysql", s, c, s / c}'
awk -v s="$store_redis" -v c="$client_redis" 'BEGIN {printf "%-6s %14.0f %14.0f %8.2f\n", "redis", s, c, s / c}'
echo "(redis-benchmark: HSET $hset_rate/s, PUBLISH $pub_rate/s)"
