#!/usr/bin/env bash
# Builds the row benchmark in Release and prints its table (see README.md).
#   bench/run_row_bench.sh [extra Google Benchmark flags, e.g. --benchmark_filter=text_64k]
# BUILD_DIR (default build-bench) is the build folder; the JSON lands in it as row_bench.json.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELVORA_BENCHMARKS=ON -DZELVORA_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target row_bench >/dev/null

# One core, ten repetitions of every case shuffled together so that a slow spell of the machine
# lands on floor and row function alike, and the fastest repetition kept: other work on the
# machine only ever adds time.
pin=()
if command -v taskset >/dev/null; then pin=(taskset -c "$(($(nproc) - 1))"); fi
out=$build/row_bench.json
"${pin[@]}" "$build/bench/row_bench" --benchmark_min_time=0.05 --benchmark_repetitions=10 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$out" --benchmark_out_format=json "$@" >"$build/row_bench.log" 2>&1 || {
  cat "$build/row_bench.log" >&2
  exit 1
}
python3 "$here/row_table.py" "$out"
