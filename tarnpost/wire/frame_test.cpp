/*
 * Tests the length-prefixed frame format, end to end over in-memory and hand-written readers.
 * PrefixBytes builds frames and ReadBytes reads them back. The local Frame helper writes any magic
 * and length with no checks, so tests can build headers that ReadBytes must refuse. The tests
 * cover the errors for each kind of refused or cut-off stream, payloads spread over several read
 * steps, the rule that an announced length is not allocated before its bytes arrive, and how
 * FrameSize judges a frame from its first bytes.
 */
#include "tarnpost/wire/frame.h"

#include <gtest/gtest.h>

#include <algorithm>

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
  // The header is the two magic bytes then the length in four bytes, high byte first: "abc" gives
  // 0,0,0,3 and 9 bytes in all. An empty payload gives no frame at all.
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
  // A stream that ends cleanly between frames reports end of data, not an unexpected end.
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
      {"ends after the first read step", Frame("TP", kMaxFrameLength, Bytes(kFrameReadStep, 'x')),
       ErrorKind::kUnexpectedEnd, nullptr},
      {"wrong magic before length", Frame("XY", 0, "abc"), ErrorKind::kGeneric,
       "Message is not for Tarnpost..."},
      {"length zero with bytes after", Frame("TP", 0, "abc"), ErrorKind::kGeneric,
       "Cannot read a message with no content."},
      {"negative length", Frame("TP", 0xffffffff, "abc"), ErrorKind::kGeneric, nullptr},
      {"most negative length", Frame("TP", 0x80000000, "abc"), ErrorKind::kGeneric, nullptr},
      {"length above the maximum", Frame("TP", kMaxFrameLength + 1, "abc"), ErrorKind::kGeneric,
       nullptr},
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

// A stream that announces the largest frame and then sends a little: the
// payload buffer holds what came, not what was announced.
class Trickle : public orvella::Reader {
 public:
  Result<size_t> Read(std::span<char> buf) override {
    largest_ask = std::max(largest_ask, buf.size());
    // The first call hands over the whole header at once: the largest length, then nothing.
    if (sent_ == 0) {
      Bytes header = Frame("TP", kMaxFrameLength, "");
      std::copy(header.begin(), header.end(), buf.begin());
      sent_ = header.size();
      return header.size();
    }
    // 6 is the header size, so this stops after 100 payload bytes and then reports end of stream.
    if (sent_ >= 6 + 100) return size_t{0};
    buf[0] = 'x';
    ++sent_;
    return size_t{1};
  }
  size_t largest_ask = 0;

 private:
  size_t sent_ = 0;
};

TEST(Frame, AnnouncedLengthIsNotAllocatedAhead) {
  Trickle r;
  auto got = ReadBytes(r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsUnexpectedEnd());
  // The reader has to grow its buffer by at most kFrameReadStep per read, not to the announced
  // length.
  EXPECT_LE(r.largest_ask, kFrameReadStep);
}

TEST(Frame, FrameSizeFromItsFirstBytes) {
  EXPECT_EQ(FrameSize(""), 0u);
  // 0 means that too few bytes have come to judge the frame. 7 of the 9 bytes of "abc" are already
  // enough to report 9.
  EXPECT_EQ(FrameSize("TP\0"), 0u);
  EXPECT_EQ(FrameSize(PrefixBytes("abc")), 9u);
  EXPECT_EQ(FrameSize(PrefixBytes("abc").substr(0, 7)), 9u);
  // Headers that reading refuses are ready at once.
  EXPECT_EQ(FrameSize("XY"), kFrameHeaderSize);
  EXPECT_EQ(FrameSize(Frame("TP", 0, "")), kFrameHeaderSize);
  EXPECT_EQ(FrameSize(Frame("TP", 0x80000000, "")), kFrameHeaderSize);
  EXPECT_EQ(FrameSize(Frame("TP", kMaxFrameLength + 1, "")), kFrameHeaderSize);
}

TEST(Frame, PayloadOverSeveralStepsIsReadWhole) {
  Bytes payload(2 * kFrameReadStep + 12345, 'y');
  // The marked byte is the first byte of the second step, so a step boundary that is one off
  // changes the payload.
  payload[kFrameReadStep] = 'z';
  Bytes framed = PrefixBytes(payload);
  MemoryReader r(framed);
  EXPECT_EQ(ReadBytes(r), payload);
}

}  // namespace
}  // namespace tarnpost::wire
