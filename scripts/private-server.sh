# Sourced by the demo, benchmark and stress scripts: a throwaway MariaDB (or, where only MySQL is
# installed, MySQL) server in a temp dir, on a private Unix socket, with networking off and the
# plugin directory set to the build.
#
#   server_pick                                           finds the installed server (below)
#   server_start PLUGIN_DIR [extra server options...]     sets SERVER_DIR, SERVER_SOCKET, SERVER_PID
#   sql [client options...]                               the client, connected as the server's root
#   server_stop                                           stops that server by its pid
#
# server_pick sets SERVER_KIND (mariadb or mysql), SERVER_NAME (MariaDB or MySQL), SERVER_BIN
# (the server's full path) and SERVER_CLIENT (its client's full path, for scripts that call it
# themselves), or says that no server is installed and fails. server_start calls it, so it is
# decided when a server is wanted, after the packages are installed, never when this file is
# sourced. Everything runs by its full path: a login user's PATH has no /usr/sbin.
#
# Callers that must not leave a server behind say `trap server_stop EXIT` after server_start.
#
# Nothing here touches the system's server, its data or any TCP port.

# The folders Debian's and the upstream packages put servers and clients in, after PATH's own.
SERVER_SEARCH_DIRS=/usr/sbin:/usr/bin:/usr/local/sbin:/usr/local/bin:/usr/libexec:/usr/local/mysql/bin

# server_find NAME: the full path of NAME on PATH or in the folders above.
server_find() {
  local found
  found=$(PATH=$PATH:$SERVER_SEARCH_DIRS command -v "$1" 2>/dev/null) || return 1
  case $found in /*) echo "$found" ;; *) return 1 ;; esac
}

server_pick() {
  SERVER_KIND= SERVER_NAME= SERVER_BIN= SERVER_CLIENT=
  local bin
  # Debian's MariaDB installs mysqld as a link to mariadbd, so a server is MySQL only when it
  # says so.
  for bin in mariadbd mysqld; do
    bin=$(server_find "$bin") || continue
    if "$bin" --no-defaults --version 2>/dev/null | grep -qi mariadb; then
      SERVER_KIND=mariadb SERVER_NAME=MariaDB
    else
      SERVER_KIND=mysql SERVER_NAME=MySQL
    fi
    SERVER_BIN=$bin
    break
  done
  if [ -z "$SERVER_BIN" ]; then
    echo "no MariaDB or MySQL server is installed (no mariadbd or mysqld on PATH or in" \
      "/usr/sbin); scripts/install-deps installs the one for this Debian release" >&2
    return 1
  fi
  local names=(mysql)
  [ "$SERVER_KIND" = mariadb ] && names=(mariadb mysql)
  local name
  for name in "${names[@]}"; do
    SERVER_CLIENT=$(server_find "$name") && break
  done
  if [ -z "$SERVER_CLIENT" ]; then
    echo "$SERVER_NAME's server is installed ($SERVER_BIN) but not its client (${names[0]});" \
      "scripts/install-deps installs it" >&2
    return 1
  fi
  export SERVER_KIND SERVER_NAME SERVER_BIN SERVER_CLIENT
}

server_start() {
  local plugin_dir
  plugin_dir=$(cd "$1" && pwd) || return 1
  shift
  server_pick || return 1
  SERVER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-server.XXXXXX")
  SERVER_SOCKET=$SERVER_DIR/mysqld.sock
  local user_opt=()
  [ "$(id -u)" = 0 ] && user_opt=(--user=root)
  # root gets no password rather than socket authentication, which would admit only the OS user
  # root. Only this user can reach the socket: mktemp -d made its directory 0700.
  if [ "$SERVER_KIND" = mariadb ]; then
    local install_db
    install_db=$(server_find mariadb-install-db || server_find mysql_install_db) || {
      echo "MariaDB's mariadb-install-db is not installed" >&2
      server_stop
      return 1
    }
    # It finds the server itself, by its installed path, whatever PATH holds. --force: it would
    # stop where the machine's own name cannot be looked up (a system without /etc/hosts), for
    # grants that a server on a socket alone never uses.
    "$install_db" --no-defaults --force --datadir="$SERVER_DIR/data" \
      --auth-root-authentication-method=normal "${user_opt[@]}" --skip-test-db \
      >"$SERVER_DIR/install.log" 2>&1
  else
    # MySQL's root starts without a password and authenticates by it, not by the OS user; the X
    # plugin would listen on its own TCP port.
    set -- --mysqlx=OFF "$@"
    "$SERVER_BIN" --no-defaults --initialize-insecure --datadir="$SERVER_DIR/data" "${user_opt[@]}" \
      >"$SERVER_DIR/install.log" 2>&1
  fi || {
    server_log_failure "$SERVER_NAME's data directory could not be made by $SERVER_BIN" \
      "$SERVER_DIR/install.log"
    server_stop
    return 1
  }
  # What the server prints before it opens its log (a bad option, a missing library) goes to
  # server.out, which a failed start shows with the log.
  "$SERVER_BIN" --no-defaults --datadir="$SERVER_DIR/data" --socket="$SERVER_SOCKET" --skip-networking \
    --pid-file="$SERVER_DIR/mysqld.pid" --log-error="$SERVER_DIR/error.log" --plugin-dir="$plugin_dir" \
    "${user_opt[@]}" "$@" >"$SERVER_DIR/server.out" 2>&1 &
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
  server_log_failure "$SERVER_NAME's server ($SERVER_BIN) did not start" \
    "$SERVER_DIR/server.out" "$SERVER_DIR/error.log"
  server_stop
  return 1
}

# server_log_failure WHAT LOG...: says WHAT, and shows the end of the logs that exist, kept as one
# file beside the temp dir, which server_stop removes.
server_log_failure() {
  local what=$1 kept=$SERVER_DIR.log log
  shift
  : >"$kept"
  for log in "$@"; do
    [ -s "$log" ] && { echo "== $(basename "$log")"; cat "$log"; } >>"$kept"
  done
  if [ -s "$kept" ]; then
    echo "$what; the end of its output (all of it in $kept):" >&2
    tail -n 25 "$kept" >&2
  else
    rm -f "$kept"
    echo "$what, and printed nothing" >&2
  fi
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
