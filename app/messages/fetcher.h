// The background fetcher: polls the user's account server for alerts and
// fetches each alerted message (every 10 s), and asks the servers of every
// subscribed address for their new public messages (every 300 s). Every
// message it gets is cached, handed to every watcher and, when private,
// tested against the plugins' notification rules.
//
// One process-wide fetcher, majorFetcher(), lives for the whole process; it
// has no credentials until the message manager hands it those of a request.
//
// Its parts, each one job under a lock of its own: the listing passes with
// the credentials and since points (listings.h), the download scheduling
// with the alert queue and the places per server, through which every
// download goes (downloads.h), the watchers' fan-out (watchers.h), and the
// outbox loop that sends the user's kept alerts again (outbox_loop.h). The
// fetcher itself is the loop that ties them.
#pragma once

#include <atomic>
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

#include "app/messages/alert_outbox.h"
#include "app/messages/alert_queue.h"
#include "app/messages/cache.h"
#include "app/messages/credentials.h"
#include "app/messages/downloads.h"
#include "app/messages/listings.h"
#include "app/messages/outbox_loop.h"
#include "app/messages/retrieval.h"
#include "app/messages/watchers.h"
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
    // How the user's own alerts that their recipients' servers did not
    // take are sent again (by the outbox loop), and on which clock.
    AlertRetry alert_retry{};
    Clock alert_clock;  // empty: the system clock
    // How many lines failing servers may write (tests shorten the period).
    FailureLines::Options failure_lines{};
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
  // Sends the user's kept alerts again; loading credentials starts it, and
  // so does a send (the message manager), with or without a browser.
  OutboxLoop& outbox() { return outbox_; }
  const Options& options() const { return options_; }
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
  // The listing is read page after page, each from where the one before
  // stopped, until it was read whole (dap/listing.h). LastPrivate moves
  // only over what was read and queued: a pass that read everything moves
  // it to its own start, one that stopped moves it to where it stopped, and
  // a failed one moves nothing, so the next pass asks again for whatever it
  // was to list. A server that does not say where its listing goes on is
  // read as one listing: one cut at its deadline does not count (a stalled
  // server may list it all next time), one cut at its entry or byte bound
  // does, since asking again would cut it the same way. Alerts left out
  // for want of room keep the point before them (see ListingPoints).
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
  // listed, when set, is called once the listing is read and queued, before
  // the downloads.
  void fetchPrivateWith(const Credentials& creds, uint64_t since, uint64_t generation,
                        const std::function<void()>& listed = nullptr);
  void fetchPublicWith(const Credentials& creds, uint64_t since, uint64_t generation);
  void Notify(const Credentials& creds, const models::JSONMessage& m);
  // A private pass of the loop is listing; the loop starts no other
  // meanwhile. Atomic: set by the loop, cleared by the pass's task.
  std::atomic<bool> private_running_{false};

  Options options_;
  MessageStore& store_;
  // The alert queue with the download places, and every download.
  Downloads downloads_;
  // The credentials, their generation and the since points.
  Listings listings_;
  // The watchers' fan-out, under a lock of its own.
  Watchers watchers_;

  // Starting and stopping the loop; held across a whole Stop so that a
  // stop request is only ever handed to a loop that runs.
  mutable Mutex loop_mu_;
  bool running_ GUARDED_BY(loop_mu_) = false;
  std::thread loop_ GUARDED_BY(loop_mu_);
  channel::Channel<channel::Channel<bool>> quit_{0};

  channel::Ticker public_ticker_;
  channel::Ticker private_ticker_;

  OutboxLoop outbox_;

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
