// Every unit test runs with time limits far above what any of them costs, so that whether a test
// passes never depends on the machine's speed (an emulated AArch64 runs compiles ten times
// slower). The tests of the time limits themselves set short ones for their own duration.
#include <gtest/gtest.h>

#include "udf_harness.h"

namespace zelvora_impl {
namespace {

class RoomyTimeLimits : public ::testing::Environment {
 public:
  void SetUp() override { set_time_limits(testing::kRoomyTimeLimits); }
};

[[maybe_unused]] ::testing::Environment* const kRoomy =
    ::testing::AddGlobalTestEnvironment(new RoomyTimeLimits);

}  // namespace
}  // namespace zelvora_impl
