#!/usr/bin/python3
"""The cases in cases.json through PyMySQL, as an application sends them: each pattern as a
bound parameter (PyMySQL quotes it into the statement itself) and written into the SQL text, on
cp932, sjis and utf8mb4 connections.

  pymysql_client.py SOCKET DATABASE      (tests/clients/run.sh loads the fixture first)
"""
import json
import pathlib
import sys

import pymysql

CASES = json.loads((pathlib.Path(__file__).parent / "cases.json").read_text(encoding="utf-8"))
SOCKET, DATABASE = sys.argv[1], sys.argv[2]

connections = {}
failures = []
checked = 0


def connection(charset):
    if charset not in connections:
        connections[charset] = pymysql.connect(unix_socket=SOCKET, user="root", database=DATABASE,
                                               charset=charset, autocommit=True)
    return connections[charset]


def literal(pattern):
    return "'" + pattern.replace("\\", "\\\\").replace("'", "''") + "'"


def statements(sql, pattern):
    """The statement once with the pattern bound, once with it written in as a literal."""
    yield "bound", sql.replace("?", "%s"), (pattern,)
    yield "literal", sql.replace("?", literal(pattern)), None


def query(charset, sql, args=None):
    with connection(charset).cursor() as cursor:
        cursor.execute(sql, args)
        return cursor.fetchall()


def check(what, got, want):
    global checked
    checked += 1
    if got != want:
        failures.append(f"{what}: got {got!r}, expected {want!r}")


def add_rule(charset, table, pattern):
    with connection(charset).cursor() as cursor:
        cursor.execute(f"INSERT INTO {table} (p) VALUES (%s)", (pattern,))
        return cursor.lastrowid


def ids(charset, sql, args=None):
    return [row[0] for row in query(charset, sql, args)]


for cell in CASES["cells"]:
    sql = f"SELECT id FROM t_{cell['column']} WHERE {cell['form']} ORDER BY id"
    for name in cell["patterns"]:
        pattern = CASES["patterns"][name]
        for way, text, args in statements(sql, pattern["text"]):
            check(f"{cell['connection']} connection, {cell['column']} column, {way} {name}: {cell['form']}",
                  ids(cell["connection"], text, args), pattern["rows"])

for cell in CASES["rule_cells"]:
    for name in cell["patterns"]:
        pattern = CASES["patterns"][name]
        rule = add_rule(cell["connection"], cell["rules"], pattern["text"])
        for column in cell["columns"]:
            sql = (f"SELECT t.id FROM t_{column} t JOIN {cell['rules']} r ON r.id = {rule} "
                   f"WHERE {cell['form']} ORDER BY t.id")
            check(f"{cell['connection']} connection, {column} column, {name} from {cell['rules']}: {cell['form']}",
                  ids(cell["connection"], sql), pattern["rows"])

for trap in CASES["traps"]:
    charset, table = trap["connection"], f"t_{trap['column']}"
    what = f"{trap['trap']} ({charset} connection, {trap['column']} column, {trap['form']}"
    if "rules" in trap:
        rule = add_rule(charset, trap["rules"], trap["pattern"])
        check(what + ", stored bytes)", query(charset, f"SELECT HEX(p) FROM {trap['rules']} WHERE id = {rule}"),
              ((trap["stored_hex"],),))
        check(what + ")", ids(charset, f"SELECT t.id FROM {table} t JOIN {trap['rules']} r ON r.id = {rule} "
                                       f"WHERE {trap['form']} ORDER BY t.id"), trap["rows"])
        continue
    for way, sql, args in statements(f"SELECT id FROM {table} WHERE {trap['form']} ORDER BY id", trap["pattern"]):
        if "rows" in trap:
            check(f"{what}, {way})", ids(charset, sql, args), trap["rows"])
        elif "error" in trap:
            try:
                got = ids(charset, sql, args)
            except pymysql.MySQLError as error:
                got = error.args[1]
            check(f"{what}, {way})", trap["error"] in str(got), True)
    # One statement a row: a failed row turns the rest of its statement into NULLs, in an order
    # the server chooses.
    for row, want in trap.get("each_row", {}).items():
        for way, sql, args in statements(f"SELECT {trap['form']} FROM {table} WHERE id = {row}", trap["pattern"]):
            check(f"{what}, row {row}, {way})", query(charset, sql, args), ((want,),))
    if trap.get("null_found"):
        for way, sql, args in statements(f"SELECT COUNT(*) > 0 FROM {table} WHERE {trap['form']} IS NULL",
                                         trap["pattern"]):
            check(f"{what}, {way})", query(charset, sql, args), ((1,),))
            check(f"{what}, {way}, warnings)", query(charset, "SHOW WARNINGS"), ())

# The client's own encoders, which the README warns about: they decide the bytes before the server
# sees them.
for text, codec, want in (("〜～", "cp932", "81608160"), ("～", "shift_jis", None), ("①", "shift_jis", None),
                          ("～", "euc_jp", None), ("①", "euc_jp", None)):
    try:
        got = text.encode(codec).hex().upper()
    except UnicodeEncodeError:
        got = None
    check(f"Python's {codec} codec on {text}", got, want)

for name in sorted(connections):
    connections[name].close()
for failure in failures:
    print("FAIL", failure)
print(f"PyMySQL {pymysql.__version__}: {checked - len(failures)} of {checked} answers as expected")
sys.exit(1 if failures else 0)
