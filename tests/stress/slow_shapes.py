#!/usr/bin/env python3
"""Rows whose search costs time without costing retries, one statement each, against the fixture
server: generated from a few families (a `.*` that looks ahead for a line end, absent operators,
Shift_JIS, EUC-JP and Big5 steps back over runs of lead-range bytes at every `\\b`, `\\B`,
look-behind or line end, possessive runs, wide classes before `\\R`) in UTF-8, Shift_JIS, EUC-JP and
Big5 (and, for the first family, single-byte and Korean encodings), over rows from 4 KB to 1 MB;
`--sizes 16000000` runs rows near the largest the server takes by default (16 MB).

Each row must end with its answer or with a failed row whose error-log line names a work limit
(normally "time-limit-in-search over"), and the server must still be up. How long each took is
printed, slowest first; the test does not judge the times (bench/ measures speed).

  ZELVORA_SERVER_STATE=build/tests/server tests/stress/slow_shapes.py [--sizes 4096,65536,1048576]
"""
import argparse
import itertools
import sys
import time

from zelvora_server import (hex_literal, log_since, log_size, run, unexpected_log_lines,
                            verdict)

SJIS_MA_Y = "マY".encode("shift_jis")

# (name, pattern, encodings it is read in, the unit repeated to make the row, bytes after it)
FAMILIES = [
    ("star_star_linebreak", rb".*.*\R", ["utf8", "sjis", "ujis", "latin1", "euckr", "Big5", "koi8r"],
     b"a", b""),
    ("star_star_star_linebreak", rb".*.*.*\R", ["utf8"], b"ab", b""),
    ("wide_class_then_linebreak", "[σ\\S漢\\W]{3,}.{0,}\\R".encode(), ["utf8"], b"a", b""),
    ("absent_then_end", rb"(?~ .*)\Z", ["utf8", "sjis"], b" x", b""),
    ("absent_of_class", rb"(?~\s[a-z]*)\z", ["utf8"], b" ab", b"c"),
    ("sjis_lookbehind", rb"(?<=7t{,2}+)", ["sjis"], b"\x88", b""),
    ("sjis_lookbehind_alternation", rb"(?<=ab|c{,3}+)d", ["sjis"], b"\x93\xfa", b""),
    ("sjis_possessive_run", rb"\D{2,2}+[^;]++" + SJIS_MA_Y, ["sjis"], b"\x88\x88", SJIS_MA_Y),
    ("possessive_run_utf8", rb"\w{2}+[^;]++zY", ["utf8"], b"ab", b"zY"),
    # A `.*` that looks ahead for a literal the row lacks walks the rest of the row every time.
    ("star_then_missing_literal", rb"a.*X", ["utf8", "sjis"], b"a", b""),
    # Every \B, \b, look-behind or line end steps back over the run of lead-range bytes before it.
    ("not_word_boundaries", rb"\B" * 8000 + b"X", ["sjis"], b"\x88", b"X"),
    ("not_word_boundaries_eucjp", rb"\B" * 8000 + b"X", ["ujis"], b"\xa1", b"X"),
    ("not_word_boundaries_big5", rb"\B" * 8000 + b"X", ["Big5"], b"\xa4", b"X"),
    ("word_boundaries", rb"(?:\b|\B)" * 1500 + b"X", ["sjis"], b"\x88", b"X"),
    ("lookbehinds", rb"(?<=[^X])" * 1500 + b"X", ["sjis"], b"\x88", b"X"),
    ("line_ends", rb"(?:$|\B)" * 1500 + b"X", ["sjis"], b"\x88", b"X"),
    ("backtracking_walks", rb"[^X]?" * 300 + rb"\B" * 200 + rb"X\d", ["sjis"], b"\x88",
     b"X" + b"Y" * 100),
]

WORK_LIMITS = ("time-limit-in-search over", "retry-limit-in-search over",
               "retry-limit-in-match over", "match-stack limit over")


def subject_sql(unit, tail, size):
    return f"CONCAT(REPEAT({hex_literal(unit)}, {max(1, size // len(unit))}), {hex_literal(tail)})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="4096,65536,1048576")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    failures = []
    timings = []
    for (name, pattern, encodings, unit, tail), size in itertools.product(FAMILIES, sizes):
        for encoding in encodings:
            offset = log_size()
            sql = (f"SELECT zelvora({subject_sql(unit, tail, size)}, {hex_literal(pattern)}, "
                   f"'{encoding}');")
            started = time.monotonic()
            out = run(sql, database=None, timeout=300).strip()
            spent = time.monotonic() - started
            label = f"{name} {encoding} {size} B"
            timings.append((spent, label, out))
            if out in ("0", "1"):
                continue
            lines = log_since(offset)
            if out != "NULL" or not any(limit in line for line in lines for limit in WORK_LIMITS):
                failures.append(f"{label}: answered {out!r}, log {lines!r}")
            if unexpected_log_lines(lines):
                failures.append(f"{label}: the server logged {unexpected_log_lines(lines)!r}")

    for spent, label, out in sorted(timings, reverse=True)[:10]:
        print(f"{spent:7.3f} s  {label}: {out}")
    print(f"{len(timings)} rows; slowest {max(timings)[0]:.3f} s")
    return verdict(failures)


if __name__ == "__main__":
    sys.exit(main())
