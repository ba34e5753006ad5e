#!/usr/bin/env python3
"""KILL QUERY and SHUTDOWN take effect within 2 s while a statement runs the worst compile or the
worst rows there are: the server checks for both only between rows and compiles, so each of those
must end within its time limit.

- KILL QUERY, on the fixture server: a constant pattern whose groups each call the next one twice
  (refused at the compile time limit), a row of `\\B` x8000 over a run of Shift_JIS lead-range
  bytes (it fails at the search time limit), and 100,000 rows whose every search runs long but
  answers (`a.*X` over 8 KB of `a`): the statement must end within 2 s of the KILL.
- SHUTDOWN, on a private server of this script's own (the same plugin folder): the worst compile,
  then the worst row, each as SHUTDOWN arrives; the statement's connection must end within 2 s,
  and the server must exit within 2 s more than it takes during a SLEEP().

By default the subjects are 1 MB and the pattern 874 bytes (40 links), which keeps the run to
well under a minute; --large runs 16 MB subjects and a pattern of 16 KB. Times are printed.

  ZELVORA_SERVER_STATE=build/tests/server tests/stress/kill_and_shutdown.py [--large]
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import zelvora_server
from zelvora_server import hex_literal, numbers, run, server_is_mysql

HERE = pathlib.Path(__file__).resolve().parent
BOUND_SECONDS = 2.0


def doubling_calls(links):
    body = "".join(f"(?<g{i}>\\g<g{i + 1}>\\g<g{i + 1}>)" for i in range(links))
    return f"(?:{body}(?<g{links}>a)){{0}}\\g<g0>".encode()


def most_links(pattern_bytes):
    links = 1
    while len(doubling_calls(links + 1)) <= pattern_bytes:
        links += 1
    return links


def statements(subject_bytes, pattern_bytes):
    calls = doubling_calls(most_links(pattern_bytes) if pattern_bytes else 40)
    return [
        ("worst compile", f"SELECT zelvora('aa', {hex_literal(calls)}, 'utf8');"),
        ("worst row", f"SELECT zelvora(CONCAT(REPEAT(X'88', {subject_bytes}), 'X'), "
                      f"CONCAT(REPEAT('\\\\B', 8000), 'X'));"),
        # Walks that once reported nothing: GB18030's step back to a character's head (45 s),
        # back references with a level over the match stack (23 s), text-segment breaks over
        # regional indicators (37 s).
        ("GB18030 look-behind", "SELECT zelvora(CONCAT(REPEAT(X'8181', 200000), "
                                "REPEAT(X'8182', 130)), CONCAT('(?<=a{3000})', X'8182'), 'gb18030');"),
        ("level back-references", f"SELECT zelvora(CONCAT('z', REPEAT('b', {subject_bytes // 3})), "
                                  "CONCAT('(?<a>)z.*', REPEAT('\\\\k<a+0>', 1700), 'y'), 'utf8');"),
        ("regional indicators", f"SELECT zelvora(REPEAT(X'F09F87A6', {min(subject_bytes // 2, 4_000_000)}), "
                                "CONCAT('.*', REPEAT('\\\\y', 300), '(?!)'), 'utf8');"),
    ]


# Each row's search walks back and forth over 8 KB of `a` for tens of ms and answers 0, within the
# time limit on any machine this runs on (over 20 KB a row would meet the limit and fail, and the
# server would call the function no more), so the statement would run for hours. The rows come
# from a table of their own: over a join of derived tables the server fills a join buffer and
# checks for KILL only once it is done, after thousands of rows.
NUMBERS = "zelvora_kill.numbers"
MANY_ROWS = ("100,000 long rows",
             f"SELECT COUNT(*) FROM {NUMBERS} "
             "WHERE zelvora(CONCAT(REPEAT('a', 8000), seq), 'a.*X', 'utf8');")


def start_statement(socket, sql):
    """Runs `sql` on a connection of its own; returns the client and the connection's id."""
    client = subprocess.Popen(
        [zelvora_server.CLIENT, "--no-defaults", "-uroot", "-S", socket, "--batch", "--skip-column-names",
         "--unbuffered", "--force", "mysql"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    client.stdin.write(f"SELECT CONNECTION_ID();\n{sql}\n".encode())
    client.stdin.close()
    client.stdin = None
    return client, int(client.stdout.readline())


def wait_for(client, timeout):
    try:
        out = client.communicate(timeout=timeout)[0]
        lines = out.decode("utf-8", "replace").strip().splitlines()
        return lines[-1] if lines else ""
    except subprocess.TimeoutExpired:
        client.kill()
        client.communicate()
        return None


def kill_query(name, sql, failures):
    client, connection = start_statement(zelvora_server.SOCKET, sql)
    time.sleep(0.3)
    sent = time.monotonic()
    run(f"KILL QUERY {connection};", database=None)
    out = wait_for(client, 60)
    spent = time.monotonic() - sent
    print(f"KILL QUERY during {name}: the statement ended {spent:.3f} s later: {out!r}")
    if out is None or spent > BOUND_SECONDS:
        failures.append(f"KILL QUERY during {name}: {spent:.1f} s")


def shutdown(name, sql, plugin_dir, failures, idle_exit=None, grace=0.0):
    """SHUTDOWN during `sql`; returns how long the server took to exit. The server must exit
    within 2 s more than it takes while idle (`idle_exit`) and its own `grace` for a busy
    connection."""
    with tempfile.TemporaryDirectory(prefix="zelvora-shutdown.") as state:
        fixture = [str(HERE.parent / "server_fixture.sh")]
        subprocess.run(fixture + ["start", state, plugin_dir], check=True,
                       stdout=subprocess.DEVNULL)
        try:
            socket = (pathlib.Path(state) / "socket").read_text().strip()
            pid = int((pathlib.Path(state) / "pid").read_text())
            client, _ = start_statement(socket, sql)
            time.sleep(0.3)
            sent = time.monotonic()
            subprocess.run([zelvora_server.CLIENT, "--no-defaults", "-uroot", "-S", socket, "-e", "SHUTDOWN"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            out = wait_for(client, 60)
            ended = time.monotonic() - sent
            while time.monotonic() - sent < 60:
                try:
                    os.kill(pid, 0)
                except OSError:
                    break
                time.sleep(0.02)
            exited = time.monotonic() - sent
            print(f"SHUTDOWN during {name}: the statement ended {ended:.3f} s later, the server "
                  f"exited {exited:.3f} s later: {out!r}")
            if out is None or ended > BOUND_SECONDS:
                failures.append(f"SHUTDOWN during {name}: the statement ran {ended:.1f} s on")
            if exited >= 60:
                failures.append(f"SHUTDOWN during {name}: the server did not exit")
            elif idle_exit is not None and exited > idle_exit + grace + BOUND_SECONDS:
                failures.append(f"SHUTDOWN during {name}: the server took {exited:.1f} s to exit, "
                                f"{idle_exit:.1f} s when idle")
            return exited
        finally:
            subprocess.run(fixture + ["stop", state], check=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--large", action="store_true",
                        help="16 MB subjects and a 16 KB pattern instead of 1 MB and 874 bytes")
    args = parser.parse_args()
    subject_bytes = 16_000_000 if args.large else 1_000_000
    pattern_bytes = 16384 if args.large else 0

    failures = []
    plugin_dir = run("SELECT @@plugin_dir;", database=None).strip()
    run(f"CREATE DATABASE IF NOT EXISTS zelvora_kill; DROP TABLE IF EXISTS {NUMBERS}; "
        f"CREATE TABLE {NUMBERS} (seq INT PRIMARY KEY) SELECT seq FROM {numbers(100_000)};",
        database=None)
    for name, sql in statements(subject_bytes, pattern_bytes) + [MANY_ROWS]:
        kill_query(name, sql, failures)
    run("DROP DATABASE zelvora_kill;", database=None)
    idle_exit = shutdown("SLEEP(60)", "SELECT SLEEP(60);", plugin_dir, failures)
    # MySQL's shutdown sleeps 2 s ("give threads time to die") when a connection is still busy
    # as it begins: a SLEEP() wakes at once, a statement in a UDF only at its next row.
    grace = 2.0 if server_is_mysql() else 0.0
    for name, sql in statements(subject_bytes, pattern_bytes):
        shutdown(name, sql, plugin_dir, failures, idle_exit, grace)
    return zelvora_server.verdict(failures)


if __name__ == "__main__":
    sys.exit(main())
