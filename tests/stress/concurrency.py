#!/usr/bin/env python3
"""Many connections at once against the fixture server, all compiling, using and releasing
patterns: every answer must equal what a lone connection gets for the same statement, the
server must still be up afterwards, and its error log must hold exactly the "zelvora ERROR"
lines that the failed rows account for.

Then, one at a time, the two patterns that would hold a server thread or its memory without the
per-row work limits: each must fail its row promptly, and the deep one without growing the
server by more than a bounded amount.

  ZELVORA_SERVER_STATE=build/tests/server tests/stress/concurrency.py [--connections N] [--rounds N]
"""
import argparse
import collections
import random
import re
import subprocess
import sys
import threading
import time

from zelvora_server import (DATABASE, client, hex_literal, log_since, log_size, memory_kb,
                            reset_peak, run, server_alive, unexpected_log_lines)

JA = ["日本語のテキスト", "カタカナ", "ひらがな", "テキストとカタカナ", "漢字"]
ASCII = ["hello hello", "hello world", "abab", "abba", "aaab", "abcabc", "", "trailing   ",
         "  leading"]


def value(data):
    return "NULL" if data is None else hex_literal(data)


def setup_sql():
    rows = []

    def table(name, records):
        rows.append(f"CREATE TABLE {name} (id INT PRIMARY KEY, subj VARBINARY(1024), "
                    "pat VARBINARY(255), enc VARCHAR(32));")
        values = ", ".join(f"({i}, {value(s)}, {value(p)}, {value(e and e.encode())})"
                           for i, (s, p, e) in enumerate(records, 1))
        rows.append(f"INSERT INTO {name} VALUES {values};")

    texts = [t.encode() for t in JA + ASCII]
    table("texts", [(t, None, "utf8") for t in texts])
    table("sjis_texts", [(t.encode("shift_jis"), None, "sjis") for t in JA + ASCII])
    table("eucjp_texts", [(t.encode("euc_jp"), None, "ujis") for t in JA + ASCII])
    sjis, euc = "shift_jis", "euc_jp"
    table("cases", [
        ("日本語のテキスト".encode(), "テキスト".encode(), "utf8"),
        ("日本語のテキスト".encode(sjis), "テキスト".encode(sjis), "sjis"),
        ("日本語のテキスト".encode(sjis), "テキスト".encode(sjis), None),
        ("カタカナ".encode(euc), rb"\p{Katakana}", "ujis"),
        (b"hello hello", rb"\b(\w+) \1\b", "ASCII"),
        (b"abab", rb"(?<p>ab)\k<p>", "latin1"),
        (b"aaab", rb"(?:a(*MAX{2}))+b", "utf8"),
        (b"abc", None, "utf8"),
        (None, b"a", "utf8"),
        (b"abc", b"b", "no-such-encoding"),
        ("Привет".encode("koi8_r"), "ривет".encode("koi8_r"), "KOI8-R"),
        (b"abc", b"b", "UTF-8"),
        (b"abc", b"b", "ASCII"),
        (b"abcabc", rb"(?:a(*COUNT[c]{X})|b)+c", "utf8"),
        (b"ab", rb"a(*FAIL)|b", "ascii"),
    ])
    # A failing row answers NULL for itself and every row after it.
    table("bad_pattern", [(b"abc", b"b", "utf8"), (b"abc", b"(", "utf8"), (b"abc", b"a", "utf8")])
    table("bad_subject", [(b"abc", b"c", "sjis"), (b"abc\x82", b"c", "sjis"),
                          (b"abc", b"a", "sjis")])
    return (f"DROP DATABASE IF EXISTS {DATABASE}; CREATE DATABASE {DATABASE}; USE {DATABASE};\n"
            + "\n".join(rows) + "\n")


def statements():
    """The pool every connection draws from, by name."""
    pool = {}
    utf8_patterns = [r"\p{Katakana}", r"^\p{Hiragana}+$", r"\b(\w+) \1\b", r"(?<p>ab)\k<p>",
                     r"(?:a(*MAX{2}))+b", r"(?:a(*COUNT[c]{X})|b)+c", r"a(*FAIL)|b",
                     "テキスト", r"^$", r"\s$", r"(?i)HELLO", "[ぁ-ん]{3}", r"\p{Han}"]
    for i, p in enumerate(utf8_patterns):
        pool[f"utf8_{i}"] = (f"SELECT id, zelvora(subj, {hex_literal(p.encode())}, 'utf8') "
                             "FROM texts ORDER BY id;")
    for i, p in enumerate(["テキスト", r"\p{Katakana}", "^カ.カ", r"(\w+) \1"]):
        sjis = hex_literal(p.encode("shift_jis"))
        euc = hex_literal(p.encode("euc_jp"))
        pool[f"sjis_default_{i}"] = f"SELECT id, zelvora(subj, {sjis}) FROM sjis_texts ORDER BY id;"
        pool[f"sjis_named_{i}"] = (f"SELECT id, zelvora(subj, {sjis}, 'Shift_JIS') "
                                   "FROM sjis_texts ORDER BY id;")
        pool[f"eucjp_{i}"] = f"SELECT id, zelvora(subj, {euc}, 'EUC-JP') FROM eucjp_texts ORDER BY id;"
    undefined_name = hex_literal(rb"(?<n>a)\k<m>")
    pool.update({
        "column": "SELECT id, zelvora(subj, pat, enc) FROM cases ORDER BY id;",
        "column_desc": "SELECT id, zelvora(subj, pat, enc) FROM cases ORDER BY id DESC;",
        "column_expression": "SELECT id, zelvora(subj, CONCAT(pat, ''), enc) FROM cases ORDER BY id;",
        "column_two_args": ("SELECT id, zelvora(subj, pat) FROM cases "
                            "WHERE id IN (2, 3, 5, 6, 10) ORDER BY id;"),
        "column_encoding_only": "SELECT id, zelvora(subj, 'b', enc) FROM cases ORDER BY id;",
        "column_sum": "SELECT SUM(zelvora(subj, pat, enc)) FROM cases;",
        "two_calls": ("SELECT id, zelvora(subj, 'b', 'latin1') "
                      "+ 2 * zelvora(subj, pat, enc) FROM cases ORDER BY id;"),
        "fail_pattern_row": "SELECT id, zelvora(subj, pat, enc) FROM bad_pattern ORDER BY id;",
        "fail_subject_row": "SELECT id, zelvora(subj, pat, enc) FROM bad_subject ORDER BY id;",
        "fail_sjis_tail": "SELECT zelvora(X'61626382', 'c', 'sjis');",
        "fail_utf8_tail": "SELECT zelvora(X'616263E381', 'c', 'utf8');",
        "fail_error_callout": "SELECT zelvora('anything', '(*ERROR{-17})', 'utf8');",
        "fail_retry_in_match": "SELECT zelvora(CONCAT(REPEAT('a', 28), '!'), '(a+)+$', 'ascii');",
        "refuse_parenthesis": "SELECT zelvora('abc', '(');",
        "refuse_backreference": f"SELECT zelvora('abc', {undefined_name}, 'utf8');",
        "refuse_range": "SELECT zelvora('abc', '[b-a]', 'ascii');",
        "refuse_one_arg": "SELECT zelvora('a');",
        "refuse_four_args": "SELECT zelvora('a', 'b', 'c', 'd');",
        "refuse_number_pattern": "SELECT zelvora('a', 1);",
        "refuse_number_encoding": "SELECT zelvora('a', 'a', 5);",
        "nulls_and_spaces": "SELECT zelvora(NULL, 'a'), zelvora('a', NULL), zelvora('a   ', 'a$'), "
                            "zelvora(' a', '^a'), zelvora('a', 'a', NULL);",
        "version": "SELECT zelvora_version();",
    })
    return pool


MARK = "#zq "


def reference(pool):
    """Each statement alone on one connection: what it prints and the error-log lines it adds."""
    answers, errors = {}, {}
    proc = subprocess.Popen(client(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    try:
        for name, sql in pool.items():
            offset = log_size()
            proc.stdin.write(f"{sql}\nSELECT '{MARK}{name}';\n".encode())
            proc.stdin.flush()
            lines = []
            while True:
                line = proc.stdout.readline()
                if not line:
                    sys.exit(f"the reference connection ended during {name}: {lines}")
                line = line.decode("utf-8", "replace").rstrip("\n")
                if line == MARK + name:
                    break
                lines.append(line)
            answers[name] = normalise(lines)
            errors[name] = [l for l in log_since(offset) if l.startswith("zelvora ERROR: ")]
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)
    return answers, errors


def normalise(lines):
    # The client names the script line of a failed statement; only the text is the answer.
    return "\n".join(re.sub(r" at line \d+:", ":", line) for line in lines)


def split_answers(output):
    """(name, answer) for each statement of a connection's script, in order."""
    parts, name, lines = [], None, []
    for line in output.splitlines():
        if line.startswith(MARK):
            if name is not None:
                parts.append((name, normalise(lines)))
            name, lines = line[len(MARK):], []
        else:
            lines.append(line)
    if name is not None:
        parts.append((name, normalise(lines)))
    return parts


def concurrent(pool, connections, rounds):
    scripts = []
    for c in range(connections):
        order = list(pool) * rounds
        random.Random(c).shuffle(order)
        scripts.append(order)
    outputs = [None] * connections

    def connection(c):
        sql = "".join(f"SELECT '{MARK}{name}';\n{pool[name]}\n" for name in scripts[c])
        outputs[c] = run(sql, timeout=300)

    threads = [threading.Thread(target=connection, args=(c,)) for c in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return scripts, outputs


# A row that would run into a retry limit alone may run out of time first on a loaded machine;
# either way it is a failed row that a work limit stopped.
WORK_LIMITS = ("zelvora ERROR: retry-limit-in-match over", "zelvora ERROR: retry-limit-in-search over",
               "zelvora ERROR: time-limit-in-search over")


def work_limit(line):
    return "zelvora ERROR: (a work limit)" if line.startswith(WORK_LIMITS) else line


def stack_or_time(line):
    limits = ("zelvora ERROR: match-stack limit over", "zelvora ERROR: time-limit-in-search over")
    return "stack or time" if line.startswith(limits) else line


def pathological(failures):
    """The two work limits, each on a connection of its own."""
    offset = log_size()
    started = time.monotonic()
    answer = run("SELECT zelvora(REPEAT(CONCAT(REPEAT('a', 21), '!'), 64), '(a+)+$');").strip()
    elapsed = time.monotonic() - started
    lines = log_since(offset)
    print(f"(a+)+$ over 64 x (21 a + '!'): answer {answer}, {elapsed:.2f} s, log {lines}")
    if answer != "NULL" or [work_limit(line) for line in lines] != ["zelvora ERROR: (a work limit)"]:
        failures.append(f"(a+)+$ did not fail its row on the retry limit: {answer!r} {lines}")
    # A hang, not a speed figure: the limit stands for well under a second of work.
    if elapsed > 10:
        failures.append(f"(a+)+$ held its connection for {elapsed:.1f} s")

    old_packet = run("SELECT @@GLOBAL.max_allowed_packet;", database=None).strip()
    run("SET GLOBAL max_allowed_packet = 32 * 1024 * 1024;", database=None)
    try:
        # Warm the statement path with a small subject, so the baseline holds everything but what
        # the big subject itself costs.
        run("SELECT zelvora(REPEAT('a', 1000), '(a|b)*$');")

        def peak_growth_mb(statement):
            """Runs `statement`; returns its answer, its time, and the server's growth at its peak
            and after it, in MB."""
            baseline = memory_kb("VmRSS")
            peak_resettable = reset_peak()
            peak = [baseline]
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    peak[0] = max(peak[0], memory_kb("VmRSS"))
                    time.sleep(0.005)

            sampler = threading.Thread(target=sample)
            sampler.start()
            started = time.monotonic()
            answer = run(statement).strip()
            elapsed = time.monotonic() - started
            stop.set()
            sampler.join()
            if peak_resettable:
                peak[0] = max(peak[0], memory_kb("VmHWM"))
            return (answer, elapsed, (peak[0] - baseline) / 1024,
                    (memory_kb("VmRSS") - baseline) / 1024)

        # What the server spends on the statement itself, with a row the scan answers (no `b`)
        # and no search: its copies of a 10 MB argument (about 10 MB on MariaDB, which keeps
        # them for the next statement, and 19 MB on MySQL, whose tcmalloc, told to decommit,
        # gives them back). The search may cost at most 64 MB above what the next statement
        # allocates again.
        _, _, server_mb, kept_mb = peak_growth_mb("SELECT zelvora(REPEAT('a', 10000000), 'b');")
        again_mb = max(server_mb - max(kept_mb, 0.0), 0.0)
        offset = log_size()
        answer, elapsed, peak_mb, _ = peak_growth_mb("SELECT zelvora(REPEAT('a', 10000000), '(a|b)*$');")
        lines = log_since(offset)
        growth_mb = peak_mb - again_mb
        print(f"(a|b)*$ over 10,000,000 a: answer {answer}, {elapsed:.2f} s, log {lines}, "
              f"server peak +{peak_mb:.1f} MB; without the search +{server_mb:.1f} MB at the peak, "
              f"+{kept_mb:.1f} MB kept")
        # On a slow machine the row may run out of time before its stack does.
        if answer != "NULL" or [stack_or_time(line) for line in lines] != ["stack or time"]:
            failures.append(f"(a|b)*$ did not fail its row on the stack limit: {answer!r} {lines}")
        if growth_mb > 64:
            failures.append(f"(a|b)*$ grew the server by {growth_mb:.1f} MB")
        if elapsed > 10:
            failures.append(f"(a|b)*$ held its connection for {elapsed:.1f} s")
    finally:
        run(f"SET GLOBAL max_allowed_packet = {int(old_packet)};", database=None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--rounds", type=int, default=10, help="times each connection runs the pool")
    options = parser.parse_args()

    started = time.monotonic()
    log_start = log_size()
    out = run(setup_sql(), database=None)
    if out.strip():
        sys.exit(f"setup failed:\n{out}")
    pool = statements()
    answers, errors = reference(pool)

    offset = log_size()
    scripts, outputs = concurrent(pool, options.connections, options.rounds)
    concurrent_seconds = time.monotonic() - started
    failures = []
    executed = collections.Counter()
    for c, (script, output) in enumerate(zip(scripts, outputs)):
        parts = split_answers(output)
        if [name for name, _ in parts] != script:
            failures.append(f"connection {c} answered {len(parts)} of {len(script)} statements")
        for name, answer in parts:
            executed[name] += 1
            if answer != answers.get(name):
                failures.append(f"connection {c}, {name}: got\n{answer}\nalone it gets\n"
                                f"{answers.get(name)}")
    expected_log = collections.Counter()
    for name, n in executed.items():
        for line in errors[name]:
            expected_log[work_limit(line)] += n
    lines = log_since(offset)
    got_log = collections.Counter(work_limit(l) for l in lines if l.startswith("zelvora ERROR: "))
    if got_log != expected_log:
        failures.append(f"error log: expected {dict(expected_log)}, got {dict(got_log)}")
    total = sum(executed.values())
    print(f"{options.connections} connections, {total} statements, {len(pool)} kinds, "
          f"{sum(got_log.values())} failed-row log lines, {concurrent_seconds:.1f} s")

    pathological(failures)

    run(f"DROP DATABASE IF EXISTS {DATABASE};", database=None)
    if not server_alive():
        failures.append("the server is not answering any more")
    stray = unexpected_log_lines(log_since(log_start))
    if stray:
        failures.append("the error log has lines beyond failed rows and notes:\n" + "\n".join(stray))
    print(f"total {time.monotonic() - started:.1f} s")
    for failure in failures[:20]:
        print("FAIL:", failure)
    if len(failures) > 20:
        print(f"... and {len(failures) - 20} more")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
