#!/usr/bin/env python3
"""100,000 zelvora statements against the fixture server, in phases of a few thousand, with the
functions dropped (the server then unloads zelvora.so) and created again between phases. Every
phase must answer exactly as the first did, and the server's resident size after warm-up must
stay flat to the end: a statement, a failed row or a load/unload cycle that leaks shows up as
growth proportional to the work.

  ZELVORA_SERVER_STATE=build/tests/server tests/stress/soak.py [--statements N] [--phases N]
"""
import argparse
import hashlib
import sys
import threading
import time

from zelvora_server import (DATABASE, hex_literal, log_since, log_size, memory_kb,
                            plugin_mapped, run, server_alive, unexpected_log_lines)

DROP = "DROP FUNCTION IF EXISTS zelvora; DROP FUNCTION IF EXISTS zelvora_version;"
CREATE = ("CREATE FUNCTION zelvora RETURNS INTEGER SONAME 'zelvora.so'; "
          "CREATE FUNCTION zelvora_version RETURNS STRING SONAME 'zelvora.so';")


def setup_sql():
    rows = [
        ("日本語のテキスト".encode(), "テキスト".encode(), "utf8"),
        ("日本語のテキスト".encode("shift_jis"), "テキスト".encode("shift_jis"), "sjis"),
        ("カタカナ".encode("euc_jp"), rb"\p{Katakana}", "ujis"),
        (b"hello hello", rb"\b(\w+) \1\b", "ascii"),
        (b"abab", rb"(?<p>ab)\k<p>", "latin1"),
        (b"aaab", rb"(?:a(*MAX{2}))+b", "utf8"),
        (b"abcabc", rb"(?:a(*COUNT[c]{X})|b)+c", "utf8"),
        (b"ab", rb"a(*FAIL)|b", "utf8"),
        (b"abc", b"[a-c]{3}", "no-such-encoding"),
        ("Привет".encode("koi8_r"), "ривет".encode("koi8_r"), "koi8r"),
    ]
    values = ", ".join(f"({i}, {hex_literal(s)}, {hex_literal(p)}, '{e}')"
                       for i, (s, p, e) in enumerate(rows, 1))
    return (f"DROP DATABASE IF EXISTS {DATABASE}; CREATE DATABASE {DATABASE}; USE {DATABASE};\n"
            "CREATE TABLE cases (id INT PRIMARY KEY, subj VARBINARY(255), pat VARBINARY(255), "
            "enc VARCHAR(32));\n"
            f"INSERT INTO cases VALUES {values};\n"
            # The same patterns, the last row's refused: the statement fails from there on.
            "CREATE TABLE bad LIKE cases; INSERT INTO bad SELECT * FROM cases;\n"
            "INSERT INTO bad VALUES (11, 'abc', '(', 'utf8');\n")


# One statement each; every one compiles at least one pattern and releases it at the end.
MIX = [
    "SELECT zelvora('日本語のテキスト', 'テキスト', 'utf8');",
    f"SELECT zelvora({hex_literal('カタカナ'.encode('shift_jis'))}, '\\\\p{{Katakana}}');",
    "SELECT zelvora('hello hello', '(\\\\w+) \\\\1', 'ascii');",
    "SELECT SUM(zelvora(subj, pat, enc)) FROM cases;",
    "SELECT SUM(zelvora(subj, CONCAT(pat, ''), enc)) FROM cases;",
    "SELECT SUM(zelvora(subj, 'b', enc)) FROM cases;",
    "SELECT SUM(zelvora(subj, pat, enc)) FROM bad;",
    "SELECT zelvora('abc', '(');",
    "SELECT zelvora('abc', '[b-a]', 'ascii');",
    "SELECT zelvora('a');",
    "SELECT zelvora('a', 1);",
    "SELECT zelvora(X'61626382', 'c', 'sjis');",
    "SELECT zelvora(X'616263E381', 'c', 'utf8');",
    "SELECT zelvora('x', '(*ERROR{-17})');",
    "SELECT zelvora(NULL, 'a'), zelvora('a', NULL);",
    "SELECT zelvora(REPEAT('ab', 2000), '(?:ab)+$', 'latin1');",
]


def run_phase(scripts):
    outputs = [None] * len(scripts)

    def worker(i):
        outputs[i] = run(scripts[i], timeout=600)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(scripts))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return [hashlib.sha256(o.encode()).hexdigest() for o in outputs], outputs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--statements", type=int, default=100_000)
    parser.add_argument("--phases", type=int, default=25, help="a drop/create cycle after each")
    parser.add_argument("--connections", type=int, default=4, help="at once, in every phase")
    parser.add_argument("--warm-up", type=int, default=5, help="phases before the baseline")
    parser.add_argument("--tolerance-mb", type=float, default=4)
    options = parser.parse_args()

    per_connection = options.statements // (options.phases * options.connections)
    scripts = []
    for c in range(options.connections):
        order = [MIX[(c + i) % len(MIX)] for i in range(per_connection)]
        scripts.append("\n".join(order) + "\n")
    total = per_connection * options.phases * options.connections

    started = time.monotonic()
    log_start = log_size()
    out = run(setup_sql(), database=None)
    if out.strip():
        sys.exit(f"setup failed:\n{out}")

    failures = []
    first = None
    series = []
    baseline = None
    for phase in range(1, options.phases + 1):
        digests, outputs = run_phase(scripts)
        if first is None:
            first = (digests, outputs)
        elif digests != first[0]:
            failures.append(f"phase {phase} answered differently from phase 1")
        out = run(DROP, database=None)
        if out.strip() or plugin_mapped():
            failures.append(f"after phase {phase}, DROP FUNCTION left zelvora.so loaded: {out}")
        out = run(CREATE, database=None)
        if out.strip() or not plugin_mapped():
            failures.append(f"after phase {phase}, CREATE FUNCTION did not load zelvora.so: {out}")
        rss = memory_kb("VmRSS")
        series.append(rss)
        if phase == options.warm_up:
            baseline = rss
    end = series[-1]
    seconds = time.monotonic() - started

    run(f"DROP DATABASE IF EXISTS {DATABASE};", database=None)
    if not server_alive():
        failures.append("the server is not answering any more")
    stray = unexpected_log_lines(log_since(log_start))
    if stray:
        failures.append("the error log has lines beyond failed rows and notes:\n"
                        + "\n".join(stray[:20]))
    failed_rows = sum(1 for l in log_since(log_start) if l.startswith("zelvora ERROR: "))
    print(f"{total} statements in {options.phases} phases of {options.connections} connections, "
          f"{options.phases} drop/create cycles, {failed_rows} failed-row log lines, "
          f"{seconds:.1f} s")
    print("server RSS after each phase (MB): " + " ".join(f"{kb / 1024:.1f}" for kb in series))
    if baseline is not None:
        growth = (end - baseline) / 1024
        print(f"server RSS after warm-up (phase {options.warm_up}) {baseline / 1024:.1f} MB, "
              f"at the end {end / 1024:.1f} MB, growth {growth:+.1f} MB "
              f"(tolerance {options.tolerance_mb} MB)")
        if growth > options.tolerance_mb:
            failures.append(f"the server grew by {growth:.1f} MB after warm-up")
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
