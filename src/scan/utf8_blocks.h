// The UTF-8 check's walk over a row, a vector of bytes at a time, shared by the check and by the
// literal scan that runs in the same pass.
#ifndef ZELVORA_UTF8_BLOCKS_H
#define ZELVORA_UTF8_BLOCKS_H

#include "vectors.h"

#ifdef ZELVORA_SSE2
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace zelvora_impl {

// Oniguruma's UTF-8 rule: a byte must be a continuation byte (10xxxxxx) exactly when a lead byte
// shortly before it reaches it (0xC0-0xF4 one byte on, 0xE0-0xF4 two, 0xF0-0xF4 three; 0xF5-0xFF
// are characters of their own). That is the same verdict as reading character by character: a
// stray continuation is reached by no lead, and a lead cut short by another lead or by the end
// leaves a reached byte that is not a continuation.
//
// Each block is judged from its own bytes and from the bytes one, two and three before each of
// them, loaded again from one, two and three bytes earlier (or, in the first block, moved in
// with zeros, which no lead is); compared as signed bytes, the ranges above are 0x80-0xBF
// = [-128, -65] and 0xC0-0xF4, 0xE0-0xF4, 0xF0-0xF4 = [-64, -12], [-32, -12], [-16, -12].
//
// In the block that ends the row, a lead among the last three bytes that reaches past the end is
// an error too: the bytes of its last three lanes are tested against those ranges lane by lane
// (within<Vec>()'s test with a bound for each lane, from kEndLeads).
struct EndLeads {
  alignas(32) signed char offset[32];
  alignas(32) signed char bound[32];
};
extern const EndLeads kEndLeads;  // validity.cc

template <class Vec>
class Utf8Check {
 public:
  using V = typename Vec::V;

  template <bool kEndsRow = false>
  void add(V bytes, V before1, V before2, V before3) noexcept {
    const V continuation = Vec::gt(Vec::set1(-64), bytes);
    const V reached = Vec::either(
        Vec::either(within<Vec>(before1, -64, -12), within<Vec>(before2, -32, -12)),
        within<Vec>(before3, -16, -12));
    V errors = Vec::differ(reached, continuation);
    if constexpr (kEndsRow) {
      constexpr int kFrom = 32 - Vec::kWidth;  // the table's lanes for the last kWidth bytes
      const V moved = Vec::minus(bytes, Vec::constant(kEndLeads.offset + kFrom));
      errors = Vec::either(errors, Vec::gt(Vec::constant(kEndLeads.bound + kFrom), moved));
    }
    // Kept as mask bits, in a general register: the scan's calls would otherwise have the
    // compiler keep a vector register in memory.
    errors_ |= Vec::mask(errors);
  }

  bool valid() const noexcept { return errors_ == 0; }

 private:
  unsigned errors_ = 0;
};

// Walks [begin, end) for Utf8Check, calling `scan(bytes, before1, before2, at, fresh)` on every
// block: `bytes` are the Vec::kWidth at `at`, `before1` and `before2` the bytes one and two before
// each of them, and bit i of `fresh` is set where the three bytes from at[i - 2] lie within
// [begin, end) and have not been offered by an earlier block. The last block overlaps the one
// before it rather than being copied; a row shorter than a block and three bytes is copied into
// zero-padded ones. Returns the verdict.
template <class Vec, class Scan>
__attribute__((always_inline)) inline bool walk_utf8(const unsigned char* begin,
                                                     const unsigned char* end,
                                                     Scan&& scan) noexcept {
  using V = typename Vec::V;
  constexpr std::size_t kWidth = Vec::kWidth;
  const std::size_t n = static_cast<std::size_t>(end - begin);
  if (n == 0) return true;
  Utf8Check<Vec> check;
  // The first block, with zeros moved in before it.
  auto first = [&](const unsigned char* bytes_at, unsigned fresh) noexcept {
    const V bytes = Vec::load(bytes_at);
    const V before1 = Vec::template later<1>(bytes), before2 = Vec::template later<2>(bytes);
    check.add(bytes, before1, before2, Vec::template later<3>(bytes));
    scan(bytes, before1, before2, begin, fresh);
  };
  // A block whose three bytes before lie in the same buffer; `ends_row` (a std::bool_constant)
  // when its last byte is the row's.
  auto next = [&](const unsigned char* bytes_at, const unsigned char* at, unsigned fresh,
                  auto ends_row) noexcept {
    const V bytes = Vec::load(bytes_at), before1 = Vec::load(bytes_at - 1);
    const V before2 = Vec::load(bytes_at - 2);
    check.template add<decltype(ends_row)::value>(bytes, before1, before2, Vec::load(bytes_at - 3));
    scan(bytes, before1, before2, at, fresh);
  };
  if (n < kWidth + 3) {
    // Too short for a last block with three bytes before it. Zeros after a short row are no
    // continuation bytes, so a lead cut short there fails as one cut short by the end does; the
    // second block holds those zeros when a lead in the first could reach them.
    unsigned char padded[2 * kWidth] = {};
    std::memcpy(padded, begin, n);
    first(padded, n < kWidth ? Vec::kAll & ~3u & ((1u << n) - 1) : Vec::kAll & ~3u);
    if (n + 3 > kWidth)
      next(padded + kWidth, begin + kWidth, n > kWidth ? (1u << (n - kWidth)) - 1 : 0,
           std::false_type{});
    return check.valid();
  }
  first(begin, Vec::kAll & ~3u);
  const unsigned char* p = begin + kWidth;
  for (; static_cast<std::size_t>(end - p) > kWidth; p += kWidth)
    next(p, p, Vec::kAll, std::false_type{});
  // The block that ends the row, from 1 to kWidth bytes after the last one seen.
  const unsigned char* last = end - kWidth;
  next(last, last, (Vec::kAll << (p - last)) & Vec::kAll, std::true_type{});
  return check.valid();
}

// The check alone.
template <class Vec>
bool valid_utf8_with(const unsigned char* begin, const unsigned char* end) noexcept {
  using V = typename Vec::V;
  return walk_utf8<Vec>(begin, end, [](V, V, V, const unsigned char*, unsigned) noexcept {});
}

}  // namespace zelvora_impl

#endif
#endif
