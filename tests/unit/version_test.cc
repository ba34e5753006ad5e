/*
 * Checks the one-line version text that the SQL function returns and the formatter that builds it.
 * A shared helper drives init and then the row call as a server would, and the first test compares
 * its result for no arguments and for three mixed ones. The threaded test skips init and calls the
 * row function directly from server-sized stacks. The last test feeds the formatter made-up
 * release strings to reach the length cap.
 */
#include "version.h"

#include <gtest/gtest.h>
#include "onig.h"

#include <atomic>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "server_stack.h"
#include "zelvora.h"

namespace zelvora_impl {
namespace {

std::string call_version(UDF_ARGS* args) {
  UDF_INIT initid{};
  // Starts at 1 so that the check below proves init itself clears it.
  initid.maybe_null = 1;
  char message[MYSQL_ERRMSG_SIZE];
  EXPECT_EQ(zelvora_version_init(&initid, args, message), 0);
  EXPECT_EQ(initid.maybe_null, 0);
  EXPECT_EQ(initid.max_length, 76u);
  char result[255];
  // With no zero byte beforehand, the strlen below matches the length only if the function writes
  // its own terminator.
  std::memset(result, 'x', sizeof result);
  unsigned long length = 0;
  char is_null = 0, error = 0;
  char* text = zelvora_version(&initid, args, result, &length, &is_null, &error);
  EXPECT_EQ(text, result);
  EXPECT_EQ(is_null, 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(length, std::strlen(result));
  return std::string(text, length);
}

TEST(Version, NamesReleaseDefaultAndOniguruma) {
  const std::string expected = std::string("zelvora-0.2 [Shift_JIS] (oniguruma-") + onig_version() + ")";
  UDF_ARGS none{};
  EXPECT_EQ(call_version(&none), expected);
  // The fixed text takes 36 bytes, so release 6.9.8 gives 41.
  EXPECT_EQ(expected.size(), 36 + std::strlen(onig_version()));

  // Arguments of any number and type are ignored.
  Item_result types[] = {INT_RESULT, STRING_RESULT, REAL_RESULT};
  char a[] = "1", b[] = "x", c[] = "2.5";
  char* values[] = {a, nullptr, c};
  unsigned long lengths[] = {1, 0, 3};
  static_cast<void>(b);
  UDF_ARGS three{};
  three.arg_count = 3;
  three.arg_type = types;
  three.args = values;
  three.lengths = lengths;
  EXPECT_EQ(call_version(&three), expected);
}

// Statements on many threads ask at once; each must read the whole line. Oniguruma's
// onig_version() writes its shared buffer on every call, which once gave "(oniguruma-)".
TEST(Version, SameLineOnEveryThreadAtOnce) {
  // Built before any thread starts, then only read by them.
  const std::string expected = std::string("zelvora-0.2 [Shift_JIS] (oniguruma-") + onig_version() + ")";
  std::atomic<int> wrong{0};
  std::vector<std::unique_ptr<testing::ServerThread>> threads;
  for (int t = 0; t < 8; ++t) {
    threads.push_back(std::make_unique<testing::ServerThread>([&] {
      UDF_INIT initid{};
      UDF_ARGS none{};
      char result[255];
      unsigned long length = 0;
      char is_null = 0, error = 0;
      for (int i = 0; i < 20000; ++i) {
        zelvora_version(&initid, &none, result, &length, &is_null, &error);
        if (std::string(result, length) != expected) ++wrong;
      }
    }));
  }
  // Every thread must end before the count is read.
  for (auto& thread : threads) thread->join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Version, LineIsCappedAt76Bytes) {
  struct Case {
    const char* name;
    std::size_t onig_release_length;
    std::size_t expected_length;
  };
  // 36 + 40 is exactly 76; with 41 the full line is 77 bytes and loses its closing parenthesis.
  const Case cases[] = {{"short", 5, 41}, {"exactly76", 40, 76}, {"cut", 41, 76}, {"long", 200, 76}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string release(c.onig_release_length, '9');
    const std::string full = "zelvora-0.2 [Shift_JIS] (oniguruma-" + release + ")";
    // Room for the capped line, its terminator and eight guard bytes.
    char out[kVersionCap + 1 + 8];
    std::memset(out, 'x', sizeof out);
    std::size_t n = format_version_line(out, "Shift_JIS", release.c_str());
    EXPECT_EQ(n, c.expected_length);
    EXPECT_EQ(std::string(out, n), full.substr(0, n));
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(out[kVersionCap + 1], 'x') << "wrote past the cap";
  }
}

}  // namespace
}  // namespace zelvora_impl
