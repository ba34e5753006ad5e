// zelvora(str, pat[, enc]): the match function's three entry points.
//
// The server stage, the top of src/: what the server calls (this file, version.cc, the exports in
// zelvora.h and zelvora.map), the statement's state between rows, and the server's rules for
// arguments, NULL, refusals and failed rows. It may use every stage below: pattern/ to compile
// and learn from a pattern, scan/ for the row's checks and scans, engine/ for the encodings and
// the memory bounds. Nothing below it knows about UDF_ARGS or the server.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "encoding.h"
#include "literals.h"
#include "pattern.h"
#include "pattern_cache.h"
#include "pattern_memory.h"
#include "validity.h"
#include "zelvora.h"

namespace zelvora_impl {
namespace {

constexpr std::string_view kCountMessage = "zelvora(): requires two arguments. str,pat[,enc]";
constexpr std::string_view kTypeMessage = "zelvora(): argument type mismatch.";
constexpr std::string_view kMemoryMessage = "zelvora(): out of memory.";

// The encoding a row's name selects, remembering the last name: a third argument such as
// CHARSET(s) brings the same name on every row, and then costs one comparison instead of a walk
// through the table of names.
class EncodingMemo {
 public:
  OnigEncoding select(std::string_view name) noexcept {
    if (name.size() == length_ && std::memcmp(name.data(), name_, length_) == 0) return encoding_;
    encoding_ = select_encoding(name);
    // Every known name fits; a longer one selects the default and is simply not remembered.
    length_ = name.size() <= sizeof name_ ? name.size() : kNone;
    if (length_ != kNone) std::memcpy(name_, name.data(), length_);
    return encoding_;
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  char name_[24] = {};
  std::size_t length_ = kNone;
  OnigEncoding encoding_ = DEFAULT_ENCODING;
};

// A call's place in its statement's memory bound (pattern_memory.h), left after everything else
// of the call is freed.
struct Membership {
  MemoryGroup* group = join_statement();
  Membership() = default;
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;
  ~Membership() { leave_statement(group); }
};

#ifdef ZELVORA_MYSQL_SERVICES
// MySQL evaluates an expression over a placeholder (`CONVERT(? USING utf8mb4)`, `CONCAT(?, '')`)
// once, when the statement is prepared, and hands init that value as a constant; its rows then
// bring the value each EXECUTE binds. So what init took for constants is kept only while a row
// brings the same bytes, and a pattern found for one row is never taken for the next one's.
// MariaDB hands init the bound value on every EXECUTE.
constexpr bool kConstantsMayChange = true;
#else
constexpr bool kConstantsMayChange = false;
#endif

// A copy of the pattern's bytes at init, to compare rows' with (kConstantsMayChange).
class InitPattern {
 public:
  bool keep(std::string_view pattern) noexcept {
    bytes_.reset(new (std::nothrow) char[pattern.size() > 0 ? pattern.size() : 1]);
    if (!bytes_) return false;
    std::memcpy(bytes_.get(), pattern.data(), pattern.size());
    length_ = pattern.size();
    return true;
  }
  bool same(std::optional<std::string_view> pattern) const noexcept {
    return pattern && pattern->size() == length_ &&
           std::memcmp(pattern->data(), bytes_.get(), length_) == 0;
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t length_ = 0;
};

// What one statement keeps between its rows.
struct Statement {
  Membership membership;
  // The pattern and encoding when both were constants, compiled at init.
  OwnedPattern constant;
  // False when pattern and encoding were constants: rows then only search.
  bool per_row = false;
  // With per_row: the encoding when it was a constant (null when it comes from a column), and
  // every pattern the rows have brought.
  OnigEncoding constant_encoding = nullptr;
  EncodingMemo names;
  PatternCache patterns{membership.group};
  // With per_row and a constant pattern (only the encoding comes from a column): what the last
  // row found, for rows that select the same encoding again. Always the cache's latest answer,
  // which nothing evicts until the next lookup.
  bool pattern_constant = false;
  OnigEncoding last_encoding = nullptr;
  const CompiledPattern* last = nullptr;
  // With kConstantsMayChange and !per_row: the pattern `constant` was compiled from, and its
  // encoding (a row's name is compared by what it selects).
  InitPattern init_pattern;
  OnigEncoding init_encoding = nullptr;
};

// The server does not NUL-terminate argument values (SUBSTRING() hands a pointer into the whole
// string, a CHAR column of a MEMORY table runs into the next column), so a value is exactly
// lengths[i] bytes. Null for SQL NULL and, at init, for a value that is not known yet.
std::optional<std::string_view> argument(const UDF_ARGS& args, unsigned i) noexcept {
  if (args.args[i] == nullptr) return std::nullopt;
  return std::string_view{args.args[i], args.lengths[i]};
}

void refuse(char* message, std::string_view text) noexcept {
  std::size_t n = text.size() < MYSQL_ERRMSG_SIZE ? text.size() : MYSQL_ERRMSG_SIZE - 1;
  std::memcpy(message, text.data(), n);
  message[n] = '\0';
}

long long fail_row(std::string_view text, char* error) noexcept {
  std::fprintf(stderr, "zelvora ERROR: %.*s\n", static_cast<int>(text.size()), text.data());
  *error = 1;
  return -1;
}

OnigEncoding encoding_argument(const UDF_ARGS& args) noexcept {
  if (args.arg_count < 3) return DEFAULT_ENCODING;
  auto name = argument(args, 2);
  return name ? select_encoding(*name) : DEFAULT_ENCODING;
}

OnigEncoding row_encoding(Statement& statement, const UDF_ARGS& args) noexcept {
  if (statement.constant_encoding != nullptr) return statement.constant_encoding;
  if (args.arg_count < 3) return DEFAULT_ENCODING;
  auto name = argument(args, 2);
  return name ? statement.names.select(*name) : DEFAULT_ENCODING;
}

bool is_string(const UDF_ARGS& args, unsigned i) noexcept {
  return args.arg_type[i] == STRING_RESULT;
}

// Trailing 0x20 bytes are CHAR padding and are not searched; nothing else is trimmed.
std::string_view without_trailing_spaces(std::string_view subject) noexcept {
  std::size_t n = subject.size();
  while (n > 0 && subject[n - 1] == ' ') --n;
  return subject.substr(0, n);
}

long long answer(int result, char* error) noexcept {
  if (result >= 0) return 1;
  if (result == ONIG_MISMATCH) return 0;
  ErrorText text;
  if (result == kMatchStackMemoryOver)
    return fail_row(memory_refusal_text(text, sizeof text, result), error);
  return fail_row(error_text(text, result, nullptr), error);
}

// What search() does once the row's bytes do not answer by themselves; out of line, so that the
// rows they do answer pay for none of it. `first`: where the scan found the first occurrence of a
// literal, or null.
__attribute__((noinline)) long long search_rest(const CompiledPattern& compiled,
                                                const OnigUChar* begin, const OnigUChar* end,
                                                bool valid, const OnigUChar* first,
                                                char* error) noexcept {
  OnigRegex regex = compiled.regex;
  // Oniguruma reads past `end` when the last character of an invalid string is cut short, so
  // every subject is checked first; an invalid one fails with "invalid code point value". No
  // region: only whether there is a match counts, and this keeps rows free of allocations.
  if (compiled.check == nullptr) {
    return answer(bounded_search(regex, begin, begin, end, ONIG_OPTION_CHECK_VALIDITY_OF_STRING),
                  error);
  }
  if (!valid) return answer(ONIGERR_INVALID_WIDE_CHAR_VALUE, error);
  // No match starts before search_from() the first occurrence of a literal: the search starts
  // on the character that holds the byte there. Oniguruma still sees the whole subject, for
  // anchors and look-behind.
  const OnigUChar* start = begin;
  if (first != nullptr) {
    const OnigUChar* from = compiled.literals.search_from(begin, first);
    if (from != begin) start = ONIGENC_LEFT_ADJUST_CHAR_HEAD(onig_get_encoding(regex), begin, from);
  }
  // Oniguruma tries its matcher at every character when the pattern starts with a multi-byte
  // class; characters that cannot start a match are skipped here instead.
  if (compiled.starts != nullptr) {
    start = compiled.starts->first(start, end);
    if (start == end) return 0;
  }
  return answer(bounded_search(regex, begin, start, end, ONIG_OPTION_NONE), error);
}

// Inlined into the row function: most rows end here, and a call would cost a good part of what
// they spend.
__attribute__((always_inline)) inline long long search(const CompiledPattern& compiled,
                                                       std::string_view subject,
                                                       char* error) noexcept {
  subject = without_trailing_spaces(subject);
  const auto* begin = reinterpret_cast<const OnigUChar*>(subject.data());
  const auto* end = begin + subject.size();
  if (compiled.check == nullptr || compiled.literals.empty()) {
    const bool valid = compiled.check != nullptr && compiled.check(begin, end);
    return search_rest(compiled, begin, end, valid, nullptr, error);
  }
  // A row without any of the pattern's literals cannot match, and a pattern that is nothing but
  // literals matches where one starts a character. The scan is far cheaper than a search, which
  // tries every position where a match could start.
  const Scanned scan = compiled.literals.check_and_scan(begin, end);
  if (scan.verdict == Scan::kNoMatch) return 0;
  if (scan.verdict == Scan::kMatch) return 1;
  return search_rest(compiled, begin, end, scan.verdict != Scan::kInvalid, scan.first, error);
}

udf_init_result init(UDF_INIT& initid, const UDF_ARGS& args, char* message) noexcept {
  if (args.arg_count != 2 && args.arg_count != 3) {
    refuse(message, kCountMessage);
    return 1;
  }
  if (!is_string(args, 0) || !is_string(args, 1) || (args.arg_count == 3 && !is_string(args, 2))) {
    refuse(message, kTypeMessage);
    return 1;
  }
  std::unique_ptr<Statement> statement{new (std::nothrow) Statement};
  if (!statement || statement->membership.group == nullptr) {
    refuse(message, kMemoryMessage);
    return 1;
  }
  auto pattern = argument(args, 1);
  bool encoding_known = args.arg_count == 2 || args.args[2] != nullptr;
  if (pattern && encoding_known) {
    ErrorText text;
    ChargeTo charge(statement->membership.group);
    if (!compile_pattern(*pattern, encoding_argument(args), statement->constant, text)) {
      refuse(message, text);
      return 1;
    }
    if (kConstantsMayChange) {
      if (!statement->init_pattern.keep(*pattern)) {
        refuse(message, kMemoryMessage);
        return 1;
      }
      statement->init_encoding = encoding_argument(args);
    }
  } else {
    // A pattern or encoding from a column or expression: compiled as the rows bring it.
    statement->per_row = true;
    statement->pattern_constant = pattern.has_value() && !kConstantsMayChange;
    if (encoding_known && !kConstantsMayChange) statement->constant_encoding = encoding_argument(args);
  }
  // Rows with NULL arguments answer 0, but a failed row makes the server answer NULL, so the
  // result must be declared nullable: with 0 the server folds `zelvora(...) IS NULL` to false and
  // CREATE TABLE ... AS SELECT makes a NOT NULL column that the failed row cannot be stored in.
  initid.maybe_null = 1;
  initid.ptr = reinterpret_cast<char*>(statement.release());
  return 0;
}

// A row whose pattern or encoding comes from a column (see row()).
__attribute__((noinline)) long long row_with_pattern(Statement& statement, const UDF_ARGS& args,
                                                     std::string_view subject,
                                                     char* error) noexcept {
  auto pattern = argument(args, 1);
  if (!pattern) return 0;
  const OnigEncoding encoding = row_encoding(statement, args);
  if (!statement.pattern_constant || encoding != statement.last_encoding) {
    ErrorText text;
    statement.last = statement.patterns.find(*pattern, encoding, text);
    statement.last_encoding = statement.last != nullptr ? encoding : nullptr;
    if (statement.last == nullptr) return fail_row(text, error);
  }
  return search(*statement.last, subject, error);
}

long long row(Statement& statement, const UDF_ARGS& args, char* error) noexcept {
  auto subject = argument(args, 0);
  if (!subject) return 0;
  if (!statement.per_row) {
    if (!kConstantsMayChange || (statement.init_pattern.same(argument(args, 1)) &&
                                 row_encoding(statement, args) == statement.init_encoding)) {
      return search(statement.constant.view, *subject, error);
    }
  }
  return row_with_pattern(statement, args, *subject, error);
}

}  // namespace
}  // namespace zelvora_impl

udf_init_result zelvora_init(UDF_INIT* initid, UDF_ARGS* args, char* message) noexcept {
  return zelvora_impl::init(*initid, *args, message);
}

long long zelvora(UDF_INIT* initid, UDF_ARGS* args, char*, char* error) noexcept {
  return zelvora_impl::row(*reinterpret_cast<zelvora_impl::Statement*>(initid->ptr), *args, error);
}

void zelvora_deinit(UDF_INIT* initid) noexcept {
  delete reinterpret_cast<zelvora_impl::Statement*>(initid->ptr);
  initid->ptr = nullptr;
}
