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
