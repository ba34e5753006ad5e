// zelvora_noop(str, pat[, enc]): takes the match function's arguments and does nothing with them,
// so that the server benchmark can measure what the server itself spends calling a UDF on a row
// (the floor that no row function goes below). Benchmark use only: built with
// -DZELVORA_BENCHMARKS=ON beside zelvora.so and never installed.
#include <mysql.h>

// my_bool where the server's header has it (MariaDB), bool in MySQL 8 and later.
#ifdef ZELVORA_HAVE_MY_BOOL
using udf_init_result = my_bool;
#else
using udf_init_result = bool;
#endif

extern "C" {

__attribute__((visibility("default"))) udf_init_result zelvora_noop_init(UDF_INIT* initid,
                                                                          UDF_ARGS* args,
                                                                          char* message) noexcept {
  if (args->arg_count != 2 && args->arg_count != 3) {
    const char text[] = "zelvora_noop(): requires two or three arguments";
    for (unsigned i = 0; i < sizeof text; ++i) message[i] = text[i];
    return 1;
  }
  // The same declaration as zelvora's, so that the server treats both results alike.
  initid->maybe_null = 1;
  return 0;
}

__attribute__((visibility("default"))) long long zelvora_noop(UDF_INIT*, UDF_ARGS*, char*,
                                                              char*) noexcept {
  return 0;
}

// zelvora_touch(str, pat[, enc]): reads every byte of `str` and answers 0. The floor for a row
// function that has to look at the row at all, which the no-op above never does: what is left
// between it and zelvora is zelvora's own work.
__attribute__((visibility("default"))) udf_init_result zelvora_touch_init(UDF_INIT* initid,
                                                                           UDF_ARGS* args,
                                                                           char* message) noexcept {
  return zelvora_noop_init(initid, args, message);
}

__attribute__((visibility("default"))) long long zelvora_touch(UDF_INIT*, UDF_ARGS* args, char*,
                                                               char*) noexcept {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(args->args[0]);
  if (p == nullptr) return 0;
  unsigned char all = 0;
  for (unsigned long i = 0; i < args->lengths[0]; ++i) all |= p[i];
  // Never true for text (every byte would have to be 0xFF), but the compiler cannot know that.
  return all == 0xFF && args->lengths[0] == 1 ? 1 : 0;
}

}  // extern "C"
