#include <gtest/gtest.h>
#include "onig.h"

#include <algorithm>
#include <string>
#include <vector>

#include "pattern_cache.h"
#include "pattern_memory.h"
#include "udf_harness.h"

namespace zelvora_impl::testing {
namespace {

const CompiledPattern* find(PatternCache& cache, const std::string& pattern,
                            OnigEncoding encoding = &OnigEncodingUTF8) {
  ErrorText message;
  return cache.find(pattern, encoding, message);
}

// A valid subject's answer: the literals', where they decide, else the search's.
int matches(const CompiledPattern& compiled, const std::string& subject) {
  const auto* begin = reinterpret_cast<const OnigUChar*>(subject.data());
  if (compiled.regex == nullptr) {
    const Scan verdict = compiled.literals.check_and_scan(begin, begin + subject.size()).verdict;
    EXPECT_NE(verdict, Scan::kSearch);
    return verdict == Scan::kMatch;
  }
  return bounded_search(compiled.regex, begin, begin, begin + subject.size(),
                        ONIG_OPTION_CHECK_VALIDITY_OF_STRING) >= 0;
}

TEST(PatternCache, HitsCompileNothing) {
  PatternCache cache;
  const CompiledPattern* a = find(cache, "timeout");
  const CompiledPattern* b = find(cache, "^ERROR");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(find(cache, "timeout"), a);
    EXPECT_EQ(find(cache, "^ERROR"), b);
  }
  EXPECT_EQ(cache.compiles(), 2u);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.charged_bytes(), cache.charge_of(a) + cache.charge_of(b));
}

TEST(PatternCache, PatternsTheLiteralsDecideHoldNoProgram) {
  // A rule table's words: an entry each of some hundreds of bytes, where a compiled program
  // holds 1 KB or more besides.
  PatternCache cache;
  std::size_t word = 0;
  for (const char* decided : {"timeout", "^ERROR", "refused|denied|expired", "(?i)error", "東京都"}) {
    SCOPED_TRACE(decided);
    const CompiledPattern* found = find(cache, decided);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->regex, nullptr);
    EXPECT_LT(cache.charge_of(found), 1024u);
    if (word == 0) word = cache.charge_of(found);
  }
  const CompiledPattern* searched = find(cache, "timeout [0-9]{3}");
  ASSERT_NE(searched, nullptr);
  ASSERT_NE(searched->regex, nullptr);
  EXPECT_GT(cache.charge_of(searched), word + 1000);
  EXPECT_EQ(matches(*searched, "a timeout 123"), 1);
  EXPECT_EQ(matches(*searched, "a timeout 12"), 0);
}

TEST(PatternCache, EncodingIsPartOfTheKey) {
  // The same bytes are one character in UTF-8 and two in Shift_JIS.
  PatternCache cache;
  for (int i = 0; i < 3; ++i) {
    const CompiledPattern* utf8 = find(cache, "^.$", &OnigEncodingUTF8);
    const CompiledPattern* sjis = find(cache, "^.$", &OnigEncodingSJIS);
    ASSERT_NE(utf8, nullptr);
    ASSERT_NE(sjis, nullptr);
    EXPECT_EQ(matches(*utf8, "\xC3\xA9"), 1);
    EXPECT_EQ(matches(*sjis, "\xC3\xA9"), 0);
  }
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.compiles(), 2u);
}

TEST(PatternCache, PatternThatFailsIsNotKept) {
  PatternCache cache;
  const CompiledPattern* good = find(cache, "b");
  ErrorText message;
  EXPECT_EQ(cache.find("(b", &OnigEncodingUTF8, message), nullptr);
  EXPECT_STREQ(message, "end pattern with unmatched parenthesis");
  EXPECT_EQ(cache.find("(b", &OnigEncodingUTF8, message), nullptr) << "tried again, not remembered";
  EXPECT_EQ(cache.compiles(), 3u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(find(cache, "b"), good);
  EXPECT_EQ(cache.compiles(), 3u);
}

// Other bounds for one test.
struct MemoryBounds {
  MemoryBounds(std::size_t statement, std::size_t process) { set_bounds_for_testing(statement, process); }
  ~MemoryBounds() { set_bounds_for_testing(0, 0); }
};

// A cache that shares a statement's bound, as a call's does.
struct Statement {
  struct Member {
    MemoryGroup* group = join_statement();
    ~Member() { leave_statement(group); }
  } member;  // left after the cache has freed its patterns
  PatternCache cache{member.group};
};

std::string word(std::size_t i) { return "w" + std::to_string(i) + "x"; }

// A statement bound under which the cache's share holds some thousands of short patterns.
constexpr std::size_t kSmallBound = std::size_t{8} << 20;

// Finds new words until one is not kept: how many the cache holds once full, by bytes.
std::size_t fill(PatternCache& cache) {
  for (std::size_t i = 0;; ++i) {
    EXPECT_NE(find(cache, word(i)), nullptr);
    if (cache.size() <= i) return cache.size();
  }
}

TEST(PatternCache, EvictsToStayWithinItsBytes) {
  MemoryBounds bounds(kSmallBound, 0);
  PatternCache cache;
  const std::size_t kept = fill(cache);
  ASSERT_GT(kept, 1000u);
  const std::size_t n = kept + 100;
  auto check_all = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      const CompiledPattern* compiled = find(cache, word(i));
      ASSERT_NE(compiled, nullptr);
      ASSERT_EQ(matches(*compiled, "a" + word(i)), 1);
      ASSERT_EQ(matches(*compiled, "w" + std::to_string(i)), 0);
      ASSERT_LE(cache.charged_bytes(), cache.byte_limit());
    }
  };
  check_all();
  EXPECT_EQ(cache.size(), kept);
  EXPECT_EQ(cache.compiles(), n);
  // Seen a second time, the last hundred are let in, and room is made for them.
  check_all();
  EXPECT_NEAR(static_cast<double>(cache.size()), static_cast<double>(kept), 2);
  EXPECT_GE(cache.compiles(), n + 99);
  // The ones evicted for them come back; most were never evicted.
  const unsigned long before = cache.compiles();
  check_all();
  EXPECT_GT(cache.compiles(), before);
  EXPECT_LT(cache.compiles(), before + n / 4);
}

TEST(PatternCache, ARoundOfMoreRulesThanFitKeepsWhatFits) {
  // A join buffer of a quarter more rules than the cache holds, brought round in the same order
  // for every text: a round should compile little more than the quarter that does not fit (with
  // every rule missed let in, 1.6 times that).
  MemoryBounds bounds(kSmallBound, 0);
  PatternCache cache;
  const std::size_t kept = fill(cache);
  const std::size_t n = kept + kept / 4;
  unsigned long last_round = 0;
  for (int round = 0; round < 8; ++round) {
    const unsigned long before = cache.compiles();
    for (std::size_t i = 0; i < n; ++i) ASSERT_NE(find(cache, word(i)), nullptr);
    last_round = cache.compiles() - before;
  }
  EXPECT_LT(last_round, (n - kept) * 5 / 4) << "of " << n << " rules, " << kept << " kept";
}

TEST(PatternCache, RulesInAnyOrderFindTheirOwn) {
  // Each entry guesses the pattern after it from the last round: rounds in order, reversed and
  // shuffled, with evictions under a small bound, must each find their own pattern.
  MemoryBounds bounds(kSmallBound, 0);
  PatternCache cache;
  const std::size_t kept = fill(cache);
  std::vector<std::size_t> order(kept + kept / 2);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  unsigned long long random = 7;
  for (int round = 0; round < 6; ++round) {
    if (round == 2) std::reverse(order.begin(), order.end());
    if (round >= 4) {
      for (std::size_t i = order.size() - 1; i > 0; --i) {
        random = random * 6364136223846793005u + 1442695040888963407u;
        std::swap(order[i], order[(random >> 33) % (i + 1)]);
      }
    }
    for (std::size_t i : order) {
      const CompiledPattern* compiled = find(cache, word(i));
      ASSERT_NE(compiled, nullptr);
      ASSERT_EQ(matches(*compiled, "a" + word(i)), 1) << "round " << round << ", word " << i;
      ASSERT_EQ(matches(*compiled, word(i + 1)), 0) << "round " << round << ", word " << i;
    }
  }
}

TEST(PatternCache, HoldsMorePatternsThanAnyCountWouldAllow) {
  // The default bound's share holds a rule table of 20,000 short rules whole.
  PatternCache cache;
  for (std::size_t i = 0; i < 20000; ++i) ASSERT_NE(find(cache, word(i)), nullptr);
  EXPECT_EQ(cache.size(), 20000u);
  const unsigned long before = cache.compiles();
  for (std::size_t i = 0; i < 20000; ++i) ASSERT_NE(find(cache, word(i)), nullptr);
  EXPECT_EQ(cache.compiles(), before);
}

TEST(PatternCache, OneOffPatternsLeaveTheKeptOnesAlone) {
  MemoryBounds bounds(kSmallBound, 0);
  PatternCache cache;
  const std::size_t kept = fill(cache);
  for (std::size_t i = 0; i < 5000; ++i) {
    const std::string once = "once" + std::to_string(i);
    const CompiledPattern* compiled = find(cache, once);
    ASSERT_NE(compiled, nullptr);
    ASSERT_EQ(matches(*compiled, once), 1);
    ASSERT_EQ(find(cache, once), compiled) << "held while rows repeat it";
  }
  // A one-off whose sighting bit another one set is let in, and evicts one kept pattern.
  const unsigned long before = cache.compiles();
  for (std::size_t i = 0; i < kept; ++i) ASSERT_NE(find(cache, word(i)), nullptr);
  EXPECT_LT(cache.compiles() - before, 5000u / 20);
}

// Case-insensitive `[\w]` keeps about 29 KB of blocks in UTF-8, so `n` of them make a pattern of
// some n * 30 KB (more for a few, whose blocks pin whole pages: four hold 186 KB).
std::string folded_words(int n, const std::string& tag = "") {
  std::string p = "(?i)" + tag;
  for (int j = 0; j < n; ++j) p += "[\\w]";
  return p;
}

TEST(PatternCache, EvictsToStayWithinItsMemory) {
  // Within a 4 MB statement the cache may keep 3 MB: some sixteen patterns of 190 KB.
  MemoryBounds bounds(4 << 20, 0);
  PatternCache cache;
  ASSERT_EQ(cache.byte_limit(), std::size_t{3} << 20);
  std::size_t each = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) {
      const CompiledPattern* found = find(cache, folded_words(4, std::to_string(i)));
      ASSERT_NE(found, nullptr);
      each = cache.charge_of(found);
      ASSERT_LE(cache.charged_bytes(), cache.byte_limit());
    }
  }
  const std::size_t fit = cache.byte_limit() / each;
  ASSERT_LT(fit, 40u);
  EXPECT_LE(cache.size(), fit);
  EXPECT_GT(cache.size(), fit / 2) << "evicts only what it must";
  EXPECT_GT(cache.compiles(), 40u) << "some were evicted and compiled again";
}

TEST(PatternCache, OversizedPatternIsHeldAloneWhileRowsRepeatIt) {
  const std::string big = folded_words(40);
  PatternCache cache;
  find(cache, "small");
  const std::size_t small_charge = cache.charged_bytes();
  const CompiledPattern* held = find(cache, big);
  ASSERT_NE(held, nullptr);
  ASSERT_GT(cache.charge_of(held), PatternCache::kMaxEntryBytes);
  EXPECT_EQ(find(cache, big), held);
  EXPECT_EQ(cache.compiles(), 2u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.charged_bytes(), small_charge);
  find(cache, "small");
  find(cache, big);
  EXPECT_EQ(cache.compiles(), 2u) << "a kept pattern in between does not drop the oversized one";
}

TEST(PatternCache, RefusedCompileIsTriedAgainAfterLettingGo) {
  // Forty case-insensitive `[\w]` hold 1.2 MB and take some four times that at the peak of
  // their compile: within a statement bound just above the peak, the second compile does not fit
  // beside the first pattern. It gets the room the cache held, and the row answers.
  std::size_t peak = 0;
  {
    PatternCache sizing;
    ASSERT_NE(find(sizing, folded_words(40, "a")), nullptr);
    peak = last_compile_peak();
  }
  MemoryBounds bounds(peak + peak / 8, 0);
  Statement statement;
  PatternCache& cache = statement.cache;
  ASSERT_NE(find(cache, "kept"), nullptr);
  ASSERT_NE(find(cache, folded_words(40, "a")), nullptr);
  const CompiledPattern* second = find(cache, folded_words(40, "b"));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(matches(*second, "b" + std::string(40, 'x')), 1);
  EXPECT_EQ(cache.compiles(), 4u) << "the second big one was compiled twice";
  EXPECT_EQ(cache.size(), 0u);
  ASSERT_NE(find(cache, "kept"), nullptr);
  EXPECT_EQ(cache.compiles(), 5u);
}

TEST(PatternCache, RowEncodingNamesThatChange) {
  // One character in UTF-8, two in Shift_JIS; each row's name must select its own encoding even
  // when the last one is remembered.
  MatchCall call({column(), lit("^.$"), column()});
  struct Row {
    Value name;
    long long expected;
  };
  const Row rows[] = {{"utf8", 1},  {"utf8", 1},     {"sjis", 0},     {"UTF8", 1},
                      {"utf8mb4", 1}, {"", 0},        {std::nullopt, 0}, {"utf8", 1},
                      {std::string(40, 'u'), 0},     {"utf8", 1},     {"utf", 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name ? *r.name : "NULL");
    EXPECT_EQ(call.row({"\xC3\xA9", "^.$", r.name}), r.expected);
  }
  // A constant pattern that compiles in one encoding and not in the other: the failure is not
  // remembered as the last pattern found.
  MatchCall han({column(), lit("\\p{Han}"), column()});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(han.row({"\xE6\xBC\xA2", "\\p{Han}", "utf8"}), 1);  // 漢
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(han.row({"a", "\\p{Han}", "sjis"}), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "zelvora ERROR: invalid character property name {Han}\n");
  }
}

}  // namespace
}  // namespace zelvora_impl::testing
