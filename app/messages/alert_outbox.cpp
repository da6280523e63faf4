#include "app/messages/alert_outbox.h"

#include <algorithm>
#include <map>
#include <set>

#include "lib/base/mutex.h"
#include "lib/log/diag.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/server/records.h"

namespace orvella::messages {

namespace {

namespace msg = tarnpost::message;
using tarnpost::identity::AddressPtr;

std::chrono::milliseconds Ms(int64_t ms) { return std::chrono::milliseconds(ms); }

// Alerts being sent by this process, by sender, message and recipient: the
// loop does not send one again while the send that kept it still waits on
// the server (a second, new frame could be kept twice).
class Sending {
 public:
  static std::string Key(const models::OutgoingAlert& row) {
    return row.Sender + "/" + row.Name + "/" + row.Recipient;
  }
  bool Begin(const std::string& key) {
    MutexLock lock(mu_);
    return keys_.insert(key).second;
  }
  void End(const std::string& key) {
    MutexLock lock(mu_);
    keys_.erase(key);
  }

 private:
  Mutex mu_;
  std::set<std::string> keys_ GUARDED_BY(mu_);
};

Sending& Underway() {
  static Sending* sending = new Sending;
  return *sending;
}

// The alert of message `name`, signed and encrypted for the recipient's
// alert address.
Result<msg::EncryptedMessage> MakeAlert(const tarnpost::identity::Identity& sender,
                                        const AddressPtr& target, const std::string& name,
                                        const std::string& location) {
  auto description =
      tarnpost::server::CreateMessageDescription(name, location, sender.Address, target);
  msg::SignedMessage signed_alert = ORV_TRY(msg::SignMessage(description, sender));
  return signed_alert.EncryptWithKey(target);
}

// The kept frame, to be sent to where the recipient's alerts go now; a new
// alert where none was made (the lookup failed before) or the recipient's
// key is not the one it was made for.
Result<msg::EncryptedMessage> AlertToSend(const tarnpost::identity::Identity& sender,
                                          const AddressPtr& target, models::OutgoingAlert& row) {
  const std::string key = target ? target->String() : "";
  if (!row.Frame.empty()) {
    auto kept = msg::CreateEncryptedMessageFromBytes(row.Frame);
    const msg::EncryptionHeader* entry = kept ? kept->Header.Find(key) : nullptr;
    if (entry && kept->Header.size() == 1) {
      msg::EncryptionHeader to = *entry;
      to.To = target;  // where to send it; the frame names the same fingerprint
      kept->Header.Put(key, std::move(to));
      return std::move(*kept);
    }
  }
  msg::EncryptedMessage alert = ORV_TRY(MakeAlert(sender, target, row.Name, row.Location));
  row.Frame = ORV_TRY(alert.ToBytes());
  return alert;
}

void Update(db::Table& outgoing, sql::Executor& store, models::OutgoingAlert& row) {
  if (auto kept = outgoing.Update(db::RowRef(&row)).Exec(store); !kept) {
    log::Println("Couldn't keep the alert to", row.Recipient, kept.error());
  }
}

void Forget(db::Table& outgoing, sql::Executor& store, models::OutgoingAlert& row) {
  if (auto gone = outgoing.Delete(db::RowRef(&row)).Exec(store); !gone) {
    log::Println("Couldn't forget the alert to", row.Recipient, gone.error());
  }
}

}  // namespace

int64_t UnixMillis(const Clock& clock) {
  const auto now = clock ? clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

std::chrono::milliseconds NextAlertPause(const AlertRetry& retry, std::chrono::milliseconds pause,
                                         std::chrono::milliseconds tried_for) {
  const auto cap = tried_for < retry.steady_for ? std::min(retry.steady, retry.most) : retry.most;
  // Past the steady hour the pauses grow from where they were.
  return std::min(2 * std::max(pause, std::chrono::milliseconds(1)), cap);
}

Status SendOrKeepAlert(tarnpost::routing::Router& router, db::Table* outgoing, sql::Executor& store,
                       const tarnpost::identity::Identity& sender, const std::string& name,
                       const std::string& recipient, const std::string& location,
                       const AlertRetry& retry, const Clock& clock, FailureLines& lines) {
  const int64_t now_ms = UnixMillis(clock);
  models::OutgoingAlert row;
  row.Name = name;
  row.Sender = sender.Address ? sender.Address->String() : "";
  row.Recipient = recipient;
  row.Location = location;
  row.FirstFailure = now_ms;
  row.Pause = retry.first.count();
  row.NextTry = now_ms + row.Pause;
  const std::string key = Sending::Key(row);
  const bool own = Underway().Begin(key);
  // Kept before it is looked up and sent: a back end that ends while the
  // alert is on its way (a crash, a kill, a stalled server) sends it at its
  // next start; one that ends after it was taken sends the same frame
  // again, which the server keeps once.
  bool kept = false;
  if (outgoing) {
    if (auto stored = outgoing->Insert(db::RowRef(&row)).Exec(store); stored) {
      kept = true;
    } else {
      log::Println("Couldn't keep the alert to", recipient, "to send it again:", stored.error());
    }
  }
  std::string server = FailingServer(recipient);
  Status sent = [&]() -> Status {
    AddressPtr target = ORV_TRY(router.LookupAlias(recipient, "ALE"));
    if (target) server = target->Location;
    msg::EncryptedMessage alert = ORV_TRY(MakeAlert(sender, target, name, location));
    row.Frame = ORV_TRY(alert.ToBytes());
    // A try after a crash sends these very bytes.
    if (kept) Update(*outgoing, store, row);
    return alert.Send();
  }();
  if (sent || !kept || !sent.error().MayPassLater()) {
    if (kept) Forget(*outgoing, store, row);
    if (own) Underway().End(key);
    if (!sent) return sent;
    log::Println("The alert to", recipient, "was taken");
    return Ok();
  }
  // The pause counts from the failure, not from the start of a try that
  // may have waited on the server for its whole deadline.
  row.NextTry = UnixMillis(clock) + row.Pause;
  Update(*outgoing, store, row);
  if (own) Underway().End(key);
  lines.Write(server, log::JoinItems("The alert to", recipient,
                                     "was not taken; it is sent again later:", sent.error()));
  return Ok();
}

Result<std::vector<models::OutgoingAlert>> KeptAlerts(db::Table& outgoing, sql::Executor& store,
                                                      const std::string& sender) {
  std::vector<models::OutgoingAlert> rows;
  ORV_CHECK(outgoing.Get().Where("sender", sender).All(store, &rows));
  return rows;
}

ResendPass SendKeptAlerts(tarnpost::routing::Router& router, db::Table& outgoing,
                          sql::Executor& store, const tarnpost::identity::Identity& sender,
                          const AlertRetry& retry, const Clock& clock, FailureLines& lines,
                          size_t most) {
  ResendPass pass;
  if (!sender.Address) return pass;
  auto rows = KeptAlerts(outgoing, store, sender.Address->String());
  if (!rows) {
    log::Println("Couldn't read the alerts to send again:", rows.error());
    return pass;
  }
  const int64_t now_ms = UnixMillis(clock);
  std::vector<models::OutgoingAlert> due;
  auto wait = [&](int64_t at) { pass.next = pass.next ? std::min(*pass.next, at) : at; };
  for (auto& row : *rows) {
    if (row.NextTry <= now_ms) {
      due.push_back(std::move(row));
    } else {
      wait(row.NextTry);
      ++pass.left;
    }
  }
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    return a.NextTry != b.NextTry ? a.NextTry < b.NextTry : a.Id < b.Id;
  });
  // Servers that failed in this pass, with the failure: their other alerts
  // wait with the one that was tried.
  std::map<std::string, Error> failing;
  size_t sent_now = 0;
  for (models::OutgoingAlert& row : due) {
    const std::string key = Sending::Key(row);
    if (sent_now >= most || !Underway().Begin(key)) {
      // Left for the next pass, which comes at once; or still on its way.
      wait(sent_now >= most ? now_ms : now_ms + retry.first.count());
      ++pass.left;
      continue;
    }
    std::string server = FailingServer(row.Recipient);
    bool tried = false;
    Status sent = [&]() -> Status {
      AddressPtr target = ORV_TRY(router.LookupAlias(row.Recipient, "ALE"));
      if (target) server = target->Location;
      if (auto f = failing.find(server); f != failing.end()) return Fail(f->second);
      msg::EncryptedMessage alert = ORV_TRY(AlertToSend(sender, target, row));
      tried = true;
      ++sent_now;
      return alert.Send();
    }();
    if (tried) ++pass.tried;
    const int64_t after_ms = UnixMillis(clock);
    const auto tried_for = Ms(after_ms - row.FirstFailure);
    if (sent) {
      log::Println("The alert to", row.Recipient, "was taken after", tried_for);
      Forget(outgoing, store, row);
    } else if (!sent.error().MayPassLater()) {
      log::Println("Got error sending alert", sent.error());
      Forget(outgoing, store, row);
    } else {
      if (tried) failing.emplace(server, sent.error());
      const auto pause = NextAlertPause(retry, Ms(row.Pause), tried_for);
      if (tried_for + pause > retry.for_) {
        lines.Write(server, log::JoinItems("Giving up the alert to", row.Recipient,
                                           "after trying it for", tried_for, ":", sent.error()));
        Forget(outgoing, store, row);
      } else {
        row.Pause = pause.count();
        row.NextTry = after_ms + row.Pause;
        Update(outgoing, store, row);
        wait(row.NextTry);
        ++pass.left;
      }
    }
    Underway().End(key);
  }
  return pass;
}

}  // namespace orvella::messages
