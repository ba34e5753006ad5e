// Thin ownership and error-text layer over Oniguruma, shared by the entry points, and the limits
// that keep one statement from harming the server.
//
// The pattern stage: what is learnt from a pattern once, when it is compiled (at init, or when a
// row brings a pattern the statement's cache lacks): the compile with its limits, the facts the
// fast paths read off Oniguruma's own parse tree (the literals every match holds, where a match
// can start), and the cache of compiled patterns. It may use scan/ (the walks its facts drive)
// and engine/ (Oniguruma, its memory, stacks and clock), never server/.
#ifndef ZELVORA_PATTERN_H
#define ZELVORA_PATTERN_H

#include "onig.h"
#include "pattern_memory.h"
#include "pattern_tree.h"
#include "work_clock.h"

#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zelvora_impl {

// Freeing a compiled pattern also gives back what it was charged (pattern_memory.h).
struct RegexFree {
  PatternCharge charge;
  void operator()(OnigRegex regex) const noexcept {
    onig_free(regex);
    charge.give_back();
  }
};
using Regex = std::unique_ptr<std::remove_pointer_t<OnigRegex>, RegexFree>;

// Longer patterns are refused before Oniguruma sees them. Compile memory grows with the pattern,
// faster than linearly for some constructs (`(?i)` then `[\w]` repeated to this length takes
// 350 MB, or would: the compile time limit below stops it at 0.5 s; bench/compile_limits,
// docs/limits.md).
// A build may choose another: cmake -DZELVORA_MAX_PATTERN_BYTES=...
#ifndef ZELVORA_MAX_PATTERN_BYTES
#define ZELVORA_MAX_PATTERN_BYTES 16384
#endif
inline constexpr std::size_t kMaxPatternBytes = ZELVORA_MAX_PATTERN_BYTES;

// Oniguruma's own limit is 4,096; 1,000 still allows about 490 nested groups (the server's REGEXP
// stops at 250) and keeps nested absent operators, whose compile time grows with the square of
// the depth, within 0.1 s and 1.3 MB of stack (480 levels, bench/compile_limits).
inline constexpr unsigned int kParseDepthLimit = 1000;

// Work limits for one row's search. Oniguruma already stops a single start position after
// 10,000,000 retries, but a search tries every start position, so one row could otherwise hold
// a server thread (which KILL QUERY cannot interrupt) for minutes. 20,000,000 retries for the
// whole search is about 0.2-0.3 s here; 1,000,000 match-stack entries is about 32 MB. Both are far
// above what ordinary patterns need over 64 KB texts.
inline constexpr unsigned long kRetryLimitInSearch = 20'000'000;
inline constexpr unsigned int kMatchStackLimit = 1'000'000;

// How deep subexpression calls may nest in a search (Oniguruma's default is 20: 21 nested
// parentheses did not match `\A(?<p>\((?:[^()]|\g<p>)*\))\z`). Each level costs a few
// match-stack entries, so the stack and time limits would hold without it; it is kept so that
// how deep a row's calls go is a property of the pattern, not of the subject (`(?<a>a\g<a>?)`
// over a megabyte of `a` would nest a million deep). A call past it ends the search with
// kCallNestOver (third_party/oniguruma-search-limits.patch), where Oniguruma failed that path
// alone: its answer could then be a 0 where the deeper call would have matched, or, under a
// negative look-ahead, a 1 where it would not.
inline constexpr int kCallNestLimit = 100;

// Retries do not bound time: some steps of a search walk the subject without counting one (a
// `.*` that looks ahead for the next character, Shift_JIS's step back over a run of lead bytes),
// and some compiles cost far more than their length (groups that each call the next one twice,
// case folding of classes). So the bundled Oniguruma reports its work, and both a row's search
// and a compile end once they have used this much of their thread's CPU time (CPU, not
// wall-clock, time: whether a row fails must not depend on how busy the server is).
#ifndef ZELVORA_SEARCH_TIME_LIMIT_MS
#define ZELVORA_SEARCH_TIME_LIMIT_MS 500
#endif
inline constexpr long kSearchTimeLimitMs = ZELVORA_SEARCH_TIME_LIMIT_MS;
#ifndef ZELVORA_COMPILE_TIME_LIMIT_MS
#define ZELVORA_COMPILE_TIME_LIMIT_MS 500
#endif
inline constexpr long kCompileTimeLimitMs = ZELVORA_COMPILE_TIME_LIMIT_MS;

// The time limits in force: the two above, unless a test set others, so that which limit a row
// reaches first does not depend on the machine's speed. Nothing in the library changes them.
struct TimeLimits {
  long search_ms;
  long compile_ms;
};
TimeLimits time_limits() noexcept;
void set_time_limits(TimeLimits limits) noexcept;

// Codes of this library's own, beside Oniguruma's (which are -1 to -406).
inline constexpr int kCompileTimeLimitOver = -1996;
inline constexpr int kCalloutError = -1997;  // a (*ERROR{n}) callout's code, reported as such
inline constexpr int kPatternTooLong = -1998;
inline constexpr int kTimeLimitOver = -1999;  // what the bundled Oniguruma's search returns
inline constexpr int kCallNestOver = -1992;  // the same, past kCallNestLimit

// Initialises Oniguruma once per process, with every encoding a statement can select, and sets
// the limits above. Safe to call from any number of threads at once.
void ensure_onig_initialized() noexcept;

// A buffer for one text: Oniguruma's, bounded by ONIG_MAX_ERROR_MESSAGE_LEN, with room for each
// byte to be escaped as \xNN.
using ErrorText = char[ONIG_MAX_ERROR_MESSAGE_LEN * 4];

// The text for `code`, fit for the error log and the client: Oniguruma's for its codes, with
// control bytes (below 0x20, 0x7F, and in UTF-8 the C1 controls, line separators and
// bidirectional controls) written as \xNN so that a pattern quoted in it cannot start a log line
// of its own or reorder one. Other bytes from 0x80 up
// are kept where the text is UTF-8 (the server's log and messages are) and escaped otherwise, since
// in another encoding they would be garbage there. Compile errors pass their `OnigErrorInfo` so
// that a text that names a piece of the pattern gets it; other codes pass null.
std::string_view error_text(ErrorText& out, int code, const OnigErrorInfo* info) noexcept;

// Compiles `pattern` with the default syntax and no options, on a stack of the library's own
// (the server's thread stack is too small for Oniguruma's recursion), and refuses a pattern over
// kMaxPatternBytes or one whose compile runs past the compile time limit. What the compiled
// pattern holds is charged to the statement set by ChargeTo and to the process, within their
// bounds (pattern_memory.h). On failure `compiled` stays empty and `message` holds the text.
//
// With `read`, read(root, context) runs on the same stack with the root of the tree the compile
// parsed (pattern_tree.h; null when the tree is not to be read), once the pattern has parsed and
// before the compile goes on: so it may run for a pattern that then fails to compile, and what it
// made is the caller's to discard when compile() fails. A pattern is parsed once.
//
// A reader that returns nonzero needs nothing of the pattern but what it read: the compile ends
// after the parse, and compile() succeeds with `compiled` empty. (What Oniguruma checks after
// its parse, a tree of strings, groups and alternatives passes, so such a pattern compiles.)
using TreeReader = int (*)(const zv_node* root, void* context) noexcept;
int compile(std::string_view pattern, OnigEncoding encoding, Regex& compiled, ErrorText& message,
            TreeReader read = nullptr, void* context = nullptr) noexcept;

// read(root, context) with the tree compile() would hand it for `pattern`, or null where it would
// hand none; charged to no statement.
void with_parse_tree(std::string_view pattern, OnigEncoding encoding, TreeReader read,
                     void* context) noexcept;

// What `of(root, encoding)` makes of Oniguruma's parse of `pattern` alone: the fast paths' facts
// for a pattern that compile() did not hand a tree (tests).
template <typename Fact, Fact (*of)(const zv_node*, OnigEncoding) noexcept>
Fact fact_of_parse(std::string_view pattern, OnigEncoding encoding) noexcept {
  struct Job {
    OnigEncoding encoding;
    Fact out;
  } job{encoding, {}};
  with_parse_tree(pattern, encoding, [](const zv_node* root, void* raw) noexcept -> int {
    auto& j = *static_cast<Job*>(raw);
    j.out = of(root, j.encoding);
    return 0;
  }, &job);
  return std::move(job.out);
}

// onig_search in [begin, end) for a match that starts in [start, end), within the per-row work
// limits and the search time limit: once the time is up the answer is kTimeLimitOver, whatever
// Oniguruma returned; a match stack refused at the server's memory bound is
// kMatchStackMemoryOver (pattern_memory.h). Every row's search goes through here.
int bounded_search(OnigRegex regex, const OnigUChar* begin, const OnigUChar* start,
                   const OnigUChar* end, OnigOptionType option) noexcept;

}  // namespace zelvora_impl

#endif
