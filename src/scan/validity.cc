#include "validity.h"

#include "onig.h"
#include "sjis_blocks.h"
#include "utf8_blocks.h"

#include <cstdint>
#include <cstring>

namespace zelvora_impl {
namespace {

bool in(unsigned char c, unsigned char low, unsigned char high) noexcept {
  return c >= low && c <= high;
}

// Moves `p` past a run of ASCII, eight bytes at a time; call it where an ASCII byte was seen, so
// that text with few ASCII runs does not pay for the wide test on every character.
const unsigned char* skip_ascii(const unsigned char* p, const unsigned char* end) noexcept {
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (word & 0x8080808080808080ull) break;
    p += 8;
  }
  return p;
}

}  // namespace

#ifdef ZELVORA_SSE2

namespace {
constexpr Splats make_splats() noexcept {
  Splats out{};
  for (int c = 0; c < 256; ++c)
    for (auto& byte : out.rows[c]) byte = static_cast<unsigned char>(c);
  return out;
}
}  // namespace

extern constexpr Splats kSplats = make_splats();

// Lanes 29, 30 and 31 take 0xF0-0xF4, 0xE0-0xF4 and 0xC0-0xF4; a bound of -128 takes nothing.
extern constexpr EndLeads kEndLeads = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 128 - 16, 128 - 32, 128 - 64},
    {-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128,
     -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128,
     -12 + 16 - 127, -12 + 32 - 127, -12 + 64 - 127}};

#ifdef ZELVORA_AVX2
bool use_avx2 = [] {
  __builtin_cpu_init();  // this may run before libgcc's own initialiser
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

bool valid_utf8(const unsigned char* p, const unsigned char* end) noexcept {
#ifdef ZELVORA_AVX2
  if (use_avx2) return valid_utf8_avx2(p, end);
#endif
  return valid_utf8_with<Sse2>(p, end);
}

#else

bool valid_utf8(const unsigned char* p, const unsigned char* end) noexcept {
  while (p < end) {
    unsigned char c = *p++;
    if (c < 0x80) {
      p = skip_ascii(p, end);
      continue;
    }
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

#endif

#ifdef ZELVORA_SSE2

bool valid_sjis(const unsigned char* p, const unsigned char* end) noexcept {
#ifdef ZELVORA_AVX2
  if (use_avx2) return valid_sjis_avx2(p, end);
#endif
  return valid_sjis_with<Sse2>(p, end);
}

#else

bool valid_sjis(const unsigned char* p, const unsigned char* end) noexcept {
  while (p < end) {
    unsigned char c = *p++;
    if (c < 0x80) {
      p = skip_ascii(p, end);
    } else if (in(c, 0xA1, 0xDF)) {
      // half-width katakana
    } else if (in(c, 0x81, 0x9F) || in(c, 0xE0, 0xFC)) {
      if (p == end || !in(*p, 0x40, 0xFC) || *p == 0x7F) return false;
      ++p;
    } else {
      return false;
    }
  }
  return true;
}

#endif

bool valid_euc_jp(const unsigned char* p, const unsigned char* end) noexcept {
  while (p < end) {
    unsigned char c = *p++;
    if (c < 0x80) {
      p = skip_ascii(p, end);
    } else if (in(c, 0xA1, 0xFE)) {  // JIS X 0208
      if (p == end || !in(*p, 0xA1, 0xFE)) return false;
      ++p;
    } else if (c == 0x8E) {  // half-width katakana
      if (p == end || !in(*p, 0xA1, 0xDF)) return false;
      ++p;
    } else if (c == 0x8F) {  // JIS X 0212
      if (end - p < 2 || !in(p[0], 0xA1, 0xFE) || !in(p[1], 0xA1, 0xFE)) return false;
      p += 2;
    } else {
      return false;
    }
  }
  return true;
}

bool checked_release(const char* version) noexcept {
  return version != nullptr && std::strcmp(version, "6.9.8") == 0;
}

ValidityCheck fast_validity_check(OnigEncoding encoding) noexcept {
  static const bool checked = checked_release(oniguruma_release());
  if (!checked) return nullptr;
#ifdef ZELVORA_AVX2
  // Chosen here, once for each pattern, rather than by valid_utf8() on every row.
  if (use_avx2 && encoding == &OnigEncodingUTF8) return valid_utf8_avx2;
  if (use_avx2 && encoding == &OnigEncodingSJIS) return valid_sjis_avx2;
#endif
  if (encoding == &OnigEncodingUTF8) return valid_utf8;
  if (encoding == &OnigEncodingSJIS) return valid_sjis;
  if (encoding == &OnigEncodingEUC_JP) return valid_euc_jp;
  return nullptr;
}

}  // namespace zelvora_impl
