// What one row of zelvora(str, pat[, enc]) costs next to the cheapest possible Oniguruma call over
// the same bytes: onig_search() on a pattern compiled with the same encoding, syntax and options,
// with no region and no options (the floor), and the same with the validity check that the row
// function always asks for (floor_valid). The row function is called as the server calls it: a
// UDF_ARGS of pointers and lengths, the constant pattern compiled once by zelvora_init.
//
// Every benchmark also reports allocs/row: calls into malloc and friends during the timed loop,
// divided by the rows run. The allocator is interposed below, so this counts Oniguruma's
// allocations as well as ours.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "onig.h"
#include "pattern.h"
#include "validity.h"
#include "zelvora.h"

// ---------------------------------------------------------------------------------------------
// Allocation counting. glibc exports its allocator under __libc_* names, so the wrappers need no
// dlsym() (which would itself allocate while the wrappers are being resolved). operator new in
// libstdc++ calls malloc, so it is counted too.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<unsigned long long> g_allocations{0};
void count_allocation() noexcept { g_allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {
void* malloc(size_t n) noexcept {
  count_allocation();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) noexcept {
  count_allocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) noexcept {
  count_allocation();
  return __libc_realloc(p, n);
}
void free(void* p) noexcept { __libc_free(p); }
void* memalign(size_t alignment, size_t n) noexcept {
  count_allocation();
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) noexcept {
  count_allocation();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) noexcept {
  count_allocation();
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

// ---------------------------------------------------------------------------------------------
// Subjects and patterns. The source is UTF-8; Shift_JIS forms are made with iconv at start-up.

std::string to_sjis(const std::string& utf8) {
  iconv_t cd = iconv_open("SHIFT_JIS", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open SHIFT_JIS");
  std::string out(utf8.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* o = out.data();
  size_t out_left = out.size();
  size_t r = iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || in_left != 0) throw std::runtime_error("iconv: " + utf8);
  out.resize(out.size() - out_left);
  return out;
}

enum class Enc { sjis, utf8 };

std::string encode(const std::string& utf8, Enc enc) { return enc == Enc::sjis ? to_sjis(utf8) : utf8; }

OnigEncoding onig_encoding(Enc enc) { return enc == Enc::sjis ? &OnigEncodingSJIS : &OnigEncodingUTF8; }

// Lines of a log with prose mixed in. None of them matches any pattern below, so in the long
// texts every search runs to the last line, which matches all of them but the katakana one
// matches earlier too (the lines carry no katakana, the last one does).
const char* const kLines[] = {
    "2024-05-17 12:00:01 INFO user=tanaka の認証に成功しました",
    "注文番号 A10293 の発送準備が完了しました。お届けは明日の予定です。",
    "GET /api/v1/items?page=3 200 12ms",
    "本日の会議は第二会議室で十四時から行います。資料は共有の場所にあります。",
    "2024-05-17 12:00:07 DEBUG cache hit ratio 0.93 (5120 entries)",
    "東京本社と大阪支社の担当者は、来週の月曜日までに報告書を提出してください。",
};
const char kLastLine[] = "WARN 新宿店 timeout, call 03-1234-5678 (サポート)";

std::string long_text(std::size_t bytes, Enc enc) {
  std::string last = encode(kLastLine, enc);
  std::string text;
  for (std::size_t i = 0; text.size() + last.size() + 1 < bytes; ++i) {
    text += encode(kLines[i % (sizeof kLines / sizeof kLines[0])], enc);
    text += '\n';
  }
  return text + last;
}

struct Subject {
  const char* name;
  Enc enc;
  std::string bytes;
};

struct Pattern {
  const char* name;
  const char* utf8;
};

const Pattern kPatterns[] = {
    {"literal", "timeout"},
    {"ja_literal", "新宿"},
    {"anchored", "^WARN"},
    {"class", "[0-9]{2,4}-[0-9]{4}-[0-9]{4}"},
    {"alternation", "error|fatal|panic|timeout"},
    {"katakana", "\\p{Katakana}"},
};

std::vector<Subject> subjects() {
  const std::string ascii = "WARN 2024-05-17 12:03:44 disk /dev/sda1 nearly full (91%)";
  const std::string ja = "東京都新宿区のカフェで打ち合わせ。連絡先は03-1234-5678です";
  return {
      {"ascii_short", Enc::sjis, ascii},
      {"ja_short_sjis", Enc::sjis, encode(ja, Enc::sjis)},
      {"ja_short_utf8", Enc::utf8, ja},
      {"text_1k_sjis", Enc::sjis, long_text(1024, Enc::sjis)},
      {"text_1k_utf8", Enc::utf8, long_text(1024, Enc::utf8)},
      {"text_64k_sjis", Enc::sjis, long_text(65536, Enc::sjis)},
      {"text_64k_utf8", Enc::utf8, long_text(65536, Enc::utf8)},
  };
}

// ---------------------------------------------------------------------------------------------
// The floor: Oniguruma alone.

struct OnigPattern {
  OnigRegex regex = nullptr;
  OnigPattern(const std::string& pattern, OnigEncoding enc) {
    OnigErrorInfo info{};
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    if (onig_new(&regex, p, p + pattern.size(), ONIG_OPTION_NONE, enc, OnigDefaultSyntax, &info) !=
        ONIG_NORMAL)
      throw std::runtime_error("onig_new: " + pattern);
  }
  ~OnigPattern() { onig_free(regex); }
  OnigPattern(const OnigPattern&) = delete;
  OnigPattern& operator=(const OnigPattern&) = delete;
};

int bare_search(OnigRegex regex, const char* s, std::size_t n, OnigOptionType option) {
  const auto* b = reinterpret_cast<const OnigUChar*>(s);
  return onig_search(regex, b, b + n, b, b + n, nullptr, option);
}

// ---------------------------------------------------------------------------------------------
// The row function, set up as the server sets it up.

class Udf {
 public:
  // `pattern_is_constant` false: the pattern comes from a column, so init sees a null there.
  // `encoding_is_constant` false: the encoding name comes from a column (CHARSET(s), say).
  Udf(Enc enc, const std::string* pattern, bool pattern_is_constant, bool encoding_is_constant = true)
      : encoding_name_(enc == Enc::utf8 ? "utf8" : "") {
    unsigned count = enc == Enc::utf8 ? 3 : 2;
    types_.assign(count, STRING_RESULT);
    pointers_.assign(count, nullptr);
    lengths_.assign(count, 0);
    if (pattern_is_constant) set(1, *pattern);
    if (count == 3 && encoding_is_constant) set(2, encoding_name_);
    args_.arg_count = count;
    args_.arg_type = types_.data();
    args_.args = pointers_.data();
    args_.lengths = lengths_.data();
    if (zelvora_init(&initid_, &args_, message_) != 0) throw std::runtime_error(message_);
    if (count == 3) set(2, encoding_name_);
  }
  ~Udf() { zelvora_deinit(&initid_); }
  Udf(const Udf&) = delete;
  Udf& operator=(const Udf&) = delete;

  void set(unsigned i, const std::string& value) {
    pointers_[i] = const_cast<char*>(value.data());
    lengths_[i] = value.size();
  }

  long long row() {
    char is_null = 0;
    long long r = zelvora(&initid_, &args_, &is_null, &error_);
    if (error_) throw std::runtime_error("zelvora() set the error flag");
    return r;
  }

 private:
  std::string encoding_name_;
  std::vector<Item_result> types_;
  std::vector<char*> pointers_;
  std::vector<unsigned long> lengths_;
  UDF_ARGS args_{};
  UDF_INIT initid_{};
  char message_[MYSQL_ERRMSG_SIZE] = {};
  char error_ = 0;
};

void report(benchmark::State& state, unsigned long long allocations_before, std::size_t bytes) {
  unsigned long long n = g_allocations.load(std::memory_order_relaxed) - allocations_before;
  state.counters["allocs/row"] =
      benchmark::Counter(static_cast<double>(n) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// The row function on the same arguments, row after row, as the server calls it.
void time_rows(benchmark::State& state, Udf& udf, std::size_t bytes) {
  auto before = g_allocations.load();
  for (auto _ : state) {
    long long r = udf.row();
    benchmark::DoNotOptimize(r);
  }
  report(state, before, bytes);
}

void register_case(const Subject& subject, const Pattern& pattern) {
  auto pat = std::make_shared<std::string>(encode(pattern.utf8, subject.enc));
  auto text = std::make_shared<std::string>(subject.bytes);
  OnigEncoding enc = onig_encoding(subject.enc);
  Enc e = subject.enc;
  std::string name = std::string(subject.name) + "/" + pattern.name;

  // Both must agree before anything is timed.
  {
    OnigPattern floor(*pat, enc);
    Udf udf(e, pat.get(), true);
    udf.set(0, *text);
    bool floor_matches = bare_search(floor.regex, text->data(), text->size(), ONIG_OPTION_NONE) >= 0;
    if (floor_matches != (udf.row() == 1)) throw std::runtime_error("results differ on " + name);
  }

  for (auto [variant, option] : {std::pair{"floor", ONIG_OPTION_NONE},
                                 std::pair{"floor_valid", ONIG_OPTION_CHECK_VALIDITY_OF_STRING}}) {
    benchmark::RegisterBenchmark((std::string(variant) + "/" + name).c_str(),
                                 [pat, text, enc, option = option](benchmark::State& state) {
                                   OnigPattern floor(*pat, enc);
                                   auto before = g_allocations.load();
                                   for (auto _ : state) {
                                     int r = bare_search(floor.regex, text->data(), text->size(),
                                                         option);
                                     benchmark::DoNotOptimize(r);
                                   }
                                   report(state, before, text->size());
                                 });
  }
  benchmark::RegisterBenchmark(("floor_ownvalid/" + name).c_str(),
                               [pat, text, enc](benchmark::State& state) {
                                 OnigPattern floor(*pat, enc);
                                 const auto* b = reinterpret_cast<const unsigned char*>(text->data());
                                 zelvora_impl::ValidityCheck check =
                                     zelvora_impl::fast_validity_check(enc);
                                 auto before = g_allocations.load();
                                 for (auto _ : state) {
                                   int r = check(b, b + text->size())
                                               ? bare_search(floor.regex, text->data(), text->size(),
                                                             ONIG_OPTION_NONE)
                                               : -1000;
                                   benchmark::DoNotOptimize(r);
                                 }
                                 report(state, before, text->size());
                               });
  benchmark::RegisterBenchmark(("zelvora/" + name).c_str(), [pat, text, e](benchmark::State& state) {
    Udf udf(e, pat.get(), true);
    udf.set(0, *text);
    time_rows(state, udf, text->size());
  });
}

// Patterns that a statement's rows bring round and round, each row a different one: `n` rules
// of the kinds rule tables hold, as a join buffer hands them over. Reports the heap that the
// statement holds at the end (glibc's count of bytes in use, less what it was before).
void time_pattern_cycle(benchmark::State& state, std::size_t n, bool by_hand = false) {
  const std::string text = "\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD\xE3\x81\xAE user session timeout 4021 ok";
  std::vector<std::string> patterns;
  for (std::size_t i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0: patterns.push_back("word" + std::to_string(i)); break;
      case 1: patterns.push_back("^w" + std::to_string(i) + "|x$"); break;
      case 2: patterns.push_back("w" + std::to_string(i) + " [0-9]{3}"); break;
      default: patterns.push_back("timeout|t" + std::to_string(i)); break;
    }
  }
  if (by_hand) {
    // What the row function cost before it kept patterns: compile, search, free, every row.
    std::size_t i = 0;
    auto before = g_allocations.load();
    for (auto _ : state) {
      OnigPattern p(patterns[i], &OnigEncodingUTF8);
      if (++i == n) i = 0;
      int r = bare_search(p.regex, text.data(), text.size(), ONIG_OPTION_CHECK_VALIDITY_OF_STRING);
      benchmark::DoNotOptimize(r);
    }
    report(state, before, text.size());
    return;
  }
  const std::size_t heap_before = mallinfo2().uordblks;
  Udf udf(Enc::utf8, nullptr, false);
  udf.set(0, text);
  std::size_t i = 0;
  auto before = g_allocations.load();
  for (auto _ : state) {
    udf.set(1, patterns[i]);
    if (++i == n) i = 0;
    long long r = udf.row();
    benchmark::DoNotOptimize(r);
  }
  report(state, before, text.size());
  state.counters["MB held"] =
      benchmark::Counter(static_cast<double>(mallinfo2().uordblks - heap_before) / (1 << 20));
}

// A pattern taken from a column: the same every row (compiled once, then only compared) or a
// different one every row (compiled every row), next to compiling by hand on every row.
void register_column_cases() {
  // The encoding name from a column against a constant one, on the same UTF-8 row and pattern.
  auto ja = std::make_shared<std::string>("東京都新宿区のカフェで打ち合わせ。連絡先は03-1234-5678です");
  auto tokyo = std::make_shared<std::string>("新宿");
  benchmark::RegisterBenchmark("column/ja_short_utf8/constant_encoding", [=](benchmark::State& state) {
    Udf udf(Enc::utf8, tokyo.get(), true);
    udf.set(0, *ja);
    time_rows(state, udf, ja->size());
  });
  benchmark::RegisterBenchmark("column/ja_short_utf8/encoding_name_per_row", [=](benchmark::State& state) {
    Udf udf(Enc::utf8, tokyo.get(), true, false);
    udf.set(0, *ja);
    time_rows(state, udf, ja->size());
  });
  benchmark::RegisterBenchmark("column/utf8_short/1000_rules_in_turn",
                               [](benchmark::State& state) { time_pattern_cycle(state, 1000); });
  benchmark::RegisterBenchmark("column/utf8_short/200000_patterns_in_turn",
                               [](benchmark::State& state) { time_pattern_cycle(state, 200000); })
      ->Iterations(400000);
  benchmark::RegisterBenchmark("column/utf8_short/200000_patterns_compiled_by_hand",
                               [](benchmark::State& state) { time_pattern_cycle(state, 200000, true); })
      ->Iterations(400000);
  auto text = std::make_shared<std::string>(
      "WARN 2024-05-17 12:03:44 disk /dev/sda1 nearly full (91%)");
  auto a = std::make_shared<std::string>("error|fatal|panic|timeout");
  auto b = std::make_shared<std::string>("error|fatal|panic|timeouts");

  benchmark::RegisterBenchmark("column/ascii_short/same_pattern", [=](benchmark::State& state) {
    Udf udf(Enc::sjis, nullptr, false);
    udf.set(0, *text);
    udf.set(1, *a);
    time_rows(state, udf, text->size());
  });
  benchmark::RegisterBenchmark("column/ascii_short/pattern_changes", [=](benchmark::State& state) {
    Udf udf(Enc::sjis, nullptr, false);
    udf.set(0, *text);
    bool flip = false;
    auto before = g_allocations.load();
    for (auto _ : state) {
      udf.set(1, flip ? *a : *b);
      flip = !flip;
      long long r = udf.row();
      benchmark::DoNotOptimize(r);
    }
    report(state, before, text->size());
  });
  benchmark::RegisterBenchmark("column/ascii_short/floor_compile_each_row",
                               [=](benchmark::State& state) {
                                 bool flip = false;
                                 auto before = g_allocations.load();
                                 for (auto _ : state) {
                                   OnigPattern p(flip ? *a : *b, &OnigEncodingSJIS);
                                   flip = !flip;
                                   int r = bare_search(p.regex, text->data(), text->size(),
                                                       ONIG_OPTION_CHECK_VALIDITY_OF_STRING);
                                   benchmark::DoNotOptimize(r);
                                 }
                                 report(state, before, text->size());
                               });
}

}  // namespace

int main(int argc, char** argv) {
  // The same process-wide set-up (encodings, work limits) that the row function's first
  // statement makes, so the floor searches under the same limits.
  zelvora_impl::ensure_onig_initialized();
  try {
    for (const auto& subject : subjects())
      for (const auto& pattern : kPatterns) register_case(subject, pattern);
    register_column_cases();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "row_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
