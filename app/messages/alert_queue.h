// The alerted messages waiting to be fetched, who is fetched next, and how
// long a failed one waits; and the rule of the private since points. The
// time is passed in, so that tests run it on a clock of their own.
//
// Room. The queue holds at most max_alerts alerts and max_bytes of their
// texts (names, locations and contexts come from outside). Alerts from
// known senders (the user's contacts, the addresses the user wrote to) may
// take all of it. Strangers' alerts together hold at most stranger_share of
// it, and those of one server at most server_share of that, in alerts and in
// bytes: a flood through one server, or a few, leaves room for the others,
// and the user's own correspondents always find room.
//
// Order. Known senders' alerts are fetched first, in the order they came;
// then strangers', the server served longest ago first.
//
// Places. At most max_downloads fetches run at once, and at most
// max_per_server of them from one server. A server is what its location
// resolved to (Occupy), not the text the sender picked, so many aliases of
// one server share its two places; until an alert's location has resolved
// once, its text stands for its server. Every other download of the fetcher (a
// sender's profile, a refresh, a public list) takes a place at its server
// here too (TakeServerPlace), so that a server holding its downloads holds
// no more than its places, whoever asked.
//
// Failures. A failed alert waits a pause that starts at retry_first and
// doubles up to retry_most, until retry_for has passed since its first
// failure; it is then given up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "lib/base/bytes.h"
#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"

namespace orvella::messages {

struct Credentials;

class AlertQueue {
 public:
  using Time = std::chrono::steady_clock::time_point;

  struct Limits {
    size_t max_alerts = 10000;
    size_t max_bytes = 32u << 20;
    double stranger_share = 0.75;
    double server_share = 0.125;
    int max_downloads = 4;
    int max_per_server = 2;
    std::chrono::nanoseconds retry_first = std::chrono::seconds(10);
    std::chrono::nanoseconds retry_most = std::chrono::minutes(30);
    std::chrono::nanoseconds retry_for = std::chrono::hours(24);
    // How long an alert whose server holds all its places waits before it
    // is offered again; not a failure.
    std::chrono::nanoseconds busy_wait = std::chrono::seconds(1);
  };

  struct Alert {
    std::string name, sender, location;
    std::map<std::string, Bytes> context;
    bool known = false;      // from a contact or an address the user wrote to
    int64_t alerted_at = 0;  // the alert's own time: two alerts of one name differ by it
    // Kept for the fetcher.
    std::shared_ptr<const Credentials> creds;
    uint64_t generation = 0;
    bool notify = false;
    // Kept by the queue.
    std::string server;  // what the location resolved to, once it has
    Time first_failure{};
    Time not_before{};
    std::chrono::nanoseconds pause{0};
    uint64_t failed_in = 0;  // the pass that last failed it or put it back

    std::string Key() const { return sender + "/" + name; }
  };

  explicit AlertQueue(Limits limits) : limits_(limits) {}
  AlertQueue() : AlertQueue(Limits{}) {}

  enum class Added { kQueued, kKnown, kNoRoom };
  // kKnown: queued or being fetched already, or given up as gone.
  Added Add(Alert alert);

  // A new pass: its number, for Take.
  uint64_t NewPass();
  // The next alert this pass may fetch, with a download place taken for
  // it; none when no place is free or nothing is due. Alerts for which
  // stale is true are forgotten on the way.
  std::optional<Alert> Take(uint64_t pass, Time now,
                            const std::function<bool(const Alert&)>& stale = nullptr);
  // How many alerts are due now and could take a place.
  size_t Due(Time now) const;
  // The taken alert's location resolved to server: false when that server
  // holds all its places, and then the alert is put back (not a failure)
  // and its place freed.
  bool Occupy(Alert& alert, const std::string& server, uint64_t pass, Time now);
  // The taken alert is done with: fetched, or dropped for good; its place
  // is freed. gone: its server says it does not exist, so that a listing
  // that covers it again does not queue it again.
  void Done(const Alert& alert, bool gone = false);
  // The taken alert failed: its place is freed and it waits its pause;
  // false when its time is up (it is then forgotten) or it is stale.
  bool Failed(Alert alert, uint64_t pass, Time now);

  // A place at server for a download that is not an alert's own (a
  // sender's profile, a refresh, a public list): counted against that
  // server's places, not against max_downloads, as the task that asks
  // holds one connection at a time. False when the server holds all its
  // places; FreeServerPlace gives a taken one back.
  bool TakeServerPlace(const std::string& server);
  void FreeServerPlace(const std::string& server);
  // Places taken at server.
  int Busy(const std::string& server) const;

  // Remembers an alert dropped for good before it was queued (its location
  // can never be looked up); true the first time.
  bool DropForGood(const std::string& key, int64_t alerted_at);

  size_t Size() const;
  size_t Bytes() const;
  int InFlight() const;
  void Clear();

 private:
  struct Held {
    size_t bytes = 0;
    uint64_t generation = 0;
    bool known = false;
    std::string group;
  };
  size_t Cost(const Alert& a) const;
  std::string GroupOf(const Alert& a) const REQUIRES(mu_);
  void ForgetLocked(const std::string& key, uint64_t generation) REQUIRES(mu_);
  void FreePlaceLocked(const Alert& a) REQUIRES(mu_);
  bool RememberGoneLocked(std::string gone_key) REQUIRES(mu_);

  const Limits limits_;
  mutable Mutex mu_;
  std::deque<Alert> pending_ GUARDED_BY(mu_);
  std::map<std::string, Held> held_ GUARDED_BY(mu_);  // by key: queued or being fetched
  size_t bytes_ GUARDED_BY(mu_) = 0;
  size_t stranger_alerts_ GUARDED_BY(mu_) = 0;
  size_t stranger_bytes_ GUARDED_BY(mu_) = 0;
  struct Group {
    size_t alerts = 0;
    size_t bytes = 0;
  };
  std::map<std::string, Group> groups_ GUARDED_BY(mu_);  // strangers' alerts by server
  // Servers that locations resolved to (a bounded memory of them).
  std::map<std::string, std::string> resolved_ GUARDED_BY(mu_);
  std::map<std::string, uint64_t> served_ GUARDED_BY(mu_);  // group: when last served
  uint64_t serves_ GUARDED_BY(mu_) = 0;
  std::map<std::string, int> busy_ GUARDED_BY(mu_);  // places taken by server
  int in_flight_ GUARDED_BY(mu_) = 0;
  uint64_t passes_ GUARDED_BY(mu_) = 0;
  std::set<std::string> gone_ GUARDED_BY(mu_);
  std::deque<std::string> gone_order_ GUARDED_BY(mu_);
  size_t gone_bytes_ GUARDED_BY(mu_) = 0;
};

// Where private passes list from. Everything before Point() was read and
// kept (queued, fetched, or dropped for good); everything before the
// frontier was read. When a pass had to leave alerts out for want of room,
// the point stays before them, and the passes after it list only what is
// new, from the frontier; what lies after the point is listed again only
// after a pause that grows (a catch-up), so that a full queue does not make
// every pass decrypt the same entries again. Since values are plain seconds
// or where a listing goes on (dap/listing.h), ordered as those are.
class ListingPoints {
 public:
  using Time = AlertQueue::Time;
  struct Pause {
    std::chrono::nanoseconds first = std::chrono::seconds(10);
    std::chrono::nanoseconds most = std::chrono::minutes(30);
  };
  explicit ListingPoints(Pause pause) : pause_(pause) {}
  ListingPoints() : ListingPoints(Pause{}) {}

  struct Start {
    uint64_t since = 0;
    bool from_point = true;
  };
  // Where a pass asked from `asked` lists from.
  Start Begin(uint64_t asked, Time now) const;
  // The pass listed from start up to reached (none: nothing was read in
  // order), and the first page it had to leave alerts out of started at
  // left_out (none: it left nothing out).
  void End(const Start& start, std::optional<uint64_t> reached, std::optional<uint64_t> left_out,
           Time now);
  uint64_t Point() const;
  // The point given to another server: plain seconds.
  void MakePlain();

 private:
  const Pause pause_;
  mutable Mutex mu_;
  uint64_t point_ GUARDED_BY(mu_) = 0;
  std::optional<uint64_t> frontier_ GUARDED_BY(mu_);
  bool held_ GUARDED_BY(mu_) = false;
  Time catch_up_ GUARDED_BY(mu_){};
  std::chrono::nanoseconds last_pause_ GUARDED_BY(mu_){0};
};

}  // namespace orvella::messages
