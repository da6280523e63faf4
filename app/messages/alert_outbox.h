// Alerts that did not reach their recipient's server yet. Sending an alert
// reads the server's answer: taken, refused, or not known. Whether a failed
// try may pass later is the failure's own word (Error::MayPassLater, set
// where it was made): no connection, a reset, a deadline, a tracker out of
// reach, or the server's "not now" may; any other refusal (no such
// recipient, too large, our router's own failures) holds for good. Each alert is written to the user's
// "outgoing_alert" table before it is sent and removed once taken or
// refused for good, so that one on its way outlives a crash or a restart;
// one that may still be taken stays there and is sent again
// after pauses that grow, until its time is up; the fetcher's private
// passes send the ones that are due. What is sent again is the alert's
// frame as first sent, byte for byte: a server that kept it though its
// answer never came (it stalled past our deadline) knows the frame and
// keeps it once.
//
// Lines: one when an alert is kept, one at its end (taken at last, refused
// for good, or given up); none for the tries between.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/models/rows.h"
#include "db/db.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/routing/router.h"

namespace orvella::messages {

// How long an alert is tried again: the first pause, the longest (each
// pause doubles the one before), and for how long after its first failure.
struct AlertRetry {
  std::chrono::milliseconds first = std::chrono::seconds(10);
  std::chrono::milliseconds most = std::chrono::minutes(30);
  std::chrono::milliseconds for_ = std::chrono::hours(24);
};

// Alerts sent again by one pass at most; the rest wait for the next.
inline constexpr size_t kMaxAlertsResentPerPass = 16;

// Sends the alert of message `name` to the recipient alias, kept in
// `outgoing` (when that table is given) while it is on its way. Taken: a
// line, and success. A failure that may pass: the alert stays kept, with a
// line, and that is success too, since it is on its way. A failure for
// good is returned with its text, and nothing is kept.
Status SendOrKeepAlert(tarnpost::routing::Router& router, db::Table* outgoing, sql::Executor& store,
                       const tarnpost::identity::Identity& sender, const std::string& name,
                       const std::string& recipient, const std::string& location,
                       const AlertRetry& retry, int64_t now_ms);

// Sends again the sender's kept alerts whose pause has passed by now_ms,
// oldest due first, at most `most` of them; each is then taken (removed),
// refused for good or past its time (removed, a line each), or kept with
// its next pause.
void SendKeptAlerts(tarnpost::routing::Router& router, db::Table& outgoing, sql::Executor& store,
                    const tarnpost::identity::Identity& sender, const AlertRetry& retry,
                    int64_t now_ms, size_t most = kMaxAlertsResentPerPass);

// The sender's kept alerts.
Result<std::vector<models::OutgoingAlert>> KeptAlerts(db::Table& outgoing, sql::Executor& store,
                                                      const std::string& sender);

}  // namespace orvella::messages
