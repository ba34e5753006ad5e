#include "literal_reader.h"

#include "validity.h"

namespace zelvora_impl {
namespace {

// Groups nested deeper than this are not read: the walk recurses, and a pattern is user input.
constexpr int kMaxDepth = 8;

// Widths in bytes, where anything this large or more is "no bound".
constexpr std::size_t kUnbounded = kUnboundedWidth;
std::size_t plus(std::size_t a, std::size_t b) noexcept {
  return a >= kUnbounded || b >= kUnbounded || a + b >= kUnbounded ? kUnbounded : a + b;
}
std::size_t times(std::size_t width, std::size_t count) noexcept {
  if (width == 0 || count == 0) return 0;
  if (width >= kUnbounded || count >= kUnbounded / width) return kUnbounded;
  return width * count;
}

// What one branch of an alternation has shown so far. Its best candidate is written where the
// branch's reader wants it, so that none is copied on the way out.
struct Sequence {
  explicit Sequence(Candidate& out) noexcept : best(out) {
    best.count = 0;
    best.whole = false;
    best.width = 0;
  }
  Candidate& best;
  Literal run;                // the literal characters read since the last anything else
  bool only_literals = true;  // nothing but unquantified literal characters so far
  bool after_line_anchor = false;  // the run follows a `^` that began the branch
  std::size_t width = 0;  // the most bytes a match of what has been read takes
  // The pattern's own sequence only: a repeated class that began it, while nothing else has
  // been read since.
  const zv_node* leading_class = nullptr;

  // Where a run begins: how far into the match it can start, and whether only the leading
  // class comes before it.
  void begin_run() noexcept {
    if (run.length != 0) return;
    run.before = width;
    run.run_class = leading_class;
  }

  bool at_start() const noexcept {
    return only_literals && run.length == 0 && best.count == 0 && !after_line_anchor;
  }
  // The run so far may be the best candidate; whatever follows starts a new one.
  void end_run() noexcept {
    leading_class = nullptr;
    run.line_start = after_line_anchor;
    after_line_anchor = false;
    // The run alone against the best so far, as Candidate::better_than() weighs them, without
    // building a candidate of it (a walk ends a run at every class and group).
    if (run.length > 0 && (best.count == 0 || (run.length != best.shortest()
                                                  ? run.length > best.shortest()
                                                  : best.count > 1))) {
      best.count = 1;
      best.literals[0] = run;
      best.whole = false;
      best.width = 0;
    }
    run.reset();
  }
  // Something other than a literal character: a class, an anchor, a group.
  void other() noexcept {
    only_literals = false;
    end_run();
  }
};

// A walk of Oniguruma's parse tree. Any node it does not know sets `failed_`, which gives the
// pattern no literals at all: a wrong literal would make rows that match answer 0, a missing one
// only costs a search.
class TreeReader {
 public:
  explicit TreeReader(OnigEncoding encoding) noexcept : encoding_(encoding) {}

  bool read(const zv_node* root, Candidate& out) noexcept {
    // Options and groups around the whole pattern match its text where it stands, so that
    // `(?i)error|warn` is nothing but its literals as `error|warn` is.
    int depth = 0;
    for (; depth < kMaxDepth && (zv_kind_of(root) == ZV_OPTIONS || zv_kind_of(root) == ZV_GROUP);
         ++depth)
      root = zv_body(root);
    root_pending_ = zv_kind_of(root) != ZV_ALTERNATION;
    alternation(root, depth, out);
    return !failed_;
  }
  bool from_search_start() const noexcept { return from_search_start_; }

 private:
  // Into `all`, which holds nothing when the reading fails.
  void alternation(const zv_node* node, int depth, Candidate& all) noexcept {
    if (zv_kind_of(node) != ZV_ALTERNATION) return sequence(node, depth, all);
    sequence(zv_car(node), depth, all);
    Candidate next;
    for (const zv_node* rest = zv_cdr(node); rest != nullptr && !failed_; rest = zv_cdr(rest)) {
      sequence(zv_car(rest), depth, next);
      all.width = next.width > all.width ? next.width : all.width;
      if (all.count == 0 || next.count == 0 || all.count + next.count > kMaxLiterals) {
        all.count = 0;  // keep reading: the rest must still be understood
        continue;
      }
      for (std::size_t i = 0; i < next.count; ++i) all.literals[all.count++] = next.literals[i];
      all.whole = all.whole && next.whole;
    }
    if (failed_) all.count = 0;
  }

  // Into `out`, which holds nothing when the reading fails.
  void sequence(const zv_node* node, int depth, Candidate& out) noexcept {
    Sequence seq(out);
    if (root_pending_) root_ = &seq;
    root_pending_ = false;
    elements(node, seq, depth);
    seq.end_run();
    if (root_ == &seq) root_ = nullptr;
    if (failed_) {
      out.count = 0;
      return;
    }
    out.whole = seq.only_literals && out.count == 1 && !out.literals[0].cut;
    out.width = seq.width;
  }

  // A sequence node's elements one after another, or a single node as a sequence of one.
  void elements(const zv_node* node, Sequence& seq, int depth) noexcept {
    if (zv_kind_of(node) != ZV_SEQUENCE) return element(node, seq, depth);
    for (const zv_node* n = node; n != nullptr && !failed_; n = zv_cdr(n))
      element(zv_car(n), seq, depth);
  }

  void element(const zv_node* node, Sequence& seq, int depth) noexcept {
    switch (zv_kind_of(node)) {
      case ZV_STRING: return string(node, seq);
      case ZV_CLASS: return character(class_width(node), seq);
      case ZV_ANY_CHARACTER: return character(max_length(), seq);
      case ZV_REPEAT: return repeat(node, seq, depth);
      case ZV_OPTIONS:
      case ZV_GROUP: return enclosed(node, seq, depth);
      case ZV_SEQUENCE:
      case ZV_ALTERNATION: return group(node, false, 1, seq, depth);
      case ZV_LINE_START: return line_start(seq);
      case ZV_SEARCH_START: return search_start(seq);
      case ZV_ASSERTION: return seq.other();
      default: return fail();
    }
  }

  void string(const zv_node* node, Sequence& seq) noexcept {
    int n = 0;
    const OnigUChar* bytes = zv_string(node, &n);
    if (!whole_characters(bytes, n)) return fail();
    if (zv_string_ignores_case(node)) return folded_string(bytes, n, seq);
    seq.begin_run();
    seq.width = plus(seq.width, static_cast<std::size_t>(n));
    append(seq.run, bytes, n);
  }

  // A capture or an atomic group matches its body's text where it stands, so the body reads as
  // part of the sequence. Of the options, only (?i) changes what the pieces inside match, and its
  // strings say so themselves (folded_string()); its classes come from the parse already folded.
  void enclosed(const zv_node* node, Sequence& seq, int depth) noexcept {
    if (depth >= kMaxDepth) return fail();
    elements(zv_body(node), seq, depth + 1);
  }

  // `^word` matches exactly where `word` starts a line, which the scan can tell, so this anchor
  // leaves the branch nothing but literals.
  void line_start(Sequence& seq) noexcept {
    if (seq.at_start()) {
      seq.after_line_anchor = true;
    } else {
      seq.other();
    }
  }

  void search_start(Sequence& seq) noexcept {
    from_search_start_ = true;  // see read_literals()
    seq.other();
  }

  // A string matched without case, a character at a time as the compile expands it
  // (regcomp.c, unravel_case_fold_string): where Oniguruma's fold data gives a character no
  // variant it stands for itself; where the one variant is the other ASCII case of a one-byte
  // letter, the scan folds that byte; any other variants (K for `k`, ß for `ss`, ﬀ for `ff`, the
  // fullwidth and Greek cases) are a choice of strings whose lengths differ, which ends the run.
  void folded_string(const OnigUChar* bytes, int n, Sequence& seq) noexcept {
    const OnigUChar* const end = bytes + n;
    OnigCaseFoldCodeItem items[ONIGENC_GET_CASE_FOLD_CODES_MAX_NUM];
    for (const OnigUChar* p = bytes; p < end && !failed_;) {
      const int variants =
          ONIGENC_GET_CASE_FOLD_CODES_BY_STR(encoding_, ONIGENC_CASE_FOLD_DEFAULT, p, end, items);
      const int one = ONIGENC_MBC_ENC_LEN(encoding_, p);
      if (variants < 0) return fail();
      const bool pair = variants == 1 && one == 1 && ascii_pair(*p, items[0]);
      if (variants == 0 || pair) {
        seq.begin_run();
        seq.width = plus(seq.width, static_cast<std::size_t>(one));
        seq.run.append(p, static_cast<std::size_t>(one), pair);
        p += one;
      } else {
        p += folded_variants(items, variants, end - p, seq);
      }
    }
  }

  // The one variant of the one-byte character `c` is its other ASCII case.
  static bool ascii_pair(OnigUChar c, const OnigCaseFoldCodeItem& item) noexcept {
    return item.byte_len == 1 && item.code_len == 1 && c < 0x80 &&
           item.code[0] == static_cast<OnigCodePoint>(c ^ 0x20) && (c | 0x20) >= 'a' &&
           (c | 0x20) <= 'z';
  }

  // The variants here take the same bytes of the pattern, all of them (the compile requires it).
  // Variants of one character each become a class, which matches one character of any length
  // (UTF-8's overlong forms of the codes from 0x80 on too); others, strings, which match their
  // bytes. How many of the `left` bytes they take (0 when the reading fails).
  std::ptrdiff_t folded_variants(const OnigCaseFoldCodeItem* items, int variants,
                                 std::ptrdiff_t left, Sequence& seq) noexcept {
    const int taken = items[0].byte_len;
    bool one_character = true;
    for (int i = 0; i < variants; ++i) one_character = one_character && items[i].code_len == 1;
    std::size_t widest = one_character ? max_length() : static_cast<std::size_t>(taken);
    for (int i = 0; i < variants; ++i) {
      if (items[i].byte_len != taken) {
        fail();
        return 0;
      }
      std::size_t width = 0;
      for (int k = 0; k < items[i].code_len; ++k) {
        const int length = ONIGENC_CODE_TO_MBCLEN(encoding_, items[i].code[k]);
        if (length <= 0) {
          fail();
          return 0;
        }
        width += static_cast<std::size_t>(length);
      }
      widest = width > widest ? width : widest;
    }
    if (taken <= 0 || taken > left) {
      fail();
      return 0;
    }
    seq.width = plus(seq.width, widest);
    seq.other();
    return taken;
  }

  // One character of `width` bytes at most.
  void character(std::size_t width, Sequence& seq) noexcept {
    seq.width = plus(seq.width, width);
    seq.other();
  }

  void repeat(const zv_node* node, Sequence& seq, int depth) noexcept {
    const zv_node* body = zv_body(node);
    const bool required = zv_lower(node) >= 1;
    const std::size_t most = zv_upper(node) < 0 ? kUnbounded : static_cast<std::size_t>(zv_upper(node));
    if (&seq == root_ && seq.at_start() && seq.width == 0 && zv_kind_of(body) == ZV_CLASS) {
      character(times(class_width(body), most), seq);
      seq.leading_class = body;
      return;
    }
    if (zv_kind_of(body) != ZV_STRING || zv_string_ignores_case(body))
      return group(body, !required, most, seq, depth);
    // The first of the repeated strings still follows the run; nothing after it is certain.
    int n = 0;
    const OnigUChar* bytes = zv_string(body, &n);
    if (!whole_characters(bytes, n)) return fail();
    seq.begin_run();
    seq.width = plus(seq.width, times(static_cast<std::size_t>(n), most));
    if (required) append(seq.run, bytes, n);
    seq.other();
  }

  // `body`, repeated at most `most` times; `optional` when it may be absent.
  void group(const zv_node* body, bool optional, std::size_t most, Sequence& seq, int depth) noexcept {
    if (depth >= kMaxDepth) return fail();
    Candidate inner;
    alternation(body, depth + 1, inner);
    if (failed_) return;
    seq.other();
    inner.whole = false;
    // The group's literals occur in its first repetition, after what came before it.
    for (std::size_t i = 0; i < inner.count; ++i)
      inner.literals[i].before = plus(seq.width, inner.literals[i].before);
    seq.width = plus(seq.width, times(inner.width, most));
    if (!optional && inner.better_than(seq.best)) seq.best = inner;
  }

  // A class that holds single-byte characters alone matches one byte; any other, one character.
  std::size_t class_width(const zv_node* node) const noexcept {
    if (zv_class_negated(node) || zv_class_ranges(node) != nullptr) return max_length();
    unsigned long long bytes[4];
    zv_class_bytes(node, bytes);
    return (bytes[2] | bytes[3]) != 0 ? max_length() : 1;
  }

  // Escapes can put bytes in a string that are no whole characters (\x81 in UTF-8), which
  // Oniguruma compares as they are and the scan would find inside a character.
  bool whole_characters(const OnigUChar* bytes, int n) const noexcept {
    return fast_validity_check(encoding_)(bytes, bytes + n);
  }

  // A character at a time, so that a literal cut short ends on one. (An ASCII byte is a
  // character of its own in every encoding read: those with the library's own subject check.)
  void append(Literal& run, const OnigUChar* bytes, int n) const noexcept {
    for (int i = 0; i < n;) {
      const int length = bytes[i] < 0x80 ? 1 : ONIGENC_MBC_ENC_LEN(encoding_, bytes + i);
      run.append(bytes + i, static_cast<std::size_t>(length));
      i += length;
    }
  }

  std::size_t max_length() const noexcept {
    return static_cast<std::size_t>(ONIGENC_MBC_MAXLEN(encoding_));
  }

  void fail() noexcept { failed_ = true; }

  OnigEncoding encoding_;
  // The sequence of the whole pattern (none when it is an alternation), while it is read.
  bool root_pending_ = false;
  const Sequence* root_ = nullptr;
  bool failed_ = false;
  bool from_search_start_ = false;
};

}  // namespace

bool read_literals(const zv_node* root, OnigEncoding encoding, Candidate& out) noexcept {
  if (root == nullptr) return false;
  TreeReader reader{encoding};
  if (!reader.read(root, out)) return false;
  // \G matches where the search starts, which must then stay the subject's start.
  if (reader.from_search_start()) {
    for (std::size_t i = 0; i < out.count; ++i) out.literals[i].before = kUnbounded;
  }
  return true;
}

}  // namespace zelvora_impl
