#!/usr/bin/env python3
"""What compiled patterns make the fixture server hold: its RSS before, at the peak of and after
statements that compile many costly patterns, one connection at a time and then many at once.

Each statement compiles a case-insensitive `[\\w]` (about 30 KB in UTF-8) a hundred or more times
per pattern, a different pattern on every row. Without bounds on what patterns really hold, one
such statement grew a server by 380 MB and left it there, and every connection could do the same.
Now each statement is bounded (128 MB), all statements of the server together too (1024 MB), and
a pattern's memory, mapped for it alone, is unmapped when it is freed:

- the server's RSS after each statement is within --after-mb of where it was before;
- its peak is within the server bound and --slack-mb of where it was before;
- every row answers 1, or its statement fails with one of the memory texts (many connections
  at once may find the server's patterns at their bound), and the server stays up.

Then each connection runs a search whose match stack grows to Oniguruma's limit (1,000,000
entries, 32 MB) three times. Such stacks came from glibc's heap, counted by no bound: 64
connections took a server from 113 MB to 1,062 MB, and 571 MB stayed after. Now a stack is
mapped, charged to the server's bound while it lives and unmapped with it, so the same limits
hold: each row fails with the match-stack limit's text or the bound's. The same connections first
build the same subjects without searching them: the server's own threads keep some of that memory
in glibc's arenas (98 to 177 MB for 64 connections on a fresh server), which is not zelvora's.

The figures are printed; the default run is the small one that CTest runs (a few seconds);

  ZELVORA_SERVER_STATE=build/tests/server tests/stress/pattern_memory.py --connections 64 --rows 45

is the full measurement (some three minutes on 15 cores), and --rows 135 --connections 0 the
one-connection one.
"""
import argparse
import subprocess
import sys
import threading
import time

from zelvora_server import (DATABASE, client, log_since, log_size, memory_kb, numbers, reset_peak, run,
                            server_alive, unexpected_log_lines)

MEMORY_TEXTS = ("zelvora(): the statement's patterns would take over",
                "zelvora(): the server's zelvora patterns would take over",
                "zelvora(): the server's zelvora patterns and match stacks would take over")
STACK_TEXTS = MEMORY_TEXTS + ("match-stack limit over",)
STACK_STATEMENT = "SELECT zelvora(REPEAT('ab', 600000), '(?:a|b)*$(?!)', 'utf8');"
SUBJECT_STATEMENT = "SELECT LENGTH(REPEAT('ab', 600000)), SLEEP(0.2);"
SERVER_BOUND_MB = 1024


def issue_statement(rows, calls, classes):
    """`calls` zelvora() calls over `rows` rows, each row's pattern its own."""
    one = (f"zelvora('x', CONCAT('(?mi)', REPEAT('[\\\\w]', {classes}), '#{{tag}}', seq), 'utf8')")
    terms = " + ".join(one.format(tag=i) for i in range(calls))
    return f"SELECT SUM({terms}) FROM {numbers(rows)};"


class PeakSampler:
    """The server's highest VmRSS while it runs, for kernels that do not let VmHWM be reset."""

    def __init__(self, hwm_usable):
        self.hwm_usable = hwm_usable
        self.peak = memory_kb("VmRSS")
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.wait(0.01):
            self.peak = max(self.peak, memory_kb("VmRSS"))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def result(self):
        return max(self.peak, memory_kb("VmHWM")) if self.hwm_usable else self.peak


def measure(name, statements, expected, connections, problems, args, texts=MEMORY_TEXTS,
            bounded=True):
    offset = log_size()
    before = memory_kb("VmRSS")
    hwm_usable = reset_peak()
    answers = [None] * connections

    def one(i):
        done = subprocess.run(client(), input=statements.encode(), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=600, check=False)
        answers[i] = done.stdout.decode("utf-8", "replace")

    started = time.monotonic()
    with PeakSampler(hwm_usable) as sampler:
        threads = [threading.Thread(target=one, args=(i,)) for i in range(connections)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    seconds = time.monotonic() - started
    peak = sampler.result()
    time.sleep(0.2)
    after = memory_kb("VmRSS")
    # A statement refused prints its text; one whose row failed answers NULL, and the row's text
    # is in the error log.
    refused = failed = 0
    for out in answers:
        for line in out.strip().splitlines():
            if line.strip() in expected:
                continue
            if any(text in line for text in texts):
                refused += 1
            elif line.strip() == "NULL":
                failed += 1
            else:
                problems.append(f"{name}: unexpected answer {line!r}")
    logged = sum(1 for line in log_since(offset) if any(text in line for text in texts))
    if failed > logged:
        problems.append(f"{name}: {failed} statements answered NULL, {logged} limit texts logged")
    print(f"{name}: {connections} connection(s), {seconds:.1f} s: RSS {before // 1024} MB before, "
          f"{peak // 1024} MB at the peak, {after // 1024} MB after; {refused} statement(s) "
          f"refused and {failed} failed by a memory bound or limit")
    if not bounded:
        return
    if after > before + args.after_mb * 1024:
        problems.append(f"{name}: the server kept {(after - before) // 1024} MB after the statements")
    if peak > before + (SERVER_BOUND_MB + args.slack_mb) * 1024:
        problems.append(f"{name}: the server grew by {(peak - before) // 1024} MB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--rows", type=int, default=12)
    parser.add_argument("--after-mb", type=int, default=48,
                        help="how much larger than before the server may stay")
    parser.add_argument("--slack-mb", type=int, default=64,
                        help="what the server may use beside the patterns' bound")
    args = parser.parse_args()

    problems = []
    offset = log_size()
    one_call = issue_statement(args.rows, 1, 118)
    three_calls = issue_statement(args.rows, 3, 118)
    # Patterns under 1 MB are kept in the cache, up to its share of the statement's bound.
    kept = issue_statement(args.rows * 3, 1, 28)
    run(f"CREATE DATABASE IF NOT EXISTS {DATABASE};", database=None)
    answers = {"0"}  # no subject matches: what counts is what the patterns hold
    for name, sql in [("one call", one_call), ("three calls", three_calls),
                      ("kept patterns", kept)]:
        measure(name, sql * 2, answers, 1, problems, args)
    if args.connections > 0:
        measure("all at once", one_call + three_calls + kept, answers, args.connections, problems,
                args)
    # No answer but a failed row: the stack reaches its limit, or the bound refuses it first.
    stack_connections = max(args.connections, 1)
    measure("the subjects alone", SUBJECT_STATEMENT, {"1200000\t0"}, stack_connections, problems,
            args, bounded=False)
    measure("match stacks", STACK_STATEMENT * 3, set(), stack_connections, problems, args,
            STACK_TEXTS)

    lines = log_since(offset)
    stray = [line for line in lines
             if line.startswith("zelvora ERROR: ") and not any(t in line for t in STACK_TEXTS)]
    problems += [f"error log: {line}" for line in stray + unexpected_log_lines(lines)]
    if not server_alive():
        problems.append("the server is down")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
