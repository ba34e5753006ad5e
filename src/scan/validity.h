// Subject validity checks for the encodings that carry most text.
//
// The scan stage: what runs over every row's bytes, a vector at a time where the processor has
// them: the validity checks and the literal walks, driven by the plain tables that the pattern
// stage fills (literal_table.h). Each kernel has a scalar twin, and wide_scans.cc alone is built
// for AVX2. It may use engine/ (Oniguruma's encodings and its header), never pattern/ or server/.
#ifndef ZELVORA_VALIDITY_H
#define ZELVORA_VALIDITY_H

#include "onig.h"
#include "vector_paths.h"

namespace zelvora_impl {

// True when [p, end) is a valid string; each check gives exactly the verdict of Oniguruma's own
// check for its encoding (ONIG_OPTION_CHECK_VALIDITY_OF_STRING), which is looser than the
// standards (UTF-8 overlongs and surrogates pass) but is what keeps its search inside the string.
using ValidityCheck = bool (*)(const unsigned char* p, const unsigned char* end) noexcept;

bool valid_utf8(const unsigned char* p, const unsigned char* end) noexcept;
bool valid_sjis(const unsigned char* p, const unsigned char* end) noexcept;
bool valid_euc_jp(const unsigned char* p, const unsigned char* end) noexcept;

// The check above for `encoding`, or null where the library's own check is used instead.
// Oniguruma's checks walk the string a character at a time through its length table, which on
// UTF-8 rows costs more than the search itself; these judge UTF-8 sixteen and Shift_JIS sixty-four
// bytes at a time with SSE2, and skip EUC-JP's runs of ASCII eight bytes at a time.
// Null as well unless the running Oniguruma is a release these checks and the literal reader
// were checked against (see checked_release), since a later one may judge strings or read
// patterns differently; every row then goes to Oniguruma's own check and search.
ValidityCheck fast_validity_check(OnigEncoding encoding) noexcept;

// True when `version`, as onig_version() gives it, is such a release: "6.9.8".
bool checked_release(const char* version) noexcept;

#ifdef ZELVORA_AVX2
// Whether rows are walked 32 bytes at a time: set when the library loads, from what the processor
// and the operating system support. Tests clear it to run the 16-byte walks as well.
extern bool use_avx2;
bool valid_utf8_avx2(const unsigned char* p, const unsigned char* end) noexcept;  // wide_scans.cc
bool valid_sjis_avx2(const unsigned char* p, const unsigned char* end) noexcept;
#endif

}  // namespace zelvora_impl

#endif
