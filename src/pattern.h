// Thin ownership and error-text layer over Oniguruma, shared by the entry points.
#ifndef ZELVORA_PATTERN_H
#define ZELVORA_PATTERN_H

#include "onig.h"

#include <memory>
#include <string_view>
#include <type_traits>

namespace zelvora_impl {

struct RegexFree {
  void operator()(OnigRegex regex) const noexcept { onig_free(regex); }
};
using Regex = std::unique_ptr<std::remove_pointer_t<OnigRegex>, RegexFree>;

// Work limits for one row's search. Oniguruma already stops a single start position after
// 10,000,000 retries, but a search tries every start position, so one row could otherwise hold
// a server thread (which KILL QUERY cannot interrupt) for minutes. 20,000,000 retries for the
// whole search is about 0.2-0.3 s here; 1,000,000 match-stack entries is about 32 MB. Both are far
// above what ordinary patterns need over 64 KB texts.
inline constexpr unsigned long kRetryLimitInSearch = 20'000'000;
inline constexpr unsigned int kMatchStackLimit = 1'000'000;

// Initialises Oniguruma once per process, with every encoding a statement can select, and sets
// the work limits above. Safe to call from any number of threads at once.
void ensure_onig_initialized() noexcept;

// A buffer for one of Oniguruma's texts; ONIG_MAX_ERROR_MESSAGE_LEN bounds them all.
using ErrorText = char[ONIG_MAX_ERROR_MESSAGE_LEN];

// Oniguruma's text for `code`. Compile errors pass their `OnigErrorInfo` so that a text that
// names a piece of the pattern gets it; other codes pass null and get an empty piece.
std::string_view error_text(ErrorText& out, int code, const OnigErrorInfo* info) noexcept;

// Compiles `pattern` with the default syntax and no options. On failure `compiled` stays empty
// and `message` holds the library's text.
int compile(std::string_view pattern, OnigEncoding encoding, Regex& compiled,
            ErrorText& message) noexcept;

// onig_search over the whole of [begin, end), within the per-row work limits. Every row's search
// goes through here.
int bounded_search(OnigRegex regex, const OnigUChar* begin, const OnigUChar* end,
                   OnigOptionType option) noexcept;

}  // namespace zelvora_impl

#endif
