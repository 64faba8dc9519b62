#!/usr/bin/env bash
# Builds everything and runs the whole test suite:
#   1. installs missing packages (scripts/setup.sh),
#   2. builds the suite (build/) and an AddressSanitizer+UBSan build (build-asan/), the latter
#      with all the sources of each library and test program in one unit (a name at file
#      level that two of them share fails there, whatever the batches of four),
#   3. starts the private test servers of scripts/services/*.sh on loopback,
#   4. runs every test in build/, and in build-asan/ all but those labelled "slow",
#   5. runs the extra checks of scripts/checks/*.sh (bounded fuzz runs and the like),
#   6. stops the servers, pass or fail,
#   7. builds the Windows programs (in the background from the start of the tests) and runs
#      their tests under Wine (scripts/windows/test.sh; NORVOC_SKIP_WINDOWS=1 leaves this out
#      of a local run, never out of CI).
# At the end (also after a failure) it prints the time each stage took.
# Usage: scripts/test.sh            (from anywhere)
#        JOBS=4 scripts/test.sh     (parallel build and test jobs; default: all cores)
# Caches: ccache's own (CCACHE_DIR), the Windows libraries and FerretDB in NORVOC_CACHE_DIR
# (default ~/.cache/norvoc), Go's (GOMODCACHE, GOCACHE).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${JOBS:-$(nproc)}"

# stage NAME: ends the stage under way and starts NAME; stage_times prints them all.
stage_names=()
stage_starts=()
stage() {
  stage_names+=("$1")
  stage_starts+=("$SECONDS")
  echo "== $1"
}
stage_times() {
  local i n=${#stage_names[@]} end secs total=0
  [ "$n" -gt 0 ] || return 0
  echo "== stage times"
  for ((i = 0; i < n; i++)); do
    end="${stage_starts[i + 1]:-$SECONDS}"
    secs=$((end - stage_starts[i]))
    total=$((total + secs))
    printf '%-44s %3d:%02d\n' "${stage_names[i]}" $((secs / 60)) $((secs % 60))
  done
  printf '%-44s %3d:%02d\n' "total" $((total / 60)) $((total % 60))
}

finish() { stage_times; }
trap finish EXIT

stage "packages"
bash scripts/setup.sh

windows=1
if [ "${NORVOC_SKIP_WINDOWS:-}" = 1 ] && [ "${CI:-}" != true ]; then windows=0; fi

# The one-time builds of FerretDB and of the Windows libraries (both cached) start now, in
# the background at the lowest priority: they take what the stages before theirs leave idle
# (downloads, single-threaded configure and link steps, tests that wait) and hardly slow
# those stages down. Their own stages below wait for what is left. Output: build/<name>.log.
mkdir -p build
declare -A bg_pid=()
in_background() {  # in_background NAME COMMAND...
  local name="$1"; shift
  # A process group of its own (job control), so that a failed run stops all of it; the same
  # session, so that its priority counts against the stages (the kernel's autogroup
  # scheduling shares the processor between sessions, whatever their priority).
  set -m
  nice -n 19 "$@" >"build/$name.log" 2>&1 </dev/null &
  bg_pid[$name]=$!
  set +m
}
# wait_background NAME: waits for it; on failure shows its log and fails.
wait_background() {
  local pid="${bg_pid[$1]}"
  unset "bg_pid[$1]"
  if ! wait "$pid"; then
    echo "$1 failed; its log (build/$1.log):" >&2
    tail -60 "build/$1.log" >&2
    return 1
  fi
}
stop_background() {
  local pid
  for pid in "${bg_pid[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
}
in_background ferretdb bash -c 'source scripts/services/mongo.sh && _mongo_ferretdb_binary'
if [ "$windows" = 1 ]; then
  in_background windows_deps env JOBS="$jobs" bash scripts/windows/deps.sh
fi
finish() {
  stop_background
  stage_times
}

# No debug information in these builds: it roughly doubles the compile time of the
# Asio/Beast code and the tests don't need it (sanitizer reports still name functions).
# shellcheck source=scripts/ccache.sh
source scripts/ccache.sh
configure() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja "${ccache_launcher[@]}" "$@" >/dev/null
}

stage "build"
configure build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
stage "build (address and undefined-behaviour sanitizers)"
# -Og: half the compile time of -O1 for an Asio file with the sanitizers' checks in it (the
# checks are the same). No benchmarks and no slow tests: this build runs neither (the check
# one_batch.sh compiles the slow ones here). One batch per library and test program: a fifth
# less compile time than batches of four, and the check that no two of their files share a
# name at file level (build/ keeps the batches of four that a developer's build has).
configure build-asan -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-Og -DNORVOC_SANITIZE=ON \
  -DNORVOC_BUILD_BENCH=OFF -DNORVOC_BUILD_SLOW_TESTS=OFF -DNORVOC_BATCH_SIZE=0
if ! cmake --build build-asan -j "$jobs"; then
  echo "build-asan compiles all the sources of each library and test program in one unit:" \
    "a 'redefinition' or 'conflicting declaration' there is a name at file level that two" \
    "of its files share; give one a name of its own (README, unity build)." >&2
  exit 1
fi

# Private servers for the store tests; each service file defines start_<name>/stop_<name>
# and exports the URL variables its tests read.
export NORVOC_TEST_RUN_DIR="${NORVOC_TEST_RUN_DIR:-$root/build/test-run}"
rm -rf "$NORVOC_TEST_RUN_DIR"
mkdir -p "$NORVOC_TEST_RUN_DIR"
# shellcheck source=scripts/test_services.sh
source scripts/test_services.sh
finish() {
  stop_background
  stop_test_services
  stage_times
}
# The MongoDB-compatible test server, built once (cached).
stage "FerretDB (built once, then cached)"
wait_background ferretdb
stage "test servers"
start_test_services

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The tests leave the processor idle much of the time (they wait for timers and peers), and
# the Windows programs need not wait for them: their build starts now, at the lowest priority,
# once the Windows libraries are there. Not earlier: next to the builds above it would only
# take memory.
if [ "$windows" = 1 ]; then
  in_background windows_build env JOBS="$jobs" bash scripts/windows/build.sh
fi

stage "tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
stage "tests under the sanitizers"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE 'slow'

shopt -s nullglob
for f in scripts/checks/*.sh; do
  stage "check $(basename "$f" .sh)"
  JOBS="$jobs" bash "$f"
done
stop_test_services

# The Windows build of every deliverable and its tests under Wine (scripts/windows/test.sh,
# servers of their own). A local run may leave it out with NORVOC_SKIP_WINDOWS=1; CI never does.
if [ "$windows" = 0 ]; then
  echo "== Windows build and tests: skipped (NORVOC_SKIP_WINDOWS=1)"
else
  stage "Windows libraries (built once, then cached)"
  wait_background windows_deps
  stage "Windows build"
  wait_background windows_build
  stage "Windows tests under Wine"
  JOBS="$jobs" bash scripts/windows/test.sh
fi
echo "== all tests passed"
