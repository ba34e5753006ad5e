#!/usr/bin/env bash
# Runs the mtr suite in this folder against the server package's own test runner:
#   tests/mtr/run.sh PLUGIN_DIR VARDIR [mtr options or test names...]
# e.g. tests/mtr/run.sh build/plugin build/tests/mtr-var --record match
# mtr starts its own servers (on sockets: suite.opt turns networking off) under VARDIR, and this
# exits non-zero if any test fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: $0 PLUGIN_DIR VARDIR [mtr options...]" >&2; exit 2; }
plugin_dir=$(cd "$1" && pwd)
mkdir -p "$2"
vardir=$(cd "$2" && pwd)
shift 2

mtr_dir=
for d in "${MTR_DIR:-}" /usr/share/mysql/mysql-test /usr/share/mariadb/mariadb-test \
  /usr/share/mysql-test /usr/mysql-test; do
  if [ -n "$d" ] && { [ -x "$d/mtr" ] || [ -x "$d/mariadb-test-run.pl" ]; }; then
    mtr_dir=$d
    break
  fi
done
if [ -z "$mtr_dir" ]; then
  echo "mtr was not found: install the mariadb-test package (scripts/install-deps) or set MTR_DIR" >&2
  exit 1
fi
[ -f "$plugin_dir/zelvora.so" ] || { echo "no zelvora.so in $plugin_dir" >&2; exit 1; }

# One worker per test file is as fast as it gets; more would only start idle servers.
tests=$(find "$here/t" -name '*.test' | wc -l)
[ "$tests" -gt 0 ] || tests=1
cpus=$(nproc 2>/dev/null || echo 2)
parallel=$((tests < cpus ? tests : cpus))

cd "$mtr_dir"
runner=./mtr
[ -x "$runner" ] || runner=./mariadb-test-run.pl
# --force runs every test even after a failure; mtr's exit status still says whether any failed.
# --retry=0: a test that fails once has failed. --max-test-fail=0: no cap on reported failures.
# mtr reads a '-' in a suite path as "suite-overlay" (a clone in zelvora-main/ would fail to
# find its suite), so such a path is handed over as a link from a folder without one.
suite=$here
link_dir=
case $suite in
  *-*)
    link_dir=$(mktemp -d /tmp/zelvoramtrXXXXXX)
    ln -s "$here" "$link_dir/zelvora"
    suite=$link_dir/zelvora
    ;;
esac
status=0
"$runner" --suite="$suite" --vardir="$vardir" --mysqld=--plugin-dir="$plugin_dir" \
  --parallel="$parallel" --force --retry=0 --max-test-fail=0 "$@" || status=$?
if [ -n "$link_dir" ]; then rm -rf "$link_dir"; fi
exit "$status"
