#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus (tests/fuzz/corpus/) in the layout udf_fuzz.cc decodes.

Run it again after changing the seeds below or the encoding table; it rewrites every file.
"""
import pathlib
import re

HERE = pathlib.Path(__file__).resolve().parent
ENCODING_H = HERE.parent.parent / "src" / "encoding.h"
NAMES = re.findall(r'\{"([^"]+)", &OnigEncoding', ENCODING_H.read_text())

NULL, SAME, LONG = b"\xff", b"\xfe", b"\xfd"
PATTERN_CONST, ENCODING_CONST, SUBJECT_CONST, TABLE_NAME = 0x10, 0x20, 0x40, 0x80


def field(value):
    if value is None:
        return NULL
    if value is SAME:
        return SAME
    if len(value) >= 0xFD:
        return LONG + len(value).to_bytes(2, "big") + value
    return bytes([len(value)]) + value


def seed(rows, pattern=b"", encoding="sjis", argc=3, const_pattern=True,
         const_encoding=True, non_strings=0, const_subject=False):
    """rows: subjects, or (subject, pattern[, encoding]) tuples for arguments that are not
    constant; a missing row value repeats the previous row's.

    `encoding` is a table name (any case) or bytes for a name outside the table."""
    flags = non_strings
    flags |= PATTERN_CONST if const_pattern else 0
    flags |= ENCODING_CONST if const_encoding else 0
    flags |= SUBJECT_CONST if const_subject else 0
    out = bytes([argc])
    if isinstance(encoding, str):
        index = [n.lower() for n in NAMES].index(encoding.lower())
        mask = sum(1 << i for i, c in enumerate(encoding[:8]) if c != NAMES[index][i])
        out += bytes([flags | TABLE_NAME, index, mask])
    else:
        out += bytes([flags]) + field(encoding)
    out += field(pattern)
    for row in rows:
        row = row if isinstance(row, tuple) else (row,)
        subject, row_pattern, row_encoding = row + (SAME,) * (3 - len(row))
        out += field(subject)
        if not const_pattern:
            out += field(row_pattern)
        if not const_encoding:
            out += field(row_encoding)
    return out


JA = "日本語のテキスト、カタカナとひらがな"
SEEDS = {
    "ja_sjis": seed([JA.encode("shift_jis"), "ニホン".encode("shift_jis")], "テキスト".encode("shift_jis"), "Shift_JIS"),
    "ja_eucjp": seed([JA.encode("euc_jp")], "カタ[カナ]".encode("euc_jp"), "EUC-JP"),
    "ja_utf8": seed([JA.encode(), b"plain ascii"], "ひら.な".encode(), "utf8"),
    "ja_default_encoding": seed([JA.encode("shift_jis")], "日本".encode("shift_jis"), argc=2),
    "katakana_property": seed(["カタカナ".encode(), "ひらがな".encode()], rb"^\p{Katakana}+$", "UTF-8"),
    "callout_max": seed([b"aaab", b"ab"], rb"(?:a(*MAX{2}))+b", "ASCII"),
    "callout_count": seed([b"abcabc"], rb"(?:a(*COUNT[c]{X})|b)+c", "ascii"),
    "callout_fail": seed([b"ab", b"b"], rb"a(*FAIL)|b", "latin1"),
    "callout_error": seed([b"anything"], rb"(*ERROR{-17})", "utf8"),
    "backreference": seed([b"hello hello", b"hello world"], rb"\b(\w+) \1\b", "ASCII"),
    "named_group": seed([b"abab", b"abba"], rb"(?<pair>ab)\k<pair>", "utf8"),
    "truncated_sjis": seed([b"abc\x82", b"abc"], b"c", "sjis"),
    "truncated_utf8": seed([b"abc\xe3\x81", b"abc\xe3\x81\x82"], b"c", "utf8"),
    "refused_parenthesis": seed([b"a"], b"(a", "sjis"),
    "refused_backreference": seed([b"a"], rb"(?<n>a)\k<m>", "utf8"),
    "refused_range": seed([b"a"], b"[b-a]", "ASCII"),
    "column_patterns": seed(
        [(b"abc", b"b", b"ASCII"), (b"abd", SAME, SAME), (b"xyz", b"(", SAME),
         ("カナ".encode(), "\\p{Katakana}".encode(), b"utf8"), (b"abc", b"b", None), (None, b"b", SAME)],
        const_pattern=False, const_encoding=False),
    "column_pattern_constant_encoding": seed(
        [(JA.encode("euc_jp"), "カナ".encode("euc_jp")), (b"abc", SAME), (b"abc", None)],
        encoding="ujis", const_pattern=False),
    "null_pattern_constant": seed([b"abc"], None, "sjis"),
    "null_encoding_constant": seed([b"abc", b"xbz"], b"b", None),
    "unknown_encoding_name": seed([JA.encode("shift_jis")], "日本".encode("shift_jis"), b"no-such\x00name"),
    "cyrillic_koi8": seed(["Привет".encode("koi8_r")], "ривет".encode("koi8_r"), "KOI8"),
    "korean_euckr": seed(["한국어".encode("euc_kr")], "국".encode("euc_kr"), "euckr"),
    "chinese_big5": seed(["中文字".encode("big5")], "文".encode("big5"), "Big5"),
    "trailing_spaces": seed([b"abc   ", b"abc \t  "], rb"c$", "ASCII"),
    "retry_limit": seed([b"a" * 28 + b"!"], rb"(a+)+$", "ASCII"),
    "argc_one": seed([b"abc"], argc=1),
    "argc_four": seed([b"abc"], b"a", argc=4),
    "non_string_pattern": seed([b"abc"], b"1", non_strings=0b0010),
    "constant_subject": seed([b"abc", b"ignored"], b"b", "utf8", const_subject=True),
    # Rows that the literal scan answers, or passes to the search.
    "literal_alternation_sjis": seed(["アイウ".encode("shift_jis"), b"xACEy", "東京都".encode("shift_jis")],
                                     b"A|C|E", "sjis"),
    "literal_across_chars_eucjp": seed([bytes.fromhex("A4A4A2A8"), bytes.fromhex("8FA4A2A4A2")],
                                       "あ|z".encode("euc_jp"), "EUC-JP"),
    "literal_screen_utf8": seed(["新宿 03-1234-5678".encode(), b"2024-05-17", b"no digits"],
                                rb"(?:tel|fax)?[0-9]{2,4}-[0-9]{4}", "utf8"),
    # Deep nesting and subroutine-call chains overflowed a server thread's stack during compile.
    "deep_nesting": seed([b"xa"], b"(?~" * 600 + b"a" + b")" * 600, "utf8"),
    "deep_nesting_column": seed([(b"xa", b"(" * 900 + b"a" + b")*" * 900)], encoding="sjis",
                                const_pattern=False),
    "call_chain": seed([b"aaa"], b"".join(b"(?<g%d>a\\g<g%d>?)?" % (i, i + 1) for i in range(1, 400))
                       + b"(?<g400>a)", "utf8"),
    "pattern_over_length_limit": seed([(b"a", b"a" * 16385)], encoding="utf8", const_pattern=False),
    # A search that spends its time without counting retries.
    "slow_search": seed([b"a" * 1500], rb".*.*\R", "utf8"),
    "log_line_in_pattern": seed([(b"x", b"\\k<\n[ERROR] mysqld got signal 11>")], encoding="utf8",
                                const_pattern=False),
    # C1 BC is an overlong `|`, which Oniguruma's UTF-8 reads as syntax.
    "overlong_bar_utf8": seed([b"---", b"--------"], b"----\xc1\xbc---", "utf8"),
}

if __name__ == "__main__":
    corpus = HERE / "corpus"
    corpus.mkdir(exist_ok=True)
    for old in corpus.iterdir():
        old.unlink()
    for name, data in SEEDS.items():
        (corpus / name).write_bytes(data)
    print(f"{len(SEEDS)} seeds in {corpus}")
