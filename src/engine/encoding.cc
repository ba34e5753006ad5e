/*
 * Looks up an encoding name in the header's table, and labels an encoding for display; both fall
 * back to a fixed answer instead of failing.
 */
#include "encoding.h"

namespace zelvora_impl {
namespace {

constexpr unsigned char ascii_lower(unsigned char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Only A-Z fold: a locale-aware compare would fold bytes of multi-byte names differently per host.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) !=
        ascii_lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

OnigEncoding select_encoding(std::string_view name) noexcept {
  for (const auto& row : encoding_names) {
    // "UTF8" misses "UTF-8" on length, 4 against 5, and matches the later "utf8" row.
    if (equals_ignoring_ascii_case(row.name, name)) return row.encoding;
  }
  return DEFAULT_ENCODING;
}

const char* encoding_label(OnigEncoding encoding) noexcept {
  // Compared by address, so "cp932" and "sjis", whose rows share this object, are both labelled
  // Shift_JIS.
  if (encoding == &OnigEncodingSJIS) return "Shift_JIS";
  if (encoding == &OnigEncodingEUC_JP) return "EUC-JP";
  if (encoding == &OnigEncodingUTF8) return "UTF-8";
  return "other";
}

}  // namespace zelvora_impl
