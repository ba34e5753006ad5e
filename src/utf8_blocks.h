// The UTF-8 check's walk over a row, sixteen bytes at a time, shared by the check and by the
// literal scan that runs in the same pass.
#ifndef ZELVORA_UTF8_BLOCKS_H
#define ZELVORA_UTF8_BLOCKS_H

#include "validity.h"

#ifdef ZELVORA_SSE2
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

namespace zelvora_impl {

// Oniguruma's UTF-8 rule: a byte must be a continuation byte (10xxxxxx) exactly when a lead byte
// shortly before it reaches it (0xC0-0xF4 one byte on, 0xE0-0xF4 two, 0xF0-0xF4 three; 0xF5-0xFF
// are characters of their own). That is the same verdict as reading character by character: a
// stray continuation is reached by no lead, and a lead cut short by another lead or by the end
// leaves a reached byte that is not a continuation.
//
// Each block is judged from its own bytes and from the bytes one, two and three before each of
// them, loaded again from one, two and three bytes earlier (or, in the first block, shifted in
// as zeros, which no lead is); compared as signed bytes, the ranges above are 0x80-0xBF
// = [-128, -65] and 0xC0-0xF4, 0xE0-0xF4, 0xF0-0xF4 = [-64, -12], [-32, -12], [-16, -12].
class Utf8Check {
 public:
  void add(__m128i bytes, __m128i before1, __m128i before2, __m128i before3) noexcept {
    const __m128i continuation = _mm_cmpgt_epi8(_mm_set1_epi8(-64), bytes);
    const __m128i reached = _mm_or_si128(
        _mm_or_si128(lead(before1, -65), lead(before2, -33)), lead(before3, -17));
    // Kept as mask bits, in a general register: the scan's calls would otherwise have the
    // compiler keep a vector register in memory.
    errors_ |= static_cast<unsigned>(_mm_movemask_epi8(_mm_xor_si128(reached, continuation)));
  }

  bool valid() const noexcept { return errors_ == 0; }
  void fail() noexcept { errors_ = 1; }

 private:
  // Bytes in (above, -12]: leads that reach this far.
  static __m128i lead(__m128i bytes, char above) noexcept {
    return _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(above)),
                         _mm_cmpgt_epi8(_mm_set1_epi8(-11), bytes));
  }

  unsigned errors_ = 0;
};

// Walks [begin, end) for Utf8Check, calling `scan(bytes, before1, at, fresh)` on every block:
// `bytes` are the sixteen at `at`, `before1` the byte before each of them, and bit i of `fresh`
// is set where the pair (at[i - 1], at[i]) has not been offered by an earlier block and lies
// within [begin, end). The last block overlaps the one before it rather than being copied; a
// row shorter than 32 bytes is copied into zero-padded blocks. Returns the verdict.
template <class Scan>
bool walk_utf8(const unsigned char* begin, const unsigned char* end, Scan&& scan) noexcept {
  auto load = [](const unsigned char* at) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  const std::size_t n = static_cast<std::size_t>(end - begin);
  if (n == 0) return true;
  Utf8Check check;
  // The first block, with zeros shifted in before it.
  auto first = [&](const unsigned char* bytes_at, unsigned fresh) noexcept {
    const __m128i bytes = load(bytes_at);
    const __m128i before1 = _mm_slli_si128(bytes, 1);
    check.add(bytes, before1, _mm_slli_si128(bytes, 2), _mm_slli_si128(bytes, 3));
    scan(bytes, before1, begin, fresh);
  };
  // A block whose three bytes before lie in the same buffer.
  auto next = [&](const unsigned char* bytes_at, const unsigned char* at, unsigned fresh) noexcept {
    const __m128i bytes = load(bytes_at), before1 = load(bytes_at - 1);
    check.add(bytes, before1, load(bytes_at - 2), load(bytes_at - 3));
    scan(bytes, before1, at, fresh);
  };
  if (n < 32) {
    // Zeros after a short row are no continuation bytes, so a lead cut short there fails as one
    // cut short by the end does.
    alignas(16) unsigned char padded[32] = {};
    std::memcpy(padded, begin, n);
    first(padded, n < 16 ? 0xFFFEu & ((1u << n) - 1) : 0xFFFEu);
    if (n > 16) next(padded + 16, begin + 16, (1u << (n - 16)) - 1);
  } else {
    first(begin, 0xFFFEu);
    const unsigned char* p = begin + 16;
    for (; end - p >= 16; p += 16) next(p, p, 0xFFFFu);
    if (p != end) next(end - 16, end - 16, (0xFFFFu << (p - (end - 16))) & 0xFFFFu);
  }
  // A lead among the last three bytes that reaches past the end.
  const auto reaches = [&](std::size_t back, unsigned char low) noexcept {
    return n >= back && end[-static_cast<std::ptrdiff_t>(back)] >= low &&
           end[-static_cast<std::ptrdiff_t>(back)] <= 0xF4;
  };
  if (reaches(1, 0xC0) || reaches(2, 0xE0) || reaches(3, 0xF0)) check.fail();
  return check.valid();
}

}  // namespace zelvora_impl

#endif
#endif
