#!/usr/bin/env bash
# Every library and test program compiled with all of its sources in one translation unit
# (-DNORVOC_BATCH_SIZE=0), so that a name at file level that two of its sources share fails
# the day it is written, not the day an added file regroups the batches of four.
# scripts/test.sh builds its sanitizer build (build-asan/) and the Windows build that way;
# this check adds what build-asan/ leaves out, the test programs labelled slow. Run on its own
# (no such build-asan/), it builds them all in build-one-batch/, unoptimised.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
# shellcheck source=scripts/ccache.sh
source scripts/ccache.sh
jobs="${JOBS:-4}"

dir=build-asan
if ! grep -qx 'NORVOC_BATCH_SIZE:STRING=0' "$dir/CMakeCache.txt" 2>/dev/null; then
  dir=build-one-batch
  cmake -S . -B "$dir" -G Ninja "${ccache_launcher[@]}" -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_CXX_FLAGS=-O0 -DNORVOC_BATCH_SIZE=0 -DNORVOC_BUILD_BENCH=OFF >/dev/null
fi
if ! cmake --build "$dir" -j "$jobs" --target norvoc_batched >"$dir/one-batch.log" 2>&1; then
  grep -E 'error:|FAILED:' "$dir/one-batch.log" | head -40
  echo "$dir compiles all the sources of each library and test program in one unit:" \
    "a 'redefinition' or 'conflicting declaration' there is a name at file level that two" \
    "of its files share; give one a name of its own (README, unity build). Log:" \
    "$dir/one-batch.log" >&2
  exit 1
fi
echo "Every library and test program compiles with all its sources in one unit ($dir)."
