#!/usr/bin/env bash
# A private server for the CTest tests that talk to a real MariaDB, started by a setup fixture and
# stopped by a cleanup fixture:
#   server_fixture.sh start STATE_DIR PLUGIN_DIR   starts it, registers the functions
#   server_fixture.sh stop STATE_DIR               stops it by its pid
# STATE_DIR/socket, STATE_DIR/pid and STATE_DIR/error.log tell the tests where it is, and
# STATE_DIR/client names the client program (a full path: mariadb, or mysql for MySQL), which
# every test that runs the client takes from there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../scripts/private-server.sh"

case ${1:-} in
start)
  state=$2
  "$0" stop "$state" 2>/dev/null || true
  mkdir -p "$state"
  # The stress tests read the server's RSS. Debian's mysqld links tcmalloc, which keeps freed
  # memory mapped; giving it back at once makes RSS show what is in use, as glibc's malloc does in
  # MariaDB. (The benchmarks keep the server's own default.)
  TCMALLOC_AGGRESSIVE_DECOMMIT=true server_start "$3"
  sql <"$here/../sql/install.sql"
  echo "$SERVER_SOCKET" >"$state/socket"
  echo "$SERVER_PID" >"$state/pid"
  echo "$SERVER_CLIENT" >"$state/client"
  echo "$SERVER_DIR" >"$state/dir"
  ln -sf "$SERVER_DIR/error.log" "$state/error.log"
  ;;
stop)
  state=$2
  [ -f "$state/pid" ] || exit 0
  SERVER_PID=$(cat "$state/pid")
  SERVER_DIR=$(cat "$state/dir")
  server_stop
  rm -f "$state/pid" "$state/socket" "$state/dir" "$state/client" "$state/error.log"
  ;;
*)
  echo "usage: $0 start STATE_DIR PLUGIN_DIR | stop STATE_DIR" >&2
  exit 2
  ;;
esac
