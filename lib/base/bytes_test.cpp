#include "lib/base/bytes.h"

#include <gtest/gtest.h>

namespace orvella {
namespace {

TEST(Hex, RoundTripAndRejects) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(HexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(HexDecode(""), Bytes());
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  EXPECT_FALSE(HexDecode("0g"));
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {std::string("\xfb\xff", 2), "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded), c.plain) << c.encoded;
  }
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zm9"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(BigEndian, FixedWidth) {
  Bytes b;
  PutUint16(b, 0x0102);
  PutUint32(b, 0x03040506);
  PutUint64(b, 0x0708090a0b0c0d0eULL);
  EXPECT_EQ(HexEncode(b), "0102030405060708090a0b0c0d0e");
  EXPECT_EQ(GetUint16(b), 0x0102);
  EXPECT_EQ(GetUint32(BytesView(b).substr(2)), 0x03040506u);
  EXPECT_EQ(GetUint64(BytesView(b).substr(6)), 0x0708090a0b0c0d0eULL);
}

}  // namespace
}  // namespace orvella
