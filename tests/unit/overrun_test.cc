// How far past its time limit a search can run: every hostile shape in every accepted encoding,
// each a single row with a 5 ms limit, must end within kAllowedOverrunMs of CPU time past it. A
// search that reports its work stops within a clock read or two (tens of microseconds); one that
// reaches a loop that reports nothing runs on for seconds, so the margin is far from both, and
// measuring the row's own CPU time keeps a busy machine's waits out of the figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "hostile_shapes.h"
#include "server_stack.h"
#include "udf_harness.h"

namespace zelvora_impl::testing {
namespace {

constexpr long kLimitMs = 5;
constexpr double kAllowedOverrunMs = 250;

class Overrun : public ::testing::TestWithParam<EncodingPieces> {};

TEST_P(Overrun, EverySearchEndsSoonAfterItsTimeLimit) {
  const EncodingPieces& encoding = GetParam();
  TimeLimitsForTest limits({kLimitMs, kRoomyTimeLimits.compile_ms});
  double worst = 0;
  std::string worst_shape;
  for (const auto& shape : hostile_shapes(encoding)) {
    // SCOPED_TRACE is per thread, so each message names the shape itself.
    on_server_sized_stack([&] {
      MatchCall call({column(), lit(shape.pattern), lit(encoding.name)});
      ASSERT_FALSE(call.refused()) << shape.name << ": " << call.message();
      ::testing::internal::CaptureStderr();
      const long long started = thread_cpu_ns();
      call.row({shape.subject});
      const double ms = static_cast<double>(thread_cpu_ns() - started) / 1e6;
      ::testing::internal::GetCapturedStderr();
      const double overrun = std::max(0.0, ms - static_cast<double>(kLimitMs));
      EXPECT_LT(overrun, kAllowedOverrunMs) << shape.name << ": CPU ms of the row: " << ms;
      if (overrun >= worst) {
        worst = overrun;
        worst_shape = shape.name;
      }
    });
  }
  std::printf("%s: worst overrun past a %ld ms search limit %.2f ms CPU (%s)\n",
              encoding.name.c_str(), kLimitMs, worst, worst_shape.c_str());
}

std::string encoding_test_name(const ::testing::TestParamInfo<EncodingPieces>& info) {
  std::string out;
  for (char c : info.param.name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

INSTANTIATE_TEST_SUITE_P(AcceptedEncodings, Overrun, ::testing::ValuesIn(accepted_encodings()),
                         encoding_test_name);

}  // namespace
}  // namespace zelvora_impl::testing
