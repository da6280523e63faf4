#include "cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orvella::cache {
namespace {

using namespace std::chrono_literals;

TEST(Cache, MissingKeyIsEmptyAndExpired) {
  Cache c(1h);
  Lookup got = c.Get("never");
  EXPECT_FALSE(got.value.has_value());
  EXPECT_TRUE(got.expired);
}

TEST(Cache, FreshUpToTheTTLInclusive) {
  ManualClock clock;
  Cache c(1h, clock.AsClock());
  c.Store("k", std::string("v"));

  struct Case {
    Duration advance;  // cumulative
    bool expired;
  };
  const Case cases[] = {{0s, false}, {59min, false}, {1min, false}, {1ns, true}, {5h, true}};
  for (const Case& tc : cases) {
    clock.Advance(tc.advance);
    Lookup got = c.Get("k");
    ASSERT_TRUE(got.value.has_value());
    EXPECT_EQ(std::any_cast<std::string>(got.value), "v");
    EXPECT_EQ(got.expired, tc.expired) << "after another " << tc.advance.count() << "ns";
  }
}

TEST(Cache, StoreAgainRenewsAndReplaces) {
  ManualClock clock;
  Cache c(10s, clock.AsClock());
  c.Store("k", 1);
  clock.Advance(11s);
  EXPECT_TRUE(c.Get("k").expired);
  c.Store("k", 2);
  Lookup got = c.Get("k");
  EXPECT_FALSE(got.expired);
  EXPECT_EQ(std::any_cast<int>(got.value), 2);
}

TEST(Cache, SetClockMovesExistingEntries) {
  ManualClock clock;
  auto c = NewCache(1h);
  c->SetClock(clock.AsClock());
  c->Store("k", 1);
  clock.Advance(2h);
  EXPECT_TRUE(c->Get("k").expired);
}

TEST(Cache, ExpiredEntriesLeaveAtTheNextStore) {
  ManualClock clock;
  Cache c(1h, clock.AsClock());
  for (int i = 0; i < 100; ++i) c.Store("old" + std::to_string(i), i);
  clock.Advance(30min);
  c.Store("younger", 1);
  clock.Advance(31min);  // the first hundred are past the hour, "younger" is not
  EXPECT_EQ(c.Size(), 101u);
  c.Store("new", 2);
  EXPECT_EQ(c.Size(), 2u);
  EXPECT_FALSE(c.Get("old0").value.has_value());
  EXPECT_FALSE(c.Get("younger").expired);
  EXPECT_FALSE(c.Get("new").expired);
}

TEST(Cache, HoldsAtMostItsBoundAndDropsTheOldestFirst) {
  ManualClock clock;
  Cache c(1h, clock.AsClock(), 3);
  for (const char* key : {"a", "b", "c"}) {
    c.Store(key, 0);
    clock.Advance(1s);
  }
  c.Store("a", 1);  // stored again: now the youngest
  c.Store("d", 2);
  EXPECT_EQ(c.Size(), 3u);
  EXPECT_FALSE(c.Get("b").value.has_value());
  for (const char* key : {"a", "c", "d"}) EXPECT_FALSE(c.Get(key).expired) << key;

  Cache big(1h);
  for (size_t i = 0; i < kDefaultMaxEntries + 500; ++i) big.Store(std::to_string(i), i);
  EXPECT_EQ(big.Size(), kDefaultMaxEntries);
  EXPECT_FALSE(big.Get("0").value.has_value());
  EXPECT_FALSE(big.Get(std::to_string(kDefaultMaxEntries + 499)).expired);
}

TEST(Cache, ConcurrentStoresAndGets) {
  Cache c(1h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string key = std::to_string(i % 50);
        if ((i + t) % 2) {
          c.Store(key, i);
        } else {
          Lookup got = c.Get(key);
          if (got.value.has_value()) (void)std::any_cast<int>(got.value);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(c.Get(std::to_string(i)).expired);
}

}  // namespace
}  // namespace orvella::cache
