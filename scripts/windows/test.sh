#!/usr/bin/env bash
# Builds the Windows programs (scripts/windows/build.sh) and runs the Windows tests under Wine:
# the unit-test programs (the store's against database servers of its own), the simulator's
# exit codes, the simulator -> norvoc_amb.exe, norvoc_rr.exe and norvoc_vostok.exe flows, the
# ProChip flow, the X2 converter against the fake SDK, the bridge DLL's exports and a serial
# run over a COM port (a socat pseudo-terminal). Extra arguments go to ctest, e.g.
#   scripts/windows/test.sh                 everything
#   scripts/windows/test.sh -R port_tests   one test program
#   scripts/windows/test.sh -LE slow        without the end-to-end runs
#   NORVOC_WINDOWS_NO_SERVERS=1 scripts/windows/test.sh -LE server   without database servers
# Under Wine the wineserver owns every socket, so the whole run happens inside one private
# network namespace (loopback up, default route over it; needs root or user namespaces) with
# a Wine prefix of its own in build-windows/wine-prefix, whose server starts and ends inside
# it. Without a namespace the tests that need one are skipped.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
jobs="${JOBS:-2}"
build="${NORVOC_WINDOWS_BUILD_DIR:-build-windows}"
build="$(cd "$root" && mkdir -p "$build" && cd "$build" && pwd)"

if [ -z "${NORVOC_WINDOWS_IN_NETNS:-}" ]; then
  NORVOC_WINDOWS_BUILD_DIR="$build" JOBS="$jobs" bash scripts/windows/build.sh
  # The namespace has no way out: the MongoDB-compatible test server is built (once) out here.
  # shellcheck source=scripts/services/mongo.sh
  (source scripts/services/mongo.sh && _mongo_ferretdb_binary >/dev/null)
  for flags in -n -rn; do
    if unshare "$flags" true 2>/dev/null; then
      exec unshare "$flags" env NORVOC_WINDOWS_IN_NETNS=1 bash "$0" "$@"
    fi
  done
  echo "windows tests: no private network namespace can be made here; the tests that need one are skipped" >&2
  export NORVOC_WINDOWS_IN_NETNS=none
fi

if [ "$NORVOC_WINDOWS_IN_NETNS" = 1 ]; then
  ip link set lo up
  ip route add default dev lo 2>/dev/null || true
  export NORVOC_TEST_IN_PRIVATE_NETNS=1
fi

export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="   # no .NET or browser engine prompts
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
# One server for the whole run (each program start is then quick), stopped at the end.
"$wineserver" -k 2>/dev/null || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== Wine prefix $WINEPREFIX (once per build folder)"
  "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
  # wineboot leaves its server running for a few seconds; a second server for the prefix
  # would refuse to start.
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
fi
# Its own messages (with Debian's Wine, an object dump when a program group is hung up) go
# to a file in the build folder.
"$wineserver" -p 2>"$build/wineserver.log"
# Wine's background programs (services.exe, explorer.exe, ...) start with the first program
# and inherit its standard streams: started here, they hold no test's output pipe open (CTest
# would wait for that pipe to close until the test's time-out).
"$wine" wineboot </dev/null >/dev/null 2>&1 || true
# shellcheck source=scripts/test_services.sh
source scripts/test_services.sh
finish() {
  stop_test_services
  "$wineserver" -k 2>/dev/null || true
}
trap finish EXIT
if [ "$NORVOC_WINDOWS_IN_NETNS" = 1 ] && [ "${NORVOC_WINDOWS_NO_SERVERS:-}" != 1 ]; then
  # The database servers of the store tests, private to this namespace
  # (NORVOC_WINDOWS_NO_SERVERS=1 skips them, and the store's server tests skip too).
  export NORVOC_TEST_RUN_DIR="$build/test-run"
  rm -rf "$NORVOC_TEST_RUN_DIR"
  mkdir -p "$NORVOC_TEST_RUN_DIR"
  start_test_services
fi

# Tests left out under Wine (and named in the README), each for a reason of Wine's own, so
# that the rest guards the Windows build:
#   WsServerTest.ClientThatStopsReadingIsClosedAfterTheGraceAtCancellation: closing a socket
#     under Wine does not end a send that waits for a client which stopped reading (Windows
#     cancels the sends of a socket it closes).
#   Accept.ClientThatResetsAtOnceIsNamed: Wine does not hand the simulator a connection that
#     its client reset at once.
wine_pending=(
  WsServerTest.ClientThatStopsReadingIsClosedAfterTheGraceAtCancellation
  Accept.ClientThatResetsAtOnceIsNamed
)
export GTEST_FILTER="-$(IFS=:; echo "${wine_pending[*]}")"

echo "== Windows tests under Wine"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 "$@"
