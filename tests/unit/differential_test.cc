// The row function against plain onig_search over the same bytes, on patterns generated from a
// grammar of Oniguruma's default syntax and on subjects sampled from each pattern's own structure
// (so that many of them match) and one small edit away from those. Every fast path that answers a
// row without Oniguruma, or starts its search late, must give exactly its answer.
//
// The default run is bounded. ZELVORA_DIFFERENTIAL_ROWS=N runs until about N rows have been
// compared (ZELVORA_DIFFERENTIAL_SEED=S picks the patterns), for campaigns; see docs/internals.md.
#include <gtest/gtest.h>
#include "onig.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "encoding.h"
#include "literals.h"
#include "pattern.h"
#include "server_stack.h"
#include "start_bytes.h"
#include "udf_harness.h"
#include "validity.h"
#include "walks.h"

namespace zelvora_impl::testing {
namespace {

std::string printable(const std::string& bytes) {
  std::string out;
  if (bytes.size() > 200) return printable(bytes.substr(0, 200)) + "...";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

struct Charset {
  const char* sql_name;
  OnigEncoding encoding;
  std::vector<OnigCodePoint> wide;  // characters of more than one byte, by the encoding's code
  // Case pairs beyond ASCII's, for (?i): a character and one that folds to the same.
  std::vector<std::pair<OnigCodePoint, OnigCodePoint>> folds;
  // Ranges that begin in ASCII and end in the multi-byte characters.
  std::vector<std::pair<OnigCodePoint, OnigCodePoint>> across;
  // For (?i): characters and the strings of several that they fold to or from (ß and ss).
  std::vector<std::pair<std::string, std::string>> spelled = {};
};

const Charset kCharsets[] = {
    // é, あ, ア, ん, 가, ꀀ, 東, 😀, the combining acute, É; and the first and last characters of
    // each length. For (?i): the Kelvin sign K, long s ſ, ß ẞ, ﬀ, Ａ ａ, İ ı, σ ς Σ.
    {"utf8", &OnigEncodingUTF8,
     {0xE9, 0x3042, 0x30A2, 0x3093, 0xAC00, 0xA000, 0x6771, 0x1F600, 0x301, 0xC9, 0x80, 0x7FF,
      0x800, 0xFFFD, 0x10000, 0x10FFFF, 0x212A, 0x17F, 0xDF, 0x1E9E, 0xFB00, 0xFF21, 0xFF41,
      0x130, 0x131, 0x3C3, 0x3C2, 0x3A3},
     {{0xE9, 0xC9}, {'k', 0x212A}, {'s', 0x17F}, {0xFF21, 0xFF41}, {0x3C3, 0x3A3}, {0x3C2, 0x3A3},
      {0xDF, 0x1E9E}},
     {{0x20, 0xA000}, {'a', 0xE9}, {0x7F, 0x3042}, {'0', 0x10FFFF}, {0x40, 0x7FF}},
     {{"ss", "\xC3\x9F"}, {"ff", "\xEF\xAC\x80"}, {"st", "\xEF\xAC\x86"}, {"i\xCC\x87", "\xC4\xB0"}}},
    // ア (83 41, an `A` as trail byte), あ, ＝ (81 81), 表 (95 5C), ポ (83 7C), ｱ (B1), Ａ ａ.
    // Leads and trail bytes at the ends of their ranges: 9F 40, E0 7E, FC 80, 89 FC, A1, DF.
    {"sjis", &OnigEncodingSJIS,
     {0x8341, 0x82A0, 0x8181, 0x955C, 0x837C, 0xB1, 0x8260, 0x8281, 0x816D, 0x9F40, 0xE07E,
      0xFC80, 0x89FC, 0xA1, 0xDF},
     {{0x8260, 0x8281}},
     {{'a', 0x8341}, {0x20, 0xB1}, {'0', 0x955C}}},
    // あ (A4 A2), い (A4 A4), ▼ (A2 A4), ｱ (8E B1), 8F A4 A2, Ａ ａ.
    // And A1 A1, FE FE, 8E DF, 8F FE FE at the ends of their ranges.
    {"euc-jp", &OnigEncodingEUC_JP,
     {0xA4A2, 0xA4A4, 0xA2A4, 0x8EB1, 0x8FA4A2, 0xA3C1, 0xA3E1, 0xA1A1, 0xFEFE, 0x8EDF, 0x8FFEFE},
     {{0xA3C1, 0xA3E1}},
     {{'a', 0xA4A2}, {0x20, 0x8EB1}, {'0', 0x8FA4A2}}},
};

constexpr long kUnbounded = -1;

// What a piece of a generated pattern matches, for sampling subjects.
struct Node {
  enum Kind {
    kEmpty,     // anchors, look-arounds, options: nothing of the subject
    kText,      // exactly `text`
    kOneOf,     // one of `choices`
    kSequence,  // each of `kids` in turn
    kEither,    // one of `kids`
    kRepeat,    // kids[0], between low and high times
    kCapture,   // kids[0], remembered as group `group`
    kBackref,   // what group `group` took
  } kind = kEmpty;
  std::string text;
  std::vector<std::string> choices;
  std::vector<Node> kids;
  long low = 0, high = 0;
  int group = 0;
  bool fold = false;  // under (?i): ASCII and the charset's pairs may flip
};

Node make(Node::Kind kind) {
  Node node;
  node.kind = kind;
  return node;
}

class Grammar {
 public:
  Grammar(const Charset& charset, std::mt19937_64& random) : cs_(charset), random_(random) {}

  // A pattern and what it matches.
  std::pair<std::string, Node> pattern() {
    groups_ = 0;
    std::string text;
    Node top = make(Node::kSequence);
    if (chance(8)) {
      text += "(?i)";
      fold_ = true;
    } else {
      fold_ = false;
    }
    if (chance(6)) {
      text += "^";
    } else if (chance(12)) {
      text += "\\G";  // where the search starts, which a late start would move
    } else if (chance(3)) {
      // A class or property repeated at least once, first: the start-byte skip's patterns.
      Node lead = chance(2) ? bracket(text) : class_escape(text);
      Node repeat = make(Node::kRepeat);
      const long low = 1 + static_cast<long>(below(2));
      switch (below(4)) {
        case 0: break;
        case 1: text += "+"; repeat.low = 1; repeat.high = kUnbounded; break;
        case 2: text += "{" + std::to_string(low) + ",}"; repeat.low = low; repeat.high = kUnbounded; break;
        default: text += "{" + std::to_string(low) + "}+"; repeat.low = low; repeat.high = kUnbounded; break;
      }
      if (repeat.high == 0) {
        top.kids.push_back(std::move(lead));
      } else {
        repeat.kids.push_back(std::move(lead));
        top.kids.push_back(std::move(repeat));
      }
    }
    top.kids.push_back(alternation(text, 0));
    if (chance(10)) text += "$";
    return {std::move(text), std::move(top)};
  }

  std::string bytes(OnigCodePoint code) const {
    OnigUChar out[ONIGENC_CODE_TO_MBC_MAXLEN];
    const int n = ONIGENC_CODE_TO_MBC(cs_.encoding, code, out);
    return n > 0 ? std::string(reinterpret_cast<char*>(out), n) : std::string();
  }

  // Any one character, now and then a wide one.
  std::string character() {
    if (chance(3)) return bytes(pick(cs_.wide));
    static const char kAscii[] = "abcxyzAB12-_ \nksfi";
    return std::string(1, kAscii[below(sizeof kAscii - 1)]);
  }

  bool chance(int one_in) { return below(one_in) == 0; }
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  template <class T>
  const T& pick(const std::vector<T>& from) { return from[below(from.size())]; }

 private:
  Node alternation(std::string& text, int depth) {
    const std::size_t branches = chance(3) ? 1 + below(3) : 1;
    Node either = make(Node::kEither);
    const bool fold_before = fold_;
    for (std::size_t i = 0; i < branches; ++i) {
      if (i > 0) text += "|";
      either.kids.push_back(sequence(text, depth));
    }
    fold_ = fold_before;
    return either.kids.size() == 1 ? std::move(either.kids[0]) : either;
  }

  Node sequence(std::string& text, int depth) {
    Node seq = make(Node::kSequence);
    const std::size_t pieces = 1 + below(depth == 0 ? 6 : 4);
    for (std::size_t i = 0; i < pieces; ++i) seq.kids.push_back(piece(text, depth));
    return seq;
  }

  // An atom and the quantifiers after it.
  Node piece(std::string& text, int depth) {
    bool quantifiable = true;
    Node node = atom(text, depth, quantifiable);
    if (!quantifiable || !chance(3)) return node;
    node = quantified(text, std::move(node));
    // Stacked: `x{1,2}+` is `(?:x{1,2})+` in this syntax, `x{2}{3}` six of them.
    if (chance(4)) node = quantified(text, std::move(node));
    return node;
  }

  Node quantified(std::string& text, Node inner) {
    Node repeat = make(Node::kRepeat);
    const long n = static_cast<long>(below(4)), m = n + static_cast<long>(below(3));
    bool interval = false;
    switch (below(8)) {
      case 0: text += "?"; repeat.high = 1; break;
      case 1: text += "*"; repeat.high = kUnbounded; break;
      case 2: text += "+"; repeat.low = 1; repeat.high = kUnbounded; break;
      case 3: text += "{" + std::to_string(n) + "}"; repeat.low = repeat.high = n; interval = true; break;
      case 4: text += "{" + std::to_string(n) + ",}"; repeat.low = n; repeat.high = kUnbounded; interval = true; break;
      case 5: text += "{," + std::to_string(m) + "}"; repeat.high = m; interval = true; break;
      case 6: text += "{" + std::to_string(n) + "," + std::to_string(m) + "}"; repeat.low = n; repeat.high = m; interval = true; break;
      default:  // reversed: a possessive {m,n}
        text += "{" + std::to_string(m + 1) + "," + std::to_string(n) + "}";
        repeat.low = n;
        repeat.high = m + 1;
        interval = true;
        break;
    }
    // After `?`, `*`, `+`: lazy or possessive, the same counts. After an interval a `+` is a
    // repeat of its own, which the next quantified() may add.
    if (chance(4)) {
      if (!interval) text += chance(2) ? "?" : "+";
      else if (chance(2)) text += "?";
    }
    repeat.kids.push_back(std::move(inner));
    return repeat;
  }

  Node text_node(std::string t) {
    Node node = make(Node::kText);
    node.text = std::move(t);
    node.fold = fold_;
    return node;
  }

  Node one_of(std::vector<std::string> choices) {
    Node node = make(Node::kOneOf);
    node.choices = std::move(choices);
    node.fold = fold_;
    return node;
  }

  Node atom(std::string& text, int depth, bool& quantifiable) {
    switch (below(depth < 3 ? 16 : 11)) {
      case 0: case 1: case 2: case 3: {
        // Literal characters; a space or a newline stands for itself too.
        std::string c = character();
        if (fold_ && !cs_.spelled.empty() && chance(6)) {
          const auto& pair = pick(cs_.spelled);
          c = chance(2) ? pair.first : pair.second;
        }
        text += c;
        return text_node(c);
      }
      case 4: return escape(text);
      case 5: case 6: return bracket(text);
      case 7: return class_escape(text);
      case 8: {
        // \X: a grapheme cluster, long ones too; \R: a line break, \r\n one of them.
        if (chance(2)) {
          text += "\\X";
          std::vector<std::string> clusters = {character(), "e\xCC\x81"};
          if (cs_.encoding == &OnigEncodingUTF8) {
            std::string long_one = "a";
            for (int i = 0; i < 16; ++i) long_one += "\xCC\x81";
            clusters.push_back(long_one);
            clusters.push_back("\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8");  // a Hangul syllable in jamo
            clusters.push_back("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB");
            clusters.push_back("\r\n");
          }
          return one_of(clusters);
        }
        text += "\\R";
        return one_of({"\r\n", "\n", "\r"});
      }
      case 9: {
        quantifiable = false;
        return anchor(text);
      }
      case 10: {
        if (groups_ == 0 || !chance(2)) {
          text += ".";
          return one_of({character(), character(), "a"});
        }
        Node node = make(Node::kBackref);
        node.group = 1 + static_cast<int>(below(groups_));
        text += "\\" + std::to_string(node.group);
        return node;
      }
      default: return group(text, depth, quantifiable);
    }
  }

  Node escape(std::string& text) {
    switch (below(5)) {
      case 0: text += "\\x61"; return text_node("a");
      case 1: text += "\\t"; return text_node("\t");
      case 2: text += "\\."; return text_node(".");
      case 3: text += "\\-"; return text_node("-");
      default:
        if (cs_.encoding == &OnigEncodingUTF8) {
          text += "\\x{3042}";
          return text_node(bytes(0x3042));
        }
        text += "\\\\";
        return text_node("\\");
    }
  }

  Node class_escape(std::string& text) {
    struct Form {
      const char* text;
      std::vector<std::string> samples;
    };
    const std::vector<Form> forms = {
        {"\\d", {"1", "2"}}, {"\\w", {"a", "_", bytes(pick(cs_.wide))}}, {"\\s", {" ", "\t", "\n"}},
        {"\\h", {"a", "1"}}, {"\\D", {"a", character()}}, {"\\W", {"-", " "}}, {"\\S", {"a", character()}},
        {"\\p{Alpha}", {"a", "B", character()}}, {"\\p{Digit}", {"1"}},
        {"\\p{Hiragana}", {cs_.encoding == &OnigEncodingUTF8 ? bytes(0x3042) : character()}},
        {"\\p{Katakana}", {cs_.encoding == &OnigEncodingUTF8 ? bytes(0x30A2) : character()}},
        {"\\p{^Alpha}", {"1", "-"}}, {"\\P{Digit}", {"a", character()}}, {"\\O", {character()}},
        {"\\N", {"a", character()}}};
    const Form& form = pick(forms);
    text += form.text;
    return one_of(form.samples);
  }

  // A class: characters, ranges (ASCII ones and ones that cross 0x80), class escapes, negated or
  // not; sampled by its members (or, negated, by characters it may lack).
  Node bracket(std::string& text) {
    const bool negated = chance(4);
    std::string body;
    std::vector<std::string> members;
    const std::size_t items = 1 + below(3);
    for (std::size_t i = 0; i < items; ++i) {
      switch (below(5)) {
        case 0: case 1: {
          std::string c = character();
          if (c == "-" || c == "\n") c = "b";
          body += c;
          members.push_back(c);
          break;
        }
        case 2:
          body += "a-c";
          members.push_back(chance(2) ? "a" : "c");
          break;
        case 3: {
          const auto& range = pick(cs_.across);
          body += bytes(range.first) + "-" + bytes(range.second);
          members.push_back(bytes(range.first));
          members.push_back(bytes(range.second));
          for (OnigCodePoint c : cs_.wide)
            if (c >= range.first && c <= range.second) members.push_back(bytes(c));
          break;
        }
        default:
          body += chance(2) ? "\\d" : "\\w";
          members.push_back("1");
          break;
      }
    }
    text += (negated ? "[^" : "[") + body + "]";
    if (negated) return one_of({character(), character(), "-", bytes(pick(cs_.wide))});
    return one_of(members);
  }

  Node anchor(std::string& text) {
    static const char* const kAnchors[] = {"^", "$", "\\b", "\\B", "\\A", "\\z", "\\Z", "\\G"};
    text += kAnchors[below(8)];
    return make(Node::kEmpty);
  }

  Node group(std::string& text, int depth, bool& quantifiable) {
    switch (below(9)) {
      case 0: case 1: {
        text += "(?:";
        Node inner = alternation(text, depth + 1);
        text += ")";
        return inner;
      }
      case 2: case 3: {
        text += "(";
        const int number = ++groups_;
        Node capture = make(Node::kCapture);
        capture.group = number;
        capture.kids.push_back(alternation(text, depth + 1));
        text += ")";
        return capture;
      }
      case 4: {
        text += "(?i:";
        const bool fold_before = fold_;
        fold_ = true;
        Node inner = alternation(text, depth + 1);
        fold_ = fold_before;
        text += ")";
        return inner;
      }
      case 5: {
        // Options to the end of the enclosing group.
        text += chance(3) ? "(?-i)" : "(?i)";
        fold_ = text.compare(text.size() - 3, 3, "-i)") != 0;
        quantifiable = false;
        return make(Node::kEmpty);
      }
      case 6: {
        text += "(?>";
        Node inner = alternation(text, depth + 1);
        text += ")";
        return inner;
      }
      case 7: {
        // Look-ahead: matches nothing itself; its sample is left out.
        text += chance(2) ? "(?=" : "(?!";
        alternation(text, depth + 1);
        text += ")";
        quantifiable = false;
        return make(Node::kEmpty);
      }
      default: {
        // Look-behind of literal characters.
        const std::string c = character() + character();
        text += (chance(2) ? "(?<=" : "(?<!") + c + ")";
        quantifiable = false;
        Node node = make(Node::kEmpty);
        return node;
      }
    }
  }

  const Charset& cs_;
  std::mt19937_64& random_;
  int groups_ = 0;
  bool fold_ = false;
};

// Strings that a Node matches, drawn at random.
class Sampler {
 public:
  Sampler(Grammar& grammar, const Charset& charset) : g_(grammar), cs_(charset) {}

  std::string sample(const Node& node) {
    captures_.clear();
    std::string out;
    emit(node, out, 0);
    return out;
  }

 private:
  std::string flip(std::string s, bool fold) {
    if (!fold) return s;
    for (const auto& pair : cs_.spelled) {
      if (s == pair.first && g_.chance(2)) return pair.second;
      if (s == pair.second && g_.chance(2)) s = pair.first;
    }
    std::string out;
    for (char c : s) {
      if (std::isalpha(static_cast<unsigned char>(c)) && g_.chance(2)) c ^= 0x20;
      out += c;
    }
    for (const auto& pair : cs_.folds) {
      const std::string a = g_.bytes(pair.first), b = g_.bytes(pair.second);
      if (out == a && g_.chance(2)) return b;
      if (out == b && g_.chance(2)) return a;
    }
    return out;
  }

  void emit(const Node& node, std::string& out, int depth) {
    if (depth > 40 || out.size() > 160) return;
    switch (node.kind) {
      case Node::kEmpty: return;
      case Node::kText: out += flip(node.text, node.fold); return;
      case Node::kOneOf: out += flip(g_.pick(node.choices), node.fold); return;
      case Node::kSequence:
        for (const Node& kid : node.kids) emit(kid, out, depth + 1);
        return;
      case Node::kEither: emit(g_.pick(node.kids), out, depth + 1); return;
      case Node::kRepeat: {
        const long high = node.high == kUnbounded ? node.low + 5 : node.high;
        const long times = node.low + static_cast<long>(g_.below(static_cast<std::size_t>(high - node.low + 1)));
        for (long i = 0; i < times; ++i) emit(node.kids[0], out, depth + 1);
        return;
      }
      case Node::kCapture: {
        const std::size_t from = out.size();
        emit(node.kids[0], out, depth + 1);
        captures_[node.group] = out.substr(from);
        return;
      }
      case Node::kBackref: {
        auto found = captures_.find(node.group);
        if (found != captures_.end()) out += found->second;
        return;
      }
    }
  }

  Grammar& g_;
  const Charset& cs_;
  std::map<int, std::string> captures_;
};

// One small edit of a subject: a character dropped, doubled, replaced or put in, a case flipped,
// or (UTF-8) an ASCII character spelt as its overlong two-byte form, which Oniguruma accepts.
std::string near_miss(std::string s, Grammar& g, OnigEncoding encoding) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size();) {
    starts.push_back(i);
    const int n = ONIGENC_MBC_ENC_LEN(encoding, reinterpret_cast<const OnigUChar*>(s.data() + i));
    i += n < 1 ? 1 : static_cast<std::size_t>(n);
  }
  if (starts.empty()) return g.character();
  const std::size_t k = g.below(starts.size());
  const std::size_t at = starts[k];
  const std::size_t length = (k + 1 < starts.size() ? starts[k + 1] : s.size()) - at;
  switch (g.below(7)) {
    case 6: {
      // A byte that may leave the subject invalid, which the library fails.
      const char lone = static_cast<char>(0x80 + g.below(0x80));
      return s.insert(at, 1, lone);
    }
    case 0: return s.erase(at, length);
    case 1: return s.insert(at, s.substr(at, length));
    case 2: return s.replace(at, length, g.character());
    case 3: return s.insert(at, g.character());
    case 4:
      if (std::isalpha(static_cast<unsigned char>(s[at]))) s[at] ^= 0x20;
      return s;
    default:
      if (encoding == &OnigEncodingUTF8 && static_cast<unsigned char>(s[at]) < 0x80) {
        const unsigned char c = static_cast<unsigned char>(s[at]);
        const char overlong[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        return s.replace(at, 1, overlong, 2);
      }
      return s.erase(at, length);
  }
}

// Oniguruma's own answer for the row, as the library must give it: the library searches the
// subject without its trailing 0x20 bytes and fails a subject that is not valid in its encoding
// (or a pattern that does not compile) with -1.
class Oracle {
 public:
  static constexpr long long kSlow = -3;

  long long expected(const std::string& pattern, const std::string& subject, OnigEncoding encoding) {
    std::size_t n = subject.size();
    while (n > 0 && subject[n - 1] == ' ') --n;
    const auto* s = reinterpret_cast<const OnigUChar*>(subject.data());
    Regex* regex = compiled(pattern, encoding);
    if (regex == nullptr) return -1;
    // Oniguruma's own verdict, which the library's checks (and the walks that check and scan
    // at once) must give too.
    if (!ONIGENC_IS_VALID_MBC_STRING(encoding, s, s + n)) return -1;
    const auto began = std::chrono::steady_clock::now();
    const int r = onig_search(regex->get(), s, s + n, s, s + n, nullptr, ONIG_OPTION_NONE);
    // The library ends a search at its time limit; a row this slow is not compared.
    if (std::chrono::steady_clock::now() - began > std::chrono::microseconds(500)) return kSlow;
    return r >= 0 ? 1 : (r == ONIG_MISMATCH ? 0 : -1);
  }
  bool compiles(const std::string& pattern, OnigEncoding encoding) {
    return compiled(pattern, encoding) != nullptr;
  }
  void clear() { regexes_.clear(); }

 private:
  Regex* compiled(const std::string& pattern, OnigEncoding encoding) {
    auto key = std::make_pair(pattern, encoding);
    auto found = regexes_.find(key);
    if (found == regexes_.end()) {
      auto regex = std::make_unique<Regex>();
      ErrorText message;
      if (compile(pattern, encoding, *regex, message) != ONIG_NORMAL) regex.reset();
      found = regexes_.emplace(key, std::move(regex)).first;
    }
    return found->second.get();
  }
  std::map<std::pair<std::string, OnigEncoding>, std::unique_ptr<Regex>> regexes_;
};

struct Row {
  std::string subject;
  const Charset* charset;  // the row's encoding
  long long expected;
};

struct Case {
  std::string pattern;
  const Charset* charset;  // the pattern's own
  bool compiles;
  std::vector<Row> rows;   // in the pattern's own encoding
  std::vector<Row> mixed;  // rows in each encoding, for the encoding from the rows
};

struct Tally {
  long long rows = 0;
  std::vector<std::string> disagreements;

  void compare(long long got, long long expected, const char* mode, const Case& c, const Row& row) {
    ++rows;
    if (got == expected || disagreements.size() >= 5) return;
    disagreements.push_back(std::string(mode) + ": pattern '" + printable(c.pattern) + "' (" +
                            c.charset->sql_name + ") subject '" + printable(row.subject) + "' (" +
                            row.charset->sql_name + "): zelvora " + std::to_string(got) +
                            ", Oniguruma " + std::to_string(expected));
  }
};

// The three kinds of statement over a batch of cases, on a server-sized stack: the pattern and
// encoding constant; both from the rows (one statement for the whole batch, so that the patterns
// share its cache); the pattern constant and the encoding from the rows.
void run_batch(const std::vector<Case>& cases, Tally& tally) {
  on_server_sized_stack([&] {
    MatchCall from_rows({column(), column(), column()});
    for (const Case& c : cases) {
      {
        MatchCall constant({column(), lit(c.pattern), lit(c.charset->sql_name)});
        if (constant.refused() == c.compiles) {
          tally.disagreements.push_back("constant pattern '" + printable(c.pattern) +
                                        "': refused " + std::to_string(constant.refused()));
          continue;
        }
        if (c.compiles) {
          for (const Row& row : c.rows)
            if (row.expected != Oracle::kSlow)
              tally.compare(constant.row({row.subject}), row.expected, "constant", c, row);
        }
      }
      for (const Row& row : c.rows)
        if (row.expected != Oracle::kSlow)
          tally.compare(from_rows.row({row.subject, c.pattern, std::string(row.charset->sql_name)}),
                      row.expected, "rows", c, row);
      MatchCall encoding_from_rows({column(), lit(c.pattern), column()});
      for (const Row& row : c.mixed)
        if (row.expected != Oracle::kSlow)
          tally.compare(encoding_from_rows.row({row.subject, c.pattern, std::string(row.charset->sql_name)}),
                      row.expected, "encoding from rows", c, row);
    }
  });
}

// Builds a batch of cases: each pattern with subjects that match it (with junk around them now
// and then, a long ASCII run before them, trailing spaces) and near-misses of those.
std::vector<Case> make_batch(std::mt19937_64& random, Oracle& oracle, std::size_t patterns) {
  std::vector<Case> cases;
  for (std::size_t i = 0; i < patterns; ++i) {
    const Charset& cs = kCharsets[i % 3];
    Grammar g{cs, random};
    auto [pattern, node] = g.pattern();
    Case c{pattern, &cs, oracle.compiles(pattern, cs.encoding), {}, {}};
    Sampler sampler{g, cs};
    std::vector<std::string> subjects;
    for (int k = 0; k < 8; ++k) {
      std::string s = sampler.sample(node);
      if (g.chance(3)) s = g.character() + g.character() + s;
      if (g.chance(4)) s = std::string(17 + g.below(30), 'x') + s;
      if (g.chance(3)) s += g.character();
      if (g.chance(8)) s += "  ";
      subjects.push_back(s);
      subjects.push_back(near_miss(s, g, cs.encoding));
      if (cs.encoding == &OnigEncodingUTF8 && g.chance(3)) {
        // Its first ASCII character spelt as an overlong form, which Oniguruma reads as that
        // character's code.
        // Or its first character of two or three bytes spelt with one byte more (E0 82 A9 for é,
        // F0 83 81 82 for あ), whose code Oniguruma looks up in the class all the same.
        std::string overlong = s, longer = s;
        for (std::size_t i = 0; i < overlong.size(); ++i) {
          const unsigned char c = static_cast<unsigned char>(overlong[i]);
          if (c < 0x80) {
            const char form[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
            overlong.replace(i, 1, form, 2);
            break;
          }
        }
        for (std::size_t i = 0; i < longer.size(); ++i) {
          const unsigned char c = static_cast<unsigned char>(longer[i]);
          if (c < 0xC2 || c > 0xEF || i + (c < 0xE0 ? 2 : 3) > longer.size()) continue;
          const auto* p = reinterpret_cast<const OnigUChar*>(longer.data() + i);
          const OnigCodePoint code = ONIGENC_MBC_TO_CODE(cs.encoding, p, p + (c < 0xE0 ? 2 : 3));
          if (c < 0xE0) {
            const char form[3] = {static_cast<char>(0xE0), static_cast<char>(0x80 | (code >> 6)),
                                  static_cast<char>(0x80 | (code & 0x3F))};
            longer.replace(i, 2, form, 3);
          } else {
            const char form[4] = {static_cast<char>(0xF0), static_cast<char>(0x80 | (code >> 12)),
                                  static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                                  static_cast<char>(0x80 | (code & 0x3F))};
            longer.replace(i, 3, form, 4);
          }
          break;
        }
        subjects.push_back(overlong);
        if (longer != s) subjects.push_back(longer);
      }
      if (g.chance(2)) subjects.push_back(near_miss(near_miss(s, g, cs.encoding), g, cs.encoding));
    }
    // A pattern whose searches backtrack for long is left after its first slow rows: the
    // campaign's time goes to many patterns instead.
    int slow = 0;
    auto expect = [&](const std::string& s, const Charset& row_cs) {
      const long long answer = slow >= 2 ? Oracle::kSlow : oracle.expected(pattern, s, row_cs.encoding);
      slow += answer == Oracle::kSlow;
      return answer;
    };
    for (const std::string& s : subjects) c.rows.push_back({s, &cs, expect(s, cs)});
    // The same pattern's bytes read in every encoding, switching between rows.
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      const Charset& row_cs = k % 2 == 0 ? cs : kCharsets[g.below(3)];
      c.mixed.push_back({subjects[k], &row_cs, expect(subjects[k], row_cs)});
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// Rows that once answered wrongly: a `+` after an interval read as possessive, which kept the
// interval's maximum as the bound on how far before the literal a match starts (in this syntax
// `x{1,2}+` is `(?:x{1,2})+`); and a wide range that begins in ASCII taking UTF-8 continuation
// bytes as starts. Then the same shapes under every other quantifier form and stacking, over
// subjects with the repeated piece 0 to 9 times.
TEST(Differential, QuantifierFormsAgreeWithTheSearch) {
  struct Fixed {
    const char* encoding;  // null: the two-argument call, in the default encoding
    std::string subject, pattern;
  } const fixed[] = {
      {"utf8", "a-bc-12", "-[a-z]{1}+-1"},
      {"utf8", "a-bcdef-12", "-[a-z]{1,2}+-1"},
      {"utf8", "a-bcdefgh-12", "-[a-z]{,2}+-1"},
      {"utf8", "axxxxyzw", "ax{2}+yzw"},
      {"shift_jis", "\x61\x81\x6D\x4F\x7B\x83\x40\xE7\x75\x36\x31\x81\x86", "\x81\x6D\\H{1}+\xE7\x75\x36"},
      {nullptr, "aaaaac", "^[ab]{1,2}+c"},
      {"utf8", "\xEA\xB0\x80", "[ -\xEA\x80\x80]"},
      // A range that crosses 0x80 holds an overlong `x` (C1 B8) too, and only a match from it is
      // long enough.
      {"utf8", "\xC1\xB8yz", "[a-\xC3\xA9]{3}"},
  };
  auto unescape = [](const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s.compare(i, 2, "\\x") == 0) {
        out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else if (s.compare(i, 2, "\\\\") == 0) {
        out += '\\';
        ++i;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  for (const Fixed& f : fixed) {
    const std::string subject = unescape(f.subject), pattern = unescape(f.pattern);
    SCOPED_TRACE(f.pattern);
    const OnigEncoding encoding = f.encoding ? select_encoding(f.encoding) : DEFAULT_ENCODING;
    const long long expected = plain_search(pattern, subject, encoding);
    on_server_sized_stack([&] {
      if (f.encoding == nullptr) {
        MatchCall call({column(), lit(pattern)});
        EXPECT_EQ(call.row({subject}), expected);
      } else {
        MatchCall constant({column(), lit(pattern), lit(f.encoding)});
        MatchCall rows({column(), column(), column()});
        MatchCall encoding_from_rows({column(), lit(pattern), column()});
        EXPECT_EQ(constant.row({subject}), expected);
        EXPECT_EQ(rows.row({subject, pattern, std::string(f.encoding)}), expected);
        EXPECT_EQ(encoding_from_rows.row({subject, pattern, std::string(f.encoding)}), expected);
      }
    });
  }
  const char* const quantifiers[] = {"?", "*", "+", "{2}", "{2,}", "{,2}", "{1,2}", "{3,1}",
                                     "{1}+", "{2}+", "{1,2}+", "{,2}+", "{2,}+", "{3,1}+", "{2}?",
                                     "{1,2}?", "{3,1}?", "+{2}", "*{2}", "?{3}", "{2}{3}", "{1,2}{2}",
                                     "??", "*?", "+?", "?+", "*+", "++", "{1,2}+?", "{2}++"};
  struct Shape {
    const char* encoding;
    std::string before, piece, after;  // the pattern is before + piece + quantifier + after
    std::string lead, unit, tail;      // the subject is lead + unit * n + tail
  } const shapes[] = {
      {"utf8", "-", "[a-z]", "-1", "a-", "b", "-12"},
      {"utf8", "a", "x", "yzw", "a", "x", "yzw"},
      {"utf8", "^", "[ab]", "c", "", "a", "c"},
      {"utf8", "^", "(?:\xE3\x81\x82|b)", "zz", "", "\xE3\x81\x82", "zz"},
      {"utf8", "", "\\X", "q-", "", "e\xCC\x81", "q-"},
      {"shift_jis", "\x81\x6D", "\\H", "\xE7\x75\x36", "a\x81\x6D", "\x83\x40", "\xE7\x75\x36"},
      {"shift_jis", "^", ".", "-", "", "\x83\x41", "-"},
      {"euc-jp", "^", ".", "-", "", "\x8F\xA4\xA2", "-"},
      {"euc-jp", "z", "\xA4\xA2", "end", "z", "\xA4\xA2", "end"},
  };
  on_server_sized_stack([&] {
    MatchCall rows({column(), column(), column()});
    for (const Shape& shape : shapes) {
      const OnigEncoding encoding = select_encoding(shape.encoding);
      for (const char* q : quantifiers) {
        const std::string pattern = unescape(shape.before + shape.piece) + q + unescape(shape.after);
        MatchCall constant({column(), lit(pattern), lit(shape.encoding)});
        for (int n = 0; n < 10; ++n) {
          std::string subject = unescape(shape.lead);
          for (int i = 0; i < n; ++i) subject += unescape(shape.unit);
          subject += unescape(shape.tail);
          const long long expected = plain_search(pattern, subject, encoding);
          ASSERT_NE(expected, -2) << pattern;
          EXPECT_EQ(constant.row({subject}), expected) << printable(pattern) << " on " << printable(subject);
          EXPECT_EQ(rows.row({subject, pattern, std::string(shape.encoding)}), expected)
              << printable(pattern) << " on " << printable(subject);
        }
      }
    }
  });
}

// (?i) against the characters whose folds are not the two ASCII cases: the Kelvin sign and k,
// long s, ß and ss (and ẞ), ﬀ and ff, fullwidth letters, Turkish dotted and dotless i, the Greek
// sigmas; in Shift_JIS and EUC-JP, the fullwidth and Greek letters Oniguruma folds there (none)
// and trail bytes that are ASCII letters. Each pattern over every piece alone and between
// others, and over random strings of pieces, as a constant and from the rows.
TEST(Differential, CaseFoldsAgreeWithTheSearch) {
  struct Fold {
    const char* encoding;
    std::vector<std::string> patterns;
    std::vector<std::string> pieces;
  };
  const Fold folds[] = {
      {"utf8",
       {"(?i)error", "(?i)kelvin", "(?i)k", "(?i)xk", "(?i)s", "(?i)class", "(?i)stra\xC3\x9F" "e",
        "(?i)\xC3\x9F", "(?i)ss", "(?i)off", "(?i)\xEF\xAC\x80", "(?i)\xEF\xBD\x85rror", "(?i)ab\xEF\xBC\xA1z",
        "(?i)\xCF\x83\xCF\x82", "(?i)\xCE\xA3", "(?i)i", "(?i)di", "(?i)\xC4\xB1", "(?i)\xC4\xB0", "a(?i:bc)d",
        "(?i:k)b", "x(?i)yz", "(?i)\xE6\x9D\xB1\xE4\xBA\xAC", "(?i)error|warn|kill", "(?i)^error",
        "(?i)\\bword\\b", "(?i)[\\w.]+@example", "(?i)e(?-i:RR)or", "(?i)(?:er)+ror", "(?i)a.?b",
        // A class of folds takes an overlong form (E0 83 89 for É) as the character it spells.
        "(?i)-\xC3\x89\nf", "(?i)-\xCF\x82xyz"},
       {"k", "K", "\xE2\x84\xAA", "s", "S", "\xC5\xBF", "\xC3\x9F", "\xE1\xBA\x9E", "ss", "SS", "f", "F",
        "\xEF\xAC\x80", "ff", "\xEF\xBD\x85", "\xEF\xBC\xA5", "\xEF\xBC\xA1", "\xEF\xBD\x81", "i", "I",
        "\xC4\xB0", "\xC4\xB1", "i\xCC\x87", "\xCF\x83", "\xCF\x82", "\xCE\xA3", "error", "ERROR", "eRRor",
        "Err", "or", "abcd", "aBCd", "AbCd", "b", "d", "xyz", "XYZ", "\xE6\x9D\xB1\xE4\xBA\xAC", "warn",
        "KILL", "word", "W", "@example", "@EXAMPLE", ".", " ", "\n", "a", "z", "e", "r", "R", "o", "-",
        "\xE0\x83\x89\nF", "\xC3\xA9\nf", "\xE0\x8F\x82XYZ", "\xC1\xA5rror",
        // Overlong Kelvin sign and long s, which (?i)k and (?i)s match: why their variants cannot
        // be scanned for as strings.
        "\xF0\x82\x84\xAA", "\xE0\x85\xBF"}},
      {"sjis",
       {"(?i)error", "(?i)kelvin", "(?i)\x83\x41" "b", "(?i)\x83\x61", "(?i)a", "(?i)\x82\x60", "(?i)\x83\xB0",
        "a(?i:bc)d", "(?i)error|warn", "(?i)\x93\x8C\x8B\x9E", "(?i)x\x83\x41"},
       {"a", "A", "b", "B", "\x83\x41", "\x83\x61", "\x82\x60", "\x82\x81", "\x83\xB0", "\x83\xD0", "error",
        "ERROR", "Error", "kelvin", "KELVIN", "abcd", "aBCd", "\x93\x8C\x8B\x9E", "warn", "x", "X", "\x83",
        "c", "d", " "}},
      {"euc-jp",
       {"(?i)error", "(?i)\xA3\xC1", "(?i)\xA6\xB2", "a(?i:bc)d", "(?i)error|warn", "(?i)x\xA4\xA2"},
       {"a", "A", "error", "ERROR", "eRror", "\xA3\xC1", "\xA3\xE1", "\xA6\xB2", "\xA6\xD2", "abcd", "ABCD",
        "\xA4\xA2", "x", "X", "warn", "WARN", " ", "\x8F\xA4\xA2"}},
  };
  std::mt19937 random(28);
  Oracle oracle;
  Tally tally;
  for_each_walk([&] {
    for (const Fold& f : folds) {
      const Charset* cs = nullptr;
      for (const Charset& c : kCharsets)
        if (std::string(c.sql_name) == f.encoding) cs = &c;
      ASSERT_NE(cs, nullptr);
      std::vector<std::string> subjects;
      for (const std::string& piece : f.pieces) {
        subjects.push_back(piece);
        for (const std::string& other : {std::string("x"), std::string(20, '-')}) {
          subjects.push_back(other + piece);
          subjects.push_back(piece + other);
          subjects.push_back(other + piece + other);
        }
      }
      for (int n = 0; n < 400; ++n) {
        std::string subject;
        const int length = std::uniform_int_distribution<int>(1, 8)(random);
        for (int i = 0; i < length; ++i)
          subject += f.pieces[std::uniform_int_distribution<std::size_t>(0, f.pieces.size() - 1)(random)];
        subjects.push_back(subject);
      }
      std::vector<Case> cases;
      for (const std::string& pattern : f.patterns) {
        Case c{pattern, cs, oracle.compiles(pattern, cs->encoding), {}, {}};
        ASSERT_TRUE(c.compiles) << printable(pattern);
        for (const std::string& subject : subjects)
          c.rows.push_back({subject, cs, oracle.expected(pattern, subject, cs->encoding)});
        cases.push_back(std::move(c));
      }
      run_batch(cases, tally);
    }
  });
  std::printf("case folds: %lld rows, %zu disagreements\n", tally.rows, tally.disagreements.size());
  for (const std::string& d : tally.disagreements) ADD_FAILURE() << d;
}

long long env_number(const char* name, long long otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoll(value) : otherwise;
}

TEST(Differential, GeneratedPatternsAgreeWithTheSearch) {
  const long long target = env_number("ZELVORA_DIFFERENTIAL_ROWS", 30000);
  const long long seed = env_number("ZELVORA_DIFFERENTIAL_SEED", 19);
  std::mt19937_64 random(static_cast<std::uint64_t>(seed));
  Tally tally;
  long long patterns = 0, matched = 0, expected_rows = 0, with_literals = 0, with_starts = 0;
  const auto began = std::chrono::steady_clock::now();
  for_each_walk([&] {
    const long long stop = tally.rows + target;
    while (tally.rows < stop && tally.disagreements.empty()) {
      Oracle oracle;
      std::vector<Case> cases = make_batch(random, oracle, 300);
      for (const Case& c : cases) {
        for (const Row& row : c.rows) {
          matched += row.expected == 1;
          ++expected_rows;
        }
      }
      patterns += static_cast<long long>(cases.size());
      for (const Case& c : cases) {
        if (!RequiredLiterals::of(c.pattern, c.charset->encoding).empty()) ++with_literals;
        if (StartBytes::of(c.pattern, c.charset->encoding) != nullptr) ++with_starts;
      }
      run_batch(cases, tally);
    }
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("differential: seed %lld, %lld patterns (%lld with literals, %lld with start bytes), "
              "%lld rows, %lld%% of subjects match, %.1f s, %zu disagreements\n",
              seed, patterns, with_literals, with_starts, tally.rows,
              expected_rows ? 100 * matched / expected_rows : 0, seconds, tally.disagreements.size());
  for (const std::string& d : tally.disagreements) ADD_FAILURE() << d;
  // Sampling from the pattern's structure is what finds a search that starts too late.
  EXPECT_GT(matched * 5, expected_rows);
}

}  // namespace
}  // namespace zelvora_impl::testing
