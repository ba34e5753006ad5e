// Literal strings that every match of a pattern must contain, read off the pattern once so that
// rows which hold none of them are answered without running Oniguruma's search.
#ifndef ZELVORA_LITERALS_H
#define ZELVORA_LITERALS_H

#include "literal_reader.h"
#include "onig.h"
#include "validity.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelvora_impl {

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

class alignas(64) RequiredLiterals {  // on a cache line of its own: see count_
 public:
  static constexpr std::size_t kMaxLiterals = zelvora_impl::kMaxLiterals;
  static constexpr std::size_t kMaxBytes = kMaxLiteralBytes;
  static constexpr std::size_t kUnbounded = kUnboundedWidth;

  // None: every subject is searched.
  RequiredLiterals() = default;

  // The literals of a pattern, from Oniguruma's parse of it (pattern_tree.h: `root`, compiled in
  // `encoding` with the default syntax and no options; null gets none). Only a part of what the
  // tree can hold is understood (literal characters, alternatives, groups of every kind that
  // matches its body once, classes, `.` and the class escapes, anchors, repeats; a `^` that
  // begins a branch makes the literal after it count only where a line starts, so `^word` needs
  // no search; under (?i), the runs of characters whose only variants are the two ASCII cases,
  // which the scans compare with the byte's case bit set); a pattern with anything else
  // (back-references, look-arounds, calls, callouts) gets none, and so does one in an encoding whose subjects are
  // not checked before the scan (the scan would otherwise answer an invalid subject with 0
  // instead of failing it) or that is not ASCII-compatible.
  static RequiredLiterals of(const zv_node* root, OnigEncoding encoding) noexcept;
  // The same for `pattern`, parsed here (for tests; compile_pattern() reads the tree compile()
  // hands it).
  static RequiredLiterals of(std::string_view pattern, OnigEncoding encoding) noexcept;

  // A pattern that is one `.` and nothing else (in groups or under options at most) has no
  // literal, but the scan decides it all the same: it matches where the subject holds a
  // character other than a newline (under (?m), any character). size() is then 0.
  bool empty() const noexcept { return check_and_scan_ == nullptr; }
  std::size_t size() const noexcept { return count_; }
  std::string_view literal(std::size_t i) const noexcept {
    return {reinterpret_cast<const char*>(bytes_[i]), length_[i]};
  }
  // True when an occurrence of a literal is itself a match (see Scan::kMatch).
  bool decides() const noexcept { return decides_; }
  // Every match holds an occurrence of a literal that starts at most this many bytes after the
  // match does (kUnbounded: no bound is known), so no match starts more than this before the
  // first occurrence in a subject.
  std::size_t max_before() const noexcept { return max_before_; }

  // Where in [begin, first] the search can start when a literal's first occurrence is at `first`
  // (Scanned::first): max_before() bytes before it, or, where every match has nothing before its
  // literal but a repeated class (`[\w.]+@`), no earlier than the run of that class's characters
  // that ends there, where Oniguruma would otherwise try a match at every position. Not always a
  // character's start: the caller adjusts it.
  const unsigned char* search_from(const unsigned char* begin,
                                   const unsigned char* first) const noexcept;

  // How to tell where a subject's characters start, for literals that must start on one.
  enum class Layout : unsigned char { kUtf8, kShiftJis, kEucJp };

  // Only for a subject that has passed its encoding's validity check. Only occurrences that start
  // on a character count: in Shift_JIS an ASCII letter can be the second byte of a kanji.
  Scanned scan(const unsigned char* begin, const unsigned char* end) const noexcept;

  // For a subject not yet checked: kInvalid when the encoding's validity check fails it, and
  // otherwise what scan() answers; in UTF-8 and Shift_JIS in one pass over the bytes. Not for
  // empty() literals.
  Scanned check_and_scan(const unsigned char* begin, const unsigned char* end) const noexcept {
    return check_and_scan_(*this, begin, end);
  }

  using Walk = Scanned (*)(const RequiredLiterals& literals, const unsigned char* begin,
                           const unsigned char* end) noexcept;
#ifdef ZELVORA_SSE2
  // check_and_scan() for subjects laid out as L, a vector of Vec (vectors.h) at a time
  // (literals_walk.h). A pattern of one literal, the commonest kind, has its own scans without
  // loops, by the bytes they compare: kSingle is 1, 2 or 3 for a literal of that many bytes
  // (3: or more), 0 for several literals.
  // kFold: some literal is folded (folded_), and every comparison folds where it is; a walk of
  // its own, so that case-sensitive literals pay nothing for it.
  template <class Vec, Layout L, int kSingle, bool kFold>
  static Scanned check_and_scan_with(const RequiredLiterals& literals,
                                     const unsigned char* begin,
                                     const unsigned char* end) noexcept;
  // The check_and_scan_with<Vec, L, kSingle, fold> for `single`.
  template <class Vec, Layout L>
  static Walk walk_with(int single, bool fold) noexcept {
    return fold ? walk_by_length<Vec, L, true>(single) : walk_by_length<Vec, L, false>(single);
  }
  template <class Vec, Layout L, bool kFold>
  static Walk walk_by_length(int single) noexcept {
    switch (single) {
      case 1: return check_and_scan_with<Vec, L, 1, kFold>;
      case 2: return check_and_scan_with<Vec, L, 2, kFold>;
      case 3: return check_and_scan_with<Vec, L, 3, kFold>;
      default: return check_and_scan_with<Vec, L, 0, kFold>;
    }
  }
#endif
#ifdef ZELVORA_AVX2
  static Walk walk_avx2(Layout layout, int single, bool fold) noexcept;  // wide_scans.cc
#endif

 private:
  // The check_and_scan() for this layout and for the widest vectors the processor has, chosen
  // when the literals are read.
  Walk check_and_scan_ = nullptr;
  template <bool kFold>
  const unsigned char* occurs_in_with(const unsigned char* begin,
                                      const unsigned char* end) const noexcept;
  // The first place in [begin, end) where a literal occurs, or null.
  const unsigned char* occurs_in(const unsigned char* begin,
                                 const unsigned char* end) const noexcept;
#ifdef ZELVORA_SSE2
  // Bit i: some literal starts with the bytes firsts[i], seconds[i] and thirds[i], as far as it
  // has that many. The three bytes tell far more candidates from occurrences than two do: `re`
  // starts many English words, `ref` few.
  // With kFold, a subject byte is compared with its case bit set where the literal's is folded
  // (folded_).
  template <class Vec, int kSingle = 0, bool kFold = false>
  unsigned candidates(typename Vec::V firsts, typename Vec::V seconds, typename Vec::V thirds,
                      std::size_t long_count, std::size_t count) const noexcept;
#endif
  template <bool kFold = false>
  bool occurs_at(const unsigned char* begin, const unsigned char* p,
                 const unsigned char* end) const noexcept;
  // scan() and check_and_scan() for the `.` alone (see empty()).
  Scanned scan_any(const unsigned char* begin, const unsigned char* end) const noexcept;
  static Scanned any_character_walk(const RequiredLiterals& literals, const unsigned char* begin,
                                    const unsigned char* end) noexcept;
  // The first base + i, for the bits i of `mask`, where a literal occurs, or null. Out of line,
  // so that the scans' loops, which call it seldom, keep their vector registers.
  template <bool kFold = false>
  __attribute__((noinline)) const unsigned char* occurs_at_any(
      const unsigned char* begin, const unsigned char* base, unsigned mask,
      const unsigned char* end) const noexcept;

  // What every row reads first: with the walk pointer above, 28 bytes, so that they and the
  // first literal's first comparison bytes share a cache line where the object starts on one.
  unsigned char count_ = 0;
  unsigned char long_count_ = 0;  // the literals of three bytes or more, which come first
  bool decides_ = false;
  Layout layout_ = Layout::kUtf8;
  unsigned char length_[kMaxLiterals] = {};
  bool line_start_[kMaxLiterals] = {};  // counts only where a line starts
  bool folds_ = false;  // some literal has folded bytes
  // Each literal's first, second and third byte 32 times over, what the scans compare blocks
  // with; a literal's three side by side, since a statement with patterns from a column reads
  // them from a different pattern on every row.
  struct Heads {
    alignas(32) unsigned char first[32];
    unsigned char second[32];
    unsigned char third[32];
  };
  Heads heads_[kMaxLiterals] = {};
  // Bit b: some literal of one or two bytes starts with byte b; such a literal can start at the
  // last two bytes, where no three bytes do.
  std::uint64_t tail_firsts_[4] = {};
  std::size_t max_before_ = 0;
  unsigned char bytes_[kMaxLiterals][kMaxBytes] = {};  // read only for candidates
  std::uint32_t folded_[kMaxLiterals] = {};  // Literal::folded
  // With run_class_: the ASCII characters of the class run before the one literal (bit c), and
  // whether the class may hold any other (which the run then steps over, whatever they are).
  // zv_any_character() of the `.` that is the whole pattern, 0 for any other, with the
  // encoding's check.
  unsigned char any_character_ = 0;
  ValidityCheck any_check_ = nullptr;
  bool run_class_ = false;
  bool run_wide_ = false;
  std::uint64_t run_ascii_[2] = {};
};

}  // namespace zelvora_impl

#endif
