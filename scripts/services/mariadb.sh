#!/usr/bin/env bash
# Private MariaDB server for the store tests: loopback only, a free port, its own data
# folder under $NORVOC_TEST_RUN_DIR/mariadb, a database norvoc_test and a user norvoc with
# a random password for 127.0.0.1 (root logs in over the socket only). Two more users with the
# same password hold fewer privileges on norvoc_test: norvoc_append may SELECT, INSERT and
# CREATE (an append-only account), norvoc_insert only SELECT and INSERT.
# Sourced by scripts/test.sh: start_mariadb exports NORVOC_TEST_MYSQL_URL,
# NORVOC_TEST_MYSQL_APPEND_URL and NORVOC_TEST_MYSQL_INSERT_URL (and
# NORVOC_TEST_MYSQL_RESTART, a command that restarts the server on the same port);
# stop_mariadb stops it by its process id.
# Run by hand: scripts/services/mariadb.sh start|stop|restart <dir>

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
  for i in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

_mariadb_launch() {
  local dir="$1" port i
  port="$(cat "$dir/port")"
  mariadbd --no-defaults --user=root --datadir="$dir/data" --port="$port" \
    --bind-address=127.0.0.1 --socket="$dir/mariadbd.sock" --pid-file="$dir/mariadbd.pid" \
    --log-error="$dir/error.log" --skip-name-resolve --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=2 \
    >>"$dir/server.out" 2>&1 </dev/null &
  echo $! >"$dir/pid"
  for i in $(seq 1 600); do
    if mariadb-admin --no-defaults --socket="$dir/mariadbd.sock" -u root ping >/dev/null 2>&1; then
      return 0
    fi
    if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "mariadbd did not come up; see $dir/error.log" >&2
  return 1
}

_mariadb_stop_dir() {
  local dir="$1" pid
  [ -f "$dir/pid" ] || return 0
  pid="$(cat "$dir/pid")"
  kill "$pid" 2>/dev/null || true
  _norvoc_wait_pid_gone "$pid"
  rm -f "$dir/pid"
}

start_mariadb() {
  local dir="$NORVOC_TEST_RUN_DIR/mariadb" port password
  rm -rf "$dir"
  mkdir -p "$dir"
  mariadb-install-db --no-defaults --user=root --datadir="$dir/data" \
    --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 || {
    echo "mariadb-install-db failed; see $dir/install.log" >&2
    return 1
  }
  port="$(_norvoc_free_port)"
  password="$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  echo "$port" >"$dir/port"
  # Sourced without set -e: a server that doesn't come up, or refuses the set-up, fails here.
  _mariadb_launch "$dir" || return 1
  mariadb --no-defaults --socket="$dir/mariadbd.sock" -u root <<SQL || { echo "setting up the test database failed" >&2; return 1; }
CREATE DATABASE norvoc_test CHARACTER SET utf8mb4;
CREATE USER 'norvoc'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL ON norvoc_test.* TO 'norvoc'@'127.0.0.1';
CREATE USER 'norvoc_append'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT SELECT, INSERT, CREATE ON norvoc_test.* TO 'norvoc_append'@'127.0.0.1';
CREATE USER 'norvoc_insert'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT SELECT, INSERT ON norvoc_test.* TO 'norvoc_insert'@'127.0.0.1';
SQL
  export NORVOC_TEST_MYSQL_URL="mysql://norvoc:$password@127.0.0.1:$port/norvoc_test"
  export NORVOC_TEST_MYSQL_APPEND_URL="mysql://norvoc_append:$password@127.0.0.1:$port/norvoc_test"
  export NORVOC_TEST_MYSQL_INSERT_URL="mysql://norvoc_insert:$password@127.0.0.1:$port/norvoc_test"
  export NORVOC_TEST_MYSQL_RESTART="bash $(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/mariadb.sh restart $dir"
}

stop_mariadb() {
  _mariadb_stop_dir "$NORVOC_TEST_RUN_DIR/mariadb"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  case "${1:-}" in
    start) NORVOC_TEST_RUN_DIR="${2:?run dir}"; mkdir -p "$NORVOC_TEST_RUN_DIR"; start_mariadb
           echo "export NORVOC_TEST_MYSQL_URL='$NORVOC_TEST_MYSQL_URL'"
           echo "export NORVOC_TEST_MYSQL_APPEND_URL='$NORVOC_TEST_MYSQL_APPEND_URL'"
           echo "export NORVOC_TEST_MYSQL_INSERT_URL='$NORVOC_TEST_MYSQL_INSERT_URL'"
           echo "export NORVOC_TEST_MYSQL_RESTART='$NORVOC_TEST_MYSQL_RESTART'" ;;
    stop) _mariadb_stop_dir "${2:?dir}" ;;
    restart) _mariadb_stop_dir "${2:?dir}"; _mariadb_launch "$2" ;;
    *) echo "usage: $0 start <run dir> | stop <mariadb dir> | restart <mariadb dir>" >&2; exit 2 ;;
  esac
fi
