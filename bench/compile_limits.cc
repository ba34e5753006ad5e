// What the compile limits are chosen from: for the constructs whose compile grows fastest with
// the pattern, how long Oniguruma's compile takes, how much memory it grows the process by and
// how deep it recurses, at a given pattern length, and what compile() (the library's private
// stack, length check and compile time limit) makes of it; then what compile() adds to an
// ordinary pattern's compile.
//
//   build-bench/bench/compile_limits [BYTES]     (default: the length limit, 16,384)
//   build-bench/bench/compile_limits BYTES --concurrent   (the many-threads table alone)
//   build-bench/bench/compile_limits BYTES --whole-cost [NAME] [--keep-heap]   (a new pattern's
//     whole cost alone; NAME: only the families whose names hold it; --keep-heap: with glibc's
//     trimming of the heap held off, for both sides)
//
// Each construct compiles in a child process of its own, on a thread with a painted 256 MB
// stack, so that its peak resident size and stack depth are its own. A bare compile still
// running after kBareSeconds is stopped and shown as "over".
#include <pthread.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "onig.h"
#include "costly_patterns.h"
#include "pattern.h"
#include "pattern_cache.h"

namespace {

using zelvora_impl::testing::doubling_calls;

using Clock = std::chrono::steady_clock;

std::string repeated(const std::string& prefix, const std::string& piece, std::size_t bytes) {
  std::string out = prefix;
  while (out.size() + piece.size() <= bytes) out += piece;
  return out;
}

std::string nested(const std::string& open, std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += "a";
  for (std::size_t i = 0; i < depth; ++i) out += ")";
  return out;
}

std::string call_chain(std::size_t bytes) {
  std::string out, next;
  for (std::size_t i = 1;; ++i) {
    next = "(?<g" + std::to_string(i) + ">a\\g<g" + std::to_string(i + 1) + ">?)?";
    const std::string last = "(?<g" + std::to_string(i) + ">a)";
    if (out.size() + next.size() + last.size() > bytes) return out + last;
    out += next;
  }
}


// The most links that fit in `bytes`.
std::size_t most_doubling_links(std::size_t bytes) {
  std::size_t links = 1;
  while (doubling_calls(links + 1).size() <= bytes) ++links;
  return links;
}

struct Shape {
  std::string name;
  std::string pattern;
};

constexpr unsigned kBareSeconds = 5;

constexpr std::size_t kStackBytes = std::size_t{256} << 20;
constexpr unsigned char kPaint = 0xA5;

struct Job {
  const std::string* pattern;
  int code;
  double seconds;
  bool through_compile;  // compile() rather than a bare onig_new()
};

void* compile_here(void* raw) {
  auto& job = *static_cast<Job*>(raw);
  const auto* p = reinterpret_cast<const OnigUChar*>(job.pattern->data());
  OnigRegex regex = nullptr;
  OnigErrorInfo info{};
  const auto started = Clock::now();
  if (job.through_compile) {
    zelvora_impl::Regex compiled;
    zelvora_impl::ErrorText message;
    job.code = zelvora_impl::compile(*job.pattern, &OnigEncodingUTF8, compiled, message);
    job.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return nullptr;
  }
  job.code = onig_new(&regex, p, p + job.pattern->size(), ONIG_OPTION_NONE, &OnigEncodingUTF8,
                      OnigDefaultSyntax, &info);
  job.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (job.code == ONIG_NORMAL) onig_free(regex);
  return nullptr;
}

const char* outcome(int code) {
  if (code == ONIG_NORMAL) return "compiles";
  if (code == zelvora_impl::kCompileTimeLimitOver) return "time limit";
  return "refused";
}

// compile(), in a child of its own: its result and time.
void through_compile(const Shape& shape) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    alarm(kBareSeconds);
    Job job{&shape.pattern, 0, 0, true};
    compile_here(&job);
    std::printf(" %s, %.3f s |\n", outcome(job.code), job.seconds);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) std::printf(" not stopped after %u s |\n", kBareSeconds);
}

// In a child: compile on a painted stack, print the time, the stack used and the result, and
// let the parent read the peak resident size.
void measure(const Shape& shape) {
  std::fflush(stdout);
  std::printf("| %s | %zu |", shape.name.c_str(), shape.pattern.size());
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    alarm(kBareSeconds);
    zelvora_impl::ensure_onig_initialized();
    auto* stack = static_cast<unsigned char*>(mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    // Painting touches the stack; the baseline below is taken after it.
    std::memset(stack, kPaint, kStackBytes);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    Job job{&shape.pattern, 0, 0, false};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, kStackBytes);
    pthread_t thread;
    pthread_create(&thread, &attr, compile_here, &job);
    pthread_join(thread, nullptr);
    std::size_t untouched = 0;
    while (untouched < kStackBytes && stack[untouched] == kPaint) ++untouched;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::printf(" %s | %.3f | %.1f | %zu |", outcome(job.code), job.seconds,
                (after.ru_maxrss - before.ru_maxrss) / 1024.0, (kStackBytes - untouched) / 1024);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) std::printf(" over %u s | | | |", kBareSeconds);
  through_compile(shape);
}

// compile() against onig_new() on the caller's stack, for ordinary patterns.
void overhead() {
  zelvora_impl::ensure_onig_initialized();
  const char* patterns[] = {"timeout", "^ERROR", "[0-9]{2,4}-[0-9]{2,4}-[0-9]{4}",
                            "\\p{Katakana}+", "refused|denied|expired|corrupt",
                            "(?<y>\\d{4})-\\d\\d"};
  std::printf("\n| pattern | onig_new ns | compile() ns |\n|---|---:|---:|\n");
  for (const char* text : patterns) {
    const std::string pattern = text;
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    constexpr int kRounds = 5, kCompiles = 20000;
    double best_plain = 1e30, best_ours = 1e30;
    for (int round = 0; round < kRounds; ++round) {
      auto t0 = Clock::now();
      for (int i = 0; i < kCompiles; ++i) {
        OnigRegex regex;
        OnigErrorInfo info;
        onig_new(&regex, p, p + pattern.size(), ONIG_OPTION_NONE, &OnigEncodingUTF8,
                 OnigDefaultSyntax, &info);
        onig_free(regex);
      }
      auto t1 = Clock::now();
      for (int i = 0; i < kCompiles; ++i) {
        zelvora_impl::Regex regex;
        zelvora_impl::ErrorText message;
        zelvora_impl::compile(pattern, &OnigEncodingUTF8, regex, message);
      }
      auto t2 = Clock::now();
      best_plain = std::min(best_plain, std::chrono::duration<double, std::nano>(t1 - t0).count());
      best_ours = std::min(best_ours, std::chrono::duration<double, std::nano>(t2 - t1).count());
    }
    std::printf("| `%s` | %.0f | %.0f |\n", text, best_plain / kCompiles, best_ours / kCompiles);
  }
}

// What the process holds in the heap (glibc's count of the bytes its blocks take, mapped ones
// included) and the pages it has faulted in (populated ones included).
struct Use {
  std::size_t heap;
  long faults;
};

Use use_now() noexcept {
  const struct mallinfo2 heap = mallinfo2();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {heap.uordblks + heap.hblkhd, usage.ru_minflt};
}

// A new pattern's whole cost as a row of the server pays it: a miss of a statement's pattern cache
// (compile() on the private stack with the memory accounting and the compile time limit, the
// fast paths reading the parse, the cache's books, and freeing the pattern it lets go of) against
// a bare onig_new() of the same patterns. Both keep what they compiled until the round ends, as
// a cache does (the memory a kept pattern holds is new memory, whose pages fault in; freed at
// once, the next compile would reuse warm blocks), and neither's freeing is timed. Every pattern
// is new: the family's pattern with a different `#n` after it. Alternating rounds; the fastest of
// each kept. Beside the times, what a pattern holds on each side (for a row, its charge in the
// cache) and the pages each compile faulted in: a row's memory that a bare compile does not hold
// is new memory in every round. The rounds run in one statement, while which freed chunks are kept
// for the next compiles up to a statement's bound past the first 8 MB (arena.cc).
void whole_cost(const std::vector<Shape>& families) {
  zelvora_impl::ensure_onig_initialized();
  zelvora_impl::MemoryGroup* group = zelvora_impl::join_statement();
  std::printf("\n| a new pattern, UTF-8 | bytes | onig_new us | as a row pays it us | ratio | "
              "bytes kept, bare / as a row | pages faulted in, bare / as a row |\n"
              "|---|---:|---:|---:|---:|---:|---:|\n");
  double product = 1;
  int n_families = 0;
  unsigned long serial = 0;
  for (const Shape& family : families) {
    std::vector<OnigRegex> kept;
    const auto bare = [&](const std::string& pattern) {
      const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
      OnigRegex regex = nullptr;
      OnigErrorInfo info{};
      const int code = onig_new(&regex, p, p + pattern.size(), ONIG_OPTION_NONE, &OnigEncodingUTF8,
                                OnigDefaultSyntax, &info);
      if (code == ONIG_NORMAL) kept.push_back(regex);
      return code;
    };
    const auto free_kept = [&] {
      for (OnigRegex regex : kept) onig_free(regex);
      kept.clear();
    };
    // As many compiles as take some 0.1 s bare, from 20 to 20,000.
    const auto t0 = Clock::now();
    if (bare(family.pattern) != ONIG_NORMAL) continue;
    const double once = std::chrono::duration<double>(Clock::now() - t0).count();
    free_kept();
    const int compiles = static_cast<int>(std::max(20.0, std::min(20000.0, 0.1 / std::max(once, 1e-9))));
    std::vector<std::string> patterns(compiles);
    kept.reserve(compiles);
    double best_bare = 1e30, best_row = 1e30;
    double bare_kept = 0, row_kept = 0, bare_faults = 0, row_faults = 0;
    bool failed = false;
    // Five timed rounds, then one that counts memory and faults, whose calls would otherwise
    // touch the heap's books just before a timed loop.
    for (int round = 0; round < 6 && !failed; ++round) {
      const bool counted = round == 5;
      Use before_bare{}, after_bare{}, after_row{};
      for (auto& p : patterns) p = family.pattern + "#" + std::to_string(++serial);
      if (counted) before_bare = use_now();
      auto t1 = Clock::now();
      for (const auto& p : patterns) bare(p);
      auto t2 = Clock::now();
      if (counted) after_bare = use_now();
      free_kept();
      for (auto& p : patterns) p = family.pattern + "#" + std::to_string(++serial);
      {
        zelvora_impl::PatternCache cache{group};
        zelvora_impl::ErrorText message;
        const zelvora_impl::CompiledPattern* last = nullptr;
        auto t3 = Clock::now();
        for (const auto& p : patterns)
          if ((last = cache.find(p, &OnigEncodingUTF8, message)) == nullptr) failed = true;
        auto t4 = Clock::now();
        if (counted) {
          after_row = use_now();
          bare_kept = static_cast<double>(after_bare.heap - before_bare.heap) / compiles;
          // A pattern over the cache's largest entry is held alone: the last one's charge.
          row_kept = cache.size() > 0 ? static_cast<double>(cache.charged_bytes()) / cache.size()
                     : last != nullptr ? static_cast<double>(cache.charge_of(last)) : 0;
          bare_faults = static_cast<double>(after_bare.faults - before_bare.faults) / compiles;
          row_faults = static_cast<double>(after_row.faults - after_bare.faults) / compiles;
        } else {
          best_row = std::min(best_row, std::chrono::duration<double>(t4 - t3).count());
          best_bare = std::min(best_bare, std::chrono::duration<double>(t2 - t1).count());
        }
      }
    }
    if (failed) {
      std::printf("| %s | %zu | %.1f | refused | |\n", family.name.c_str(), family.pattern.size(),
                  best_bare / compiles * 1e6);
      continue;
    }
    const double ratio = best_row / best_bare;
    product *= ratio;
    ++n_families;
    std::printf("| %s | %zu | %.2f | %.2f | %.2f | %.0f / %.0f | %.2f / %.2f |\n", family.name.c_str(),
                family.pattern.size(), best_bare / compiles * 1e6, best_row / compiles * 1e6, ratio,
                bare_kept, row_kept, bare_faults, row_faults);
  }
  if (n_families > 0)
    std::printf("\nGeometric mean of the ratios over %d patterns: %.2f.\n", n_families,
                std::pow(product, 1.0 / n_families));
  zelvora_impl::leave_statement(group);
}

// The constructs that repeat a piece up to `bytes`.
std::vector<Shape> growing(std::size_t bytes) {
  return {
      {"`(?i)` then `[\\w]` repeated", repeated("(?i)", "[\\w]", bytes)},
      {"`(?mi)` then `[\\w]` repeated", repeated("(?mi)", "[\\w]", bytes)},
      {"`(?i)` then `[\\d\\s]` repeated", repeated("(?i)", "[\\d\\s]", bytes)},
      {"`(?i:[\\w\\W])` repeated", repeated("", "(?i:[\\w\\W])", bytes)},
      {"`(?i:[\\p{L}\\p{N}])` repeated", repeated("", "(?i:[\\p{L}\\p{N}])", bytes)},
      {"`(?i)ß` repeated", repeated("(?i)", "ß", bytes)},
      {"`\\X` repeated", repeated("", "\\X", bytes)},
      {"`\\R` repeated", repeated("", "\\R", bytes)},
      {"`(?~a)` repeated", repeated("", "(?~a)", bytes)},
      {"`a?` repeated", repeated("", "a?", bytes)},
      {"call chain of named groups", call_chain(bytes)},
  };
}

// The ordinary patterns of the server benchmark, and the constructs at `bytes`.
std::vector<Shape> whole_cost_families(std::size_t bytes) {
  std::vector<Shape> out = {
      {"`timeout`", "timeout"},
      {"`^ERROR`", "^ERROR"},
      {"`[0-9]{2,4}-[0-9]{2,4}-[0-9]{4}`", "[0-9]{2,4}-[0-9]{2,4}-[0-9]{4}"},
      {"`\\p{Katakana}+`", "\\p{Katakana}+"},
      {"`refused\\|denied\\|expired\\|corrupt`", "refused|denied|expired|corrupt"},
      {"`(?i)error`", "(?i)error"},
      {"`(?i)東京`", "(?i)東京"},
      {"`[\\w.]+@[\\w.]+`", "[\\w.]+@[\\w.]+"},
      {"`\\bword\\b`", "\\btimeout\\b"},
      {"48 nested absent operators", nested("(?~", 48)},
      {"48 nested groups", nested("(", 48)},
      {"each group calling the next twice, 12 links", doubling_calls(12)},
  };
  for (Shape& shape : growing(bytes)) out.push_back(std::move(shape));
  return out;
}

// Many threads compiling costly patterns at once, as many connections do, each pattern a new one:
// the CPU time a compile takes on its thread, which is what the compile time limit counts, and
// what the memory behind the compiles costs when threads contend for it.
void concurrent() {
  zelvora_impl::ensure_onig_initialized();
  std::string body = "(?mi)";
  for (int i = 0; i < 118; ++i) body += "[\\w]";
  std::printf("\n| threads at once, 8 compiles each of `(?mi)` and 118 `[\\w]` | CPU ms per compile, mean "
              "| slowest | wall s |\n|---:|---:|---:|---:|\n");
  for (int threads : {1, 16, 64}) {
    struct Worker {
      const std::string* body;
      int id;
      double total_ms = 0, worst_ms = 0;
    };
    std::vector<Worker> workers(threads);
    std::vector<pthread_t> ids(threads);
    const auto t0 = Clock::now();
    for (int t = 0; t < threads; ++t) {
      workers[t].body = &body;
      workers[t].id = t;
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, 1 << 20);
      pthread_create(&ids[t], &attr, [](void* raw) -> void* {
        auto& w = *static_cast<Worker*>(raw);
        for (int i = 0; i < 8; ++i) {
          const std::string pattern = *w.body + "#" + std::to_string(w.id) + "-" + std::to_string(i);
          timespec a{}, b{};
          clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
          zelvora_impl::Regex regex;
          zelvora_impl::ErrorText message;
          zelvora_impl::compile(pattern, &OnigEncodingUTF8, regex, message);
          regex.reset();
          clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
          const double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
          w.total_ms += ms;
          if (ms > w.worst_ms) w.worst_ms = ms;
        }
        return nullptr;
      }, &workers[t]);
      pthread_attr_destroy(&attr);
    }
    double total = 0, worst = 0;
    for (int t = 0; t < threads; ++t) {
      pthread_join(ids[t], nullptr);
      total += workers[t].total_ms;
      worst = std::max(worst, workers[t].worst_ms);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("| %d | %.1f | %.1f | %.2f |\n", threads, total / (threads * 8), worst, wall);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t bytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : zelvora_impl::kMaxPatternBytes;
  std::vector<Shape> shapes = growing(bytes);
  shapes.push_back({"480 nested absent operators", nested("(?~", 480)});
  shapes.push_back({"480 nested groups", nested("(", 480)});
  for (std::size_t links : {16, 20, 22, 24, 26, 30, 40}) {
    shapes.push_back({"each group calling the next twice, " + std::to_string(links) + " links",
                      doubling_calls(links)});
  }
  const std::size_t most = most_doubling_links(bytes);
  shapes.push_back({"each group calling the next twice, " + std::to_string(most) + " links",
                    doubling_calls(most)});
  if (argc > 2 && std::strcmp(argv[2], "--concurrent") == 0) {
    concurrent();
    return 0;
  }
  // Whole costs at 472 bytes: 118 folded `[\w]` and their peers, which compile in a few ms.
  constexpr std::size_t kWholeCostBytes = 472;
  if (argc > 2 && std::strcmp(argv[2], "--whole-cost") == 0) {
    // Whether glibc gives a round's freed heap back to the system, to be faulted in again by the
    // next round, depends on which side's blocks happen to lie at the heap's top: for
    // `\p{Katakana}+` the rows' side gives back 9-10 MB at each round's end and faults in 0.3-0.6
    // pages a pattern, the bare side none. Held off, each side reuses what it freed, as a
    // long-running server's heap mostly does, and the ratio is what the two hold and do.
    if (argc > 3 && std::strcmp(argv[argc - 1], "--keep-heap") == 0) {
      mallopt(M_TRIM_THRESHOLD, 1 << 30);
      mallopt(M_MMAP_THRESHOLD, 32 << 20);
      --argc;
    }
    std::vector<Shape> families = whole_cost_families(kWholeCostBytes);
    // A name's part picks the families whose names hold it (to profile one).
    if (argc > 3)
      families.erase(std::remove_if(families.begin(), families.end(), [&](const Shape& s) {
        return s.name.find(argv[3]) == std::string::npos;
      }), families.end());
    whole_cost(families);
    return 0;
  }
  std::printf("UTF-8, Oniguruma %s, patterns of up to %zu bytes, compiled by onig_new() on a "
              "thread of its own, and by compile() (compile time limit %ld ms):\n\n",
              onig_version(), bytes, zelvora_impl::kCompileTimeLimitMs);
  std::printf("| construct | bytes | onig_new | seconds | MB grown | stack KB | compile() |\n");
  std::printf("|---|---:|---|---:|---:|---:|---|\n");
  for (const auto& shape : shapes) measure(shape);
  overhead();
  whole_cost(whole_cost_families(kWholeCostBytes));
  concurrent();
  return 0;
}
