// The loop that sends the user's kept alerts again (alert_outbox.h), on its
// own: the credentials of a send (or of the fetcher) start it, and from
// then on it wakes when the earliest kept alert is due, whether or not a
// browser is open. One pass at a time, in its own thread, under its own
// lock; a pass that had to leave due alerts for later is followed by the
// next at once. Start hands it newer credentials and wakes it; Drop lets
// them go (the identity changed); Stop also ends the thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "app/messages/alert_outbox.h"
#include "app/messages/failure_lines.h"
#include "db/db.h"
#include "lib/base/clock.h"
#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"
#include "lib/sql/sql.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/routing/router.h"

namespace orvella::messages {

// What the loop sends with: the user's router, the "outgoing_alert" table,
// the settings store and the sending identity.
struct OutboxCredentials {
  std::shared_ptr<tarnpost::routing::Router> Router;
  std::shared_ptr<db::Table> Table;
  std::shared_ptr<sql::Executor> Store;
  std::shared_ptr<const tarnpost::identity::Identity> Sender;
};

class OutboxLoop {
 public:
  struct Options {
    AlertRetry retry{};
    // What "now" is for the pauses; the loop's waits run on the steady
    // clock and are cut short by Wake, so a test moves this clock and wakes.
    Clock clock;  // empty: the system clock
    // The longest the loop sleeps without looking at the table: alerts a
    // back end kept before it started, or another task's, are found then.
    std::chrono::milliseconds idle{std::chrono::seconds(30)};
  };
  explicit OutboxLoop(Options options);
  ~OutboxLoop();
  OutboxLoop(const OutboxLoop&) = delete;
  OutboxLoop& operator=(const OutboxLoop&) = delete;

  // Keeps the credentials (the newest win) and starts the loop, or wakes it.
  void Start(OutboxCredentials credentials);
  // Makes a sleeping loop look at the table now.
  void Wake();
  // Drops the credentials without waiting: a pass under way ends with the
  // ones it had, and the loop then sleeps until Start (the identity changed).
  void Drop();
  // Drops the credentials and ends the loop; waits for a pass under way.
  void Stop();
  bool Running() const;
  // Passes run so far.
  uint64_t Passes() const;

  const AlertRetry& retry() const { return options_.retry; }
  const Clock& clock() const { return options_.clock; }
  FailureLines& lines() { return lines_; }

 private:
  void Loop();

  const Options options_;
  FailureLines lines_;
  mutable Mutex mu_;
  CondVar changed_;
  std::optional<OutboxCredentials> creds_ GUARDED_BY(mu_);
  bool woken_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t passes_ GUARDED_BY(mu_) = 0;
  std::thread thread_ GUARDED_BY(mu_);
  // Serialises Start and Stop, so that one joins the thread the other began.
  Mutex control_mu_ ACQUIRED_BEFORE(mu_);
};

}  // namespace orvella::messages
