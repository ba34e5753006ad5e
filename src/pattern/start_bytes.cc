#include "start_bytes.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "pattern.h"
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

// In Shift_JIS and EUC-JP, codes are added one by one, for their first two bytes, up to this many
// in all (a compile of \p{Alpha} would otherwise walk 130,000 of them); the ranges after that, and
// any wider than it, are added by their first bytes alone (every second byte may follow).
constexpr OnigCodePoint kEnumerated = 4096;

// What begins every match of `node`: the node itself, or what is inside its groups and repeats
// of at least one; null where a match may start with something else.
const zv_node* leading(const zv_node* node) noexcept {
  for (int depth = 0; node != nullptr && depth < 16; ++depth) {
    switch (zv_kind_of(node)) {
      case ZV_REPEAT:
        if (zv_lower(node) < 1) return nullptr;
        node = zv_body(node);
        break;
      case ZV_GROUP: node = zv_body(node); break;
      default: return node;
    }
  }
  return nullptr;
}

// The class whose character begins every match of `node`, or null.
const zv_node* leading_class(const zv_node* node) noexcept {
  node = leading(node);
  return node != nullptr && zv_kind_of(node) == ZV_CLASS && !zv_class_negated(node) ? node : nullptr;
}

// Whether nothing in `node` reads the subject before the place the match started. Runs on the
// private stack, as the parse does (pattern_tree.h); the depth bound is the parser's own.
bool looks_forward(const zv_node* node) noexcept {
  if (node == nullptr) return true;
  switch (zv_kind_of(node)) {
    case ZV_STRING:
    case ZV_CLASS:
    case ZV_ANY_CHARACTER:
    case ZV_LINE_START:
    case ZV_ASSERTION:
    case ZV_BACK_REFERENCE:
      return true;
    case ZV_REPEAT:
    case ZV_GROUP:
    case ZV_OPTIONS:
    case ZV_LOOK_AHEAD:
      return looks_forward(zv_body(node));
    case ZV_SEQUENCE:
    case ZV_ALTERNATION:
      for (; node != nullptr; node = zv_cdr(node))
        if (!looks_forward(zv_car(node))) return false;
      return true;
    default:
      return false;  // \G, look-behind, \K, calls, callouts, and anything not known
  }
}

}  // namespace

std::unique_ptr<StartBytes> StartBytes::of(std::string_view pattern, OnigEncoding encoding) noexcept {
  return fact_of_parse<std::unique_ptr<StartBytes>, &StartBytes::of>(pattern, encoding);
}

namespace {

// The string whose first character begins every match of `node`, matched as it is spelt, or
// null.
const zv_node* leading_string(const zv_node* node) noexcept {
  node = leading(node);
  if (node == nullptr || zv_kind_of(node) != ZV_STRING || zv_string_ignores_case(node)) return nullptr;
  int length = 0;
  zv_string(node, &length);
  return length > 0 ? node : nullptr;
}

// A branch's first element and what follows it.
struct Branch {
  const zv_node* first;
  const zv_node* rest;
};

Branch split(const zv_node* node) noexcept {
  if (zv_kind_of(node) == ZV_SEQUENCE) return {zv_car(node), zv_cdr(node)};
  return {node, nullptr};
}

// Sorted, disjoint code ranges, as Oniguruma keeps a class's: what the branches' classes and
// first characters hold beyond the codes below 256. One class's list alone is copied as it is.
class Ranges {
 public:
  void add_class(const OnigCodePoint* held) {
    if (sources_++ == 0) {
      alone_ = held;
      return;
    }
    spill();
    spill(held);
  }
  void add(OnigCodePoint code) {
    ++sources_;
    spill();
    pairs_.emplace_back(code, code);
  }
  bool empty() const noexcept { return sources_ == 0; }
  // A count, then the pairs, merged.
  std::unique_ptr<OnigCodePoint[]> kept() {
    if (alone_ != nullptr) {
      const std::size_t words = 1 + 2 * static_cast<std::size_t>(ONIGENC_CODE_RANGE_NUM(alone_));
      std::unique_ptr<OnigCodePoint[]> out(new OnigCodePoint[words]);
      std::memcpy(out.get(), alone_, words * sizeof *alone_);
      return out;
    }
    std::sort(pairs_.begin(), pairs_.end());
    std::vector<std::pair<OnigCodePoint, OnigCodePoint>> merged;
    for (const auto& r : pairs_) {
      if (!merged.empty() && r.first <= merged.back().second + 1) {
        if (r.second > merged.back().second) merged.back().second = r.second;
      } else {
        merged.push_back(r);
      }
    }
    std::unique_ptr<OnigCodePoint[]> out(new OnigCodePoint[1 + 2 * merged.size()]);
    out[0] = static_cast<OnigCodePoint>(merged.size());
    for (std::size_t i = 0; i < merged.size(); ++i) {
      out[1 + 2 * i] = merged[i].first;
      out[2 + 2 * i] = merged[i].second;
    }
    return out;
  }

 private:
  void spill() {
    if (alone_ != nullptr) spill(alone_);
    alone_ = nullptr;
  }
  void spill(const OnigCodePoint* held) {
    for (int i = 0; i < ONIGENC_CODE_RANGE_NUM(held); ++i)
      pairs_.emplace_back(ONIGENC_CODE_RANGE_FROM(held, i), ONIGENC_CODE_RANGE_TO(held, i));
  }

  int sources_ = 0;
  const OnigCodePoint* alone_ = nullptr;
  std::vector<std::pair<OnigCodePoint, OnigCodePoint>> pairs_;
};

// The first code from `from` on (below 256) that is in the bit set `held`, or not in it; 256 when
// there is none.
int first_in(const unsigned long long held[4], int from, bool in) noexcept {
  for (int word = from >> 6; word < 4; ++word) {
    unsigned long long bits = in ? held[word] : ~held[word];
    if (word == from >> 6) bits &= ~0ULL << (from & 63);
    if (bits != 0) return word * 64 + __builtin_ctzll(bits);
  }
  return 256;
}

// Sets bits [from, to] of `words`.
inline void set_bits(std::uint64_t* words, OnigCodePoint from, OnigCodePoint to) noexcept {
  const OnigCodePoint first = from >> 6, last = to >> 6;
  const std::uint64_t from_up = ~std::uint64_t{0} << (from & 63);
  const std::uint64_t to_down = ~std::uint64_t{0} >> (63 - (to & 63));
  if (first == last) {
    words[first] |= from_up & to_down;
    return;
  }
  words[first] |= from_up;
  for (OnigCodePoint word = first + 1; word < last; ++word) words[word] = ~std::uint64_t{0};
  words[last] |= to_down;
}

}  // namespace

// The first two bytes of a class's UTF-8 characters, gathered a range at a time: its ASCII codes
// by bit, and for each lead from C0 to EF a word of the second bytes that follow it (bit s: 0x80
// + s). Below 0x800 a code is its lead and second byte, so bit `code` of the words; from there
// to 0xFFFF its first two bytes are bit 0x800 + (code >> 6). A range is then a run of bits,
// whatever its length: the map of `[\w.]`'s 759 ranges took 64,000 instructions of a new
// `[\w.]+@[\w.]+` when its codes were added one lead at a time, up to a budget, and takes
// 15,000. Codes from 0x10000 are left out: their leads start a match whatever follows (of()).
struct StartBytes::Utf8Leads {
  std::uint64_t ascii[2] = {};
  std::uint64_t second[0xF0 - 0xC0] = {};

  void add(OnigCodePoint low, OnigCodePoint high) noexcept {
    if (low < 0x80) set_bits(ascii, low, high < 0x7F ? high : 0x7F);
    if (high >= 0x80 && low <= 0x7FF)
      set_bits(second, low > 0x80 ? low : 0x80, high < 0x7FF ? high : 0x7FF);
    if (high >= 0x800 && low <= 0xFFFF)
      set_bits(second, 0x800 + ((low > 0x800 ? low : 0x800) >> 6),
               0x800 + ((high < 0xFFFF ? high : 0xFFFF) >> 6));
  }

  // A class's ranges, sorted and disjoint as Oniguruma keeps them.
  void add_sorted(const OnigCodePoint* held) noexcept {
    const int n = ONIGENC_CODE_RANGE_NUM(held);
    int i = 0;
    for (; i < n && ONIGENC_CODE_RANGE_FROM(held, i) < 0x800; ++i)
      add(ONIGENC_CODE_RANGE_FROM(held, i), ONIGENC_CODE_RANGE_TO(held, i));
    // The rest begin at three bytes, where most of a large class's ranges are.
    for (; i < n; ++i) {
      const OnigCodePoint low = ONIGENC_CODE_RANGE_FROM(held, i);
      if (low > 0xFFFF) break;  // and so are all after it
      const OnigCodePoint high = ONIGENC_CODE_RANGE_TO(held, i);
      set_bits(second, 0x800 + (low >> 6), 0x800 + ((high < 0xFFFF ? high : 0xFFFF) >> 6));
    }
  }
};

void StartBytes::take(const Utf8Leads& leads) noexcept {
  for (int word = 0; word < 2; ++word)
    for (std::uint64_t bits = leads.ascii[word]; bits != 0; bits &= bits - 1)
      kind_[word * 64 + __builtin_ctzll(bits)] = kAny;
  for (int lead = 0xC0; lead < 0xF0; ++lead) {
    const std::uint64_t seconds = leads.second[lead - 0xC0];
    if (seconds == 0) continue;
    if (seconds == ~std::uint64_t{0} || used_sets_ == kMaxSets) {
      kind_[lead] = kAny;
      continue;
    }
    kind_[lead] = static_cast<unsigned char>(kFirstSet + used_sets_);
    std::uint64_t* set = sets_[used_sets_++];
    set[0] = set[1] = set[3] = 0;
    set[2] = seconds;  // second bytes 0x80-0xBF
  }
}

namespace {

// Character lengths by first byte, as the encoding's own table gives them: one table for each
// encoding, shared by every pattern (Shift_JIS and EUC-JP; UTF-8 is walked by bytes).
const unsigned char* lengths_of(OnigEncoding encoding) noexcept {
  struct Lengths {
    unsigned char of[256];
    explicit Lengths(OnigEncoding e) noexcept {
      for (int b = 0; b < 256; ++b) {
        const OnigUChar byte[ONIGENC_CODE_TO_MBC_MAXLEN] = {static_cast<OnigUChar>(b)};
        of[b] = static_cast<unsigned char>(ONIGENC_MBC_ENC_LEN(e, byte));
      }
    }
  };
  static const Lengths sjis(&OnigEncodingSJIS);
  static const Lengths euc_jp(&OnigEncodingEUC_JP);
  return encoding == &OnigEncodingSJIS ? sjis.of : euc_jp.of;
}

}  // namespace

std::unique_ptr<StartBytes> StartBytes::of(const zv_node* root, OnigEncoding encoding) noexcept {
  if (root == nullptr) return nullptr;
  if (fast_validity_check(encoding) == nullptr || ONIGENC_MBC_MINLEN(encoding) != 1) return nullptr;
  // Every branch of the top (the root alone, or each alternative of an alternation there) begins
  // with a class, or with a string, and what follows looks only forward. One branch alone that
  // begins with a string is the literal scan's.
  Branch branches[kMaxBranches];
  int n_branches = 0;
  bool any_class = false;
  const bool alternation = zv_kind_of(root) == ZV_ALTERNATION;
  for (const zv_node* at = root; at != nullptr; at = alternation ? zv_cdr(at) : nullptr) {
    if (n_branches == kMaxBranches) return nullptr;
    const Branch branch = split(alternation ? zv_car(at) : at);
    if (branch.first == nullptr) return nullptr;
    // What begins the branch first: it is one node, where the rest may be the whole pattern.
    const bool is_class = leading_class(branch.first) != nullptr;
    if (!is_class && (!alternation || leading_string(branch.first) == nullptr)) return nullptr;
    if (!looks_forward(branch.rest)) return nullptr;
    any_class = any_class || is_class;
    branches[n_branches++] = branch;
  }
  if (!any_class) return nullptr;
  try {
    const bool by_bytes = encoding == &OnigEncodingUTF8;
    Stepped* stepped = by_bytes ? nullptr : new Stepped;
    std::unique_ptr<StartBytes> out{by_bytes ? new StartBytes : stepped};
    out->encoding_ = encoding;
    out->by_bytes_ = by_bytes;
    out->enumerate_left_ = kEnumerated;
    bool below_80 = false, below_800 = false;
    auto note_low = [&](OnigCodePoint low) {
      below_80 = below_80 || low < 0x80;
      below_800 = below_800 || low < 0x800;
    };
    Utf8Leads leads;
    auto add_range = [&](OnigCodePoint low, OnigCodePoint high) {
      note_low(low);
      if (by_bytes) {
        leads.add(low, high);
      } else {
        out->add_range(low, high, encoding);
      }
    };
    Ranges ranges;
    for (int b = 0; b < n_branches; ++b) {
      if (const zv_node* leading = leading_class(branches[b].first)) {
        // Oniguruma looks a character up by bit when it is a single byte with a code below 256,
        // and in the ranges otherwise.
        unsigned long long bytes[4];
        zv_class_bytes(leading, bytes);
        for (int i = 0; i < 4; ++i) out->single_[i] |= bytes[i];
        for (int code = first_in(bytes, 0, true); code < 256;) {
          const int past = first_in(bytes, code, false);
          add_range(static_cast<OnigCodePoint>(code), static_cast<OnigCodePoint>(past - 1));
          code = first_in(bytes, past, true);
        }
        if (const OnigCodePoint* held = zv_class_ranges(leading)) {
          const int n = ONIGENC_CODE_RANGE_NUM(held);
          // A property of hundreds of ranges (\p{L}) would cost each cached pattern kilobytes;
          // its candidates are then judged by their first two bytes alone.
          if (n > kMaxKeptRanges) out->all_ranges_ = true;
          if (!out->all_ranges_) ranges.add_class(held);
          if (by_bytes) {
            if (n > 0) note_low(ONIGENC_CODE_RANGE_FROM(held, 0));  // sorted: the lowest
            leads.add_sorted(held);
          } else {
            for (int i = 0; i < n; ++i)
              add_range(ONIGENC_CODE_RANGE_FROM(held, i), ONIGENC_CODE_RANGE_TO(held, i));
          }
        }
        continue;
      }
      // A string's first character, as the encoding reads it: by bit below 256 when it is one
      // byte, as the class's are, and among the ranges otherwise.
      int length = 0;
      const OnigUChar* bytes = zv_string(leading_string(branches[b].first), &length);
      const OnigCodePoint code = ONIGENC_MBC_TO_CODE(encoding, bytes, bytes + length);
      if (code < 256 && ONIGENC_MBC_ENC_LEN(encoding, bytes) == 1)
        out->single_[code >> 6] |= std::uint64_t{1} << (code & 63);
      else
        ranges.add(code);
      add_range(code, code);
    }
    if (!ranges.empty() && !out->all_ranges_) {
      out->ranges_ = ranges.kept();
      if (ONIGENC_CODE_RANGE_NUM(out->ranges_.get()) > kMaxKeptRanges) {
        out->ranges_ = nullptr;
        out->all_ranges_ = true;
      }
    }
    if (stepped != nullptr) std::memcpy(stepped->length, lengths_of(encoding), 256);
    if (by_bytes) out->take(leads);
    for (int b = 0; b < 0x80; b += 8) {
      std::uint64_t kinds;
      std::memcpy(&kinds, out->kind_ + b, sizeof kinds);
      out->ascii_starts_ = out->ascii_starts_ || kinds != 0;
    }
    if (out->by_bytes_) {
      // Oniguruma's UTF-8 takes overlong forms as the characters they spell (C0-C1 for ASCII, E0
      // for codes below 0x800, F0 and up for codes below 0x10000) and reads a lone F5-FF as a
      // character of its own, so those leads may start a match too.
      if (below_80) out->kind_[0xC0] = out->kind_[0xC1] = kAny;
      if (below_800) out->kind_[0xE0] = kAny;
      for (int b = 0xF0; b <= 0xFF; ++b) out->kind_[b] = kAny;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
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
    kind = static_cast<unsigned char>(kFirstSet + used_sets_);
    for (auto& word : sets_[used_sets_++]) word = 0;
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
  // A wide range: every lead byte between those of its ends. In Shift_JIS and EUC-JP a code is
  // its bytes, so leads grow with it within each length.
  const OnigCodePoint bands[][2] = {{0, 0xFF}, {0x100, 0xFFFF}, {0x10000, 0xFFFFFF}};
  for (const auto& band : bands) {
    const OnigCodePoint from = low > band[0] ? low : band[0];
    const OnigCodePoint to = high < band[1] ? high : band[1];
    if (from > to) continue;
    const int shift = band[0] == 0 ? 0 : band[0] == 0x100 ? 8 : 16;
    for (OnigCodePoint b = from >> shift; b <= (to >> shift) && b <= 0xFF; ++b) kind_[b] = kAny;
  }
}

std::size_t StartBytes::bytes() const noexcept {
  return (by_bytes_ ? sizeof(StartBytes) : sizeof(Stepped)) +
         (ranges_ ? (1 + 2 * static_cast<std::size_t>(ranges_[0])) * sizeof(OnigCodePoint) : 0);
}

bool StartBytes::holds(OnigCodePoint code) const noexcept {
  if (code < 256 && ((single_[code >> 6] >> (code & 63)) & 1) != 0) return true;
  if (all_ranges_) return true;
  if (!ranges_) return false;
  const OnigCodePoint* ranges = ranges_.get();
  int low = 0, high = ONIGENC_CODE_RANGE_NUM(ranges) - 1;
  while (low <= high) {
    const int mid = (low + high) / 2;
    if (code < ONIGENC_CODE_RANGE_FROM(ranges, mid)) {
      high = mid - 1;
    } else if (code > ONIGENC_CODE_RANGE_TO(ranges, mid)) {
      low = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

// On a cache line's start: this loop is a row's whole cost for a pattern with no literal, and where
// it falls otherwise moves with unrelated code elsewhere in the library (up to a quarter slower on
// UTF-8 katakana).
__attribute__((aligned(64))) const unsigned char* StartBytes::first(
    const unsigned char* begin, const unsigned char* end) const noexcept {
  // The first two bytes pass few characters that cannot start a match (in UTF-8, hiragana such
  // as ん share E3 82 with katakana); those few are read whole and looked up.
  auto starts = [&](const unsigned char* p, int n) {
    return may_start(p[0], n > 1 ? p[1] : 0) && holds(ONIGENC_MBC_TO_CODE(encoding_, p, end));
  };
  if (by_bytes_) {
    for (const unsigned char* p = begin; p < end; ++p) {
      if (!ascii_starts_ && *p < 0x80 && (p = past_ascii(p, end)) == end) break;
      if (kind_[*p] != kNone && may_start(p[0], p + 1 < end ? p[1] : 0) &&
          (unchecked(*p) || holds(ONIGENC_MBC_TO_CODE(encoding_, p, end))))
        return p;
    }
    return end;
  }
  for (const unsigned char* p = begin; p < end;) {
    if (!ascii_starts_ && *p < 0x80 && (p = past_ascii(p, end)) == end) break;
    const int n = static_cast<const Stepped*>(this)->length[*p];
    if (kind_[*p] != kNone && starts(p, n)) return p;
    p += n;
  }
  return end;
}

}  // namespace zelvora_impl
