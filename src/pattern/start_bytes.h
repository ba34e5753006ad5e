// Where a match can start, for patterns that begin with a class or property and hold no literal
// for the scan: `\p{Katakana}+`, `[ァ-ヶ]{2,}`, `[0-9]+ items`. Oniguruma builds no such map for a
// class with multi-byte characters and tries its matcher at every character of the subject.
#ifndef ZELVORA_START_BYTES_H
#define ZELVORA_START_BYTES_H

#include "onig.h"
#include "pattern_tree.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace zelvora_impl {

class StartBytes {
 public:
  virtual ~StartBytes() = default;

  // Null unless every match of the pattern (pattern_tree.h: Oniguruma's parse of it, compiled in
  // `encoding` with the default syntax and no options) begins with one character of a class or
  // property that starts it, nothing in the pattern looks back before the place a match starts
  // (look-behind, \K, \G, callouts), and the encoding is UTF-8, Shift_JIS or EUC-JP with the
  // library's own subject check. A search of the subject from the first character that can
  // start a match then answers what a search of the whole subject does, and a subject without
  // such a character cannot match at all.
  static std::unique_ptr<StartBytes> of(const zv_node* root, OnigEncoding encoding) noexcept;
  // The same for `pattern`, parsed here (for tests).
  static std::unique_ptr<StartBytes> of(std::string_view pattern, OnigEncoding encoding) noexcept;

  // What it holds: itself and the ranges it keeps.
  std::size_t bytes() const noexcept;

  // The first character of the valid subject [begin, end) that can start a match, or `end`.
  const unsigned char* first(const unsigned char* begin, const unsigned char* end) const noexcept;

  // Whether the class or property holds `code`, as Oniguruma's parse of it has it; true where
  // that is not kept.
  bool holds(OnigCodePoint code) const noexcept;

  // For tests: whether a character whose bytes begin with `lead` (and `next`) can start one.
  bool may_start(unsigned char lead, unsigned char next) const noexcept {
    const unsigned char kind = kind_[lead];
    return kind == kAny || (kind >= kFirstSet && in_set(kind - kFirstSet, next));
  }

 private:
  static constexpr unsigned char kNone = 0, kAny = 1, kFirstSet = 2;
  static constexpr int kMaxSets = 8;

  StartBytes() = default;
  // Shift_JIS and EUC-JP, which step over a subject by the lengths of its characters.
  struct Stepped;
  void add_code(OnigCodePoint code, OnigEncoding encoding) noexcept;
  void add_range(OnigCodePoint low, OnigCodePoint high, OnigEncoding encoding) noexcept;
  void add_bytes(unsigned char lead, int length, unsigned char next) noexcept;
  // UTF-8's starts, which are gathered first and taken at once.
  struct Utf8Leads;
  void take(const Utf8Leads& leads) noexcept;
  bool in_set(int set, unsigned char byte) const noexcept {
    return (sets_[set][byte >> 6] >> (byte & 63)) & 1;
  }

  // Per first byte of a character: none start a match, any do, or those whose second byte is in
  // sets_[kind - kFirstSet].
  unsigned char kind_[256] = {};
  // Written as each is taken, up to used_sets_; the rest is neither written nor read.
  std::uint64_t sets_[kMaxSets][4];
  int used_sets_ = 0;
  OnigCodePoint enumerate_left_ = 0;  // codes that may still be added one by one
  bool by_bytes_ = false;  // UTF-8: no character starts on a continuation byte, so no walk
  bool ascii_starts_ = false;  // some ASCII character may start a match
  OnigEncoding encoding_ = nullptr;
  // What the class or property holds, as its parse node keeps it: codes below 256 of single-byte
  // characters by bit, and the other codes in sorted, disjoint ranges (a count, then pairs).
  std::uint64_t single_[4] = {};
  std::unique_ptr<OnigCodePoint[]> ranges_;
  bool all_ranges_ = false;  // ranges not kept: every code outside single_ may be held
  static constexpr int kMaxKeptRanges = 128;
  static constexpr int kMaxBranches = 16;
  // Leads whose characters are judged by their first two bytes alone (overlong forms in UTF-8),
  // which holds() is not asked about.
  bool unchecked(unsigned char lead) const noexcept {
    return by_bytes_ && (lead == 0xC0 || lead == 0xC1 || lead == 0xE0 || lead >= 0xF0);
  }
};

// Character lengths by first byte, as the encoding's own table gives them; a copy of its own,
// since a pointer to a shared one costs each of a row's steps a read. UTF-8's map, walked by
// bytes, holds none.
struct StartBytes::Stepped : StartBytes {
  unsigned char length[256];
};

}  // namespace zelvora_impl

#endif
