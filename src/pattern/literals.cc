#include "literals.h"

#include <cstddef>
#include <cstring>

#include "literal_reader.h"
#include "literals_walk.h"
#include "pattern.h"
#include "validity.h"

namespace zelvora_impl {
namespace {

// A subject checked, then scanned: EUC-JP's, and every layout's where the build has no vector
// walks.
template <ValidityCheck check>
Scanned checked_then_scanned(const RequiredLiterals& literals, const unsigned char* begin,
                             const unsigned char* end) noexcept {
  return check(begin, end) ? literals.scan(begin, end) : Scanned{Scan::kInvalid};
}

RequiredLiterals::Walk walk_for(RequiredLiterals::Layout layout, int single, bool fold) noexcept {
  using Layout = RequiredLiterals::Layout;
  if (layout == Layout::kEucJp) return checked_then_scanned<valid_euc_jp>;
#ifdef ZELVORA_SSE2
#ifdef ZELVORA_AVX2
  if (use_avx2) return RequiredLiterals::walk_avx2(layout, single, fold);
#endif
  return layout == Layout::kUtf8 ? RequiredLiterals::walk_with<Sse2, Layout::kUtf8>(single, fold)
                                 : RequiredLiterals::walk_with<Sse2, Layout::kShiftJis>(single, fold);
#else
  (void)single;
  (void)fold;
  if (layout == Layout::kUtf8) return checked_then_scanned<valid_utf8>;
  return checked_then_scanned<valid_sjis>;
#endif
}

}  // namespace

RequiredLiterals RequiredLiterals::of(std::string_view pattern, OnigEncoding encoding) noexcept {
  return fact_of_parse<RequiredLiterals, &RequiredLiterals::of>(pattern, encoding);
}

RequiredLiterals RequiredLiterals::of(const zv_node* root, OnigEncoding encoding) noexcept {
  static_assert(offsetof(RequiredLiterals, heads_) == 32, "the row's first reads share a line");
  RequiredLiterals out;
  if (fast_validity_check(encoding) == nullptr || ONIGENC_MBC_MINLEN(encoding) != 1) return out;
  const zv_node* whole = root;
  for (int depth = 0; whole != nullptr && depth < 8 &&
                      (zv_kind_of(whole) == ZV_OPTIONS || zv_kind_of(whole) == ZV_GROUP);
       ++depth)
    whole = zv_body(whole);
  if (whole != nullptr && zv_kind_of(whole) == ZV_ANY_CHARACTER && zv_any_character(whole) != 0) {
    out.any_character_ = static_cast<unsigned char>(zv_any_character(whole));
    out.any_check_ = fast_validity_check(encoding);
    out.decides_ = true;
    out.check_and_scan_ = any_character_walk;
    return out;
  }
  Candidate found;
  if (!read_literals(root, encoding, found) || found.count == 0) return out;
  // An occurrence of a literal's bytes that starts on a character is an occurrence of its
  // characters: the lead bytes that follow are the same, so the lengths are too.
  out.decides_ = found.whole;
  if (encoding == &OnigEncodingSJIS) out.layout_ = Layout::kShiftJis;
  if (encoding == &OnigEncodingEUC_JP) out.layout_ = Layout::kEucJp;
  // Literals of three bytes or more first: the scans compare those without asking their length.
  std::size_t order[kMaxLiterals];
  std::size_t placed = 0;
  for (bool long_ones : {true, false})
    for (std::size_t i = 0; i < found.count; ++i)
      if ((found.literals[i].length >= 3) == long_ones) order[placed++] = i;
  for (std::size_t i = 0; i < found.count; ++i) {
    const Literal& literal = found.literals[order[i]];
    if (literal.length >= 3) out.long_count_ = static_cast<unsigned char>(i + 1);
    if (literal.length <= 2) {
      for (unsigned char b : {literal.bytes[0], static_cast<unsigned char>(
                                                    literal.bytes[0] ^ ((literal.folded & 1) << 5))})
        out.tail_firsts_[b >> 6] |= std::uint64_t{1} << (b & 63);
    }
    std::memcpy(out.bytes_[i], literal.bytes, literal.length);
    out.folded_[i] = literal.folded;
    out.folds_ = out.folds_ || literal.folded != 0;
    out.length_[i] = static_cast<unsigned char>(literal.length);
    out.line_start_[i] = literal.line_start;
    if (literal.before > out.max_before_) out.max_before_ = literal.before;
    Heads& heads = out.heads_[i];
    std::memset(heads.first, literal.bytes[0], sizeof heads.first);
    std::memset(heads.second, literal.length > 1 ? literal.bytes[1] : 0, sizeof heads.second);
    std::memset(heads.third, literal.length > 2 ? literal.bytes[2] : 0, sizeof heads.third);
  }
  if (found.count == 1 && found.literals[0].run_class != nullptr) {
    const zv_node* run_class = found.literals[0].run_class;
    unsigned long long bytes[4];
    zv_class_bytes(run_class, bytes);
    const bool negated = zv_class_negated(run_class) != 0;
    out.run_class_ = true;
    out.run_wide_ = negated || zv_class_ranges(run_class) != nullptr || (bytes[2] | bytes[3]) != 0;
    for (int i = 0; i < 2; ++i) out.run_ascii_[i] = negated ? ~bytes[i] : bytes[i];
  }
  out.count_ = static_cast<unsigned char>(found.count);
  const int single = out.count_ != 1 ? 0 : out.length_[0] < 3 ? out.length_[0] : 3;
  out.check_and_scan_ = walk_for(out.layout_, single, out.folds_);
  return out;
}

const unsigned char* RequiredLiterals::search_from(const unsigned char* begin,
                                                   const unsigned char* first) const noexcept {
  const unsigned char* from = begin;
  if (max_before_ < static_cast<std::size_t>(first - begin)) from = first - max_before_;
  if (!run_class_) return from;
  // Back over the bytes that may be the class's: no match starts before the run, since all that
  // comes before its literal are characters of the class. Stepping over a byte of a character
  // not in it only puts the start before the run's, never after. In Shift_JIS a byte 0x40-0x7E
  // may be the trail of a character the class holds.
  const bool sjis = layout_ == Layout::kShiftJis;
  const unsigned char* p = first;
  for (; p > from; --p) {
    const unsigned char c = p[-1];
    const bool held = c >= 0x80 ? run_wide_
                                : ((run_ascii_[c >> 6] >> (c & 63)) & 1) != 0 ||
                                      (sjis && run_wide_ && c >= 0x40 && c <= 0x7E);
    if (!held) break;
  }
  return p;
}

Scanned RequiredLiterals::scan_any(const unsigned char* begin,
                                   const unsigned char* end) const noexcept {
  // Oniguruma's newline in these encodings is the byte 0x0A alone, which no other character
  // holds; an overlong form of it is a character of its own.
  for (const unsigned char* p = begin; p < end; ++p)
    if (any_character_ == 2 || *p != '\n') return {Scan::kMatch, p};
  return {Scan::kNoMatch};
}

Scanned RequiredLiterals::any_character_walk(const RequiredLiterals& literals,
                                             const unsigned char* begin,
                                             const unsigned char* end) noexcept {
  if (!literals.any_check_(begin, end)) return {Scan::kInvalid};
  return literals.scan_any(begin, end);
}

Scanned RequiredLiterals::scan(const unsigned char* begin,
                               const unsigned char* end) const noexcept {
  if (any_character_ != 0) return scan_any(begin, end);
  const unsigned char* first = occurs_in(begin, end);
  if (first == nullptr) return {Scan::kNoMatch};
  return {decides_ ? Scan::kMatch : Scan::kSearch, first};
}

namespace {

bool sjis_lead(unsigned char c) noexcept { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// Whether positions of a valid subject start a character, asked in increasing order. A byte is
// looked at a bounded number of times over all the questions of one subject, so a subject full of
// occurrences that straddle characters still costs a single pass.
class CharStarts {
 public:
  CharStarts(RequiredLiterals::Layout layout, const unsigned char* begin) noexcept
      : layout_(layout), next_(begin) {}

  bool at(const unsigned char* p) noexcept {
    // In UTF-8 (even Oniguruma's, which takes overlongs) only continuation bytes, 10xxxxxx, are
    // inside a character, and no literal starts with one.
    if (layout_ == RequiredLiterals::Layout::kUtf8 || next_ == p) return true;
    if (next_ > p) return false;  // p is inside the character that starts before next_
    // Back from p to a known start: next_, or the byte after one that ends a character.
    const unsigned char* q = p;
    if (layout_ == RequiredLiterals::Layout::kShiftJis) {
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
  RequiredLiterals::Layout layout_;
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
bool RequiredLiterals::occurs_at(const unsigned char* begin, const unsigned char* p,
                                 const unsigned char* end) const noexcept {
  for (std::size_t i = 0; i < count_; ++i) {
    const std::size_t n = length_[i];
    if (n > static_cast<std::size_t>(end - p)) continue;
    if constexpr (kFold) {
      if (!folded_equal(p, bytes_[i], n, folded_[i])) continue;
    } else {
      // The first and last bytes first: a candidate whose first three bytes matched seldom has
      // both.
      if (p[0] != bytes_[i][0] || p[n - 1] != bytes_[i][n - 1] ||
          std::memcmp(p, bytes_[i], n) != 0)
        continue;
    }
    // Oniguruma's lines end at 0x0A alone, and in these encodings no other character holds
    // that byte.
    if (!line_start_[i] || p == begin || p[-1] == '\n') return true;
  }
  return false;
}

template <bool kFold>
const unsigned char* RequiredLiterals::occurs_at_any(const unsigned char* begin,
                                                     const unsigned char* base, unsigned mask,
                                                     const unsigned char* end) const noexcept {
  for (; mask != 0; mask &= mask - 1) {
    const unsigned char* at = base + __builtin_ctz(mask);
    if (occurs_at<kFold>(begin, at, end)) return at;
  }
  return nullptr;
}

template bool RequiredLiterals::occurs_at<false>(const unsigned char*, const unsigned char*,
                                                 const unsigned char*) const noexcept;
template bool RequiredLiterals::occurs_at<true>(const unsigned char*, const unsigned char*,
                                                const unsigned char*) const noexcept;
template const unsigned char* RequiredLiterals::occurs_at_any<false>(
    const unsigned char*, const unsigned char*, unsigned, const unsigned char*) const noexcept;
template const unsigned char* RequiredLiterals::occurs_at_any<true>(
    const unsigned char*, const unsigned char*, unsigned, const unsigned char*) const noexcept;

const unsigned char* RequiredLiterals::occurs_in(const unsigned char* begin,
                                                 const unsigned char* end) const noexcept {
  return folds_ ? occurs_in_with<true>(begin, end) : occurs_in_with<false>(begin, end);
}

#ifdef ZELVORA_SSE2

template <bool kFold>
const unsigned char* RequiredLiterals::occurs_in_with(const unsigned char* begin,
                                                      const unsigned char* end) const noexcept {
  CharStarts starts(layout_, begin);
  // Sixteen start positions at a time: a position is a candidate when its bytes begin some
  // literal (candidates()); candidates are then compared whole.
  auto first_in = [&](const unsigned char* base, const unsigned char* bytes,
                      unsigned in_row) noexcept -> const unsigned char* {
    for (unsigned mask = candidates<Sse2, 0, kFold>(Sse2::load(bytes), Sse2::load(bytes + 1),
                                                    Sse2::load(bytes + 2), long_count_, count_) &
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
const unsigned char* RequiredLiterals::occurs_in_with(const unsigned char* begin,
                                                      const unsigned char* end) const noexcept {
  CharStarts starts(layout_, begin);
  for (const unsigned char* p = begin; p < end; ++p) {
    if (occurs_at<kFold>(begin, p, end) && starts.at(p)) return p;
  }
  return nullptr;
}

#endif

}  // namespace zelvora_impl
