/*
 * Bounds diagnostic lines per server with a token budget kept in a map under mu_. Write refills
 * the server's budget, then either spends a token or only counts the line as held, and prints
 * outside the lock. Flush later reports held counts once a token is back, and forgets full, idle
 * budgets.
 */
#include "app/messages/failure_lines.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "lib/log/diag.h"

namespace orvella::messages {

FailureLines::FailureLines(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = SystemClock();
}

void FailureLines::Write(const std::string& server, std::initializer_list<std::string> lines) {
  const auto now = options_.clock();
  uint64_t held = 0;
  {
    MutexLock lock(mu_);
    auto it = servers_.find(server);
    if (it == servers_.end()) {
      // Past the bound, new servers share one budget: a flood naming ever
      // new servers writes no more than one naming a single one.
      const std::string key = servers_.size() < options_.max_servers ? server : std::string();
      // Once the table is full, a new server is keyed by the empty string, so all such servers
      // share one budget.
      it = servers_.find(key);
      if (it == servers_.end()) {
        it = servers_.emplace(key, Budget{static_cast<double>(options_.burst), now, 0}).first;
      }
    }
    Budget& b = it->second;
    Refill(b, now);
    if (b.tokens < 1) {
      ++b.held;
      ++held_back_;
      return;
    }
    b.tokens -= 1;
    // The held count is taken and reset under the lock, so only one written line reports it.
    held = b.held;
    b.held = 0;
  }
  log::HoldLines together;
  size_t left = lines.size();
  for (const std::string& line : lines) {
    // Only the last line of a group carries the count. With two lines, the first has left 1 and
    // prints plain; the second has left 0.
    if (--left > 0 || held == 0) {
      log::Println(line);
    } else {
      log::Println(line, "(and", held, "more like it held back)");
    }
  }
}

void FailureLines::Refill(Budget& b, std::chrono::system_clock::time_point now) const {
  if (options_.every.count() > 0 && now > b.at) {
    // Each `every` earns one token. With a period of 15 s, 30 s elapsed gives 2, capped at burst.
    const double earned = std::chrono::duration<double>(now - b.at) / options_.every;
    b.tokens = std::min(static_cast<double>(options_.burst), b.tokens + earned);
  }
  b.at = std::max(b.at, now);
}

void FailureLines::Flush() {
  const auto now = options_.clock();
  std::vector<std::pair<std::string, uint64_t>> due;
  {
    MutexLock lock(mu_);
    for (auto it = servers_.begin(); it != servers_.end();) {
      Budget& b = it->second;
      Refill(b, now);
      if (b.held > 0 && b.tokens >= 1) {
        b.tokens -= 1;
        due.emplace_back(it->first, b.held);
        b.held = 0;
      }
      // Erasing a full, quiet budget frees a table slot for a new server.
      if (b.held == 0 && b.tokens >= static_cast<double>(options_.burst)) {
        it = servers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [server, held] : due) {
    log::Println("Held back", held, "more lines about failures of",
                 server.empty() ? std::string("other servers") : server);
  }
}

uint64_t FailureLines::HeldBack() const {
  MutexLock lock(mu_);
  return held_back_;
}

std::string FailingServer(const std::string& location) {
  // rfind picks the last "@", so "a@b@c" yields "c".
  const size_t at = location.rfind('@');
  return at == std::string::npos ? location : location.substr(at + 1);
}

}  // namespace orvella::messages
