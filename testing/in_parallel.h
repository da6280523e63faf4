// Many senders at once, as a flood comes.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace orvella::testing {

// Runs fn(i) for i in [0, n) on a few threads.
template <typename F>
void InParallel(int n, F fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < n; i = next++) fn(i);
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace orvella::testing
