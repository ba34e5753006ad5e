// The stack switch keeps the caller's registers: every register the ABI has a callee preserve is
// set to a value of its own before the switch and read back after it, and the called function
// records the stack pointer it was entered with. What the compiler happens to keep in registers
// across a compile differs with every build, so only a check of each register shows a switch
// that loses one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "private_stack.h"

#if defined(__x86_64__) || defined(__aarch64__)

#if defined(__x86_64__)
constexpr int kKeptRegisters = 6;
#else
constexpr int kKeptRegisters = 19;
#endif

// Shared with the assembly below, hence C names at namespace scope.
extern "C" {
__attribute__((visibility("hidden"))) std::uint64_t zelvora_test_known[kKeptRegisters];
__attribute__((visibility("hidden"))) std::uint64_t zelvora_test_after[kKeptRegisters];
__attribute__((visibility("hidden"))) std::uint64_t zelvora_test_sp_before;
__attribute__((visibility("hidden"))) std::uint64_t zelvora_test_sp_after;
__attribute__((visibility("hidden"))) std::uint64_t zelvora_test_probe_sp;
__attribute__((visibility("hidden"))) std::uint64_t zelvora_test_probe_arg;

// Loads zelvora_test_known into the kept registers, calls target(a0, a1, a2), and stores what
// the registers hold on return, and the stack pointer, before restoring its caller's. The stack
// pointer it restores from is its own copy, so a switch that returns with a wrong one fails the
// check instead of the process.
void zelvora_test_call_with_known_registers(void (*target)(), void* a0, void* a1, void* a2);
// Records the stack pointer it is entered with, and its argument.
void zelvora_test_probe(void* arg);
}

#if defined(__x86_64__)
static const char* const kRegisterNames[kKeptRegisters] = {"rbx", "rbp", "r12", "r13", "r14", "r15"};
// Calls are made on a 16-byte boundary, so a function starts 8 bytes below one, under its
// return address.
constexpr std::uint64_t kEntrySpMod16 = 8;

asm(R"(
  .text
  .p2align 4
  .globl zelvora_test_call_with_known_registers
  .hidden zelvora_test_call_with_known_registers
  .type zelvora_test_call_with_known_registers, @function
zelvora_test_call_with_known_registers:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  movq %rsp, zelvora_test_sp_before(%rip)
  movq %rdi, %rax
  movq %rsi, %rdi
  movq %rdx, %rsi
  movq %rcx, %rdx
  movq zelvora_test_known+0(%rip), %rbx
  movq zelvora_test_known+8(%rip), %rbp
  movq zelvora_test_known+16(%rip), %r12
  movq zelvora_test_known+24(%rip), %r13
  movq zelvora_test_known+32(%rip), %r14
  movq zelvora_test_known+40(%rip), %r15
  callq *%rax
  movq %rbx, zelvora_test_after+0(%rip)
  movq %rbp, zelvora_test_after+8(%rip)
  movq %r12, zelvora_test_after+16(%rip)
  movq %r13, zelvora_test_after+24(%rip)
  movq %r14, zelvora_test_after+32(%rip)
  movq %r15, zelvora_test_after+40(%rip)
  movq %rsp, zelvora_test_sp_after(%rip)
  movq zelvora_test_sp_before(%rip), %rsp
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size zelvora_test_call_with_known_registers, .-zelvora_test_call_with_known_registers

  .p2align 4
  .globl zelvora_test_probe
  .hidden zelvora_test_probe
  .type zelvora_test_probe, @function
zelvora_test_probe:
  movq %rsp, zelvora_test_probe_sp(%rip)
  movq %rdi, zelvora_test_probe_arg(%rip)
  ret
  .size zelvora_test_probe, .-zelvora_test_probe
)");

#else

static const char* const kRegisterNames[kKeptRegisters] = {
    "x19", "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27", "x28",
    "x29", "d8",  "d9",  "d10", "d11", "d12", "d13", "d14", "d15"};
// The stack pointer is on a 16-byte boundary everywhere, not only at calls.
constexpr std::uint64_t kEntrySpMod16 = 0;

asm(R"(
  .text
  .p2align 2
  .globl zelvora_test_call_with_known_registers
  .hidden zelvora_test_call_with_known_registers
  .type zelvora_test_call_with_known_registers, %function
zelvora_test_call_with_known_registers:
  stp x29, x30, [sp, #-176]!
  stp x19, x20, [sp, #16]
  stp x21, x22, [sp, #32]
  stp x23, x24, [sp, #48]
  stp x25, x26, [sp, #64]
  stp x27, x28, [sp, #80]
  stp d8, d9, [sp, #96]
  stp d10, d11, [sp, #112]
  stp d12, d13, [sp, #128]
  stp d14, d15, [sp, #144]
  adrp x9, zelvora_test_sp_before
  mov x10, sp
  str x10, [x9, :lo12:zelvora_test_sp_before]
  mov x16, x0
  mov x0, x1
  mov x1, x2
  mov x2, x3
  adrp x9, zelvora_test_known
  add x9, x9, :lo12:zelvora_test_known
  ldp x19, x20, [x9, #0]
  ldp x21, x22, [x9, #16]
  ldp x23, x24, [x9, #32]
  ldp x25, x26, [x9, #48]
  ldp x27, x28, [x9, #64]
  ldr x29, [x9, #80]
  ldp d8, d9, [x9, #88]
  ldp d10, d11, [x9, #104]
  ldp d12, d13, [x9, #120]
  ldp d14, d15, [x9, #136]
  blr x16
  adrp x9, zelvora_test_after
  add x9, x9, :lo12:zelvora_test_after
  stp x19, x20, [x9, #0]
  stp x21, x22, [x9, #16]
  stp x23, x24, [x9, #32]
  stp x25, x26, [x9, #48]
  stp x27, x28, [x9, #64]
  str x29, [x9, #80]
  stp d8, d9, [x9, #88]
  stp d10, d11, [x9, #104]
  stp d12, d13, [x9, #120]
  stp d14, d15, [x9, #136]
  adrp x9, zelvora_test_sp_after
  mov x10, sp
  str x10, [x9, :lo12:zelvora_test_sp_after]
  adrp x9, zelvora_test_sp_before
  ldr x10, [x9, :lo12:zelvora_test_sp_before]
  mov sp, x10
  ldp d14, d15, [sp, #144]
  ldp d12, d13, [sp, #128]
  ldp d10, d11, [sp, #112]
  ldp d8, d9, [sp, #96]
  ldp x27, x28, [sp, #80]
  ldp x25, x26, [sp, #64]
  ldp x23, x24, [sp, #48]
  ldp x21, x22, [sp, #32]
  ldp x19, x20, [sp, #16]
  ldp x29, x30, [sp], #176
  ret
  .size zelvora_test_call_with_known_registers, .-zelvora_test_call_with_known_registers

  .p2align 2
  .globl zelvora_test_probe
  .hidden zelvora_test_probe
  .type zelvora_test_probe, %function
zelvora_test_probe:
  mov x9, sp
  adrp x10, zelvora_test_probe_sp
  str x9, [x10, :lo12:zelvora_test_probe_sp]
  adrp x10, zelvora_test_probe_arg
  str x0, [x10, :lo12:zelvora_test_probe_arg]
  ret
  .size zelvora_test_probe, .-zelvora_test_probe
)");

#endif

namespace zelvora_impl::testing {
namespace {

// Each register gets a value no other has, and none that a register would hold by chance.
void fill_known_registers() {
  for (int i = 0; i < kKeptRegisters; ++i) {
    zelvora_test_known[i] = 0x5a17c0de00000000u + (std::uint64_t{0x0101} * (i + 1));
    zelvora_test_after[i] = 0;
  }
  zelvora_test_probe_sp = zelvora_test_probe_arg = 0;
}

void expect_registers_kept() {
  for (int i = 0; i < kKeptRegisters; ++i)
    EXPECT_EQ(zelvora_test_after[i], zelvora_test_known[i]) << kRegisterNames[i] << " was not kept";
  EXPECT_EQ(zelvora_test_sp_after, zelvora_test_sp_before) << "the stack pointer was not restored";
}

int marker;

#ifdef ZELVORA_CALL_ON_STACK
TEST(PrivateStack, SwitchKeepsEveryCalleeSavedRegister) {
  fill_known_registers();
  std::vector<unsigned char> stack(64 << 10);
  // The top the library passes: 16-byte aligned, at the end of the mapping.
  auto top = reinterpret_cast<std::uintptr_t>(stack.data() + stack.size()) & ~std::uintptr_t{15};
  zelvora_test_call_with_known_registers(reinterpret_cast<void (*)()>(&zelvora_call_on_stack),
                                         &marker, reinterpret_cast<void*>(&zelvora_test_probe),
                                         reinterpret_cast<void*>(top));
  expect_registers_kept();
  EXPECT_EQ(zelvora_test_probe_arg, reinterpret_cast<std::uintptr_t>(&marker));
  // The called function runs at the top of the stack it was given, on the ABI's alignment.
  EXPECT_LE(zelvora_test_probe_sp, top);
  EXPECT_GT(zelvora_test_probe_sp, top - 256);
  EXPECT_EQ(zelvora_test_probe_sp % 16, kEntrySpMod16) << std::hex << zelvora_test_probe_sp;
}
#endif

// The whole of what a compile goes through, whichever switch the build has: the hand-written one
// or swapcontext().
TEST(PrivateStack, RunKeepsEveryCalleeSavedRegister) {
  fill_known_registers();
  bool (*run)(void (*)(void*), void*) noexcept = &run_on_private_stack;
  zelvora_test_call_with_known_registers(reinterpret_cast<void (*)()>(run),
                                         reinterpret_cast<void*>(&zelvora_test_probe), &marker,
                                         nullptr);
  expect_registers_kept();
  EXPECT_EQ(zelvora_test_probe_arg, reinterpret_cast<std::uintptr_t>(&marker));
  EXPECT_EQ(zelvora_test_probe_sp % 16, kEntrySpMod16) << std::hex << zelvora_test_probe_sp;
  // Not on the caller's stack: the private one is a mapping of its own, far from this thread's.
  const std::uint64_t distance = zelvora_test_probe_sp > zelvora_test_sp_before
                                     ? zelvora_test_probe_sp - zelvora_test_sp_before
                                     : zelvora_test_sp_before - zelvora_test_probe_sp;
  EXPECT_GT(distance, std::uint64_t{1} << 20) << "fn ran on the caller's stack";
}

}  // namespace
}  // namespace zelvora_impl::testing

#endif
