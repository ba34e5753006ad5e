// libFuzzer target: how far past its time limit a row's search runs, over patterns and subjects
// the fuzzer makes, with the search time limit at 5 ms. It stops the run (a crash with its own
// message) when a row spends more than 250 ms of CPU past the limit: a loop of the engine that
// reports no work runs on for seconds, while every other row ends within a clock read.
//
// Input layout:
//   byte 0    an accepted encoding, by index (tests/unit/hostile_shapes.h)
//   byte 1    bit 7 clear: a hostile shape of that encoding by index (byte 2), with the rest of the
//             input put into its pattern at byte 3's offset, so that the fuzzer works from the
//             shapes without a corpus; bit 7 set: the rest is a pattern field (a length byte and
//             its bytes), then a subject piece, repeated to 2^(byte 1 & 0x1F) bytes at most
//             (1 MB)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostile_shapes.h"
#include "server_stack.h"
#include "udf_harness.h"

namespace {

using zelvora_impl::testing::EncodingPieces;
using zelvora_impl::testing::HostileShape;

constexpr long kLimitMs = 5;
constexpr double kAllowedOverrunMs = 250;
// Shapes are divided by this, so that each run is a few milliseconds of setting up.
constexpr std::size_t kShapeScale = 4;

const std::vector<EncodingPieces>& encodings() {
  static const auto all = zelvora_impl::testing::accepted_encodings();
  return all;
}

const std::vector<HostileShape>& shapes_of(std::size_t encoding) {
  static std::vector<std::vector<HostileShape>> all = [] {
    std::vector<std::vector<HostileShape>> out;
    for (const auto& e : encodings()) out.push_back(zelvora_impl::testing::hostile_shapes(e, kShapeScale));
    return out;
  }();
  return all[encoding];
}

struct Case {
  std::string encoding;
  std::string pattern;
  std::string subject;
};

Case decode(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  const std::size_t e = byte() % encodings().size();
  const std::uint8_t mode = byte();
  Case c{encodings()[e].name, "", ""};
  if ((mode & 0x80) == 0) {
    const auto& shapes = shapes_of(e);
    const HostileShape& shape = shapes[byte() % shapes.size()];
    const std::size_t offset = byte() % (shape.pattern.size() + 1);
    c.pattern = shape.pattern;
    c.pattern.insert(offset, reinterpret_cast<const char*>(data + at), size - at);
    c.subject = shape.subject;
    return c;
  }
  const std::size_t pattern_length = std::min<std::size_t>(byte(), size - at);
  c.pattern.assign(reinterpret_cast<const char*>(data + at), pattern_length);
  at += pattern_length;
  std::string piece(reinterpret_cast<const char*>(data + at), size - at);
  if (piece.empty()) piece = "a";
  const std::size_t target = std::size_t{1} << std::min<unsigned>(mode & 0x1F, 20);
  while (c.subject.size() < target) c.subject += piece;
  return c;
}

void run_one(const Case& c) {
  zelvora_impl::testing::MatchCall call(
      {zelvora_impl::testing::column(), zelvora_impl::testing::lit(c.pattern),
       zelvora_impl::testing::lit(c.encoding)});
  if (call.refused()) return;
  const long long started = zelvora_impl::testing::thread_cpu_ns();
  call.row({c.subject});
  const double ms = static_cast<double>(zelvora_impl::testing::thread_cpu_ns() - started) / 1e6;
  if (ms - static_cast<double>(kLimitMs) > kAllowedOverrunMs) {
    // Also on stdout, which -close_fd_mask=2 leaves open.
    std::printf("overrun_fuzz: a row ran %.1f ms of CPU past a %ld ms limit (%s, pattern of "
                "%zu bytes, subject of %zu)\n",
                ms - static_cast<double>(kLimitMs), kLimitMs, c.encoding.c_str(),
                c.pattern.size(), c.subject.size());
    std::fflush(stdout);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvora_impl::set_time_limits({kLimitMs, zelvora_impl::kCompileTimeLimitMs});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Case c = decode(data, size);
  zelvora_impl::testing::on_server_sized_stack([&] { run_one(c); });
  return 0;
}
