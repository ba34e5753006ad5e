#include "pattern.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "encoding.h"
#include "private_stack.h"

namespace zelvora_impl {
namespace {

bool initialized = false;

// The server dlclose()s the library on DROP FUNCTION once no statement uses it any more, and
// Oniguruma's global tables would leak on every such cycle unless they are released here.
// This is the only place the library is finalised: doing it when a statement ends would pull the
// tables from under statements still running on other threads. The Oniguruma linked into this
// library is its own copy, with hidden symbols, so finalising it cannot touch what another plugin
// in the same server registered with a libonig of its own.
__attribute__((destructor)) void finalize_onig() {
  if (initialized) onig_end();
}

std::atomic<long> search_limit_ms{kSearchTimeLimitMs};
std::atomic<long> compile_limit_ms{kCompileTimeLimitMs};

// The last (*ERROR{n}) callout's code on this thread, for the text of kCalloutError.
thread_local int callout_code = 0;

}  // namespace
}  // namespace zelvora_impl

extern "C" __attribute__((visibility("hidden"))) void zelvora_onig_callout_error(int code) noexcept {
  zelvora_impl::callout_code = code;
}

namespace zelvora_impl {
namespace {

bool utf8_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Unicode's Bidi_Control characters: each can make a viewer show the rest of a line reordered,
// so a text that quoted one raw could read as another (`<a\u202Elive>` shown as `<aevil>`).
bool bidi_control(char32_t code) noexcept {
  return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

// The length of the well-formed UTF-8 character at `p`, if it is one that can stand in a log
// line as it is; 0 otherwise.
std::size_t printable_utf8(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char c = p[0];
  std::size_t n;
  char32_t code;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (!utf8_continuation(p[i])) return 0;
    code = (code << 6) | (p[i] & 0x3F);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  if (code <= 0x9F || code == 0x2028 || code == 0x2029) return 0;  // C1 controls, separators
  if (bidi_control(code)) return 0;
  return n;
}

// Writes `text` into `out` with the bytes that must not reach a log line as they are escaped.
std::string_view escaped(ErrorText& out, const unsigned char* text, std::size_t n,
                         bool utf8) noexcept {
  static const char kHex[] = "0123456789ABCDEF";
  const unsigned char* end = text + n;
  std::size_t w = 0;
  for (const unsigned char* p = text; p < end && w + 4 < sizeof out;) {
    const unsigned char c = *p;
    std::size_t keep = 0;
    if (c >= 0x20 && c < 0x7F) keep = 1;
    if (c >= 0x80 && utf8) keep = printable_utf8(p, end);
    if (keep > 0) {
      if (w + keep >= sizeof out) break;
      std::memcpy(out + w, p, keep);
      w += keep;
      p += keep;
      continue;
    }
    out[w++] = '\\';
    out[w++] = 'x';
    out[w++] = kHex[c >> 4];
    out[w++] = kHex[c & 0xF];
    ++p;
  }
  out[w] = '\0';
  return {out, w};
}

struct CompileJob {
  const OnigUChar* begin;
  const OnigUChar* end;
  OnigEncoding encoding;
  TreeReader read = nullptr;
  void* context = nullptr;
  OnigRegex regex = nullptr;
  CompileAccount* account = nullptr;  // null: a parse alone, charged to no pattern
  OnigErrorInfo info{};
  int code = ONIGERR_MEMORY;
};

void onig_new_job(void* raw) noexcept {
  auto& job = *static_cast<CompileJob*>(raw);
  // The reader gets the tree that onig_new() compiles (pattern_tree.h).
  zv_read_next_parse(job.read, job.context);
  job.code = onig_new(&job.regex, job.begin, job.end, ONIG_OPTION_NONE, job.encoding,
                      OnigDefaultSyntax, &job.info);
}

void compile_job(void* raw) noexcept {
  auto& job = *static_cast<CompileJob*>(raw);
  bool ran = true;
  if (job.account == nullptr) {
    onig_new_job(raw);
  } else {
    alignas(16) unsigned char scratch[CompileAccount::kScratchOnStack];
    ran = job.account->run(onig_new_job, &job, scratch);
    if (ran && job.code == ONIG_NORMAL && job.account->scratch_outlived()) {
      // The pattern holds a block of its parse tree, which it cannot keep here: compiled again,
      // with every block where the pattern keeps its own. The reader has had the tree.
      onig_free(job.regex);
      job.regex = nullptr;
      job.read = nullptr;
      job.context = nullptr;
      job.account->restart_without_scratch();
      ran = job.account->run(onig_new_job, &job);
    }
    job.account->end_scratch();
  }
  // A compile abandoned, or a pattern that did not parse, leaves the reader waiting.
  zv_read_next_parse(nullptr, nullptr);
  if (!ran) {
    job.regex = nullptr;
    job.code = job.account->refusal();
  }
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
    onig_set_parse_depth_limit(kParseDepthLimit);
    onig_set_subexp_call_max_nest_level(kCallNestLimit);
    initialized = true;
    return true;
  }();
  static_cast<void>(done);
}

TimeLimits time_limits() noexcept {
  return {search_limit_ms.load(std::memory_order_relaxed),
          compile_limit_ms.load(std::memory_order_relaxed)};
}

void set_time_limits(TimeLimits limits) noexcept {
  search_limit_ms.store(limits.search_ms, std::memory_order_relaxed);
  compile_limit_ms.store(limits.compile_ms, std::memory_order_relaxed);
}

std::string_view error_text(ErrorText& out, int code, const OnigErrorInfo* info) noexcept {
  if (code == kPatternTooLong) {
    std::snprintf(out, sizeof out, "zelvora(): pattern longer than %zu bytes.", kMaxPatternBytes);
    return out;
  }
  if (code == kTimeLimitOver) {
    std::snprintf(out, sizeof out, "time-limit-in-search over (%ld ms)", time_limits().search_ms);
    return out;
  }
  if (code == kCompileTimeLimitOver) {
    std::snprintf(out, sizeof out, "zelvora(): pattern takes over %ld ms to compile.",
                  time_limits().compile_ms);
    return out;
  }
  if (code == kCallNestOver) {
    std::snprintf(out, sizeof out, "subexp-call-nest-limit over (%d levels)", kCallNestLimit);
    return out;
  }
  if (code == kCalloutError) {
    std::snprintf(out, sizeof out, "callout returned error code %d", callout_code);
    return out;
  }
  // Some texts quote a piece of the pattern and read it from a third argument. Search-time codes
  // have no such piece (a pattern's (*ERROR{n}) callout can return any code), so they get an
  // empty one rather than a read through a missing argument.
  static const OnigUChar kNothing[1] = {0};
  OnigErrorInfo empty{&OnigEncodingASCII, const_cast<OnigUChar*>(kNothing),
                      const_cast<OnigUChar*>(kNothing)};
  if (info == nullptr) info = &empty;
  OnigUChar raw[ONIG_MAX_ERROR_MESSAGE_LEN];
  int n = onig_error_code_to_str(raw, code, info);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof raw) n = 0;
  return escaped(out, raw, static_cast<std::size_t>(n), info->enc == &OnigEncodingUTF8);
}

int compile(std::string_view pattern, OnigEncoding encoding, Regex& compiled, ErrorText& message,
            TreeReader read, void* context) noexcept {
  ensure_onig_initialized();
  if (pattern.size() > kMaxPatternBytes) {
    error_text(message, kPatternTooLong, nullptr);
    return kPatternTooLong;
  }
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  CompileAccount account;
  CompileJob job{begin, begin + pattern.size(), encoding, read, context, nullptr, &account};
  start_clock(time_limits().compile_ms, false);
  if (!run_on_private_stack(compile_job, &job)) job.code = ONIGERR_MEMORY;
  if (stop_clock()) {
    if (job.code == ONIG_NORMAL) onig_free(job.regex);
    job.code = kCompileTimeLimitOver;
  }
  // The reader had all it needed: nothing was compiled, and nothing is kept.
  if (job.code == ZV_PARSE_ENOUGH) {
    compiled = nullptr;
    return ONIG_NORMAL;
  }
  if (job.code != ONIG_NORMAL) {
    if (job.code == kStatementMemoryOver || job.code == kServerMemoryOver) {
      memory_refusal_text(message, sizeof message, job.code);
      return job.code;
    }
    error_text(message, job.code, &job.info);
    return job.code;
  }
  compiled = Regex(job.regex, RegexFree{account.keep()});
  return ONIG_NORMAL;
}

void with_parse_tree(std::string_view pattern, OnigEncoding encoding, TreeReader read,
                     void* context) noexcept {
  ensure_onig_initialized();
  struct Once {
    TreeReader read;
    void* context;
    bool done = false;
  } once{read, context};
  const TreeReader mark = [](const zv_node* root, void* raw) noexcept -> int {
    auto& o = *static_cast<Once*>(raw);
    o.done = true;
    return o.read(root, o.context);
  };
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  CompileJob job{begin, begin + pattern.size(), encoding, mark, &once};
  if (pattern.size() <= kMaxPatternBytes && run_on_private_stack(compile_job, &job) &&
      job.code == ONIG_NORMAL)
    onig_free(job.regex);
  if (!once.done) read(nullptr, context);
}

int bounded_search(OnigRegex regex, const OnigUChar* begin, const OnigUChar* start,
                   const OnigUChar* end, OnigOptionType option) noexcept {
  start_clock(time_limits().search_ms, true);
  const int result = onig_search(regex, begin, end, start, end, nullptr, option);
  if (stop_clock()) {
    take_search_refusal();
    return kTimeLimitOver;
  }
  if (result == ONIGERR_MEMORY && take_search_refusal()) return kMatchStackMemoryOver;
  return result;
}

}  // namespace zelvora_impl
