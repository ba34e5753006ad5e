/*
 * Runs the zelvora SQL function, mostly through MatchCall, and checks what each statement and row
 * gives back: 1 for a match, 0 for no match or a NULL input, and -1 with the error flag for a row
 * that fails. A pattern may arrive as a constant, compiled when the statement starts, or as a
 * column value, compiled while rows run, so a bad pattern refuses the statement in the first case
 * and fails the row in the second. One table of cases feeds both routes, which holds them to the
 * same answers. Later tests cover NULLs, lengths, refusals and the engine's limits.
 */
#include <gtest/gtest.h>
#include "onig.h"

#include <string>
#include <vector>

#include "udf_harness.h"

namespace zelvora_impl::testing {
namespace {

using namespace std::string_literals;

struct MatchCase {
  const char* name;
  // Subject and pattern are std::string so that a zero byte inside them counts as data; the
  // length, not a terminator, ends them.
  std::string subject;
  std::string pattern;
  Value encoding;  // nullopt: two-argument call
  long long expected;
};

// Builds the arguments of a statement whose subject alone varies by row. The encoding is left out
// when absent instead of being passed as NULL, so the "found" case makes a two-argument call and
// "utf8_one_character" a three-argument one.
std::vector<Arg> constant_args(const MatchCase& c) {
  std::vector<Arg> args{column(), lit(c.pattern)};
  if (c.encoding) args.push_back(lit(*c.encoding));
  return args;
}

// Shift_JIS 表, ソ and 能 end in 0x5C, the byte of a backslash.
const std::string kSjisHyo = "\x95\x5C", kSjisSo = "\x83\x5C", kSjisNo = "\x94\x5C";
// The second byte of this katakana, 0x41, is also ASCII "A", so the character is read rightly only
// if its two bytes are taken together.
const std::string kSjisKatakanaA = "\x83\x41", kSjisHiraganaA = "\x82\xA0";
const std::string kEucHiraganaA = "\xA4\xA2", kUtf8KatakanaA = "\xE3\x82\xA2";

// The string constants used here must stay defined above the table, since objects in one file are
// initialized in order of definition. Trailing spaces are cut from the subject but not from the
// pattern: "abc   " becomes "abc" and matches "c$", while "a " becomes "a" and no longer holds the
// pattern "a ". A tab ends the cutting, so "a\t  " becomes "a\t". The s suffix on "a\0b" keeps
// three bytes; a plain literal would convert to just "a".
const MatchCase kMatchCases[] = {
    {"found", "abc", "b", {}, 1},
    {"not_found", "abc", "x", {}, 0},
    {"trailing_spaces_cut", "abc   ", "c$", {}, 1},
    {"pattern_space_not_in_trimmed_subject", "a ", "a ", {}, 0},
    {"leading_spaces_stay", " a", "^a", {}, 0},
    {"empty_subject_is_empty", "", "^$", {}, 1},
    {"all_space_subject_is_empty", "    ", "^$", {}, 1},
    {"empty_subject_no_a", "", "a", {}, 0},
    {"all_space_subject_no_a", "   ", "a", {}, 0},
    {"trailing_tab_stays", "a\t", "\\t$", {}, 1},
    {"tab_then_spaces", "a\t  ", "a\\t$", {}, 1},
    {"trailing_newline_stays", "a\n", "a\\n", {}, 1},
    {"empty_pattern_matches", "xyz", "", {}, 1},
    {"empty_pattern_matches_empty", "", "", {}, 1},
    {"nul_inside_subject", "a\0b"s, "a\\x00b", {}, 1},
    {"nul_inside_pattern", "a\0b"s, "a\0b"s, {}, 1},
    {"backreference", "abcabc", "(abc)\\1", {}, 1},
    {"named_group", "2026-12-20", "(?<y>\\d{4})-\\d\\d-\\d\\d", {}, 1},
    // One UTF-8 character, or two Shift_JIS single-byte characters.
    {"utf8_one_character", "\xC3\xA9", "^.$", "utf8"s, 1},
    {"sjis_default_two_characters", "\xC3\xA9", "^.$", {}, 0},
    {"unknown_name_is_default", "\xC3\xA9", "^.$", "utf-16"s, 0},
    {"sjis_5c_is_no_backslash_hyo", kSjisHyo, "\\\\", {}, 0},
    {"sjis_5c_is_no_backslash_so", "x" + kSjisSo + "y", "\\\\", {}, 0},
    {"sjis_5c_is_no_backslash_no", kSjisNo, "\\\\", "sjis"s, 0},
    {"sjis_5c_one_character", kSjisHyo + kSjisSo + kSjisNo, "^...$", {}, 1},
    {"sjis_katakana", "ab" + kSjisKatakanaA, "\\p{Katakana}", {}, 1},
    {"sjis_hiragana_is_not_katakana", kSjisHiraganaA, "\\p{Katakana}", {}, 0},
    {"sjis_hiragana", kSjisHiraganaA, "^\\p{Hiragana}$", "Shift_JIS"s, 1},
    {"eucjp_one_character", kEucHiraganaA, "^.$", "ujis"s, 1},
    {"eucjp_hiragana", kEucHiraganaA, "\\p{Hiragana}", "EUC-JP"s, 1},
    {"utf8_katakana", kUtf8KatakanaA, "^\\p{Katakana}$", "UTF-8"s, 1},
    {"latin1_case_folds", "caf\xE9x", "(?i)\xC9", "latin1"s, 1},
    // In Shift_JIS 0xE9 0x78 is one character, 0xC9 a half-width katakana.
    {"sjis_does_not_fold_latin1", "caf\xE9x", "(?i)\xC9", {}, 0},
    {"koi8_reads_koi8r", "\xC1", "(?i)\xE1", "KOI8"s, 1},
    {"koi8r_folds_cyrillic", "\xC1", "(?i)\xE1", "koi8r"s, 1},
    {"greek_folds", "\xE1", "(?i)\xC1", "greek"s, 1},
    {"big5_one_character", "\xA4\x40", "^.$", "Big5"s, 1},
    {"euckr_one_character", "\xB0\xA1", "^.$", "euckr"s, 1},
};

TEST(Match, ConstantPattern) {
  for (const auto& c : kMatchCases) {
    SCOPED_TRACE(c.name);
    // One object serves both rows below, so anything the first search leaves in the statement's
    // state would show in the second answer.
    MatchCall call(constant_args(c));
    ASSERT_FALSE(call.refused()) << call.message();
    EXPECT_EQ(call.initid().maybe_null, 1) << "a failed row is NULL";
    EXPECT_EQ(call.row({c.subject}), c.expected);
    EXPECT_EQ(call.row({c.subject}), c.expected) << "second row of the same statement";
    EXPECT_FALSE(call.error());
  }
}

TEST(Match, PatternAndEncodingFromColumns) {
  // One statement whose pattern and encoding change from row to row must answer every row as a
  // statement with those constants does.
  MatchCall two(std::vector<Arg>{column(), column()});
  MatchCall three(std::vector<Arg>{column(), column(), column()});
  ASSERT_FALSE(two.refused());
  ASSERT_FALSE(three.refused());
  // The second pass begins right after the last case, so each pattern and encoding is met again
  // once others have taken its place.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : kMatchCases) {
      SCOPED_TRACE(c.name);
      // A case without an encoding runs in both statements, because leaving the argument out and
      // passing NULL must give the same answer.
      if (c.encoding) {
        EXPECT_EQ(three.row({c.subject, c.pattern, c.encoding}), c.expected);
      } else {
        EXPECT_EQ(two.row({c.subject, c.pattern}), c.expected);
        EXPECT_EQ(three.row({c.subject, c.pattern, std::nullopt}), c.expected)
            << "a NULL encoding selects the default";
      }
    }
  }
  EXPECT_FALSE(two.error());
  EXPECT_FALSE(three.error());
}

// The pattern text stays the same from row to row, so comparing that text alone would keep a regex
// compiled for the wrong encoding. The bytes C3 A9 are one character in UTF-8 and two in
// Shift_JIS, so "^.$" must answer 1, then 0, then 1 again.
TEST(Match, EncodingChangeAloneRecompiles) {
  MatchCall call(std::vector<Arg>{column(), lit("^.$"), column()});
  ASSERT_FALSE(call.refused());
  EXPECT_EQ(call.row({"\xC3\xA9", "^.$", "utf8"}), 1);
  EXPECT_EQ(call.row({"\xC3\xA9", "^.$", "sjis"}), 0);
  EXPECT_EQ(call.row({"\xC3\xA9", "^.$", "UTF-8"}), 1);
}

TEST(Match, ColumnPatternWithConstantEncoding) {
  MatchCall utf8({column(), column(), lit("utf8")});
  EXPECT_EQ(utf8.row({"\xC3\xA9", "^.$"}), 1);
  // Two dots need two characters and these bytes are one in UTF-8, hence 0; the same row under the
  // unknown encoding name below answers 1.
  EXPECT_EQ(utf8.row({"\xC3\xA9", "^..$"}), 0);
  MatchCall unknown({column(), column(), lit("utf-16")});
  EXPECT_EQ(unknown.row({"\xC3\xA9", "^..$"}), 1) << "read as the default Shift_JIS";
}

TEST(Match, EveryTableEncodingCompilesAndSearches) {
  static const char* const kNames[] = {
      "Shift_JIS",  "EUC-JP",      "UTF-8",       "ASCII",       "ISO-8859-1",  "ISO-8859-2",
      "ISO-8859-3", "ISO-8859-4",  "ISO-8859-5",  "ISO-8859-6",  "ISO-8859-7",  "ISO-8859-8",
      "ISO-8859-9", "ISO-8859-10", "ISO-8859-11", "ISO-8859-13", "ISO-8859-14", "ISO-8859-15",
      "ISO-8859-16", "EUC-TW",     "EUC-KR",      "EUC-CN",      "KOI8",        "KOI8-R",
      "Big5",       "sjis",        "ujis",        "utf8",        "latin1",      "latin2",
      "greek",      "hebrew",      "latin5",      "latin7",      "euckr",       "koi8r"};
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    // The pattern sticks to ASCII letters, which have the same bytes in each of these encodings.
    // On "ZELVORA  " the spaces are cut, (?i) folds the case, the group takes V, and the optional
    // back-reference matches nothing because R follows O. "zelvor" fails for want of the final a.
    MatchCall call({column(), lit("(?i)^zel(?<v>v)o\\k<v>?ra$"), lit(name)});
    ASSERT_FALSE(call.refused()) << call.message();
    EXPECT_EQ(call.row({"ZELVORA  "}), 1);
    EXPECT_EQ(call.row({"zelvor"}), 0);
  }
}

TEST(Match, NullSubjectOrPatternIsNoMatch) {
  MatchCall constant({column(), lit("a")});
  // A NULL subject is answered with a plain 0, and the NULL flag must stay unwritten, so SQL sees
  // a number here and not NULL.
  EXPECT_EQ(constant.row({std::nullopt}), 0);
  EXPECT_FALSE(constant.is_null_written());

  MatchCall null_pattern({column(), sql_null()});
  // A constant NULL pattern must not refuse the statement; its rows then answer 0.
  ASSERT_FALSE(null_pattern.refused());
  EXPECT_EQ(null_pattern.row({"a"}), 0);
  EXPECT_EQ(null_pattern.row({std::nullopt}), 0);

  MatchCall from_column({column(), column()});
  EXPECT_EQ(from_column.row({"abc", std::nullopt}), 0);
  EXPECT_EQ(from_column.row({"abc", "b"}), 1);
  // The row before compiled "b", which occurs in "abc". If a NULL pattern fell back on that regex,
  // this row would answer 1.
  EXPECT_EQ(from_column.row({"abc", std::nullopt}), 0);
  EXPECT_EQ(from_column.row({std::nullopt, "b"}), 0);
  EXPECT_FALSE(from_column.error());
}

TEST(Match, ValuesEndAtTheirLengthNotAtANul) {
  // As the server hands SUBSTRING('abcdef',1,3): a pointer into a longer string.
  char subject[] = "abcdef";
  // With the lengths below, the call sees "abc", "c$" and "utf8". Read on to the terminating zero,
  // the values would be "abcdef", "c$xyz" and "utf8mb4", and the first would not match the second.
  char pattern[] = "c$xyz";
  char name[] = "utf8mb4";
  char* values[] = {subject, pattern, name};
  unsigned long lengths[] = {3, 2, 4};
  Item_result types[] = {STRING_RESULT, STRING_RESULT, STRING_RESULT};
  UDF_ARGS args{};
  args.arg_count = 3;
  // args holds bare pointers to these local arrays, so a later change to values, lengths or
  // pattern is what the next call reads. Values that are non-null at init are how MySQL marks
  // constant arguments.
  args.arg_type = types;
  args.args = values;
  args.lengths = lengths;
  UDF_INIT initid{};
  char message[MYSQL_ERRMSG_SIZE];
  ASSERT_EQ(zelvora_init(&initid, &args, message), 0) << message;
  char is_null = 0, error = 0;
  EXPECT_EQ(zelvora(&initid, &args, &is_null, &error), 1) << "'abc' ends in c; 'utf8' is UTF-8";
  values[0] = const_cast<char*>("\xC3\xA9!");
  // Two bytes keep the character C3 A9 and drop the "!"; with a length of 3, "^.$" would see two
  // characters and fail.
  lengths[0] = 2;
  zelvora_deinit(&initid);

  // Turns the buffer into "^.$yz", of which a length of 3 passes "^.$". The pattern is a constant
  // argument, so the change is made between deinit and a new init.
  pattern[0] = '^';
  pattern[1] = '.';
  pattern[2] = '$';
  lengths[1] = 3;
  ASSERT_EQ(zelvora_init(&initid, &args, message), 0) << message;
  EXPECT_EQ(zelvora(&initid, &args, &is_null, &error), 1) << "one UTF-8 character, '!' cut off";
  zelvora_deinit(&initid);
  // The flag is set to 0 once and not reset between the two searches, so this checks both.
  EXPECT_EQ(error, 0);
}

// Each case must be turned down at init with exactly the given message. The argument count is
// judged before the types: four numbers give the count message, not the type one. The last five
// have valid arguments but a constant pattern that does not compile, so the message is the regex
// library's, with the offending name filled in where it quotes one, as in {Foo}.
TEST(Match, Refusals) {
  struct Case {
    const char* name;
    std::vector<Arg> args;
    std::string message;
  };
  const std::string kCount = "zelvora(): requires two arguments. str,pat[,enc]";
  const std::string kType = "zelvora(): argument type mismatch.";
  const Case cases[] = {
      {"no_arguments", {}, kCount},
      {"one_argument", {lit("a")}, kCount},
      {"four_arguments", {lit("a"), lit("a"), lit("utf8"), lit("x")}, kCount},
      {"four_with_numbers", {number(), number(), number(), number()}, kCount},
      {"number_subject", {number(), lit("a")}, kType},
      {"number_pattern", {lit("a"), number()}, kType},
      {"number_encoding", {lit("a"), lit("a"), number()}, kType},
      {"unbalanced_parenthesis", {column(), lit("(ab")}, "end pattern with unmatched parenthesis"},
      {"unbalanced_in_utf8", {column(), lit("a)"), lit("utf8")}, "unmatched close parenthesis"},
      {"undefined_name", {column(), lit("\\k<who>")}, "undefined name <who> reference"},
      {"bad_property", {column(), lit("\\p{Foo}")}, "invalid character property name {Foo}"},
      {"bad_repeat", {column(), lit("*a")}, "target of repeat operator is not specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MatchCall call(c.args);
    EXPECT_TRUE(call.refused());
    EXPECT_EQ(call.message(), c.message);
    // A refused statement must leave no state hanging from ptr.
    EXPECT_EQ(call.initid().ptr, nullptr);
  }
}

// Joins the given number of copies; zero or fewer gives an empty string. repeat("(", 2) +
// repeat(")", 2) is "(())".
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Balanced parentheses, one call a level.
const std::string kBalanced = "\\A(?<p>\\((?:[^()]|\\g<p>)*\\))\\z";

TEST(Match, CallsNestedUpToTheLimitAnswer) {
  // Oniguruma's own limit, 20 levels, answered 0 at 21.
  struct Case {
    const char* name;
    std::string subject;
    std::string pattern;
    long long answer;
  };
  // The look-ahead case expects 0 because the balanced text does match inside the negation; a
  // limit error taken for "no match" would turn it into 1. In the last case each level takes one
  // "a", and the 99th tries a further call at the end of the subject. That call fails but is
  // optional, so \z is still reached.
  const Case cases[] = {
      {"balanced_21", repeat("(", 21) + repeat(")", 21), kBalanced, 1},
      // The innermost of 99 tries a 100th call, which fails at its first character.
      {"balanced_99", repeat("(", 99) + repeat(")", 99), kBalanced, 1},
      {"unbalanced_within_the_limit", repeat("(", 50) + repeat(")", 49), kBalanced, 0},
      {"balanced_under_negative_lookahead", repeat("(", 98) + repeat(")", 98),
       "\\A(?!(?<p>\\((?:[^()]|\\g<p>)*\\))\\z)", 0},
      {"shallow_recursion", std::string(99, 'a'), "\\A(?<a>a\\g<a>?)\\z", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MatchCall call({column(), lit(c.pattern), lit("utf8")});
    ASSERT_FALSE(call.refused()) << call.message();
    EXPECT_EQ(call.row({c.subject}), c.answer);
  }
}

struct FailedRow {
  const char* name;
  std::string subject;
  std::string pattern;
  std::string encoding;
  // The library's text alone; expect_failed_row adds the "zelvora ERROR: " prefix and the newline
  // before comparing.
  std::string text;
};

// Runs `c` with a constant and with a column pattern; each must fail the row with the library's
// text, and the statement must go on answering later rows.
void expect_failed_row(const FailedRow& c) {
  SCOPED_TRACE(c.name);
  MatchCall constant({column(), lit(c.pattern), lit(c.encoding)});
  MatchCall per_row({column(), column(), column()});
  // The constant pattern must compile, so that the failure below comes from the search. If it does
  // not, this leaves the helper and the caller goes on to its next case.
  ASSERT_FALSE(constant.refused()) << constant.message();
  // Each round pairs one capture with one read, as GoogleTest allows a single stderr capture at a
  // time.
  for (MatchCall* call : {&constant, &per_row}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call->row({c.subject, c.pattern, c.encoding}), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zelvora ERROR: " + c.text + "\n");
    EXPECT_TRUE(call->error());
    EXPECT_FALSE(call->is_null_written());
  }
  // Runs on the object that has just failed, with the same encoding, so a leftover of the failed
  // search would show here.
  EXPECT_EQ(per_row.row({"abc", "b", c.encoding}), 1) << "the statement goes on";
}

TEST(Match, FailedRows) {
  // Each row must reach its own limit, not the time limit, on however slow a machine.
  TimeLimitsForTest limits(kRoomyTimeLimits);
  const std::string kInvalid = "invalid code point value";
  // The truncated subjects end in a lead byte without its remaining bytes, such as 0x82 in
  // Shift_JIS or E3 81, two bytes of three, in UTF-8. For the match stack, each repetition of
  // (a|b)* leaves a point to backtrack to, so the stack grows with the text and two million
  // letters pass its limit. In the 300-letter case a shallower match exists, yet the row must
  // still fail. "x|(*ERROR{-1998})" reaches its callout once x has failed on "a".
  const FailedRow cases[] = {
      // Oniguruma reads past the end of a truncated last character; the row fails instead.
      {"sjis_truncated", "abc\x82", "\\W\\b", "sjis", kInvalid},
      {"utf8_truncated", "abc\xE3\x81", "\\w\\b", "utf8", kInvalid},
      {"eucjp_truncated", "abc\xA4", "[^a-z]\\b", "ujis", kInvalid},
      {"big5_truncated", "abc\xA4", "(?i)(.)\\1", "Big5", kInvalid},
      {"euckr_truncated", "abc\xB0", "\\W\\b", "EUC-KR", kInvalid},
      {"euctw_truncated", "abc\x8E\xA2", "\\W\\b", "EUC-TW", kInvalid},
      // Trimming cuts spaces only; a character cut short before them is still invalid.
      {"sjis_truncated_before_spaces", "abc\x82  ", "c", "sjis", kInvalid},
      // Under a million retries per start position, but at every one of 1,408 positions.
      {"retry_limit_in_search", repeat(std::string(21, 'a') + "!", 64), "(a+)+$", "ascii",
       "retry-limit-in-search over"},
      {"retry_limit_in_match", std::string(64, 'a') + "!", "(a+)+$", "ascii",
       "retry-limit-in-match over"},
      {"match_stack_limit", std::string(2'000'000, 'a'), "(a|b)*$", "ascii",
       "match-stack limit over"},
      // Past the nest limit neither answer is the pattern's: Oniguruma's 0 here would be
      // wrong, and so would its 1 for the negative look-ahead.
      {"call_nest_limit", repeat("(", 100) + repeat(")", 100), kBalanced, "utf8",
       "subexp-call-nest-limit over (100 levels)"},
      {"call_nest_limit_under_negative_lookahead", repeat("(", 101) + repeat(")", 101),
       "\\A(?!(?<p>\\((?:[^()]|\\g<p>)*\\))\\z)", "utf8", "subexp-call-nest-limit over (100 levels)"},
      {"call_nest_limit_with_a_shallower_match", std::string(300, 'a'), "\\A(?<a>a\\g<a>?)", "utf8",
       "subexp-call-nest-limit over (100 levels)"},
      // A pattern may return error codes of its own choosing: each is reported as the
      // callout's, never as one of the limits' texts or another engine error.
      {"callout_error", "abc", "(*ERROR{-17})", "utf8", "callout returned error code -17"},
      {"callout_time_limit_code", "abc", "(*ERROR{-1999})", "utf8",
       "callout returned error code -1999"},
      {"callout_memory_code", "abc", "(*ERROR{-5})", "utf8", "callout returned error code -5"},
      {"callout_compile_limit_code", "abc", "(*ERROR{-1996})", "utf8",
       "callout returned error code -1996"},
      {"callout_length_limit_code", "abc", "x|(*ERROR{-1998})", "utf8",
       "callout returned error code -1998"},
      {"callout_call_nest_code", "abc", "(*ERROR{-1992})", "utf8",
       "callout returned error code -1992"},
      {"callout_stack_memory_code", "abc", "(*ERROR{-1993})", "utf8",
       "callout returned error code -1993"},
      {"callout_unknown_code", "abc", "(*ERROR{-9999})", "utf8",
       "callout returned error code -9999"},
      // Oniguruma's own check: a code whose text would quote a piece of the pattern.
      {"callout_error_needing_a_name", "abc", "(*ERROR{-217})", "utf8", "invalid callout body"},
  };
  for (const auto& c : cases) expect_failed_row(c);
}

// The pattern comes from a column, so init cannot reject it. The good row first leaves a compiled
// "b" in place, which would answer 1 for "abc" if the failed pattern fell back on it.
TEST(Match, RowPatternThatDoesNotCompileFailsTheRow) {
  MatchCall call({column(), column()});
  ASSERT_FALSE(call.refused());
  EXPECT_EQ(call.row({"abc", "b"}), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call.row({"abc", "(b"}), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zelvora ERROR: end pattern with unmatched parenthesis\n");
  EXPECT_TRUE(call.error());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call.row({"abc", "(b"}), -1) << "a failed pattern is not kept as if it compiled";
  ::testing::internal::GetCapturedStderr();
  // After two failures in a row, a new pattern must still be compiled and searched.
  EXPECT_EQ(call.row({"abc", "c"}), 1);
}

TEST(Match, OrdinaryPatternsOverLargeTextsStayWithinTheLimits) {
  // The sentence is 56 bytes with its final space, so the loop stops after 1,171 copies, at 65,576
  // bytes, the first size not below 65,536. The last space is trimmed before the search.
  std::string text;
  while (text.size() < 64 * 1024) text += "The quick brown fox jumps over the lazy dog 0123456789. ";
  struct Case {
    const char* pattern;
    long long expected;
  };
  // "(a|b|c|d|e)*$" answers 1 although the text holds other letters, because the group may repeat
  // zero times at the very end. "^(\w+\W*)*$" has to cover the whole text, and the digit pattern
  // finds no hyphen, so it must give up at each position without reaching a limit.
  const Case cases[] = {{"lazy cat", 0},       {"(a|b|c|d|e)*$", 1}, {"^(\\w+\\W*)*$", 1},
                        {"[0-9]{3}-[0-9]{4}", 0}, {"(?i)DOG 0123", 1}, {"(.)*$", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    MatchCall call({column(), lit(c.pattern), lit("utf8")});
    ASSERT_FALSE(call.refused()) << call.message();
    EXPECT_EQ(call.row({text}), c.expected);
    EXPECT_FALSE(call.error());
  }
}

}  // namespace
}  // namespace zelvora_impl::testing
