// The Shift_JIS check's walk over a row, a vector of bytes at a time, shared by the check and by
// the literal scan that runs in the same pass.
#ifndef ZELVORA_SJIS_BLOCKS_H
#define ZELVORA_SJIS_BLOCKS_H

#include "vectors.h"

#ifdef ZELVORA_SSE2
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
template <class Vec>
class SjisCheck {
 public:
  using V = typename Vec::V;

  // Judges the bytes of `bytes`; returns the mask of those that start a character.
  unsigned add(V bytes) noexcept {
    if (Vec::mask(bytes) == 0 && lead_before_ == 0) {
      // ASCII only, after a whole character: characters of one byte.
      leads_ = 0;
      return Vec::kAll;
    }
    // Compared as signed bytes: 0x80 is -128, 0xFF is -1.
    const V never = within<Vec>(bytes, -3, -1);  // 0xFD-0xFF
    const unsigned lead_range =  // 0x81-0x9F, 0xE0-0xFC
        Vec::mask(Vec::either(within<Vec>(bytes, -127, -97), within<Vec>(bytes, -32, -4))) &
        ~lead_before_;
    const unsigned not_trail = Vec::mask(Vec::either(  // 0x00-0x3F, 0x7F
        Vec::either(within<Vec>(bytes, 0, 0x3F), Vec::eq(bytes, Vec::set1(0x7F))), never));
    const unsigned not_alone = Vec::mask(Vec::either(
        Vec::either(Vec::eq(bytes, Vec::set1(-128)), Vec::eq(bytes, Vec::set1(-96))), never));
    constexpr unsigned kEven = 0x55555555u & Vec::kAll;
    const unsigned run_starts = lead_range & ~(lead_range << 1);
    // Adding a run's first bit carries through the whole run, clearing it (a carry out of the
    // top bit is lost, and the run is cleared all the same).
    const unsigned even_runs = lead_range & ~(lead_range + (run_starts & kEven));
    leads_ = (even_runs & kEven) | (lead_range & ~even_runs & ~kEven);
    const unsigned trails = ((leads_ << 1) | lead_before_) & Vec::kAll;
    errors_ |= (trails & not_trail) | (~trails & not_alone & Vec::kAll);
    lead_before_ = leads_ >> (Vec::kWidth - 1);
    return ~trails & Vec::kAll;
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
// `bytes` are the Vec::kWidth at `at`, `before1` the byte before each of them, and bit i of
// `fresh` is set where the pair (at[i - 1], at[i]) starts on a character, lies within
// [begin, end) and has not been offered by an earlier block. The last block overlaps the one
// before it rather than being copied; a row shorter than a block is copied into a zero-padded
// one, where a lead cut short meets a zero, which is no trail. Returns the verdict, and in
// `last_starts` whether the last byte starts a character.
template <class Vec, class Scan>
__attribute__((always_inline)) inline bool walk_sjis(const unsigned char* begin,
                                                     const unsigned char* end, bool& last_starts,
                                                     Scan&& scan) noexcept {
  using V = typename Vec::V;
  constexpr std::size_t kWidth = Vec::kWidth;
  const std::size_t n = static_cast<std::size_t>(end - begin);
  last_starts = false;
  if (n == 0) return true;
  SjisCheck<Vec> check;
  if (n < kWidth) {
    alignas(32) unsigned char padded[kWidth] = {};
    std::memcpy(padded, begin, n);
    const V bytes = Vec::load(padded);
    const unsigned starts = check.add(bytes);
    scan(bytes, Vec::template later<1>(bytes), begin, (starts << 1) & ((1u << n) - 1));
    last_starts = (starts >> (n - 1)) & 1;
    return check.valid();
  }
  V bytes = Vec::load(begin);
  unsigned starts = check.add(bytes);
  scan(bytes, Vec::template later<1>(bytes), begin, (starts << 1) & Vec::kAll);
  const unsigned char* p = begin + kWidth;
  for (; static_cast<std::size_t>(end - p) >= kWidth; p += kWidth) {
    const unsigned before = starts >> (kWidth - 1);  // whether the byte before p starts one
    bytes = Vec::load(p);
    starts = check.add(bytes);
    scan(bytes, Vec::load(p - 1), p, ((starts << 1) | before) & Vec::kAll);
  }
  if (p != end) {
    // The last block, judged again from what the block before said of the byte before it,
    // which gives the same verdicts for the bytes already seen. Its first pair, which ends at
    // `last`, was offered by the block before.
    const unsigned char* last = end - kWidth;
    check.set_lead_before((check.leads() >> (last - 1 - (p - kWidth))) & 1);
    bytes = Vec::load(last);
    starts = check.add(bytes);
    scan(bytes, Vec::load(last - 1), last, (starts << 1) & (Vec::kAll << (p - last)) & Vec::kAll);
  }
  last_starts = starts >> (kWidth - 1);
  return check.valid();
}

// The check alone.
template <class Vec>
bool valid_sjis_with(const unsigned char* begin, const unsigned char* end) noexcept {
  using V = typename Vec::V;
  bool last_starts;
  return walk_sjis<Vec>(begin, end, last_starts,
                        [](V, V, const unsigned char*, unsigned) noexcept {});
}

}  // namespace zelvora_impl

#endif
#endif
