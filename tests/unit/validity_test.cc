#include "validity.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <string>
#include <vector>

#include "walks.h"

namespace zelvora_impl {
namespace {

bool library_verdict(OnigEncoding encoding, const std::string& s) {
  const auto* p = reinterpret_cast<const OnigUChar*>(s.data());
  return ONIGENC_IS_VALID_MBC_STRING(encoding, p, p + s.size()) != 0;
}

bool our_verdict(ValidityCheck check, const std::string& s) {
  // An exact-size heap copy, so that a read past the end shows under the sanitizers.
  std::vector<unsigned char> bytes(s.begin(), s.end());
  const unsigned char* p = bytes.data();
  return check(p, p + bytes.size());
}

struct Encoding {
  const char* name;
  OnigEncoding encoding;
  std::vector<std::string> characters;  // valid ones, of every length
};
const Encoding kEncodings[] = {
    {"UTF-8", &OnigEncodingUTF8, {"a", "\xC3\xA9", "\xE3\x81\x82", "\xF0\x9F\x98\x80", "\xF5"}},
    {"Shift_JIS", &OnigEncodingSJIS, {"a", "\xB1", "\x82\xA0", "\x81\x81", "\x95\x5C", "\x83\x41"}},
    {"EUC-JP", &OnigEncodingEUC_JP, {"a", "\xA4\xA2", "\x8E\xB1", "\x8F\xA2\xAF"}}};

// Bytes at every boundary of the three encodings' byte ranges.
const unsigned char kEdges[] = {0x00, 0x20, 0x3F, 0x40, 0x41, 0x5C, 0x7E, 0x7F, 0x80, 0x81, 0x8E,
                                0x8F, 0x9F, 0xA0, 0xA1, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE3,
                                0xEF, 0xF0, 0xF4, 0xF5, 0xF7, 0xF8, 0xFC, 0xFD, 0xFE, 0xFF};

// Our checks replace the library's only if they agree with it on every string; this compares
// them on every string of up to two bytes, every four-byte string of edge bytes (placed to straddle
// the eight-byte ASCII skip, the sixteen-byte blocks and the length from which UTF-8 loads its
// last block again), and random longer text.
TEST(Validity, AgreesWithOniguruma) {
  for_each_walk([&] {
    for (const auto& e : kEncodings) {
      SCOPED_TRACE(e.name);
      ValidityCheck check = fast_validity_check(e.encoding);
      ASSERT_NE(check, nullptr);
      int disagreements = 0;
      auto compare = [&](const std::string& s) {
        if (library_verdict(e.encoding, s) != our_verdict(check, s) && ++disagreements <= 5) {
          std::string hex;
          for (unsigned char c : s) hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15];
          ADD_FAILURE() << "verdicts differ on " << hex;
        }
      };
      compare("");
      for (int a = 0; a < 256; ++a) {
        compare(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) compare({static_cast<char>(a), static_cast<char>(b)});
      }
      // (ASCII before, ASCII after) the four edge bytes.
      const std::pair<std::size_t, std::size_t> placements[] = {
          {0, 0}, {7, 0}, {13, 0}, {15, 0}, {28, 0}, {29, 0}, {31, 0},
          {13, 16}, {14, 15}, {20, 13}, {29, 14}, {61, 0}, {63, 0}, {62, 64}};
      for (auto [before, after] : placements) {
        const std::string prefix(before, 'a'), suffix(after, 'a');
        for (unsigned char a : kEdges)
          for (unsigned char b : kEdges)
            for (unsigned char c : kEdges)
              for (unsigned char d : kEdges)
                compare(prefix + std::string{static_cast<char>(a), static_cast<char>(b),
                                             static_cast<char>(c), static_cast<char>(d)} + suffix);
      }
      std::mt19937 random(20261220);
      for (int i = 0; i < 20000; ++i) {
        std::string s(random() % 80, 'x');
        for (auto& ch : s) {
          unsigned r = random();
          ch = static_cast<char>(r % 3 == 0 ? kEdges[(r >> 8) % sizeof kEdges] : (r >> 8) % 0x80);
        }
        compare(s);
      }
      // Long runs of one character, shifted by a byte and ended by an edge byte, across the
      // 64-byte blocks of the Shift_JIS check: whether a byte is a lead or a trail depends on
      // every byte of the run before it.
      for (const auto& c : e.characters) {
        for (const char* prefix : {"", "a"}) {
          std::string run = prefix;
          for (int n = 0; n < 70; ++n) {
            run += c;
            for (unsigned char edge : kEdges) compare(run + static_cast<char>(edge));
          }
        }
      }
      // Valid text with at most one fault in it: only there does a verdict turn on one byte.
      for (int i = 0; i < 20000; ++i) {
        std::string s;
        for (int n = static_cast<int>(random() % 60); n > 0; --n) {
          s += e.characters[random() % e.characters.size()];
        }
        unsigned fault = random() % 4;
        if (fault == 1 && !s.empty()) s[random() % s.size()] = static_cast<char>(kEdges[random() % sizeof kEdges]);
        if (fault == 2 && !s.empty()) s.resize(random() % s.size());
        compare(s);
      }
      EXPECT_EQ(disagreements, 0);
    }
  });
}

TEST(Validity, OtherEncodingsUseTheLibrarysCheck) {
  EXPECT_EQ(fast_validity_check(&OnigEncodingBIG5), nullptr);
  EXPECT_EQ(fast_validity_check(&OnigEncodingISO_8859_1), nullptr);
}

TEST(Validity, FastPathsOnlyForACheckedRelease) {
  EXPECT_TRUE(checked_release("6.9.8"));
  for (const char* other : {"6.9.9", "6.9.80", "6.9.", "7.0.0", "", "6.9.8 "}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(checked_release(other));
  }
  EXPECT_FALSE(checked_release(nullptr));
  // The bundled release is the checked one, so its fast paths are on.
  EXPECT_STREQ(onig_version(), "6.9.8");
#ifdef ZELVORA_AVX2
  EXPECT_EQ(fast_validity_check(&OnigEncodingUTF8), use_avx2 ? &valid_utf8_avx2 : &valid_utf8);
#else
  EXPECT_EQ(fast_validity_check(&OnigEncodingUTF8), &valid_utf8);
#endif
}

}  // namespace
}  // namespace zelvora_impl
