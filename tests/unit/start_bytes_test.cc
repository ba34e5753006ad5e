#include <gtest/gtest.h>
#include "onig.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pattern.h"
#include "start_bytes.h"
#include "udf_harness.h"

namespace zelvora_impl::testing {
namespace {

OnigEncoding const kUtf8 = &OnigEncodingUTF8;
OnigEncoding const kSjis = &OnigEncodingSJIS;
OnigEncoding const kEucJp = &OnigEncodingEUC_JP;

TEST(StartBytes, WhichPatternsGetThem) {
  struct Case {
    const char* name;
    std::string pattern;
    OnigEncoding encoding;
    bool expected;
  } const cases[] = {
      {"property_repeated", "\\p{Katakana}+", kUtf8, true},
      {"property_then_more", "\\p{Katakana}{2,}(?:x|y)\\b$", kUtf8, true},
      {"class_of_ranges", "[\xE3\x82\xA1-\xE3\x83\xB6]+", kUtf8, true},  // [ァ-ヶ]+
      {"sjis_class", "[\x83\x40-\x83\x96]+", kSjis, true},
      {"sjis_property", "\\p{Katakana}", kSjis, true},
      {"euc_jp_property", "\\p{Hiragana}+", kEucJp, true},
      {"digits", "[0-9]+ items", kUtf8, true},
      {"lazy", "\\p{Katakana}+?", kUtf8, true},
      {"possessive", "\\p{Katakana}++", kUtf8, true},
      {"reversed_interval", "\\p{Katakana}{3,1}", kUtf8, true},
      {"named_group_later", "[a-c](?<x>d)\\k<x>", kUtf8, true},
      // Oniguruma's parse gives these their classes' ranges, and (?x) makes the rest a comment.
      {"escape_in_class", "[\\w]", kUtf8, true},
      {"posix_bracket", "[[:alpha:]]", kUtf8, true},
      {"options_later", "[a-c](?x) # |", kUtf8, true},
      // Matches that may start elsewhere, or may be empty.
      {"optional", "\\p{Katakana}*", kUtf8, false},
      {"question", "\\p{Katakana}?x", kUtf8, false},
      {"zero_minimum", "\\p{Katakana}{0,3}", kUtf8, false},
      {"fixed_repeat_then_question", "\\p{Katakana}{2}?", kUtf8, false},
      // Alternatives that each begin with a class or a string, one class at least.
      {"alternative", "\\p{Katakana}+|x", kUtf8, true},
      {"alternative_after_a_class", "[a|]b|c", kUtf8, true},
      {"string_first", "zq1234|\\p{Katakana}{3}", kUtf8, true},
      {"wide_string", "\xE6\x9D\xB1|[0-9]", kUtf8, true},
      {"sjis_alternative", "\\p{Katakana}{2}|\x95\x5C|z", kSjis, true},
      {"strings_only", "ab|cd", kUtf8, false},
      {"folded_string", "\\p{Katakana}|(?i:x)", kUtf8, false},
      {"empty_alternative", "\\p{Katakana}|", kUtf8, false},
      {"optional_alternative", "\\p{Katakana}|x?", kUtf8, false},
      {"alternative_looks_back", "\\p{Katakana}|x(?<=yx)", kUtf8, false},
      {"negated_class", "[^a]", kUtf8, false},
      {"negated_property", "\\p{^Katakana}", kUtf8, false},
      {"literal_first", "a[0-9]", kUtf8, false},
      {"options_first", "(?i)[a-c]", kUtf8, false},
      // Patterns that look back before the match.
      {"look_behind", "[a-c](?<=x[a-c])", kUtf8, false},
      {"negative_look_behind", "[a-c](?<!x[a-c])", kUtf8, false},
      {"keep", "[a-c]\\K", kUtf8, false},
      {"search_start", "[a-c]\\G", kUtf8, false},
      {"callout", "[a-c](*FAIL)", kUtf8, false},
      {"absent", "[a-c](?~b)", kUtf8, false},
      // An overlong `|` is Oniguruma's alternation: a class or a `b` starts a match.
      {"overlong_bar", "[a-c]\xC1\xBC" "b", kUtf8, true},
      // Shift_JIS takes every multi-byte character for a letter, and the class says so.
      {"sjis_alpha", "\\p{Alpha}", kSjis, true},
      {"other_encoding", "[a-c]", &OnigEncodingISO_8859_1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Regex regex;
    ErrorText message;
    ASSERT_EQ(compile(c.pattern, c.encoding, regex, message), ONIG_NORMAL) << message;
    EXPECT_EQ(StartBytes::of(c.pattern, c.encoding) != nullptr, c.expected);
  }
}

TEST(StartBytes, FirstCharacters) {
  auto utf8 = StartBytes::of("\\p{Katakana}+", kUtf8);
  ASSERT_NE(utf8, nullptr);
  EXPECT_TRUE(utf8->may_start(0xE3, 0x82));   // ア E3 82 A2
  EXPECT_TRUE(utf8->may_start(0xEF, 0xBD));   // ｱ EF BD B1
  EXPECT_FALSE(utf8->may_start(0xE3, 0x81));  // あ E3 81 82
  EXPECT_FALSE(utf8->may_start(0xE6, 0x9D));  // 東
  EXPECT_FALSE(utf8->may_start('a', 0));
  EXPECT_TRUE(utf8->may_start(0xF0, 0x80)) << "an overlong form";
  auto digits = StartBytes::of("[0-9]", kUtf8);
  ASSERT_NE(digits, nullptr);
  EXPECT_TRUE(digits->may_start('7', 0));
  EXPECT_TRUE(digits->may_start(0xC0, 0xB7)) << "overlong 7";
  EXPECT_FALSE(digits->may_start('a', 0));
  auto greek = StartBytes::of("[\\x{3B1}-\\x{3C9}]", kUtf8);  // [α-ω]
  ASSERT_NE(greek, nullptr);
  EXPECT_TRUE(greek->may_start(0xCE, 0xB1));  // α CE B1
  EXPECT_TRUE(greek->may_start(0xE0, 0x8E)) << "overlong α, E0 8E B1";
  EXPECT_FALSE(utf8->may_start(0xE0, 0x8E)) << "no katakana is below U+0800";
  // Shift_JIS: ア is 83 41; its trail byte, an `A`, starts no match, nor does あ (82 A0).
  auto sjis = StartBytes::of("\\p{Katakana}", kSjis);
  ASSERT_NE(sjis, nullptr);
  EXPECT_TRUE(sjis->may_start(0x83, 0x41));
  EXPECT_FALSE(sjis->may_start(0x82, 0xA0));
  const std::string subject = "\x82\xA0\x8A\x83\x83\x41";  // あ, 8A 83 (one kanji), ア
  const auto* p = reinterpret_cast<const unsigned char*>(subject.data());
  EXPECT_EQ(sjis->first(p, p + subject.size()), p + 4) << "83 inside the kanji is no start";
}

// Classes of two- and three-byte UTF-8 characters, across the codes where a lead or a second byte
// changes: a character's first two bytes may start a match exactly when some code of the class
// has them. (Leads that overlong forms share, C0, C1, E0, and F0 up, may start one anyway.)
TEST(StartBytes, FirstTwoBytesOfUtf8Classes) {
  const char* classes[] = {"[\\x{7F0}-\\x{810}]",  "[\\x{FFF}-\\x{1001}]", "[\\x{80}\\x{BF}\\x{C0}\\x{7FF}]",
                           "[\\x{100}-\\x{13F}\\x{FFC0}-\\x{FFFF}]", "[\\x{3041}-\\x{3096}\\x{30A1}-\\x{30FA}a]",
                           "[\\x{7C0}-\\x{1000}]", "\\p{Katakana}"};
  for (const char* pattern : classes) {
    SCOPED_TRACE(pattern);
    auto starts = StartBytes::of(pattern, kUtf8);
    ASSERT_NE(starts, nullptr);
    bool has[256][256] = {};
    for (OnigCodePoint c = 0x80; c <= 0xFFFF; ++c) {
      if (!starts->holds(c)) continue;
      if (c < 0x800) has[0xC0 | c >> 6][0x80 | (c & 0x3F)] = true;
      else has[0xE0 | c >> 12][0x80 | ((c >> 6) & 0x3F)] = true;
    }
    for (int lead = 0xC2; lead <= 0xEF; ++lead) {
      if (lead == 0xE0) continue;
      for (int next = 0x80; next <= 0xBF; ++next)
        ASSERT_EQ(starts->may_start(lead, next), has[lead][next]) << std::hex << lead << " " << next;
    }
  }
}

// Properties and classes of hundreds of ranges, whose ranges are not kept: every UTF-8 character
// up to U+FFFF that Oniguruma's search matches with the class alone has first two bytes that may
// start a match, and no byte does that begins none of the class's characters: a continuation
// byte, or a lead none of whose characters the class holds.
TEST(StartBytes, LargeClassesLoseNoCharacter) {
  const char* classes[] = {"[\\w.]", "\\p{Alpha}", "\\p{L}", "[\\w\\x{10000}-\\x{10FFFF}]",
                           "[\\p{Lu}\\p{Nd}]", "[\\p{Han}\\p{Hiragana}\\x{7FF}]"};
  for (const char* pattern : classes) {
    SCOPED_TRACE(pattern);
    auto starts = StartBytes::of(pattern, kUtf8);
    ASSERT_NE(starts, nullptr);
    OnigRegex regex = nullptr;
    OnigErrorInfo info{};
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern);
    ASSERT_EQ(onig_new(&regex, p, p + std::strlen(pattern), ONIG_OPTION_NONE, kUtf8,
                       OnigDefaultSyntax, &info), ONIG_NORMAL);
    bool may[256][256] = {};
    for (OnigCodePoint c = 0; c <= 0xFFFF; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      OnigUChar bytes[ONIGENC_CODE_TO_MBC_MAXLEN];
      const int n = ONIGENC_CODE_TO_MBC(kUtf8, c, bytes);
      if (onig_match(regex, bytes, bytes + n, bytes, nullptr, ONIG_OPTION_NONE) != n) continue;
      may[bytes[0]][n > 1 ? bytes[1] : 0] = true;
      ASSERT_TRUE(starts->may_start(bytes[0], n > 1 ? bytes[1] : 0)) << std::hex << "U+" << c;
    }
    onig_free(regex);
    for (int next = 0; next < 256; ++next) EXPECT_FALSE(starts->may_start(0x80, next));
    // A lead none of whose characters is in the class starts nothing.
    for (int lead = 0xC2; lead <= 0xEF; ++lead) {
      bool any = false;
      for (int next = 0x80; next <= 0xBF; ++next) any = any || may[lead][next];
      if (!any && lead != 0xE0) {
        EXPECT_FALSE(starts->may_start(lead, 0x80)) << std::hex << lead;
      }
    }
  }
}

// The row function against a plain search, on patterns that begin with a class or property
// and on subjects of characters that do and do not start them. (No spaces: the row function
// does not search trailing ones.)
TEST(StartBytes, AgreeWithTheSearch) {
  struct Alphabet {
    const char* name;
    OnigEncoding encoding;
    const char* sql_name;
    std::vector<std::string> atoms;
    std::vector<std::string> characters;
  };
  const Alphabet alphabets[] = {
      {"utf8", kUtf8, "utf8",
       {"\\p{Katakana}", "\\p{Hiragana}", "[\xE3\x82\xA1-\xE3\x83\xB6]", "[0-9]", "[a-c1]",
        "\\p{Han}", "\\p{Digit}", "\\p{Alpha}", "[\xEF\xBD\xB1-\xEF\xBE\x9D]"},
       // ア, あ, ｱ, 東, ー, ５, U+1B000, overlong a and 1, lone F5, and ASCII.
       {"\xE3\x82\xA2", "\xE3\x81\x82", "\xEF\xBD\xB1", "\xE6\x9D\xB1", "\xE3\x83\xBC",
        "\xEF\xBC\x95", "\xF0\x9B\x80\x80", "\xC1\xA1", "\xC0\xB1", "\xF5", "a", "b", "1", "-",
        "\n"}},
      {"sjis", kSjis, "sjis",
       {"\\p{Katakana}", "\\p{Hiragana}", "[\x83\x40-\x83\x96]", "[0-9]", "[a-c1]", "[\xB1-\xDD]",
        "[\x88\x9F-\x98\x72]"},
       // ア (83 41), あ, ｱ, 表 (95 5C), 漢 (8A BF), ＝ (81 81), and ASCII including an `A`.
       {"\x83\x41", "\x82\xA0", "\xB1", "\x95\x5C", "\x8A\xBF", "\x81\x81", "A", "a", "1", "-",
        "\n"}},
      {"euc_jp", kEucJp, "ujis",
       {"\\p{Katakana}", "\\p{Hiragana}", "[\xA5\xA1-\xA5\xF6]", "[0-9]", "[\x8E\xB1-\x8E\xDD]",
        "[\x8F\xA1\xA1-\x8F\xFE\xFE]"},
       // ア, あ, ｱ, a three-byte character, 漢, and ASCII.
       {"\xA5\xA2", "\xA4\xA2", "\x8E\xB1", "\x8F\xA4\xA2", "\xB4\xC1", "a", "1", "-", "\n"}},
  };
  const std::vector<std::string> quantifiers = {"", "+", "{2}", "{1,}", "{2,3}", "+?", "++", "*",
                                                "?", "{0,2}", "{2}?"};
  const std::vector<std::string> rest = {
      "",   "a",     "|a",     "(?:a|b)", "\\b", "^",    "$",     "\\A",     "(?<=a)", "\\K",
      ".",  "[|]",   "(a)\\1", "(?=b)",   "\\B", "\\G",  "(?!a)", "(?<n>.)", "\\z",    "[^a]",
      "1+", "(?i)A", "\\d",    "\\p{Katakana}"};
  std::mt19937 random(20261221);
  for (const auto& alphabet : alphabets) {
    SCOPED_TRACE(alphabet.name);
    auto pick = [&](const std::vector<std::string>& from) {
      return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    int compiled = 0, skipping = 0;
    for (int n = 0; n < 2000; ++n) {
      std::string pattern = pick(alphabet.atoms) + pick(quantifiers);
      for (int i = std::uniform_int_distribution<int>(0, 3)(random); i > 0; --i) {
        pattern += std::uniform_int_distribution<int>(0, 1)(random) == 0 ? pick(rest)
                                                                          : pick(alphabet.characters);
      }
      if (plain_search(pattern, "", alphabet.encoding) == -2) continue;
      ++compiled;
      if (StartBytes::of(pattern, alphabet.encoding) != nullptr) ++skipping;
      MatchCall call({column(), lit(pattern), lit(alphabet.sql_name)});
      ASSERT_FALSE(call.refused()) << pattern;
      for (int k = 0; k < 12; ++k) {
        std::string subject;
        for (int i = std::uniform_int_distribution<int>(0, 16)(random); i > 0; --i)
          subject += pick(alphabet.characters);
        ASSERT_EQ(call.row({subject}), plain_search(pattern, subject, alphabet.encoding))
            << "pattern " << pattern << " subject " << subject;
      }
    }
    EXPECT_GT(skipping, compiled / 4) << compiled << " patterns compiled";
  }
}

}  // namespace
}  // namespace zelvora_impl::testing
