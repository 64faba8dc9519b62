# Helpers of the end-to-end scripts. Source it after `set -u`:
#
#   e2e_in_netns "$0" "$@"  re-runs the script inside a private network namespace of its own
#                           (loopback up, the default route over it); exits 77 (skipped) when
#                           none can be made here. The Windows test run is inside one already
#                           (NORVOC_TEST_IN_PRIVATE_NETNS set, with a Wine prefix of its own)
#                           and stays in it.
#   e2e_workdir DIR         empties DIR and makes it the current folder
#   pids+=(PID)             processes that cleanup ends (TERM, then wait); cleanup runs at exit
#   e2e_after_cleanup=CMD   also run by cleanup, after the processes have ended
#   e2e_logs=(FILE ...)     files whose last lines fail shows
#   fail TEXT               says what failed, shows the logs and ends the test (exit code 1)
#   wait_for SECONDS CMD... true as soon as CMD succeeds, tried every 0.1 s for that long
#   numbers_in FILE         the passing numbers of the JSON lines in FILE, in order, one a line
#   now                     seconds since 1970, with nanoseconds (for awk arithmetic)
#   lines FILE              FILE's line count, 0 when there is no such file
#   file_has FILE N         true when FILE has N lines or more
#   in_range LO HI          keeps the lines whose first field is a number from LO to HI
#   e2e_ctrl_c PID          sends a stop request (SIGINT, which Wine turns into the console's
#                           Ctrl-C) and waits for the end, at most 20 s (then kills: 137);
#                           returns the process's exit code
#   e2e_server KIND         starts a private database server (KIND mariadb, redis or mongo: the
#                           functions of scripts/services/KIND.sh) with its data under
#                           ./server, its output in server.log; exits 77 (skipped) when it
#                           can't start. Sets url (its test account's URL) and server_pid, and
#                           sets e2e_after_cleanup to resume (SIGCONT) and stop the server.

# The repository's root (this file lies in norvoc_cli/tests/e2e).
e2e_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"

e2e_in_netns() {
  local script="$1"
  shift
  if [ -z "${NORVOC_E2E_IN_NETNS:-}" ] && [ -z "${NORVOC_TEST_IN_PRIVATE_NETNS:-}" ]; then
    if ! unshare -n true 2>/dev/null; then
      echo "SKIPPED: a private network namespace can't be made here (unshare -n needs root)"
      exit 77
    fi
    exec unshare -n env NORVOC_E2E_IN_NETNS=1 bash "$script" "$@"
  fi
  ip link set lo up
  ip route add default dev lo 2>/dev/null || true
}

e2e_workdir() {
  rm -rf "$1"
  mkdir -p "$1"
  cd "$1" || exit 1
}

pids=()
e2e_after_cleanup=""
e2e_logs=()
cleanup() {
  local p
  for p in "${pids[@]}"; do [ -n "$p" ] && kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do [ -n "$p" ] && wait "$p" 2>/dev/null; done
  [ -n "$e2e_after_cleanup" ] && eval "$e2e_after_cleanup"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  local f
  for f in "${e2e_logs[@]}"; do [ -f "$f" ] && { echo "--- $f (last lines)"; tail -n 30 "$f"; }; done
  echo "0 passed, 1 failed"
  exit 1
}

wait_for() {
  local limit=$(($1 * 10))
  shift
  local i
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}

numbers_in() { grep -o '"passing_number":[0-9]*' "$1" | cut -d: -f2; }
now() { date +%s.%N; }
lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
file_has() { [ "$(lines "$1")" -ge "$2" ]; }
in_range() { awk -v lo="$1" -v hi="$2" '$1 >= lo && $1 <= hi'; }

e2e_ctrl_c() {
  local pid="$1" watchdog code
  kill -INT "$pid"
  (sleep 20 && kill -KILL "$pid") >/dev/null 2>&1 &
  watchdog=$!
  wait "$pid"
  code=$?
  kill "$watchdog" 2>/dev/null
  return "$code"
}

e2e_server() {
  local kind="$1"
  case "$kind" in
    mariadb | redis | mongo) ;;
    *) fail "unknown server kind $kind" ;;
  esac
  export NORVOC_TEST_RUN_DIR="$PWD/server"
  mkdir -p "$NORVOC_TEST_RUN_DIR"
  # shellcheck source=/dev/null
  source "$e2e_root/scripts/services/$kind.sh"
  # The pid is read at cleanup: a restart (restart_mongo) gives the server a new one.
  e2e_after_cleanup='kill -CONT "$(cat "$NORVOC_TEST_RUN_DIR/'"$kind"'/pid" 2>/dev/null)" 2>/dev/null; stop_'"$kind"' >/dev/null 2>&1'
  "start_$kind" >server.log 2>&1 || { echo "SKIPPED: the $kind server did not start"; cat server.log; exit 77; }
  case "$kind" in
    mariadb) url="$NORVOC_TEST_MYSQL_URL" ;;
    redis) url="$NORVOC_TEST_REDIS_URL" ;;
    mongo) url="$NORVOC_TEST_MONGO_URL" ;;
  esac
  server_pid="$(cat "$NORVOC_TEST_RUN_DIR/$kind/pid")"
}
