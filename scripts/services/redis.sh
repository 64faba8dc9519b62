#!/usr/bin/env bash
# Private Redis server for the store tests: loopback only, a free port, a random password,
# data under $NORVOC_TEST_RUN_DIR/redis, nothing saved to disk.
# Sourced by scripts/test.sh: start_redis exports NORVOC_TEST_REDIS_URL (and
# NORVOC_TEST_REDIS_RESTART, a command that restarts the server on the same port);
# stop_redis stops it by its process id.
# Run by hand: scripts/services/redis.sh start|stop|restart <dir>

_norvoc_free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$(( 20000 + RANDOM % 40000 ))
    if ! ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

_norvoc_wait_pid_gone() {
  local pid="$1" i
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

_redis_launch() {
  local dir="$1" port password i
  port="$(cat "$dir/port")"
  password="$(cat "$dir/password")"
  redis-server "$dir/redis.conf" >>"$dir/server.out" 2>&1 </dev/null &
  echo $! >"$dir/pid"
  for i in $(seq 1 200); do
    if REDISCLI_AUTH="$password" redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null | grep -q PONG; then
      return 0
    fi
    sleep 0.1
  done
  echo "redis-server did not come up; see $dir/server.out" >&2
  return 1
}

_redis_stop_dir() {
  local dir="$1" pid
  [ -f "$dir/pid" ] || return 0
  pid="$(cat "$dir/pid")"
  kill "$pid" 2>/dev/null || true
  _norvoc_wait_pid_gone "$pid"
  rm -f "$dir/pid"
}

start_redis() {
  local dir="$NORVOC_TEST_RUN_DIR/redis" port password
  rm -rf "$dir"
  mkdir -p "$dir"
  port="$(_norvoc_free_port)"
  password="$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  echo "$port" >"$dir/port"
  echo "$password" >"$dir/password"
  cat >"$dir/redis.conf" <<CONF
port $port
bind 127.0.0.1
protected-mode yes
dir $dir
requirepass $password
save ""
appendonly no
daemonize no
logfile $dir/redis.log
CONF
  _redis_launch "$dir"
  export NORVOC_TEST_REDIS_URL="redis://:$password@127.0.0.1:$port/0"
  export NORVOC_TEST_REDIS_RESTART="bash $(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/redis.sh restart $dir"
}

stop_redis() {
  _redis_stop_dir "$NORVOC_TEST_RUN_DIR/redis"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  case "${1:-}" in
    start) NORVOC_TEST_RUN_DIR="${2:?run dir}"; mkdir -p "$NORVOC_TEST_RUN_DIR"; start_redis
           echo "export NORVOC_TEST_REDIS_URL='$NORVOC_TEST_REDIS_URL'"
           echo "export NORVOC_TEST_REDIS_RESTART='$NORVOC_TEST_REDIS_RESTART'" ;;
    stop) _redis_stop_dir "${2:?dir}" ;;
    restart) _redis_stop_dir "${2:?dir}"; _redis_launch "$2" ;;
    *) echo "usage: $0 start <run dir> | stop <redis dir> | restart <redis dir>" >&2; exit 2 ;;
  esac
fi
