#include <gtest/gtest.h>
#include "onig.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encoding.h"
#include "literals.h"
#include "pattern.h"
#include "udf_harness.h"
#include "validity.h"
#include "walks.h"

namespace zelvora_impl::testing {
namespace {

struct ReadCase {
  const char* name;
  std::string pattern;
  OnigEncoding encoding;
  std::vector<std::string> literals;  // empty: the pattern gets none
  bool decides;
};

// In no particular order.
std::vector<std::string> sorted(std::vector<std::string> literals) {
  std::sort(literals.begin(), literals.end());
  return literals;
}

std::vector<std::string> literals_of(const RequiredLiterals& found) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < found.size(); ++i) out.emplace_back(found.literal(i));
  return sorted(out);
}

std::string nested(int depth) {
  return std::string(depth, '(') + "ab" + std::string(depth, ')');
}

// Shift_JIS ポ and 表 end in the bytes of `|` and `\`.
const std::string kSjisPo = "\x83\x7C", kSjisHyo = "\x95\x5C";
OnigEncoding const kUtf8 = &OnigEncodingUTF8;
OnigEncoding const kSjis = &OnigEncodingSJIS;

const ReadCase kReadCases[] = {
    {"utf8_literal_decides", "timeout", kUtf8, {"timeout"}, true},
    {"utf8_alternation_decides", "refused|denied", kUtf8, {"refused", "denied"}, true},
    {"utf8_japanese_decides", "東京都|大阪", kUtf8, {"東京都", "大阪"}, true},
    {"sjis_literal_decides", "timeout", kSjis, {"timeout"}, true},
    {"sjis_alternation_decides", "refused|denied", kSjis, {"refused", "denied"}, true},
    {"sjis_trail_bytes_are_not_syntax", kSjisPo + "|" + kSjisHyo + "x", kSjis,
     {kSjisPo, kSjisHyo + "x"}, true},
    {"class_and_interval", "[0-9]{2,4}-[0-9]{4}", kUtf8, {"-"}, false},
    {"line_anchor_decides", "^ERROR", kUtf8, {"ERROR"}, true},
    {"line_anchors_in_alternatives", "^ERROR|^WARN|fatal", kUtf8, {"ERROR", "WARN", "fatal"}, true},
    {"line_anchor_then_more", "^ERROR [0-9]", kUtf8, {"ERROR "}, false},
    {"anchor_inside", "a^b", kUtf8, {"a"}, false},
    {"double_anchor", "^^ab", kUtf8, {"ab"}, false},
    {"optional_character_ends_the_run", "colou?r", kUtf8, {"colo"}, false},
    {"repeated_character_stays_once", "ab+c", kUtf8, {"ab"}, false},
    {"lazy_plus_stays_required", "xa+?y", kUtf8, {"xa"}, false},
    {"escaped_metacharacter", "\\.com", kUtf8, {".com"}, true},
    {"required_group", "(?:foo|bar)+qu", kUtf8, {"foo", "bar"}, false},
    {"longer_literal_wins", "(foo|bar)baz1", kUtf8, {"baz1"}, false},
    {"optional_group", "(foo|bar)?x", kUtf8, {"x"}, false},
    {"low_omitted_is_zero", "a{,3}b", kUtf8, {"b"}, false},
    {"zero_repeat", "a{0}b", kUtf8, {"b"}, false},
    {"fixed_repeat_then_question_is_optional", "a{2}?b", kUtf8, {"b"}, false},
    {"reversed_interval_is_at_least_the_lower", "xa{3,1}b", kUtf8, {"xa"}, false},
    {"reversed_interval_then_question_is_optional", "xa{3,1}?b", kUtf8, {"x"}, false},
    {"property", "\\p{Katakana}+x", kUtf8, {"x"}, false},
    {"class_escape", "\\d+ms", kUtf8, {"ms"}, false},
    {"eight_levels", nested(8), kUtf8, {"ab"}, true},  // capture groups are their text
    {"nine_levels", nested(9), kUtf8, {}, false},
    {"long_literal_keeps_a_prefix", std::string(40, 'x'), kUtf8, {std::string(32, 'x')}, false},
    // Read as Oniguruma parses them: an escape is the character it names, a `{` that begins no
    // interval is text, and an overlong form of `|` separates alternatives.
    {"hex_escape", "\\x41b", kUtf8, {"Ab"}, true},
    {"unfinished_interval_is_text", "a{1,2", kUtf8, {"a{1,2"}, true},
    {"posix_bracket", "[[:alpha:]]x", kUtf8, {"x"}, false},
    {"overlong_bar_is_syntax", "ab\xC1\xBC" "cd", kUtf8, {"ab", "cd"}, true},
    {"capture_group_is_its_text", "x(ab)y", kUtf8, {"xaby"}, true},
    // An escaped byte that is no whole character could be found inside one.
    {"continuation_byte_escape", "\\x81\\x82", kUtf8, {}, false},
    // Nothing is read from these.
    {"katakana_only", "\\p{Katakana}+", kUtf8, {}, false},
    // Under (?i), by Oniguruma's own fold data: a folded letter is kept in lower case; a letter
    // with other variants (K for k, ſ for s, ß for ss, ﬀ for ff) ends the run.
    {"ignore_case_decides", "(?i)ERROR", kUtf8, {"error"}, true},
    {"ignore_case_group_decides", "a(?i:bC)d", kUtf8, {"abcd"}, true},
    {"ignore_case_alternation", "(?i)timeout|Denied", kUtf8, {"timeout", "denied"}, true},
    {"ignore_case_japanese_has_no_variants", "(?i)東京", kUtf8, {"東京"}, true},
    {"kelvin_and_long_s_end_the_run", "(?i)kubernetes", kUtf8, {"ubernete"}, false},
    {"double_s_ends_the_run", "(?i)xclassy", kUtf8, {"xcla"}, false},
    {"double_f_ends_the_run", "(?i)offer", kUtf8, {"er"}, false},
    {"fullwidth_letters_end_the_run", "(?i)ab\xEF\xBC\xA1xyz", kUtf8, {"xyz"}, false},
    {"case_sensitive_inside_ignore_case", "(?i)ab(?-i:KZ)", kUtf8, {"abKZ"}, true},
    {"ignore_case_repeat", "(?i)xy+z", kUtf8, {"x"}, false},
    // Shift_JIS folds ASCII alone: the `A` trail byte of ア is not folded, nor is fullwidth Ａ.
    {"sjis_ignore_case_trail_byte", "(?i)\x83\x41" "b|\x82\x60", kSjis, {"\x83\x41" "b", "\x82\x60"}, true},
    {"sjis_ignore_case_kelvin_is_ascii", "(?i)kubernetes", kSjis, {"kubernetes"}, true},
    {"empty_branch", "abc|", kUtf8, {}, false},
    {"lookahead", "(?=a)abc", kUtf8, {}, false},
    {"backreference", "(a)\\1", kUtf8, {}, false},
    {"nine_alternatives", "a1|a2|a3|a4|a5|a6|a7|a8|a9", kUtf8, {}, false},
    {"deep_nesting", nested(200), kUtf8, {}, false},
    {"unchecked_encoding", "abc|def", &OnigEncodingISO_8859_1, {}, false},
    {"utf16", std::string("a\0|\0b\0", 6), &OnigEncodingUTF16_LE, {}, false},
};

TEST(RequiredLiterals, ReadsThePattern) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    RequiredLiterals found = RequiredLiterals::of(c.pattern, c.encoding);
    EXPECT_EQ(literals_of(found), sorted(c.literals));
    EXPECT_EQ(found.decides(), c.decides);
  }
}

TEST(RequiredLiterals, FindsLiteralsAnywhere) {
  RequiredLiterals found = RequiredLiterals::of("refused|xy", kUtf8);
  ASSERT_EQ(found.size(), 2u);
  // Every length around the sixteen-byte blocks, and every place in the subject.
  for (std::size_t length = 2; length <= 40; ++length) {
    for (std::size_t at = 0; at + 2 <= length; ++at) {
      std::string subject(length, '.');
      subject.replace(at, 2, "xy");
      SCOPED_TRACE(subject);
      const auto* p = reinterpret_cast<const unsigned char*>(subject.data());
      EXPECT_EQ(found.scan(p, p + subject.size()).verdict, Scan::kMatch);
      // Cut one byte short, the literal is gone.
      const auto* short_end = p + at + 1;
      EXPECT_EQ(found.scan(p, short_end).verdict, Scan::kNoMatch);
    }
  }
}

// Occurrences of a literal's bytes that do not start on a character are no match.
TEST(RequiredLiterals, OnlyWholeCharactersCount) {
  struct Case {
    const char* name;
    const char* encoding;
    std::string pattern, subject;
    long long expected;
  } const cases[] = {
      {"sjis_a_inside_katakana", "sjis", "A|z", "\x83\x41", 0},
      {"sjis_a_after_katakana", "sjis", "A|z", "\x83\x41" "A", 1},
      // 81 81 81 40: ＝ then a full-width space; 81 81 40: ＝ then @.
      {"sjis_pairs_counted_from_the_start", "sjis", "\x81\x40|z", "\x81\x81\x81\x40", 1},
      {"sjis_odd_run_of_lead_bytes", "sjis", "\x81\x40|z", "\x81\x81\x40", 0},
      {"sjis_later_whole_occurrence", "sjis", "\x81\x40|z", "\x81\x81\x40" "\x81\x40", 1},
      {"euc_jp_across_two_characters", "euc-jp", "\xA4\xA2|z", "\xA4\xA4\xA2\xA4", 0},
      {"euc_jp_inside_three_bytes", "euc-jp", "\xA4\xA2|z", "\x8F\xA4\xA2", 0},
      {"euc_jp_after_three_bytes", "euc-jp", "\xA4\xA2|z", "\x8F\xA4\xA2\xA4\xA2", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RequiredLiterals::of(c.pattern, select_encoding(c.encoding)).decides());
    MatchCall call({column(), lit(c.pattern), lit(c.encoding)});
    EXPECT_EQ(call.row({c.subject}), c.expected);
  }
}

// With a leading `^`, only occurrences where a line starts count.
TEST(RequiredLiterals, LineStartsCount) {
  struct Case {
    const char* name;
    const char* encoding;
    std::string subject;
    long long expected;
  } const cases[] = {
      {"at_the_start", "utf8", "ERROR x", 1},
      {"after_a_newline", "utf8", "x\nERROR", 1},
      {"inside_a_line", "utf8", "x ERROR", 0},
      {"after_a_carriage_return", "utf8", "x\rERROR", 0},
      {"after_an_overlong_newline", "utf8", "x\xC0\x8A" "ERROR", 0},
      {"second_occurrence_starts_a_line", "utf8", "x ERROR\nERROR", 1},
      {"sjis_after_a_newline", "sjis", "\x83\x41\nERROR", 1},
      {"sjis_after_a_kanji", "sjis", "\x83\x41" "ERROR", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MatchCall call({column(), lit("^ERROR"), lit(c.encoding)});
    EXPECT_EQ(call.row({c.subject}), c.expected);
  }
}

// A match can start at most max_before() bytes before the first occurrence of a literal, and
// the search starts there. The row cases anchor the match, so that a search that starts too late
// answers 0 where Oniguruma finds a match.
TEST(RequiredLiterals, SearchStartsWhereTheFirstMatchCan) {
  const std::size_t utf8 = ONIGENC_MBC_MAXLEN(kUtf8), sjis = ONIGENC_MBC_MAXLEN(kSjis);
  struct Bound {
    const char* pattern;
    OnigEncoding encoding;
    std::size_t max_before;
  } const bounds[] = {
      {"[0-9]{2,4}-[0-9]{4}", kUtf8, 4},               // a class of ASCII takes one byte
      {"^\\d{3}abc", kUtf8, 3 * utf8},                 // \d takes any digit
      {"[^a]b", kUtf8, utf8},
      {"[あa]?xyz", kUtf8, utf8},
      {"(?:ab|cde)wxyz", kUtf8, 3},
      {"a.(bcd|efg)", kSjis, 1 + sjis},                // the group's literals are the longer
      {"x?[a-z]*timeout", kUtf8, RequiredLiterals::kUnbounded},
      {"\\Xab", kUtf8, RequiredLiterals::kUnbounded},  // a grapheme cluster has no bound
      {"(?:abcd){2,}x", kUtf8, 0},                      // the group's first `abcd`
      {"\\Gz", kUtf8, RequiredLiterals::kUnbounded},   // \G is where the search starts
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(b.pattern);
    const RequiredLiterals found = RequiredLiterals::of(b.pattern, b.encoding);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.max_before(), b.max_before);
  }
  // The start the class run gives: only where nothing else comes before the literal.
  struct Run {
    const char* pattern;
    std::string subject;
    std::size_t from;  // where search_from() puts the start, for the literal's first occurrence
  } const runs[] = {
      {"[\\w.]+@[\\w.]+", "see joe.k@example.com", 4},
      {"[a-z]+@", "x JOE.k@", 6},
      {"[\\w.]+\\d@", "x ab1@", 0},  // not the class's run alone
      {"xy[\\w.]+@zw", "xy ab@zw", 0},
      {"[\\w.]+@|zz", "x ab@", 0},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.pattern);
    const RequiredLiterals found = RequiredLiterals::of(r.pattern, kUtf8);
    ASSERT_FALSE(found.empty());
    const auto* b = reinterpret_cast<const unsigned char*>(r.subject.data());
    const Scanned scanned = found.scan(b, b + r.subject.size());
    ASSERT_NE(scanned.first, nullptr);
    EXPECT_EQ(static_cast<std::size_t>(found.search_from(b, scanned.first) - b), r.from);
  }
  struct Row {
    const char* name;
    const char* encoding;
    std::string pattern, subject;
  } const rows[] = {
      {"grapheme_cluster", "utf8", "^\\Xa", "e\xCC\x81\xCC\x81" "a"},
      {"class_with_a_multibyte_character", "utf8", "^[\xE3\x81\x82" "a]{2}-",
       "\xE3\x81\x82\xE3\x81\x82-"},
      {"overlong_digits", "utf8", "^[0-9]{2}-", "\xC0\xB1\xC0\xB1-"},
      {"start_inside_a_character", "utf8", "^.{2}-", "\xE3\x81\x82\xE3\x81\x82-"},
      {"sjis_start_inside_a_character", "sjis", "^.{2}-", "\x83\x41\x83\x41-"},
      {"sjis_trail_byte_that_is_a_lead", "sjis", "^\\w{3}-", "\x81\x81\x81\x81\x81\x81-"},
      {"euc_jp_three_bytes", "euc-jp", "^.{2}-", "\x8F\xA4\xA2\x8F\xA4\xA2-"},
      // The search starts after the x, and must still see it.
      {"word_boundary", "utf8", "\\b[0-9]{2}-", "x12-"},
      {"search_start_anchor", "utf8", "\\Gz", "bza"},
      // From the run of the class that ends at the literal: its characters of every width, and
      // in Shift_JIS those whose trail byte is outside the class (院 is 89 40, an `@`).
      {"class_run_anchored", "utf8", "^[\\w.]+@x", "ab.cæ±@x"},
      {"class_run_wide", "utf8", "[\\w.]{6}@x", "z æ±äº¬" "abcd@x"},
      {"class_run_sjis_trail_at_sign", "sjis", "[\\w.]{3}@x", "- @" "ab@x"},
      {"class_run_sjis_ascii_class", "sjis", "[a-z]{2}@x", "a" "ab@x"},
      {"class_run_negated", "utf8", "[^ ]{3}@x", "- æ±" "ab@x"},
      {"class_run_folded", "utf8", "(?i)[k]{2}@x", "âª" "k@x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    OnigEncoding encoding = select_encoding(r.encoding);
    MatchCall call({column(), lit(r.pattern), lit(r.encoding)});
    EXPECT_EQ(call.row({r.subject}), plain_search(r.pattern, r.subject, encoding));
  }
}

// A pattern that is one `.` is answered by the scan: a character other than a newline, or under
// (?m) any character; an overlong newline (C0 8A) is no newline to Oniguruma. An invalid
// subject still fails.
TEST(RequiredLiterals, AnyCharacterAloneAgreesWithTheSearch) {
  struct Case {
    const char* encoding;
    std::vector<std::string> patterns;
    std::vector<std::string> subjects;
  } const cases[] = {
      {"utf8", {".", "(?m).", "(.)", "(?i:.)", "(?m:(?-m).)"},
       {"", "\n", "\n\n\n", "a", "\n\na", "a\n", "\xC0\x8A", "\xE6\x9D\xB1", "\r", "\n\xE6\x9D\xB1"}},
      {"sjis", {".", "(?m)."}, {"", "\n", "\n\x83\x41", "\n\n", "A"}},
      {"euc-jp", {".", "(?m)."}, {"", "\n", "\n\xA4\xA2", "\x8F\xA4\xA2"}},
  };
  for_each_walk([&] {
    for (const Case& c : cases) {
      const OnigEncoding encoding = select_encoding(c.encoding);
      for (const std::string& pattern : c.patterns) {
        SCOPED_TRACE(pattern);
        EXPECT_TRUE(RequiredLiterals::of(pattern, encoding).decides());
        MatchCall call({column(), lit(pattern), lit(c.encoding)});
        for (const std::string& subject : c.subjects)
          EXPECT_EQ(call.row({subject}), plain_search(pattern, subject, encoding)) << subject;
        EXPECT_EQ(call.row({"\n\xE6"}), -1);  // invalid in each of them
        EXPECT_TRUE(call.error());
      }
    }
  });
  // The class escapes are not the `.`.
  EXPECT_TRUE(RequiredLiterals::of("\\w", kUtf8).empty());
  EXPECT_TRUE(RequiredLiterals::of("..", kUtf8).empty());
}

// The check and the scan in one pass give what the two give apart (the verdict and the first
// occurrence), on subjects valid and not, of every length around the blocks, for patterns of one
// literal of one, two and three or more bytes and of several. In Shift_JIS, ア (83 41) and ＝
// (81 81) end in bytes that also start literals here, and a lone lead or 0x80 makes a subject
// invalid.
TEST(RequiredLiterals, OnePassAgreesWithCheckThenScan) {
  for_each_walk([&] {
    struct Case {
      const char* name;
      OnigEncoding encoding;
      ValidityCheck check;
      std::vector<std::string> pieces;
      std::vector<std::string> patterns;
    };
    const Case cases[] = {
        {"utf8", kUtf8, valid_utf8,
         {"a", "b", "timeout", "\xE6\x9D\xB1", "\xE4\xBA\xAC", "\xE3\x82", "\x82", "\xC3\xA9",
          "\xF0\x9F\x98\x80", "\xF5", "\n", "ERROR", "\xC1\xA1", "\xE6"},
         {"timeout", "\xE6\x9D\xB1\xE4\xBA\xAC|b", "^ERROR", "a[0-9]b", "x", "a", "\xC3\xA9"}},
        {"sjis", kSjis, valid_sjis,
         {"a", "A", "timeout", "\x83\x41", "\x81\x81", kSjisHyo, "\x83", "\x80", "\xFD", "\xB1", "\n",
          "ERROR", "\x82\xA0", "\x81"},
         {"timeout", "A", "^ERROR", kSjisHyo + "|b", "\x83\x41", "\x81\x81x", "a[0-9]b"}},
    };
    std::mt19937 random(7);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (const std::string& pattern : c.patterns) {
        SCOPED_TRACE(pattern);
        const RequiredLiterals found = RequiredLiterals::of(pattern, c.encoding);
        ASSERT_FALSE(found.empty());
        std::vector<std::string> subjects;
        // Every piece at every place around the first three blocks, alone among spaces.
        for (const std::string& piece : c.pieces)
          for (std::size_t before = 0; before < 50; ++before)
            for (std::size_t after : {0, 1, 17})
              subjects.push_back(std::string(before, ' ') + piece + std::string(after, ' '));
        for (int n = 0; n < 3000; ++n) {
          std::string subject;
          const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 90)(random);
          while (subject.size() < length)
            subject += c.pieces[std::uniform_int_distribution<std::size_t>(0, c.pieces.size() - 1)(random)];
          subjects.push_back(subject);
        }
        for (const std::string& subject : subjects) {
          // Heap-allocated to its exact size, so that a read past the end is caught by a sanitizer.
          std::unique_ptr<unsigned char[]> bytes(new unsigned char[subject.size()]);
          std::memcpy(bytes.get(), subject.data(), subject.size());
          const unsigned char* b = bytes.get();
          const unsigned char* e = b + subject.size();
          const Scanned one_pass = found.check_and_scan(b, e);
          const Scanned apart = c.check(b, e) ? found.scan(b, e) : Scanned{Scan::kInvalid};
          ASSERT_EQ(one_pass.verdict, apart.verdict) << subject;
          ASSERT_EQ(one_pass.first, apart.first) << subject;
        }
      }
    }
  });
}

// The row function's answer against a plain search (plain_search() in udf_harness.h), on patterns
// built from the pieces the reader understands (and some it does not) and on subjects built from
// the same characters.

struct Alphabet {
  const char* name;
  OnigEncoding encoding;
  const char* sql_name;
  std::vector<std::string> characters;  // multi-byte ones included
  std::vector<std::string> in_subjects_only = {};
};

TEST(RequiredLiterals, AgreeWithTheSearch) {
  for_each_walk([&] {
    const std::vector<std::string> syntax = {
        "|", "(", ")", "(?:", "?", "*", "+", "{2}", "{,2}", "{1,}", "{2}?", "{3,1}", "+?", ".",
        "[ab]", "[^a]", "^", "$", "\\b", "\\d", "\\.", "\\w+", "\\p{Alpha}", "(?i)", "\\x61", "a{1",
        // How far before a literal a match can start: classes of ASCII alone take one byte.
        "[0-9]", "[1-]", "{1,3}", "\\R", "\\X", "\\s", "\\G"};
    const Alphabet alphabets[] = {
        // C1 BC and C1 A1 are overlong forms of `|` and `a`, and F5 and FF lone bytes: Oniguruma's
        // UTF-8 accepts all of them.
        {"utf8", kUtf8, "utf8",
         {"a", "b", "-", ".", "1", "\xE3\x81\x82", "\xE3\x82\xA2", "\xC3\xA9", "\xC1\xBC", "\xC1\xA1",
          "\xF5", "\xFF", "\n", "\xC0\x8A"},
         // An overlong `1`, which [0-9] does not match.
         {"\xC0\xB1", "\r"}},
        // ア is 83 41, whose trail byte is an `A`; ＝ is 81 81, whose trail byte is a lead byte.
        {"sjis", kSjis, "sjis",
         {"a", "A", "b", "-", "1", "\x83\x41", "\x82\xA0", kSjisHyo, "\x81\x81", "\x81\x40", "\n"}},
        // The bytes of あ (A4 A2) also straddle い (A4 A4) and ▼ (A2 A4), and sit inside the
        // three-byte 8F A4 A2.
        {"euc_jp", &OnigEncodingEUC_JP, "euc-jp",
         {"a", "b", "-", "\xA4\xA2", "\xA4\xA4", "\xA2\xA4", "\x8E\xB1", "\x8F\xA4\xA2", "\n"}},
    };
    std::mt19937 random(20261220);
    for (const auto& alphabet : alphabets) {
      SCOPED_TRACE(alphabet.name);
      auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
      };
      int compiled = 0, screened = 0;
      for (int n = 0; n < 3000; ++n) {
        // A leading `^` (or one after a `|` or `(`) is read apart from other anchors.
        std::string pattern = n % 3 == 0 ? "^" : "";
        int pieces = std::uniform_int_distribution<int>(1, 8)(random);
        for (int i = 0; i < pieces; ++i) {
          pattern += std::uniform_int_distribution<int>(0, 2)(random) == 0 ? pick(syntax)
                                                                            : pick(alphabet.characters);
        }
        if (plain_search(pattern, "", alphabet.encoding) == -2) continue;
        ++compiled;
        if (!RequiredLiterals::of(pattern, alphabet.encoding).empty()) ++screened;
        MatchCall call({column(), lit(pattern), lit(alphabet.sql_name)});
        ASSERT_FALSE(call.refused()) << pattern;
        for (int k = 0; k < 12; ++k) {
          std::string subject;
          int length = std::uniform_int_distribution<int>(0, 24)(random);
          for (int i = 0; i < length; ++i) {
            const bool other = !alphabet.in_subjects_only.empty() &&
                               std::uniform_int_distribution<int>(0, 9)(random) == 0;
            subject += pick(other ? alphabet.in_subjects_only : alphabet.characters);
          }
          ASSERT_EQ(call.row({subject}), plain_search(pattern, subject, alphabet.encoding))
              << "pattern " << pattern << " subject " << subject;
        }
      }
      // The comparison is only worth something if many patterns take the scan.
      EXPECT_GT(screened, compiled / 4) << compiled << " patterns compiled";
    }
  });
}

}  // namespace
}  // namespace zelvora_impl::testing
