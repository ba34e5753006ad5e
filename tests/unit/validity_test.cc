#include "validity.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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
};
const Encoding kEncodings[] = {
    {"UTF-8", &OnigEncodingUTF8}, {"Shift_JIS", &OnigEncodingSJIS}, {"EUC-JP", &OnigEncodingEUC_JP}};

// Bytes at every boundary of the three encodings' byte ranges.
const unsigned char kEdges[] = {0x00, 0x20, 0x3F, 0x40, 0x41, 0x5C, 0x7E, 0x7F, 0x80, 0x81, 0x8E,
                                0x8F, 0x9F, 0xA0, 0xA1, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE3,
                                0xEF, 0xF0, 0xF4, 0xF5, 0xF7, 0xF8, 0xFC, 0xFD, 0xFE, 0xFF};

// Our checks replace the library's only if they agree with it on every string; this compares
// them on every string of up to two bytes, every four-byte string of edge bytes (placed to straddle
// the eight-byte ASCII skip and the sixteen-byte blocks), and random longer text.
TEST(Validity, AgreesWithOniguruma) {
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
    for (std::size_t shift : {0, 7, 13, 15}) {
      const std::string prefix(shift, 'a');
      for (unsigned char a : kEdges)
        for (unsigned char b : kEdges)
          for (unsigned char c : kEdges)
            for (unsigned char d : kEdges)
              compare(prefix + std::string{static_cast<char>(a), static_cast<char>(b),
                                           static_cast<char>(c), static_cast<char>(d)});
    }
    std::mt19937 random(20261220);
    for (int i = 0; i < 20000; ++i) {
      std::string s(random() % 40, 'x');
      for (auto& ch : s) {
        unsigned r = random();
        ch = static_cast<char>(r % 3 == 0 ? kEdges[(r >> 8) % sizeof kEdges] : (r >> 8) % 0x80);
      }
      compare(s);
    }
    EXPECT_EQ(disagreements, 0);
  }
}

TEST(Validity, OtherEncodingsUseTheLibrarysCheck) {
  EXPECT_EQ(fast_validity_check(&OnigEncodingBIG5), nullptr);
  EXPECT_EQ(fast_validity_check(&OnigEncodingISO_8859_1), nullptr);
}

}  // namespace
}  // namespace zelvora_impl
