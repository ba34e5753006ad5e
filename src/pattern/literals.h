// Literal strings that every match of a pattern must contain, read off the pattern once so that
// rows which hold none of them are answered without running Oniguruma's search.
#ifndef ZELVORA_LITERALS_H
#define ZELVORA_LITERALS_H

#include "literal_reader.h"
#include "literal_table.h"
#include "onig.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelvora_impl {

class alignas(64) RequiredLiterals {  // its first reads on a cache line of their own: see table_
 public:
  static constexpr std::size_t kMaxLiterals = zelvora_impl::kMaxLiterals;
  static constexpr std::size_t kMaxBytes = kMaxLiteralBytes;
  static constexpr std::size_t kUnbounded = kUnboundedWidth;
  using Layout = LiteralLayout;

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
  // The same, read into this one in place: it writes what a row reads and leaves the rest of
  // the literals' room as it was (a compile's, 1.2 KB, is not cleared for a word).
  void read(const zv_node* root, OnigEncoding encoding) noexcept;
  // None, as a new one.
  void clear() noexcept;
  // The same for `pattern`, parsed here (for tests; compile_pattern() reads the tree compile()
  // hands it).
  static RequiredLiterals of(std::string_view pattern, OnigEncoding encoding) noexcept;

  // A pattern that is one `.` and nothing else (in groups or under options at most) has no
  // literal, but the scan decides it all the same: it matches where the subject holds a
  // character other than a newline (under (?m), any character). size() is then 0.
  bool empty() const noexcept { return table_.walk == nullptr; }
  std::size_t size() const noexcept { return table_.count; }
  std::string_view literal(std::size_t i) const noexcept {
    return {reinterpret_cast<const char*>(table_.literals[i].bytes), table_.length[i]};
  }
  // True when an occurrence of a literal is itself a match (see Scan::kMatch).
  bool decides() const noexcept { return table_.decides; }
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

  // Only for a subject that has passed its encoding's validity check (LiteralTable::scan).
  Scanned scan(const unsigned char* begin, const unsigned char* end) const noexcept {
    return table_.scan(begin, end);
  }

  // For a subject not yet checked (LiteralTable::check_and_scan). Not for empty() literals.
  Scanned check_and_scan(const unsigned char* begin, const unsigned char* end) const noexcept {
    return table_.check_and_scan(begin, end);
  }

 // What a copy must hold for every read of the table to find what this one does: its own
  // fields and the table's first size() literals, which come last (a pattern cache keeps its
  // patterns' literals at this size).
  std::size_t bytes_used() const noexcept {
    return offsetof(RequiredLiterals, table_) + LiteralTable::bytes_for(table_.count);
  }

 private:
  std::size_t max_before_ = 0;
  // With run_class_: the ASCII characters of the class run before the one literal (bit c), and
  // whether the class may hold any other (which the run then steps over, whatever they are).
  std::uint64_t run_ascii_[2] = {};
  bool run_class_ = false;
  bool run_wide_ = false;
  // Last, since its literals may be cut short (bytes_used()); its first reads, the walk and the
  // lengths, on the same cache line as the fields above.
  LiteralTable table_;
};

}  // namespace zelvora_impl

#endif
