#include <gtest/gtest.h>
#include "onig.h"

#include <malloc.h>

#include <string>
#include <vector>

#include "pattern_cache.h"
#include "udf_harness.h"

namespace zelvora_impl::testing {
namespace {

const CompiledPattern* find(PatternCache& cache, const std::string& pattern,
                            OnigEncoding encoding = &OnigEncodingUTF8) {
  ErrorText message;
  return cache.find(pattern, encoding, message);
}

int matches(const CompiledPattern& compiled, const std::string& subject) {
  const auto* begin = reinterpret_cast<const OnigUChar*>(subject.data());
  return bounded_search(compiled.regex.get(), begin, begin, begin + subject.size(),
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
  EXPECT_EQ(cache.charged_bytes(), PatternCache::estimated_bytes("timeout", &OnigEncodingUTF8) +
                                       PatternCache::estimated_bytes("^ERROR", &OnigEncodingUTF8));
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

std::string word(std::size_t i) { return "w" + std::to_string(i) + "x"; }

TEST(PatternCache, EvictsToStayWithinItsEntries) {
  PatternCache cache;
  const std::size_t n = PatternCache::kMaxEntries + 100;
  auto check_all = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      const CompiledPattern* compiled = find(cache, word(i));
      ASSERT_NE(compiled, nullptr);
      ASSERT_EQ(matches(*compiled, "a" + word(i)), 1);
      ASSERT_EQ(matches(*compiled, "w" + std::to_string(i)), 0);
      ASSERT_LE(cache.size(), PatternCache::kMaxEntries);
    }
  };
  check_all();
  EXPECT_EQ(cache.size(), PatternCache::kMaxEntries);
  EXPECT_EQ(cache.compiles(), n);
  // Seen a second time, the last hundred are let in, and room is made for them.
  check_all();
  EXPECT_EQ(cache.size(), PatternCache::kMaxEntries);
  EXPECT_GE(cache.compiles(), n + 99);
  // The ones evicted for them come back; most were never evicted.
  const unsigned long before = cache.compiles();
  check_all();
  EXPECT_GT(cache.compiles(), before);
  EXPECT_LT(cache.compiles(), before + n / 4);
}

TEST(PatternCache, OneOffPatternsLeaveTheKeptOnesAlone) {
  PatternCache cache;
  for (std::size_t i = 0; i < PatternCache::kMaxEntries; ++i) ASSERT_NE(find(cache, word(i)), nullptr);
  for (std::size_t i = 0; i < 5000; ++i) {
    const std::string once = "once" + std::to_string(i);
    const CompiledPattern* compiled = find(cache, once);
    ASSERT_NE(compiled, nullptr);
    ASSERT_EQ(matches(*compiled, once), 1);
    ASSERT_EQ(find(cache, once), compiled) << "held while rows repeat it";
  }
  // A one-off whose sighting bit another one set is let in, and evicts one kept pattern.
  const unsigned long before = cache.compiles();
  for (std::size_t i = 0; i < PatternCache::kMaxEntries; ++i) ASSERT_NE(find(cache, word(i)), nullptr);
  EXPECT_LT(cache.compiles() - before, 5000u / 20);
}

TEST(PatternCache, EvictsToStayWithinItsMemory) {
  // Case-insensitive bracket classes in UTF-8 are estimated at 32 KB each: twenty of them make a
  // pattern of about 650 KB, so some two hundred of them fill the cache.
  PatternCache cache;
  auto pattern = [](int i) {
    std::string p = "(?i)" + std::to_string(i);
    for (int j = 0; j < 20; ++j) p += "[a" + std::to_string(j % 10) + "]";
    return p;
  };
  ASSERT_LT(PatternCache::estimated_bytes(pattern(0), &OnigEncodingUTF8), PatternCache::kMaxEntryBytes);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 250; ++i) {
      ASSERT_NE(find(cache, pattern(i)), nullptr);
      ASSERT_LE(cache.charged_bytes(), PatternCache::kMaxBytes);
    }
  }
  EXPECT_LT(cache.size(), 250u);
  EXPECT_GT(cache.size(), 150u);
  EXPECT_GT(cache.compiles(), 250u) << "some were evicted and compiled again";
}

TEST(PatternCache, OversizedPatternIsHeldAloneWhileRowsRepeatIt) {
  std::string big = "(?i)";
  for (int j = 0; j < 40; ++j) big += "[ab]";
  ASSERT_GT(PatternCache::estimated_bytes(big, &OnigEncodingUTF8), PatternCache::kMaxEntryBytes);
  PatternCache cache;
  find(cache, "small");
  const CompiledPattern* held = find(cache, big);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(find(cache, big), held);
  EXPECT_EQ(cache.compiles(), 2u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.charged_bytes(), PatternCache::estimated_bytes("small", &OnigEncodingUTF8));
  find(cache, "small");
  find(cache, big);
  EXPECT_EQ(cache.compiles(), 2u) << "a kept pattern in between does not drop the oversized one";
}

// A sanitizer's allocator keeps its own books, which mallinfo2() does not see.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapIsGlibcs = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kHeapIsGlibcs = false;
#else
constexpr bool kHeapIsGlibcs = true;
#endif
#else
constexpr bool kHeapIsGlibcs = true;
#endif

TEST(PatternCache, EstimateIsAtLeastWhatTheHeapHolds) {
  if (!kHeapIsGlibcs) GTEST_SKIP() << "the heap is not glibc's";
  // Ordinary patterns and some of Oniguruma's costliest short ones, by the heap that compiled
  // copies take in this single-threaded process.
  struct Case {
    const char* pattern;
    OnigEncoding encoding;
  };
  const Case cases[] = {
      {"timeout", &OnigEncodingUTF8},
      {"refused|denied|expired|corrupt", &OnigEncodingUTF8},
      {"[0-9]{2,4}-[0-9]{2,4}-[0-9]{4}", &OnigEncodingUTF8},
      {"\\p{Katakana}+", &OnigEncodingUTF8},
      {"\\p{L}", &OnigEncodingUTF8},
      {"[\\w]", &OnigEncodingUTF8},
      {"[^\\w]", &OnigEncodingUTF8},
      {"[\\p{L}\\p{N}]", &OnigEncodingUTF8},
      {"[[:alpha:]]", &OnigEncodingUTF8},
      {"(?i:[\\w\\W])", &OnigEncodingUTF8},
      {"(?i)[\\p{L}]", &OnigEncodingUTF8},
      {"(?i)[[:alpha:]]", &OnigEncodingUTF8},
      {"(?i)\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F", &OnigEncodingUTF8},  // ßßßß
      {"(?i)ssss", &OnigEncodingUTF8},
      {"(?i)timeout|error", &OnigEncodingUTF8},
      // Repeated, up to the size that is still kept beside others.
      {"(?i:[\\w\\W])(?i:[\\w\\W])(?i:[\\w\\W])(?i:[\\w\\W])", &OnigEncodingUTF8},
      {"(?i:[\\p{L}\\p{N}])(?i:[\\p{L}\\p{N}])(?i:[\\p{L}\\p{N}])(?i:[\\p{L}\\p{N}])(?i:[\\p{L}\\p{N}])",
       &OnigEncodingUTF8},
      {"\\X\\R", &OnigEncodingUTF8},
      {"a{100}", &OnigEncodingSJIS},
      {"[0-9]{2,4}-[0-9]{2,4}-[0-9]{4}", &OnigEncodingSJIS},
      {"(?i:[\\w\\W])", &OnigEncodingSJIS},
      {"\\p{Katakana}{7}", &OnigEncodingEUC_JP},
  };
  ErrorText message;
  std::vector<Case> all(std::begin(cases), std::end(cases));
  std::string eszetts = "(?i)", folded_classes;
  for (int i = 0; i < 64; ++i) eszetts += "\xC3\x9F";
  for (int i = 0; i < 30; ++i) folded_classes += "(?i:[\\w\\W])";
  ASSERT_LT(PatternCache::estimated_bytes(folded_classes, &OnigEncodingUTF8), PatternCache::kMaxEntryBytes * 2);
  all.push_back({eszetts.c_str(), &OnigEncodingUTF8});
  all.push_back({folded_classes.c_str(), &OnigEncodingUTF8});
  for (const auto& c : all) {
    SCOPED_TRACE(c.pattern);
    // Many copies at once: glibc keeps a few freed chunks of each size aside (its thread cache)
    // and counts them as in use, which blurs a single pattern but not two hundred.
    constexpr std::size_t kCopies = 200;
    std::vector<CompiledPattern> copies(kCopies);
    const std::size_t before = mallinfo2().uordblks;
    for (auto& copy : copies) ASSERT_TRUE(compile_pattern(c.pattern, c.encoding, copy, message));
    const std::size_t after = mallinfo2().uordblks;
    const std::size_t held = after > before ? (after - before) / kCopies + sizeof(CompiledPattern) : 0;
    EXPECT_GT(held, 0u) << "the measurement sees the pattern";
    EXPECT_LE(held, PatternCache::estimated_bytes(c.pattern, c.encoding));
  }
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
