// zelvora: Oniguruma regular expressions as MariaDB / MySQL user-defined functions.
//
//   CREATE FUNCTION zelvora         RETURNS INTEGER SONAME 'zelvora.so';
//   CREATE FUNCTION zelvora_version RETURNS STRING  SONAME 'zelvora.so';
//
// zelvora(str, pat[, enc]) -> 1 | 0
//   1 when the Oniguruma pattern `pat` (default syntax, no options) matches somewhere in `str`,
//   0 when it does not. Both strings are read, byte for byte and unconverted, in the encoding that
//   `enc` names (see encoding.h for the 42 names, compared ignoring ASCII case) or in Shift_JIS
//   when `enc` is absent, NULL or not a known name. The server's own character-set names are
//   among them, so zelvora(col, pat, CHARSET(col)) reads a utf8mb4, sjis, cp932, ujis, latin1
//   (and so on) column in its own encoding. Trailing 0x20 bytes of `str` are ignored (CHAR
//   padding); leading spaces, tabs and line ends are not.
//   - A NULL `str` or a NULL `pat` gives 0; only a failed row (below) is NULL.
//   - A constant `pat`/`enc` is compiled once, when the statement starts. Patterns taken from a
//     column or expression are compiled the first time a row brings them and kept for the
//     statement, keyed by encoding and pattern bytes: at most 16,384 of them and 128 MB by an
//     upper estimate, beyond which kept ones make room (see src/pattern/pattern_cache.h).
//   - In UTF-8, Shift_JIS and EUC-JP, a valid row is first scanned for the literal text that
//     every match of `pat` must contain (a word, or one word of each alternative). A row that
//     holds none of it answers 0 without a search; so does, with 1, a row where a pattern made
//     only of literal alternatives occurs starting on a character. Patterns the scan cannot read
//     (options, lookarounds, most escapes) are searched on every row. The answers are those of
//     the search either way.
//   - Refused statements (the client sees "Can't initialize function 'zelvora'; ..."):
//       wrong argument count         "zelvora(): requires two arguments. str,pat[,enc]"
//       a non-string argument        "zelvora(): argument type mismatch."
//       a constant pattern that does not compile: Oniguruma's own text, e.g. "end pattern with
//       unmatched parenthesis"
//     MySQL starts the function before a prepared statement's placeholders are known (their
//     args are null at init, and init runs again on every EXECUTE): a pattern placeholder is
//     compiled when the first row brings it, so there a broken one fails its row instead.
//   - Failed rows: a row pattern that does not compile, a subject that is not valid in the chosen
//     encoding ("invalid code point value"), or a search that hits the per-row work limits (a
//     row that the scan answers is not searched, so it cannot hit them). The row writes
//     "zelvora ERROR: <text>" to the server's error log and sets the error flag, so the server
//     answers NULL for it and for the rest of the statement.
//
// zelvora_version() -> "zelvora-0.2 [Shift_JIS] (oniguruma-6.9.8)"
//   Any arguments are ignored. At most 76 bytes. A binary string on MariaDB; utf8mb4 on MySQL,
//   whose client would print a binary one in hex.
//
// Threads: every statement owns its compiled pattern, so statements run in parallel freely. The
// server never calls one statement's entry points from two threads at once. Oniguruma is
// initialised once per process, thread-safely, on the first statement.
#ifndef ZELVORA_ZELVORA_H
#define ZELVORA_ZELVORA_H

#include <mysql.h>

// The entry points are plain C symbols named as in SQL; since `zelvora` is one of them, the C++
// code behind them lives in namespace zelvora_impl.
#define ZELVORA_EXPORT extern "C" __attribute__((visibility("default")))

// What an _init answers: MariaDB's header calls it my_bool (a char); MySQL 8 and later dropped
// my_bool and declare bool. CMake finds out which the header has.
#ifdef ZELVORA_HAVE_MY_BOOL
using udf_init_result = my_bool;
#else
using udf_init_result = bool;
#endif

ZELVORA_EXPORT udf_init_result zelvora_init(UDF_INIT* initid, UDF_ARGS* args, char* message) noexcept;
ZELVORA_EXPORT long long zelvora(UDF_INIT* initid, UDF_ARGS* args, char* is_null,
                                 char* error) noexcept;
ZELVORA_EXPORT void zelvora_deinit(UDF_INIT* initid) noexcept;

ZELVORA_EXPORT udf_init_result zelvora_version_init(UDF_INIT* initid, UDF_ARGS* args,
                                                    char* message) noexcept;
ZELVORA_EXPORT char* zelvora_version(UDF_INIT* initid, UDF_ARGS* args, char* result,
                                     unsigned long* length, char* is_null, char* error) noexcept;

#endif
