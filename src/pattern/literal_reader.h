// The reading of a pattern's parse tree for the literal strings that every match must contain, for the row
// scans in literals.h.
#ifndef ZELVORA_LITERAL_READER_H
#define ZELVORA_LITERAL_READER_H

#include "literal_table.h"
#include "onig.h"
#include "pattern_tree.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zelvora_impl {

// A width in bytes this large or more: no bound.
inline constexpr std::size_t kUnboundedWidth = std::size_t{1} << 40;

struct Literal {
  unsigned char bytes[kMaxLiteralBytes];
  std::size_t length = 0;
  bool cut = false;  // longer in the pattern: what is kept is a prefix, still required
  bool line_start = false;  // right after a leading `^`: it occurs where a line starts
  // The most bytes from where a match of the piece starts to where this occurrence does.
  std::size_t before = 0;
  // When every match has, before this occurrence, nothing but one repeated class (`[\w.]+@`):
  // that class, whose run ends where the occurrence starts. A node of the tree being read.
  const zv_node* run_class = nullptr;
  // Bit i: bytes[i] is a lower-case ASCII letter that stands for a whole character matched
  // without case, and the other case's byte occurs in its place too (bytes[i] ^ 0x20).
  std::uint32_t folded = 0;

  // Empty again (its bytes are read only up to `length`).
  void reset() noexcept {
    length = 0;
    cut = line_start = false;
    before = 0;
    run_class = nullptr;
    folded = 0;
  }

  void append(const unsigned char* p, std::size_t n, bool fold = false) noexcept {
    if (cut || length + n > sizeof bytes) {
      cut = true;
      return;
    }
    std::memcpy(bytes + length, p, n);
    if (fold) {
      bytes[length] |= 0x20;
      folded |= std::uint32_t{1} << length;
    }
    length += n;
  }
};

// Literals of which every match of a piece of the pattern contains at least one.
struct Candidate {
  std::size_t count = 0;  // none: nothing is known
  Literal literals[kMaxLiterals];
  // The piece matches exactly where one of the literals occurs.
  bool whole = false;
  // The most bytes a match of the piece takes, whether or not it has literals.
  std::size_t width = 0;

  std::size_t shortest() const noexcept {
    std::size_t n = literals[0].length;
    for (std::size_t i = 1; i < count; ++i) n = literals[i].length < n ? literals[i].length : n;
    return n;
  }
  // Longer literals are rarer; among equally long ones, fewer of them are cheaper to look for.
  bool better_than(const Candidate& other) const noexcept {
    if (count == 0) return false;
    if (other.count == 0) return true;
    if (shortest() != other.shortest()) return shortest() > other.shortest();
    return count < other.count;
  }
};

// Reads Oniguruma's parse of a pattern (pattern_tree.h: `root`, compiled in `encoding` with the
// default syntax and no options) for literals. A string matched without case gives the runs of
// its characters whose variants are the character alone or its two ASCII cases, by the
// encoding's own fold data; the others end the run as a class would. Only a part of what the tree can hold is
// understood (see RequiredLiterals::of); false for anything else.
bool read_literals(const zv_node* root, OnigEncoding encoding, Candidate& out) noexcept;

}  // namespace zelvora_impl

#endif
