// The vector operations that the row walks are written in, for 16-byte SSE2 and, in the one file
// built for it (wide_scans.cc), 32-byte AVX2 registers. Bytes compare as signed chars.
#ifndef ZELVORA_VECTORS_H
#define ZELVORA_VECTORS_H

#include "vector_paths.h"

#ifdef ZELVORA_SSE2
#include <immintrin.h>

namespace zelvora_impl {

// Every byte value 32 times over, where the walks take their constants from: an operation can
// read one from memory at no cost, while one built in a register GCC builds again after every call
// in a walk's loop (the calls clobber every vector register). Defined in validity.cc, out of the
// compiler's sight, so that it cannot fold them back into instructions.
struct Splats {
  alignas(32) unsigned char rows[256][32];
};
extern const Splats kSplats;

struct Sse2 {
  using V = __m128i;
  static constexpr int kWidth = 16;
  static constexpr unsigned kAll = 0xFFFFu;  // a mask bit for every byte

  static V load(const unsigned char* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const V*>(p));
  }
  // 16 bytes at p, 16-byte aligned: a constant, which operations can take from memory.
  static V constant(const void* p) noexcept { return _mm_load_si128(static_cast<const V*>(p)); }
  static V set1(char c) noexcept { return constant(kSplats.rows[static_cast<unsigned char>(c)]); }
  static V gt(V a, V b) noexcept { return _mm_cmpgt_epi8(a, b); }
  static V eq(V a, V b) noexcept { return _mm_cmpeq_epi8(a, b); }
  static V both(V a, V b) noexcept { return _mm_and_si128(a, b); }
  static V either(V a, V b) noexcept { return _mm_or_si128(a, b); }
  static V differ(V a, V b) noexcept { return _mm_xor_si128(a, b); }
  static V minus(V a, V b) noexcept { return _mm_sub_epi8(a, b); }
  static unsigned mask(V v) noexcept { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
  // The bytes of `v` N places later, zeros in the first N.
  template <int N>
  static V later(V v) noexcept { return _mm_slli_si128(v, N); }
};

#ifdef __AVX2__
struct Avx2 {
  using V = __m256i;
  static constexpr int kWidth = 32;
  static constexpr unsigned kAll = 0xFFFFFFFFu;

  static V load(const unsigned char* p) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
  }
  static V constant(const void* p) noexcept {
    return _mm256_load_si256(static_cast<const V*>(p));
  }
  static V set1(char c) noexcept { return constant(kSplats.rows[static_cast<unsigned char>(c)]); }
  static V gt(V a, V b) noexcept { return _mm256_cmpgt_epi8(a, b); }
  static V eq(V a, V b) noexcept { return _mm256_cmpeq_epi8(a, b); }
  static V both(V a, V b) noexcept { return _mm256_and_si256(a, b); }
  static V either(V a, V b) noexcept { return _mm256_or_si256(a, b); }
  static V differ(V a, V b) noexcept { return _mm256_xor_si256(a, b); }
  static V minus(V a, V b) noexcept { return _mm256_sub_epi8(a, b); }
  static unsigned mask(V v) noexcept { return static_cast<unsigned>(_mm256_movemask_epi8(v)); }
  // Byte shifts stay within each 16-byte half; the low half moved into the high one, with zeros
  // below it, supplies the bytes that cross.
  template <int N>
  static V later(V v) noexcept {
    return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, v, 0x08), 16 - N);
  }
};
#endif

// Bytes of `v` in [low, high], as signed chars (-128 <= low <= high <= 127), in two operations:
// moved down by low + 128 (wrapping), the range is what lies below high - low - 127.
template <class Vec>
typename Vec::V within(typename Vec::V v, int low, int high) noexcept {
  return Vec::gt(Vec::set1(static_cast<char>(high - low - 127)),
                 Vec::minus(v, Vec::set1(static_cast<char>(low + 128))));
}

}  // namespace zelvora_impl

#endif
#endif
