/*
 * Checks hex, Base64 and the big-endian helpers against known encodings, refused inputs and round
 * trips, including Base64 text appended behind earlier content.
 */
#include "lib/base/bytes.h"

#include <gtest/gtest.h>

namespace orvella {
namespace {

TEST(Hex, RoundTripAndRejects) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(HexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  // Empty text decodes to empty bytes, not to nullopt.
  EXPECT_EQ(HexDecode(""), Bytes());
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  EXPECT_FALSE(HexDecode("0g"));
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {std::string("\xfb\xff", 2), "+/8="},
               {"Many hands make light work.", "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded), c.plain) << c.encoded;
  }
  // Each fails a different check: wrong length, '=' too early in the quantum, data after '=', a
  // character outside the alphabet, and '=' in the first position.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zm9"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

// Every length around the encoder's six-byte steps, every byte value, and
// text appended behind what the buffer held.
TEST(Base64, EveryLengthComesBackWhole) {
  // Lengths up to 69 pass through the six-byte loop, the three-byte loop and both tail lengths.
  for (size_t n = 0; n < 70; ++n) {
    std::string plain;
    for (size_t i = 0; i < n; ++i) plain += static_cast<char>((i * 97 + n * 31) & 0xff);
    std::string out = "kept:";
    AppendBase64(out, plain);
    ASSERT_TRUE(out.starts_with("kept:")) << n;
    EXPECT_EQ(out.size(), 5 + (n + 2) / 3 * 4) << n;
    EXPECT_EQ(Base64Decode(out.substr(5)), plain) << n;
  }
}

TEST(BigEndian, FixedWidth) {
  Bytes b;
  PutUint16(b, 0x0102);
  PutUint32(b, 0x03040506);
  PutUint64(b, 0x0708090a0b0c0d0eULL);
  // The 2, 4 and 8 bytes follow each other in order, 14 bytes or 28 hex digits.
  EXPECT_EQ(HexEncode(b), "0102030405060708090a0b0c0d0e");
  EXPECT_EQ(GetUint16(b), 0x0102);
  EXPECT_EQ(GetUint32(BytesView(b).substr(2)), 0x03040506u);
  EXPECT_EQ(GetUint64(BytesView(b).substr(6)), 0x0708090a0b0c0d0eULL);
}

}  // namespace
}  // namespace orvella
