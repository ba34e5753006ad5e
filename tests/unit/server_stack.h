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
#include <utility>

namespace zelvora_impl::testing {

// MariaDB's thread_stack is 292 KB (299,008 bytes) by default, part of it in use before a UDF is
// called; 256 KB is what the library can count on.
inline constexpr std::size_t kServerStackBytes = 256 * 1024;

// A thread with a kServerStackBytes stack of its own (and a guard page below it), started at
// once. Tests that need threads of their own use these too: under qemu-aarch64, a thread whose
// stack glibc allocates never starts.
class ServerThread {
 public:
  explicit ServerThread(std::function<void()> body) : body_(std::move(body)) {
    mapping_ = mmap(nullptr, kGuard + kServerStackBytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping_ == MAP_FAILED) return;
    auto* base = static_cast<unsigned char*>(mapping_);
    mprotect(base, kGuard, PROT_NONE);
    stack_ = base + kGuard;
    std::memset(stack_, kPaint, kServerStackBytes);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack_, kServerStackBytes);
    auto run = [](void* raw) -> void* {
      static_cast<ServerThread*>(raw)->body_();
      return nullptr;
    };
    started_ = pthread_create(&thread_, &attr, run, this) == 0;
    pthread_attr_destroy(&attr);
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  ~ServerThread() {
    join();
    if (mapping_ != MAP_FAILED) munmap(mapping_, kGuard + kServerStackBytes);
  }

  // Waits for the body to end; returns the most stack it used, found by painting the stack
  // beforehand (0 if the thread could not be started).
  std::size_t join() {
    if (started_) pthread_join(thread_, nullptr);
    started_ = false;
    if (stack_ == nullptr) return 0;
    std::size_t untouched = 0;
    while (untouched < kServerStackBytes && stack_[untouched] == kPaint) ++untouched;
    return kServerStackBytes - untouched;
  }

 private:
  static constexpr std::size_t kGuard = 4096;
  static constexpr unsigned char kPaint = 0xA5;
  std::function<void()> body_;
  void* mapping_ = MAP_FAILED;
  unsigned char* stack_ = nullptr;
  pthread_t thread_{};
  bool started_ = false;
};

// Runs `body` on a fresh ServerThread and returns the most stack it used.
inline std::size_t on_server_sized_stack(const std::function<void()>& body) {
  ServerThread thread(body);
  return thread.join();
}

}  // namespace zelvora_impl::testing

#endif
