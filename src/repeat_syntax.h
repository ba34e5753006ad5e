// Pieces of Oniguruma's default syntax that both pattern readers (literals.cc, start_bytes.cc)
// need read the same way.
#ifndef ZELVORA_REPEAT_SYNTAX_H
#define ZELVORA_REPEAT_SYNTAX_H

#include <cstring>

namespace zelvora_impl {

inline bool one_of(const char* set, unsigned char c) noexcept {
  return c != '\0' && std::strchr(set, c) != nullptr;
}

inline bool digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

struct Repeat {
  static constexpr unsigned long kUnbounded = ~0ul;
  bool readable = true;   // false: a form not read here; the reader gives up on the pattern
  bool present = false;   // a quantifier follows
  bool required = false;  // it repeats at least once
  unsigned long most = 1;  // the most times it repeats, or kUnbounded
};

// Reads the quantifier at `p`, if one follows, and moves `p` past it. A repeat that may be absent
// (`?`, `*`, a minimum of 0) is not required. Nor is `{n}?` or `{n,m}?` with n > m: in this
// syntax those are `(?:x{n})?` and an optional possessive repeat, not lazy ones. {n,m} with n > m
// means at least m. Stacked quantifiers (`x{1,2}+` among them), and a `{` that Oniguruma would
// take as literal text, are not read.
inline Repeat read_repeat(const unsigned char*& p, const unsigned char* end) noexcept {
  Repeat repeat;
  if (p == end) return repeat;
  const unsigned char c = *p;
  bool lazy_form = true;  // a `?` after it is a lazy repeat with the same minimum
  if (c == '?' || c == '*') {
    ++p;
    repeat.present = true;
    repeat.most = c == '?' ? 1 : Repeat::kUnbounded;
  } else if (c == '+') {
    ++p;
    repeat.present = repeat.required = true;
    repeat.most = Repeat::kUnbounded;
  } else if (c == '{') {
    ++p;
    // Oniguruma refuses counts above 100,000, so a larger one only has to stay large.
    auto number = [](unsigned long so_far, unsigned char d) {
      return so_far > 1'000'000 ? so_far : so_far * 10 + (d - '0');
    };
    unsigned long low = 0, high = 0;
    bool has_low = false, has_high = false, comma = false;
    for (; p != end && digit(*p); ++p, has_low = true) low = number(low, *p);
    if (p != end && *p == ',') {
      comma = true;
      ++p;
      for (; p != end && digit(*p); ++p, has_high = true) high = number(high, *p);
    }
    if (p == end || *p != '}' || (!has_low && !has_high) || low > 100000 || high > 100000) {
      repeat.readable = false;
      return repeat;
    }
    ++p;
    const bool reversed = comma && has_high && has_low && high < low;
    const unsigned long least = reversed ? high : (has_low ? low : 0);
    lazy_form = comma && !reversed;
    repeat.present = true;
    repeat.required = least >= 1;
    // `{n}`, `{,m}`, `{n,m}`: n, m, m; `{n,}` and a reversed one have no upper bound.
    repeat.most = !comma ? low : (has_high && !reversed ? high : Repeat::kUnbounded);
  } else {
    return repeat;
  }
  if (p != end && *p == '?') {
    ++p;
    if (!lazy_form) repeat.required = false;
  } else if (p != end && *p == '+' && c != '{') {
    ++p;  // possessive: the same counts
  }
  // After an interval a `+` is not possessive in this syntax: `x{1,2}+` is `(?:x{1,2})+`, a
  // stacked repeat with no upper bound, which is not read here.
  if (p != end && one_of("?*+{", *p)) repeat.readable = false;
  return repeat;
}

}  // namespace zelvora_impl

#endif
