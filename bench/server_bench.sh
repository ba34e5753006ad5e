#!/usr/bin/env bash
# zelvora() against the server's own REGEXP on a private server (see README.md).
#   bench/server_bench.sh [--rows N] [--runs N] [--skip-join]
# BUILD_DIR (default build-bench) is the Release build whose plugin folder the server loads.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELVORA_BENCHMARKS=ON -DZELVORA_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target zelvora onig_counter >/dev/null

# shellcheck source=../scripts/private-server.sh
. "$root/scripts/private-server.sh"
# The counter goes in front of Oniguruma so that the join benchmark can read how often the row
# function compiled; it forwards every call and costs nothing per search.
LD_PRELOAD=$build/plugin/onig_counter.so server_start "$build/plugin" \
  --innodb-buffer-pool-size=2G --innodb-log-file-size=512M --secure-file-priv="" \
  --innodb-flush-log-at-trx-commit=0 --skip-log-bin
trap server_stop EXIT

sql -e "CREATE DATABASE bench"
sql bench <"$root/sql/install.sql"
sql bench -e "CREATE FUNCTION onig_compiles RETURNS INTEGER SONAME 'onig_counter.so'"
echo "server: $(sql -N -e 'SELECT VERSION()'), $(sql -N -e 'SELECT zelvora_version()')"

python3 "$here/server_bench.py" "$SERVER_SOCKET" "$SERVER_DIR" "$@"
if grep -q 'zelvora ERROR' "$SERVER_DIR/error.log"; then
  echo "server_bench: the row function reported errors:" >&2
  grep 'zelvora ERROR' "$SERVER_DIR/error.log" | sort | uniq -c | head >&2
  exit 1
fi
