#!/usr/bin/env python3
"""Runs Oniguruma 6.9.8's own match vectors through zelvora() on a running server.

Each vector becomes one statement, SELECT zelvora(X'<subject>', X'<pattern>', '<enc>'), and its
answer is compared with the vector's fwd_trim column (a forward search after trailing spaces are
removed, which is what zelvora() does):
  1 -> 1, 0 -> 0, 2 (compile error) -> the statement is refused, 3 (search error) -> NULL.

zelvora() asks Oniguruma to check that the subject is valid in its encoding before searching, which
the vectors' raw searches did not; a subject that fails that check makes the row fail (NULL, with
"invalid code point value" in the error log) where the raw search answered 0 or 1. Those vectors are
recognised by checking the subject here, with the same rules as Oniguruma's check (below), and are
reported as explained. Any other difference fails the run.

  run_vectors.py [--socket PATH] [--client mariadb] [--check-validity] [FILE.tsv ...]

The socket and the client default to the ones the CTest server fixture wrote to
$ZELVORA_SERVER_STATE/socket and /client; with --socket alone the client is mariadb.
"""

import argparse
import os
import random
import re
import subprocess
import sys
import time
from collections import Counter
from pathlib import Path

HERE = Path(__file__).resolve().parent

# zelvora's name for each file's encoding.
ENCODINGS = {"utf8.tsv": "utf8", "euc_jp.tsv": "ujis", "shift_jis.tsv": "sjis"}

# ---------------------------------------------------------------------------------------------
# Oniguruma 6.9.8's validity check (ONIG_OPTION_CHECK_VALIDITY_OF_STRING), one function per
# encoding, as it behaves in the library this suite runs against (--check-validity compares them
# with the server's answers over every 1- and 2-byte string and 40,000 longer ones). Looser than the
# standards: UTF-8 takes overlong forms and surrogates, and a byte 0xF5-0xFF stands alone as a
# character; only a sequence's count of continuation bytes is checked.


def valid_utf8(b: bytes) -> bool:
    i, n = 0, len(b)
    while i < n:
        c = b[i]
        if c & 0xC0 == 0x80:  # a continuation byte cannot start a character
            return False
        if c < 0xC0 or c >= 0xF5:
            length = 1
        elif c < 0xE0:
            length = 2
        elif c < 0xF0:
            length = 3
        else:
            length = 4
        i += 1
        for _ in range(length - 1):
            if i == n or b[i] & 0xC0 != 0x80:
                return False
            i += 1
    return True


def valid_euc_jp(b: bytes) -> bool:
    i, n = 0, len(b)
    while i < n:
        c = b[i]
        if c < 0x80:
            i += 1
        elif 0xA1 <= c <= 0xFE:  # JIS X 0208: two bytes 0xA1-0xFE
            if i + 1 >= n or not 0xA1 <= b[i + 1] <= 0xFE:
                return False
            i += 2
        elif c == 0x8E:  # half-width katakana
            if i + 1 >= n or not 0xA1 <= b[i + 1] <= 0xDF:
                return False
            i += 2
        elif c == 0x8F:  # JIS X 0212: three bytes
            if i + 2 >= n or not 0xA1 <= b[i + 1] <= 0xFE or not 0xA1 <= b[i + 2] <= 0xFE:
                return False
            i += 3
        else:
            return False
    return True


def valid_sjis(b: bytes) -> bool:
    i, n = 0, len(b)
    while i < n:
        c = b[i]
        if c < 0x80 or 0xA1 <= c <= 0xDF:  # ASCII/JIS-Roman and half-width katakana
            i += 1
        elif 0x81 <= c <= 0x9F or 0xE0 <= c <= 0xFC:  # lead bytes
            if i + 1 >= n or not 0x40 <= b[i + 1] <= 0xFC or b[i + 1] == 0x7F:
                return False
            i += 2
        else:
            return False
    return True


VALIDITY = {"utf8": valid_utf8, "ujis": valid_euc_jp, "sjis": valid_sjis}

# ---------------------------------------------------------------------------------------------


def unescape(field: str) -> bytes:
    """The vector files' escapes: \\\\, \\t, \\n, \\r and \\xHH; every other byte is itself."""
    raw = field.encode("latin-1")
    out = bytearray()
    i = 0
    while i < len(raw):
        c = raw[i]
        if c != 0x5C:
            out.append(c)
            i += 1
            continue
        nxt = raw[i + 1 : i + 2]
        if nxt == b"\\":
            out.append(0x5C)
            i += 2
        elif nxt in (b"t", b"n", b"r"):
            out.append({b"t": 9, b"n": 10, b"r": 13}[nxt])
            i += 2
        elif nxt == b"x" and re.fullmatch(rb"[0-9a-fA-F]{2}", raw[i + 2 : i + 4]):
            out.append(int(raw[i + 2 : i + 4], 16))
            i += 4
        else:
            raise ValueError(f"unknown escape in {field!r}")
    return bytes(out)


class Vector:
    def __init__(self, path: Path, lineno: int, fields: list):
        self.where = f"{path.name}:{lineno} ({fields[0]}:{fields[1]})"
        self.kind = fields[2]
        self.pattern = unescape(fields[4])
        self.subject = unescape(fields[5])
        keys = dict(f.split("=", 1) for f in fields[6:])
        self.expected = keys["fwd_trim"]
        if self.expected not in ("0", "1", "2", "3"):
            raise ValueError(f"{self.where}: fwd_trim={self.expected}")


def read_vectors(path: Path) -> list:
    vectors = []
    # Latin-1 keeps every byte as it is; the files hold UTF-8, EUC-JP and Shift_JIS text.
    with open(path, encoding="latin-1", newline="\n") as f:
        for lineno, line in enumerate(f, 1):
            # The files end with a blank line and the test programs' summary line.
            if not line.strip() or line.startswith("RESULT "):
                continue
            fields = line.rstrip("\n").split("\t")
            vectors.append(Vector(path, lineno, fields))
    return vectors


def statement(v: Vector, encoding: str) -> str:
    return f"SELECT zelvora(X'{v.subject.hex()}', X'{v.pattern.hex()}', '{encoding}');"


def run_statements(client: str, socket: str, statements: list):
    """One client for all statements, one statement a line; returns {line: answer}."""
    script = "".join(s + "\n" for s in statements)
    proc = subprocess.run(
        [client, "--no-defaults", "-uroot", "-S", socket, "--batch", "--skip-column-names",
         "--force", "--line-numbers"],
        input=script.encode(), capture_output=True, check=False)
    out_lines = proc.stdout.decode("latin-1").splitlines()
    errors = {}
    for line in proc.stderr.decode("latin-1").splitlines():
        m = re.match(r"ERROR (\d+) \(\w+\) at line (\d+): (.*)", line)
        if m:
            errors[int(m.group(2))] = (int(m.group(1)), m.group(3))
        # The client frames each failed statement with dashes before its error line.
        elif line.strip() and line != "-" * 14 and not line.startswith("SELECT zelvora("):
            raise RuntimeError(f"unexpected client output: {line}")
    # Every statement that did not fail printed exactly one line, in order.
    answers = {}
    it = iter(out_lines)
    for n in range(1, len(statements) + 1):
        if n in errors:
            answers[n] = errors[n]
        else:
            answers[n] = next(it, None)
    if next(it, None) is not None:
        raise RuntimeError("the client printed more lines than there were statements")
    return answers


REFUSAL = "Can't initialize function 'zelvora'; "


def judge(v: Vector, encoding: str, answer):
    """'agree', an explained difference class, or None for an unexplained difference."""
    if isinstance(answer, tuple):
        code, text = answer
        got = "refused" if code == 1123 and text.startswith(REFUSAL) else f"error {code}"
    else:
        got = answer
    want = {"1": "1", "0": "0", "2": "refused", "3": "NULL"}[v.expected]
    if got == want:
        return "agree", got
    subject = v.subject.rstrip(b" ")
    if got == "NULL" and want in ("0", "1") and not VALIDITY[encoding](subject):
        return "subject invalid in its encoding (zelvora checks, the raw search did not)", got
    return None, got


def check_validity(client: str, socket: str) -> int:
    """The rules above against zelvora(s, '', enc), which is 1 for a valid subject and NULL for
    an invalid one: every 1- and 2-byte string and 40,000 random longer ones. Worth running when
    Oniguruma changes."""
    rng = random.Random(1)
    cases = [bytes([a]) for a in range(256)] + [bytes([a, b]) for a in range(256) for b in range(256)]
    cases += [bytes(rng.randrange(256) for _ in range(rng.randrange(3, 8))) for _ in range(20000)]
    high = [(0x80, 0x100), (0x80, 0xC0), (0xA1, 0xFF), (0x41, 0x42), (0x20, 0x21)]
    cases += [bytes(rng.randrange(*rng.choice(high)) for _ in range(rng.randrange(3, 7)))
              for _ in range(20000)]
    failed = 0
    for encoding, valid in VALIDITY.items():
        answers = run_statements(client, socket, [
            f"SELECT zelvora(X'{c.hex()}', '', '{encoding}');" for c in cases])
        differ = [c.hex() for n, c in enumerate(cases, 1)
                  if (answers[n] == "1") != valid(c.rstrip(b" "))]
        print(f"{encoding}: {len(cases)} strings, {len(differ)} judged otherwise by the server"
              + (f", e.g. {' '.join(differ[:10])}" if differ else ""))
        failed += len(differ)
    return 1 if failed else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket")
    parser.add_argument("--client")
    parser.add_argument("--check-validity", action="store_true",
                        help="compare the validity rules above with the server's answers instead")
    parser.add_argument("files", nargs="*", type=Path)
    args = parser.parse_args()
    socket = args.socket
    if not socket:
        state = os.environ.get("ZELVORA_SERVER_STATE")
        if not state:
            parser.error("give --socket or set ZELVORA_SERVER_STATE")
        socket = Path(state, "socket").read_text().strip()
        args.client = args.client or Path(state, "client").read_text().strip()
    args.client = args.client or "mariadb"
    if args.check_validity:
        return check_validity(args.client, socket)
    files = args.files or [HERE / name for name in ENCODINGS]

    started = time.monotonic()
    total = Counter()
    unexplained, explained_list = [], []
    for path in files:
        encoding = ENCODINGS[path.name]
        vectors = read_vectors(path)
        if not vectors:
            print(f"{path.name}: no vectors", file=sys.stderr)
            return 1
        answers = run_statements(args.client, socket, [statement(v, encoding) for v in vectors])
        counts = Counter()
        for n, v in enumerate(vectors, 1):
            verdict, got = judge(v, encoding, answers[n])
            if verdict is None:
                unexplained.append(f"  {v.where} [{v.kind}] fwd_trim={v.expected} got {got}: "
                                   f"{statement(v, encoding)}")
                counts["unexplained"] += 1
            else:
                counts[verdict] += 1
                if verdict != "agree":
                    explained_list.append(f"  {v.where} [{v.kind}] fwd_trim={v.expected} got {got}: "
                                          f"{verdict}")
        total.update(counts)
        explained = ", ".join(f"{c} {k}" for k, c in sorted(counts.items())
                              if k not in ("agree", "unexplained"))
        print(f"{path.name} ({encoding}): {len(vectors)} vectors, {counts['agree']} agree"
              + (f", explained: {explained}" if explained else "")
              + f", {counts['unexplained']} unexplained")
    if explained_list:
        print("Explained differences:")
        print("\n".join(explained_list))
    if unexplained:
        print("Unexplained differences:")
        print("\n".join(unexplained))
    vectors_run = sum(total.values())
    print(f"{vectors_run} vectors in {time.monotonic() - started:.1f} s: {total['agree']} agree, "
          f"{vectors_run - total['agree'] - total['unexplained']} explained, "
          f"{total['unexplained']} unexplained")
    return 1 if unexplained else 0


if __name__ == "__main__":
    sys.exit(main())
