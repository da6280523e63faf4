// Admission, listing and removal of the alerts kept for local users.

#include "dispatcher/alerts.h"

#include <algorithm>
#include <set>

#include "dispatcher/storage.h"
#include "tarnpost/errors/errors.h"

namespace orvella::dispatcher {

namespace {

constexpr auto kLower = db::ColumnNaming::kLowerCase;

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ",";
    out += parts[i];
  }
  return out;
}

std::string IdList(const std::vector<int64_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(ids[i]);
  }
  return out;
}

bool Postgres(const db::Registry& map) { return map.Db().DriverName() == "postgres"; }

// On PostgreSQL a transaction here reads what was committed before each of
// its statements and takes turns on the rows it locks, instead of failing
// and starting again whenever two admissions for one recipient meet.
Status TakeTurns(sql::Executor& ex, const db::Registry& map) {
  if (!Postgres(map)) return Ok();  // SQLite: one writer at a time anyway
  ORV_TRY(ex.NamedExec("set transaction isolation level read committed", {}));
  return Ok();
}

// The recipients' boxes, made when missing and locked, in the order of
// their addresses so that two admissions never wait on each other.
Result<std::vector<AlertBox>> LockBoxes(sql::Executor& ex, const db::Registry& map,
                                        const std::set<std::string>& recipients) {
  // One statement: an update on conflict locks the row it finds.
  std::vector<AlertBox> boxes;
  for (const std::string& r : recipients) {
    boxes.push_back(ORV_TRY(map.SelectOne<AlertBox>(
        ex,
        "insert into orvella_alert_box (recipient, unlisted, unlistedsize, keptsize) "
        "values (:r, 0, 0, 0) on conflict (recipient) do update set recipient = "
        "excluded.recipient returning *",
        {{"r", r}})));
  }
  return boxes;
}

Result<std::pair<int64_t, int64_t>> CountAndSize(sql::Executor& ex, const std::string& query,
                                                 const sql::Args& args) {
  auto rows = ORV_TRY(ex.NamedQuery(query, args));
  if (!rows->Next() || rows->Row().size() < 2) {
    ORV_CHECK(rows->Err());
    return Fail("Counting alerts gave no count.");
  }
  std::pair<int64_t, int64_t> out{ORV_TRY(sql::ToInt(rows->Row()[0])),
                                  ORV_TRY(sql::ToInt(rows->Row()[1]))};
  rows->Close();
  return out;
}

Error Refused(tarnpost::errors::Code code, std::string text) {
  return Error::Protocol(code, std::move(text));
}

}  // namespace

const db::RowType& AlertHold::Describe() {
  static const db::RowType type = db::RowType::Make<AlertHold>(
      "AlertHold",
      {db::Key("Id", &AlertHold::Id), db::Int64("AlertId", &AlertHold::AlertId),
       db::Text("Recipient", &AlertHold::Recipient), db::Blob("Source", &AlertHold::Source),
       db::Int64("Size", &AlertHold::Size), db::Int64("Listed", &AlertHold::Listed),
       db::Int64("Received", &AlertHold::Received)},
      kLower);
  return type;
}

const db::RowType& AlertBox::Describe() {
  static const db::RowType type = db::RowType::Make<AlertBox>(
      "AlertBox",
      {db::Key("Id", &AlertBox::Id), db::Text("Recipient", &AlertBox::Recipient),
       db::Int64("Unlisted", &AlertBox::Unlisted),
       db::Int64("UnlistedSize", &AlertBox::UnlistedSize),
       db::Int64("KeptSize", &AlertBox::KeptSize)},
      kLower);
  return type;
}

void AlertInbox::AddTables(db::Registry& map) {
  map.AddTableWithName(AlertHold::Describe(), "orvella_alert_hold");
  map.AddTableWithName(AlertBox::Describe(), "orvella_alert_box");
  map.AddUniqueIndex("orvella_alert_box", {"recipient"});
  // A source's share: its unlisted holds at one recipient.
  map.AddIndex("orvella_alert_hold", {"recipient", "listed", "source"});
  // The holds of one alert, when it is listed or removed.
  map.AddIndex("orvella_alert_hold", {"alertid"});
}

Result<bool> AlertInbox::Admit(BytesView frame, const std::vector<std::string>& to,
                               const std::vector<std::string>& local, const Bytes& source,
                               const AlertBounds& b, int64_t now) const {
  Message row;
  row.To = Join(to);
  row.Data = Bytes(frame);
  row.Type = kIncoming;
  row.Received = now;
  row.Source = source;
  AlertDigest digest;
  digest.Digest = AlertFrameDigest(frame);
  digest.Received = now;
  const int64_t size = AlertRowBytes(frame.size(), to);
  const std::set<std::string> recipients(local.begin(), local.end());
  const auto sweeps = b.lifetime.count() > 0;
  bool stored = false;
  ORV_CHECK(map_.Db().Transaction([&](sql::Executor& ex) -> Status {
    stored = false;
    ORV_CHECK(TakeTurns(ex, map_));
    std::vector<AlertBox> boxes = ORV_TRY(LockBoxes(ex, map_, recipients));
    // The same frame again is a sender that did not hear that the first was
    // kept: taken, at no cost, also when the share has filled since. (A
    // refusal below takes the digest back with the rest.)
    auto fresh_digest = ORV_TRY(ex.NamedExec(
        "insert into orvella_alert_digest (digest, received) values (:digest, :received) "
        "on conflict do nothing",
        {{"digest", digest.Digest}, {"received", digest.Received}}));
    if (ORV_TRY(fresh_digest.RowsAffected()) == 0) return Ok();
    for (const AlertBox& box : boxes) {
      const std::string& r = box.Recipient;
      auto [count, bytes] = ORV_TRY(CountAndSize(
          ex,
          "select count(*), cast(coalesce(sum(h.Size), 0) as bigint) from orvella_alert_hold h "
          "where h.Recipient = :r and h.Listed = 0 and h.Source = :s",
          {{"r", r}, {"s", sql::Value::Blob(source)}}));
      if (count >= b.per_source || bytes + size > b.bytes_per_source) {
        return Fail(Refused(tarnpost::errors::kTryLater,
                            "Too many alerts from this source are waiting for " + r +
                                ": one source may leave " + std::to_string(b.per_source) +
                                " alerts of " + std::to_string(b.bytes_per_source) +
                                " bytes unlisted at one recipient; they free as it lists them."));
      }
      if (box.Unlisted >= b.per_recipient || box.UnlistedSize + size > b.bytes_per_recipient) {
        return Fail(Refused(tarnpost::errors::kTryLater, "Too many alerts are waiting for " + r +
                                                             "; they free as it lists them."));
      }
      if (box.KeptSize + size > b.kept_bytes_per_recipient) {
        // Listed alerts leave after their lifetime; kept for good, never.
        return Fail(Refused(sweeps ? tarnpost::errors::kTryLater : 6,
                            "The alerts kept for " + r + " fill its " +
                                std::to_string(b.kept_bytes_per_recipient) + " bytes."));
      }
    }
    Message fresh = row;
    ORV_CHECK(map_.Insert(ex, &fresh));
    for (AlertBox& box : boxes) {
      AlertHold hold;
      hold.AlertId = fresh.Id;
      hold.Recipient = box.Recipient;
      hold.Source = source;
      hold.Size = size;
      hold.Received = now;
      ORV_CHECK(map_.Insert(ex, &hold));
      box.Unlisted += 1;
      box.UnlistedSize += size;
      box.KeptSize += size;
      ORV_CHECK(map_.Update(ex, &box));
    }
    stored = true;
    return Ok();
  }));
  return stored;
}

Status AlertInbox::MarkListed(const std::string& recipient, const std::vector<int64_t>& ids) const {
  if (ids.empty()) return Ok();
  return map_.Db().Transaction([&](sql::Executor& ex) -> Status {
    ORV_CHECK(TakeTurns(ex, map_));
    const std::string in = IdList(ids);
    auto holds = ORV_TRY(map_.Select<AlertHold>(
        ex,
        "select * from orvella_alert_hold h where h.Recipient = :r and h.Listed = 0 and "
        "h.AlertId in (" + in + ")",
        {{"r", recipient}}));
    if (holds.empty()) return Ok();
    std::vector<AlertBox> boxes = ORV_TRY(LockBoxes(ex, map_, {recipient}));
    // Counted again under the box's lock: a listing beside this one may
    // have marked some of them meanwhile.
    auto [count, size] = ORV_TRY(CountAndSize(
        ex,
        "select count(*), cast(coalesce(sum(h.Size), 0) as bigint) from orvella_alert_hold h "
        "where h.Recipient = :r and h.Listed = 0 and h.AlertId in (" + in + ")",
        {{"r", recipient}}));
    if (count == 0) return Ok();
    ORV_TRY(ex.NamedExec("update orvella_alert_hold set listed = 1 where recipient = :r and "
                         "listed = 0 and alertid in (" + in + ")",
                         {{"r", recipient}}));
    AlertBox& box = boxes.front();
    box.Unlisted = std::max<int64_t>(0, box.Unlisted - count);
    box.UnlistedSize = std::max<int64_t>(0, box.UnlistedSize - size);
    return map_.Update(ex, &box);
  });
}

Result<int64_t> AlertInbox::RemoveListedBefore(int64_t time) const {
  int64_t removed = 0;
  for (;;) {
    auto rows = ORV_TRY(map_.Db().NamedQuery(
        "select o.Id from orvella_message o where o.Type = :incoming and o.Received < :time and "
        "exists (select 1 from orvella_alert_hold h where h.AlertId = o.Id) and not exists "
        "(select 1 from orvella_alert_hold h where h.AlertId = o.Id and h.Listed = 0) "
        "order by o.Id limit 500",
        {{"incoming", kIncoming}, {"time", time}}));
    std::vector<int64_t> ids;
    while (rows->Next()) {
      if (!rows->Row().empty()) ids.push_back(ORV_TRY(sql::ToInt(rows->Row()[0])));
    }
    ORV_CHECK(rows->Err());
    rows->Close();
    if (ids.empty()) break;
    for (int64_t id : ids) {
      ORV_CHECK(map_.Db().Transaction([&](sql::Executor& ex) -> Status {
        ORV_CHECK(TakeTurns(ex, map_));
        auto holds = ORV_TRY(map_.Select<AlertHold>(
            ex, "select * from orvella_alert_hold h where h.AlertId = :id", {{"id", id}}));
        std::set<std::string> recipients;
        for (const AlertHold& h : holds) recipients.insert(h.Recipient);
        std::vector<AlertBox> boxes = ORV_TRY(LockBoxes(ex, map_, recipients));
        for (AlertBox& box : boxes) {
          for (const AlertHold& h : holds) {
            if (h.Recipient != box.Recipient) continue;
            box.KeptSize = std::max<int64_t>(0, box.KeptSize - h.Size);
          }
          ORV_CHECK(map_.Update(ex, &box));
        }
        ORV_TRY(ex.NamedExec("delete from orvella_alert_hold where alertid = :id", {{"id", id}}));
        ORV_TRY(ex.NamedExec("delete from orvella_message where id = :id", {{"id", id}}));
        return Ok();
      }));
    }
    removed += static_cast<int64_t>(ids.size());
  }
  ORV_TRY(map_.Db().NamedExec("delete from orvella_alert_digest where received < :time",
                              {{"time", time}}));
  return removed;
}

}  // namespace orvella::dispatcher
