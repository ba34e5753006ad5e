// Which statement a zelvora() call belongs to, for the memory bound each statement has
// (pattern_memory.h).
#ifndef ZELVORA_STATEMENTS_H
#define ZELVORA_STATEMENTS_H

#include <atomic>
#include <cstddef>

namespace zelvora_impl {

// One statement's share: every zelvora() call initialised on a thread while others of that thread
// are still alive belongs to the same statement (a thread runs one statement at a time; a stored
// function's statements join the statement that called it).
struct MemoryGroup {
  std::atomic<std::size_t> bytes{0};  // charged to the group now
  // Under the registry's lock:
  std::size_t members = 0;
  unsigned long owner = 0;  // the thread, as pthread_self() names it
  MemoryGroup* next = nullptr;
  MemoryGroup* prev = nullptr;
};

// Joins the statement running on this thread, or begins one. Null when no memory is left.
MemoryGroup* join_statement() noexcept;
// Leaves the group, from any thread. The last to leave ends it; when no statement is left, the
// freed chunks kept past the first 8 MB go back to the system (arena.h).
void leave_statement(MemoryGroup* group) noexcept;
// Whether some statement is running.
bool statements_running() noexcept;

}  // namespace zelvora_impl

#endif
