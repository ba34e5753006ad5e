// The bundled Oniguruma against the system's libonig (the same 6.9.8 release, unpatched), over
// the same patterns and texts: what the time check in the bundled search costs an ordinary row,
// and (slow/*) what it saves on rows whose search costs time without costing retries.
// The system library is loaded with dlopen() so that both copies live in one process.
//
//   bench/engine_bench [--benchmark_filter=...]     (needs libonig5: scripts/install-deps)
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "onig.h"
#include "pattern.h"

namespace {

// The system library's entry points, by the same signatures as the bundled ones.
struct SystemOnig {
  decltype(&onig_initialize) initialize;
  decltype(&onig_new) compile;
  decltype(&onig_search) search;
  OnigSyntaxType* syntax;
  OnigEncoding utf8;
  OnigEncoding sjis;
};

const SystemOnig& system_onig() {
  static const SystemOnig lib = [] {
    void* handle = dlopen("libonig.so.5", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "engine_bench: %s\n", dlerror());
      std::exit(1);
    }
    SystemOnig s{};
    s.initialize = reinterpret_cast<decltype(&onig_initialize)>(dlsym(handle, "onig_initialize"));
    s.compile = reinterpret_cast<decltype(&onig_new)>(dlsym(handle, "onig_new"));
    s.search = reinterpret_cast<decltype(&onig_search)>(dlsym(handle, "onig_search"));
    // The default syntax, as zelvora uses it: the library's own OnigDefaultSyntax pointer.
    s.syntax = *static_cast<OnigSyntaxType**>(dlsym(handle, "OnigDefaultSyntax"));
    s.utf8 = static_cast<OnigEncoding>(dlsym(handle, "OnigEncodingUTF8"));
    s.sjis = static_cast<OnigEncoding>(dlsym(handle, "OnigEncodingSJIS"));
    OnigEncoding both[] = {s.utf8, s.sjis};
    s.initialize(both, 2);
    return s;
  }();
  return lib;
}

std::string to_sjis(const std::string& utf8) {
  iconv_t cd = iconv_open("SHIFT_JIS", "UTF-8");
  std::string out(utf8.size() * 2, '\0');
  char* in = const_cast<char*>(utf8.data());
  char* o = out.data();
  size_t left = utf8.size(), room = out.size();
  iconv(cd, &in, &left, &o, &room);
  iconv_close(cd);
  out.resize(out.size() - room);
  return out;
}

std::string text_of(std::size_t bytes) {
  const std::string line =
      "2024-05-17 12:03:44 東京都新宿区のサーバー user=tanaka session 4021 status ok. ";
  std::string out;
  while (out.size() < bytes) out += line;
  return out;
}

struct Case {
  const char* name;
  const char* pattern;  // UTF-8; converted for Shift_JIS
};
const Case kCases[] = {
    {"literal", "timeout"},
    {"anchored", "^ERROR"},
    {"phone", "[0-9]{2,4}-[0-9]{2,4}-[0-9]{4}"},
    {"alternation", "refused|denied|expired|corrupt"},
    {"katakana", "\\p{Katakana}{4,}"},
    {"backtracking", "(\\w+)\\s+\\1\\b"},
    {"dot_star", ".*session.*failed"},
};

void run(benchmark::State& state, bool bundled, const Case& c, bool sjis, std::size_t bytes) {
  std::string pattern = c.pattern, text = text_of(bytes);
  if (sjis) pattern = to_sjis(pattern), text = to_sjis(text);
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const auto* s = reinterpret_cast<const OnigUChar*>(text.data());
  OnigRegex regex = nullptr;
  OnigErrorInfo info{};
  const SystemOnig& lib = system_onig();
  int code = bundled ? onig_new(&regex, p, p + pattern.size(), ONIG_OPTION_NONE,
                                sjis ? &OnigEncodingSJIS : &OnigEncodingUTF8, OnigDefaultSyntax, &info)
                     : lib.compile(&regex, p, p + pattern.size(), ONIG_OPTION_NONE,
                                   sjis ? lib.sjis : lib.utf8, lib.syntax, &info);
  if (code != ONIG_NORMAL) {
    state.SkipWithError("pattern did not compile");
    return;
  }
  for (auto _ : state) {
    int r = bundled ? zelvora_impl::bounded_search(regex, s, s, s + text.size(), ONIG_OPTION_NONE)
                    : lib.search(regex, s, s + text.size(), s, s + text.size(), nullptr,
                                 ONIG_OPTION_NONE);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // Each copy frees only what it made; the process ends right after anyway.
}

// Rows whose search costs time without costing retries: how long the system library takes over
// each, once, against the bundled one, which stops at the time limit.
struct SlowCase {
  const char* name;
  std::string pattern;
  bool sjis;
  std::string subject;
};

std::string times(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

void run_slow(benchmark::State& state, bool bundled, const SlowCase& c) {
  const auto* p = reinterpret_cast<const OnigUChar*>(c.pattern.data());
  const auto* s = reinterpret_cast<const OnigUChar*>(c.subject.data());
  const SystemOnig& lib = system_onig();
  OnigRegex regex = nullptr;
  OnigErrorInfo info{};
  const int code =
      bundled ? onig_new(&regex, p, p + c.pattern.size(), ONIG_OPTION_NONE,
                         c.sjis ? &OnigEncodingSJIS : &OnigEncodingUTF8, OnigDefaultSyntax, &info)
              : lib.compile(&regex, p, p + c.pattern.size(), ONIG_OPTION_NONE,
                            c.sjis ? lib.sjis : lib.utf8, lib.syntax, &info);
  if (code != ONIG_NORMAL) {
    state.SkipWithError(("pattern did not compile: " + std::to_string(code)).c_str());
    return;
  }
  int r = 0;
  for (auto _ : state) {
    r = bundled ? zelvora_impl::bounded_search(regex, s, s, s + c.subject.size(), ONIG_OPTION_NONE)
                : lib.search(regex, s, s + c.subject.size(), s, s + c.subject.size(), nullptr,
                             ONIG_OPTION_NONE);
  }
  state.SetLabel(r >= 0 ? "match" : r == ONIG_MISMATCH ? "no match" : "error " + std::to_string(r));
}

void register_slow_cases() {
  static const SlowCase cases[] = {
      {"star_star_linebreak_2k", ".*.*\\R", false, std::string(2000, 'a')},
      {"absent_then_end_4k", "(?~ .*)\\Z", false, times(" x", 2000)},
      {"sjis_lookbehind_8k", "(?<=7t{,2}+)", true, std::string(8000, '\x88')},
      {"sjis_possessive_run_6k", "\\D{2,2}+[^;]++\x83\x7DY", true,
       times("\x88\x88", 3000) + "\x83\x7DY"},
  };
  for (const auto& c : cases) {
    for (bool bundled : {false, true}) {
      const std::string name = std::string(bundled ? "slow/bundled/" : "slow/system/") + c.name;
      benchmark::RegisterBenchmark(name.c_str(), [&c, bundled](benchmark::State& state) {
        run_slow(state, bundled, c);
      })->Iterations(1)->Unit(benchmark::kSecond);
    }
  }
}

void register_cases() {
  zelvora_impl::ensure_onig_initialized();
  register_slow_cases();
  for (const auto& c : kCases) {
    for (bool sjis : {false, true}) {
      for (std::size_t bytes : {std::size_t{100}, std::size_t{1024}, std::size_t{65536}}) {
        for (bool bundled : {false, true}) {
          std::string name = std::string(bundled ? "bundled/" : "system/") + c.name +
                             (sjis ? "/sjis/" : "/utf8/") + std::to_string(bytes);
          benchmark::RegisterBenchmark(name.c_str(), [=, &c](benchmark::State& state) {
            run(state, bundled, c, sjis, bytes);
          });
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_cases();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
