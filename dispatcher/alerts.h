// The alerts kept for this server's users. Anyone on the internet may leave
// one, so what is kept is bounded per recipient and, inside that, per
// source (an IPv4 address, an IPv6 /64):
//   - a source's share of a recipient is what it holds there unlisted; it
//     frees as the recipient lists, so a neighbour behind an abuser's
//     address is taken again once the recipient has read what is waiting;
//   - the recipient's unlisted alerts from all sources together, and all
//     it keeps (listed or not), are bounded in count and bytes;
//   - an alert is removed only once every local recipient has listed it,
//     and then only after the lifetime (none: every alert is kept).
// A taken alert is never dropped to make room: past a bound the new alert
// is refused, with a code that says whether it may pass later.
//
// Each admission is one transaction that locks the recipients' count rows
// (orvella_alert_box, in the order of their addresses), so that admissions
// for one recipient take turns also across servers on one database, while
// those for different recipients run side by side. A source's share is
// counted from the holds of that recipient and source (an index), so an
// alert costs the same however many alerts are kept. On PostgreSQL the
// transaction holds one statement, a function of the database
// (orvella_admit_alert) that writes first and locks the boxes last, so
// that a box is held for little more than the commit.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/registry.h"
#include "dispatcher/accounts.h"
#include "lib/base/bytes.h"
#include "lib/base/mutex.h"
#include "lib/base/result.h"

namespace orvella::dispatcher {

// One local recipient's hold on an alert: what it counts for, from which
// source, and whether the recipient has listed it.
struct AlertHold {
  db::PrimaryKey Id = 0;
  int64_t AlertId = 0;  // the orvella_message row
  std::string Recipient;
  Bytes Source;  // net::SourceKey of the connection it came on
  int64_t Size = 0;
  int64_t Listed = 0;  // 1 once the recipient listed it, or kListedBefore
  int64_t Received = 0;

  // The hold given at start to an alert kept before there were holds: it
  // counts against nothing, and its alert stays however old, as such
  // alerts did.
  static constexpr int64_t kListedBefore = 2;

  static const db::RowType& Describe();
};

// What a recipient holds: its unlisted alerts and all it keeps. The row an
// admission for the recipient locks.
struct AlertBox {
  db::PrimaryKey Id = 0;
  std::string Recipient;
  int64_t Unlisted = 0;
  int64_t UnlistedSize = 0;
  int64_t KeptSize = 0;

  static const db::RowType& Describe();
};

struct AlertBounds {
  int64_t per_source = 0;  // unlisted alerts of one source at one recipient
  int64_t bytes_per_source = 0;
  int64_t per_recipient = 0;  // unlisted alerts at one recipient, all sources
  int64_t bytes_per_recipient = 0;
  int64_t kept_bytes_per_recipient = 0;  // listed or not
  std::chrono::seconds lifetime{0};      // of a listed alert; 0: kept for good
};

// No bound: what a store written by a test or a tool keeps.
inline constexpr AlertBounds kUnboundedAlerts{INT64_MAX, INT64_MAX, INT64_MAX,
                                              INT64_MAX, INT64_MAX, std::chrono::seconds(0)};

// Addresses seen to have an account here, so that an alert for one of
// them skips the look-up. Only what was found is kept: an address not in it
// is looked up again, so an account made since is found at once. Accounts
// are never removed nor given to another owner here, so an entry stays
// true. Bounded in entries and bytes; full, it starts over (each entry is
// found again by one look-up). Safe from many threads.
class KnownAccounts {
 public:
  static constexpr size_t kMaxEntries = 100000;
  static constexpr size_t kMaxBytes = size_t{16} << 20;

  bool Has(std::string_view address) const;
  void Add(std::string_view address);

 private:
  // What an entry is counted as: its address and the set's own share.
  static size_t Cost(std::string_view address) { return address.size() + 64; }

  mutable SharedMutex mu_;
  // Looked up by a view, with no string made for it.
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> known_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

class AlertInbox {
 public:
  // Over the store's mapping, whose tables include the two above and
  // orvella_message and orvella_alert_digest.
  AlertInbox(const db::Registry& map, const Accounts& accounts) : map_(map), accounts_(accounts) {}

  // Registers the tables of holds and boxes, with their indexes.
  static void AddTables(db::Registry& map);
  // Once the tables are made: what the database keeps for admissions
  // (PostgreSQL: the function), made or replaced, and holds for the alerts
  // kept before there were any.
  Status Prepare() const;

  // Keeps the alert (its frame, the recipients of its header, those of them
  // with an account here) from the source, in one transaction: the same
  // frame kept already is taken again without cost (false); past a bound
  // it is refused with a protocol error whose text says which: code 8
  // (kTryLater) where it frees as the recipient lists or as listed alerts
  // age, 6 where nothing will free it. Other errors are the database's.
  Result<bool> Admit(BytesView frame, const std::vector<std::string>& to,
                     const std::vector<std::string>& local, const Bytes& source,
                     const AlertBounds& bounds, int64_t now) const;

  // As Admit, for those of the recipients (to) with an account here;
  // refused with code 4 when none has one.
  Result<bool> AdmitForAccounts(BytesView frame, const std::vector<std::string>& to,
                                const Bytes& source, const AlertBounds& bounds, int64_t now) const;

  // The recipient has been handed these alerts (orvella_message ids): they
  // no longer count against its sources' shares nor its unlisted bound.
  Status MarkListed(const std::string& recipient, const std::vector<int64_t>& ids) const;

  // Removes the alerts received before the time that every local recipient
  // has listed, with their holds, and the digests of before it; returns how
  // many alerts. Alerts written before there were holds stay.
  Result<int64_t> RemoveListedBefore(int64_t time) const;

 private:
  Result<bool> AdmitInOneStatement(BytesView frame, const std::vector<std::string>& to,
                                   const std::set<std::string>& recipients, const Bytes& source,
                                   const AlertBounds& bounds, int64_t now) const;
  Status HoldOldAlerts() const;

  const db::Registry& map_;
  const Accounts& accounts_;
  mutable KnownAccounts known_;
};

}  // namespace orvella::dispatcher
