// A stack the library owns, for work whose depth the server's thread stack cannot be trusted with.
#ifndef ZELVORA_PRIVATE_STACK_H
#define ZELVORA_PRIVATE_STACK_H

#include <cstddef>

namespace zelvora_impl {

// Oniguruma's compiler recurses (up to ~2.7 KB a nesting level, ~2.3 KB a link of a chain of
// subroutine calls), and the server's threads have 292 KB of stack, part of it in use. The limits
// in pattern.h keep a compile below about 1.4 MB of stack (bench/compile_limits); this is room
// for more than ten times that.
inline constexpr std::size_t kPrivateStackBytes = std::size_t{16} << 20;

// Runs `fn(arg)` on a private stack of kPrivateStackBytes with a guard page below it, on the
// calling thread. Stacks are pooled, so a call costs a lock and a switch, not a mapping. Returns
// false, without calling `fn`, when no stack could be mapped.
bool run_on_private_stack(void (*fn)(void*), void* arg) noexcept;

// The hand-written switch, on the machines that have one; the portable build, and other machines,
// switch with swapcontext(). Declared here for the test of its register contract.
#if !defined(ZELVORA_PORTABLE) && (defined(__x86_64__) || defined(__aarch64__))
#define ZELVORA_CALL_ON_STACK 1
// Calls fn(arg) with the stack pointer at `top` (16-byte aligned) and returns on the caller's
// stack, with every register the ABI has a callee keep as it was.
extern "C" void zelvora_call_on_stack(void* arg, void (*fn)(void*), void* top) noexcept;
#endif

}  // namespace zelvora_impl

#endif
