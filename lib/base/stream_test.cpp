/*
 * Checks that ReadExactly tells an empty stream from one cut short, that one-byte reads still fill
 * the buffer and leave the rest for ReadAll, and that a zero-byte request succeeds on an empty
 * stream.
 */
#include "lib/base/stream.h"

#include <gtest/gtest.h>

namespace orvella {
namespace {

// Hands out at most one byte per read, as a slow socket might.
class TrickleReader : public Reader {
 public:
  explicit TrickleReader(BytesView data) : inner_(data) {}
  // buf.first(1) needs a nonempty buf, which holds here because ReadFull asks only while bytes are
  // still missing.
  Result<size_t> Read(std::span<char> buf) override { return inner_.Read(buf.first(1)); }

 private:
  MemoryReader inner_;
};

TEST(ReadFull, EndConditionsAreToldApart) {
  MemoryReader empty("");
  auto r = ReadExactly(empty, 4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsEndOfData());

  MemoryReader partial("ab");
  r = ReadExactly(partial, 4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsUnexpectedEnd());

  TrickleReader slow("abcdef");
  r = ReadExactly(slow, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "abcd");
  EXPECT_EQ(*ReadAll(slow), "ef");
}

TEST(ReadFull, ZeroLengthReadNeedsNoData) {
  MemoryReader empty("");
  EXPECT_TRUE(ReadExactly(empty, 0));
}

}  // namespace
}  // namespace orvella
