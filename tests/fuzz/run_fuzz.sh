#!/bin/sh
# run_fuzz.sh FUZZER SEED_DIR WORK_DIR SECONDS: fuzzes for SECONDS over a fresh copy of the seeds.
# Failed rows print to stderr, so -close_fd_mask=2 drops the target's stderr; libFuzzer keeps a
# copy of it for its own and the sanitizers' reports.
set -eu
fuzzer=$1 seeds=$2 work=$3 seconds=$4
rm -rf "$work/corpus-run"
mkdir -p "$work/corpus-run"
cp "$seeds"/* "$work/corpus-run/"
exec "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -max_len=20000 \
  -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus-run"
