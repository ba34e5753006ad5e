#include "private_stack.h"
#include "work_clock.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#define ZELVORA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELVORA_ASAN 1
#endif
#endif
#ifdef ZELVORA_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

#ifndef ZELVORA_CALL_ON_STACK
#include <ucontext.h>
#endif

namespace zelvora_impl {
namespace {

// The page below each stack is left inaccessible, so that an overflow faults instead of
// writing over whatever the kernel mapped next.
const std::size_t kGuardBytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

struct Stack {
  unsigned char* base = nullptr;  // the guard page; the usable stack is above it

  unsigned char* bottom() const noexcept { return base + kGuardBytes; }
  unsigned char* top() const noexcept { return bottom() + kPrivateStackBytes; }
};

// A compile that went deeper than this leaves its pages to the kernel when the stack goes back to
// the pool, so that one deep pattern does not keep megabytes resident for the process's life.
constexpr std::size_t kKeptBytes = 256 << 10;
constexpr std::uint64_t kCanary = 0x7a656c766f726121;  // overwritten by a deeper compile

std::uint64_t* canary(const Stack& stack) noexcept {
  return reinterpret_cast<std::uint64_t*>(stack.top() - kKeptBytes);
}

bool map_stack(Stack& stack) noexcept {
  void* p = mmap(nullptr, kGuardBytes + kPrivateStackBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return false;
  stack.base = static_cast<unsigned char*>(p);
  if (mprotect(stack.base, kGuardBytes, PROT_NONE) != 0) {
    munmap(p, kGuardBytes + kPrivateStackBytes);
    return false;
  }
  *canary(stack) = kCanary;
  return true;
}

void unmap_stack(const Stack& stack) noexcept { munmap(stack.base, kGuardBytes + kPrivateStackBytes); }

// Stacks not in use, one a slot. Statements compile on many threads at once, but rarely more
// than a few at the same instant; a stack that finds no free slot is unmapped after use. Slots
// are taken and filled with one atomic exchange, which costs a compile far less than a lock.
constexpr int kPooled = 4;
std::atomic<unsigned char*> pool[kPooled];

bool take(Stack& stack) noexcept {
  for (auto& slot : pool) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (unsigned char* base = slot.exchange(nullptr, std::memory_order_acquire)) {
      stack.base = base;
      return true;
    }
  }
  // Many compiles at once: mapping a stack may wait for other threads' mappings.
  before_waiting();
  return map_stack(stack);
}

void give_back(const Stack& stack) noexcept {
  if (*canary(stack) != kCanary) {
    before_waiting();
    madvise(stack.bottom(), kPrivateStackBytes - kKeptBytes, MADV_DONTNEED);
    *canary(stack) = kCanary;
  }
  for (auto& slot : pool) {
    unsigned char* empty = nullptr;
    if (slot.compare_exchange_strong(empty, stack.base, std::memory_order_release,
                                     std::memory_order_relaxed))
      return;
  }
  before_waiting();
  unmap_stack(stack);
}

// The server unloads the library on DROP FUNCTION once no statement uses it, so no stack is in
// use by then.
__attribute__((destructor)) void release_pool() {
  for (auto& slot : pool) {
    if (unsigned char* base = slot.exchange(nullptr)) unmap_stack(Stack{base});
  }
}

struct Call {
  void (*fn)(void*);
  void* arg;
#ifdef ZELVORA_ASAN
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
#endif
};

void on_private_stack(void* raw) noexcept {
  Call& call = *static_cast<Call*>(raw);
#ifdef ZELVORA_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &call.caller_bottom, &call.caller_size);
#endif
  call.fn(call.arg);
#ifdef ZELVORA_ASAN
  __sanitizer_start_switch_fiber(nullptr, call.caller_bottom, call.caller_size);
#endif
}

}  // namespace

#ifndef ZELVORA_CALL_ON_STACK

namespace {

// Portable, but swapcontext() also saves and restores the signal mask: two system calls a switch.
struct Switch {
  ucontext_t caller;
  ucontext_t callee;
  Call* call;
};

void ucontext_entry(unsigned hi, unsigned lo) noexcept {
  auto* s = reinterpret_cast<Switch*>((static_cast<std::uintptr_t>(hi) << 32) | lo);
  on_private_stack(s->call);
}

void switch_to(Call& call, const Stack& stack) noexcept {
  Switch s{};
  s.call = &call;
  getcontext(&s.callee);
  s.callee.uc_stack.ss_sp = stack.bottom();
  s.callee.uc_stack.ss_size = kPrivateStackBytes;
  s.callee.uc_link = &s.caller;
  const auto self = reinterpret_cast<std::uintptr_t>(&s);
  makecontext(&s.callee, reinterpret_cast<void (*)()>(ucontext_entry), 2,
              static_cast<unsigned>(self >> 32), static_cast<unsigned>(self & 0xffffffffu));
  swapcontext(&s.caller, &s.callee);
}

}  // namespace

#else

// The frame pointer keeps the caller's stack pointer, and the CFI says so, so debuggers and
// unwinders can walk from a compile back into the server.

#if defined(__x86_64__)
asm(R"(
  .text
  .p2align 4
  .globl zelvora_call_on_stack
  .hidden zelvora_call_on_stack
  .type zelvora_call_on_stack, @function
zelvora_call_on_stack:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  movq %rdx, %rsp
  callq *%rsi
  movq %rbp, %rsp
  popq %rbp
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
  .size zelvora_call_on_stack, .-zelvora_call_on_stack
)");
#elif defined(__aarch64__)
asm(R"(
  .text
  .p2align 2
  .globl zelvora_call_on_stack
  .hidden zelvora_call_on_stack
  .type zelvora_call_on_stack, %function
zelvora_call_on_stack:
  .cfi_startproc
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset x29, -16
  .cfi_offset x30, -8
  mov x29, sp
  .cfi_def_cfa_register x29
  mov sp, x2
  blr x1
  mov sp, x29
  .cfi_def_cfa_register sp
  ldp x29, x30, [sp], #16
  .cfi_def_cfa_offset 0
  ret
  .cfi_endproc
  .size zelvora_call_on_stack, .-zelvora_call_on_stack
)");
#endif

namespace {

void switch_to(Call& call, const Stack& stack) noexcept {
  zelvora_call_on_stack(&call, on_private_stack, stack.top());
}

}  // namespace

#endif

bool run_on_private_stack(void (*fn)(void*), void* arg) noexcept {
  Stack stack;
  if (!take(stack)) return false;
  Call call{fn, arg};
#ifdef ZELVORA_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, stack.bottom(), kPrivateStackBytes);
#endif
  switch_to(call, stack);
#ifdef ZELVORA_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  give_back(stack);
  return true;
}

}  // namespace zelvora_impl
