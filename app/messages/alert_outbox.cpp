#include "app/messages/alert_outbox.h"

#include <algorithm>

#include "app/messages/retrieval.h"
#include "lib/log/diag.h"

namespace orvella::messages {

namespace {

std::chrono::milliseconds Ms(int64_t ms) { return std::chrono::milliseconds(ms); }

}  // namespace

bool AlertMayBeTakenLater(const Error& error) {
  return !(error.kind == ErrorKind::kProtocol && error.code == 4);
}

Status SendOrKeepAlert(tarnpost::routing::Router& router, db::Table* outgoing, sql::Executor& store,
                       const tarnpost::identity::Identity& sender, const std::string& name,
                       const std::string& recipient, const std::string& location,
                       const AlertRetry& retry, int64_t now_ms) {
  Status sent = SendAlert(router, name, sender, recipient, location);
  if (sent) {
    log::Println("The alert to", recipient, "was taken");
    return Ok();
  }
  if (!outgoing || !AlertMayBeTakenLater(sent.error())) return sent;
  models::OutgoingAlert row;
  row.Name = name;
  row.Sender = sender.Address ? sender.Address->String() : "";
  row.Recipient = recipient;
  row.Location = location;
  row.FirstFailure = now_ms;
  row.Pause = retry.first.count();
  row.NextTry = now_ms + row.Pause;
  if (auto kept = outgoing->Insert(db::RowRef(&row)).Exec(store); !kept) {
    log::Println("Couldn't keep the alert to", recipient, "to send it again:", kept.error());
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
    Status sent = SendAlert(router, row.Name, sender, row.Recipient, row.Location);
    const auto tried_for = Ms(now_ms - row.FirstFailure);
    if (sent) {
      log::Println("The alert to", row.Recipient, "was taken after", tried_for);
      forget(row);
      continue;
    }
    if (!AlertMayBeTakenLater(sent.error())) {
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
