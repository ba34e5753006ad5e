// Runs test code on a thread whose stack is the size of a server thread's, so that a fault that
// needs more stack than the server has shows up as a crash here rather than passing on the main
// thread's 8 MB.
#ifndef ZELVORA_TESTS_SERVER_STACK_H
#define ZELVORA_TESTS_SERVER_STACK_H

#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <functional>

namespace zelvora_impl::testing {

// MariaDB's thread_stack is 292 KB (299,008 bytes) by default, part of it in use before a UDF is
// called; 256 KB is what the library can count on.
inline constexpr std::size_t kServerStackBytes = 256 * 1024;

// Runs `body` on a fresh thread with a kServerStackBytes stack (and a guard page below it) and
// returns the most stack it used, found by painting the stack beforehand.
inline std::size_t on_server_sized_stack(const std::function<void()>& body) {
  constexpr std::size_t kGuard = 4096;
  constexpr unsigned char kPaint = 0xA5;
  void* mapping = mmap(nullptr, kGuard + kServerStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return 0;
  auto* base = static_cast<unsigned char*>(mapping);
  mprotect(base, kGuard, PROT_NONE);
  unsigned char* stack = base + kGuard;
  std::memset(stack, kPaint, kServerStackBytes);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, kServerStackBytes);
  pthread_t thread;
  auto run = [](void* raw) -> void* {
    (*static_cast<const std::function<void()>*>(raw))();
    return nullptr;
  };
  pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body));
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  std::size_t untouched = 0;
  while (untouched < kServerStackBytes && stack[untouched] == kPaint) ++untouched;
  munmap(mapping, kGuard + kServerStackBytes);
  return kServerStackBytes - untouched;
}

}  // namespace zelvora_impl::testing

#endif
