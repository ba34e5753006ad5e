// The work clock: what limits the time of the compile or the search running on this thread.
#include "work_clock.h"

#include <time.h>

#include <cstdint>

namespace zelvora_impl {
namespace {

// What limits the time of the compile or search running on this thread. Oniguruma reports its
// work every so many steps (third_party/oniguruma-time-limit.patch), so a search that ends
// sooner never asks at all, and one that does asks every few microseconds.
//
// The limit is on the thread's CPU time, so that whether a row fails does not depend on how
// busy the server is. Reading that clock is a system call (about a microsecond here, as much as
// an ordinary compile), though, so the clock starts with the coarse wall clock, which costs a
// few nanoseconds, and the CPU time is first read only once the work has run kCpuAfterNs by the
// wall clock: the time before that is taken as CPU time (with the coarse clock's tick added), so
// the deadline is never later than the true one, and at most kCpuAfterNs earlier. But not a
// wait: the work reports every few microseconds, so a wall-clock gap of more than kWaitGapNs
// between two reports (or the start and the first) is the thread kept off its processor
// (preempted on a busy server, the virtual machine paused), and all of it but kWaitGapNs is left
// out. Taken in full, a wait of half a second before the first read made a compile or a row
// that had worked a few milliseconds fail with the time limit.
// Later questions read the coarse clock, and the CPU time only when the wall deadline passes;
// if the thread was kept waiting, the deadline moves on by what it lost.
//
// Once the time is up it stays up until the next start: every later question says so, so that
// Oniguruma unwinds at its next check, and the caller reports the limit whatever Oniguruma
// returned (a walk that stopped early may have answered something else meanwhile).
struct WorkClock {
  bool running = false;
  bool search = false;              // a row's search, not a compile
  bool cpu_known = false;
  bool expired = false;
  std::uint32_t steps = 0;          // reported since the clock was last read
  std::int64_t started = 0;         // coarse wall clock, ns
  std::int64_t last_report = 0;     // coarse wall clock at the last question, ns
  std::int64_t waited = 0;          // ns of wall clock before the CPU time was read, not work
  std::int64_t limit = 0;           // ns
  std::int64_t wall_deadline = 0;   // ns
  std::int64_t cpu_deadline = 0;    // ns
};
// Read at every search's start and end: initial-exec, like pattern_memory.cc's account pointer.
[[gnu::tls_model("initial-exec")]] thread_local WorkClock work_clock;

// A walk reads the clock after this many steps: about 10 µs of byte steps.
constexpr std::uint32_t kStepsPerClockRead = 16384;
// The CPU time is first read after this, or at the wall deadline when the limit is shorter.
constexpr std::int64_t kCpuAfterNs = 20'000'000;
// A longer gap between two questions than this is a wait, not work (the coarse clock's tick
// added): the work between them is kStepsPerClockRead steps.
constexpr std::int64_t kWaitGapNs = 10'000'000;

std::int64_t now_ns(clockid_t clock) noexcept {
  timespec t{};
  clock_gettime(clock, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

std::int64_t coarse_tick_ns() noexcept {
  static const std::int64_t tick = [] {
    timespec t{};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &t) != 0) return std::int64_t{10'000'000};
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
  }();
  return tick;
}

// The wall clock since the start that may have been work, before the CPU time is first read:
// all of it but the waits.
std::int64_t worked_ns(WorkClock& clock, std::int64_t wall) noexcept {
  const std::int64_t gap = wall - clock.last_report;
  const std::int64_t longest_work = kWaitGapNs + coarse_tick_ns();
  if (gap > longest_work) clock.waited += gap - longest_work;
  clock.last_report = wall;
  return wall - clock.started - clock.waited;
}

void read_cpu_time(WorkClock& clock, std::int64_t wall) noexcept {
  clock.cpu_known = true;
  clock.cpu_deadline = now_ns(CLOCK_THREAD_CPUTIME_ID) - worked_ns(clock, wall) -
                       coarse_tick_ns() + clock.limit;
}

bool time_is_up() noexcept {
  auto& clock = work_clock;
  if (!clock.running) return false;
  if (clock.expired) return true;
  const std::int64_t wall = now_ns(CLOCK_MONOTONIC_COARSE);
  if (!clock.cpu_known) {
    if (wall - clock.started < kCpuAfterNs && wall < clock.wall_deadline) {
      clock.last_report = wall;
      return false;
    }
    read_cpu_time(clock, wall);
  }
  if (wall < clock.wall_deadline) return false;
  const std::int64_t left = clock.cpu_deadline - now_ns(CLOCK_THREAD_CPUTIME_ID);
  if (left <= 0) {
    clock.expired = true;
    return true;
  }
  clock.wall_deadline = wall + left;
  return false;
}

}  // namespace

void start_clock(long limit_ms, bool search) noexcept {
  auto& clock = work_clock;
  clock.running = true;
  clock.search = search;
  clock.cpu_known = false;
  clock.expired = false;
  clock.steps = 0;
  clock.limit = std::int64_t{limit_ms} * 1'000'000;
  clock.started = clock.last_report = now_ns(CLOCK_MONOTONIC_COARSE);
  clock.waited = 0;
  clock.wall_deadline = clock.started + clock.limit;
}

// Stops the clock; whether the time ran out.
bool stop_clock() noexcept {
  work_clock.running = false;
  return work_clock.expired;
}

bool searching() noexcept { return work_clock.running && work_clock.search; }

void before_waiting() noexcept {
  auto& clock = work_clock;
  if (clock.running && !clock.cpu_known) read_cpu_time(clock, now_ns(CLOCK_MONOTONIC_COARSE));
}

}  // namespace zelvora_impl

// Called by the bundled Oniguruma (third_party/oniguruma-time-limit.patch, regenc.h).
extern "C" __attribute__((visibility("hidden"))) int zelvora_onig_time_is_up() noexcept {
  return zelvora_impl::time_is_up() ? 1 : 0;
}

extern "C" __attribute__((visibility("hidden"))) int zelvora_onig_work(unsigned int steps) noexcept {
  auto& clock = zelvora_impl::work_clock;
  if (!clock.running) return 0;
  if (clock.expired) return 1;
  clock.steps += steps;
  if (clock.steps < zelvora_impl::kStepsPerClockRead) return 0;
  clock.steps = 0;
  return zelvora_impl::time_is_up() ? 1 : 0;
}

