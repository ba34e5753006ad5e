#!/usr/bin/env bash
# Runs the mtr suite in this folder, or the one named by --suite-dir, against the server
# package's own test runner:
#   tests/mtr/run.sh [--suite-dir=DIR] PLUGIN_DIR VARDIR [mtr options or test names...]
# e.g. tests/mtr/run.sh build/plugin build/tests/mtr-var --record match
#      tests/mtr/run.sh --suite-dir=tests/mtr-repl build/plugin build/tests/mtr-repl-var
# mtr starts its own servers under VARDIR (this suite's on sockets only: suite.opt turns
# networking off), and this exits non-zero if any test fails. MariaDB's mtr and MySQL's both run
# it: the first one found of MTR_DIR, MariaDB's folders and MySQL's (/usr/lib/mysql-test in
# Debian). Tests find the plugin directory in $ZELVORA_PLUGIN_DIR, the install SQL in
# $ZELVORA_SQL_DIR (default: the source tree's sql/) and their suite's folder in
# $ZELVORA_SUITE_DIR (MySQL's mtr sets no $MTR_SUITE_DIR).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
suite=$here
case ${1:-} in
  --suite-dir=*)
    suite=$(cd "${1#--suite-dir=}" && pwd)
    shift
    ;;
esac
[ $# -ge 2 ] || { echo "usage: $0 [--suite-dir=DIR] PLUGIN_DIR VARDIR [mtr options...]" >&2; exit 2; }
plugin_dir=$(cd "$1" && pwd)
export ZELVORA_PLUGIN_DIR=$plugin_dir
export ZELVORA_SQL_DIR=${ZELVORA_SQL_DIR:-$(cd "$here/../../sql" && pwd)}
mkdir -p "$2"
vardir=$(cd "$2" && pwd)
shift 2

mtr_dir=
for d in "${MTR_DIR:-}" /usr/share/mysql/mysql-test /usr/share/mariadb/mariadb-test \
  /usr/share/mysql-test /usr/mysql-test /usr/lib/mysql-test; do
  if [ -n "$d" ] && { [ -x "$d/mtr" ] || [ -x "$d/mariadb-test-run.pl" ]; }; then
    mtr_dir=$d
    break
  fi
done
if [ -z "$mtr_dir" ]; then
  echo "mtr was not found: install mariadb-test or mysql-testsuite (scripts/install-deps) or set MTR_DIR" >&2
  exit 1
fi
[ -f "$plugin_dir/zelvora.so" ] || { echo "no zelvora.so in $plugin_dir" >&2; exit 1; }

# One worker per test file is as fast as it gets; more would only start idle servers.
tests=$(find "$suite/t" -name '*.test' | wc -l)
[ "$tests" -gt 0 ] || tests=1
cpus=$(nproc 2>/dev/null || echo 2)
parallel=$((tests < cpus ? tests : cpus))

cd "$mtr_dir"
runner=./mtr
[ -x "$runner" ] || runner=./mariadb-test-run.pl
# Replication tests source their server's own includes from include/$ZELVORA_SERVER/.
if [ -x ./mariadb-test-run.pl ]; then export ZELVORA_SERVER=mariadb; else export ZELVORA_SERVER=mysql; fi
# Debian's mysql-testsuite keeps mysqltest and the test programs in its own bin/, where MySQL's mtr
# does not look by itself.
client_opt=()
[ -x bin/mysqltest ] && client_opt=(--client-bindir="$mtr_dir/bin")
# --force runs every test even after a failure; mtr's exit status still says whether any failed.
# --retry=0: a test that fails once has failed. --max-test-fail=0: no cap on reported failures.
# mtr reads a '-' in a suite path as "suite-overlay" (a clone in zelvora-main/ would fail to
# find its suite), so such a path is handed over as a link from a folder without one, named
# zelvora for tests/mtr and zelvora_repl for tests/mtr-repl.
link_dir=
case $suite in
  *-*)
    link_dir=$(mktemp -d /tmp/zelvoramtrXXXXXX)
    name=$(basename "$suite")
    name=${name/#mtr/zelvora}
    ln -s "$suite" "$link_dir/${name//-/_}"
    suite=$link_dir/${name//-/_}
    ;;
esac
export ZELVORA_SUITE_DIR=$suite
# A suite with its own my.cnf names the plugin directory there, from $ZELVORA_PLUGIN_DIR, so that
# one of its servers can be given another (mtr puts --mysqld options after a test's own).
plugin_opt=(--mysqld=--plugin-dir="$plugin_dir")
[ -f "$suite/my.cnf" ] && plugin_opt=()
[ "$ZELVORA_SERVER" = mysql ] && [ -f "$suite/mysql.cnf" ] && plugin_opt=(--defaults-file="$suite/mysql.cnf")
status=0
"$runner" --suite="$suite" --vardir="$vardir" "${plugin_opt[@]}" "${client_opt[@]}" \
  --parallel="$parallel" --force --retry=0 --max-test-fail=0 "$@" || status=$?
if [ -n "$link_dir" ]; then rm -rf "$link_dir"; fi
exit "$status"
