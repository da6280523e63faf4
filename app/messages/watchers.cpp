#include "app/messages/watchers.h"

#include <algorithm>

#include "lib/log/diag.h"

namespace orvella::messages {

void Watchers::Add(MessageQueue queue, std::function<void()> on_offer) {
  auto w = std::make_shared<const Watcher>(Watcher{std::move(queue), std::move(on_offer)});
  MutexLock lock(mu_);
  // Closed ones go here too: without messages to hand over, connections that
  // come and go would otherwise pile up.
  std::erase_if(list_, [](const std::shared_ptr<const Watcher>& old) {
    return old->queue.IsClosed();
  });
  list_.push_back(std::move(w));
}

size_t Watchers::Count() const {
  MutexLock lock(mu_);
  return list_.size();
}

void Watchers::CloseAll() {
  MutexLock lock(mu_);
  for (const auto& w : list_) w->queue.Close();
}

void Watchers::Offer(const MessagePtr& m) {
  std::vector<std::shared_ptr<const Watcher>> watchers;
  {
    MutexLock lock(mu_);
    watchers = list_;
  }
  std::vector<std::shared_ptr<const Watcher>> gone;
  for (const auto& w : watchers) {
    if (w->queue.TrySend(m)) {
      if (w->on_offer) w->on_offer();
      continue;
    }
    // Closed by its consumer, or full: one that has fallen this far behind
    // is closed, so that it ends instead of missing messages unseen.
    if (w->queue.Close()) {
      log::Println("Closing a message watcher that has fallen behind:", w->queue.Size(),
                   "messages are waiting");
      // Its consumer learns of the close as it learns of a message.
      if (w->on_offer) w->on_offer();
    }
    gone.push_back(w);
  }
  if (gone.empty()) return;
  MutexLock lock(mu_);
  std::erase_if(list_, [&](const std::shared_ptr<const Watcher>& w) {
    return std::find(gone.begin(), gone.end(), w) != gone.end();
  });
}

}  // namespace orvella::messages
