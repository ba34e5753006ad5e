#include "literals.h"

#include <cstring>

#include "repeat_syntax.h"
#include "literals_walk.h"
#include "validity.h"

namespace zelvora_impl {
namespace {

// Groups nested deeper than this are not read: the reader recurses, about 1.7 KB of stack a
// level, and a pattern is user input.
constexpr int kMaxDepth = 8;

// Widths in bytes, where anything this large or more is "no bound".
constexpr std::size_t kUnbounded = RequiredLiterals::kUnbounded;
std::size_t plus(std::size_t a, std::size_t b) noexcept {
  return a >= kUnbounded || b >= kUnbounded || a + b >= kUnbounded ? kUnbounded : a + b;
}
std::size_t times(std::size_t width, unsigned long count) noexcept {
  if (width == 0) return 0;
  if (width >= kUnbounded || count >= kUnbounded / width) return kUnbounded;
  return width * count;
}

struct Literal {
  unsigned char bytes[RequiredLiterals::kMaxBytes];
  std::size_t length = 0;
  bool cut = false;  // longer in the pattern: what is kept is a prefix, still required
  bool line_start = false;  // right after a leading `^`: it occurs where a line starts
  // The most bytes from where a match of the piece starts to where this occurrence does.
  std::size_t before = 0;

  void append(const unsigned char* p, std::size_t n) noexcept {
    if (cut || length + n > sizeof bytes) {
      cut = true;
      return;
    }
    std::memcpy(bytes + length, p, n);
    length += n;
  }
};

// Literals of which every match of a piece of the pattern contains at least one.
struct Candidate {
  std::size_t count = 0;  // none: nothing is known
  Literal literals[RequiredLiterals::kMaxLiterals];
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

// What one branch of an alternation has shown so far.
struct Sequence {
  Candidate best;
  Literal run;                // the literal characters read since the last anything else
  bool only_literals = true;  // nothing but unquantified literal characters so far
  bool after_line_anchor = false;  // the run follows a `^` that began the branch
  std::size_t width = 0;  // the most bytes a match of what has been read takes

  bool at_start() const noexcept {
    return only_literals && run.length == 0 && best.count == 0 && !after_line_anchor;
  }
  // The run so far may be the best candidate; whatever follows starts a new one.
  void end_run() noexcept {
    run.line_start = after_line_anchor;
    after_line_anchor = false;
    if (run.length > 0) {
      Candidate single;
      single.count = 1;
      single.literals[0] = run;
      if (single.better_than(best)) best = single;
    }
    run = Literal{};
  }
  // Something other than a literal character: a class, an anchor, a group.
  void other() noexcept {
    only_literals = false;
    end_run();
  }
};

// Characters that stand for themselves outside a class in the default syntax. `]` and `}` do too
// when nothing opened them, but a pattern that leans on that is read as unknown.
bool plain_ascii(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return one_of(" !\"#%&',-/:;<=>@_`~", c);
}

// A recursive-descent reading of the part of Oniguruma's default syntax that the literals come
// from. Anything outside it sets `failed_`, which gives the pattern no literals at all: a wrong
// literal would make rows that match answer 0, a missing one only costs a search.
class PatternReader {
 public:
  PatternReader(std::string_view pattern, OnigEncoding encoding) noexcept
      : p_(reinterpret_cast<const unsigned char*>(pattern.data())),
        end_(p_ + pattern.size()),
        encoding_(encoding) {}

  bool read(Candidate& out) noexcept {
    out = alternation(0);
    return !failed_ && p_ == end_;
  }
  bool from_search_start() const noexcept { return from_search_start_; }

 private:
  Candidate alternation(int depth) noexcept {
    Candidate all = sequence(depth);
    while (!failed_ && p_ != end_ && *p_ == '|') {
      ++p_;
      Candidate next = sequence(depth);
      all.width = next.width > all.width ? next.width : all.width;
      if (all.count == 0 || next.count == 0 ||
          all.count + next.count > RequiredLiterals::kMaxLiterals) {
        all.count = 0;  // keep reading: the rest must still parse
        continue;
      }
      for (std::size_t i = 0; i < next.count; ++i) all.literals[all.count++] = next.literals[i];
      all.whole = all.whole && next.whole;
    }
    return all;
  }

  Candidate sequence(int depth) noexcept {
    Sequence seq;
    while (!failed_ && p_ != end_ && *p_ != '|' && *p_ != ')') {
      const unsigned char c = *p_;
      if (c >= 0x80 || plain_ascii(c)) {
        const unsigned char* start = p_;
        if (!next_character()) break;
        literal(start, static_cast<std::size_t>(p_ - start), seq);
      } else if (c == '\\') {
        escape(seq);
      } else if (c == '.' || c == '[') {
        // A class of ASCII characters alone matches one byte; Oniguruma matches it byte by byte.
        bool one_byte = false;
        if (c == '.') {
          ++p_;
        } else if (!bracket_class(one_byte)) {
          break;
        }
        character_class(one_byte ? 1 : max_length(), seq);
      } else if (c == '^' && seq.at_start()) {
        // `^word` matches exactly where `word` starts a line, which the scan can tell, so this
        // anchor leaves the branch nothing but literals.
        ++p_;
        if (p_ != end_ && one_of("?*+{", *p_)) return fail();
        seq.after_line_anchor = true;
      } else if (c == '^' || c == '$') {
        ++p_;
        anchor(seq);
      } else if (c == '(') {
        ++p_;
        if (p_ != end_ && *p_ == '?') {
          if (end_ - p_ < 2 || p_[1] != ':') return fail();
          p_ += 2;
        }
        if (depth >= kMaxDepth) return fail();
        Candidate inner = alternation(depth + 1);
        if (failed_ || p_ == end_ || *p_ != ')') return fail();
        ++p_;
        Repeat repeat = quantifier();
        seq.other();
        inner.whole = false;
        // The group's literals occur in its first repetition, after what came before it.
        for (std::size_t i = 0; i < inner.count; ++i)
          inner.literals[i].before = plus(seq.width, inner.literals[i].before);
        seq.width = plus(seq.width, times(inner.width, repeat.most));
        if ((!repeat.present || repeat.required) && inner.better_than(seq.best)) seq.best = inner;
      } else {
        return fail();
      }
    }
    seq.end_run();
    if (failed_) return Candidate{};
    Candidate& best = seq.best;
    best.whole = seq.only_literals && best.count == 1 && !best.literals[0].cut;
    best.width = seq.width;
    return best;
  }

  void literal(const unsigned char* bytes, std::size_t n, Sequence& seq) noexcept {
    Repeat repeat = quantifier();
    if (seq.run.length == 0) seq.run.before = seq.width;
    seq.width = plus(seq.width, times(n, repeat.most));
    if (!repeat.present) {
      seq.run.append(bytes, n);
      return;
    }
    // The first of the repeated characters still follows the run; nothing after it is certain.
    if (repeat.required) seq.run.append(bytes, n);
    seq.other();
  }

  // One character of `width` bytes at most, which may be quantified.
  void character_class(std::size_t width, Sequence& seq) noexcept {
    seq.width = plus(seq.width, times(width, quantifier().most));
    seq.other();
  }

  std::size_t max_length() const noexcept {
    return static_cast<std::size_t>(ONIGENC_MBC_MAXLEN(encoding_));
  }

  void escape(Sequence& seq) noexcept {
    if (end_ - p_ < 2) {
      fail();
      return;
    }
    const unsigned char e = p_[1];
    p_ += 2;
    if (one_of("\\.|()[]{}*+?^$-", e)) {
      literal(&p_[-1], 1, seq);
    } else if (one_of("dDwWsShHNO", e) || ((e == 'p' || e == 'P') && property())) {
      character_class(max_length(), seq);
    } else if (e == 'R' || e == 'X') {
      // A line break (\r\n is one) or a grapheme cluster: more than one character.
      character_class(kUnbounded, seq);
    } else if (one_of("AzZbBG", e)) {
      // \G matches where the search starts, which must then stay the subject's start.
      if (e == 'G') from_search_start_ = true;
      anchor(seq);
    } else {
      fail();
    }
  }

  void anchor(Sequence& seq) noexcept {  // no width
    if (p_ != end_ && one_of("?*+{", *p_)) {
      fail();
      return;
    }
    seq.other();
  }

  // `{Name}` or `{^Name}` after \p or \P.
  bool property() noexcept {
    if (p_ == end_ || *p_ != '{') return fail(), false;
    for (++p_; p_ != end_ && *p_ != '}'; ++p_) {
      const unsigned char c = *p_;
      if (!(plain_ascii(c) || c == '^') || c == ' ') return fail(), false;
    }
    if (p_ == end_) return fail(), false;
    ++p_;
    return true;
  }

  // A class of plain characters, ranges and class escapes; one character of the subject.
  // `ascii` is set when it holds ASCII characters alone, written as themselves.
  bool bracket_class(bool& ascii) noexcept {
    ++p_;
    ascii = true;
    if (p_ != end_ && *p_ == '^') {
      ++p_;
      ascii = false;
    }
    bool first = true;
    while (p_ != end_ && (*p_ != ']' || first)) {
      const unsigned char c = *p_;
      first = false;
      if (c == '\\') {
        if (end_ - p_ < 2 || !one_of("dDwWsShH\\-]", p_[1]))
          return fail(), false;
        if (!one_of("\\-]", p_[1])) ascii = false;
        p_ += 2;
      } else if (c >= 0x80 || (plain_ascii(c) && c != '&' && c != ':')) {
        if (c >= 0x80) ascii = false;
        if (!next_character()) return false;
      } else {
        return fail(), false;  // `[`, `]` first, `&&`, POSIX brackets: not read here
      }
    }
    if (p_ == end_) return fail(), false;
    ++p_;
    return true;
  }

  Repeat quantifier() noexcept {
    const Repeat repeat = read_repeat(p_, end_);
    if (!repeat.readable) fail();
    return repeat;
  }

  bool next_character() noexcept {
    const int n = ONIGENC_MBC_ENC_LEN(encoding_, p_);
    if (n < 1 || n > end_ - p_) return fail(), false;
    // Oniguruma reads syntax by code point, and takes a UTF-8 overlong form such as C1 BC as the
    // character it spells (`|`): such a character is not read here.
    if (n > 1 && ONIGENC_MBC_TO_CODE(encoding_, p_, end_) < 0x80) return fail(), false;
    p_ += n;
    return true;
  }

  Candidate fail() noexcept {
    failed_ = true;
    return Candidate{};
  }

  const unsigned char* p_;
  const unsigned char* end_;
  OnigEncoding encoding_;
  bool failed_ = false;
  bool from_search_start_ = false;
};

// A subject checked, then scanned: EUC-JP's, and every layout's where the build has no vector
// walks.
template <ValidityCheck check>
Scanned checked_then_scanned(const RequiredLiterals& literals, const unsigned char* begin,
                             const unsigned char* end) noexcept {
  return check(begin, end) ? literals.scan(begin, end) : Scanned{Scan::kInvalid};
}

RequiredLiterals::Walk walk_for(RequiredLiterals::Layout layout, int single) noexcept {
  using Layout = RequiredLiterals::Layout;
  if (layout == Layout::kEucJp) return checked_then_scanned<valid_euc_jp>;
#ifdef ZELVORA_SSE2
#ifdef ZELVORA_AVX2
  if (use_avx2) return RequiredLiterals::walk_avx2(layout, single);
#endif
  return layout == Layout::kUtf8 ? RequiredLiterals::walk_with<Sse2, Layout::kUtf8>(single)
                                 : RequiredLiterals::walk_with<Sse2, Layout::kShiftJis>(single);
#else
  (void)single;
  if (layout == Layout::kUtf8) return checked_then_scanned<valid_utf8>;
  return checked_then_scanned<valid_sjis>;
#endif
}

}  // namespace

RequiredLiterals RequiredLiterals::of(std::string_view pattern, OnigEncoding encoding) noexcept {
  RequiredLiterals out;
  if (fast_validity_check(encoding) == nullptr || ONIGENC_MBC_MINLEN(encoding) != 1) return out;
  Candidate found;
  PatternReader reader{pattern, encoding};
  if (!reader.read(found) || found.count == 0) return out;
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
    if (literal.length >= 3) out.long_count_ = i + 1;
    if (literal.length <= 2) {
      out.tail_firsts_[literal.bytes[0] >> 6] |= std::uint64_t{1} << (literal.bytes[0] & 63);
    }
    std::memcpy(out.bytes_[i], literal.bytes, literal.length);
    out.length_[i] = static_cast<unsigned char>(literal.length);
    out.line_start_[i] = literal.line_start;
    if (literal.before > out.max_before_) out.max_before_ = literal.before;
    std::memset(out.first_[i], literal.bytes[0], sizeof out.first_[i]);
    std::memset(out.second_[i], literal.length > 1 ? literal.bytes[1] : 0, sizeof out.second_[i]);
    std::memset(out.third_[i], literal.length > 2 ? literal.bytes[2] : 0, sizeof out.third_[i]);
  }
  out.count_ = found.count;
  if (reader.from_search_start()) out.max_before_ = kUnbounded;
  const int single = out.count_ != 1 ? 0 : out.length_[0] < 3 ? out.length_[0] : 3;
  out.check_and_scan_ = walk_for(out.layout_, single);
  return out;
}

Scanned RequiredLiterals::scan(const unsigned char* begin,
                               const unsigned char* end) const noexcept {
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

bool RequiredLiterals::occurs_at(const unsigned char* begin, const unsigned char* p,
                                 const unsigned char* end) const noexcept {
  for (std::size_t i = 0; i < count_; ++i) {
    const std::size_t n = length_[i];
    // The first and last bytes first: a candidate whose first two bytes matched seldom has both.
    if (n <= static_cast<std::size_t>(end - p) && p[0] == bytes_[i][0] &&
        p[n - 1] == bytes_[i][n - 1] && std::memcmp(p, bytes_[i], n) == 0 &&
        // Oniguruma's lines end at 0x0A alone, and in these encodings no other character holds
        // that byte.
        (!line_start_[i] || p == begin || p[-1] == '\n'))
      return true;
  }
  return false;
}

const unsigned char* RequiredLiterals::occurs_at_any(const unsigned char* begin,
                                                     const unsigned char* base, unsigned mask,
                                                     const unsigned char* end) const noexcept {
  for (; mask != 0; mask &= mask - 1) {
    const unsigned char* at = base + __builtin_ctz(mask);
    if (occurs_at(begin, at, end)) return at;
  }
  return nullptr;
}

#ifdef ZELVORA_SSE2

const unsigned char* RequiredLiterals::occurs_in(const unsigned char* begin,
                                                 const unsigned char* end) const noexcept {
  CharStarts starts(layout_, begin);
  // Sixteen start positions at a time: a position is a candidate when its bytes begin some
  // literal (candidates()); candidates are then compared whole.
  auto first_in = [&](const unsigned char* base, const unsigned char* bytes,
                      unsigned in_row) noexcept -> const unsigned char* {
    for (unsigned mask = candidates<Sse2>(Sse2::load(bytes), Sse2::load(bytes + 1),
                                          Sse2::load(bytes + 2), long_count_, count_) & in_row;
         mask != 0; mask &= mask - 1) {
      const unsigned char* at = base + __builtin_ctz(mask);
      if (occurs_at(begin, at, end) && starts.at(at)) return at;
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

const unsigned char* RequiredLiterals::occurs_in(const unsigned char* begin,
                                                 const unsigned char* end) const noexcept {
  CharStarts starts(layout_, begin);
  for (const unsigned char* p = begin; p < end; ++p) {
    if (occurs_at(begin, p, end) && starts.at(p)) return p;
  }
  return nullptr;
}

#endif

}  // namespace zelvora_impl
