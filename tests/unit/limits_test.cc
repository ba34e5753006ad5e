// What keeps one statement from harming the server: compiles on the library's own stack within a
// length limit, searches within a small share of the server's stack and a time limit, and texts
// that cannot forge a line of the error log.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "costly_patterns.h"
#include "pattern.h"
#include "server_stack.h"
#include "udf_harness.h"
#include "work_clock.h"

// How the bundled Oniguruma reports its work to the clock (work_clock.cc).
extern "C" int zelvora_onig_work(unsigned int steps) noexcept;

namespace zelvora_impl::testing {
namespace {

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string nested(const std::string& open, const std::string& close, std::size_t depth) {
  return repeat(open, depth) + "a" + repeat(close, depth);
}

// `links` named groups, each calling the next: Oniguruma's compile recurses once a link.
std::string call_chain(std::size_t links) {
  std::string out;
  for (std::size_t i = 1; i <= links; ++i) {
    out += "(?<g" + std::to_string(i) + ">a";
    if (i < links) out += "\\g<g" + std::to_string(i + 1) + ">?";
    out += ")?";
  }
  return out;
}

// The longest call chain that fits within the length limit.
std::string longest_call_chain() {
  std::size_t links = 1;
  while (call_chain(links + 1).size() <= kMaxPatternBytes) ++links;
  return call_chain(links);
}

struct DeepPattern {
  const char* name;
  std::string pattern;
};

// Each of these overflowed a server thread's stack during compile, as a constant and as a column
// pattern, in any encoding. Past the parse depth limit Oniguruma refuses them; within it they
// compile, on the library's stack.
std::vector<DeepPattern> deep_patterns(std::size_t depth) {
  return {
      {"groups", nested("(", ")", depth)},
      {"non_capturing", nested("(?:", ")", depth)},
      {"lookahead", nested("(?=", ")", depth)},
      {"negative_lookbehind", nested("(?<!", ")", depth)},
      {"atomic", nested("(?>", ")", depth)},
      {"absent", nested("(?~", ")", depth)},
      {"options", nested("(?i:", ")", depth)},
      {"repeated_groups", nested("(", ")*", depth)},
      {"classes", nested("[", "]", depth)},
  };
}

TEST(Limits, DeepPatternsCompileOffTheServerStack) {
  // Each must compile or meet the parse depth limit, not the time limit, on any machine.
  TimeLimitsForTest limits(kRoomyTimeLimits);
  const std::size_t kWithin = 480, kBeyond = 3000;
  for (const char* encoding : {"utf8", "sjis"}) {
    for (std::size_t depth : {kWithin, kBeyond}) {
      std::vector<DeepPattern> cases = deep_patterns(depth);
      cases.push_back({"call_chain", longest_call_chain()});
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + encoding + " depth " + std::to_string(depth));
        on_server_sized_stack([&] {
          MatchCall constant({column(), lit(c.pattern), lit(encoding)});
          MatchCall per_row({column(), column(), lit(encoding)});
          ASSERT_FALSE(per_row.refused());
          ::testing::internal::CaptureStderr();
          const long long row = per_row.row({"xa", c.pattern});
          const std::string log = ::testing::internal::GetCapturedStderr();
          const bool too_deep = depth == kBeyond && std::string(c.name) != "call_chain";
          if (too_deep) {
            EXPECT_TRUE(constant.refused());
            EXPECT_EQ(constant.message(), "parse depth limit over");
            EXPECT_EQ(row, -1);
            EXPECT_EQ(log, "zelvora ERROR: parse depth limit over\n");
          } else {
            // Compiled; a chain of 1,400 optional calls may then run into a work limit.
            EXPECT_FALSE(constant.refused()) << constant.message();
            EXPECT_TRUE(row != -1 || log.find("limit") != std::string::npos) << log;
          }
        });
      }
    }
  }
}

TEST(Limits, PatternLength) {
  TimeLimitsForTest limits(kRoomyTimeLimits);
  const std::string longest(kMaxPatternBytes, 'a');
  const std::string too_long = longest + "a";
  const std::string message =
      "zelvora(): pattern longer than " + std::to_string(kMaxPatternBytes) + " bytes.";

  MatchCall at_limit({column(), lit(longest), lit("utf8")});
  ASSERT_FALSE(at_limit.refused()) << at_limit.message();
  EXPECT_EQ(at_limit.row({longest}), 1);

  MatchCall refused({column(), lit(too_long), lit("utf8")});
  EXPECT_TRUE(refused.refused());
  EXPECT_EQ(refused.message(), message);

  MatchCall per_row({column(), column()});
  ASSERT_FALSE(per_row.refused());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(per_row.row({too_long, too_long}), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zelvora ERROR: " + message + "\n");
  EXPECT_EQ(per_row.row({longest, longest}), 1) << "the statement goes on";
}

// Rows never compile a constant pattern and Oniguruma's search is iterative, so a row needs
// little of the server's stack whatever the pattern: these are the searches that do the most.
TEST(Limits, RowsNeedLittleStack) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* encoding;
    std::string subject;
  };
  const std::string text = repeat("abc def ghi 0123 ", 4000);
  const std::string sjis = repeat("\x93\xFA\x96\x7B\x8C\xEA abc ", 4000);  // 日本語
  const Case cases[] = {
      {"literal_scan", "ghi 01", "utf8", text},
      {"literal_scan_sjis", "\x96\x7B\x8C\xEA", "sjis", sjis},
      {"validity_only", "zzz", "sjis", sjis + "\x82"},
      {"backtracking", "(a|b|c|\\s|\\w)*$", "utf8", text},
      {"subroutine_calls", "(?<p>\\((?:[^()]|\\g<p>)*\\))|x$", "utf8",
       repeat("(", 3000) + repeat(")", 3000)},
      {"absent", "(?~abc)z", "utf8", text},
      {"callouts", "(?:a(*COUNT[n]{X})|.)*(*MAX{10000000})z", "utf8", text},
      {"lookbehind_sjis", "(?<=\\p{Katakana}|\x96\x7B)x", "sjis", sjis},
      {"backreference", "(\\w+) \\1\\1", "utf8", text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MatchCall call({column(), lit(c.pattern), lit(c.encoding)});
    ASSERT_FALSE(call.refused()) << call.message();
    ::testing::internal::CaptureStderr();
    const std::size_t used = on_server_sized_stack([&] { call.row({c.subject}); });
    ::testing::internal::GetCapturedStderr();
    EXPECT_LT(used, 32u * 1024) << "bytes of stack used by one row";
  }
}


// The limit these tests set: short, so that they are quick, and far below what each shape
// costs without it on any machine.
constexpr long kTestLimitMs = 100;

// A generous bound on a row or compile that the time limit stops, for a slow machine that is
// busy as well: without the limit, each shape below takes minutes to days.
constexpr double kBoundSeconds = 10;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Compiles that cost far more than their length are refused at the compile time limit, as a
// constant and as a column pattern, and the statement goes on.
TEST(Limits, SlowCompilesAreRefusedAtTheTimeLimit) {
  TimeLimitsForTest limits({kRoomyTimeLimits.search_ms, kTestLimitMs});
  struct Case {
    const char* name;
    std::string pattern;
    bool refused;  // false: it may compile on a fast machine, or be refused
  };
  std::string folded_classes = "(?i)";
  while (folded_classes.size() + 4 <= kMaxPatternBytes) folded_classes += "[\\w]";
  std::size_t most_links = 1;
  while (doubling_calls(most_links + 1).size() <= kMaxPatternBytes) ++most_links;
  const Case cases[] = {
      {"doubling_calls_22", doubling_calls(22), false},
      {"doubling_calls_40", doubling_calls(40), true},
      {"doubling_calls_longest", doubling_calls(most_links), true},
      {"case_folded_word_classes", folded_classes, true},
  };
  const std::string text =
      "zelvora(): pattern takes over " + std::to_string(kTestLimitMs) + " ms to compile.";
  for (const auto& c : cases) {
    on_server_sized_stack([&] {
      SCOPED_TRACE(c.name);
      auto started = std::chrono::steady_clock::now();
      MatchCall constant({column(), lit(c.pattern), lit("utf8")});
      EXPECT_LT(seconds_since(started), kBoundSeconds);
      if (c.refused || constant.refused()) {
        EXPECT_EQ(constant.message(), text);
      }
      MatchCall per_row({column(), column(), lit("utf8")});
      ::testing::internal::CaptureStderr();
      started = std::chrono::steady_clock::now();
      const long long row = per_row.row({"aa", c.pattern});
      EXPECT_LT(seconds_since(started), kBoundSeconds);
      const std::string log = ::testing::internal::GetCapturedStderr();
      if (c.refused || row == -1) {
        EXPECT_EQ(row, -1);
        EXPECT_EQ(log, "zelvora ERROR: " + text + "\n");
      }
      EXPECT_EQ(per_row.row({"abc", "b"}), 1) << "the statement goes on";
    });
  }
}

// A thread kept off its processor before the work clock first reads its CPU time (preempted on
// a busy server, a virtual machine paused) has done no work meanwhile: a wait of more than the
// whole limit is not taken for work, and the limit still holds for the work that follows it.
TEST(Limits, AWaitIsNotTakenForWork) {
  const auto cpu_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
  };
  constexpr long kLimitMs = 300;
  start_clock(kLimitMs, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kLimitMs));
  EXPECT_EQ(zelvora_onig_work(1u << 20), 0) << "the wait was taken for work";
  // Work until the limit ends it, or until ten times the limit in CPU time shows it does not.
  const double worked_from = cpu_ms();
  int up = 0;
  volatile unsigned sink = 0;
  while (up == 0 && cpu_ms() - worked_from < 10.0 * kLimitMs) {
    for (unsigned i = 0; i < 100000; ++i) sink = sink + i;
    up = zelvora_onig_work(1u << 20);
  }
  const double worked = cpu_ms() - worked_from;
  EXPECT_TRUE(stop_clock());
  EXPECT_EQ(up, 1) << "the limit no longer held";
  // Early by no more than the coarse clock's ticks and the gap still taken for work.
  EXPECT_GE(worked, kLimitMs - 50);
}

// Shapes whose search costs time without costing retries: each ran for seconds to hours within
// the retry limits, and now fails the row with the time limit's text, whether the time goes in
// backtracking, in a `.*` that looks ahead for a line end, or in a walk back to a character's
// head (Shift_JIS over a run of lead-range bytes, EUC-JP and Big5 alike).
TEST(Limits, SlowSearchesFailTheRowInsteadOfHoldingTheThread) {
  TimeLimitsForTest limits({kTestLimitMs, kRoomyTimeLimits.compile_ms});
  struct Case {
    const char* name;
    std::string pattern;
    const char* encoding;
    std::string subject;
  };
  // 8 MB: the shortest walk below, the look-behinds, still takes 3 s without a limit on a fast
  // machine, 30 times the limit.
  const std::size_t kRun = 8 << 20;
  const std::string lead_run(kRun, '\x88');
  const Case cases[] = {
      // The second `.*` looks ahead for a line end without leaving a retry behind.
      {"star_star_linebreak", ".*.*\\R", "utf8", std::string(3000, 'a')},
      {"star_then_missing_literal", "a.*X", "utf8", std::string(kRun, 'a')},
      {"star_then_missing_literal_sjis", "a.*X", "sjis", std::string(kRun, 'a')},
      {"absent_operator", "(?~ .*)\\Z", "utf8", repeat(" x", 3000)},
      // Every \B, \b, look-behind or line end steps back over the run before it.
      {"sjis_lookbehind", "(?<=7t{,2}+)", "sjis", std::string(12000, '\x88')},
      {"sjis_possessive_run", "\\D{2,2}+[^;]++\x83\x7DY", "sjis",
       repeat("\x88\x88", 3000) + "\x83\x7DY"},
      {"sjis_not_word_boundaries", repeat("\\B", 8000) + "X", "sjis", lead_run + "X"},
      {"sjis_word_boundaries", repeat("(?:\\b|\\B)", 1500) + "X", "sjis", lead_run + "X"},
      {"sjis_lookbehinds", repeat("(?<=[^X])", 1500) + "X", "sjis", lead_run + "X"},
      {"sjis_line_ends", repeat("(?:$|\\B)", 1500) + "X", "sjis", lead_run + "X"},
      {"eucjp_not_word_boundaries", repeat("\\B", 8000) + "X", "ujis",
       std::string(kRun, '\xA1') + "X"},
      {"big5_not_word_boundaries", repeat("\\B", 8000) + "X", "big5",
       std::string(kRun, '\xA4') + "X"},
  };
  const std::string text =
      "zelvora ERROR: time-limit-in-search over (" + std::to_string(kTestLimitMs) + " ms)\n";
  for (const auto& c : cases) {
    on_server_sized_stack([&] {
      SCOPED_TRACE(c.name);
      MatchCall call({column(), lit(c.pattern), lit(c.encoding)});
      ASSERT_FALSE(call.refused()) << call.message();
      ::testing::internal::CaptureStderr();
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(call.row({c.subject}), -1);
      EXPECT_LT(seconds_since(started), kBoundSeconds);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), text);
      EXPECT_TRUE(call.error());
    });
  }
}

// With backtracking as well, a row may meet a retry or stack limit first; whichever it meets,
// it fails within its bound. Over a run of lead-range bytes: `[^X]?` x300, `\B` x200, `X\d`
// took 37 s over 1 MB, and would take hours over 16 MB.
TEST(Limits, SlowSearchesWithBacktrackingFailWithinTheirBound) {
  TimeLimitsForTest limits({kTestLimitMs, kRoomyTimeLimits.compile_ms});
  const std::string pattern = repeat("[^X]?", 300) + repeat("\\B", 200) + "X\\d";
  const std::string subject = std::string(1 << 20, '\x88') + "X" + std::string(100, 'Y');
  on_server_sized_stack([&] {
    MatchCall call({column(), lit(pattern), lit("sjis")});
    ASSERT_FALSE(call.refused()) << call.message();
    ::testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call.row({subject}), -1);
    EXPECT_LT(seconds_since(started), kBoundSeconds);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.find("limit") != std::string::npos) << log;
  });
}

TEST(Limits, TextsCannotForgeLogLines) {
  struct Case {
    const char* name;
    std::string pattern;
    const char* encoding;
    std::string text;
  };
  const Case cases[] = {
      {"newline", "\\k<\n[ERROR] mysqld got signal 11>", "utf8",
       "invalid char in group name <\\x0A[ERROR] mysqld got signal ...>"},
      {"carriage_return_escape_delete", "\\k<\r\x1B[2J\x7F>", "utf8",
       "invalid char in group name <\\x0D\\x1B[2J\\x7F>"},
      {"utf8_kept", "\\k<\xE6\x9D\xB1>", "utf8", "undefined name <\xE6\x9D\xB1> reference"},
      {"utf8_next_line_escaped", "\\k<\xC2\x85>", "utf8", "invalid char in group name <\\xC2\\x85>"},
      {"utf8_line_separator_escaped", "\\k<\xE2\x80\xA8>", "utf8",
       "invalid char in group name <\\xE2\\x80\\xA8>"},
      {"sjis_escaped", "\\k<\x93\x8C>", "sjis", "undefined name <\\x93\\x8C> reference"},
      // Bidirectional controls would show the line reordered; their neighbours stay.
      {"utf8_right_to_left_override", "\\k<a\xE2\x80\xAE" "evil>", "utf8",
       "invalid char in group name <a\\xE2\\x80\\xAEevil>"},
      {"utf8_embeddings_and_marks",
       "\\k<\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD>", "utf8",
       "invalid char in group name <\\xD8\\x9C\\xE2\\x80\\x8E\\xE2\\x80\\x8F\\xE2\\x80\\xAA\\xE2\\x80\\xAB"
       "\\xE2\\x80\\xAC\\xE2\\x80\\xAD>"},
      {"utf8_isolates", "\\k<\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9>", "utf8",
       "invalid char in group name <\\xE2\\x81\\xA6\\xE2\\x81\\xA7\\xE2\\x81\\xA8\\xE2\\x81\\xA9>"},
      {"utf8_beside_bidi_kept", "\\k<\xD8\x9B\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA>", "utf8",
       "invalid char in group name <\xD8\x9B\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA>"},
      {"gb18030_override_escaped", "\\k<a\x81\x36\xA7\x31>", "gb18030",
       "undefined name <a\\x816\\xA71> reference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MatchCall constant({column(), lit(c.pattern), lit(c.encoding)});
    EXPECT_TRUE(constant.refused());
    EXPECT_EQ(constant.message(), c.text);
    MatchCall per_row({column(), column(), lit(c.encoding)});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(per_row.row({"x", c.pattern}), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zelvora ERROR: " + c.text + "\n");
  }
}

}  // namespace
}  // namespace zelvora_impl::testing
