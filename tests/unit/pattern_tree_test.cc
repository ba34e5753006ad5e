// The fast paths read the tree that the compile itself parses (pattern_tree.h): once per compile
// that asked, never for one that did not, and not at all where whole-pattern options change the
// regex rather than the tree.
#include <gtest/gtest.h>
#include "onig.h"

#include <string>

#include "literals.h"
#include "pattern.h"
#include "pattern_memory.h"
#include "start_bytes.h"
#include "udf_harness.h"

namespace zelvora_impl::testing {
namespace {

struct Seen {
  int calls = 0;
  bool null_root = false;
  zv_kind kind = ZV_OTHER;
};

int record(const zv_node* root, void* raw) noexcept {
  auto& seen = *static_cast<Seen*>(raw);
  ++seen.calls;
  seen.null_root = root == nullptr;
  if (root != nullptr) seen.kind = zv_kind_of(root);
  return 0;
}

int compile_reading(const std::string& pattern, Seen& seen) {
  Regex regex;
  ErrorText message;
  return compile(pattern, &OnigEncodingUTF8, regex, message, record, &seen);
}

int bare_compile(const std::string& pattern) {
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  OnigRegex regex = nullptr;
  OnigErrorInfo info{};
  const int code = onig_new(&regex, p, p + pattern.size(), ONIG_OPTION_NONE, &OnigEncodingUTF8,
                            OnigDefaultSyntax, &info);
  if (code == ONIG_NORMAL) onig_free(regex);
  return code;
}

TEST(ParseTree, EachCompileHandsItsOwnTreeOnce) {
  Seen seen;
  ASSERT_EQ(compile_reading("timeout", seen), ONIG_NORMAL);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.null_root);
  EXPECT_EQ(seen.kind, ZV_STRING);
  // The tree as parsed, before the compile rewrites it: a sequence stays one.
  ASSERT_EQ(compile_reading("a[bc]d", seen), ONIG_NORMAL);
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.kind, ZV_SEQUENCE);
  // Parsed, then refused by the compile (a group that calls itself before it reads anything):
  // read, and the caller discards what it made.
  EXPECT_NE(compile_reading("(?<a>\\g<a>)", seen), ONIG_NORMAL);
  EXPECT_EQ(seen.calls, 3);
}

TEST(ParseTree, AReaderThatHasEnoughEndsTheCompile) {
  // The compile ends at the parse: a success with no program, and nothing of it stays charged.
  const std::size_t before = process_bytes();
  Regex regex;
  ErrorText message;
  const TreeReader enough = [](const zv_node*, void*) noexcept -> int { return 1; };
  ASSERT_EQ(compile("timeout|error", &OnigEncodingUTF8, regex, message, enough, nullptr),
            ONIG_NORMAL);
  EXPECT_EQ(regex, nullptr);
  EXPECT_EQ(process_bytes(), before);
  // A pattern that does not parse is refused all the same, and the next compile reads nothing.
  EXPECT_NE(compile("a(", &OnigEncodingUTF8, regex, message, enough, nullptr), ONIG_NORMAL);
  EXPECT_EQ(compile("later", &OnigEncodingUTF8, regex, message), ONIG_NORMAL);
  EXPECT_NE(regex, nullptr);
}

TEST(ParseTree, AReaderLeftWaitingReadsNoOtherCompile) {
  Seen seen;
  // A pattern that does not parse leaves its reader unused...
  EXPECT_NE(compile_reading("a(", seen), ONIG_NORMAL);
  EXPECT_EQ(seen.calls, 0);
  // ...and so does a compile abandoned on its first block, before it parsed.
  {
    struct Bound {
      Bound() { set_bounds_for_testing(1, 0); }
      ~Bound() { set_bounds_for_testing(0, 0); }
    } bound;
    EXPECT_EQ(compile_reading("timeout", seen), kStatementMemoryOver);
  }
  EXPECT_EQ(seen.calls, 0);
  // Neither reader may fire for the next compiles on the thread, which asked for none.
  EXPECT_EQ(bare_compile("later"), ONIG_NORMAL);
  Regex regex;
  ErrorText message;
  EXPECT_EQ(compile("later", &OnigEncodingUTF8, regex, message), ONIG_NORMAL);
  EXPECT_EQ(seen.calls, 0);
}

TEST(ParseTree, WholePatternOptionsGiveNoTree) {
  // (?I) keeps a later (?i) to ASCII for the whole regex, which the tree does not show: case
  // variants read from its folded string would let U+212A (Kelvin) stand for `k`.
  for (const char* pattern : {"(?I)(?i)kelvin", "(?L)timeout|time", "(?C)(time)out"}) {
    SCOPED_TRACE(pattern);
    Seen seen;
    ASSERT_EQ(compile_reading(pattern, seen), ONIG_NORMAL);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.null_root);
    EXPECT_TRUE(RequiredLiterals::of(pattern, &OnigEncodingUTF8).empty());
    EXPECT_EQ(StartBytes::of(pattern, &OnigEncodingUTF8), nullptr);
  }
  MatchCall call({column(), lit("(?I)(?i)kelvin"), lit("utf8")});
  for (const std::string subject : {"a KELVIN", "a \xE2\x84\xAA" "elvin", "kelvi"}) {
    SCOPED_TRACE(subject);
    EXPECT_EQ(call.row({subject}), plain_search("(?I)(?i)kelvin", subject, &OnigEncodingUTF8));
  }
  EXPECT_EQ(call.row({std::string("a \xE2\x84\xAA" "elvin")}), 0);
}

}  // namespace
}  // namespace zelvora_impl::testing
