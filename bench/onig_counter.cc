// Counts onig_new() calls in the process it is preloaded into (LD_PRELOAD), and lets SQL read the
// count:  CREATE FUNCTION onig_compiles RETURNS INTEGER SONAME 'onig_counter.so';
// The server's dlopen() of the same file returns the preloaded copy, so the UDF reads the very
// counter that the interposed onig_new() bumps. Benchmark use only: it is never installed.
#include <dlfcn.h>
#include <mysql.h>
#include <oniguruma.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<long long> g_compiles{0};
using OnigNew = int (*)(OnigRegex*, const OnigUChar*, const OnigUChar*, OnigOptionType, OnigEncoding,
                        OnigSyntaxType*, OnigErrorInfo*);
}  // namespace

extern "C" __attribute__((visibility("default"))) int onig_new(
    OnigRegex* reg, const OnigUChar* pattern, const OnigUChar* pattern_end, OnigOptionType option,
    OnigEncoding enc, OnigSyntaxType* syntax, OnigErrorInfo* einfo) {
  static const auto next = [] {
    auto f = reinterpret_cast<OnigNew>(dlsym(RTLD_NEXT, "onig_new"));
    if (f == nullptr) {
      std::fprintf(stderr, "onig_counter: the real onig_new() is not in reach: %s\n", dlerror());
      std::abort();
    }
    return f;
  }();
  g_compiles.fetch_add(1, std::memory_order_relaxed);
  return next(reg, pattern, pattern_end, option, enc, syntax, einfo);
}

extern "C" __attribute__((visibility("default"))) my_bool onig_compiles_init(UDF_INIT*, UDF_ARGS*,
                                                                             char*) {
  return 0;
}

extern "C" __attribute__((visibility("default"))) long long onig_compiles(UDF_INIT*, UDF_ARGS*,
                                                                          char*, char*) {
  return g_compiles.load(std::memory_order_relaxed);
}
