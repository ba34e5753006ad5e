// The literal scan in the same pass as the subject check, for any vector width: included by
// literals.cc (SSE2) and by wide_scans.cc, the one file built for AVX2.
#ifndef ZELVORA_LITERALS_WALK_H
#define ZELVORA_LITERALS_WALK_H

#include "literals.h"
#include "sjis_blocks.h"
#include "utf8_blocks.h"
#include "vectors.h"

#ifdef ZELVORA_SSE2
namespace zelvora_impl {

template <class Vec>
unsigned RequiredLiterals::pairs(typename Vec::V firsts, typename Vec::V seconds,
                                 std::size_t count) const noexcept {
  unsigned mask = 0;
  for (std::size_t i = 0; i < count; ++i) {
    typename Vec::V hit = Vec::eq(firsts, Vec::load(first_[i]));
    if (length_[i] > 1) hit = Vec::both(hit, Vec::eq(seconds, Vec::load(second_[i])));
    mask |= Vec::mask(hit);
  }
  return mask;
}

// The check's blocks also hold every pair of bytes that a literal could start with and, in
// Shift_JIS, which bytes start a character; once an occurrence is found only the check goes on.
// In UTF-8 every occurrence in a valid row starts on a character, since no literal starts with a
// continuation byte.
template <class Vec, RequiredLiterals::Layout L>
Scanned RequiredLiterals::check_and_scan_with(const RequiredLiterals& literals,
                                              const unsigned char* begin,
                                              const unsigned char* end) noexcept {
  using V = typename Vec::V;
  // Held in a register: a member would be read again after each call below.
  const std::size_t count = literals.count_;
  const unsigned char* found = nullptr;
  auto scan_block = [&](V bytes, V before1, const unsigned char* at, unsigned fresh) noexcept {
    if (found != nullptr) return;
    const unsigned mask = literals.pairs<Vec>(before1, bytes, count) & fresh;
    if (mask != 0) found = literals.occurs_at_any(begin, at - 1, mask, end);
  };
  // The last byte, where no pair starts but a one-byte literal can.
  bool last_starts = true;
  bool valid;
  static_assert(L != Layout::kEucJp, "EUC-JP subjects are checked, then scanned");
  if constexpr (L == Layout::kUtf8) {
    valid = walk_utf8<Vec>(begin, end, scan_block);
  } else {
    valid = walk_sjis<Vec>(begin, end, last_starts, scan_block);
  }
  if (!valid) return {Scan::kInvalid};
  if (found == nullptr && literals.one_byte_ && begin != end && last_starts &&
      literals.occurs_at(begin, end - 1, end))
    found = end - 1;
  if (found == nullptr) return {Scan::kNoMatch};
  return {literals.decides_ ? Scan::kMatch : Scan::kSearch, found};
}

}  // namespace zelvora_impl
#endif

#endif
