#include "lib/base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace orvella {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Whether another thread can take mu now.
bool FreeElsewhere(Mutex& mu) {
  bool got = false;
  std::thread([&] {
    if (mu.TryLock()) {
      got = true;
      mu.Unlock();
    }
  }).join();
  return got;
}

struct Flag {
  Mutex mu;
  CondVar cv;
  bool set GUARDED_BY(mu) = false;

  void Set() {
    {
      MutexLock lock(mu);
      set = true;
    }
    cv.NotifyAll();
  }
};

// Each wait gives the mutex up while it sleeps, so that the setter can take
// it, and holds it again when it returns; a deadline ends the wait with false.
TEST(CondVar, WaitsLettingGoOfTheMutexAndEndsAtTheDeadline) {
  Flag flag;
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    flag.Set();
  });
  {
    MutexLock lock(flag.mu);
    flag.cv.Wait(flag.mu, [&]() REQUIRES(flag.mu) { return flag.set; });
    EXPECT_TRUE(flag.set);
    EXPECT_TRUE(flag.cv.WaitFor(flag.mu, milliseconds(0), [&]() REQUIRES(flag.mu) {
      return flag.set;
    }));
  }
  setter.join();

  Flag unset;
  MutexLock lock(unset.mu);
  EXPECT_FALSE(unset.cv.WaitFor(unset.mu, milliseconds(5), [&]() REQUIRES(unset.mu) {
    return unset.set;
  }));
  EXPECT_FALSE(unset.cv.WaitUntil(unset.mu, steady_clock::now() + milliseconds(5),
                                  [&]() REQUIRES(unset.mu) { return unset.set; }));
  EXPECT_FALSE(unset.cv.WaitUntil(unset.mu, steady_clock::now() + milliseconds(5)));
}

// A predicate that throws leaves the mutex held, for the caller's scope to
// let go of.
TEST(CondVar, APredicateThatThrowsLeavesTheMutexHeld) {
  Flag flag;
  {
    MutexLock lock(flag.mu);
    EXPECT_THROW(
        flag.cv.Wait(flag.mu, []() -> bool { throw std::runtime_error("predicate"); }),
        std::runtime_error);
    EXPECT_FALSE(FreeElsewhere(flag.mu));
  }
  EXPECT_TRUE(FreeElsewhere(flag.mu));
}

// A scoped lock let go of early is not let go of again when it ends, and
// one taken again is.
TEST(MutexLock, UnlockAndLockInsideTheScopeReleaseOnce) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(FreeElsewhere(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeElsewhere(mu));
    lock.Lock();
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu));
  {
    MutexLock lock(mu);
    lock.Unlock();
  }
  EXPECT_TRUE(FreeElsewhere(mu));
}

}  // namespace
}  // namespace orvella
