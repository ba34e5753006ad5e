#include <gtest/gtest.h>
#include "onig.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "arena.h"
#include "mappings.h"
#include "pattern.h"
#include "pattern_memory.h"
#include "server_stack.h"
#include "udf_harness.h"

namespace zelvora_impl::testing {
namespace {

struct MemoryBounds {
  MemoryBounds(std::size_t statement, std::size_t process) { set_bounds_for_testing(statement, process); }
  ~MemoryBounds() { set_bounds_for_testing(0, 0); }
};

// Case-insensitive `[\w]` holds about 30 KB in UTF-8: forty of them hold 1.2 MB, and their
// compile takes some four times that at its peak (what it frees by the end included).
std::string folded_words(int n, const std::string& tag = "") {
  std::string p = "(?i)" + tag;
  for (int j = 0; j < n; ++j) p += "[\\w]";
  return p;
}

const std::string kBig = folded_words(40);

std::size_t charge_of(const Regex& regex) { return regex.get_deleter().charge.bytes; }

struct Cost {
  std::size_t kept;
  std::size_t peak;
};

Cost cost_of(const std::string& pattern) {
  Regex regex;
  ErrorText message;
  EXPECT_EQ(compile(pattern, &OnigEncodingUTF8, regex, message), ONIG_NORMAL);
  return {charge_of(regex), last_compile_peak()};
}

// A bound, in MB, within which kBig compiles alone (at or above its peak) but not beside a copy
// of itself (below its peak and what it keeps).
std::size_t bound_for_one_big() {
  const Cost big = cost_of(kBig);
  EXPECT_GT(big.kept, std::size_t{1} << 20);
  return (big.peak + (std::size_t{1} << 20) - 1) >> 20;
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

// What anonymous writable mappings hold in memory, as the kernel counts it: where a compile's
// mapped blocks and chunks go. glibc's main heap is left out, as mallinfo2() counts it: Linux
// names it [heap], but qemu-user shows the guest's as a mapping without a name (which had made
// the heap seem to grow by twice what patterns held there).
std::size_t anonymous_resident() {
  const auto heap_end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  std::size_t total = 0;
  bool anonymous = false;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first, second;
    fields >> first >> second;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string offset, device, inode, path;
      fields >> offset >> device >> inode >> path;
      const std::size_t dash = first.find('-');
      const std::uintptr_t start = std::stoull(first.substr(0, dash), nullptr, 16);
      const std::uintptr_t end = std::stoull(first.substr(dash + 1), nullptr, 16);
      const bool heap = start < heap_end && heap_end <= end;
      anonymous = second == "rw-p" && path.empty() && !heap;
    } else if (first == "Rss:" && anonymous) {
      total += std::stoull(second) * 1024;
    }
  }
  return total;
}

// What this single-threaded process holds: blocks in glibc's arena and those it mapped, and what
// the library mapped for compiles.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + anonymous_resident();
}

TEST(PatternMemory, ChargeIsWhatThePatternHolds) {
  if (!kHeapIsGlibcs) GTEST_SKIP() << "the heap is not glibc's";
  // Ordinary patterns and some of Oniguruma's costliest short ones, among them those that an
  // estimate from the text got wrong by three times, by the memory that compiled copies hold in
  // this single-threaded process.
  struct Case {
    std::string pattern;
    OnigEncoding encoding;
  };
  std::vector<Case> cases = {
      {"timeout", &OnigEncodingUTF8},
      {"refused|denied|expired|corrupt", &OnigEncodingUTF8},
      {"\\p{Katakana}+", &OnigEncodingUTF8},
      {"[\\w]", &OnigEncodingUTF8},
      {"(?mi)[\\w]", &OnigEncodingUTF8},
      {"(?i)[\\d\\s]", &OnigEncodingUTF8},
      {"(?i)\\D\\S", &OnigEncodingUTF8},
      {"(?i:[\\w\\W])", &OnigEncodingUTF8},
      {"(?i)[\\p{L}]", &OnigEncodingUTF8},
      {"(?i)\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F", &OnigEncodingUTF8},  // ßßßß
      {"\\X\\R", &OnigEncodingUTF8},
      {"a{100}", &OnigEncodingSJIS},
      {"(?i:[\\w\\W])", &OnigEncodingSJIS},
      {"\\p{Katakana}{7}", &OnigEncodingEUC_JP},
      {"(?mi)" + folded_words(118).substr(4) + "#1", &OnigEncodingUTF8},  // 3.4 MB
  };
  ErrorText message;
  {
    Regex first;  // the first compile maps the library's compile stack
    ASSERT_EQ(compile("a", &OnigEncodingUTF8, first, message), ONIG_NORMAL);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 40));
    // Many copies at once: glibc keeps a few freed chunks of each size aside (its thread cache)
    // and counts them as in use, which blurs a single pattern but not many.
    const std::size_t copies = c.pattern.size() > 100 ? 8 : 200;
    std::vector<Regex> regexes(copies);
    drain_pool_for_testing();  // freed chunks of the last case, mapped but no pattern's
    const std::size_t before = heap_in_use();
    for (auto& regex : regexes) ASSERT_EQ(compile(c.pattern, c.encoding, regex, message), ONIG_NORMAL);
    drain_pool_for_testing();  // the parse trees' chunks, kept for the next compile
    const double held = static_cast<double>(heap_in_use() - before) / copies;
    const double charge = static_cast<double>(charge_of(regexes[0]));
    EXPECT_GT(charge, 0.0);
    // Never less than what is resident; more by at most a page or so, which a mapped block holds
    // and has not written yet.
    EXPECT_GE(charge + 64, held) << "charged " << charge << ", the process holds " << held;
    EXPECT_LE(charge, 1.05 * held + 4096 + 64) << "charged " << charge << ", the process holds " << held;
    for (const auto& regex : regexes) EXPECT_EQ(charge_of(regex), charge_of(regexes[0]));
  }
}

TEST(PatternMemory, FreedPatternsGiveTheirMemoryBack) {
  if (!kHeapIsGlibcs) GTEST_SKIP() << "the heap is not glibc's";
  // Large patterns compiled on one thread between short ones that stay, and freed on another, as
  // a statement's cache lets go of some patterns and keeps others: what the large ones held goes
  // back to the system. (On glibc's heap it stayed, in the compiling thread's arena and below the
  // blocks still in use there.)
  const std::string big = "(?mi)" + folded_words(118).substr(4);
  ErrorText message;
  on_server_sized_stack([&] {
    Regex warm;  // the private stack and what else a first compile on a thread maps
    ASSERT_EQ(compile(big + "#w", &OnigEncodingUTF8, warm, message), ONIG_NORMAL);
  });
  drain_pool_for_testing();
  const std::size_t before = heap_in_use();
  MemoryGroup* statement = join_statement();
  std::vector<Regex> large(8), small(8);
  on_server_sized_stack([&] {
    for (std::size_t i = 0; i < large.size(); ++i) {
      const std::string tag = std::to_string(i);
      ASSERT_EQ(compile(big + "#" + tag, &OnigEncodingUTF8, large[i], message), ONIG_NORMAL);
      ASSERT_EQ(compile("stays" + tag, &OnigEncodingUTF8, small[i], message), ONIG_NORMAL);
    }
  });
  const std::size_t held = heap_in_use() - before;
  EXPECT_GT(held, large.size() * (std::size_t{3} << 20));
  const std::size_t charged_before = process_bytes();
  large.clear();
  // While a statement runs, their chunks are kept for the next compiles, those past the first
  // 8 MB charged to the server's bound; the patterns' own charge is gone.
  const std::size_t pooled = kept_chunk_bytes();
  EXPECT_GT(pooled, std::size_t{16} << 20);
  EXPECT_EQ(charged_chunk_bytes(), pooled - kChunksKeptForGood);
  EXPECT_LT(process_bytes() + 8 * (std::size_t{3} << 20), charged_before);
  // When the last statement ends, what is past 8 MB goes back to the system.
  leave_statement(statement);
  EXPECT_LE(kept_chunk_bytes(), kChunksKeptForGood);
  EXPECT_EQ(charged_chunk_bytes(), 0u);
  const std::size_t after = heap_in_use();
  const std::size_t kept = after > before ? after - before : 0;
  // The short patterns, the pool of freed chunks (at most 8 MB), and a little.
  EXPECT_LT(kept, std::size_t{9} << 20) << "of " << held << " bytes held, " << kept << " stayed";
}

TEST(PatternMemory, TheParseTreeIsNotThePatterns) {
  // Patterns whose parse trees dwarf their programs: the compile's peak holds the tree, the
  // pattern only what it keeps. With the tree's blocks among its own, these kept 2.9 and 2.2
  // times less than the peak (45 of 131 KB, 139 of 315 KB); now 8.5 and 4.7.
  for (const char* piece : {"a?", "\\R"}) {
    std::string pattern;
    while (pattern.size() + std::strlen(piece) <= 472) pattern += piece;
    SCOPED_TRACE(pattern.substr(0, 8));
    const Cost cost = cost_of(pattern);
    EXPECT_LT(4 * cost.kept, cost.peak) << "charged " << cost.kept << " of a peak of " << cost.peak;
  }
}

TEST(PatternMemory, AFullPoolKeepsTheLengthGivenBackLast) {
  // A pool filled by large compiles' chunks makes room for a smaller one given back, which the
  // next compile asks for; it kept the large ones and unmapped every other length before.
  MappingPool pool{4096, 16384};
  pool.give(map_pages(16384), 16384);
  pool.give(map_pages(4096), 4096);
  void* small = pool.take(4096);
  EXPECT_NE(small, nullptr);
  EXPECT_EQ(pool.take(16384), nullptr);
  // Making room, it still holds no more than its cap.
  pool.give(small, 4096);
  pool.give(map_pages(8192), 8192);
  pool.give(map_pages(8192), 8192);
  pool.give(map_pages(4096), 4096);
  pool.give(map_pages(4096), 4096);
  int kept = 0;
  for (std::size_t length : {4096, 8192})
    while (void* p = pool.take(length)) {
      unmap(p, length);
      kept += static_cast<int>(length / 4096);
    }
  EXPECT_EQ(kept, 4) << "pages kept, of a 16 KB pool";
}

// A pool's spare, as a test keeps it: what it was charged, and how much more it may be.
std::size_t spare_charged = 0, spare_room = 0;
bool charge_test_spare(std::size_t bytes) noexcept {
  if (bytes > spare_room) return false;
  spare_room -= bytes;
  spare_charged += bytes;
  return true;
}
void uncharge_test_spare(std::size_t bytes) noexcept {
  spare_charged -= bytes;
  spare_room += bytes;
}

TEST(PatternMemory, APoolChargesWhatItKeepsPastItsCap) {
  spare_charged = 0;
  spare_room = 8192;
  MappingPool pool{4096, 8192, 16384, {charge_test_spare, uncharge_test_spare}};
  std::size_t charged_at[5];
  for (std::size_t& at : charged_at) {
    pool.give(map_pages(4096), 4096);
    at = spare_charged;
  }
  EXPECT_EQ(charged_at[1], 0u) << "within its cap, nothing is charged";
  EXPECT_EQ(charged_at[2], 4096u);
  EXPECT_EQ(charged_at[3], 8192u);
  EXPECT_EQ(charged_at[4], 8192u) << "past `most`, nothing more is kept";
  EXPECT_EQ(pool.bytes(), 16384u);
  // Taking gives the charge back, and a refused charge keeps the pool within its cap.
  void* p = pool.take(4096);
  EXPECT_EQ(spare_charged, 4096u);
  spare_room = 0;
  pool.give(p, 4096);
  EXPECT_EQ(pool.bytes(), 12288u) << "the spare refused: the mapping was not kept";
  EXPECT_EQ(pool.trim(), 4096u);
  EXPECT_EQ(spare_charged, 0u);
  EXPECT_EQ(pool.bytes(), 8192u);
  // Full within its cap and refused the spare, it still keeps the length given back last.
  spare_room = 0;
  pool.give(map_pages(8192), 8192);
  EXPECT_EQ(pool.bytes(), 8192u);
  EXPECT_EQ(spare_charged, 0u);
  void* last = pool.take(8192);
  EXPECT_NE(last, nullptr);
  unmap(last, 8192);
  pool.drain();
  EXPECT_EQ(pool.bytes(), 0u);
}

TEST(PatternMemory, KeptChunksGiveWayToTheServerBound) {
  // Chunks kept past the pool's first 8 MB are charged to the server's bound; a compile that
  // needs the room is not refused for them: they go back to the system first.
  const std::string big = "(?mi)" + folded_words(118).substr(4);
  ErrorText message;
  struct Member {
    MemoryGroup* group = join_statement();
    ~Member() { leave_statement(group); }
  } statement;
  on_server_sized_stack([&] {
    std::vector<Regex> freed(6);
    for (std::size_t i = 0; i < freed.size(); ++i)
      ASSERT_EQ(compile(big + "#k" + std::to_string(i), &OnigEncodingUTF8, freed[i], message),
                ONIG_NORMAL);
  });
  const std::size_t spare = charged_chunk_bytes();
  ASSERT_GT(spare, std::size_t{4} << 20);
  // Room for one such compile beside what patterns hold now, and not beside the pool's spare.
  MemoryBounds bounds(0, process_bytes() + (std::size_t{16} << 20));
  ASSERT_GT(process_bytes() + spare + (std::size_t{14} << 20), process_bound());
  on_server_sized_stack([&] {
    Regex regex;
    EXPECT_EQ(compile(big + "#new", &OnigEncodingUTF8, regex, message), ONIG_NORMAL) << message;
  });
  EXPECT_LE(process_bytes() + charged_chunk_bytes(), process_bound());
}

// Whether the page at `p` is mapped, and whether it is resident.
bool mapped(const void* p) {
  unsigned char in = 0;
  return mincore(const_cast<void*>(p), kPage, &in) == 0;
}
bool resident(const void* p) {
  unsigned char in = 0;
  return mincore(const_cast<void*>(p), kPage, &in) == 0 && (in & 1) != 0;
}

TEST(PatternMemory, ARegionCutsPagesAndGivesBackItsRest) {
  const std::size_t page = kPage;
  PageRegion region{8 * page, 4 * page, 2 * page};
  auto* a = static_cast<unsigned char*>(region.take(3 * page));
  auto* b = static_cast<unsigned char*>(region.take(3 * page));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(b, a + 3 * page) << "one mapping, cut in order";
  std::memset(a, 1, 6 * page);
  // Two pages are left: the next piece starts a region of its own, and they are unmapped.
  auto* c = static_cast<unsigned char*>(region.take(4 * page));
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(mapped(a + 6 * page));
  EXPECT_FALSE(mapped(a + 7 * page));
  // The pages after the last piece are faulted in ahead, where the kernel does so (qemu-user
  // takes the call and does nothing).
  void* probe = map_pages(page);
  const bool populates = madvise(probe, page, MADV_POPULATE_WRITE) == 0 && resident(probe);
  unmap(probe, page);
  if (populates) {
    EXPECT_TRUE(resident(c + 4 * page));
  }
  // A piece larger than `most` is a mapping of its own.
  auto* big = static_cast<unsigned char*>(region.take(5 * page));
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(big + 5 * page <= c || big >= c + 8 * page);
  region.drain();
  EXPECT_FALSE(mapped(c + 4 * page)) << "drain() unmaps what is not cut";
  EXPECT_TRUE(mapped(c + 3 * page));
  unmap(a, 6 * page);
  unmap(c, 4 * page);
  unmap(big, 5 * page);
}

TEST(PatternMemory, EverythingChargedIsGivenBack) {
  const std::size_t before = process_bytes();
  {
    MatchCall constant({column(), lit(kBig), lit("utf8")});
    MatchCall per_row({column(), column(), lit("utf8")});
    ASSERT_FALSE(constant.refused());
    for (int i = 0; i < 5; ++i) {
      const std::string tag = std::to_string(i);
      EXPECT_EQ(per_row.row({tag + "xyz", folded_words(3, tag)}), 1);
    }
    EXPECT_GT(process_bytes(), before + (std::size_t{1} << 20) + 5 * 80'000);
    // A compile that fails or is refused keeps nothing.
    EXPECT_EQ(per_row.row({"x", "(x"}), -1);
  }
  EXPECT_EQ(process_bytes(), before);
}

TEST(PatternMemory, StatementBoundCoversEveryCallAndConstantPatterns) {
  const std::size_t mb = bound_for_one_big();
  MemoryBounds bounds(mb << 20, 0);
  const std::string text =
      "zelvora(): the statement's patterns would take over " + std::to_string(mb) + " MB.";
  {
    // Each compiles within the statement alone, but the second constant pattern's compile does
    // not fit beside what the first holds.
    MatchCall first({column(), lit(kBig), lit("utf8")});
    ASSERT_FALSE(first.refused()) << first.message();
    MatchCall second({column(), lit(folded_words(40, "b")), lit("utf8")});
    ASSERT_TRUE(second.refused());
    EXPECT_EQ(second.message(), text);
    // Nor does a row's pattern in a third call: the row fails with the same text.
    MatchCall rows({column(), column(), lit("utf8")});
    EXPECT_EQ(rows.row({"a", "a"}), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rows.row({"c", folded_words(40, "c")}), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zelvora ERROR: " + text + "\n");
    EXPECT_TRUE(rows.error());
  }
  // Once those calls have ended, the next statement has the whole bound again.
  MatchCall again({column(), lit(folded_words(40, "b")), lit("utf8")});
  EXPECT_FALSE(again.refused()) << again.message();
}

TEST(PatternMemory, ServerBoundCoversEveryStatement) {
  const std::size_t mb = bound_for_one_big();
  MemoryBounds bounds(0, mb << 20);
  // A statement on another thread holds 1.1 MB; this thread's statement cannot add as much.
  std::unique_ptr<MatchCall> elsewhere;
  on_server_sized_stack([&] {
    elsewhere = std::make_unique<MatchCall>(std::vector<Arg>{column(), lit(kBig), lit("utf8")});
  });
  ASSERT_FALSE(elsewhere->refused()) << elsewhere->message();
  {
    MatchCall here({column(), lit(folded_words(40, "b")), lit("utf8")});
    ASSERT_TRUE(here.refused());
    EXPECT_EQ(here.message(),
              "zelvora(): the server's zelvora patterns would take over " + std::to_string(mb) + " MB.");
  }
  // Ended on this thread, not its own, it still gives its bytes back.
  elsewhere.reset();
  MatchCall here({column(), lit(folded_words(40, "b")), lit("utf8")});
  EXPECT_FALSE(here.refused()) << here.message();
}

TEST(PatternMemory, RefusalOnAServerSizedStack) {
  // The refusal comes from inside Oniguruma's compile, on the library's own stack; the entry
  // points around it stay within a server thread's.
  MemoryBounds bounds(1 << 20, 0);
  std::string message;
  const std::size_t used = on_server_sized_stack([&] {
    MatchCall call({column(), lit(kBig), lit("utf8")});
    message = call.message();
  });
  EXPECT_EQ(message, "zelvora(): the statement's patterns would take over 1 MB.");
  EXPECT_LT(used, std::size_t{32} << 10);
}

TEST(PatternMemory, RefusedAnywhereInACompile) {
  // A block refused at any point of a compile leaves it cleanly, whatever Oniguruma was doing
  // (its own out-of-memory paths are not taken: a failed range in a case-folded class crashed
  // them), and leaves nothing allocated or charged.
  const std::string patterns[] = {
      "(?i)[\\w][\\d\\s]\\p{L}ß", "(?<a>x)(?<b>\\k<a>y)\\g<b>{2,5}(?~z)", "(?i:[\\w\\W])", "a|b|c(?=d)(?<!e)",
      "(*FAIL)|(?{abc})x", "\\X\\R\\b\\y\\Y",
  };
  const std::size_t before = process_bytes();
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern);
    const Cost cost = cost_of(pattern);
    constexpr std::size_t kSteps = 64;
    for (std::size_t step = 0; step <= kSteps; ++step) {
      MemoryBounds bounds(cost.peak * step / kSteps + 1, 0);
      Regex regex;
      ErrorText message;
      const int code = compile(pattern, &OnigEncodingUTF8, regex, message);
      if (step == kSteps) {
        EXPECT_EQ(code, ONIG_NORMAL) << message;
      }
      if (code != ONIG_NORMAL) {
        EXPECT_EQ(code, kStatementMemoryOver);
        EXPECT_EQ(regex, nullptr);
        EXPECT_NE(std::string(message).find("the statement's patterns would take over"), std::string::npos);
      }
    }
    EXPECT_EQ(process_bytes(), before);
  }
}

TEST(PatternMemory, MatchStacksAreChargedToTheServerBound) {
  // `(?:a|b)*` leaves entries for each of 200,000 characters: a stack of several MB.
  std::string subject;
  for (int i = 0; i < 100'000; ++i) subject += "ab";
  const std::size_t before = process_bytes();
  {
    MemoryBounds bounds(0, 4 << 20);
    MatchCall call({column(), lit("(?:a|b)*$"), lit("utf8")});
    ASSERT_FALSE(call.refused()) << call.message();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call.row({subject}), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "zelvora ERROR: zelvora(): the server's zelvora patterns and match stacks would take "
              "over 4 MB.\n");
    EXPECT_TRUE(call.error());
  }
  EXPECT_EQ(process_bytes(), before) << "a refused stack gives back what it had";
  {
    MatchCall call({column(), lit("(?:a|b)*$"), lit("utf8")});
    EXPECT_EQ(call.row({subject}), 1);
    // Within the built-in bound Oniguruma's own limit is met first: its text, as before.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call.row({subject + subject + subject + subject + subject + subject}), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zelvora ERROR: match-stack limit over\n");
  }
  EXPECT_EQ(process_bytes(), before);
}

TEST(PatternMemory, CalloutCodesDoNotBorrowTheTexts) {
  // A pattern's (*ERROR{n}) returns any code it likes from its search; the memory texts belong to
  // compiles alone.
  MatchCall call({column(), lit("(*ERROR{" + std::to_string(kStatementMemoryOver) + "})")});
  ASSERT_FALSE(call.refused()) << call.message();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call.row({"a"}), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("would take over"), std::string::npos);
}

}  // namespace
}  // namespace zelvora_impl::testing
