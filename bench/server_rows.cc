// The server benchmark's rows, without the server: calls the row function of a plugin file
// (zelvora.so, or zelvora_noop/zelvora_touch in zelvora_noop.so) over rows written by
// server_bench.py's generator, each copied into one buffer first as the server copies a value,
// and prints ns per row (the fastest of the repetitions). Under valgrind --tool=cachegrind the
// same run counts instructions, which a shared machine's noise does not move
// (bench/row_instructions.sh).
//
//   server_rows PLUGIN.so FUNCTION ROWS_FILE PATTERN ENCODING [REPETITIONS]
//
// ROWS_FILE holds each row as a 4-byte little-endian length and its bytes.
#include <dlfcn.h>
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s PLUGIN.so FUNCTION ROWS_FILE PATTERN ENCODING [REPETITIONS]\n",
                 argv[0]);
    return 2;
  }
  void* plugin = dlopen(argv[1], RTLD_NOW);
  if (plugin == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  const std::string function = argv[2];
#ifdef ZELVORA_HAVE_MY_BOOL
  using Init = my_bool (*)(UDF_INIT*, UDF_ARGS*, char*);
#else
  using Init = bool (*)(UDF_INIT*, UDF_ARGS*, char*);
#endif
  using Row = long long (*)(UDF_INIT*, UDF_ARGS*, char*, char*);
  using Deinit = void (*)(UDF_INIT*);
  auto init = reinterpret_cast<Init>(dlsym(plugin, (function + "_init").c_str()));
  auto row = reinterpret_cast<Row>(dlsym(plugin, function.c_str()));
  auto deinit = reinterpret_cast<Deinit>(dlsym(plugin, (function + "_deinit").c_str()));
  if (init == nullptr || row == nullptr) {
    std::fprintf(stderr, "%s: no %s in %s\n", argv[0], function.c_str(), argv[1]);
    return 1;
  }
  std::ifstream in(argv[3], std::ios::binary);
  const std::vector<char> all{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::pair<std::size_t, unsigned>> rows;
  for (std::size_t at = 0; at + 4 <= all.size();) {
    unsigned n;
    std::memcpy(&n, &all[at], 4);
    rows.emplace_back(at + 4, n);
    at += 4 + n;
  }
  std::string pattern = argv[4], encoding = argv[5];
  const int repetitions = argc > 6 ? std::atoi(argv[6]) : 7;

  char* values[3] = {nullptr, pattern.data(), encoding.data()};
  unsigned long lengths[3] = {0, pattern.size(), encoding.size()};
  Item_result types[3] = {STRING_RESULT, STRING_RESULT, STRING_RESULT};
  char maybe_null[3] = {0, 0, 0};
  UDF_ARGS args{};
  args.arg_count = 3;
  args.arg_type = types;
  args.args = values;
  args.lengths = lengths;
  args.maybe_null = maybe_null;
  UDF_INIT initid{};
  char message[MYSQL_ERRMSG_SIZE];
  if (init(&initid, &args, message) != 0) {
    std::fprintf(stderr, "%s: refused: %s\n", argv[0], message);
    return 1;
  }
  static char value[64 * 1024];
  double best = 1e300;
  long long matched = 0;
  for (int r = 0; r < repetitions; ++r) {
    matched = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [at, n] : rows) {
      std::memcpy(value, &all[at], std::min<std::size_t>(n, sizeof value));
      values[0] = value;
      lengths[0] = n;
      char is_null = 0, error = 0;
      matched += row(&initid, &args, &is_null, &error);
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / static_cast<double>(rows.size()));
  }
  if (deinit != nullptr) deinit(&initid);
  std::printf("%.1f ns/row, %lld of %zu rows matched\n", best, matched, rows.size());
  return 0;
}
