#!/usr/bin/env bash
# Builds everything and runs the whole test suite:
#   1. installs missing packages (scripts/setup.sh),
#   2. builds the suite (build/) and an AddressSanitizer+UBSan build (build-asan/),
#   3. starts the private test servers of scripts/services/*.sh on loopback,
#   4. runs every test in build/, and in build-asan/ all but those labelled "slow",
#   5. runs the extra checks of scripts/checks/*.sh (bounded fuzz runs and the like),
#   6. stops the servers, pass or fail,
#   7. builds the Windows programs and runs their tests under Wine (scripts/windows/test.sh;
#      NORVOC_SKIP_WINDOWS=1 leaves this out of a local run, never out of CI).
# Usage: scripts/test.sh            (from anywhere)
#        JOBS=4 scripts/test.sh     (parallel build and test jobs; default: all cores)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${JOBS:-$(nproc)}"

bash scripts/setup.sh

# No debug information in these builds: it roughly doubles the compile time of the
# Asio/Beast code and the tests don't need it (sanitizer reports still name functions).
# ccache (installed by setup.sh) keeps the objects of earlier runs; paths below the checkout
# are hashed relative to it, so a fresh clone elsewhere (as in CI) still finds them.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
configure() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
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
# shellcheck source=scripts/test_services.sh
source scripts/test_services.sh
trap stop_test_services EXIT
start_test_services

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
echo "== tests under the sanitizers"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE 'slow'

shopt -s nullglob
for f in scripts/checks/*.sh; do
  echo "== check $(basename "$f" .sh)"
  bash "$f"
done
stop_test_services

# The Windows build of every deliverable and its tests under Wine (scripts/windows/test.sh,
# servers of their own). A local run may leave it out with NORVOC_SKIP_WINDOWS=1; CI never does.
if [ "${NORVOC_SKIP_WINDOWS:-}" = 1 ] && [ "${CI:-}" != true ]; then
  echo "== Windows build and tests: skipped (NORVOC_SKIP_WINDOWS=1)"
else
  echo "== Windows build and tests under Wine"
  JOBS="$jobs" bash scripts/windows/test.sh
fi
echo "== all tests passed"
