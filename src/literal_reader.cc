#include "literal_reader.h"

#include "repeat_syntax.h"

namespace zelvora_impl {
namespace {

// Groups nested deeper than this are not read: the reader recurses, about 1.7 KB of stack a
// level, and a pattern is user input.
constexpr int kMaxDepth = 8;

// Widths in bytes, where anything this large or more is "no bound".
constexpr std::size_t kUnbounded = kUnboundedWidth;
std::size_t plus(std::size_t a, std::size_t b) noexcept {
  return a >= kUnbounded || b >= kUnbounded || a + b >= kUnbounded ? kUnbounded : a + b;
}
std::size_t times(std::size_t width, unsigned long count) noexcept {
  if (width == 0) return 0;
  if (width >= kUnbounded || count >= kUnbounded / width) return kUnbounded;
  return width * count;
}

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
          all.count + next.count > kMaxLiterals) {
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
      if (e == 'G') from_search_start_ = true;  // see read_literals()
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

}  // namespace

bool read_literals(std::string_view pattern, OnigEncoding encoding, Candidate& out) noexcept {
  PatternReader reader{pattern, encoding};
  if (!reader.read(out)) return false;
  // \G matches where the search starts, which must then stay the subject's start.
  if (reader.from_search_start()) {
    for (std::size_t i = 0; i < out.count; ++i) out.literals[i].before = kUnbounded;
  }
  return true;
}

}  // namespace zelvora_impl
