# MongoDB-compatible test server for the MongoDB store tests: FerretDB with its SQLite back
# end, on loopback, data in a private folder under $NORVOC_TEST_RUN_DIR.
# Sourced by scripts/test.sh; defines start_mongo and stop_mongo.
#   start_mongo  builds FerretDB once (cached under ~/.cache/norvoc), starts it, waits until
#                it answers and exports NORVOC_TEST_MONGO_URL.
#   stop_mongo   stops the server it started, by its pid.
#   restart_mongo  kills that server (SIGKILL: a crash) and starts it again on the same port
#                with the same data.
# FerretDB is a test-only tool, built from the Go module proxy. Building takes a few
# minutes the first time; later runs reuse the cached binary.

NORVOC_FERRETDB_VERSION="v1.24.2"
NORVOC_GO_TOOLCHAIN="go1.24.3"

_mongo_cache_dir() {
  echo "${NORVOC_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/norvoc}"
}

# Prints the path of a Go command of version 1.21 or newer (older ones can't fetch the
# toolchain FerretDB asks for). Fetches a Go toolchain from the Go module proxy when none
# is installed.
_mongo_find_go() {
  local candidate version minor
  for candidate in "${NORVOC_GO:-}" "$(command -v go 2>/dev/null || true)" /usr/local/go/bin/go \
                   "$(_mongo_cache_dir)/go-toolchain/bin/go"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] || continue
    version="$("$candidate" env GOVERSION 2>/dev/null || true)"   # go1.24.3
    minor="$(echo "$version" | sed -n 's/^go1\.\([0-9]*\).*/\1/p')"
    if [ -n "$minor" ] && [ "$minor" -ge 21 ]; then
      echo "$candidate"
      return 0
    fi
  done
  _mongo_fetch_go
}

# The Go module proxy this machine is set up for: the first http(s) entry of `go env GOPROXY`
# (an installed go command of any version), else of the GOPROXY variable.
_mongo_go_proxy() {
  local list="" candidate entry entries
  for candidate in "${NORVOC_GO:-}" "$(command -v go 2>/dev/null || true)" /usr/local/go/bin/go; do
    [ -n "$candidate" ] && [ -x "$candidate" ] || continue
    list="$("$candidate" env GOPROXY 2>/dev/null || true)"
    [ -n "$list" ] && break
  done
  [ -n "$list" ] || list="${GOPROXY:-}"
  IFS=',|' read -r -a entries <<<"$list"
  for entry in "${entries[@]}"; do
    case "$entry" in http://*|https://*) echo "${entry%/}"; return 0 ;; esac
  done
  echo "mongo.sh: no Go module proxy is configured here (set GOPROXY)" >&2
  return 1
}

# Fetches a Go toolchain into the cache and prints the path of its go command. The
# toolchain is itself a module on the Go module proxy (golang.org/toolchain).
_mongo_fetch_go() {
  local dest arch zip tmp proxy
  proxy="$(_mongo_go_proxy)" || return 1
  dest="$(_mongo_cache_dir)/go-toolchain"
  case "$(uname -m)" in
    x86_64) arch=amd64 ;;
    aarch64|arm64) arch=arm64 ;;
    *) echo "mongo.sh: no Go toolchain for $(uname -m)" >&2; return 1 ;;
  esac
  zip="v0.0.1-${NORVOC_GO_TOOLCHAIN}.linux-${arch}.zip"
  tmp="$(mktemp -d)"
  echo "mongo.sh: fetching the Go toolchain ${NORVOC_GO_TOOLCHAIN} from the Go module proxy" >&2
  if ! curl -fsSL -o "$tmp/go.zip" "$proxy/golang.org/toolchain/@v/$zip"; then
    rm -rf "$tmp"
    echo "mongo.sh: could not fetch the Go toolchain" >&2
    return 1
  fi
  (cd "$tmp" && unzip -q go.zip)
  rm -rf "$dest"
  mkdir -p "$(dirname "$dest")"
  mv "$tmp/golang.org/toolchain@v0.0.1-${NORVOC_GO_TOOLCHAIN}.linux-${arch}" "$dest"
  chmod +x "$dest"/bin/* "$dest"/pkg/tool/*/* 2>/dev/null || true
  rm -rf "$tmp"
  echo "$dest/bin/go"
}

# Prints the path of the FerretDB binary, building it first when it is not cached.
_mongo_ferretdb_binary() {
  local dir bin
  dir="$(_mongo_cache_dir)/ferretdb-${NORVOC_FERRETDB_VERSION}"
  bin="$dir/ferretdb"
  if [ -x "$bin" ]; then
    echo "$bin"
    return 0
  fi
  mkdir -p "$dir"
  (
    # One build at a time, also across concurrent test runs.
    flock 9
    [ -x "$bin" ] && exit 0
    set -e
    go_cmd="$(_mongo_find_go)"
    echo "mongo.sh: building FerretDB ${NORVOC_FERRETDB_VERSION} (once; takes a few minutes)" >&2
    work="$(mktemp -d)"
    trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
    src="$(cd "$work" && GOFLAGS= "$go_cmd" mod download -json \
             "github.com/FerretDB/FerretDB@${NORVOC_FERRETDB_VERSION}" |
           sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')"
    [ -d "$src" ] || { echo "mongo.sh: FerretDB sources not found" >&2; exit 1; }
    # The module's sources lack the version file that a release build writes from git.
    cp -r "$src" "$work/src"
    chmod -R u+w "$work/src"
    echo "${NORVOC_FERRETDB_VERSION}" > "$work/src/build/version/version.txt"
    (cd "$work/src" && GOFLAGS=-p=4 "$go_cmd" build -trimpath -o "$bin.tmp" ./cmd/ferretdb)
    mv "$bin.tmp" "$bin"
  ) 9>"$dir/.build.lock" || return 1
  echo "$bin"
}

# A loopback TCP port that nothing listens on now.
_mongo_free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! ss -ltnH "sport = :$port" 2>/dev/null | grep -q .; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

start_mongo() {
  local bin run port pid
  bin="$(_mongo_ferretdb_binary)" || { echo "mongo.sh: FerretDB unavailable" >&2; return 1; }
  run="${NORVOC_TEST_RUN_DIR:?NORVOC_TEST_RUN_DIR must be set}/mongo"
  rm -rf "$run"
  mkdir -p "$run/data" "$run/state"
  for _ in 1 2 3 4 5; do
    port="$(_mongo_free_port)" || return 1
    if _mongo_launch "$bin" "$run" "$port"; then
      export NORVOC_TEST_MONGO_URL="mongodb://127.0.0.1:$port/"
      echo "mongo.sh: FerretDB listening on 127.0.0.1:$port (pid $(cat "$run/pid"))"
      return 0
    fi
  done
  echo "mongo.sh: FerretDB did not start; its log:" >&2
  cat "$run/ferretdb.log" >&2 || true
  return 1
}

# Starts FerretDB on the port with the data of the run folder and waits until it accepts
# connections; false (the process ended) when it does not come up.
_mongo_launch() {
  local bin="$1" run="$2" port="$3" pid
  "$bin" --listen-addr="127.0.0.1:$port" --handler=sqlite \
    --sqlite-url="file:$run/data/" --state-dir="$run/state" \
    --telemetry=disable --debug-addr=- --log-level=warn >>"$run/ferretdb.log" 2>&1 &
  pid=$!
  echo "$pid" >"$run/pid"
  echo "$port" >"$run/port"
  # Ready when it accepts connections; give up when the process is gone.
  for _ in $(seq 1 300); do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return 1
}

restart_mongo() {
  local run pid bin
  run="${NORVOC_TEST_RUN_DIR:?}/mongo"
  [ -f "$run/pid" ] && [ -f "$run/port" ] || { echo "mongo.sh: no server to restart" >&2; return 1; }
  pid="$(cat "$run/pid")"
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true  # when it is a child of this shell
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  bin="$(_mongo_ferretdb_binary)" || return 1
  _mongo_launch "$bin" "$run" "$(cat "$run/port")" || { echo "mongo.sh: FerretDB did not come back" >&2; return 1; }
}

stop_mongo() {
  local run pid
  run="${NORVOC_TEST_RUN_DIR:?}/mongo"
  [ -f "$run/pid" ] || return 0
  pid="$(cat "$run/pid")"
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$run/pid"
  unset NORVOC_TEST_MONGO_URL
}
