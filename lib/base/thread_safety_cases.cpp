// Compiled by clang with -Werror=thread-safety (see CMakeLists.txt): without
// CASE it must compile, each CASE must be refused with the diagnostic its
// test expects, so that the marks of thread_annotations.h stay checked.
#include <mutex>

#include "lib/base/mutex.h"

namespace orvella {
namespace {

class Counter {
 public:
  void Add() {
    MutexLock lock(mu_);
    AddLocked();
    changed_.NotifyAll();
  }
  void WaitForOne() {
    MutexLock lock(mu_);
    changed_.Wait(mu_, [&]() REQUIRES(mu_) { return count_ > 0; });
    lock.Unlock();
    lock.Lock();
    --count_;
  }
  int Shared() {
    ReaderLock lock(shared_);
    return value_;
  }
  void SetShared(int v) {
    WriterLock lock(shared_);
    value_ = v;
  }
  // What a loop over several locks does: the caller took mu_ unseen.
  void AddAsserted() {
    mu_.AssertHeld();
    ++count_;
  }

#if CASE == 1  // written without its lock
  void Bad() { count_ = 1; }
#elif CASE == 2  // read after the scoped lock let go
  int Bad() {
    MutexLock lock(mu_);
    lock.Unlock();
    return count_;
  }
#elif CASE == 3  // written under a reader's lock
  void Bad() {
    ReaderLock lock(shared_);
    value_ = 1;
  }
#elif CASE == 4  // a helper that needs the lock, called without it
  void Bad() { AddLocked(); }
#elif CASE == 5  // a wait predicate that does not say it runs under the lock
  void Bad() {
    MutexLock lock(mu_);
    changed_.Wait(mu_, [&] { return count_ > 0; });
  }
#elif CASE == 6  // a lock taken and never given back
  void Bad() { mu_.Lock(); }
#elif CASE == 7  // a mark naming a mutex the analysis cannot see
  std::mutex plain_;
  int marked_ GUARDED_BY(plain_) = 0;
#endif

 private:
  void AddLocked() REQUIRES(mu_) { ++count_; }

  Mutex mu_;
  CondVar changed_;
  int count_ GUARDED_BY(mu_) = 0;
  SharedMutex shared_;
  int value_ GUARDED_BY(shared_) = 0;
};

}  // namespace

void UseCounter() {
  Counter c;
  c.Add();
  c.WaitForOne();
  c.SetShared(c.Shared());
}

}  // namespace orvella
