// The Shift_JIS check's walk over a row, sixteen bytes at a time, shared by the check and by the
// literal scan that runs in the same pass.
#ifndef ZELVORA_SJIS_BLOCKS_H
#define ZELVORA_SJIS_BLOCKS_H

#include "validity.h"

#ifdef ZELVORA_SSE2
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

namespace zelvora_impl {

// Oniguruma's Shift_JIS: 0x81-0x9F and 0xE0-0xFC start a two-byte character whose second byte
// is 0x40-0x7E or 0x80-0xFC; 0x00-0x7F and 0xA1-0xDF are characters of their own; 0x80, 0xA0
// and 0xFD-0xFF are neither.
//
// Which lead-range bytes are leads is a matter of parity: a byte outside the lead range always
// ends a character, so every run of lead-range bytes starts on a character and pairs up from
// there, its even offsets leads and its odd ones their trails. A block's runs start afresh after
// its first byte if that byte is the trail of a lead that ended the block before.
class SjisCheck {
 public:
  // Judges the sixteen bytes of `bytes`; returns the mask of those that start a character.
  unsigned add(__m128i bytes) noexcept {
    if (_mm_movemask_epi8(bytes) == 0 && lead_before_ == 0) {
      // ASCII only, after a whole character: sixteen characters of one byte.
      leads_ = 0;
      return 0xFFFFu;
    }
    // Compared as signed bytes: 0x80 is -128, 0xFF is -1.
    auto between = [](__m128i v, char above, char below) noexcept {
      return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(above)),
                           _mm_cmpgt_epi8(_mm_set1_epi8(below), v));
    };
    auto mask = [](__m128i v) noexcept { return static_cast<unsigned>(_mm_movemask_epi8(v)); };
    const __m128i never = between(bytes, -4, 0);  // 0xFD-0xFF
    const unsigned lead_range =
        mask(_mm_or_si128(between(bytes, -128, -96), between(bytes, -33, -3))) & ~lead_before_;
    const unsigned not_trail = mask(_mm_or_si128(
        _mm_or_si128(between(bytes, -1, 0x40), _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F))), never));
    const unsigned not_alone = mask(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(-128)),
                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8(-96))),
        never));
    constexpr unsigned kEven = 0x5555u;
    const unsigned run_starts = lead_range & ~(lead_range << 1);
    // Adding a run's first bit carries through the whole run, clearing it.
    const unsigned even_runs = lead_range & ~(lead_range + (run_starts & kEven));
    leads_ = (even_runs & kEven) | (lead_range & ~even_runs & ~kEven);
    const unsigned trails = ((leads_ << 1) | lead_before_) & 0xFFFFu;
    errors_ |= (trails & not_trail) | (~trails & not_alone & 0xFFFFu);
    lead_before_ = leads_ >> 15;
    return ~trails & 0xFFFFu;
  }

  // The leads of the block judged last, as mask bits.
  unsigned leads() const noexcept { return leads_; }
  // Judge the next block as if the byte before it were a lead (1) or not (0).
  void set_lead_before(unsigned lead) noexcept { lead_before_ = lead; }
  // A lead cannot end the string.
  bool valid() const noexcept { return errors_ == 0 && lead_before_ == 0; }

 private:
  unsigned lead_before_ = 0;
  unsigned leads_ = 0;
  unsigned errors_ = 0;
};

// Walks [begin, end) for SjisCheck, calling `scan(bytes, before1, at, fresh)` on every block:
// `bytes` are the sixteen at `at`, `before1` the byte before each of them, and bit i of `fresh`
// is set where the pair (at[i - 1], at[i]) starts on a character, lies within [begin, end) and
// has not been offered by an earlier block. The last block overlaps the one before it rather
// than being copied; a row shorter than sixteen bytes is copied into a zero-padded block, where a
// lead cut short meets a zero, which is no trail. Returns the verdict, and in `last_starts`
// whether the last byte starts a character.
template <class Scan>
bool walk_sjis(const unsigned char* begin, const unsigned char* end, bool& last_starts,
               Scan&& scan) noexcept {
  auto load = [](const unsigned char* at) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  const std::size_t n = static_cast<std::size_t>(end - begin);
  last_starts = false;
  if (n == 0) return true;
  SjisCheck check;
  if (n < 16) {
    alignas(16) unsigned char padded[16] = {};
    std::memcpy(padded, begin, n);
    const __m128i bytes = load(padded);
    const unsigned starts = check.add(bytes);
    scan(bytes, _mm_slli_si128(bytes, 1), begin, (starts << 1) & ((1u << n) - 1));
    last_starts = (starts >> (n - 1)) & 1;
    return check.valid();
  }
  __m128i bytes = load(begin);
  unsigned starts = check.add(bytes);
  scan(bytes, _mm_slli_si128(bytes, 1), begin, (starts << 1) & 0xFFFEu);
  const unsigned char* p = begin + 16;
  for (; end - p >= 16; p += 16) {
    const unsigned before = starts >> 15;  // whether the byte before p starts a character
    bytes = load(p);
    starts = check.add(bytes);
    scan(bytes, load(p - 1), p, ((starts << 1) | before) & 0xFFFFu);
  }
  if (p != end) {
    // The last sixteen bytes, judged again from what the block before said of the byte before
    // them, which gives the same verdicts for the bytes already seen.
    // Its first pair, which ends at `last`, was offered by the block before.
    const unsigned char* last = end - 16;
    check.set_lead_before((check.leads() >> (last - 1 - (p - 16))) & 1);
    bytes = load(last);
    starts = check.add(bytes);
    scan(bytes, load(last - 1), last, (starts << 1) & (0xFFFFu << (p - last)) & 0xFFFFu);
  }
  last_starts = starts >> 15;
  return check.valid();
}

}  // namespace zelvora_impl

#endif
#endif
