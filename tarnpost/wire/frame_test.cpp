#include "tarnpost/wire/frame.h"

#include <gtest/gtest.h>

namespace tarnpost::wire {
namespace {

using orvella::ErrorKind;
using orvella::MemoryReader;

Bytes Frame(BytesView magic, uint32_t length, BytesView rest) {
  Bytes out(magic);
  orvella::PutUint32(out, length);
  out.append(rest);
  return out;
}

TEST(Frame, PrefixBytesLayout) {
  EXPECT_EQ(PrefixBytes("abc"), Bytes("TP\0\0\0\3abc", 9));
  EXPECT_EQ(PrefixBytes(""), "");
}

TEST(Frame, BackToBackFramesReadInTurn) {
  Bytes stream = PrefixBytes("first") + PrefixBytes("second payload");
  MemoryReader r(stream);
  EXPECT_EQ(ReadBytes(r), "first");
  EXPECT_EQ(ReadBytes(r), "second payload");
  auto end = ReadBytes(r);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().IsEndOfData());
}

TEST(Frame, RefusedFrames) {
  struct Case {
    const char* name;
    Bytes stream;
    ErrorKind kind;
    const char* text;  // checked when not null
  } cases[] = {
      {"empty stream", "", ErrorKind::kEndOfData, nullptr},
      {"ends inside header", "TP\0", ErrorKind::kUnexpectedEnd, nullptr},
      {"ends before payload", Frame("TP", 4, ""), ErrorKind::kEndOfData, nullptr},
      {"ends inside payload", Frame("TP", 4, "ab"), ErrorKind::kUnexpectedEnd, nullptr},
      {"wrong magic before length", Frame("XY", 0, "abc"), ErrorKind::kGeneric,
       "Message is not for Tarnpost..."},
      {"length zero with bytes after", Frame("TP", 0, "abc"), ErrorKind::kGeneric,
       "Cannot read a message with no content."},
      {"negative length", Frame("TP", 0xffffffff, "abc"), ErrorKind::kGeneric, nullptr},
      {"most negative length", Frame("TP", 0x80000000, "abc"), ErrorKind::kGeneric, nullptr},
      {"length above the maximum", Frame("TP", kMaxFrameLength + 1, "abc"),
       ErrorKind::kGeneric, nullptr},
  };
  for (const auto& c : cases) {
    MemoryReader r(c.stream);
    auto got = ReadBytes(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().text;
    if (c.text) {
      EXPECT_EQ(got.error().text, c.text) << c.name;
    }
  }
}

TEST(Frame, LargePayloadIsReadWhole) {
  Bytes payload(1 << 20, 'x');
  Bytes framed = PrefixBytes(payload);
  MemoryReader r(framed);
  auto got = ReadBytes(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), payload.size());
}

}  // namespace
}  // namespace tarnpost::wire
