#!/usr/bin/env bash
# Regenerates every table in bench/README.md: the row benchmark, then the server benchmark
# (REGEXP and the no-op UDF, the rule-table join) and its chart, bench/results.svg. About 5
# minutes on 15 cores; benchmarks only, never run by the test suite or CI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
echo "## Results of $(date -u +%Y-%m-%d) on $(nproc) x ${cpu:-unknown CPU}"
echo
echo "### Row function against the bare search"
echo
"$here/run_row_bench.sh"
echo
echo "### In the server, against REGEXP"
echo
"$here/server_bench.sh" "$@"
