#!/usr/bin/env python3
"""The server half of the benchmarks, driven by server_bench.sh on a private server.

  server_bench.py SOCKET WORKDIR [--rows N] [--runs N] [--join-texts N] [--rules N]

Loads N rows (default 1,000,000) of seeded mixed Japanese/ASCII text into a utf8mb4_bin and a
sjis_bin table, times zelvora() against REGEXP on both (median of --runs, net of a bare scan), then
joins a rules table of patterns to a texts table and counts how often the row function compiled.
Exits non-zero when the two functions count different rows.
"""
import argparse
import math
import os
import random
import statistics
import subprocess
import sys

SEED = 20240517

# (name, zelvora pattern, REGEXP pattern). The same semantics in both engines: ASCII [0-9] rather
# than \d (Unicode digits in Oniguruma's UTF-8), no \b, and the data holds no line breaks, so ^
# means the start of the value in both. PCRE2 (10.40 on) reads \p{Katakana} as the Script_Extensions
# property, which also takes 、 and ー; Oniguruma's \p{Katakana} is the Script property, which
# PCRE2 spells \p{sc=Katakana}.
CASES = [
    ("literal", "timeout", "timeout"),
    ("anchored_word", "^ERROR", "^ERROR"),
    ("phone_class", "[0-9]{2,4}-[0-9]{2,4}-[0-9]{4}", "[0-9]{2,4}-[0-9]{2,4}-[0-9]{4}"),
    ("ja_literal", "東京都", "東京都"),
    ("alternation", "refused|denied|expired|corrupt", "refused|denied|expired|corrupt"),
    ("katakana", r"\p{Katakana}+", r"\p{sc=Katakana}+"),
]

JA_PHRASES = [
    "本日の会議は予定通り行います", "担当者に確認してください", "東京都港区の倉庫から発送しました",
    "大阪府の支店で受付", "在庫の確認が完了しました", "明日の午前中にお届けします", "お問い合わせありがとうございます",
    "東京都新宿区", "京都市の本社", "申請は承認されました", "支払いが確認できません", "再度お試しください",
    "北海道札幌市", "福岡県の営業所", "処理に時間がかかっています", "東京駅の近く", "本人確認の書類",
    "第三会議室", "神奈川県横浜市", "名古屋の工場",
]
KATAKANA = ["サーバー", "データベース", "ログイン", "パスワード", "メール", "カード", "システム", "エラー",
            "ネットワーク", "アカウント"]
EN_WORDS = ["request", "user", "session", "timeout", "connection", "refused", "cache", "disk", "queue",
            "order", "payment", "denied", "token", "expired", "upload", "file", "corrupt", "retry",
            "service", "latency", "ok", "done", "started", "stopped", "node", "replica", "index", "scan"]
LEVELS = ["ERROR", "WARN", "INFO", "DEBUG"]


def make_row(rng):
    parts = []
    r = rng.random()
    if r < 0.08:
        parts.append(rng.choice(LEVELS))
    elif r < 0.12:
        parts.append("2024-%02d-%02d" % (rng.randint(1, 12), rng.randint(1, 28)))
    for _ in range(rng.randint(2, 9)):
        k = rng.random()
        if k < 0.35:
            parts.append(rng.choice(JA_PHRASES))
        elif k < 0.40:
            parts.append(rng.choice(KATAKANA) + rng.choice(["の", "を", "が", ""]))
        elif k < 0.90:
            parts.append(rng.choice(EN_WORDS))
        elif k < 0.97:
            parts.append(str(rng.randint(0, 99999)))
        else:
            parts.append("%02d-%04d-%04d" % (rng.randint(1, 99), rng.randint(0, 9999), rng.randint(0, 9999)))
    # Japanese runs are glued with 、 and words with spaces: a mix that ordinary text shows.
    out = parts[0]
    for p in parts[1:]:
        out += ("、" if ord(p[0]) > 0x2000 and ord(out[-1]) > 0x2000 else " ") + p
    return out


def make_rule(rng, i):
    """One of 1,000 distinct patterns of the kinds rule tables hold."""
    kind = i % 6
    if kind == 0:
        return rng.choice(EN_WORDS) + ("s" * (i // 6 % 3))
    if kind == 1:
        return "|".join(rng.sample(EN_WORDS, 2 + i % 3))
    if kind == 2:
        return "^" + rng.choice(LEVELS + ["2024-%02d" % (1 + i % 12)])
    if kind == 3:
        return "[0-9]{%d,%d}-[0-9]{4}" % (1 + i % 3, 3 + i % 4)
    if kind == 4:
        return rng.choice(JA_PHRASES)[: 2 + i % 4]
    return r"\p{Katakana}{%d}" % (1 + i % 9)


class Client:
    def __init__(self, socket):
        self.base = ["mariadb", "--no-defaults", "-uroot", "-S", socket, "--default-character-set=utf8mb4",
                     "-N", "-B", "bench"]

    def run(self, script):
        p = subprocess.run(self.base, input=script.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            sys.exit("server_bench: SQL failed: %s\n--- script head ---\n%s" % (p.stderr.decode(), script[:2000]))
        return [line.split("\t") for line in p.stdout.decode().splitlines()]

    def timed(self, queries):
        """Runs [(label, select_count_sql)] in one session; returns [(label, seconds, count)]."""
        script = []
        for label, q in queries:
            script.append("SELECT SYSDATE(6) INTO @t0;\n%s INTO @c;\n"
                          "SELECT '%s', TIMESTAMPDIFF(MICROSECOND, @t0, SYSDATE(6)), @c;\n" % (q, label))
        rows = self.run("".join(script))
        return [(r[0], int(r[1]) / 1e6, int(r[2]) if r[2] != "NULL" else None) for r in rows]


def lit(text, charset):
    """A literal in `charset`, as hex so that no escaping or client conversion touches it."""
    enc = {"utf8mb4": "utf-8", "sjis": "shift_jis"}[charset]
    return "_%s X'%s'" % (charset, text.encode(enc).hex())


def load(client, workdir, rows):
    rng = random.Random(SEED)
    path = os.path.join(workdir, "texts.tsv")
    with open(path, "w", encoding="utf-8") as f:
        for i in range(1, rows + 1):
            f.write("%d\t%s\n" % (i, make_row(rng)))
    rule_rng = random.Random(SEED + 1)
    rules = []
    seen = set()
    attempt = 0
    # The narrow kinds run out of new patterns after a few dozen; alternations never do.
    while len(rules) < 1000:
        p = make_rule(rule_rng, attempt)
        attempt += 1
        if p not in seen:
            seen.add(p)
            rules.append(p)
    client.run(f"""
CREATE TABLE t_utf8 (id INT PRIMARY KEY, s VARCHAR(500) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL)
  ENGINE=InnoDB;
CREATE TABLE t_sjis (id INT PRIMARY KEY, s VARCHAR(500) CHARACTER SET sjis COLLATE sjis_bin NOT NULL)
  ENGINE=InnoDB;
LOAD DATA INFILE '{path}' INTO TABLE t_utf8 CHARACTER SET utf8mb4 (id, s);
INSERT INTO t_sjis SELECT id, CONVERT(s USING sjis) FROM t_utf8;
CREATE TABLE rules (id INT PRIMARY KEY, p VARCHAR(100) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL)
  ENGINE=InnoDB;
CREATE TABLE texts (id INT PRIMARY KEY, s VARCHAR(500) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL)
  ENGINE=InnoDB;
INSERT INTO texts SELECT id, s FROM t_utf8 WHERE id <= 10000;
ANALYZE TABLE t_utf8, t_sjis, rules, texts;
""")
    client.run("INSERT INTO rules VALUES " +
               ",".join("(%d, %s)" % (i + 1, lit(p, "utf8mb4")) for i, p in enumerate(rules)) + ";")
    os.unlink(path)
    check = client.run("""
SELECT COUNT(*) FROM t_utf8;
SELECT COUNT(*) FROM t_utf8 a JOIN t_sjis b USING (id) WHERE BINARY CONVERT(b.s USING utf8mb4) <> BINARY a.s;
SELECT ROUND(AVG(LENGTH(s))), ROUND(AVG(CHAR_LENGTH(s))) FROM t_utf8;
SELECT ROUND(AVG(LENGTH(s))) FROM t_sjis;
""")
    if int(check[0][0]) != rows or int(check[1][0]) != 0:
        sys.exit("server_bench: the sjis table does not hold the same text as the utf8mb4 table")
    return {"rows": rows, "utf8_bytes": check[2][0], "chars": check[2][1], "sjis_bytes": check[3][0]}


def query(table, case, engine):
    name, zpat, rpat = case
    charset = "utf8mb4" if table == "t_utf8" else "sjis"
    if engine == "zelvora":
        enc = ", 'utf8'" if charset == "utf8mb4" else ""
        return "SELECT COUNT(*) FROM %s WHERE zelvora(s, %s%s)" % (table, lit(zpat, charset), enc)
    return "SELECT COUNT(*) FROM %s WHERE s REGEXP %s" % (table, lit(rpat, charset))


def scan(table):
    return "SELECT COUNT(*) FROM %s WHERE LENGTH(s) < 0" % table


def compare(client, runs):
    tables = ["t_utf8", "t_sjis"]
    client.timed([("warm", scan(t)) for t in tables for _ in range(2)])
    times = {}
    counts = {}
    for run in range(runs):
        qs = []
        for t in tables:
            qs.append(("%s|scan|-" % t, scan(t)))
            for case in CASES:
                engines = ["zelvora", "regexp"] if run % 2 == 0 else ["regexp", "zelvora"]
                for e in engines:
                    qs.append(("%s|%s|%s" % (t, case[0], e), query(t, case, e)))
        for label, secs, count in client.timed(qs):
            times.setdefault(label, []).append(secs)
            counts.setdefault(label, set()).add(count)
        print("  run %d/%d done" % (run + 1, runs), file=sys.stderr)

    failures = []
    for t in tables:
        for case in CASES:
            z = counts["%s|%s|zelvora" % (t, case[0])]
            r = counts["%s|%s|regexp" % (t, case[0])]
            if len(z) != 1 or z != r:
                failures.append("%s %s: zelvora counted %s, REGEXP counted %s" % (t, case[0], sorted(z), sorted(r)))
    if failures:
        print("server_bench: THE TWO FUNCTIONS DISAGREE:\n  " + "\n  ".join(failures), file=sys.stderr)
        sys.exit(1)

    print("| table | case | rows matched | REGEXP ms | zelvora ms | REGEXP/zelvora |")
    print("|---|---|---:|---:|---:|---:|")
    ratios = []
    slower = []
    for t in tables:
        base = statistics.median(times["%s|scan|-" % t])
        print("| %s | bare scan | - | %.0f | %.0f | - |" % (t, base * 1e3, base * 1e3))
        for case in CASES:
            z = statistics.median(times["%s|%s|zelvora" % (t, case[0])]) - base
            r = statistics.median(times["%s|%s|regexp" % (t, case[0])]) - base
            ratio = r / z if z > 0 else float("inf")
            ratios.append(ratio)
            if ratio < 1:
                slower.append("%s/%s" % (t, case[0]))
            n = next(iter(counts["%s|%s|zelvora" % (t, case[0])]))
            print("| %s | %s `%s` | %d | %.0f | %.0f | %.2f |" % (t, case[0], case[1], n, r * 1e3, z * 1e3, ratio))
    geo = math.exp(sum(math.log(x) for x in ratios) / len(ratios))
    print()
    print("Times are medians of %d runs, net of the bare scan. Geometric mean REGEXP/zelvora: %.2f; "
          "cases where zelvora is slower: %s" % (runs, geo, ", ".join(slower) or "none"))


def join_bench(client, runs):
    sql = "SELECT COUNT(*) FROM rules JOIN texts WHERE zelvora(texts.s, rules.p, 'utf8')"
    plan = client.run("EXPLAIN " + sql + ";")
    print()
    print("Join of 1,000 rules to 10,000 texts (10,000,000 row calls). Default plan:")
    for row in plan:
        print("    " + " | ".join(row))
    configs = [
        ("rules outer, no join buffer (join_cache_level=0)",
         "SET SESSION join_cache_level=0",
         "SELECT STRAIGHT_JOIN COUNT(*) FROM rules STRAIGHT_JOIN texts WHERE zelvora(texts.s, rules.p, 'utf8')",
         runs),
        ("texts outer in a 64 MB join buffer, rules inner",
         "SET SESSION join_buffer_size=64*1024*1024",
         "SELECT STRAIGHT_JOIN COUNT(*) FROM texts STRAIGHT_JOIN rules WHERE zelvora(texts.s, rules.p, 'utf8')",
         runs),
        ("the optimizer's own plan (default settings)", "DO 0", sql, 1),
    ]
    print()
    print("| join order | ms | onig_new() calls | ns/row | matches |")
    print("|---|---:|---:|---:|---:|")
    for label, setup, q, n in configs:
        secs = []
        compiles = set()
        count = set()
        for _ in range(n):
            out = client.run("%s;\nSELECT onig_compiles() INTO @before;\nSELECT SYSDATE(6) INTO @t0;\n%s INTO @c;\n"
                             "SELECT TIMESTAMPDIFF(MICROSECOND, @t0, SYSDATE(6)), onig_compiles() - @before, @c;\n"
                             % (setup, q))
            secs.append(int(out[-1][0]) / 1e6)
            compiles.add(int(out[-1][1]))
            count.add(out[-1][2])
        s = statistics.median(secs)
        print("| %s | %.0f | %s | %.0f | %s |" % (label, s * 1e3, "/".join(str(c) for c in sorted(compiles)),
                                                  s * 1e9 / 10_000_000, "/".join(sorted(count))))
    print()
    print("1,000 distinct patterns: the fewest compiles any order can get away with is 1,000.")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("socket")
    ap.add_argument("workdir")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--skip-join", action="store_true")
    a = ap.parse_args()
    client = Client(a.socket)
    info = load(client, a.workdir, a.rows)
    print("%d rows; average %s characters, %s bytes in utf8mb4, %s bytes in sjis" %
          (info["rows"], info["chars"], info["utf8_bytes"], info["sjis_bytes"]))
    print()
    compare(client, a.runs)
    if not a.skip_join:
        join_bench(client, 3)


if __name__ == "__main__":
    main()
