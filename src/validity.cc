#include "validity.h"

#include "utf8_blocks.h"

#include <cstdint>
#include <cstring>

#ifdef ZELVORA_SSE2
#include <emmintrin.h>
#endif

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

bool valid_utf8(const unsigned char* p, const unsigned char* end) noexcept {
  auto load = [](const unsigned char* at) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  const unsigned char* const begin = p;
  Utf8Blocks blocks;
  for (; end - p >= 16; p += 16) blocks.add(load(p));
  if (p != end && end - begin >= 32) {
    // The last sixteen bytes, judged again from the sixteen before them, which gives the same
    // verdicts for the bytes already seen and spares copying the rest into a padded block.
    blocks.follow(load(end - 32));
    blocks.add(load(end - 16));
  } else if (p != end) {
    alignas(16) unsigned char tail[16] = {};
    std::memcpy(tail, p, static_cast<std::size_t>(end - p));
    blocks.add(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
  }
  blocks.add(_mm_setzero_si128());  // a lead cut short by the end is reached bytes that are zero
  return blocks.valid();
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

namespace {

// Bytes of `v` in [low, high], as sixteen mask bits.
unsigned in_range(__m128i v, unsigned char low, unsigned char high) noexcept {
  const __m128i offset = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(low)));
  const __m128i above = _mm_subs_epu8(offset, _mm_set1_epi8(static_cast<char>(high - low)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(above, _mm_setzero_si128())));
}

// Sixty-four bytes of Shift_JIS, one mask bit a byte.
struct SjisBlock {
  std::uint64_t lead = 0;   // 0x81-0x9F, 0xE0-0xFC: starts a two-byte character where one starts
  std::uint64_t trail = 0;  // 0x40-0x7E, 0x80-0xFC: may follow a lead
  std::uint64_t bad = 0;    // 0x80, 0xA0, 0xFD-0xFF: no character on their own
};

SjisBlock sjis_block(const unsigned char* p) noexcept {
  SjisBlock block;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const int shift = 16 * i;
    block.lead |= std::uint64_t{in_range(v, 0x81, 0x9F) | in_range(v, 0xE0, 0xFC)} << shift;
    block.trail |= std::uint64_t{in_range(v, 0x40, 0x7E) | in_range(v, 0x80, 0xFC)} << shift;
    block.bad |= std::uint64_t{in_range(v, 0x80, 0x80) | in_range(v, 0xA0, 0xA0) |
                               in_range(v, 0xFD, 0xFF)}
                 << shift;
  }
  return block;
}

bool ascii_block(const unsigned char* p) noexcept {
  __m128i any = _mm_setzero_si128();
  for (int i = 0; i < 4; ++i)
    any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)));
  return _mm_movemask_epi8(any) == 0;
}

// One 64-byte block, whose first byte is a trail when `trail_first` is 1. Returns its leads as
// mask bits, with `valid` cleared if any byte is out of place. Which lead-range bytes are leads is
// a matter of parity: a byte outside the lead range always ends a character, so every run of
// lead-range bytes starts on a character and pairs up from there, its even offsets leads and its
// odd ones their trails.
std::uint64_t sjis_leads(const unsigned char* p, std::uint64_t trail_first, bool& valid) noexcept {
  constexpr std::uint64_t kEven = 0x5555555555555555ull;
  if (trail_first == 0 && ascii_block(p)) return 0;
  const SjisBlock block = sjis_block(p);
  const std::uint64_t lead_range = block.lead & ~trail_first;
  const std::uint64_t run_starts = lead_range & ~(lead_range << 1);
  // Adding a run's first bit carries through the whole run, clearing it.
  const std::uint64_t even_runs = lead_range & ~(lead_range + (run_starts & kEven));
  const std::uint64_t leads = (even_runs & kEven) | (lead_range & ~even_runs & ~kEven);
  const std::uint64_t trails = (leads << 1) | trail_first;
  if ((trails & ~block.trail) != 0 || (~trails & block.bad) != 0) valid = false;
  return leads;
}

}  // namespace

bool valid_sjis(const unsigned char* p, const unsigned char* end) noexcept {
  bool valid = true;
  if (end - p < 64) {
    // Short ASCII rows are common enough to skip without copying; the rest goes in a padded
    // block, where a lead cut short by the end meets a zero byte, which is no trail.
    p = skip_ascii(p, end);
    while (p != end && *p < 0x80) ++p;
    if (p == end) return true;
    alignas(16) unsigned char padded[64] = {};
    std::memcpy(padded, p, static_cast<std::size_t>(end - p));
    sjis_leads(padded, 0, valid);
    return valid;
  }
  std::uint64_t leads = 0;
  for (; end - p >= 64 && valid; p += 64) leads = sjis_leads(p, leads >> 63, valid);
  if (valid && p != end) {
    // The last 64 bytes, judged again from what the block before said of the byte before them,
    // which gives the same verdicts for the bytes already seen.
    const std::size_t left = static_cast<std::size_t>(end - p);
    leads = sjis_leads(end - 64, (leads >> (left - 1)) & 1, valid);
  }
  return valid && (leads >> 63) == 0;  // a lead cannot end the string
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
  static const bool checked = checked_release(onig_version());
  if (!checked) return nullptr;
  if (encoding == &OnigEncodingUTF8) return valid_utf8;
  if (encoding == &OnigEncodingSJIS) return valid_sjis;
  if (encoding == &OnigEncodingEUC_JP) return valid_euc_jp;
  return nullptr;
}

}  // namespace zelvora_impl
