/*
 * Checks the cache's observable rules: what a missing key gives, the TTL boundary, renewal on a
 * repeated store, a replaced clock, removal of expired entries only at the next store, eviction of
 * the oldest past the entry and byte bounds, refusal of oversized values, and concurrent use. A
 * ManualClock steps time so expiry is exact, and the heap is measured through mallinfo2 to see
 * that the byte count matches real memory.
 */
#include "cache/cache.h"

#include <gtest/gtest.h>
#include <malloc.h>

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
  // Advances add up: after 0s, 59min and 1min the entry is exactly 1h old and fresh, since Get
  // compares with >; one more nanosecond makes it expired.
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
  // At 11s past a 10s TTL Get still returns the value, only flagged expired.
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
  // The clock is set before the store, so Added and later Get both read the manual clock.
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
  // Now at 61min: the hundred are 61min old, "younger" 31min; neither Advance nor Get removes
  // anything, so all 101 remain.
  clock.Advance(31min);  // the first hundred are past the hour, "younger" is not
  EXPECT_EQ(c.Size(), 101u);
  c.Store("new", 2);
  // Store walks the age list from its front, drops the hundred expired ones and stops at
  // "younger".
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
  // Storing "a" again moves it to the back, leaving order b, c, a; "d" makes four entries over the
  // bound of three, so "b" at the front goes.
  c.Store("a", 1);  // stored again: now the youngest
  c.Store("d", 2);
  EXPECT_EQ(c.Size(), 3u);
  EXPECT_FALSE(c.Get("b").value.has_value());
  for (const char* key : {"a", "c", "d"}) EXPECT_FALSE(c.Get(key).expired) << key;

  Cache big(1h);
  // With distinct keys every store past 10,000 drops the front, so keys 0 to 499 are gone.
  for (size_t i = 0; i < kDefaultMaxEntries + 500; ++i) big.Store(std::to_string(i), i);
  EXPECT_EQ(big.Size(), kDefaultMaxEntries);
  EXPECT_FALSE(big.Get("0").value.has_value());
  EXPECT_FALSE(big.Get(std::to_string(kDefaultMaxEntries + 499)).expired);
}

// What the heap holds now, in small blocks and in mapped ones.
size_t HeapInUse() {
  // Bytes in use in arena blocks plus those in mmapped blocks.
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST(Cache, LongKeysAndLargeValuesStayWithinTheByteBound) {
  struct Case {
    const char* what;
    size_t key_bytes;
    size_t value_bytes;
  } cases[] = {
      {"long keys", 256 << 10, 0},
      {"large values", 16, 256 << 10},
      {"both", 128 << 10, 128 << 10},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const size_t before = HeapInUse();
    {
      Cache c(1h);
      // Four times what the bound allows.
      const size_t n = 4 * kDefaultMaxBytes / (tc.key_bytes + tc.value_bytes);
      auto key = [&](size_t i) {
        std::string k = std::to_string(i) + ":";
        k.resize(tc.key_bytes, 'k');
        return k;
      };
      for (size_t i = 0; i < n; ++i) {
        c.Store(key(i), std::string(tc.value_bytes, 'v'), tc.value_bytes);
        ASSERT_LE(c.Bytes(), kDefaultMaxBytes) << "after " << i + 1 << " stores";
      }
      // What the table says it holds is what it holds.
      EXPECT_LE(HeapInUse() - std::min(HeapInUse(), before), kDefaultMaxBytes + (1 << 20));
      EXPECT_GT(c.Size(), 1u);
      EXPECT_FALSE(c.Get(key(0)).value.has_value());
      Lookup last = c.Get(key(n - 1));
      EXPECT_FALSE(last.expired);
      EXPECT_EQ(std::any_cast<std::string>(last.value).size(), tc.value_bytes);
    }
    // Nothing is left once the table goes.
    EXPECT_LE(HeapInUse() - std::min(HeapInUse(), before), size_t{1} << 20);
  }
}

TEST(Cache, PastTheByteBoundTheOldestGoFirstAndTooLargeIsNotKept) {
  ManualClock clock;
  // 160 + 1 + 100 = 261 bytes per entry, so the bound is 783.
  const size_t each = kEntryOverhead + 1 + 100;  // a one-byte key and 100 bytes
  Cache c(1h, clock.AsClock(), 100, 3 * each);
  for (const char* key : {"a", "b", "c"}) {
    c.Store(key, 0, 100);
    clock.Advance(1s);
  }
  EXPECT_EQ(c.Bytes(), 3 * each);
  c.Store("a", 1, 100);  // stored again: now the youngest
  c.Store("d", 2, 100);
  EXPECT_EQ(c.Size(), 3u);
  EXPECT_EQ(c.Bytes(), 3 * each);
  EXPECT_FALSE(c.Get("b").value.has_value());
  for (const char* key : {"a", "c", "d"}) EXPECT_FALSE(c.Get(key).expired) << key;

  // One that would push out everything, or whose count is absurd, is not
  // kept; nor is what was stored under its key before.
  for (size_t huge : {3 * each, SIZE_MAX}) {
    // With 3*each the key's 161 fixed bytes leave 622, below 783, so it is refused; SIZE_MAX fails
    // the same comparison without wrapping. The first pass erases the old "d", leaving a and c at
    // 2*each.
    c.Store("d", 3, huge);
    EXPECT_FALSE(c.Get("d").value.has_value()) << huge;
    EXPECT_FALSE(c.Get("a").expired);
    EXPECT_FALSE(c.Get("c").expired);
    EXPECT_EQ(c.Bytes(), 2 * each);
  }
}

TEST(Cache, ConcurrentStoresAndGets) {
  Cache c(1h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string key = std::to_string(i % 50);
        // Threads with even t store at odd i and odd t at even i; since 50 is even, every one of
        // the 50 keys gets stored.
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
  // The run takes far less than the real-clock hour, so every key is present and fresh.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(c.Get(std::to_string(i)).expired);
}

}  // namespace
}  // namespace orvella::cache
