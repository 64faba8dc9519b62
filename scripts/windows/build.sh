#!/usr/bin/env bash
# Builds the 64-bit Windows programs (norvoc_amb.exe, norvoc_prochip.exe, norvoc_rr.exe,
# norvoc_vostok.exe, norvoc_sim.exe, norvoc_x2.exe and the bridge library norvoc.dll) and
# their test programs, cross-compiled with MinGW-w64 and statically linked,
# into build-windows/. From a fresh Debian 12 machine: installs the packages
# (scripts/setup.sh), builds the C libraries once (scripts/windows/deps.sh, cached in
# ~/.cache/norvoc/), configures and builds.
#   scripts/windows/build.sh                  everything
#   scripts/windows/build.sh norvoc_amb       only the named targets
#   JOBS=4 scripts/windows/build.sh           parallel jobs (default 2)
#   NORVOC_WINDOWS_BUILD_DIR=dir              another build folder
#   NORVOC_BATCH_SIZE=4 scripts/windows/build.sh   sources per compilation (default 0: all of
#                                             a library or test program in one, a fifth less
#                                             compile time, and a check that no two of its
#                                             files share a name at file level)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
jobs="${JOBS:-2}"
build="${NORVOC_WINDOWS_BUILD_DIR:-build-windows}"

bash scripts/setup.sh
deps="$(JOBS="$jobs" bash scripts/windows/deps.sh)"

# shellcheck source=scripts/ccache.sh
source scripts/ccache.sh
cmake -S . -B "$build" -G Ninja --toolchain scripts/windows/mingw64.cmake \
  -DNORVOC_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DNORVOC_BATCH_SIZE="${NORVOC_BATCH_SIZE:-0}" \
  "${ccache_launcher[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j "$jobs" "${targets[@]}"
