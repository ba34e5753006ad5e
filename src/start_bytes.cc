#include "start_bytes.h"

#include <cstring>
#include <new>

#include "repeat_syntax.h"
#include "validity.h"

#ifdef ZELVORA_SSE2
#include <emmintrin.h>
#endif

namespace zelvora_impl {
namespace {

// From a character start at an ASCII byte, the next byte that is not ASCII (or a point within
// the last sixteen bytes). Every byte of such a run is a character of its own, in Shift_JIS too:
// its trail bytes only ever follow a lead.
const unsigned char* past_ascii(const unsigned char* p, const unsigned char* end) noexcept {
#ifdef ZELVORA_SSE2
  for (; end - p >= 16; p += 16) {
    const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  while (p < end && *p < 0x80) ++p;
  return p;
}

// Codes are added one by one, for their first two bytes, up to this many in all (a compile of
// \p{Alpha} would otherwise walk 130,000 of them); the ranges after that, and any wider than it,
// are added by their first bytes alone (every second byte may follow).
constexpr OnigCodePoint kEnumerated = 4096;

// Reads the start of a pattern: one class or property, a repeat of at least one, and a rest with
// no top-level `|` and nothing that looks back. Anything else is refused, which only costs the
// rows a full search.
class StartReader {
 public:
  StartReader(std::string_view pattern, OnigEncoding encoding) noexcept
      : p_(reinterpret_cast<const unsigned char*>(pattern.data())),
        end_(p_ + pattern.size()),
        encoding_(encoding) {}

  // Calls `add(low, high)` for the code ranges of the leading class or property, and
  // `add_ctype(ctype)` for a property; false when the pattern is not of the form read here.
  template <typename AddRange, typename AddCtype>
  bool read(AddRange add_range, AddCtype add_ctype) noexcept {
    if (p_ == end_) return false;
    if (*p_ == '[') {
      if (!bracket_class(add_range)) return false;
    } else if (end_ - p_ >= 3 && p_[0] == '\\' && p_[1] == 'p' && p_[2] == '{') {
      if (!property(add_ctype)) return false;
    } else {
      return false;
    }
    return at_least_once() && rest_looks_forward();
  }

 private:
  // The length of the character at p_, or 0 to refuse it: Oniguruma reads syntax by code point,
  // so an overlong UTF-8 form such as C1 BC is the `|` it spells.
  int char_length() const noexcept {
    const int n = ONIGENC_MBC_ENC_LEN(encoding_, p_);
    if (n < 1 || n > end_ - p_) return 0;
    if (n > 1 && ONIGENC_MBC_TO_CODE(encoding_, p_, end_) < 0x80) return 0;
    return n;
  }

  // Plain characters and ranges: no negation, escapes, nested classes or `&&`.
  template <typename AddRange>
  bool bracket_class(AddRange add_range) noexcept {
    ++p_;
    bool any = false;
    while (p_ != end_ && *p_ != ']') {
      OnigCodePoint low;
      if (!plain_char(low, !any)) return false;
      OnigCodePoint high = low;
      if (p_ != end_ && *p_ == '-' && end_ - p_ >= 2 && p_[1] != ']') {
        ++p_;
        if (!plain_char(high, false) || high < low) return false;
      }
      add_range(low, high);
      any = true;
    }
    if (p_ == end_ || !any) return false;
    ++p_;
    return true;
  }

  bool plain_char(OnigCodePoint& code, bool first) noexcept {
    const int n = char_length();
    if (n == 0) return false;
    const unsigned char c = *p_;
    if (n == 1 && (one_of("\\[]&-", c) || (first && (c == '^' || c == ':')) || c < 0x20 || c >= 0x80))
      return false;
    code = ONIGENC_MBC_TO_CODE(encoding_, p_, end_);
    p_ += n;
    return true;
  }

  template <typename AddCtype>
  bool property(AddCtype add_ctype) noexcept {
    p_ += 3;
    const unsigned char* name = p_;
    while (p_ != end_ && *p_ != '}') {
      const unsigned char c = *p_;
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '_')) return false;
      ++p_;
    }
    if (p_ == end_ || p_ == name) return false;
    const int ctype = ONIGENC_PROPERTY_NAME_TO_CTYPE(encoding_, const_cast<OnigUChar*>(name),
                                                     const_cast<OnigUChar*>(p_));
    ++p_;
    return ctype >= 0 && add_ctype(static_cast<OnigCtype>(ctype));
  }

  // No quantifier, or one that repeats at least once (read_repeat() says which do).
  bool at_least_once() noexcept {
    const Repeat repeat = read_repeat(p_, end_);
    return repeat.readable && (!repeat.present || repeat.required);
  }

  // The rest may be anything Oniguruma compiled, as long as it has no `|` outside groups (an
  // alternative could start anywhere) and nothing that reads the subject before the match.
  bool rest_looks_forward() noexcept {
    int depth = 0;
    while (p_ != end_) {
      const int n = char_length();
      if (n == 0) return false;
      const unsigned char c = *p_;
      if (n > 1) {
        p_ += n;
      } else if (c == '\\') {
        if (end_ - p_ >= 2 && one_of("KGQ", p_[1])) return false;
        if (!skip_escape()) return false;
      } else if (c == '[') {
        if (!skip_class()) return false;
      } else if (c == '(') {
        ++p_;
        if (p_ != end_ && *p_ == '*') return false;  // callouts and verbs
        if (p_ != end_ && *p_ == '?') {
          // Only groups, look-aheads, atomic groups and named groups; options could turn on
          // extended syntax, where this reading of the rest would be wrong.
          if (end_ - p_ < 2) return false;
          const unsigned char k = p_[1];
          const bool named = k == '<' && end_ - p_ >= 3 &&
                             ((p_[2] >= 'a' && p_[2] <= 'z') || (p_[2] >= 'A' && p_[2] <= 'Z'));
          if (!(one_of(":=!>", k) || named)) return false;
          p_ += 2;
        }
        ++depth;
      } else if (c == ')') {
        if (--depth < 0) return false;
        ++p_;
      } else if (c == '|' && depth == 0) {
        return false;
      } else {
        ++p_;
      }
    }
    return depth == 0;
  }

  // Past the backslash at p_ and the character it escapes; false when there is none.
  bool skip_escape() noexcept {
    if (end_ - p_ < 2) return false;
    ++p_;
    const int n = char_length();
    if (n == 0) return false;
    p_ += n;
    return true;
  }

  // A class anywhere in the rest: `]` right after `[` or `[^` is a character, classes nest.
  bool skip_class() noexcept {
    int depth = 0;
    while (p_ != end_) {
      const int n = char_length();
      if (n == 0) return false;
      const unsigned char c = *p_;
      if (n > 1) {
        p_ += n;
        continue;
      }
      if (c == '[') {
        ++depth;
        ++p_;
        if (p_ != end_ && *p_ == '^') ++p_;
        if (p_ != end_ && *p_ == ']') ++p_;
        continue;
      }
      if (c == '\\') {
        if (!skip_escape()) return false;
        continue;
      }
      ++p_;
      if (c == ']' && --depth == 0) return true;
    }
    return false;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  OnigEncoding encoding_;
};

}  // namespace

std::unique_ptr<StartBytes> StartBytes::of(std::string_view pattern, OnigEncoding encoding) noexcept {
  // Most patterns begin otherwise; they cost this test and nothing more at compile.
  if (pattern.empty() || (pattern[0] != '[' && pattern.substr(0, 3) != "\\p{")) return nullptr;
  if (fast_validity_check(encoding) == nullptr || ONIGENC_MBC_MINLEN(encoding) != 1) return nullptr;
  std::unique_ptr<StartBytes> out{new (std::nothrow) StartBytes};
  if (!out) return nullptr;
  out->encoding_ = encoding;
  out->by_bytes_ = encoding == &OnigEncodingUTF8;
  out->enumerate_left_ = kEnumerated;
  bool below_80 = false, below_800 = false, property = false;
  int class_ranges = 0;
  auto add_range = [&](OnigCodePoint low, OnigCodePoint high) {
    below_80 = below_80 || low < 0x80;
    below_800 = below_800 || low < 0x800;
    out->add_range(low, high, encoding);
    if (!property && class_ranges < kMaxClassRanges) {
      out->class_ranges_[class_ranges][0] = low;
      out->class_ranges_[class_ranges][1] = high;
    }
    ++class_ranges;
  };
  auto add_ctype = [&](OnigCtype ctype) {
    OnigCodePoint sb_out = 0;
    const OnigCodePoint* ranges = nullptr;
    // Encodings that keep no ranges for a property (Shift_JIS's \p{Alpha}, say) take every
    // multi-byte character for some; they are not read.
    if (ONIGENC_GET_CTYPE_CODE_RANGE(encoding, ctype, &sb_out, &ranges) != 0 || ranges == nullptr)
      return false;
    property = true;
    out->property_ranges_ = ranges;
    for (int i = 0; i < ONIGENC_CODE_RANGE_NUM(ranges); ++i)
      add_range(ONIGENC_CODE_RANGE_FROM(ranges, i), ONIGENC_CODE_RANGE_TO(ranges, i));
    return true;
  };
  if (!StartReader{pattern, encoding}.read(add_range, add_ctype)) return nullptr;
  if (!property && class_ranges <= kMaxClassRanges) out->class_range_count_ = class_ranges;
  for (int b = 0; b < 256 && !out->by_bytes_; ++b) {
    const OnigUChar byte[ONIGENC_CODE_TO_MBC_MAXLEN] = {static_cast<OnigUChar>(b)};
    out->length_[b] = static_cast<unsigned char>(ONIGENC_MBC_ENC_LEN(encoding, byte));
  }
  for (int b = 0; b < 0x80; ++b) out->ascii_starts_ = out->ascii_starts_ || out->kind_[b] != kNone;
  if (out->by_bytes_) {
    // Oniguruma's UTF-8 takes overlong forms as the characters they spell (C0-C1 for ASCII, E0
    // for codes below 0x800, F0 and up for codes below 0x10000) and reads a lone F5-FF as a
    // character of its own, so those leads may start a match too.
    if (below_80) out->kind_[0xC0] = out->kind_[0xC1] = kAny;
    if (below_800) out->kind_[0xE0] = kAny;
    for (int b = 0xF0; b <= 0xFF; ++b) out->kind_[b] = kAny;
    out->unchecked_[0xC0] = out->unchecked_[0xC1] = out->unchecked_[0xE0] = true;
    for (int b = 0xF0; b <= 0xFF; ++b) out->unchecked_[b] = true;
  }
  return out;
}

void StartBytes::add_bytes(unsigned char lead, int length, unsigned char next) noexcept {
  unsigned char& kind = kind_[lead];
  if (length == 1 || kind == kAny) {
    kind = kAny;
    return;
  }
  if (kind == kNone) {
    if (used_sets_ == kMaxSets) {
      kind = kAny;
      return;
    }
    kind = static_cast<unsigned char>(kFirstSet + used_sets_++);
  }
  sets_[kind - kFirstSet][next >> 6] |= std::uint64_t{1} << (next & 63);
}

void StartBytes::add_code(OnigCodePoint code, OnigEncoding encoding) noexcept {
  OnigUChar bytes[ONIGENC_CODE_TO_MBC_MAXLEN];
  const int n = ONIGENC_CODE_TO_MBC(encoding, code, bytes);
  if (n >= 1) add_bytes(bytes[0], n, n > 1 ? bytes[1] : 0);
}

void StartBytes::add_range(OnigCodePoint low, OnigCodePoint high, OnigEncoding encoding) noexcept {
  if (high - low < enumerate_left_) {
    enumerate_left_ -= high - low + 1;
    for (OnigCodePoint c = low;; ++c) {
      add_code(c, encoding);
      if (c == high) break;
    }
    return;
  }
  // A wide range: every lead byte between those of its ends. In UTF-8 leads grow with the code;
  // in Shift_JIS and EUC-JP a code is its bytes, so they do within each length.
  auto lead = [&](OnigCodePoint c) {
    OnigUChar bytes[ONIGENC_CODE_TO_MBC_MAXLEN];
    return ONIGENC_CODE_TO_MBC(encoding, c, bytes) >= 1 ? bytes[0] : 0xFF;
  };
  if (encoding == &OnigEncodingUTF8) {
    // A range that begins in ASCII and ends past it spans the continuation bytes too, which
    // start no character of a checked subject: a search handed one would read it alone.
    for (int b = lead(low); b <= lead(high > 0x10FFFF ? 0x10FFFF : high); ++b)
      if ((b & 0xC0) != 0x80) kind_[b] = kAny;
    return;
  }
  const OnigCodePoint bands[][2] = {{0, 0xFF}, {0x100, 0xFFFF}, {0x10000, 0xFFFFFF}};
  for (const auto& band : bands) {
    const OnigCodePoint from = low > band[0] ? low : band[0];
    const OnigCodePoint to = high < band[1] ? high : band[1];
    if (from > to) continue;
    const int shift = band[0] == 0 ? 0 : band[0] == 0x100 ? 8 : 16;
    for (OnigCodePoint b = from >> shift; b <= (to >> shift) && b <= 0xFF; ++b) kind_[b] = kAny;
  }
}

bool StartBytes::holds(OnigCodePoint code) const noexcept {
  if (property_ranges_ != nullptr) {
    // Oniguruma's tables: a count, then sorted, disjoint pairs.
    int low = 0, high = ONIGENC_CODE_RANGE_NUM(property_ranges_) - 1;
    while (low <= high) {
      const int mid = (low + high) / 2;
      if (code < ONIGENC_CODE_RANGE_FROM(property_ranges_, mid)) {
        high = mid - 1;
      } else if (code > ONIGENC_CODE_RANGE_TO(property_ranges_, mid)) {
        low = mid + 1;
      } else {
        return true;
      }
    }
    return false;
  }
  if (class_range_count_ < 0) return true;
  for (int i = 0; i < class_range_count_; ++i) {
    if (code >= class_ranges_[i][0] && code <= class_ranges_[i][1]) return true;
  }
  return false;
}

const unsigned char* StartBytes::first(const unsigned char* begin,
                                       const unsigned char* end) const noexcept {
  // The first two bytes pass few characters that cannot start a match (in UTF-8, hiragana such
  // as ん share E3 82 with katakana); those few are read whole and looked up.
  auto starts = [&](const unsigned char* p, int n) {
    if (!may_start(p[0], n > 1 ? p[1] : 0)) return false;
    return unchecked_[p[0]] || holds(ONIGENC_MBC_TO_CODE(encoding_, p, end));
  };
  if (by_bytes_) {
    for (const unsigned char* p = begin; p < end; ++p) {
      if (!ascii_starts_ && *p < 0x80 && (p = past_ascii(p, end)) == end) break;
      if (kind_[*p] != kNone && starts(p, p + 1 < end ? 2 : 1)) return p;
    }
    return end;
  }
  for (const unsigned char* p = begin; p < end;) {
    if (!ascii_starts_ && *p < 0x80 && (p = past_ascii(p, end)) == end) break;
    const int n = length_[*p];
    if (kind_[*p] != kNone && starts(p, n)) return p;
    p += n;
  }
  return end;
}

}  // namespace zelvora_impl
