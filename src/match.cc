// zelvora(str, pat[, enc]): the match function's three entry points.
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "encoding.h"
#include "literals.h"
#include "pattern.h"
#include "validity.h"
#include "zelvora.h"

namespace zelvora_impl {
namespace {

constexpr std::string_view kCountMessage = "zelvora(): requires two arguments. str,pat[,enc]";
constexpr std::string_view kTypeMessage = "zelvora(): argument type mismatch.";
constexpr std::string_view kMemoryMessage = "zelvora(): out of memory.";

// What one statement keeps between its rows.
struct Statement {
  Regex regex;
  // How rows are checked before `regex` searches them; null for Oniguruma's own check.
  ValidityCheck check = nullptr;
  // What a row must contain for `regex` to have a chance; empty when nothing is known.
  RequiredLiterals literals;
  // False when pattern and encoding were constants compiled at init: rows then only search.
  bool per_row = false;
  // With per_row: the encoding when it was a constant (null when it comes from a column), and
  // what `regex` was compiled from, so that only a change recompiles.
  OnigEncoding constant_encoding = nullptr;
  OnigEncoding encoding = nullptr;
  std::string pattern;

  bool holds(std::string_view row_pattern, OnigEncoding row_encoding) const noexcept {
    return regex && encoding == row_encoding && pattern == row_pattern;
  }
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

bool is_string(const UDF_ARGS& args, unsigned i) noexcept {
  return args.arg_type[i] == STRING_RESULT;
}

// Compiles `pattern` into `statement`, with the subject check that goes with its encoding and
// the literals that every match needs.
bool compile_into(Statement& statement, std::string_view pattern, OnigEncoding encoding,
                  ErrorText& message) noexcept {
  statement.check = fast_validity_check(encoding);
  const bool compiled = compile(pattern, encoding, statement.regex, message) == ONIG_NORMAL;
  statement.literals = compiled ? RequiredLiterals::of(pattern, encoding) : RequiredLiterals{};
  return compiled;
}

// Brings `statement` to the regex for this row's pattern, compiling only when it changed.
// Returns false, with `message` set, when the pattern does not compile.
bool use_row_pattern(Statement& statement, std::string_view pattern, OnigEncoding encoding,
                     ErrorText& message) noexcept {
  if (statement.holds(pattern, encoding)) return true;
  statement.regex.reset();
  try {
    statement.pattern.assign(pattern);
  } catch (const std::bad_alloc&) {
    std::snprintf(message, sizeof message, "out of memory");
    return false;
  }
  statement.encoding = encoding;
  return compile_into(statement, pattern, encoding, message);
}

// Trailing 0x20 bytes are CHAR padding and are not searched; nothing else is trimmed.
std::string_view without_trailing_spaces(std::string_view subject) noexcept {
  std::size_t n = subject.size();
  while (n > 0 && subject[n - 1] == ' ') --n;
  return subject.substr(0, n);
}

long long search(const Statement& statement, std::string_view subject, char* error) noexcept {
  subject = without_trailing_spaces(subject);
  const auto* begin = reinterpret_cast<const OnigUChar*>(subject.data());
  const auto* end = begin + subject.size();
  OnigRegex regex = statement.regex.get();
  // Oniguruma reads past `end` when the last character of an invalid string is cut short, so
  // every subject is checked first; an invalid one fails with "invalid code point value". No
  // region: only whether there is a match counts, and this keeps rows free of allocations.
  int result;
  if (statement.check == nullptr) {
    result = bounded_search(regex, begin, end, ONIG_OPTION_CHECK_VALIDITY_OF_STRING);
  } else if (statement.check(begin, end)) {
    // A row without any of the pattern's literals cannot match, and a pattern that is nothing
    // but literals matches where one starts a character. The scan is far cheaper than a search,
    // which tries every position where a match could start.
    const Scan scan =
        statement.literals.empty() ? Scan::kSearch : statement.literals.scan(begin, end);
    if (scan == Scan::kNoMatch) return 0;
    if (scan == Scan::kMatch) return 1;
    result = bounded_search(regex, begin, end, ONIG_OPTION_NONE);
  } else {
    result = ONIGERR_INVALID_WIDE_CHAR_VALUE;
  }
  if (result >= 0) return 1;
  if (result == ONIG_MISMATCH) return 0;
  ErrorText text;
  return fail_row(error_text(text, result, nullptr), error);
}

my_bool init(UDF_INIT& initid, const UDF_ARGS& args, char* message) noexcept {
  if (args.arg_count != 2 && args.arg_count != 3) {
    refuse(message, kCountMessage);
    return 1;
  }
  if (!is_string(args, 0) || !is_string(args, 1) || (args.arg_count == 3 && !is_string(args, 2))) {
    refuse(message, kTypeMessage);
    return 1;
  }
  std::unique_ptr<Statement> statement{new (std::nothrow) Statement};
  if (!statement) {
    refuse(message, kMemoryMessage);
    return 1;
  }
  auto pattern = argument(args, 1);
  bool encoding_known = args.arg_count == 2 || args.args[2] != nullptr;
  if (pattern && encoding_known) {
    ErrorText text;
    if (!compile_into(*statement, *pattern, encoding_argument(args), text)) {
      refuse(message, text);
      return 1;
    }
  } else {
    // A pattern or encoding from a column or expression: compiled as the rows bring it.
    statement->per_row = true;
    if (encoding_known) statement->constant_encoding = encoding_argument(args);
  }
  // Rows with NULL arguments answer 0, but a failed row makes the server answer NULL, so the
  // result must be declared nullable: with 0 the server folds `zelvora(...) IS NULL` to false and
  // CREATE TABLE ... AS SELECT makes a NOT NULL column that the failed row cannot be stored in.
  initid.maybe_null = 1;
  initid.ptr = reinterpret_cast<char*>(statement.release());
  return 0;
}

long long row(Statement& statement, const UDF_ARGS& args, char* error) noexcept {
  auto subject = argument(args, 0);
  if (!subject) return 0;
  if (statement.per_row) {
    auto pattern = argument(args, 1);
    if (!pattern) return 0;
    ErrorText text;
    OnigEncoding encoding =
        statement.constant_encoding ? statement.constant_encoding : encoding_argument(args);
    if (!use_row_pattern(statement, *pattern, encoding, text))
      return fail_row(text, error);
  }
  return search(statement, *subject, error);
}

}  // namespace
}  // namespace zelvora_impl

my_bool zelvora_init(UDF_INIT* initid, UDF_ARGS* args, char* message) noexcept {
  return zelvora_impl::init(*initid, *args, message);
}

long long zelvora(UDF_INIT* initid, UDF_ARGS* args, char*, char* error) noexcept {
  return zelvora_impl::row(*reinterpret_cast<zelvora_impl::Statement*>(initid->ptr), *args, error);
}

void zelvora_deinit(UDF_INIT* initid) noexcept {
  delete reinterpret_cast<zelvora_impl::Statement*>(initid->ptr);
  initid->ptr = nullptr;
}
