#!/usr/bin/env bash
# zelvora() against the server's own REGEXP (REGEXP_LIKE on MySQL), and against a UDF that does
# nothing, on a private server (see README.md): MariaDB's where it is installed, else MySQL's.
#   bench/server_bench.sh [--rows N] [--runs N] [--join-runs N] [--rule-runs N] [--skip-join]
#     [--skip-compare] [--skip-rule-tables]
# BUILD_DIR (default build-bench) is the Release build whose plugin folder the server loads;
# PLUGIN_DIR instead loads a folder as it is (zelvora.so and zelvora_noop.so), to time another
# build. The chart lands in bench/results.svg (CHART=... for another path, CHART= for none).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}
chart=${CHART-$here/results.svg}

if [ -z "${PLUGIN_DIR:-}" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELVORA_BENCHMARKS=ON -DZELVORA_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target zelvora zelvora_noop >/dev/null
  PLUGIN_DIR=$build/plugin
fi

# shellcheck source=../scripts/private-server.sh
. "$root/scripts/private-server.sh"
server_pick
# MySQL 9 sizes its redo log as a whole (MariaDB's one log file of 512 MB is the same room).
redo_log=--innodb-log-file-size=512M
[ "$SERVER_KIND" = mysql ] && redo_log=--innodb-redo-log-capacity=512M
server_start "$PLUGIN_DIR" \
  --innodb-buffer-pool-size=2G "$redo_log" --secure-file-priv="" \
  --innodb-flush-log-at-trx-commit=0 --skip-log-bin
trap server_stop EXIT

sql -e "CREATE DATABASE bench"
sql bench <"$root/sql/install.sql"
sql bench -e "CREATE FUNCTION zelvora_noop RETURNS INTEGER SONAME 'zelvora_noop.so'"
sql bench -e "CREATE FUNCTION zelvora_touch RETURNS INTEGER SONAME 'zelvora_noop.so'"
echo "server: $(sql -N -e 'SELECT VERSION()'), $(sql -N -e 'SELECT zelvora_version()')"

python3 "$here/server_bench.py" "$SERVER_SOCKET" "$SERVER_DIR" ${chart:+--chart "$chart"} "$@"
if grep -q 'zelvora ERROR' "$SERVER_DIR/error.log"; then
  echo "server_bench: the row function reported errors:" >&2
  grep 'zelvora ERROR' "$SERVER_DIR/error.log" | sort | uniq -c | head >&2
  exit 1
fi
