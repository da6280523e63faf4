#include "app/messages/alert_outbox.h"

#include <algorithm>

#include "app/messages/retrieval.h"
#include "lib/log/diag.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/server/records.h"

namespace orvella::messages {

namespace {

namespace msg = tarnpost::message;

std::chrono::milliseconds Ms(int64_t ms) { return std::chrono::milliseconds(ms); }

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

// The alert of message `name` for the recipient's alert address, as it is
// sent: also the frame that a later try sends again, so that a server that
// kept the first (its answer got lost) keeps it once.
Result<msg::EncryptedMessage> AlertFor(tarnpost::routing::Router& router,
                                       const tarnpost::identity::Identity& sender,
                                       const std::string& name, const std::string& recipient,
                                       const std::string& location) {
  AddressPtr target = ORV_TRY(router.LookupAlias(recipient, "ALE"));
  return MakeAlert(sender, target, name, location);
}

// Sends the alert, and keeps in `frame` what was sent.
Status SendFirst(tarnpost::routing::Router& router, const tarnpost::identity::Identity& sender,
                 const std::string& name, const std::string& recipient,
                 const std::string& location, Bytes& frame) {
  msg::EncryptedMessage alert = ORV_TRY(AlertFor(router, sender, name, recipient, location));
  frame = ORV_TRY(alert.ToBytes());
  return alert.Send();
}

// Sends a kept alert again: its frame as first sent, to where the
// recipient's alerts go now; a new alert where none was made (the lookup
// failed) or the recipient's key is not the one it was made for.
Status SendAgain(tarnpost::routing::Router& router, const tarnpost::identity::Identity& sender,
                 models::OutgoingAlert& row) {
  if (row.Frame.empty()) {
    return SendFirst(router, sender, row.Name, row.Recipient, row.Location, row.Frame);
  }
  AddressPtr target = ORV_TRY(router.LookupAlias(row.Recipient, "ALE"));
  auto kept = msg::CreateEncryptedMessageFromBytes(row.Frame);
  const std::string key = target ? target->String() : "";
  const msg::EncryptionHeader* entry = kept ? kept->Header.Find(key) : nullptr;
  if (!entry || kept->Header.size() != 1) {
    msg::EncryptedMessage alert = ORV_TRY(MakeAlert(sender, target, row.Name, row.Location));
    row.Frame = ORV_TRY(alert.ToBytes());
    return alert.Send();
  }
  msg::EncryptionHeader to = *entry;
  to.To = target;  // where to send it; the frame names the same fingerprint
  kept->Header.Put(key, std::move(to));
  return kept->Send();
}

}  // namespace

Status SendOrKeepAlert(tarnpost::routing::Router& router, db::Table* outgoing, sql::Executor& store,
                       const tarnpost::identity::Identity& sender, const std::string& name,
                       const std::string& recipient, const std::string& location,
                       const AlertRetry& retry, int64_t now_ms) {
  models::OutgoingAlert row;
  row.Name = name;
  row.Sender = sender.Address ? sender.Address->String() : "";
  row.Recipient = recipient;
  row.Location = location;
  row.FirstFailure = now_ms;
  row.Pause = retry.first.count();
  row.NextTry = now_ms + row.Pause;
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
  Result<msg::EncryptedMessage> alert = AlertFor(router, sender, name, recipient, location);
  Status sent = alert ? Ok() : Status(Fail(alert.error()));
  if (alert) {
    if (auto frame = alert->ToBytes(); frame) {
      row.Frame = std::move(*frame);
      // A try after a crash sends these very bytes.
      if (kept) {
        if (auto noted = outgoing->Update(db::RowRef(&row)).Exec(store); !noted) {
          log::Println("Couldn't keep the alert to", recipient, noted.error());
        }
      }
    } else {
      sent = Fail(frame.error());
    }
  }
  if (sent) sent = alert->Send();
  auto forget = [&] {
    if (!kept) return;
    if (auto gone = outgoing->Delete(db::RowRef(&row)).Exec(store); !gone) {
      log::Println("Couldn't forget the alert to", recipient, gone.error());
    }
  };
  if (sent) {
    forget();
    log::Println("The alert to", recipient, "was taken");
    return Ok();
  }
  if (!kept || !sent.error().MayPassLater()) {
    forget();
    return sent;
  }
  log::Println("The alert to", recipient, "was not taken; it is sent again later:", sent.error());
  return Ok();
}

Result<std::vector<models::OutgoingAlert>> KeptAlerts(db::Table& outgoing, sql::Executor& store,
                                                      const std::string& sender) {
  std::vector<models::OutgoingAlert> rows;
  ORV_CHECK(outgoing.Get().Where("sender", sender).All(store, &rows));
  return rows;
}

void SendKeptAlerts(tarnpost::routing::Router& router, db::Table& outgoing, sql::Executor& store,
                    const tarnpost::identity::Identity& sender, const AlertRetry& retry,
                    int64_t now_ms, size_t most) {
  if (!sender.Address) return;
  auto rows = KeptAlerts(outgoing, store, sender.Address->String());
  if (!rows) {
    log::Println("Couldn't read the alerts to send again:", rows.error());
    return;
  }
  std::vector<models::OutgoingAlert> due;
  for (auto& row : *rows) {
    if (row.NextTry <= now_ms) due.push_back(std::move(row));
  }
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    return a.NextTry != b.NextTry ? a.NextTry < b.NextTry : a.Id < b.Id;
  });
  if (due.size() > most) due.resize(most);
  auto forget = [&](models::OutgoingAlert& row) {
    if (auto gone = outgoing.Delete(db::RowRef(&row)).Exec(store); !gone) {
      log::Println("Couldn't forget the alert to", row.Recipient, gone.error());
    }
  };
  for (models::OutgoingAlert& row : due) {
    Status sent = SendAgain(router, sender, row);
    const auto tried_for = Ms(now_ms - row.FirstFailure);
    if (sent) {
      log::Println("The alert to", row.Recipient, "was taken after", tried_for);
      forget(row);
      continue;
    }
    if (!sent.error().MayPassLater()) {
      log::Println("Got error sending alert", sent.error());
      forget(row);
      continue;
    }
    const int64_t pause =
        std::min<int64_t>(2 * std::max<int64_t>(row.Pause, 1), retry.most.count());
    if (now_ms + pause - row.FirstFailure > retry.for_.count()) {
      log::Println("Giving up the alert to", row.Recipient, "after trying it for", tried_for, ":",
                   sent.error());
      forget(row);
      continue;
    }
    row.Pause = pause;
    row.NextTry = now_ms + pause;
    if (auto kept = outgoing.Update(db::RowRef(&row)).Exec(store); !kept) {
      log::Println("Couldn't keep the alert to", row.Recipient, kept.error());
    }
  }
}

}  // namespace orvella::messages
