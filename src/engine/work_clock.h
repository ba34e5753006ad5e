// The work clock: the bottom of the house. A compile or a row's search starts it with its time
// limit, the bundled Oniguruma reports its work to it (third_party/oniguruma-time-limit.patch),
// and the memory and stack code below the pattern layer tell it when they may wait in the kernel.
// One clock a thread; nothing here knows what a pattern is.
#ifndef ZELVORA_WORK_CLOCK_H
#define ZELVORA_WORK_CLOCK_H

namespace zelvora_impl {

// Starts this thread's clock with `limit_ms` of its CPU time; `search` for a row's search, false
// for a compile.
void start_clock(long limit_ms, bool search) noexcept;
// Stops the clock; whether the time ran out.
bool stop_clock() noexcept;
// Whether a row's search is running on this thread.
bool searching() noexcept;
// Called before a system call that may keep the thread waiting (memory or a stack mapped or
// unmapped for a compile): the work clock reads the thread's CPU time now if it has not yet, so
// that a wait there, when many threads map memory at once, is not taken for work.
void before_waiting() noexcept;

}  // namespace zelvora_impl

#endif
