#!/usr/bin/env python3
"""The server half of the benchmarks, driven by server_bench.sh on a private server.

  server_bench.py SOCKET WORKDIR [--rows N] [--runs N] [--skip-join] [--chart FILE.svg]

Loads N rows (default 1,000,000) of seeded mixed Japanese/ASCII text into a utf8mb4_bin and a
sjis_bin table, times zelvora() against the server's own regular expressions (REGEXP, PCRE2, on
MariaDB; REGEXP_LIKE(), ICU, on MySQL; both called REGEXP below) and against zelvora_noop(), a UDF that does nothing,
on both (median of --runs, net of a bare scan), then joins a rules table of patterns to a texts
table, written as people write it, against the same join with REGEXP and zelvora's best hinted
plan. Exits non-zero when the two functions count different rows.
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
    # What people write beyond literals. (?i) folds case in both engines; the rows hold no
    # character whose folding differs between them (no Kelvin sign, long s or dotted I), and the
    # counts are compared. \w, \d and \b are Unicode in Oniguruma's UTF-8 and ASCII in PCRE2
    # without UCP: the rows' e-mail addresses and dates are ASCII, their words sit between spaces,
    # and the counts are compared.
    ("ci_word", "(?i)error", "(?i)error"),
    ("ci_alternation", "(?i)refused|denied|expired|corrupt", "(?i)refused|denied|expired|corrupt"),
    ("ci_japanese", "(?i)東京", "(?i)東京"),
    ("ci_ja_alternation", "(?i)東京|大阪|サーバー", "(?i)東京|大阪|サーバー"),
    ("any", ".", "."),
    ("email", r"[\w.]+@[\w.]+", r"[\w.]+@[\w.]+"),
    ("date", r"\d{2,4}-\d{2,4}-\d{4}", r"\d{2,4}-\d{2,4}-\d{4}"),
    ("word_boundary", r"\btimeout\b", r"\btimeout\b"),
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
        elif k < 0.985:
            parts.append("%02d-%04d-%04d" % (rng.randint(1, 99), rng.randint(0, 9999), rng.randint(0, 9999)))
        else:
            parts.append("%s.%s@example.%s" % (rng.choice(EN_WORDS), rng.randint(1, 999),
                                               rng.choice(["com", "co.jp", "org"])))
    # Japanese runs are glued with 、 and words with spaces: a mix that ordinary text shows.
    out = parts[0]
    for p in parts[1:]:
        out += ("、" if ord(p[0]) > 0x2000 and ord(out[-1]) > 0x2000 else " ") + p
    return out


RULE_SIZES = [1000, 4000, 16000, 64000]
# Pairs of each rule-table join: enough texts that the cache's first pass is not all it measures.
def texts_for(rules):
    return max(200, 8_000_000 // rules)


def make_rule(rng, i):
    """One of 1,000 distinct rules of the kinds rule tables hold: (zelvora pattern, REGEXP pattern)."""
    kind = i % 7
    if kind == 0:
        p = rng.choice(EN_WORDS) + ("s" * (i // 7 % 3))
    elif kind == 1:
        p = "|".join(rng.sample(EN_WORDS, 2 + i % 3))
    elif kind == 2:
        p = "^" + rng.choice(LEVELS + ["2024-%02d" % (1 + i % 12)])
    elif kind == 3:
        p = "%s [0-9]{%d}" % (rng.choice(EN_WORDS), 1 + i % 5)
    elif kind == 4:
        p = rng.choice(JA_PHRASES)[: 2 + i % 4]
    elif kind == 5:
        p = "^%s|%s$" % (rng.choice(EN_WORDS), rng.choice(JA_PHRASES)[-2:])
    else:
        n = 1 + i % 9
        return r"\p{Katakana}{%d}" % n, r"\p{sc=Katakana}{%d}" % n
    return p, p


class Client:
    def __init__(self, socket):
        self.base = [os.environ.get("SERVER_CLIENT", "mariadb"), "--no-defaults", "-uroot", "-S", socket, "--default-character-set=utf8mb4",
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
    # The narrow kinds run out of new patterns after a few dozen; alternations never do. Past the
    # first 1,000, a rule seen before gets an alternative that matches nothing (`|zq123`), so that
    # large tables keep the same kinds of rule.
    while len(rules) < max(RULE_SIZES):
        p = make_rule(rule_rng, attempt)
        attempt += 1
        if p[0] in seen and len(rules) >= 1000:
            p = tuple(x + "|zq%d" % attempt for x in p)
        if p[0] not in seen:
            seen.add(p[0])
            rules.append(p)
    client.run(f"""
CREATE TABLE t_utf8 (id INT PRIMARY KEY, s VARCHAR(500) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL)
  ENGINE=InnoDB;
CREATE TABLE t_sjis (id INT PRIMARY KEY, s VARCHAR(500) CHARACTER SET sjis COLLATE sjis_bin NOT NULL)
  ENGINE=InnoDB;
LOAD DATA INFILE '{path}' INTO TABLE t_utf8 CHARACTER SET utf8mb4 (id, s);
INSERT INTO t_sjis SELECT id, CONVERT(s USING sjis) FROM t_utf8;
CREATE TABLE rules (id INT PRIMARY KEY, p VARCHAR(200) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  rp VARCHAR(200) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL) ENGINE=InnoDB;
CREATE TABLE texts (id INT PRIMARY KEY, s VARCHAR(500) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL)
  ENGINE=InnoDB;
INSERT INTO texts SELECT id, s FROM t_utf8 WHERE id <= 10000;
ANALYZE TABLE t_utf8, t_sjis, rules, texts;
""")
    for start in range(0, len(rules), 4000):
        client.run("INSERT INTO rules VALUES " +
                   ",".join("(%d, %s, %s)" % (i + 1, lit(z, "utf8mb4"), lit(r, "utf8mb4"))
                            for i, (z, r) in enumerate(rules[start:start + 4000], start)) + ";")
    for n in RULE_SIZES:
        client.run("CREATE TABLE rules_%d LIKE rules; INSERT INTO rules_%d SELECT * FROM rules WHERE id <= %d;"
                   "CREATE TABLE texts_%d LIKE texts; INSERT INTO texts_%d SELECT * FROM texts WHERE id <= %d;"
                   "ANALYZE TABLE rules_%d, texts_%d;"
                   % (n, n, n, n, n, texts_for(n), n, n))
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


# MariaDB's REGEXP is PCRE2; MySQL's is ICU, whose own name for it, REGEXP_LIKE(), is the one
# MySQL's manual leads with. main() sets these from the server's version.
REGEXP_NAME = "REGEXP"


def regexp(subject, pattern):
    if REGEXP_NAME == "REGEXP_LIKE":
        return "REGEXP_LIKE(%s, %s)" % (subject, pattern)
    return "%s REGEXP %s" % (subject, pattern)


def query(table, case, engine):
    name, zpat, rpat = case
    charset = "utf8mb4" if table == "t_utf8" else "sjis"
    if engine in ("zelvora", "noop", "touch"):
        fn = {"zelvora": "zelvora", "noop": "zelvora_noop", "touch": "zelvora_touch"}[engine]
        enc = ", 'utf8'" if charset == "utf8mb4" else ""
        return "SELECT COUNT(*) FROM %s WHERE %s(s, %s%s)" % (table, fn, lit(zpat, charset), enc)
    return "SELECT COUNT(*) FROM %s WHERE %s" % (table, regexp("s", lit(rpat, charset)))


def scan(table):
    return "SELECT COUNT(*) FROM %s WHERE LENGTH(s) < 0" % table


def scan_without_strings(table):
    """The same scan with a condition that reads no string: the floor for the no-op UDF, which
    (like LENGTH) has the server fetch the value it is called with."""
    return "SELECT COUNT(*) FROM %s WHERE id + 0 < 0" % table


def geomean(xs):
    return math.exp(sum(math.log(x) for x in xs) / len(xs))


def compare(client, runs):
    """Returns [(table, case name, REGEXP/zelvora, zelvora/no-op)] and prints the table."""
    tables = ["t_utf8", "t_sjis"]
    client.timed([("warm", scan(t)) for t in tables for _ in range(2)])
    times = {}
    counts = {}
    for run in range(runs):
        qs = []
        for t in tables:
            for i, case in enumerate(CASES):
                # The bare scan and the no-op UDF beside every case: they are what the others
                # are measured against, and their medians need the most samples.
                engines = ["scan", "noop", "touch", "zelvora", "regexp", "scan0"]
                shift = (run + i) % len(engines)
                for e in engines[shift:] + engines[:shift]:
                    if e == "scan":
                        qs.append(("%s|scan|-" % t, scan(t)))
                    elif e == "scan0":
                        qs.append(("%s|scan0|-" % t, scan_without_strings(t)))
                    elif e in ("noop", "touch"):
                        qs.append(("%s|%s|-" % (t, e), query(t, case, e)))
                    else:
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

    print("| table | case | rows matched | REGEXP ms | zelvora ms | REGEXP/zelvora | zelvora/no-op | zelvora/touch |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    results = []
    touched = []
    fastest = lambda label: min(times[label])
    for t in tables:
        # Every time is the fastest of its runs (other work on the machine only ever adds time),
        # net of the fastest bare scan: zelvora's share of a row is now smaller than the noise in
        # the scan's median. The floor is a few nanoseconds a row, measured by the fastest of many
        # runs net of the scan that reads no string; zelvora against it the same way.
        base = fastest("%s|scan|-" % t)
        base0 = fastest("%s|scan0|-" % t)
        noop = fastest("%s|noop|-" % t) - base0
        touch = fastest("%s|touch|-" % t) - base0
        print("| %s | bare scan | - | %.0f | %.0f | - | - | - |" % (t, base * 1e3, base * 1e3))
        print("| %s | no-op UDF, net of a scan that reads no string | - | - | %.0f | - | 1.00 | - |"
              % (t, noop * 1e3))
        print("| %s | UDF that reads every byte of the row, net of that scan | - | - | %.0f | - | %.2f | 1.00 |"
              % (t, touch * 1e3, touch / noop if noop > 0 else float("inf")))
        for case in CASES:
            z = fastest("%s|%s|zelvora" % (t, case[0])) - base
            r = fastest("%s|%s|regexp" % (t, case[0])) - base
            ratio = r / z if z > 0 else float("inf")
            z0 = fastest("%s|%s|zelvora" % (t, case[0])) - base0
            over_floor = z0 / noop if noop > 0 else float("inf")
            over_touch = z0 / touch if touch > 0 else float("inf")
            results.append((t, case[0], ratio, over_floor))
            touched.append((case[0], over_touch))
            n = next(iter(counts["%s|%s|zelvora" % (t, case[0])]))
            print("| %s | %s `%s` | %d | %.0f | %.0f | %.2f | %.2f | %.2f |"
                  % (t, case[0], case[1].replace("|", "\\|"), n, r * 1e3, z * 1e3, ratio, over_floor,
                     over_touch))
    ratios = [r for _, _, r, _ in results]
    literal_led = [f for _, name, _, f in results if name != "katakana"]
    lowest = min(results, key=lambda x: x[2])
    print()
    print("REGEXP and zelvora times are the fastest of %d runs, net of the fastest of %d bare "
          "scans. REGEXP/zelvora: geometric mean %.2f, lowest %.2f (%s %s). zelvora/no-op: the "
          "same runs, net of the fastest of %d runs of a scan that reads no string, against the "
          "fastest of %d of the no-op net of that scan; geometric mean %.2f on the literal-led cases."
          % (runs, runs * len(CASES), geomean(ratios), lowest[2], lowest[0], lowest[1],
             runs * len(CASES), runs * len(CASES), geomean(literal_led)))
    print("zelvora/touch, the same way against a UDF that reads every byte of the row: geometric "
          "mean %.2f on the literal-led cases." % geomean([f for name, f in touched if name != "katakana"]))
    return results


def join_bench(client, runs):
    """Returns {label: seconds} for the rule-table join and prints its table."""
    written = "SELECT COUNT(*) FROM rules_1000 r JOIN texts t WHERE %s"
    configs = [
        ("zelvora, the server's own plan", "DO 0", written % "zelvora(t.s, r.p, 'utf8')"),
        ("%s, the server's own plan" % REGEXP_NAME, "DO 0", written % regexp("t.s", "r.rp")),
        ("zelvora, hinted: texts outer in a 64 MB join buffer",
         "SET SESSION join_buffer_size=64*1024*1024",
         "SELECT STRAIGHT_JOIN COUNT(*) FROM texts t STRAIGHT_JOIN rules_1000 r WHERE zelvora(t.s, r.p, 'utf8')"),
    ]
    plan = client.run("EXPLAIN " + configs[0][2] + ";")
    print()
    print("Rule table: 1,000 rules joined to 10,000 texts (10,000,000 row calls). The server's plan:")
    for row in plan:
        print("    " + " | ".join(row))
    secs = {}
    count = {}
    for run in range(runs):
        order = configs if run % 2 == 0 else list(reversed(configs))
        for label, setup, q in order:
            out = client.run("%s;\nSELECT SYSDATE(6) INTO @t0;\n%s INTO @c;\n"
                             "SELECT TIMESTAMPDIFF(MICROSECOND, @t0, SYSDATE(6)), @c;\n" % (setup, q))
            secs.setdefault(label, []).append(int(out[-1][0]) / 1e6)
            count.setdefault(label, set()).add(out[-1][1])
        print("  join run %d/%d done" % (run + 1, runs), file=sys.stderr)
    matches = set().union(*count.values())
    if len(matches) != 1:
        sys.exit("server_bench: the joins count different rows: %s" % count)
    print()
    print("| query | ms | ns/row call |")
    print("|---|---:|---:|")
    med = {}
    for label, _, _ in configs:
        med[label] = statistics.median(secs[label])
        print("| %s | %.0f | %.0f |" % (label, med[label] * 1e3, med[label] * 1e9 / 10_000_000))
    z, r, h = (med[c[0]] for c in configs)
    print()
    print("Medians of %d runs, %s matching pairs. The server's own plan: REGEXP/zelvora %.2f; "
          "zelvora against its hinted plan %.2fx." % (runs, next(iter(matches)), r / z, z / h))
    return {"regexp": r, "zelvora": z, "hinted": h}


def rule_tables(client, runs):
    """Rule tables of 1,000 to 64,000 rules joined to texts, as people write the join: in the
    server's own plan (default join buffer), and with a 64 MB join buffer, which holds every rule,
    so that the pattern changes on every call and cycles through the whole table."""
    print()
    print("Rule tables: N rules joined to max(200, 8,000,000 / N) texts, the pattern from the rule "
          "row. Median of %d runs each, ns a pair (rule, text); ratio = REGEXP / zelvora." % runs)
    print()
    print("| rules | texts | plan | zelvora ns | %s ns | ratio |" % REGEXP_NAME)
    print("|---:|---:|---|---:|---:|---:|")
    out = []
    for n in RULE_SIZES:
        t = texts_for(n)
        written = "SELECT COUNT(*) FROM rules_%d r JOIN texts_%d t WHERE %%s" % (n, n)
        # The rules first: the join buffer holds them and every text is paired with each in turn.
        buffered = "SELECT STRAIGHT_JOIN COUNT(*) FROM rules_%d r STRAIGHT_JOIN texts_%d t WHERE %%s" % (n, n)
        plan_rows = client.run("EXPLAIN " + written % "zelvora(t.s, r.p, 'utf8')" + ";")
        print("| %d | | the server's plan: %s | | | |"
              % (n, "; ".join("%s %s" % (row[2], row[-1] or "") for row in plan_rows)))
        for plan, setup, form in (("server's own", "SET SESSION join_buffer_size=DEFAULT", written),
                                  ("rules in a 64 MB join buffer",
                                   "SET SESSION join_buffer_size=64*1024*1024", buffered)):
            zq = form % "zelvora(t.s, r.p, 'utf8')"
            rq = form % regexp("t.s", "r.rp")
            secs = {"z": [], "r": []}
            counts = set()
            for run in range(runs):
                for key in (("z", "r") if run % 2 == 0 else ("r", "z")):
                    q = zq if key == "z" else rq
                    res = client.run("%s;\nSELECT SYSDATE(6) INTO @t0;\n%s INTO @c;\n"
                                     "SELECT TIMESTAMPDIFF(MICROSECOND, @t0, SYSDATE(6)), @c;\n" % (setup, q))
                    secs[key].append(int(res[-1][0]) / 1e6)
                    counts.add(res[-1][1])
            if len(counts) != 1:
                sys.exit("server_bench: rule table %d (%s): the joins count different rows: %s" % (n, plan, counts))
            pairs = n * t
            z = statistics.median(secs["z"]) * 1e9 / pairs
            r = statistics.median(secs["r"]) * 1e9 / pairs
            out.append((n, plan, r / z))
            print("| %d | %d | %s | %.0f | %.0f | %.2f |" % (n, t, plan, z, r, r / z))
            sys.stdout.flush()
        print("  rule table %d done" % n, file=sys.stderr)
    return out


def chart(path, results, join):
    """A bar chart of REGEXP/zelvora per case, and of the rule-table join, as a plain SVG."""
    rows = [("%s %s" % ("utf8mb4" if t == "t_utf8" else "sjis", name), ratio) for t, name, ratio, _ in results]
    if join:
        rows.append(("rule table join (server's plan)", join["regexp"] / join["zelvora"]))
    width, left, bar, gap = 720, 230, 18, 8
    top = 40
    height = top + len(rows) * (bar + gap) + 30
    scale_max = max(r for _, r in rows) * 1.1
    x = lambda v: left + (width - left - 20) * v / scale_max
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="12">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="20" font-size="14">How many times faster than REGEXP (REGEXP time / zelvora time)</text>']
    for i, (label, ratio) in enumerate(rows):
        y = top + i * (bar + gap)
        out.append('<text x="%d" y="%d" text-anchor="end">%s</text>' % (left - 8, y + bar - 4, label))
        out.append('<rect x="%d" y="%d" width="%.1f" height="%d" fill="#3b6ea5"/>' % (left, y, x(ratio) - left, bar))
        out.append('<text x="%.1f" y="%d">%.2f</text>' % (x(ratio) + 4, y + bar - 4, ratio))
    one = x(1.0)
    out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#c33" stroke-dasharray="4 3"/>'
               % (one, top - 6, one, height - 24))
    out.append('<text x="%.1f" y="%d" fill="#c33">1x = as fast as REGEXP</text>' % (one + 4, height - 10))
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("socket")
    ap.add_argument("workdir")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--join-runs", type=int, default=3)
    ap.add_argument("--skip-join", action="store_true")
    ap.add_argument("--skip-compare", action="store_true")
    ap.add_argument("--skip-rule-tables", action="store_true")
    ap.add_argument("--rule-runs", type=int, default=2)
    ap.add_argument("--chart", help="write an SVG chart of the results here")
    a = ap.parse_args()
    client = Client(a.socket)
    global REGEXP_NAME
    if "MariaDB" not in client.run("SELECT VERSION();")[0][0]:
        REGEXP_NAME = "REGEXP_LIKE"
    info = load(client, a.workdir, a.rows)
    print("%d rows; average %s characters, %s bytes in utf8mb4, %s bytes in sjis" %
          (info["rows"], info["chars"], info["utf8_bytes"], info["sjis_bytes"]))
    print()
    results = [] if a.skip_compare else compare(client, a.runs)
    join = None if a.skip_join else join_bench(client, a.join_runs)
    if not a.skip_rule_tables:
        rule_tables(client, a.rule_runs)
    if a.chart and results:
        chart(a.chart, results, join)


if __name__ == "__main__":
    main()
