#!/bin/bash
# Builds the fuzz targets of outside input (byte formats and what readers send) with clang 16
# and runs each for a while.
# Usage: fuzz/run_formats.sh [SECONDS per target, default 60] [BUILD FOLDER, default build-fuzz]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${2:-$root/build-fuzz}
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DBRENNOAK_FUZZ=ON \
  -DBRENNOAK_TESTS=OFF -DBRENNOAK_BENCH=OFF >/dev/null
targets=(fuzz_ticket fuzz_manifest fuzz_record fuzz_report)
# What a reader sends an owner.
targets+=(fuzz_get_request fuzz_record_request fuzz_report_request)
# What an owner sends a receiver.
targets+=(fuzz_record_response fuzz_verified_get)
cmake --build "$build" -j4 --target "${targets[@]}"
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  "$build/fuzz/$t" -max_total_time="$seconds" -max_len=4200 -print_final_stats=1 \
    "$corpus" "$root/fuzz/seeds/$t"
done
