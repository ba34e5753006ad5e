// Searches built to spend their time where the engine counts least: walks back to a character's
// head, word and text-segment boundaries, look-behinds, back-references with a level, recursion,
// absent operators, conditionals and long runs of one byte or one character, in any encoding the
// library accepts. The overrun test and the overrun fuzz target run them with a time limit of a
// few milliseconds and measure how far past it each one runs: a loop that reports no work to the
// library's clock runs on for seconds, whatever the shape that reaches it.
#ifndef ZELVORA_TESTS_HOSTILE_SHAPES_H
#define ZELVORA_TESTS_HOSTILE_SHAPES_H

#include <time.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "encoding.h"

namespace zelvora_impl::testing {

// Characters of one encoding that the shapes are made of.
struct EncodingPieces {
  std::string name;  // as the third argument takes it
  std::string wide;  // a character of two bytes or more (or a letter above 0x7F)
  std::string lead;  // a byte whose runs a walk back to a character's head must cross
  std::string flag;  // a regional indicator where the encoding has one, else `wide`
  bool unicode = false;  // whether (?y{w}) (word segments) is there
};

inline void PrintTo(const EncodingPieces& p, std::ostream* os) { *os << p.name; }

// One row of each accepted encoding (the first name of each).
inline std::vector<EncodingPieces> accepted_encodings() {
  std::vector<EncodingPieces> out;
  std::vector<OnigEncoding> seen;
  for (const auto& row : encoding_names) {
    bool known = false;
    for (OnigEncoding e : seen) known = known || e == row.encoding;
    if (known) continue;
    seen.push_back(row.encoding);
    EncodingPieces p{std::string(row.name), "\xE4", "\xE4", ""};
    const OnigEncoding e = row.encoding;
    if (e == &OnigEncodingUTF8) {
      p.wide = "\xE6\x97\xA5";  // 日
      p.lead = "\x80";
      p.flag = "\xF0\x9F\x87\xA6";
      p.unicode = true;
    } else if (e == &OnigEncodingSJIS) {
      p.wide = "\x93\xFA";
      p.lead = "\x88";
    } else if (e == &OnigEncodingEUC_JP || e == &OnigEncodingEUC_KR ||
               e == &OnigEncodingEUC_CN || e == &OnigEncodingEUC_TW) {
      p.wide = "\xC6\xFC";
      p.lead = "\xA1";
    } else if (e == &OnigEncodingBIG5) {
      p.wide = "\xA4\xE9";
      p.lead = "\xA4";
    } else if (e == &OnigEncodingGB18030) {
      p.wide = "\x81\x82";
      p.lead = "\x81";
    } else if (e == &OnigEncodingASCII) {
      p.wide = "w";
      p.lead = "w";
    }
    if (p.flag.empty()) p.flag = p.wide;
    out.push_back(p);
  }
  return out;
}

inline std::string times(const std::string& piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

struct HostileShape {
  std::string name;
  std::string pattern;
  std::string subject;
};

// Each shape, sized so that a loop in it that counted nothing would run for seconds here. `scale`
// (1 for the test) divides the subjects, for the fuzz target's quicker rows.
inline std::vector<HostileShape> hostile_shapes(const EncodingPieces& e, std::size_t scale = 1) {
  const std::size_t run = (1u << 20) / scale;
  const std::string lead_run(run, e.lead[0]);
  const std::string ri_run = times(e.flag, 500000 / scale);
  const std::string parens = times("(", 20000 / scale) + times(")", 20000 / scale);
  std::vector<HostileShape> shapes{
      // Walks back over a run, from every candidate of a literal, a character at a time.
      {"lookbehind_walks", "(?<=a{3000})" + e.wide,
       times(e.lead + e.lead, 200000 / scale) + times(e.wide, 130)},
      {"lookbehind_long", "(?<=" + e.wide + "{30000})x", times(e.wide, 300000 / scale) + "x"},
      {"not_word_boundaries", times("\\B", 8000) + "X", lead_run + "X"},
      {"word_boundaries", times("(?:\\b|\\B)", 1500) + "X", lead_run + "X"},
      // The same from every position of the run: what a search does once its time is up.
      {"not_word_boundaries_everywhere", times("\\B", 8000) + "[^X]", lead_run + "X"},
      {"lookbehinds", times("(?<=[^X])", 1500) + "X", lead_run + "X"},
      {"negative_lookbehinds", times("(?<!X)", 1500) + "X", lead_run + "X"},
      {"line_ends", times("(?:$|\\B)", 1500) + "X", lead_run + "X"},
      {"lookbehind_possessive", "(?<=7t{,2}+)", std::string(12000, e.lead[0])},
      {"lookbehind_variable", "(?<!" + e.wide + "{0,200}y)z", times(e.wide, 200000 / scale) + "z"},
      // Text segments: each break over regional indicators counts those before it.
      {"grapheme_breaks", ".*" + times("\\y", 100) + "(?!)", ri_run},
      {"not_breaks", ".*" + times("\\Y", 100) + "(?!)", ri_run},
      {"grapheme_clusters", "(?:\\X\\X)*z", ri_run + e.wide},
      // The match stack: back-references with a level walk all of it, as do captures and
      // empty checks inside calls.
      {"level_backrefs", "(?<a>)z.*" + times("\\k<a+0>", 1700) + "y",
       "z" + std::string(300000 / scale, 'b')},
      {"level_backref_checks", "(?<a>b)z.*" + times("(?(<a+0>)|x)", 1200) + "y",
       "bz" + std::string(300000 / scale, 'b')},
      {"named_backrefs_in_calls", "(?<a>b)(?<c>\\k<a>|\\g<a>)z.*" + times("\\k<c>?", 1000) + "y",
       "bbz" + std::string(300000 / scale, 'b')},
      {"empty_checks_with_captures", "(?:(a*)|b)*" + times("(?:()|c)*", 200) + "$(?!)",
       std::string(100000 / scale, 'a')},
      {"repeats_in_calls", "(?<r>(?:a|b\\g<r>){1,3}){0}(?:\\g<r>b?){1,100000}$(?!)",
       std::string(200000 / scale, 'a')},
      {"keeps", "(?:a\\K)*(?!)", std::string(200000 / scale, 'a')},
      // Recursion.
      {"recursion_parens", "\\A(?<p>\\((?:[^()]|\\g<p>)*\\))\\z", parens},
      {"recursion_alternation", "(?<r>a\\g<r>?|b)+(?!)", std::string(200000 / scale, 'a')},
      // Absent operators.
      {"absent_star", "(?~ .*)\\Z", times(" x", 3000)},
      {"absent_repeated", "(?:(?~ab)|" + e.wide + ")*z", times("a" + e.wide, 100000 / scale)},
      // Conditionals.
      {"conditionals", "(?:(a)|b)*(?(1)c|d)(?!)", std::string(200000 / scale, 'a')},
      {"conditional_loop", "(a)?(?:(?(1)a|b))*$(?!)", std::string(200000 / scale, 'a')},
      // Long runs of one byte or one character.
      {"star_star_linebreak", ".*.*\\R", std::string(3000, 'a')},
      {"star_missing_literal", "a.*X", std::string(run, 'a')},
      {"star_missing_wide", e.wide + ".*X", times(e.wide, run / 2)},
      {"begin_line_anchor", "^X", lead_run},
      {"case_folded_backref", "(?i)(\\w+)\\1$(?!)", std::string(20000 / scale, 'a')},
      {"case_folded_run", "(?i)" + times(e.wide, 8) + "\\w*X", times(e.wide, run / 2)},
  };
  if (e.unicode) {
    shapes.push_back({"word_breaks", "(?y{w}).*" + times("\\y", 100) + "(?!)", ri_run});
    shapes.push_back({"word_clusters", "(?y{w})(?:\\X\\y)*z", ri_run + e.wide});
  }
  return shapes;
}

inline long long thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace zelvora_impl::testing

#endif
