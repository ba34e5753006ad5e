/*
 * Checks how encoding names given as text resolve to Oniguruma encodings, and how encodings map
 * back to printable labels. Two tests walk the encoding_names table itself, so a row added there
 * is covered without touching them. The others use fixed lists of accepted spellings, near misses
 * and labels. A name that matches nothing yields DEFAULT_ENCODING rather than an error.
 */
#include "encoding.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zelvora_impl {
namespace {

TEST(SelectEncoding, EveryRowSelectsItsOwnEncoding) {
  for (const auto& row : encoding_names) {
    SCOPED_TRACE(std::string(row.name));
    // Encodings are compared by address, so a row must yield the very same Oniguruma object, not
    // an equivalent one.
    EXPECT_EQ(select_encoding(row.name), row.encoding);
  }
}

TEST(SelectEncoding, NamesAreUniqueIgnoringCase) {
  std::set<std::string> seen;
  for (const auto& row : encoding_names) {
    std::string lower(row.name);
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // insert() reports false for a name already present, so rows "UTF8" and "utf8" would both
    // become "utf8" and the second would fail.
    EXPECT_TRUE(seen.insert(lower).second) << row.name;
  }
}

TEST(SelectEncoding, CaseAndAliases) {
  struct Case {
    const char* name;
    OnigEncoding expected;
  };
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
  // The s suffix keeps embedded NUL bytes: "utf8\0"s has five bytes, whereas a plain literal would
  // stop at the NUL and become the valid name "utf8".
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
  // The loop compares only with DEFAULT_ENCODING, so this pins which encoding that is.
  EXPECT_EQ(DEFAULT_ENCODING, &OnigEncodingSJIS);
}

TEST(EncodingLabel, FourKindsOfDefault) {
  EXPECT_STREQ(encoding_label(&OnigEncodingSJIS), "Shift_JIS");
  EXPECT_STREQ(encoding_label(&OnigEncodingEUC_JP), "EUC-JP");
  EXPECT_STREQ(encoding_label(&OnigEncodingUTF8), "UTF-8");
  // Big5 can be selected by name, yet its label is the catch-all "other".
  EXPECT_STREQ(encoding_label(&OnigEncodingBIG5), "other");
  EXPECT_STREQ(default_encoding_label(), "Shift_JIS");
}

}  // namespace
}  // namespace zelvora_impl
