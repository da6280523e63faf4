/*
 * Take finds or opens the source's window under mu_, refuses once its count reaches limit_, and
 * counts otherwise; GiveBack only lowers a count and never opens a window. Each opening appends an
 * (opened, source) record to order_, which MakeRoom reads from the front to evict the
 * earliest-opened live window.
 */
#include "lib/net/source_rate.h"

#include <algorithm>
#include <vector>

namespace orvella::net {

bool SourceRate::Take(const std::string& source, Clock::time_point now) {
  if (limit_ <= 0) return true;
  MutexLock lock(mu_);
  auto it = windows_.find(source);
  if (it == windows_.end()) {
    if (windows_.size() >= max_sources_) MakeRoom();
    it = windows_.emplace(source, Window{now, 0}).first;
    order_.emplace_back(now, source);
  } else if (now - it->second.opened >= window_) {
    // Reopening leaves the old order_ record behind; its time no longer matches opened, so
    // MakeRoom skips it.
    it->second = Window{now, 0};
    order_.emplace_back(now, source);
  }
  if (it->second.count >= limit_) return false;
  ++it->second.count;
  // Stale records are dropped once they outnumber the live ones.
  if (order_.size() > 2 * max_sources_ + 16) {
    std::vector<std::pair<Clock::time_point, std::string>> live;
    for (const auto& [name, w] : windows_) live.emplace_back(w.opened, name);
    std::sort(live.begin(), live.end());
    order_.assign(live.begin(), live.end());
  }
  return true;
}

void SourceRate::GiveBack(const std::string& source) {
  if (limit_ <= 0) return;
  MutexLock lock(mu_);
  auto it = windows_.find(source);
  if (it != windows_.end() && it->second.count > 0) --it->second.count;
}

void SourceRate::MakeRoom() {
  while (!order_.empty()) {
    auto [opened, name] = std::move(order_.front());
    order_.pop_front();
    auto it = windows_.find(name);
    if (it != windows_.end() && it->second.opened == opened) {
      windows_.erase(it);
      return;
    }
  }
}

}  // namespace orvella::net
