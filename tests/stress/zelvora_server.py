"""What the stress scripts share: the fixture server's socket, pid and error log, its client,
and its memory figures.

The server is the one tests/server_fixture.sh starts; ZELVORA_SERVER_STATE names its state
folder (socket, pid, error.log). Nothing here starts or stops a server.
"""
import os
import pathlib
import re
import subprocess
import sys

STATE = pathlib.Path(os.environ.get("ZELVORA_SERVER_STATE", ""))
if not os.environ.get("ZELVORA_SERVER_STATE") or not (STATE / "socket").exists():
    sys.exit("ZELVORA_SERVER_STATE must name the state folder of a running fixture server "
             "(tests/server_fixture.sh start STATE_DIR PLUGIN_DIR)")
SOCKET = (STATE / "socket").read_text().strip()
PID = int((STATE / "pid").read_text())
ERROR_LOG = STATE / "error.log"

DATABASE = "zelvora_stress"
# The fixture chose it with the server (mariadb, or mysql for MySQL).
CLIENT = (STATE / "client").read_text().strip()


def client(database=DATABASE, *extra):
    """The client's command line: one line per result row, tab-separated, no headers. --force
    goes on past errors (a refused statement is an answer too) and --unbuffered flushes after
    every statement, so error texts (on stderr, merged by the callers) stay in order."""
    command = [CLIENT, "--no-defaults", "-uroot", "-S", SOCKET, "--batch",
               "--skip-column-names", "--force", "--unbuffered",
               "--default-character-set=utf8mb4", *extra]
    if database:
        command.append(database)
    return command


def run(sql, database=DATABASE, timeout=120):
    """Runs a script on one connection and returns what it printed, stderr included."""
    done = subprocess.run(client(database), input=sql.encode(), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout, check=False)
    return done.stdout.decode("utf-8", "replace")


def numbers(rows):
    """A derived table of the numbers 1 to `rows` in its column seq. MariaDB's seq_1_to_N tables
    come from its Sequence engine, which MySQL lacks; this works on both."""
    places = len(str(max(rows - 1, 1)))
    digits = " UNION ALL ".join(f"SELECT {d}" + (" AS d" if d == 0 else "") for d in range(10))
    value = " + ".join(f"p{i}.d * {10 ** i}" for i in range(places))
    tables = ", ".join(f"({digits}) AS p{i}" for i in range(places))
    return f"(SELECT {value} + 1 AS seq FROM {tables} WHERE {value} < {rows}) AS numbers"


def server_is_mysql():
    return "mariadb" not in run("SELECT VERSION();", database=None).lower()


def hex_literal(data):
    """Bytes as an SQL hex literal: any bytes, in any encoding, reach the function unchanged."""
    return "X'" + data.hex().upper() + "'" if data else "''"


def memory_kb(field):
    """VmRSS or VmHWM of the server, in kB."""
    status = pathlib.Path(f"/proc/{PID}/status").read_text()
    return int(re.search(rf"^{field}:\s+(\d+) kB", status, re.M).group(1))


def reset_peak():
    """Restarts the server's VmHWM from its current RSS; False where the kernel does not allow
    it (the caller then samples VmRSS instead)."""
    try:
        pathlib.Path(f"/proc/{PID}/clear_refs").write_text("5")
    except OSError:
        return False
    return memory_kb("VmHWM") <= memory_kb("VmRSS") + 1024


def server_alive():
    try:
        os.kill(PID, 0)
    except OSError:
        return False
    return run("SELECT 1;", database=None).strip() == "1"


def verdict(failures):
    """Adds a failure if the server is gone, prints every failure, and returns the exit status."""
    if not server_alive():
        failures.append("the server is gone")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


def log_size():
    return ERROR_LOG.stat().st_size


def log_since(offset):
    """The error log's lines written after `offset`."""
    with open(ERROR_LOG, "rb") as log:
        log.seek(offset)
        return log.read().decode("utf-8", "replace").splitlines()


# What a server prints by itself while it runs: notes. A warning or an error (an aborted
# connection, a crash report) is a finding.
SERVER_NOTE = re.compile(r"^\d{4}-\d\d-\d\d\s+\d+:\d\d:\d\d \d+ \[Note\] ")


def unexpected_log_lines(lines):
    return [line for line in lines
            if not line.startswith("zelvora ERROR: ") and not SERVER_NOTE.match(line)]


def plugin_mapped():
    """Whether zelvora.so is mapped into the server right now."""
    return "zelvora.so" in pathlib.Path(f"/proc/{PID}/maps").read_text()
