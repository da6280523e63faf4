#include "lib/net/source_rate.h"

#include <gtest/gtest.h>

namespace orvella::net {
namespace {

using namespace std::chrono_literals;

TEST(SourceRate, EachSourceHasItsOwnWindow) {
  SourceRate rate(2, 1h);
  const auto t0 = SourceRate::Clock::now();
  EXPECT_TRUE(rate.Take("4/127.0.0.1", t0));
  EXPECT_TRUE(rate.Take("4/127.0.0.1", t0 + 1s));
  EXPECT_FALSE(rate.Take("4/127.0.0.1", t0 + 2s));
  // Another source is not held up by the first.
  EXPECT_TRUE(rate.Take("4/127.0.0.2", t0 + 2s));
  // One given back may be taken again.
  rate.GiveBack("4/127.0.0.1");
  EXPECT_TRUE(rate.Take("4/127.0.0.1", t0 + 3s));
  EXPECT_FALSE(rate.Take("4/127.0.0.1", t0 + 3s));
  // A new window opens an hour after the first one did.
  EXPECT_FALSE(rate.Take("4/127.0.0.1", t0 + 59min));
  EXPECT_TRUE(rate.Take("4/127.0.0.1", t0 + 1h));
}

TEST(SourceRate, ForgetsTheOldestSourceWhenFull) {
  SourceRate rate(1, 1h, 2);
  const auto t0 = SourceRate::Clock::now();
  EXPECT_TRUE(rate.Take("a", t0));
  EXPECT_TRUE(rate.Take("b", t0 + 1s));
  EXPECT_FALSE(rate.Take("a", t0 + 2s));
  EXPECT_TRUE(rate.Take("c", t0 + 3s));  // "a" is forgotten
  EXPECT_TRUE(rate.Take("a", t0 + 4s));  // "b" is forgotten
  EXPECT_FALSE(rate.Take("c", t0 + 5s));
  for (int i = 0; i < 1000; ++i) (void)rate.Take(std::to_string(i), t0 + 6s);
  EXPECT_FALSE(rate.Take("999", t0 + 7s));
}

TEST(SourceRate, NoLimitTakesEverything) {
  SourceRate rate(0, 1h);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(rate.Take("a"));
}

}  // namespace
}  // namespace orvella::net
