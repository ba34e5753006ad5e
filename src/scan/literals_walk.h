// The literal scan in the same pass as the subject check, for any vector width: included by
// literal_table.cc (SSE2) and by wide_scans.cc, the one file built for AVX2.
#ifndef ZELVORA_LITERALS_WALK_H
#define ZELVORA_LITERALS_WALK_H

#include "literal_table.h"
#include "sjis_blocks.h"
#include "utf8_blocks.h"
#include "vectors.h"

#include <type_traits>

#ifdef ZELVORA_SSE2
namespace zelvora_impl {

// Bit i: some literal of `table` starts with the bytes firsts[i], seconds[i] and thirds[i], as far
// as it has that many. The three bytes tell far more candidates from occurrences than two do:
// `re` starts many English words, `ref` few. A pattern of one literal, the commonest kind, has
// its own scans without loops, by the bytes they compare: kSingle is 1, 2 or 3 for a literal of
// that many bytes (3: or more), 0 for several literals.
// With kFold, a subject byte is compared with its case bit set where the literal's is folded
// (LiteralTable::folded); a walk of its own, so that case-sensitive literals pay nothing for it.
template <class Vec, int kSingle = 0, bool kFold = false>
unsigned candidates(const LiteralTable& table, typename Vec::V firsts, typename Vec::V seconds,
                    typename Vec::V thirds, std::size_t long_count, std::size_t count) noexcept {
  // The subject's bytes as literal `l` compares its byte k with them: with the case bit set
  // where that byte is folded.
  const auto as_compared = [&](typename Vec::V v, std::size_t l, int k) noexcept {
    if constexpr (!kFold) return v;
    return Vec::either(v, Vec::set1(static_cast<char>(((table.folded[l] >> k) & 1) << 5)));
  };
  // Bit i: literal `l` starts with firsts[i] and, for `bytes` (a std::integral_constant) of 2 or
  // 3, seconds[i] and thirds[i].
  const auto starts = [&](std::size_t l, auto bytes) noexcept {
    typename Vec::V hit = Vec::eq(as_compared(firsts, l, 0), Vec::load(table.literals[l].first));
    constexpr int kBytes = decltype(bytes)::value;
    if constexpr (kBytes > 1)
      hit = Vec::both(hit, Vec::eq(as_compared(seconds, l, 1), Vec::load(table.literals[l].second)));
    if constexpr (kBytes > 2)
      hit = Vec::both(hit, Vec::eq(as_compared(thirds, l, 2), Vec::load(table.literals[l].third)));
    return Vec::mask(hit);
  };
  using One = std::integral_constant<int, 1>;
  using Two = std::integral_constant<int, 2>;
  using Three = std::integral_constant<int, 3>;
  if constexpr (kSingle != 0) return starts(0, std::integral_constant<int, kSingle>{});
  unsigned mask = 0;
  std::size_t i = 0;
  for (; i < long_count; ++i) mask |= starts(i, Three{});
  for (; i < count; ++i) mask |= table.length[i] > 1 ? starts(i, Two{}) : starts(i, One{});
  return mask;
}

// LiteralTable::check_and_scan() for subjects laid out as L, a vector of Vec (vectors.h) at a time.
// The check's blocks also hold every three bytes that a literal could start with and, in
// Shift_JIS, which bytes start a character; once an occurrence is found only the check goes on.
// In UTF-8 every occurrence in a valid row starts on a character, since no literal starts with a
// continuation byte.
template <class Vec, LiteralLayout L, int kSingle, bool kFold>
Scanned check_and_scan_with(const LiteralTable& literals, const unsigned char* begin,
                            const unsigned char* end) noexcept {
  using V = typename Vec::V;
  // Held in registers: members would be read again after each call below.
  const std::size_t count = literals.count, long_count = literals.long_count;
  const unsigned char* found = nullptr;
  auto scan_block = [&](V bytes, V before1, V before2, const unsigned char* at,
                        unsigned fresh) noexcept {
    if (found != nullptr) return;
    const unsigned mask =
        candidates<Vec, kSingle, kFold>(literals, before2, before1, bytes, long_count, count) &
        fresh;
    if (mask != 0) found = literals.occurs_at_any<kFold>(begin, at - 2, mask, end);
  };
  // Bits 0 and 1: whether the last two bytes, where no three bytes start but a literal of one
  // or two can, start characters.
  unsigned tail_starts;
  bool valid;
  static_assert(L != LiteralLayout::kEucJp, "EUC-JP subjects are checked, then scanned");
  if constexpr (L == LiteralLayout::kUtf8) {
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
    if (((literals.tail_firsts[*at >> 6] >> (*at & 63)) & 1) != 0 &&
        literals.occurs_at<kFold>(begin, at, end))
      found = at;
  }
  if (found == nullptr) return {Scan::kNoMatch};
  return {literals.decides ? Scan::kMatch : Scan::kSearch, found};
}

// The check_and_scan_with<Vec, L, kSingle, kFold> for `single`.
template <class Vec, LiteralLayout L, bool kFold>
LiteralTable::Walk walk_by_length(int single) noexcept {
  switch (single) {
    case 1: return check_and_scan_with<Vec, L, 1, kFold>;
    case 2: return check_and_scan_with<Vec, L, 2, kFold>;
    case 3: return check_and_scan_with<Vec, L, 3, kFold>;
    default: return check_and_scan_with<Vec, L, 0, kFold>;
  }
}
template <class Vec, LiteralLayout L>
LiteralTable::Walk walk_with(int single, bool fold) noexcept {
  return fold ? walk_by_length<Vec, L, true>(single) : walk_by_length<Vec, L, false>(single);
}

#ifdef ZELVORA_AVX2
// walk_with() for Avx2, in wide_scans.cc.
LiteralTable::Walk walk_avx2(LiteralLayout layout, int single, bool fold) noexcept;
#endif

}  // namespace zelvora_impl
#endif

#endif
