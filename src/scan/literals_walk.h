// The literal scan in the same pass as the subject check, for any vector width: included by
// literals.cc (SSE2) and by wide_scans.cc, the one file built for AVX2.
#ifndef ZELVORA_LITERALS_WALK_H
#define ZELVORA_LITERALS_WALK_H

#include "literals.h"
#include "sjis_blocks.h"
#include "utf8_blocks.h"
#include "vectors.h"

#include <type_traits>

#ifdef ZELVORA_SSE2
namespace zelvora_impl {

template <class Vec, int kSingle, bool kFold>
unsigned RequiredLiterals::candidates(typename Vec::V firsts, typename Vec::V seconds,
                                      typename Vec::V thirds, std::size_t long_count,
                                      std::size_t count) const noexcept {
  // The subject's bytes as literal `l` compares its byte k with them: with the case bit set
  // where that byte is folded.
  const auto as_compared = [&](typename Vec::V v, std::size_t l, int k) noexcept {
    if constexpr (!kFold) return v;
    return Vec::either(v, Vec::set1(static_cast<char>(((folded_[l] >> k) & 1) << 5)));
  };
  // Bit i: literal `l` starts with firsts[i] and, for `bytes` (a std::integral_constant) of 2 or
  // 3, seconds[i] and thirds[i].
  const auto starts = [&](std::size_t l, auto bytes) noexcept {
    typename Vec::V hit = Vec::eq(as_compared(firsts, l, 0), Vec::load(heads_[l].first));
    constexpr int kBytes = decltype(bytes)::value;
    if constexpr (kBytes > 1)
      hit = Vec::both(hit, Vec::eq(as_compared(seconds, l, 1), Vec::load(heads_[l].second)));
    if constexpr (kBytes > 2)
      hit = Vec::both(hit, Vec::eq(as_compared(thirds, l, 2), Vec::load(heads_[l].third)));
    return Vec::mask(hit);
  };
  using One = std::integral_constant<int, 1>;
  using Two = std::integral_constant<int, 2>;
  using Three = std::integral_constant<int, 3>;
  if constexpr (kSingle != 0) return starts(0, std::integral_constant<int, kSingle>{});
  unsigned mask = 0;
  std::size_t i = 0;
  for (; i < long_count; ++i) mask |= starts(i, Three{});
  for (; i < count; ++i) mask |= length_[i] > 1 ? starts(i, Two{}) : starts(i, One{});
  return mask;
}

// The check's blocks also hold every three bytes that a literal could start with and, in
// Shift_JIS, which bytes start a character; once an occurrence is found only the check goes on.
// In UTF-8 every occurrence in a valid row starts on a character, since no literal starts with a
// continuation byte.
template <class Vec, RequiredLiterals::Layout L, int kSingle, bool kFold>
Scanned RequiredLiterals::check_and_scan_with(const RequiredLiterals& literals,
                                              const unsigned char* begin,
                                              const unsigned char* end) noexcept {
  using V = typename Vec::V;
  // Held in registers: members would be read again after each call below.
  const std::size_t count = literals.count_, long_count = literals.long_count_;
  const unsigned char* found = nullptr;
  auto scan_block = [&](V bytes, V before1, V before2, const unsigned char* at,
                        unsigned fresh) noexcept {
    if (found != nullptr) return;
    const unsigned mask =
        literals.candidates<Vec, kSingle, kFold>(before2, before1, bytes, long_count, count) &
        fresh;
    if (mask != 0) found = literals.occurs_at_any<kFold>(begin, at - 2, mask, end);
  };
  // Bits 0 and 1: whether the last two bytes, where no three bytes start but a literal of one
  // or two can, start characters.
  unsigned tail_starts;
  bool valid;
  static_assert(L != Layout::kEucJp, "EUC-JP subjects are checked, then scanned");
  if constexpr (L == Layout::kUtf8) {
    valid = walk_utf8<Vec>(begin, end, scan_block);
    const std::size_t n = static_cast<std::size_t>(end - begin);
    tail_starts = n >= 2 ? 3 : n == 1 ? 2 : 0;
  } else {
    valid = walk_sjis<Vec>(begin, end, tail_starts, scan_block);
  }
  if (!valid) return {Scan::kInvalid};
  for (int k = 0; k < 2 && kSingle != 3 && found == nullptr; ++k) {
    if (((tail_starts >> k) & 1) == 0) continue;  // or the row is not that long
    const unsigned char* at = end - 2 + k;
    if (((literals.tail_firsts_[*at >> 6] >> (*at & 63)) & 1) != 0 &&
        literals.occurs_at<kFold>(begin, at, end))
      found = at;
  }
  if (found == nullptr) return {Scan::kNoMatch};
  return {literals.decides_ ? Scan::kMatch : Scan::kSearch, found};
}

}  // namespace zelvora_impl
#endif

#endif
