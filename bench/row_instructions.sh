#!/usr/bin/env bash
# Instructions (and mispredicted branches, in cachegrind's model of a predictor) a row costs
# zelvora beyond the no-op UDF, on the server benchmark's rows and patterns, counted by valgrind,
# which a shared machine's noise does not move; and the same rows timed, the fastest of 7
# repetitions, for comparison. No server is started.
#   bench/row_instructions.sh [PLUGIN_DIR]
# PLUGIN_DIR (default: build-bench's, built here) holds the zelvora.so and zelvora_noop.so to run.
# About two minutes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELVORA_BENCHMARKS=ON -DZELVORA_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target zelvora zelvora_noop server_rows >/dev/null
plugins=${1:-$build/plugin}
command -v valgrind >/dev/null || { echo "row_instructions: needs valgrind (apt-get install valgrind)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ROWS=200000
python3 -c "
import random, struct, sys
sys.path.insert(0, '$here')
import server_bench as b
rng = random.Random(b.SEED)
rows = [b.make_row(rng) for _ in range($ROWS)]
for enc, name in (('utf-8', 'utf8'), ('shift_jis', 'sjis')):
    with open('$work/rows_' + name, 'wb') as f:
        for r in rows:
            d = r.encode(enc)
            f.write(struct.pack('<I', len(d)) + d)
for name, pattern, _ in b.CASES:
    for enc, label in (('utf-8', 'utf8'), ('shift_jis', 'sjis')):
        # ASCII patterns unconverted, as the server benchmark passes them.
        data = pattern.encode(enc) if any(ord(c) > 127 for c in pattern) else pattern.encode()
        open('$work/pattern_%s_%s' % (name, label), 'wb').write(data)
print('\n'.join(name for name, _, _ in b.CASES), file=open('$work/cases', 'w'))
"

counts() {  # PLUGIN FUNCTION ROWS PATTERN ENCODING: instructions and mispredicted branches (in
            # cachegrind's model of a predictor) of one pass over the rows
  valgrind --tool=cachegrind --cache-sim=no --branch-sim=yes --cachegrind-out-file=/dev/null \
    "$build/bench/server_rows" "$@" 1 2>&1 |
    awk '/I *refs/ {gsub(",", "", $4); i = $4} /Mispredicts:/ {gsub(",", "", $3); m = $3} END {print i, m}'
}
echo "| table | case | instructions/row beyond the no-op | mispredicted branches/row beyond it | ns/row (no-op: see first line) |"
echo "|---|---|---:|---:|---:|"
for enc in utf8 sjis; do
  rows=$work/rows_$enc
  read -r floor floor_missed < <(counts "$plugins/zelvora_noop.so" zelvora_noop "$rows" x "$enc")
  echo "| $enc | no-op | 0 | 0 | $("$build/bench/server_rows" "$plugins/zelvora_noop.so" zelvora_noop "$rows" x "$enc" | cut -d' ' -f1) |"
  while read -r name; do
    pattern=$(cat "$work/pattern_${name}_$enc")
    read -r n missed < <(counts "$plugins/zelvora.so" zelvora "$rows" "$pattern" "$enc")
    ns=$("$build/bench/server_rows" "$plugins/zelvora.so" zelvora "$rows" "$pattern" "$enc" | cut -d' ' -f1)
    echo "| $enc | $name | $(( (n - floor) / ROWS )) | $(awk "BEGIN {printf \"%.2f\", ($missed - $floor_missed) / $ROWS}") | $ns |"
  done <"$work/cases"
done
