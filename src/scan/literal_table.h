// The literals that every match of a pattern must contain, laid out as the row scans read them,
// and the scans over a subject. The pattern layer (literals.h) fills a table from the pattern's
// parse; nothing here knows what a pattern is.
#ifndef ZELVORA_LITERAL_TABLE_H
#define ZELVORA_LITERAL_TABLE_H

#include "validity.h"

#include <cstddef>
#include <cstdint>

namespace zelvora_impl {

inline constexpr std::size_t kMaxLiterals = 8;
inline constexpr std::size_t kMaxLiteralBytes = 32;

// What a subject's bytes say once they have been scanned for the literals.
enum class Scan {
  kNoMatch,  // none of the literals occurs: the pattern cannot match
  kMatch,    // the pattern is nothing but these literals and one occurs: it matches
  kSearch,   // one occurs, and only Oniguruma's search can tell
  kInvalid,  // (check_and_scan() only) the subject fails its encoding's validity check
};

struct Scanned {
  Scan verdict;
  // With kMatch and kSearch, the first place where a literal occurs; otherwise null.
  const unsigned char* first = nullptr;
};

// How to tell where a subject's characters start, for literals that must start on one.
enum class LiteralLayout : unsigned char { kUtf8, kShiftJis, kEucJp };

struct LiteralTable {
  using Walk = Scanned (*)(const LiteralTable& table, const unsigned char* begin,
                           const unsigned char* end) noexcept;

  // What every row reads first: 30 bytes on the table's first line.
  // The check_and_scan() for this layout and for the widest vectors the processor has, chosen
  // when the table is filled; null: no literals, every subject is searched.
  Walk walk = nullptr;
  unsigned char count = 0;
  unsigned char long_count = 0;  // the literals of three bytes or more, which come first
  bool decides = false;  // an occurrence is itself a match (Scan::kMatch)
  LiteralLayout layout = LiteralLayout::kUtf8;
  unsigned char length[kMaxLiterals] = {};
  bool line_start[kMaxLiterals] = {};  // counts only where a line starts
  bool folds = false;  // some literal has folded bytes
  // A pattern that is one `.` alone has no literal (count 0) but is scanned all the same:
  // zv_any_character() of that `.` (2: it matches a newline too), 0 for any other pattern, with
  // the encoding's check.
  unsigned char any_character = 0;
  ValidityCheck any_check = nullptr;
  // Bit b: some literal of one or two bytes starts with byte b; such a literal can start at the
  // last two bytes, where no three bytes do.
  std::uint64_t tail_firsts[4] = {};
  // Bit i of a literal's: bytes[i] is a lower-case ASCII letter that stands for either case.
  std::uint32_t folded[kMaxLiterals] = {};

  // Each literal's first, second and third byte 32 times over, what the scans compare blocks
  // with, and then its bytes, read only for candidates; a literal's side by side, since a
  // statement with patterns from a column reads them from a different pattern on every row.
  // Last, so that a table kept for later rows need only hold its `count` literals
  // (bytes_for()).
  struct Literal {
    alignas(32) unsigned char first[32];
    unsigned char second[32];
    unsigned char third[32];
    unsigned char bytes[kMaxLiteralBytes];
  };
  Literal literals[kMaxLiterals] = {};

  // Everything before the literals as a new table has it; the literals, which nothing reads past
  // `count`, are left as they are.
  void clear_header() noexcept {
    walk = nullptr;
    count = long_count = 0;
    decides = false;
    layout = LiteralLayout::kUtf8;
    for (std::size_t i = 0; i < kMaxLiterals; ++i) {
      length[i] = 0;
      line_start[i] = false;
      folded[i] = 0;
    }
    folds = false;
    any_character = 0;
    any_check = nullptr;
    for (auto& bits : tail_firsts) bits = 0;
  }

  // What a table of `count` literals reads: the bytes a copy of it must hold.
  static constexpr std::size_t bytes_for(std::size_t count) noexcept;

  // Only for a subject that has passed its encoding's validity check. Only occurrences that start
  // on a character count: in Shift_JIS an ASCII letter can be the second byte of a kanji.
  Scanned scan(const unsigned char* begin, const unsigned char* end) const noexcept;
  // For a subject not yet checked: kInvalid when the encoding's validity check fails it, and
  // otherwise what scan() answers; in UTF-8 and Shift_JIS in one pass over the bytes. Not for a
  // table without a walk.
  Scanned check_and_scan(const unsigned char* begin, const unsigned char* end) const noexcept {
    return walk(*this, begin, end);
  }

  // Whether a literal occurs at p, and where it must, where a line starts.
  template <bool kFold = false>
  bool occurs_at(const unsigned char* begin, const unsigned char* p,
                 const unsigned char* end) const noexcept;
  // The first base + i, for the bits i of `mask`, where a literal occurs, or null. Out of line,
  // so that the scans' loops, which call it seldom, keep their vector registers.
  template <bool kFold = false>
  __attribute__((noinline)) const unsigned char* occurs_at_any(
      const unsigned char* begin, const unsigned char* base, unsigned mask,
      const unsigned char* end) const noexcept;
  // The first place in [begin, end) where a literal occurs, or null.
  const unsigned char* occurs_in(const unsigned char* begin,
                                 const unsigned char* end) const noexcept;

 private:
  template <bool kFold>
  const unsigned char* occurs_in_with(const unsigned char* begin,
                                      const unsigned char* end) const noexcept;
  Scanned scan_any(const unsigned char* begin, const unsigned char* end) const noexcept;
  friend Scanned any_character_walk(const LiteralTable& table, const unsigned char* begin,
                                    const unsigned char* end) noexcept;
};

// The walk of a table: for `layout`, a pattern of one literal of `single` bytes (1, 2 or 3, for
// three or more) or of several (0), with folded comparisons where `fold`.
constexpr std::size_t LiteralTable::bytes_for(std::size_t count) noexcept {
  return offsetof(LiteralTable, literals) + count * sizeof(Literal);
}

LiteralTable::Walk walk_for(LiteralLayout layout, int single, bool fold) noexcept;
// The walk of a pattern that is one `.` alone (any_character, any_check).
Scanned any_character_walk(const LiteralTable& table, const unsigned char* begin,
                           const unsigned char* end) noexcept;

}  // namespace zelvora_impl

#endif
