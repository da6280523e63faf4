// Alerts that did not reach their recipient's server yet. Sending an alert
// reads the server's answer: taken, refused, or not known. Whether a failed
// try may pass later is the failure's own word (Error::MayPassLater, set
// where it was made): no connection, a reset, a deadline, a tracker out of
// reach, or the server's "not now" may; any other refusal (no such
// recipient, too large, our router's own failures) holds for good.
//
// Each alert is written to the user's "outgoing_alert" table before it is
// sent and removed once taken or refused for good, so that one on its way
// outlives a crash or a restart; one that may still be taken stays there
// and is sent again (by the outbox loop, outbox_loop.h) after pauses that
// grow, until its time is up. What is sent again is the alert's frame as
// first sent, byte for byte: a server that kept it though its answer never
// came (it stalled past our deadline) knows the frame and keeps it once.
// An alert being sent in this process is not sent again meanwhile.
//
// Lines go through FailureLines, keyed by the recipient's server: a kept
// alert writes one line when it is kept and one at its end, and many alerts
// to one failing server write a few lines a minute between them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/messages/failure_lines.h"
#include "app/models/rows.h"
#include "db/db.h"
#include "lib/base/clock.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/routing/router.h"

namespace orvella::messages {

// How long an alert is tried again: the first pause, then each pause doubles
// the one before up to `steady` for the first `steady_for` after its first
// failure (so that an alert goes out within about a minute of its server
// taking alerts again after an outage of up to an hour), and up to `most`
// after that, until `for_` has passed since its first failure.
struct AlertRetry {
  std::chrono::milliseconds first = std::chrono::seconds(10);
  std::chrono::milliseconds most = std::chrono::minutes(30);
  std::chrono::milliseconds for_ = std::chrono::hours(24);
  std::chrono::milliseconds steady = std::chrono::seconds(30);
  std::chrono::milliseconds steady_for = std::chrono::hours(1);
};

// The pause after one more failed try, the last pause having been `pause`,
// `tried_for` after the first failure.
std::chrono::milliseconds NextAlertPause(const AlertRetry& retry, std::chrono::milliseconds pause,
                                         std::chrono::milliseconds tried_for);

// Alerts sent again by one pass at most; the rest wait for the next.
inline constexpr size_t kMaxAlertsResentPerPass = 16;

int64_t UnixMillis(const Clock& clock);

// Sends the alert of message `name` to the recipient alias, kept in
// `outgoing` (when that table is given) while it is on its way. Taken: a
// line, and success. A failure that may pass: the alert stays kept, with a
// line, and that is success too, since it is on its way. A failure for
// good is returned with its text, and nothing is kept.
Status SendOrKeepAlert(tarnpost::routing::Router& router, db::Table* outgoing, sql::Executor& store,
                       const tarnpost::identity::Identity& sender, const std::string& name,
                       const std::string& recipient, const std::string& location,
                       const AlertRetry& retry, const Clock& clock, FailureLines& lines);

// What one pass of SendKeptAlerts did.
struct ResendPass {
  size_t tried = 0;  // alerts sent again (not those held back with their server)
  size_t left = 0;   // alerts still kept after the pass
  // When the earliest alert still kept is due, Unix milliseconds; none when
  // none is kept.
  std::optional<int64_t> next;
};

// Sends again the sender's kept alerts whose pause has passed by now,
// oldest due first, at most `most` of them; each is then taken (removed),
// refused for good or past its time (removed, a line each), or kept with
// its next pause. Once one alert to a server fails in a way that may pass,
// the others to that server wait with it instead of being tried in the
// same pass.
ResendPass SendKeptAlerts(tarnpost::routing::Router& router, db::Table& outgoing,
                          sql::Executor& store, const tarnpost::identity::Identity& sender,
                          const AlertRetry& retry, const Clock& clock, FailureLines& lines,
                          size_t most = kMaxAlertsResentPerPass);

// The sender's kept alerts.
Result<std::vector<models::OutgoingAlert>> KeptAlerts(db::Table& outgoing, sql::Executor& store,
                                                      const std::string& sender);

}  // namespace orvella::messages
