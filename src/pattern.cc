#include "pattern.h"

#include "encoding.h"

namespace zelvora_impl {
namespace {

bool initialized = false;

// The server dlclose()s the library on DROP FUNCTION once no statement uses it any more, and
// Oniguruma's global tables would leak on every such cycle unless they are released here.
// This is the only place the library is finalised: doing it when a statement ends would pull the
// tables from under statements still running on other threads.
__attribute__((destructor)) void finalize_onig() {
  if (initialized) onig_end();
}

}  // namespace

void ensure_onig_initialized() noexcept {
  // Oniguruma's own lazy initialisation on a first onig_new() is not thread-safe; a function-local
  // static is.
  static const bool done = [] {
    OnigEncoding encodings[encoding_names.size() + 1];
    std::size_t n = 0;
    for (const auto& row : encoding_names) encodings[n++] = row.encoding;
    encodings[n++] = DEFAULT_ENCODING;
    onig_initialize(encodings, static_cast<int>(n));
    onig_set_retry_limit_in_search(kRetryLimitInSearch);
    onig_set_match_stack_limit_size(kMatchStackLimit);
    initialized = true;
    return true;
  }();
  static_cast<void>(done);
}

std::string_view error_text(ErrorText& out, int code, const OnigErrorInfo* info) noexcept {
  // Some texts quote a piece of the pattern and read it from a third argument. Search-time codes
  // have no such piece (a pattern's (*ERROR{n}) callout can return any code), so they get an
  // empty one rather than a read through a missing argument.
  static const OnigUChar kNothing[1] = {0};
  OnigErrorInfo empty{&OnigEncodingASCII, const_cast<OnigUChar*>(kNothing),
                      const_cast<OnigUChar*>(kNothing)};
  if (info == nullptr) info = &empty;
  int n = onig_error_code_to_str(reinterpret_cast<OnigUChar*>(out), code, info);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof out) n = 0;
  out[n] = '\0';
  return {out, static_cast<std::size_t>(n)};
}

int compile(std::string_view pattern, OnigEncoding encoding, Regex& compiled,
            ErrorText& message) noexcept {
  ensure_onig_initialized();
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  OnigRegex regex = nullptr;
  OnigErrorInfo info{};
  int code = onig_new(&regex, begin, begin + pattern.size(), ONIG_OPTION_NONE, encoding,
                      OnigDefaultSyntax, &info);
  if (code != ONIG_NORMAL) {
    error_text(message, code, &info);
    return code;
  }
  compiled.reset(regex);
  return ONIG_NORMAL;
}

int bounded_search(OnigRegex regex, const OnigUChar* begin, const OnigUChar* end,
                   OnigOptionType option) noexcept {
  return onig_search(regex, begin, end, begin, end, nullptr, option);
}

}  // namespace zelvora_impl
