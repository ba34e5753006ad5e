#include "literal_table.h"

#include <cstring>

#include "literals_walk.h"

namespace zelvora_impl {
namespace {

// A subject checked, then scanned: EUC-JP's, and every layout's where the build has no vector
// walks.
template <ValidityCheck check>
Scanned checked_then_scanned(const LiteralTable& literals, const unsigned char* begin,
                             const unsigned char* end) noexcept {
  return check(begin, end) ? literals.scan(begin, end) : Scanned{Scan::kInvalid};
}

}  // namespace

LiteralTable::Walk walk_for(LiteralLayout layout, int single, bool fold) noexcept {
  using Layout = LiteralLayout;
  if (layout == Layout::kEucJp) return checked_then_scanned<valid_euc_jp>;
#ifdef ZELVORA_SSE2
#ifdef ZELVORA_AVX2
  if (use_avx2) return walk_avx2(layout, single, fold);
#endif
  return layout == Layout::kUtf8 ? walk_with<Sse2, Layout::kUtf8>(single, fold)
                                 : walk_with<Sse2, Layout::kShiftJis>(single, fold);
#else
  (void)single;
  (void)fold;
  if (layout == Layout::kUtf8) return checked_then_scanned<valid_utf8>;
  return checked_then_scanned<valid_sjis>;
#endif
}

Scanned LiteralTable::scan_any(const unsigned char* begin,
                               const unsigned char* end) const noexcept {
  // Oniguruma's newline in these encodings is the byte 0x0A alone, which no other character
  // holds; an overlong form of it is a character of its own.
  for (const unsigned char* p = begin; p < end; ++p)
    if (any_character == 2 || *p != '\n') return {Scan::kMatch, p};
  return {Scan::kNoMatch};
}

Scanned any_character_walk(const LiteralTable& literals, const unsigned char* begin,
                           const unsigned char* end) noexcept {
  if (!literals.any_check(begin, end)) return {Scan::kInvalid};
  return literals.scan_any(begin, end);
}

Scanned LiteralTable::scan(const unsigned char* begin, const unsigned char* end) const noexcept {
  if (any_character != 0) return scan_any(begin, end);
  const unsigned char* first = occurs_in(begin, end);
  if (first == nullptr) return {Scan::kNoMatch};
  return {decides ? Scan::kMatch : Scan::kSearch, first};
}

namespace {

bool sjis_lead(unsigned char c) noexcept { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// Whether positions of a valid subject start a character, asked in increasing order. A byte is
// looked at a bounded number of times over all the questions of one subject, so a subject full of
// occurrences that straddle characters still costs a single pass.
class CharStarts {
 public:
  CharStarts(LiteralLayout layout, const unsigned char* begin) noexcept
      : layout_(layout), next_(begin) {}

  bool at(const unsigned char* p) noexcept {
    // In UTF-8 (even Oniguruma's, which takes overlongs) only continuation bytes, 10xxxxxx, are
    // inside a character, and no literal starts with one.
    if (layout_ == LiteralLayout::kUtf8 || next_ == p) return true;
    if (next_ > p) return false;  // p is inside the character that starts before next_
    // Back from p to a known start: next_, or the byte after one that ends a character.
    const unsigned char* q = p;
    if (layout_ == LiteralLayout::kShiftJis) {
      // Only bytes in the lead range start two-byte characters, and a byte outside it ends one;
      // between q and p the lead-range bytes therefore pair up from q.
      while (q > next_ && sjis_lead(q[-1])) --q;
      const bool start = (p - q) % 2 == 0;
      next_ = start ? p : p + 1;
      return start;
    }
    // EUC-JP: ASCII bytes are whole characters; 0x8F starts three bytes, any other high byte two.
    while (q > next_ && q[-1] >= 0x80) --q;
    while (q < p) q += *q < 0x80 ? 1 : (*q == 0x8F ? 3 : 2);
    next_ = q;
    return q == p;
  }

 private:
  LiteralLayout layout_;
  const unsigned char* next_;  // a character start; nothing before it is asked again
};

}  // namespace

namespace {

// Whether the n bytes at p spell `bytes`, a byte with bit i of `folded` set compared with its
// case bit set. Only letters are folded, and of the bytes only a letter's two cases have its
// lower case with the bit set; in Shift_JIS an occurrence starts on a character, and its folded
// bytes, each a character of one byte in the literal, are too.
bool folded_equal(const unsigned char* p, const unsigned char* bytes, std::size_t n,
                  std::uint32_t folded) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if ((p[i] | (((folded >> i) & 1) << 5)) != bytes[i]) return false;
  }
  return true;
}

}  // namespace

template <bool kFold>
bool LiteralTable::occurs_at(const unsigned char* begin, const unsigned char* p,
                             const unsigned char* end) const noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = length[i];
    if (n > static_cast<std::size_t>(end - p)) continue;
    if constexpr (kFold) {
      if (!folded_equal(p, literals[i].bytes, n, folded[i])) continue;
    } else {
      // The first and last bytes first: a candidate whose first three bytes matched seldom has
      // both.
      if (p[0] != literals[i].bytes[0] || p[n - 1] != literals[i].bytes[n - 1] ||
          std::memcmp(p, literals[i].bytes, n) != 0)
        continue;
    }
    // Oniguruma's lines end at 0x0A alone, and in these encodings no other character holds
    // that byte.
    if (!line_start[i] || p == begin || p[-1] == '\n') return true;
  }
  return false;
}

template <bool kFold>
const unsigned char* LiteralTable::occurs_at_any(const unsigned char* begin,
                                                 const unsigned char* base, unsigned mask,
                                                 const unsigned char* end) const noexcept {
  for (; mask != 0; mask &= mask - 1) {
    const unsigned char* at = base + __builtin_ctz(mask);
    if (occurs_at<kFold>(begin, at, end)) return at;
  }
  return nullptr;
}

template bool LiteralTable::occurs_at<false>(const unsigned char*, const unsigned char*,
                                             const unsigned char*) const noexcept;
template bool LiteralTable::occurs_at<true>(const unsigned char*, const unsigned char*,
                                            const unsigned char*) const noexcept;
template const unsigned char* LiteralTable::occurs_at_any<false>(
    const unsigned char*, const unsigned char*, unsigned, const unsigned char*) const noexcept;
template const unsigned char* LiteralTable::occurs_at_any<true>(
    const unsigned char*, const unsigned char*, unsigned, const unsigned char*) const noexcept;

const unsigned char* LiteralTable::occurs_in(const unsigned char* begin,
                                             const unsigned char* end) const noexcept {
  return folds ? occurs_in_with<true>(begin, end) : occurs_in_with<false>(begin, end);
}

#ifdef ZELVORA_SSE2

template <bool kFold>
const unsigned char* LiteralTable::occurs_in_with(const unsigned char* begin,
                                                  const unsigned char* end) const noexcept {
  CharStarts starts(layout, begin);
  // Sixteen start positions at a time: a position is a candidate when its bytes begin some
  // literal (candidates()); candidates are then compared whole.
  auto first_in = [&](const unsigned char* base, const unsigned char* bytes,
                      unsigned in_row) noexcept -> const unsigned char* {
    for (unsigned mask = candidates<Sse2, 0, kFold>(*this, Sse2::load(bytes), Sse2::load(bytes + 1),
                                                    Sse2::load(bytes + 2), long_count, count) &
                         in_row;
         mask != 0; mask &= mask - 1) {
      const unsigned char* at = base + __builtin_ctz(mask);
      if (occurs_at<kFold>(begin, at, end) && starts.at(at)) return at;
    }
    return nullptr;
  };
  const unsigned char* p = begin;
  for (; end - p >= 18; p += 16) {
    if (const unsigned char* at = first_in(p, p, Sse2::kAll)) return at;
  }
  // The last 1-17 start positions, from a copy so that no load reaches past `end`.
  const std::size_t left = static_cast<std::size_t>(end - p);
  alignas(16) unsigned char tail[48] = {};
  std::memcpy(tail, p, left);
  for (std::size_t q = 0; q < left; q += 16) {
    const unsigned in_row = left - q >= 16 ? Sse2::kAll : (1u << (left - q)) - 1;
    if (const unsigned char* at = first_in(p + q, tail + q, in_row)) return at;
  }
  return nullptr;
}

#else

template <bool kFold>
const unsigned char* LiteralTable::occurs_in_with(const unsigned char* begin,
                                                  const unsigned char* end) const noexcept {
  CharStarts starts(layout, begin);
  for (const unsigned char* p = begin; p < end; ++p) {
    if (occurs_at<kFold>(begin, p, end) && starts.at(p)) return p;
  }
  return nullptr;
}

#endif

}  // namespace zelvora_impl
