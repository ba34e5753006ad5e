#!/usr/bin/env bash
# Runs one client's side of the application suite against the CTest fixture's server:
#   run.sh php|pymysql
# with ZELVORA_SERVER_STATE naming the fixture's state folder (tests/server_fixture.sh). Each
# client gets a database of its own, loaded from fixture.sql, so the two can run side by side.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
client=${1:?usage: run.sh php|pymysql}
socket=$(cat "${ZELVORA_SERVER_STATE:?must name the state folder of the fixture server}/socket")
db=zelvora_clients_$client
server_client=$(cat "$ZELVORA_SERVER_STATE/client")
sql() { "$server_client" --no-defaults -uroot -S "$socket" --default-character-set=utf8mb4 "$@"; }

sql -e "DROP DATABASE IF EXISTS $db; CREATE DATABASE $db"
sql "$db" <"$here/fixture.sql"
# Every expected answer assumes these bytes: the server's sjis stored row 3's backslashes as 0x815F.
got=$(sql -N "$db" -e "SELECT HEX(s) FROM t_sjis WHERE id = 3")
if [ "$got" != 433A815F746D70815F955C2E747874 ]; then
  echo "run.sh: t_sjis row 3 holds $got, not the bytes the cases expect" >&2
  exit 1
fi

# Debian's interpreters, which Debian's php-mysql and python3-pymysql belong to (a python3 found
# first on PATH may not have PyMySQL).
rc=0
case $client in
php) /usr/bin/php "$here/php_clients.php" "$socket" "$db" || rc=$? ;;
pymysql) /usr/bin/python3 "$here/pymysql_client.py" "$socket" "$db" || rc=$? ;;
*) echo "run.sh: no client $client" >&2; exit 2 ;;
esac
sql -e "DROP DATABASE $db"
exit "$rc"
