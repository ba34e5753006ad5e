# Sourced by the demo, benchmark and stress scripts: a throwaway MariaDB (or, where only MySQL is
# installed, MySQL) server in a temp dir, on a private Unix socket, with networking off and the
# plugin directory set to the build.
#
#   server_start PLUGIN_DIR [extra server options...]     sets SERVER_DIR, SERVER_SOCKET, SERVER_PID
#   sql [client options...]                               the client, connected as the server's root
#   server_stop                                           stops that server by its pid
#
# SERVER_CLIENT names the client program (mariadb or mysql), for scripts that call it themselves.
#
# Callers that must not leave a server behind say `trap server_stop EXIT` after server_start.
#
# Nothing here touches the system's server, its data or any TCP port.

if command -v mariadbd >/dev/null 2>&1 || [ -x /usr/sbin/mariadbd ]; then
  SERVER_CLIENT=mariadb
else
  SERVER_CLIENT=mysql
fi
export SERVER_CLIENT

server_start() {
  local plugin_dir
  plugin_dir=$(cd "$1" && pwd) || return 1
  shift
  SERVER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-server.XXXXXX")
  SERVER_SOCKET=$SERVER_DIR/mysqld.sock
  local user_opt=()
  [ "$(id -u)" = 0 ] && user_opt=(--user=root)
  # root gets no password rather than socket authentication, which would admit only the OS user
  # root. Only this user can reach the socket: mktemp -d made its directory 0700.
  local server=mariadbd
  if [ "$SERVER_CLIENT" = mariadb ]; then
    mariadb-install-db --no-defaults --datadir="$SERVER_DIR/data" --auth-root-authentication-method=normal \
      "${user_opt[@]}" --skip-test-db >"$SERVER_DIR/install.log" 2>&1
  else
    # MySQL's root starts without a password and authenticates by it, not by the OS user; the X
    # plugin would listen on its own TCP port.
    server=mysqld
    set -- --mysqlx=OFF "$@"
    mysqld --no-defaults --initialize-insecure --datadir="$SERVER_DIR/data" "${user_opt[@]}" \
      --log-error="$SERVER_DIR/install.log" >>"$SERVER_DIR/install.log" 2>&1
  fi || {
    server_log_failure "$SERVER_DIR/install.log" "the server's data directory could not be made"
    server_stop
    return 1
  }
  "$server" --no-defaults --datadir="$SERVER_DIR/data" --socket="$SERVER_SOCKET" --skip-networking \
    --pid-file="$SERVER_DIR/mysqld.pid" --log-error="$SERVER_DIR/error.log" --plugin-dir="$plugin_dir" \
    "${user_opt[@]}" "$@" >/dev/null 2>&1 &
  SERVER_PID=$!
  # A minute, for a loaded machine with few cores; a server that exits stops the wait at once.
  local i
  for i in $(seq 1 600); do
    if "$SERVER_CLIENT" --no-defaults -uroot -S "$SERVER_SOCKET" -e 'SELECT 1' >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  server_log_failure "$SERVER_DIR/error.log" "the server did not start"
  server_stop
  return 1
}

# Shows the end of a log and keeps the whole of it beside the temp dir, which server_stop removes.
server_log_failure() {
  local kept=$SERVER_DIR.log
  cp "$1" "$kept" 2>/dev/null || kept=$1
  echo "$2; the end of its log (all of it in $kept):" >&2
  tail -n 20 "$1" >&2
}

sql() {
  "$SERVER_CLIENT" --no-defaults -uroot -S "$SERVER_SOCKET" "$@"
}

server_stop() {
  if [ -n "${SERVER_PID:-}" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill "$SERVER_PID"
    local i
    for i in $(seq 1 300); do
      kill -0 "$SERVER_PID" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$SERVER_PID" 2>/dev/null; then kill -9 "$SERVER_PID"; fi
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  SERVER_PID=
  [ -n "${SERVER_DIR:-}" ] && [ -z "${KEEP_SERVER_DIR:-}" ] && rm -rf "$SERVER_DIR"
  return 0
}
