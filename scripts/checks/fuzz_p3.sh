#!/usr/bin/env bash
# Builds the P3 stream fuzzer with clang (libFuzzer, ASan, UBSan) in build-fuzz/ and runs it
# for a bounded time. Fails on any crash, sanitizer report or broken invariant.
# Usage: scripts/checks/fuzz_p3.sh [seconds]   (default 60)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
# shellcheck source=scripts/ccache.sh
source scripts/ccache.sh
seconds="${1:-${FUZZ_SECONDS:-60}}"
dir=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja "${ccache_launcher[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DNORVOC_BUILD_FUZZ=ON -DNORVOC_BUILD_TESTS=OFF -DNORVOC_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$dir" --target p3_stream_fuzz -j "${JOBS:-4}"

# Seed corpus: a few well-formed frames, so the run starts from real traffic.
corpus="$dir/fuzz-corpus/p3_stream"
mkdir -p "$corpus"
# (first byte: where the fuzzer cuts the stream in two reads)
seed() { printf "$(printf '%s' "$2" | tr -d ' ' | sed 's/../\\x&/g')" >"$corpus/$1"; }
seed discovery   '80 8E024200ACC50000160008008F'
seed resend142   '40 8E020000A015000004000104 8DAE000000 8F'
seed resend201   '41 8E0200009D8DAD00000400 0104C9000000 8F'
seed time_reply  '01 8E020000F8560000240001080040 1E18240A0600 8104E5870A00 8F'
seed status      '7F 8E02000089B90000020001020100 0702320 00C0178 8104E5870A00 8F'
seed netsettings '33 8E0242002392000016000804 6401A8C0 8104E5870A00 8F'
seed passing     'A0 8E02000034630000010081 04E5870A00 010401000000 030440E20100 04080010F8C8A32A0600 05022C01 06026400 08020800 8F'
seed two         '90 8E02000067D70000040 08F 8E024200ACC50000160008008F'

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$dir/fuzz/p3_stream_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$corpus"
