// The background fetcher: polls the user's account server for alerts and
// fetches each alerted message (every 10 s), and asks the servers of every
// subscribed address for their new public messages (every 300 s). Every
// message it gets is cached, handed to every watcher and, when private,
// tested against the plugins' notification rules.
//
// One process-wide fetcher, majorFetcher(), lives for the whole process; it
// has no credentials until the message manager hands it those of a request.
//
// Watchers are queues with room of their own, and a hand-over never waits
// for one: a fetch or echo offers each message and goes on. A watcher whose
// queue is full has stopped keeping up; it is closed (its consumer then
// ends) and retired, as is one whose consumer has closed it, so no fetch or
// echo ever waits for a consumer that is slow or gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/messages/cache.h"
#include "app/messages/retrieval.h"
#include "app/notifications/notifications.h"
#include "app/packaging/packager.h"
#include "dap/client.h"
#include "db/db.h"
#include "lib/base/clock.h"
#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"
#include "lib/channel/channel.h"
#include "lib/channel/ticker.h"
#include "lib/sql/sql.h"
#include "lib/task/task_group.h"

namespace orvella::messages {

// Where fetched and sent messages are handed; its consumer closes it when it
// stops taking them.
using MessageQueue = channel::Channel<MessagePtr>;

// Room in a watcher's queue. A followed address's public history comes as one
// list and is handed over at once, so two of the largest lists fit while the
// consumer catches up: a hostile server's list must not close the queue and
// hide the next address's mail. The entries share the cached messages, so a
// full queue holds only about 320 KiB of pointers.
inline constexpr size_t kWatcherQueueCapacity = 2 * dap::ListLimits{}.max_entries;

// Fetch tasks (the timers' passes, forced fetches, the echoes of sent
// messages) running at once; a pass takes seconds and an echo milliseconds,
// so more than this means the tasks pile up faster than they end.
inline constexpr size_t kMaxFetchTasks = 64;

// What a fetch works with: the current request's DAP client, router, client
// tables, statement executor and plugin manager (none: no notifications).
struct Credentials {
  std::shared_ptr<const dap::Client> Client;
  RouterPtr Router;
  db::TableMap Tables;
  std::shared_ptr<sql::Executor> Store;
  std::shared_ptr<const packaging::Packager> Packager;
};

class Fetcher {
 public:
  struct Options {
    std::chrono::nanoseconds public_period = std::chrono::seconds(300);
    std::chrono::nanoseconds private_period = std::chrono::seconds(10);
    // Where fetched messages are cached.
    MessageStore* store = nullptr;  // null: majorStore()
    // Shows a notification; unset: its Display() through the desktop notifier.
    std::function<Status(const notifications::activeNotification&)> show;
    // What each download may cost (tests shorten the deadline). A private
    // pass also stops starting downloads once it has run this deadline.
    DownloadLimits limits{};
    // An alerted message that could not be fetched is tried again after a
    // pause that starts at retry_first and doubles up to retry_most, until
    // retry_for has passed since its first failure: an author's server may
    // be down for hours and the user still wants the message.
    std::chrono::nanoseconds retry_first = std::chrono::seconds(10);
    std::chrono::nanoseconds retry_most = std::chrono::minutes(30);
    std::chrono::nanoseconds retry_for = std::chrono::hours(24);
  };

  // Starts the timers and the fetch loop (which ignores ticks until
  // credentials are loaded).
  explicit Fetcher(Options options);
  Fetcher() : Fetcher(Options{}) {}
  // Stops the loop and the timers and waits for the fetches still running.
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Keeps the credentials for every later fetch and starts the fetch loop
  // when it is not running.
  void LoadCredentials(Credentials credentials);
  void LoadCredentials(std::shared_ptr<const dap::Client> client, RouterPtr router,
                       db::TableMap tables, std::shared_ptr<sql::Executor> store,
                       std::shared_ptr<const packaging::Packager> packager) {
    LoadCredentials(Credentials{std::move(client), std::move(router), std::move(tables),
                                std::move(store), std::move(packager)});
  }
  // True when no client is loaded.
  bool NeedsCredentials() const;
  // Public, then private messages since `since`, in the calling task. Does
  // nothing without credentials.
  void ForceFetch(uint64_t since);
  // Ends the fetch loop and waits until it has; returns at once when none runs.
  void Stop();
  // Empties the store, stops the loop and drops the client.
  void Invalidate();

  // Offers m to every open watcher in registration order, without waiting.
  // A watcher whose queue is full is closed, with a line; closed watchers
  // are retired.
  void sendToWatchers(const MessagePtr& m);
  // on_offer, when set, is called after each message the queue has taken,
  // so that a consumer that does not wait on the queue learns of it. It
  // must be quick and must not call back into the fetcher.
  void addWatcher(MessageQueue queue, std::function<void()> on_offer = nullptr);
  // Open watchers (closed ones are counted until a hand-over retires them).
  size_t WatcherCount() const;

  // A private fetch lists the alerts since `since` (or since LastPrivate,
  // when that is older) and queues those not yet cached; then it fetches
  // queued alerts (its own and those that failed before, once their pause
  // has passed) a few at a time, no more than two from the same server at
  // once, and returns when the ones it started are done. Each message is
  // handed over as it arrives.
  //
  // LastPrivate moves only over what a pass listed whole: a pass that
  // succeeds moves it to its own start when it asked from LastPrivate or
  // before, and a failed or unfinished pass moves nothing, so the next pass
  // asks again for whatever it was to list. A listing that stopped at its
  // deadline does not count (a stalled server may list it all next time);
  // one cut at its entry or byte bound does, since asking again would cut
  // it the same way (the server lists the newest first). Alerts left out
  // for want of room in the queue keep it where it is too.
  void fetchPrivate(uint64_t since);
  // Each subscribed address is asked from its own since point, or from
  // `since` when that is older; the point moves as LastPrivate does, for
  // that address alone.
  void fetchPublic(uint64_t since);
  // Downloads and translates one alerted message with the given credentials;
  // it takes the requested name.
  Result<MessagePtr> fetchSpecificMessage(const Credentials& creds, const std::string& name,
                                          const std::string& author_fingerprint,
                                          const std::string& location,
                                          const MessageContext& context);
  Result<std::vector<MessagePtr>> fetchSpecificPublic(const Credentials& creds, uint64_t since,
                                                      const models::Address& address,
                                                      dap::ListingCut* cut = nullptr);

  // Where the next passes ask from, Unix seconds: the private since point,
  // and the oldest point of the addresses the last public pass found
  // subscribed (0 for one never read whole). PublicSince is one address's.
  uint64_t LastPublic() const;
  uint64_t LastPrivate() const;
  uint64_t PublicSince(const models::Address& address) const;
  // Alerted messages queued or being fetched.
  size_t AlertsWaiting() const;
  bool LoopRunning() const;

  // Runs fn as a task of its own (a fetch, the echo of a sent message),
  // counted so that the destructor waits for it. False, after a line, when
  // it cannot start (too many running, or no thread): that task does not run.
  bool Spawn(std::function<void()> fn);
  // Runs fn as a task of its own, or in the calling task when none can
  // start: for work that must not be lost and takes no time (an echo).
  void SpawnOrRun(std::function<void()> fn);

 private:
  void StartLoopLocked() REQUIRES(loop_mu_);
  void Loop();
  // Fetches carry the generation of their credentials; Invalidate starts a
  // new one, and a fetch of an older one keeps none of its results.
  bool Stale(uint64_t generation) const;
  // A copy of the credentials with their generation; none without a client.
  std::optional<std::pair<Credentials, uint64_t>> CurrentCredentials() const;
  void fetchPrivateWith(const Credentials& creds, uint64_t since, uint64_t generation);
  void fetchPublicWith(const Credentials& creds, uint64_t since, uint64_t generation);
  void Notify(const Credentials& creds, const models::JSONMessage& m);

  // An alerted message waiting to be fetched.
  struct PendingAlert {
    std::string name, sender, location;
    MessageContext context;
    Credentials creds;  // of the fetch that listed it
    uint64_t generation = 0;
    bool notify = false;
    int64_t alerted_at = 0;  // the alert's own time, which tells two alerts of one name apart
    uint64_t failed_in = 0;  // the pass that last failed it; 0: none
    std::chrono::steady_clock::time_point first_failure{};  // none yet: the epoch
    std::chrono::steady_clock::time_point not_before{};     // when it may be tried again
    std::chrono::nanoseconds pause{0};                      // the last pause
  };
  // Queues the listed alerts not yet cached or queued; false when some were
  // left out for want of room.
  bool QueueAlerts(const Credentials& creds, const dap::ResponseMessageList& stored, uint64_t since,
                   uint64_t generation);
  // The alert is done with: fetched, or given up.
  void ForgetAlertLocked(const std::string& key, uint64_t generation) REQUIRES(alerts_mu_);
  // Fetches queued alerts until none is left that this pass may take.
  void FetchQueuedAlerts();
  std::optional<PendingAlert> TakeAlert(uint64_t pass,
                                        std::chrono::steady_clock::time_point stop_taking,
                                        size_t& taken);
  void FetchAlert(PendingAlert alert, uint64_t pass);

  // Lock order: alerts_mu_ before mu_.
  mutable Mutex alerts_mu_;
  std::deque<PendingAlert> pending_ GUARDED_BY(alerts_mu_);
  // Sender "/" name of every alert queued or being fetched, with what it
  // costs to keep and the credentials' generation that queued it.
  struct Queued {
    size_t bytes = 0;
    uint64_t generation = 0;
  };
  std::map<std::string, Queued> queued_ GUARDED_BY(alerts_mu_);
  size_t queued_bytes_ GUARDED_BY(alerts_mu_) = 0;
  // Keys and times of alerts whose message its server says does not exist,
  // newest last: a listing that covers the same alert again does not fetch
  // it again, while a later alert of the same name is fetched.
  std::set<std::string> gone_ GUARDED_BY(alerts_mu_);
  std::deque<std::string> gone_order_ GUARDED_BY(alerts_mu_);
  size_t gone_bytes_ GUARDED_BY(alerts_mu_) = 0;
  std::map<std::string, int> busy_ GUARDED_BY(alerts_mu_);  // downloads per location
  int in_flight_ GUARDED_BY(alerts_mu_) = 0;
  uint64_t passes_ GUARDED_BY(alerts_mu_) = 0;

  Options options_;
  MessageStore& store_;

  mutable Mutex mu_;
  std::optional<Credentials> creds_ GUARDED_BY(mu_);  // none: no client
  uint64_t last_private_ GUARDED_BY(mu_) = 0;
  // The since point of each address the last public pass found subscribed.
  std::map<std::string, uint64_t> public_since_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  struct Watcher {
    MessageQueue queue;
    std::function<void()> on_offer;
  };
  // Shared, so that a hand-over copies the list without copying the calls.
  std::vector<std::shared_ptr<const Watcher>> watchers_ GUARDED_BY(mu_);

  // Starting and stopping the loop; held across a whole Stop so that a
  // stop request is only ever handed to a loop that runs.
  mutable Mutex loop_mu_;
  bool running_ GUARDED_BY(loop_mu_) = false;
  std::thread loop_ GUARDED_BY(loop_mu_);
  channel::Channel<channel::Channel<bool>> quit_{0};

  channel::Ticker public_ticker_;
  channel::Ticker private_ticker_;

  // The fetches and echoes under way; the destructor waits for them.
  task::TaskGroup tasks_{kMaxFetchTasks};
};

// The process-wide fetcher with the standard periods and majorStore(),
// created on the first call (start-up makes it before anything is served)
// and never destroyed.
Fetcher& majorFetcher();
// addWatcher of majorFetcher.
void AddFetchWatcher(MessageQueue queue);
// Empties the caches, stops majorFetcher's loop and drops its credentials
// (the identity was created or switched).
void InvalidateCaches();

}  // namespace orvella::messages
