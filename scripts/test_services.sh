# Starts and stops the private test servers of scripts/services/*.sh. Sourced by
# scripts/test.sh and scripts/windows/test.sh.
#   start_test_services  sources each service file and calls its start_<name> (which exports
#                        the URL variables its tests read)
#   stop_test_services   stops every server started so far (callers run it at exit, pass or
#                        fail: trap stop_test_services EXIT)
# NORVOC_TEST_RUN_DIR must name the folder the servers keep their data in.

_norvoc_started_services=()

stop_test_services() {
  local s
  for s in "${_norvoc_started_services[@]}"; do "stop_$s" || true; done
  _norvoc_started_services=()
}

start_test_services() {
  local root f name
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  shopt -s nullglob
  for f in "$root"/scripts/services/*.sh; do
    # shellcheck source=/dev/null
    source "$f"
    name="$(basename "$f" .sh)"
    echo "== starting $name"
    "start_$name"
    _norvoc_started_services+=("$name")
  done
  shopt -u nullglob
}
