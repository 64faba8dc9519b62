#!/usr/bin/env bash
# Builds everything and runs the whole test suite:
#   1. installs missing packages (scripts/setup.sh),
#   2. builds the suite (build/) and an AddressSanitizer+UBSan build (build-asan/),
#   3. starts the private test servers of scripts/services/*.sh on loopback,
#   4. runs every test in build/, and in build-asan/ all but those labelled "slow",
#   5. runs the extra checks of scripts/checks/*.sh (bounded fuzz runs and the like),
#   6. stops the servers, pass or fail.
# Usage: scripts/test.sh            (from anywhere)
#        JOBS=4 scripts/test.sh     (parallel build and test jobs; default: all cores)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${JOBS:-$(nproc)}"

bash scripts/setup.sh

# No debug information in these builds: it roughly doubles the compile time of the
# Asio/Beast code and the tests don't need it (sanitizer reports still name functions).
configure() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

echo "== build"
configure build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
echo "== build (address and undefined-behaviour sanitizers)"
configure build-asan -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O1 -DNORVOC_SANITIZE=ON \
  -DNORVOC_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"

# Private servers for the store tests; each service file defines start_<name>/stop_<name>
# and exports the URL variables its tests read.
export NORVOC_TEST_RUN_DIR="${NORVOC_TEST_RUN_DIR:-$root/build/test-run}"
rm -rf "$NORVOC_TEST_RUN_DIR"
mkdir -p "$NORVOC_TEST_RUN_DIR"
started=()
stop_services() {
  local s
  for s in "${started[@]}"; do "stop_$s" || true; done
}
trap stop_services EXIT
shopt -s nullglob
for f in scripts/services/*.sh; do
  # shellcheck source=/dev/null
  source "$f"
  name="$(basename "$f" .sh)"
  echo "== starting $name"
  "start_$name"
  started+=("$name")
done

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
echo "== tests under the sanitizers"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE 'slow'

for f in scripts/checks/*.sh; do
  echo "== check $(basename "$f" .sh)"
  bash "$f"
done
echo "== all tests passed"
