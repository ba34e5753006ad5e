#include "validity.h"

#include <cstdint>
#include <cstring>

namespace zelvora_impl {
namespace {

const unsigned char* skip_ascii(const unsigned char* p, const unsigned char* end) noexcept {
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (word & 0x8080808080808080ull) break;
    p += 8;
  }
  while (p < end && *p < 0x80) ++p;
  return p;
}

bool in(unsigned char c, unsigned char low, unsigned char high) noexcept {
  return c >= low && c <= high;
}

}  // namespace

bool valid_utf8(const unsigned char* p, const unsigned char* end) noexcept {
  while ((p = skip_ascii(p, end)) < end) {
    unsigned char c = *p++;
    int continuation;
    if (c < 0xC0) return false;  // a continuation byte cannot start a character
    if (c < 0xE0) {
      continuation = 1;
    } else if (c < 0xF0) {
      continuation = 2;
    } else if (c < 0xF5) {
      continuation = 3;
    } else {
      continue;  // 0xF5-0xFF: Oniguruma reads each as a character of its own
    }
    if (end - p < continuation) return false;
    for (int i = 0; i < continuation; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += continuation;
  }
  return true;
}

bool valid_sjis(const unsigned char* p, const unsigned char* end) noexcept {
  while ((p = skip_ascii(p, end)) < end) {
    unsigned char c = *p++;
    if (in(c, 0xA1, 0xDF)) continue;  // half-width katakana
    if (!in(c, 0x81, 0x9F) && !in(c, 0xE0, 0xFC)) return false;
    if (p == end || !in(*p, 0x40, 0xFC) || *p == 0x7F) return false;
    ++p;
  }
  return true;
}

bool valid_euc_jp(const unsigned char* p, const unsigned char* end) noexcept {
  while ((p = skip_ascii(p, end)) < end) {
    unsigned char c = *p++;
    if (in(c, 0xA1, 0xFE)) {  // JIS X 0208
      if (p == end || !in(*p, 0xA1, 0xFE)) return false;
      p += 1;
    } else if (c == 0x8E) {  // half-width katakana
      if (p == end || !in(*p, 0xA1, 0xDF)) return false;
      p += 1;
    } else if (c == 0x8F) {  // JIS X 0212
      if (end - p < 2 || !in(p[0], 0xA1, 0xFE) || !in(p[1], 0xA1, 0xFE)) return false;
      p += 2;
    } else {
      return false;
    }
  }
  return true;
}

ValidityCheck fast_validity_check(OnigEncoding encoding) noexcept {
  if (encoding == &OnigEncodingUTF8) return valid_utf8;
  if (encoding == &OnigEncodingSJIS) return valid_sjis;
  if (encoding == &OnigEncodingEUC_JP) return valid_euc_jp;
  return nullptr;
}

}  // namespace zelvora_impl
