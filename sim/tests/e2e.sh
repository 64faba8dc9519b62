#!/usr/bin/env bash
# End-to-end runs of the simulator against the AMB converter, each inside private network
# namespaces of its own (so the fixed decoder ports never collide with anything else).
#
#   e2e.sh flow      SIM AMB WS_TAIL WORKDIR   every generated passing reaches a WebSocket client
#                                              and the RaceResult file exactly once, in order
#   e2e.sh discovery SIM AMB WS_TAIL WORKDIR   norvoc_amb --autoconnect finds "norvoc_sim amb -m"
#                                              across a veth pair between two namespaces
#   e2e.sh serial    SIM AMB WS_TAIL WORKDIR   the simulator's P3 stream reaches norvoc_amb over a
#                                              serial line: socat joins its TCP port to a
#                                              pseudo-terminal (on Windows a COM port)
#   e2e.sh unicode_path SIM AMB WS_TAIL WORKDIR  --rr_file in a folder named with Cyrillic letters
#                                              and an emoji: every passing is written there
#   e2e.sh stop_twice SIM AMB WS_TAIL WORKDIR  a second Ctrl-C while the first stop still waits
#                                              (for a Redis server that never answers, played by
#                                              socat) ends norvoc_amb at once with exit code 130
# Exit code 77 means skipped: no namespace can be made here, or the converter build still
# has a placeholder for a part these runs need ("... not supported yet").
#
# Windows programs: NORVOC_RUNNER names the Wine loader that runs them. The Windows test run
# (scripts/windows/test.sh) is already inside a private network namespace with a Wine prefix
# of its own (NORVOC_TEST_IN_PRIVATE_NETNS set), so these runs stay in it.
set -u
mode="$1" sim="$2" amb="$3" ws_tail="$4" work="$5"
read -r -a runner <<<"${NORVOC_RUNNER:-}"

# shellcheck source=../../norvoc_cli/tests/e2e/e2e_lib.sh
source "$(dirname "$0")/../../norvoc_cli/tests/e2e/e2e_lib.sh"
e2e_in_netns "$0" "$@"

e2e_workdir "$work"
e2e_logs=(sim.log amb.log ws.err)
converter_placeholder() {
  if grep -q "not supported yet" amb.log 2>/dev/null; then
    echo "SKIPPED: the converter build still lacks a part: $(grep -m1 'not supported yet' amb.log)"
    exit 77
  fi
}

if [ "$mode" = flow ]; then
  n=300
  "${runner[@]}" "$sim" amb --skip_telemetry_upload -v -n "1-$n" -d 5-15 -y 1 2>sim.log &
  sim_pid=$!
  pids+=("$sim_pid")
  wait_for 10 grep -q "Listening on: 5403" sim.log || fail "the simulator did not start listening"
  "${runner[@]}" "$amb" 127.0.0.1:5403 --skip_telemetry_upload -w 8088 --rr_file rr.txt 2>amb.log &
  amb_pid=$!
  pids+=("$amb_pid")
  sleep 1
  converter_placeholder
  kill -0 "$amb_pid" 2>/dev/null || fail "norvoc_amb ended at start"
  "${runner[@]}" "$ws_tail" 127.0.0.1 8088 --retry-secs 10 >ws.txt 2>ws.err &
  pids+=("$!")
  wait "$sim_pid"
  sim_code=$?
  [ "$sim_code" = 0 ] || fail "the simulator ended with exit code $sim_code"
  wait_for 20 grep -q "\"passing_number\":$n[,}]" ws.txt || { converter_placeholder; fail "passing $n never reached the WebSocket client"; }
  wait_for 10 grep -q "^$n;" rr.txt || fail "passing $n never reached the RaceResult file"
  sleep 0.5
  # A stop request ends the converter with exit code 0 (under Wine SIGINT arrives as the
  # console's Ctrl-C, so this also runs the Windows stop handler and the runtime's end).
  e2e_ctrl_c "$amb_pid"
  amb_code=$?
  [ "$amb_code" = 0 ] || fail "norvoc_amb ended with exit code $amb_code after Ctrl-C (137: still running after 20 s)"
  grep -q "Stopped" amb.log || fail "norvoc_amb logged no \"Stopped\" after Ctrl-C"
  cleanup
  pids=()

  # What the simulator generated: passing numbers 1..n with their transponders.
  grep -o '>>> {"msg":"PASSING".*' sim.log | sed 's/^>>> //' >generated.txt
  numbers_in generated.txt >generated.n
  [ "$(wc -l <generated.n)" = "$n" ] || fail "the simulator logged $(wc -l <generated.n) passings, not $n"
  seq 1 "$n" | cmp -s - generated.n || fail "the generated numbers are not 1..$n in order"

  # The WebSocket client: a run F..n with nothing missing, doubled or out of order.
  numbers_in ws.txt >ws.n
  first="$(head -n1 ws.n)"
  [ -n "$first" ] || fail "the WebSocket client received nothing"
  seq "$first" "$n" | cmp -s - ws.n || fail "WebSocket numbers are not $first..$n exactly once in order"
  [ "$first" -le $((n / 2)) ] || fail "the WebSocket client only started at passing $first"
  # Each passing carries the transponder the simulator chose for it.
  for f in generated.txt ws.txt; do
    sed -E 's/.*"passing_number":([0-9]+).*"transponder":([0-9]+).*/\1 \2/' "$f" >"$f.pt"
  done
  grep -F -x -f ws.txt.pt generated.txt.pt | wc -l | grep -qx "$(wc -l <ws.n)" ||
    fail "WebSocket passings differ from the generated ones (number/transponder)"

  # The RaceResult file: every passing the converter received, once, in order, up to n.
  cut -d';' -f1 rr.txt >rr.n
  rr_first="$(head -n1 rr.n)"
  seq "$rr_first" "$n" | cmp -s - rr.n || fail "RaceResult numbers are not $rr_first..$n exactly once in order"
  [ "$rr_first" -le "$first" ] || fail "the RaceResult file misses passings the WebSocket client got"
  # And the converter logged each of them once as ">>> {json}".
  grep -o '>>> {"msg":"PASSING".*' amb.log | sed 's/^>>> //' >logged.txt
  numbers_in logged.txt | cmp -s rr.n - || fail "the converter's >>> lines differ from the RaceResult file"
  grep -q "Accepted 127.0.0.1:" sim.log || fail "the simulator never logged the converter's connection"
  echo "flow: $(wc -l <ws.n) passings ($first..$n) reached the WebSocket client, $(wc -l <rr.n) the RaceResult file"
  echo "1 passed, 0 failed"
  exit 0
fi

if [ "$mode" = serial ]; then
  command -v socat >/dev/null || { echo "SKIPPED: socat is not installed"; exit 77; }
  n=40
  "${runner[@]}" "$sim" amb --skip_telemetry_upload -v -n "1-$n" -d 20-60 -y 2 2>sim.log &
  sim_pid=$!
  pids+=("$sim_pid")
  wait_for 10 grep -q "Listening on: 5403" sim.log || fail "the simulator did not start listening"
  # The device end of the line: a raw pseudo-terminal joined to the simulator's TCP port.
  pty_opts="pty,raw,echo=0"
  if [ ${#runner[@]} -gt 0 ]; then
    # A Windows program opens COM7, which Wine maps through the prefix's dosdevices folder.
    link="${WINEPREFIX:-$HOME/.wine}/dosdevices/com7"
    rm -f "$link"
    pty_opts="$pty_opts,link=$link"
  fi
  socat -d -d "$pty_opts" tcp:127.0.0.1:5403 2>socat.log &
  pids+=("$!")
  wait_for 10 grep -q "PTY is /dev/" socat.log || fail "socat made no pseudo-terminal"
  device="$(sed -n 's|.*PTY is \(/dev/[^ ]*\).*|\1|p' socat.log | head -n1)"
  [ ${#runner[@]} -gt 0 ] && device="COM7"
  "${runner[@]}" "$amb" "$device" --skip_telemetry_upload -v --rr_file rr.txt 2>amb.log &
  amb_pid=$!
  pids+=("$amb_pid")
  sleep 1
  converter_placeholder
  kill -0 "$amb_pid" 2>/dev/null || fail "norvoc_amb ended at start"
  wait "$sim_pid"
  sim_code=$?
  [ "$sim_code" = 0 ] || fail "the simulator ended with exit code $sim_code"
  wait_for 20 grep -q "^$n;" rr.txt || fail "passing $n never reached the RaceResult file over $device"
  sleep 0.5
  cleanup
  pids=()
  grep -q "Serial port $device " amb.log || fail "the converter did not log opening $device"
  cut -d';' -f1 rr.txt >rr.n
  rr_first="$(head -n1 rr.n)"
  seq "$rr_first" "$n" | cmp -s - rr.n || fail "RaceResult numbers are not $rr_first..$n exactly once in order"
  [ "$rr_first" -le $((n / 2)) ] || fail "the serial line only delivered from passing $rr_first"
  echo "serial: passings $rr_first..$n reached norvoc_amb over $device"
  echo "1 passed, 0 failed"
  exit 0
fi

if [ "$mode" = unicode_path ]; then
  # The folder name reaches a Windows program through Wine's reading of the arguments, which
  # follows the locale: a UTF-8 one.
  export LC_ALL=C.UTF-8
  folder=$'\u0413\u043e\u043d\u043a\u0430 \U0001F3C1'   # "Гонка 🏁"
  mkdir -p "$folder"
  n=30
  "${runner[@]}" "$sim" amb --skip_telemetry_upload -v -n "1-$n" -d 5-15 -y 1 2>sim.log &
  sim_pid=$!
  pids+=("$sim_pid")
  wait_for 10 grep -q "Listening on: 5403" sim.log || fail "the simulator did not start listening"
  "${runner[@]}" "$amb" 127.0.0.1:5403 --skip_telemetry_upload --rr_file "$folder/rr.txt" 2>amb.log &
  amb_pid=$!
  pids+=("$amb_pid")
  wait "$sim_pid"
  sim_code=$?
  [ "$sim_code" = 0 ] || fail "the simulator ended with exit code $sim_code"
  wait_for 20 grep -q "^$n;" "$folder/rr.txt" || fail "passing $n never reached $folder/rr.txt"
  e2e_ctrl_c "$amb_pid"
  amb_code=$?
  pids=()
  [ "$amb_code" = 0 ] || fail "norvoc_amb ended with exit code $amb_code after Ctrl-C"
  grep -q "Error appending RR passing" amb.log && fail "norvoc_amb could not write $folder/rr.txt"
  [ "$(find . -name rr.txt | wc -l)" = 1 ] || fail "the RaceResult file was written under another name: $(find . -name rr.txt)"
  cut -d';' -f1 "$folder/rr.txt" >rr.n
  rr_first="$(head -n1 rr.n)"
  seq "$rr_first" "$n" | cmp -s - rr.n || fail "RaceResult numbers are not $rr_first..$n exactly once in order"
  echo "unicode_path: passings $rr_first..$n written to $folder/rr.txt"
  echo "1 passed, 0 failed"
  exit 0
fi

if [ "$mode" = stop_twice ]; then
  command -v socat >/dev/null || { echo "SKIPPED: socat is not installed"; exit 77; }
  # A "Redis server" that takes connections and never answers: the start-up query waits for
  # its answer up to 60 s, so the first stop can't finish before the second Ctrl-C comes.
  socat -d -d -u TCP-LISTEN:6391,bind=127.0.0.1,reuseaddr,fork OPEN:/dev/null 2>socat.log &
  pids+=("$!")
  e2e_logs+=(socat.log)
  wait_for 10 grep -q "listening on" socat.log || fail "socat did not listen on port 6391"
  "${runner[@]}" "$amb" 127.0.0.1:5403 --skip_telemetry_upload -v -c 60000 -b redis://127.0.0.1:6391/0 2>amb.log &
  amb_pid=$!
  pids+=("$amb_pid")
  wait_for 20 grep -q "accepting connection" socat.log || fail "norvoc_amb never connected to the silent Redis server"
  sleep 0.5
  kill -INT "$amb_pid"
  wait_for 20 grep -q "Stopping on " amb.log || fail "norvoc_amb did not take the first Ctrl-C as a stop"
  kill -0 "$amb_pid" 2>/dev/null || fail "norvoc_amb ended on the first Ctrl-C, with the database still waited for"
  e2e_ctrl_c "$amb_pid"
  amb_code=$?
  [ "$amb_code" = 130 ] || fail "norvoc_amb ended with exit code $amb_code after a second Ctrl-C, not 130 (137: still running after 20 s)"
  echo "stop_twice: a second Ctrl-C ended norvoc_amb at once with exit code 130"
  echo "1 passed, 0 failed"
  exit 0
fi

if [ "$mode" = discovery ]; then
  # Namespace A (this one) plays the decoder's network, namespace B the converter's machine.
  ip link add va type veth peer name vb || { echo "SKIPPED: no veth pair can be made here"; exit 77; }
  unshare -n sleep 600 &
  holder=$!
  pids+=("$holder")
  sleep 0.2
  ip link set vb netns "$holder" || fail "can't move the veth end into the second namespace"
  ip addr add 10.77.0.1/24 dev va
  ip link set va up
  ip route replace default dev va
  in_b() { nsenter -t "$holder" -n "$@"; }
  in_b ip link set lo up
  in_b ip addr add 10.77.0.2/24 dev vb
  in_b ip link set vb up
  in_b ip route add default dev vb

  "$sim" amb --skip_telemetry_upload -v -m 10.77.0.1 --decoder-id 0A87E5 -n 1-100000 -d 50-100 2>sim.log &
  pids+=("$!")
  wait_for 10 grep -q "Starting autodiscovery loop" sim.log || fail "the discovery responder did not start"
  nsenter -t "$holder" -n "$amb" --autoconnect --skip_telemetry_upload -w 8088 2>amb.log </dev/null &
  amb_pid=$!
  pids+=("$amb_pid")
  sleep 1
  converter_placeholder
  wait_for 15 grep -q "Connecting to 10.77.0.1" amb.log || { converter_placeholder; fail "norvoc_amb did not pick the simulator's address"; }
  wait_for 15 grep -q ">>> {\"msg\":\"PASSING\"" amb.log || { converter_placeholder; fail "no passing reached norvoc_amb after discovery"; }
  grep -q "Received UDP len" sim.log || fail "the simulator logged no discovery request"
  grep -q "Accepted 10.77.0.2:" sim.log || fail "the simulator did not see the converter connect from the other namespace"
  echo "discovery: norvoc_amb found the simulator at 10.77.0.1 and received its passings"
  echo "1 passed, 0 failed"
  exit 0
fi
echo "unknown mode $mode"
exit 2
