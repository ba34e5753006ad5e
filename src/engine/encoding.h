// Which Oniguruma encoding a statement reads its strings in.
#ifndef ZELVORA_ENCODING_H
#define ZELVORA_ENCODING_H

#include "onig.h"

#include <array>
#include <string_view>

namespace zelvora_impl {

struct EncodingName {
  std::string_view name;
  OnigEncoding encoding;
};

// The encoding used without a third argument, or with a name that is not in the table.
// A build may pick another one: cmake -DZELVORA_DEFAULT_ENCODING=OnigEncodingEUC_JP (say).
#ifndef ZELVORA_DEFAULT_ENCODING
#define ZELVORA_DEFAULT_ENCODING OnigEncodingSJIS
#endif
inline constexpr OnigEncoding DEFAULT_ENCODING = &ZELVORA_DEFAULT_ENCODING;

// Every name that the third argument accepts, compared as a whole and ignoring ASCII case.
// Rows 1-25 are the encodings' common names, 26-42 the servers' own character-set names, so that
// CHARSET(column) names the column's encoding (gb18030 is MySQL's alone).
//
// "KOI8" selects KOI8-R: Oniguruma declares a plain KOI8 encoding in its header, but its builds
// (Debian's 6.9.8 among them) do not compile or export it, and naming the missing symbol would
// make the server refuse to load the library. KOI8-R is the KOI8 that Cyrillic data is in.
inline constexpr std::array<EncodingName, 42> encoding_names{{
    {"Shift_JIS", &OnigEncodingSJIS},
    {"EUC-JP", &OnigEncodingEUC_JP},
    {"UTF-8", &OnigEncodingUTF8},
    {"ASCII", &OnigEncodingASCII},
    {"ISO-8859-1", &OnigEncodingISO_8859_1},
    {"ISO-8859-2", &OnigEncodingISO_8859_2},
    {"ISO-8859-3", &OnigEncodingISO_8859_3},
    {"ISO-8859-4", &OnigEncodingISO_8859_4},
    {"ISO-8859-5", &OnigEncodingISO_8859_5},
    {"ISO-8859-6", &OnigEncodingISO_8859_6},
    {"ISO-8859-7", &OnigEncodingISO_8859_7},
    {"ISO-8859-8", &OnigEncodingISO_8859_8},
    {"ISO-8859-9", &OnigEncodingISO_8859_9},
    {"ISO-8859-10", &OnigEncodingISO_8859_10},
    {"ISO-8859-11", &OnigEncodingISO_8859_11},
    {"ISO-8859-13", &OnigEncodingISO_8859_13},
    {"ISO-8859-14", &OnigEncodingISO_8859_14},
    {"ISO-8859-15", &OnigEncodingISO_8859_15},
    {"ISO-8859-16", &OnigEncodingISO_8859_16},
    {"EUC-TW", &OnigEncodingEUC_TW},
    {"EUC-KR", &OnigEncodingEUC_KR},
    {"EUC-CN", &OnigEncodingEUC_CN},
    {"KOI8", &OnigEncodingKOI8_R},
    {"KOI8-R", &OnigEncodingKOI8_R},
    {"Big5", &OnigEncodingBIG5},
    {"sjis", &OnigEncodingSJIS},
    {"ujis", &OnigEncodingEUC_JP},
    {"utf8", &OnigEncodingUTF8},
    {"latin1", &OnigEncodingISO_8859_1},
    {"latin2", &OnigEncodingISO_8859_2},
    {"greek", &OnigEncodingISO_8859_7},
    {"hebrew", &OnigEncodingISO_8859_8},
    {"latin5", &OnigEncodingISO_8859_9},
    {"latin7", &OnigEncodingISO_8859_13},
    {"euckr", &OnigEncodingEUC_KR},
    {"koi8r", &OnigEncodingKOI8_R},
    {"utf8mb4", &OnigEncodingUTF8},
    {"utf8mb3", &OnigEncodingUTF8},
    {"cp932", &OnigEncodingSJIS},
    {"eucjpms", &OnigEncodingEUC_JP},
    {"gb2312", &OnigEncodingEUC_CN},
    {"gb18030", &OnigEncodingGB18030},
}};

// The encoding of the first row whose name equals `name` (ASCII case ignored), else the default.
OnigEncoding select_encoding(std::string_view name) noexcept;

// "Shift_JIS", "EUC-JP", "UTF-8" or "other": how the version line names an encoding.
const char* encoding_label(OnigEncoding encoding) noexcept;

inline const char* default_encoding_label() noexcept { return encoding_label(DEFAULT_ENCODING); }

}  // namespace zelvora_impl

#endif
