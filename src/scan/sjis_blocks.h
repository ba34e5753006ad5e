// The Shift_JIS check's walk over a row, a vector of bytes at a time, shared by the check and by
// the literal scan that runs in the same pass.
#ifndef ZELVORA_SJIS_BLOCKS_H
#define ZELVORA_SJIS_BLOCKS_H

#include "vectors.h"

#ifdef ZELVORA_SSE2
#include <cstddef>
#include <cstdint>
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

// Walks [begin, end) for SjisCheck, calling `scan(bytes, before1, before2, at, fresh)` on every
// block: `bytes` are the Vec::kWidth at `at`, `before1` and `before2` the bytes one and two before
// each of them, and bit i of `fresh` is set where the three bytes from at[i - 2] start on a
// character, lie within [begin, end) and have not been offered by an earlier block. The last block
// overlaps the one before it rather than being copied; a row shorter than a block and two bytes is
// copied into zero-padded ones, where a lead cut short meets a zero, which is no trail. Returns the
// verdict, and in bits 0 and 1 of `tail_starts` whether the last two bytes start characters.
template <class Vec, class Scan>
__attribute__((always_inline)) inline bool walk_sjis(const unsigned char* begin,
                                                     const unsigned char* end,
                                                     unsigned& tail_starts, Scan&& scan) noexcept {
  using V = typename Vec::V;
  constexpr std::size_t kWidth = Vec::kWidth;
  const std::size_t n = static_cast<std::size_t>(end - begin);
  tail_starts = 0;
  if (n == 0) return true;
  SjisCheck<Vec> check;
  if (n < kWidth + 2) {
    unsigned char padded[2 * kWidth] = {};
    std::memcpy(padded, begin, n);
    V bytes = Vec::load(padded);
    const unsigned starts = check.add(bytes);
    scan(bytes, Vec::template later<1>(bytes), Vec::template later<2>(bytes), begin,
         (starts << 2) & (n < kWidth ? (1u << n) - 1 : Vec::kAll));
    std::uint64_t all = starts;  // bit i: whether padded[i] starts a character
    if (n > kWidth) {
      bytes = Vec::load(padded + kWidth);
      const unsigned more = check.add(bytes);
      scan(bytes, Vec::load(padded + kWidth - 1), Vec::load(padded + kWidth - 2), begin + kWidth,
           ((more << 2) | (starts >> (kWidth - 2))) & ((1u << (n - kWidth)) - 1));
      all |= std::uint64_t{more} << kWidth;
    }
    tail_starts = static_cast<unsigned>(((all << 2) >> n) & 3);
    return check.valid();
  }
  V bytes = Vec::load(begin);
  unsigned starts = check.add(bytes);
  scan(bytes, Vec::template later<1>(bytes), Vec::template later<2>(bytes), begin,
       (starts << 2) & Vec::kAll);
  const unsigned char* p = begin + kWidth;
  for (; static_cast<std::size_t>(end - p) >= kWidth; p += kWidth) {
    const unsigned before = starts >> (kWidth - 2);  // whether p - 2 and p - 1 start one
    bytes = Vec::load(p);
    starts = check.add(bytes);
    scan(bytes, Vec::load(p - 1), Vec::load(p - 2), p, ((starts << 2) | before) & Vec::kAll);
  }
  if (p != end) {
    // The last block, judged again from what the block before said of the byte before it,
    // which gives the same verdicts for the bytes already seen. Its first three bytes from
    // last - 2 and last - 1 were offered before unless last is p - 1; the block before, at
    // p - kWidth, tells whether they start characters.
    const unsigned char* last = end - kWidth;
    const std::ptrdiff_t back = static_cast<std::ptrdiff_t>(kWidth) - 2 - (p - last);
    const unsigned before = back >= 0 ? (starts >> back) & 3 : 0;
    check.set_lead_before((check.leads() >> (last - 1 - (p - kWidth))) & 1);
    bytes = Vec::load(last);
    starts = check.add(bytes);
    scan(bytes, Vec::load(last - 1), Vec::load(last - 2), last,
         ((starts << 2) | before) & (Vec::kAll << (p - last)) & Vec::kAll);
  }
  tail_starts = (starts >> (kWidth - 2)) & 3;
  return check.valid();
}

// The check alone.
template <class Vec>
bool valid_sjis_with(const unsigned char* begin, const unsigned char* end) noexcept {
  using V = typename Vec::V;
  unsigned tail_starts;
  return walk_sjis<Vec>(begin, end, tail_starts,
                        [](V, V, V, const unsigned char*, unsigned) noexcept {});
}

}  // namespace zelvora_impl

#endif
#endif
