/*
 * Checks the bundled regex engine's character classes, then how encoding names map to Oniguruma
 * encodings and encodings to labels. The class test compiles patterns, searches one encoded
 * character at a time and compares each answer with a range lookup done outside the compiled
 * regex. The name tests walk the encoding_names table and then literal lists of hits and misses.
 * Encodings are compared by address, so a hit must yield the engine's own encoding object.
 */
#include "encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "onig.h"
#include "pattern.h"

namespace zelvora_impl {
namespace {

// Whether the one character `code` matches `pattern` in UTF-8, by the bundled engine.
bool utf8_char_matches(OnigRegex regex, OnigCodePoint code) {
  OnigUChar bytes[ONIGENC_CODE_TO_MBC_MAXLEN];
  const int n = ONIGENC_CODE_TO_MBC(&OnigEncodingUTF8, code, bytes);
  // The subject holds a single character, so a hit can only start at offset 0, and a miss gives a
  // negative result. U+0100, for example, becomes the two bytes C4 80 and n is 2.
  return onig_search(regex, bytes, bytes + n, bytes, bytes + n, nullptr, ONIG_OPTION_NONE) >= 0;
}

// The bundled engine builds a class's code ranges with a shortcut for a range that comes after
// the last one (third_party/oniguruma-class-append.patch). Every code matches a property's class
// exactly when the property's own table of ranges holds it, and a class of ranges given out of
// order, overlapping, touching and apart holds exactly their union.
TEST(BundledEngine, ClassesHoldWhatTheirRangesHold) {
  ensure_onig_initialized();
  // Uses EXPECT because ASSERT returns no value and so can't be used in a lambda that returns the
  // regex. Callers check for null themselves and release the result with onig_free.
  const auto compile_utf8 = [](const std::string& pattern) {
    OnigRegex regex = nullptr;
    OnigErrorInfo info{};
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    EXPECT_EQ(onig_new(&regex, p, p + pattern.size(), ONIG_OPTION_NONE, &OnigEncodingUTF8,
                       OnigDefaultSyntax, &info), ONIG_NORMAL) << pattern;
    return regex;
  };
  for (const char* property : {"Word", "Alpha", "Digit", "Katakana", "Han", "Greek"}) {
    SCOPED_TRACE(property);
    const auto* name = reinterpret_cast<const OnigUChar*>(property);
    const int ctype = ONIGENC_PROPERTY_NAME_TO_CTYPE(&OnigEncodingUTF8, const_cast<OnigUChar*>(name),
                                                     const_cast<OnigUChar*>(name) + std::strlen(property));
    ASSERT_GE(ctype, 0);
    OnigCodePoint sb_out = 0;
    const OnigCodePoint* table = nullptr;
    // On success table points at the engine's own data, a count followed by from/to pairs, so
    // in_table answers without using the compiled class.
    ASSERT_EQ(ONIGENC_GET_CTYPE_CODE_RANGE(&OnigEncodingUTF8, ctype, &sb_out, &table), 0);
    const auto in_table = [&](OnigCodePoint c) {
      for (int i = 0; i < ONIGENC_CODE_RANGE_NUM(table); ++i)
        if (c >= ONIGENC_CODE_RANGE_FROM(table, i) && c <= ONIGENC_CODE_RANGE_TO(table, i)) return true;
      return false;
    };
    // The second form adds a literal dot after the property. U+002E lies below the property's last
    // range, so it reaches the class builder out of order.
    for (const std::string& pattern : {std::string("\\p{") + property + "}",
                                       std::string("[\\p{") + property + "}.]"}) {
      OnigRegex regex = compile_utf8(pattern);
      ASSERT_NE(regex, nullptr);
      int wrong = 0;
      // Stops after five mismatches per pattern, so a broken class doesn't flood the log with over
      // a million failures.
      for (OnigCodePoint c = 0; c <= 0x10FFFF && wrong < 5; ++c) {
        // Surrogates have no valid UTF-8 form.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const bool held = in_table(c) || (pattern[0] == '[' && c == '.');
        if (utf8_char_matches(regex, c) != held) {
          ADD_FAILURE() << pattern << " U+" << std::hex << c;
          ++wrong;
        }
      }
      onig_free(regex);
    }
  }
  // The order matters, so don't sort these. 0x150-0x350 bridges the two ranges before it, 0x401
  // touches the end at 0x400, 0x6A21 fills a one-code gap left by its neighbours, and
  // 0x6A45-0x6A50 lies wholly inside the range before it.
  const OnigCodePoint ranges[][2] = {{0x300, 0x400}, {0x100, 0x200}, {0x150, 0x350}, {0x1000, 0x1000},
                                     {0x401, 0x410}, {0xFFF, 0xFFF}, {0x2000, 0x2FFF}, {0x80, 0x80},
                                     {0x1800, 0x2100}, {0x5000, 0x5010}, {0x4000, 0x6000},
                                     {0x6800, 0x6900}, {0x6850, 0x6A00}, {0x69F0, 0x6A10},
                                     {0x6A11, 0x6A20}, {0x6A22, 0x6A30}, {0x6A21, 0x6A21},
                                     {0x6A40, 0x6A60}, {0x6A45, 0x6A50}};
  std::string pattern = "[";
  char piece[64];
  for (const auto& r : ranges) {
    std::snprintf(piece, sizeof piece, "\\x{%X}-\\x{%X}", r[0], r[1]);
    pattern += piece;
  }
  pattern += "]";
  OnigRegex regex = compile_utf8(pattern);
  ASSERT_NE(regex, nullptr);
  // Runs past both ends of the union, 0x80 and 0x6A60, so codes wrongly added outside it show up
  // too.
  for (OnigCodePoint c = 0x20; c <= 0x7000; ++c) {
    bool held = false;
    for (const auto& r : ranges) held = held || (c >= r[0] && c <= r[1]);
    ASSERT_EQ(utf8_char_matches(regex, c), held) << pattern << " U+" << std::hex << c;
  }
  onig_free(regex);
}

TEST(SelectEncoding, EveryRowSelectsItsOwnEncoding) {
  for (const auto& row : encoding_names) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(select_encoding(row.name), row.encoding);
  }
}

TEST(SelectEncoding, NamesAreUniqueIgnoringCase) {
  std::set<std::string> seen;
  for (const auto& row : encoding_names) {
    std::string lower(row.name);
    // The cast is needed because tolower is undefined for negative char values.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(seen.insert(lower).second) << row.name;
  }
}

TEST(SelectEncoding, CaseAndAliases) {
  struct Case {
    const char* name;
    OnigEncoding expected;
  };
  // Expected encodings are spelled out here, so a table row with the wrong encoding fails, which
  // the row-by-row test can't notice.
  const Case cases[] = {
      {"utf-8", &OnigEncodingUTF8},      {"Utf-8", &OnigEncodingUTF8},
      {"UTF8", &OnigEncodingUTF8},       {"euc-jp", &OnigEncodingEUC_JP},
      {"SJIS", &OnigEncodingSJIS},       {"UJIS", &OnigEncodingEUC_JP},
      {"LATIN1", &OnigEncodingISO_8859_1}, {"big5", &OnigEncodingBIG5},
      {"KOI8-R", &OnigEncodingKOI8_R},   {"koi8r", &OnigEncodingKOI8_R},
      // Oniguruma builds lack a plain KOI8; the name reads KOI8-R data.
      {"KOI8", &OnigEncodingKOI8_R},     {"greek", &OnigEncodingISO_8859_7},
      {"HEBREW", &OnigEncodingISO_8859_8}, {"latin5", &OnigEncodingISO_8859_9},
      {"latin7", &OnigEncodingISO_8859_13}, {"EUCKR", &OnigEncodingEUC_KR},
      // What CHARSET() and SHOW CREATE TABLE print for columns in these encodings.
      {"utf8mb4", &OnigEncodingUTF8},    {"UTF8MB4", &OnigEncodingUTF8},
      {"utf8mb3", &OnigEncodingUTF8},    {"Utf8Mb3", &OnigEncodingUTF8},
      {"cp932", &OnigEncodingSJIS},      {"CP932", &OnigEncodingSJIS},
      {"eucjpms", &OnigEncodingEUC_JP},  {"EUCJPMS", &OnigEncodingEUC_JP},
      {"gb2312", &OnigEncodingEUC_CN},   {"GB2312", &OnigEncodingEUC_CN},
      {"ascii", &OnigEncodingASCII},     {"big5", &OnigEncodingBIG5},
      // MySQL's alone.
      {"gb18030", &OnigEncodingGB18030}, {"GB18030", &OnigEncodingGB18030},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_encoding(c.name), c.expected);
  }
}

TEST(SelectEncoding, MissesFallBackToTheDefault) {
  using namespace std::string_literals;
  // The s suffix keeps embedded NULs: "utf8\0"s has five characters, while a plain literal would
  // be cut to "utf8" and match.
  const std::string misses[] = {
      "",           " utf8",      "utf8 ",  "ISO-8859-12", "eucjp", "Shift-JIS", "utf_8",
      "UTF",        "latin",      "utf8\0"s, "ut\0f8"s,    "\xC5\xAA" "TF-8", "UTF-8-BOM",
      // Near the server's names, but not them; none of these falls through to UTF-8 or EUC-JP.
      "utf8mb",     "utf8mb5",    "utf8mb4 ", "utf8mb4\0"s, "utf8mb4_general_ci", "cp-932",
      "cp93",       "eucjp-ms",   "eucjpm", "gb231",       "gb23120", "gbk",
  };
  for (const auto& name : misses) {
    SCOPED_TRACE(name);
    EXPECT_EQ(select_encoding(name), DEFAULT_ENCODING);
  }
  // Pins the default itself, since the loop would pass with any default. A miss therefore returns
  // the same pointer as the name SJIS.
  EXPECT_EQ(DEFAULT_ENCODING, &OnigEncodingSJIS);
}

TEST(EncodingLabel, FourKindsOfDefault) {
  EXPECT_STREQ(encoding_label(&OnigEncodingSJIS), "Shift_JIS");
  EXPECT_STREQ(encoding_label(&OnigEncodingEUC_JP), "EUC-JP");
  EXPECT_STREQ(encoding_label(&OnigEncodingUTF8), "UTF-8");
  EXPECT_STREQ(encoding_label(&OnigEncodingBIG5), "other");
  EXPECT_STREQ(default_encoding_label(), "Shift_JIS");
}

}  // namespace
}  // namespace zelvora_impl
