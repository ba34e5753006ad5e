#include "literals.h"

#include <cstddef>
#include <cstring>

#include "literal_reader.h"
#include "pattern.h"
#include "validity.h"

namespace zelvora_impl {

RequiredLiterals RequiredLiterals::of(std::string_view pattern, OnigEncoding encoding) noexcept {
  return fact_of_parse<RequiredLiterals, &RequiredLiterals::of>(pattern, encoding);
}

RequiredLiterals RequiredLiterals::of(const zv_node* root, OnigEncoding encoding) noexcept {
  RequiredLiterals out;
  out.read(root, encoding);
  return out;
}

void RequiredLiterals::clear() noexcept {
  max_before_ = 0;
  run_ascii_[0] = run_ascii_[1] = 0;
  run_class_ = run_wide_ = false;
  table_.clear_header();
}

void RequiredLiterals::read(const zv_node* root, OnigEncoding encoding) noexcept {
  static_assert(offsetof(RequiredLiterals, table_) + offsetof(LiteralTable, any_character) < 64,
                "the row's first reads share a line");
  clear();
  RequiredLiterals& out = *this;
  LiteralTable& table = out.table_;
  if (fast_validity_check(encoding) == nullptr || ONIGENC_MBC_MINLEN(encoding) != 1) return;
  const zv_node* whole = root;
  for (int depth = 0; whole != nullptr && depth < 8 &&
                      (zv_kind_of(whole) == ZV_OPTIONS || zv_kind_of(whole) == ZV_GROUP);
       ++depth)
    whole = zv_body(whole);
  if (whole != nullptr && zv_kind_of(whole) == ZV_ANY_CHARACTER && zv_any_character(whole) != 0) {
    table.any_character = static_cast<unsigned char>(zv_any_character(whole));
    table.any_check = fast_validity_check(encoding);
    table.decides = true;
    table.walk = any_character_walk;
    return;
  }
  Candidate found;
  if (!read_literals(root, encoding, found) || found.count == 0) return;
  // An occurrence of a literal's bytes that starts on a character is an occurrence of its
  // characters: the lead bytes that follow are the same, so the lengths are too.
  table.decides = found.whole;
  if (encoding == &OnigEncodingSJIS) table.layout = Layout::kShiftJis;
  if (encoding == &OnigEncodingEUC_JP) table.layout = Layout::kEucJp;
  // Literals of three bytes or more first: the scans compare those without asking their length.
  std::size_t order[kMaxLiterals];
  std::size_t placed = 0;
  for (bool long_ones : {true, false})
    for (std::size_t i = 0; i < found.count; ++i)
      if ((found.literals[i].length >= 3) == long_ones) order[placed++] = i;
  for (std::size_t i = 0; i < found.count; ++i) {
    const Literal& literal = found.literals[order[i]];
    if (literal.length >= 3) table.long_count = static_cast<unsigned char>(i + 1);
    if (literal.length <= 2) {
      for (unsigned char b : {literal.bytes[0], static_cast<unsigned char>(
                                                    literal.bytes[0] ^ ((literal.folded & 1) << 5))})
        table.tail_firsts[b >> 6] |= std::uint64_t{1} << (b & 63);
    }
    std::memcpy(table.literals[i].bytes, literal.bytes, literal.length);
    table.folded[i] = literal.folded;
    table.folds = table.folds || literal.folded != 0;
    table.length[i] = static_cast<unsigned char>(literal.length);
    table.line_start[i] = literal.line_start;
    if (literal.before > out.max_before_) out.max_before_ = literal.before;
    LiteralTable::Literal& heads = table.literals[i];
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
  table.count = static_cast<unsigned char>(found.count);
  const int single = table.count != 1 ? 0 : table.length[0] < 3 ? table.length[0] : 3;
  table.walk = walk_for(table.layout, single, table.folds);
  return;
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
  const bool sjis = table_.layout == Layout::kShiftJis;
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

}  // namespace zelvora_impl
