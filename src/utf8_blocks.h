// The UTF-8 check's block step, shared by the check and by the literal scan that runs in the same
// pass over a row.
#ifndef ZELVORA_UTF8_BLOCKS_H
#define ZELVORA_UTF8_BLOCKS_H

#include "validity.h"

#ifdef ZELVORA_SSE2
#include <emmintrin.h>

namespace zelvora_impl {

// Oniguruma's UTF-8 rule, sixteen bytes at a time: a byte must be a continuation byte (10xxxxxx)
// exactly when a lead byte shortly before it reaches it (0xC0-0xDF one byte on, 0xE0-0xEF two,
// 0xF0-0xF4 three). That is the same verdict as reading character by character: a stray
// continuation is reached by no lead, and a lead cut short by another lead or by the end leaves a
// reached byte that is not a continuation. The end is a block of zero bytes, which are none.
class Utf8Blocks {
 public:
  void add(__m128i bytes) noexcept {
    const __m128i continuation =
        _mm_cmpeq_epi8(_mm_and_si128(bytes, _mm_set1_epi8(char(0xC0))), _mm_set1_epi8(char(0x80)));
    const __m128i below_f5 = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(char(0xF4))), bytes);
    const __m128i reach1 = _mm_and_si128(at_least(bytes, 0xC0), below_f5);
    const __m128i reach2 = _mm_and_si128(at_least(bytes, 0xE0), below_f5);
    const __m128i reach3 = _mm_and_si128(at_least(bytes, 0xF0), below_f5);
    const __m128i reached = _mm_or_si128(
        _mm_or_si128(shifted<1>(reach1, reach1_), shifted<2>(reach2, reach2_)),
        shifted<3>(reach3, reach3_));
    errors_ = _mm_or_si128(errors_, _mm_xor_si128(reached, continuation));
    reach1_ = reach1;
    reach2_ = reach2;
    reach3_ = reach3;
  }

  // Takes `bytes` as the block before the next one without judging it: the next block's bytes
  // are then judged by the leads that reach them from here.
  void follow(__m128i bytes) noexcept {
    const __m128i below_f5 = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(char(0xF4))), bytes);
    reach1_ = _mm_and_si128(at_least(bytes, 0xC0), below_f5);
    reach2_ = _mm_and_si128(at_least(bytes, 0xE0), below_f5);
    reach3_ = _mm_and_si128(at_least(bytes, 0xF0), below_f5);
  }

  bool valid() const noexcept { return _mm_movemask_epi8(errors_) == 0; }

 private:
  static __m128i at_least(__m128i bytes, unsigned char low) noexcept {
    return _mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8(char(low))), bytes);
  }
  // `current` moved N bytes later, its first N bytes taken from the end of `previous`.
  template <int N>
  static __m128i shifted(__m128i current, __m128i previous) noexcept {
    return _mm_or_si128(_mm_slli_si128(current, N), _mm_srli_si128(previous, 16 - N));
  }

  __m128i reach1_ = _mm_setzero_si128();
  __m128i reach2_ = _mm_setzero_si128();
  __m128i reach3_ = _mm_setzero_si128();
  __m128i errors_ = _mm_setzero_si128();
};


}  // namespace zelvora_impl

#endif
#endif
