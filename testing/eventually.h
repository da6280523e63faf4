// For tests: waiting for a condition with a deadline instead of a sleep.
#pragma once

#include <chrono>
#include <thread>

namespace orvella::e2e {

// Asks done() every 10 ms until it holds or the deadline passes; its last
// answer.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace orvella::e2e
