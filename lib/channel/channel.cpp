#include "lib/channel/channel.h"

#include <algorithm>
#include <cstdint>
#include <thread>

namespace orvella::channel {
namespace detail {
namespace {

// Cheap per-thread randomness for picking among ready cases.
size_t RandomBelow(size_t n) {
  thread_local uint64_t x =
      reinterpret_cast<uintptr_t>(&x) ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      0x9e3779b97f4a7c15ull;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return static_cast<size_t>(x % n);
}

// The distinct locks of a wait, in address order, so that two tasks waiting
// on the same channels always lock them in the same order.
class LockSet {
 public:
  explicit LockSet(std::span<Case* const> cases) {
    for (Case* c : cases) {
      if (Mutex* m = c->Mutex()) Add(m);
    }
    std::sort(begin(), end());
    size_ = std::unique(begin(), end()) - begin();
  }
  bool empty() const { return size_ == 0; }
  // A set known only at run time is beyond the analysis; the cases assert
  // their channel's lock where they need it.
  void Lock() NO_THREAD_SAFETY_ANALYSIS {
    for (auto it = begin(); it != end(); ++it) (*it)->Lock();
  }
  void Unlock() NO_THREAD_SAFETY_ANALYSIS {
    for (auto it = end(); it != begin();) (*--it)->Unlock();
  }

 private:
  void Add(Mutex* m) {
    if (size_ < kInline) {
      inline_[size_++] = m;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + kInline);
    heap_.push_back(m);
    ++size_;
  }
  Mutex** begin() { return heap_.empty() ? inline_ : heap_.data(); }
  Mutex** end() { return begin() + size_; }

  static constexpr size_t kInline = 4;
  Mutex* inline_[kInline] = {};
  std::vector<Mutex*> heap_;
  size_t size_ = 0;
};

}  // namespace

void Parker::Wake(bool success) {
  MutexLock lock(mu);
  ok = success;
  woken = true;
  cv.NotifyOne();
}

int Run(std::span<Case* const> cases, Mode mode, std::chrono::steady_clock::time_point deadline) {
  LockSet locks(cases);
  if (locks.empty()) {
    // Nothing can ever complete; only a deadline is worth waiting for.
    if (mode == Mode::kDeadline) std::this_thread::sleep_until(deadline);
    return -1;
  }

  locks.Lock();
  const size_t n = cases.size();
  const size_t start = n > 1 ? RandomBelow(n) : 0;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    if (cases[i]->Mutex() && cases[i]->Attempt()) {
      locks.Unlock();
      return static_cast<int>(i);
    }
  }
  if (mode == Mode::kPoll ||
      (mode == Mode::kDeadline && std::chrono::steady_clock::now() >= deadline)) {
    locks.Unlock();
    return -1;
  }

  Parker parker;
  for (size_t i = 0; i < n; ++i) {
    if (cases[i]->Mutex()) cases[i]->Park(&parker, static_cast<int>(i));
  }
  locks.Unlock();

  {
    MutexLock lock(parker.mu);
    auto woken = [&]() REQUIRES(parker.mu) { return parker.woken; };
    if (mode == Mode::kBlock) {
      parker.cv.Wait(parker.mu, woken);
    } else {
      parker.cv.WaitUntil(parker.mu, deadline, woken);
    }
  }

  // With every lock held nobody can claim the parker any more; a claim made
  // before has finished its hand-over, since it happens under one of them.
  locks.Lock();
  int fired = parker.claimed.load(std::memory_order_acquire);
  if (fired == Parker::kUnclaimed) parker.claimed.store(Parker::kGaveUp);
  for (size_t i = 0; i < n; ++i) {
    if (cases[i]->Mutex()) cases[i]->Unpark();
  }
  locks.Unlock();

  if (fired < 0) return -1;
  cases[fired]->ok = parker.ok;
  return fired;
}

}  // namespace detail

int Select::Run(detail::Mode mode, Clock::time_point deadline) {
  std::vector<detail::Case*> cases;
  cases.reserve(cases_.size());
  for (auto& c : cases_) cases.push_back(c.get());
  int fired = detail::Run(cases, mode, deadline);
  if (fired >= 0) cases[fired]->Finish();
  return fired;
}

}  // namespace orvella::channel
