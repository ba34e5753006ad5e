// zelvora_noop(str, pat[, enc]): takes the match function's arguments and does nothing with them,
// so that the server benchmark can measure what the server itself spends calling a UDF on a row
// (the floor that no row function goes below). Benchmark use only: built with
// -DZELVORA_BENCHMARKS=ON beside zelvora.so and never installed.
#include <mysql.h>

extern "C" {

__attribute__((visibility("default"))) my_bool zelvora_noop_init(UDF_INIT* initid, UDF_ARGS* args,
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

}  // extern "C"
