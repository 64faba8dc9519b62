#!/usr/bin/env bash
# The program's exit codes and final error line, run as a user would.
# Usage: exit_codes.sh <path to norvoc_sim> [<path to norvoc_ws_tail>]
# Windows programs run through the Wine loader named by NORVOC_RUNNER; their CR LF line ends
# are read as LF.
set -u
sim="$1"
tail_tool="${2:-}"
read -r -a runner <<<"${NORVOC_RUNNER:-}"
fail=0
check() {  # expected-code expected-stderr-text args...
  local want_code="$1" want_text="$2"; shift 2
  local err code
  err="$(set -o pipefail; "${runner[@]}" "$sim" --skip_telemetry_upload "$@" 2>&1 >/dev/null | tr -d '\r')"
  code=$?
  if [ "$code" != "$want_code" ] || ! grep -qF -- "$want_text" <<<"$err"; then
    echo "FAIL: norvoc_sim $* -> exit $code (want $want_code), stderr: $err"
    fail=1
  fi
}
check 1 'Error: "Invalid value of hits"' --hits 65536
check 1 'Error: "Invalid value of hits"' --hits x bogus-type
check 1 'Error: "invalid range 3000-1"' -n 3000-1
check 1 'Error: "Invalid ip address"' -m 192.168.001.10
check 1 'Invalid decoder type. Use AMB, RR or Vostok' rr-usb
check 2 'verbose' -v -q
check 2 'nonsense' --nonsense
check 0 '' --help
check 0 '' -V
"${runner[@]}" "$sim" -V | tr -d '\r' | grep -q '^Norvo Simulator (.*) 7\.5\.0/[0-9a-f]\{40\}$' ||
  { echo "FAIL: version line"; fail=1; }
if [ -n "$tail_tool" ]; then
  for h in --help -h; do
    out="$(set -o pipefail; "${runner[@]}" "$tail_tool" "$h" 2>/dev/null | tr -d '\r')"; code=$?
    if [ "$code" != 0 ] || ! grep -qF -- '[--until TEXT]' <<<"$out"; then
      echo "FAIL: norvoc_ws_tail $h -> exit $code: $out"; fail=1
    fi
  done
  for args in "" "127.0.0.1" "127.0.0.1 1 --count x" "127.0.0.1 1 --retry-secs 99999999999999999999" \
              "127.0.0.1 1 --bogus"; do
    # shellcheck disable=SC2086
    err="$(set -o pipefail; "${runner[@]}" "$tail_tool" $args 2>&1 >/dev/null | tr -d '\r')"; code=$?
    if [ "$code" != 2 ] || ! grep -qF -- 'usage: norvoc_ws_tail HOST PORT' <<<"$err"; then
      echo "FAIL: norvoc_ws_tail $args -> exit $code (want 2): $err"; fail=1
    fi
  done
fi
# A single passing with no pauses: exit code 0 after "Reached max passing number". It listens
# on the RaceResult port, so it runs in a private network namespace where one can be made.
# (The Windows test run is inside one already, with a Wine prefix of its own.)
isolate=()
[ -z "${NORVOC_TEST_IN_PRIVATE_NETNS:-}" ] && unshare -n true 2>/dev/null && isolate=(unshare -n)
out="$(timeout 20 "${isolate[@]}" "${runner[@]}" "$sim" --skip_telemetry_upload rr -n 7 -d 0 2>&1)"
code=$?
if [ "$code" != 0 ] || ! grep -q 'Reached max passing number, finished.' <<<"$out"; then
  echo "FAIL: single passing run -> exit $code: $out"; fail=1
fi
[ "$fail" = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$fail"
