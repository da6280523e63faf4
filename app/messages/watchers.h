// Where fetched and sent messages are handed: the watchers (a WebSocket
// connection registers one), each a queue with room of its own. A hand-over
// never waits for one: it offers each message and goes on. A watcher whose
// queue is full has stopped keeping up; it is closed (its consumer then
// ends) and retired, as is one whose consumer has closed it, so no fetch or
// echo ever waits for a consumer that is slow or gone.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "app/messages/cache.h"
#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"
#include "lib/channel/channel.h"

namespace orvella::messages {

// Where fetched and sent messages are handed; its consumer closes it when it
// stops taking them.
using MessageQueue = channel::Channel<MessagePtr>;

class Watchers {
 public:
  // on_offer, when set, is called after each message the queue has taken,
  // so that a consumer that does not wait on the queue learns of it. It
  // must be quick and must not call back into the fetcher.
  void Add(MessageQueue queue, std::function<void()> on_offer = nullptr);
  // Offers m to every open watcher in registration order, without waiting.
  // A watcher whose queue is full is closed, with a line; closed watchers
  // are retired.
  void Offer(const MessagePtr& m);
  // Open watchers (closed ones are counted until a hand-over retires them).
  size_t Count() const;
  // Closes every queue: their consumers end, and nothing waits on them.
  void CloseAll();

 private:
  struct Watcher {
    MessageQueue queue;
    std::function<void()> on_offer;
  };
  mutable Mutex mu_;
  // Shared, so that a hand-over copies the list without copying the calls.
  std::vector<std::shared_ptr<const Watcher>> list_ GUARDED_BY(mu_);
};

}  // namespace orvella::messages
