#!/usr/bin/env bash
# ThreadSanitizer run of the runtime primitives: the broadcast channel and the cancellation
# token, with concurrent senders, receivers and cancellers. Builds only what it runs.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
# shellcheck source=scripts/ccache.sh
source scripts/ccache.sh
jobs="${JOBS:-4}"
dir=build-tsan

# -O1, as ThreadSanitizer's own documentation suggests, compiles faster than -O2.
cmake -S . -B "$dir" -G Ninja "${ccache_launcher[@]}" -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O1 \
  -DNORVOC_TSAN=ON -DNORVOC_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target common_tsan_tests >"$dir/tsan-build.log" 2>&1 || { tail -50 "$dir/tsan-build.log"; exit 1; }
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
"$dir/common/common_tsan_tests" \
  --gtest_filter='Broadcast*:CancellationToken*:RecvError*' --gtest_brief=1
