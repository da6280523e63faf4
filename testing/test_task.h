// A thread for tests whose end is awaited with a deadline, so that a fault
// fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "testing/eventually.h"

namespace orvella::channel::testing {

inline constexpr std::chrono::seconds kHang{10};

class Task {
 public:
  // Whatever fn uses must be owned by it (channel handles, shared_ptrs): a
  // task that overruns is left behind, detached.
  explicit Task(std::function<void()> fn) {
    std::packaged_task<void()> job(std::move(fn));
    done_ = job.get_future();
    thread_ = std::thread(std::move(job));
  }
  Task(Task&&) = default;
  ~Task() {
    if (!thread_.joinable()) return;
    // Once one task has overrun, the rest are not given the full time again.
    if (DoneWithin(overran_ ? std::chrono::milliseconds(100) : kHang)) {
      thread_.join();
    } else {
      ADD_FAILURE() << "a task did not finish";
      overran_ = true;
      thread_.detach();
    }
  }

  bool DoneWithin(std::chrono::milliseconds d) {
    return done_.wait_for(d) == std::future_status::ready;
  }

 private:
  static inline std::atomic<bool> overran_{false};
  std::future<void> done_;
  std::thread thread_;
};

// Retries `probe` until it holds or the hang deadline passes.
inline bool Eventually(const std::function<bool()>& probe) {
  return orvella::e2e::Eventually(probe, kHang);
}

}  // namespace orvella::channel::testing
