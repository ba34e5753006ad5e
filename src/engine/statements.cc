// The statements running now, each a group of the zelvora() calls one thread has alive.
#include "statements.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>

#include "arena.h"

namespace zelvora_impl {
namespace {

// The statements running now; rarely more than the connections.
std::mutex registry_lock;
MemoryGroup* registry = nullptr;
std::atomic<bool> running{false};  // registry != nullptr, read without the lock

}  // namespace

MemoryGroup* join_statement() noexcept {
  const unsigned long self = static_cast<unsigned long>(pthread_self());
  std::lock_guard<std::mutex> hold(registry_lock);
  for (MemoryGroup* g = registry; g != nullptr; g = g->next) {
    if (g->owner == self) {
      ++g->members;
      return g;
    }
  }
  auto* g = new (std::nothrow) MemoryGroup;
  if (g == nullptr) return nullptr;
  g->members = 1;
  g->owner = self;
  g->next = registry;
  if (registry != nullptr) registry->prev = g;
  registry = g;
  running.store(true, std::memory_order_relaxed);
  return g;
}

void leave_statement(MemoryGroup* group) noexcept {
  if (group == nullptr) return;
  bool last = false;
  {
    std::lock_guard<std::mutex> hold(registry_lock);
    if (--group->members > 0) return;
    if (group->prev != nullptr) group->prev->next = group->next;
    else registry = group->next;
    if (group->next != nullptr) group->next->prev = group->prev;
    last = registry == nullptr;
    running.store(!last, std::memory_order_relaxed);
  }
  delete group;
  // Its patterns were freed before it left. (One that begins meanwhile only finds fewer chunks
  // warm.)
  if (last) trim_chunk_pool();
}

bool statements_running() noexcept { return running.load(std::memory_order_relaxed); }

}  // namespace zelvora_impl
