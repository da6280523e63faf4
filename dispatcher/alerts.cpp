// Admission, listing and removal of the alerts kept for local users, and
// the account server's alert operations over them.

#include "dispatcher/alerts.h"

#include <algorithm>
#include <set>

#include "dap/listing.h"
#include "dispatcher/server.h"
#include "dispatcher/sql_text.h"
#include "lib/base/strings.h"
#include "lib/net/source.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/message.h"
#include "tarnpost/wire/frame.h"

namespace orvella::dispatcher {

namespace {

std::string IdList(const std::vector<int64_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(ids[i]);
  }
  return out;
}

bool Postgres(const db::Registry& map) { return map.Db().DriverName() == "postgres"; }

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

Error NobodyHere() {
  return Error::Protocol(4, "Nobody here receives alerts for the alert's recipients.");
}

// Which bound refused an alert, at one recipient.
enum class Full { kSource = 2, kRecipient = 3, kKept = 4 };

Error Refused(Full full, const std::string& r, const AlertBounds& b) {
  switch (full) {
    case Full::kSource:
      return Error::Protocol(tarnpost::errors::kTryLater,
                             "Too many alerts from this source are waiting for " + r +
                                 ": one source may leave " + std::to_string(b.per_source) +
                                 " alerts of " + std::to_string(b.bytes_per_source) +
                                 " bytes unlisted at one recipient; they free as it lists them.");
    case Full::kRecipient:
      return Error::Protocol(tarnpost::errors::kTryLater, "Too many alerts are waiting for " + r +
                                                              "; they free as it lists them.");
    case Full::kKept:
      // Listed alerts leave after their lifetime; kept for good, never.
      return Error::Protocol(b.lifetime.count() > 0 ? tarnpost::errors::kTryLater : 6,
                             "The alerts kept for " + r + " fill its " +
                                 std::to_string(b.kept_bytes_per_recipient) + " bytes.");
  }
  return Error::Protocol(6, "The alert is refused.");
}

// The admission on PostgreSQL, as one statement in a transaction at READ
// COMMITTED: each statement in it reads what was committed when it starts,
// so what it counts after locking the boxes is what the admissions before
// it left. Returns the outcome (0 stored, 1 the frame kept already, else a
// Full at the recipient it names); on a refusal the dispatcher rolls back
// what it wrote.
constexpr const char* kAdmitFunction = R"(
create or replace function orvella_admit_alert(
  p_to text, p_data bytea, p_received bigint, p_source bytea, p_digest text,
  p_recipients text, p_size bigint, p_per_source bigint, p_bytes_per_source bigint,
  p_per_recipient bigint, p_bytes_per_recipient bigint, p_kept_bytes bigint,
  out v_outcome integer, out v_recipient text)
language plpgsql as $fn$
declare
  rs text[];
  v_unlisted bigint[] := '{}';
  v_unlisted_size bigint[] := '{}';
  v_kept bigint[] := '{}';
  v_digest bigint;
  v_id bigint;
  n bigint;
  bytes bigint;
  b orvella_alert_box%rowtype;
begin
  v_recipient := '';
  rs := array(select distinct x collate "C" from unnest(string_to_array(p_recipients, ',')) x
              order by 1);
  insert into orvella_alert_digest (digest, received) values (p_digest, p_received)
    on conflict do nothing returning orvella_alert_digest.id into v_digest;
  if v_digest is null then
    v_outcome := 1;
    return;
  end if;
  with m as (
    insert into orvella_message ("to", sender, owner, name, data, type, received, source)
      values (p_to, '', -1, '', p_data, 2, p_received, p_source) returning id),
  h as (
    insert into orvella_alert_hold (alertid, recipient, source, size, listed, received)
      select m.id, x, p_source, p_size, 0, p_received from m, unnest(rs) x)
  select id into v_id from m;
  -- Written first, counted under the boxes' locks last, so that the locks
  -- are held for as little as can be: in the order of the addresses, so
  -- that two admissions never wait on each other, each box counted up as
  -- it is locked.
  for i in 1 .. coalesce(array_length(rs, 1), 0) loop
    insert into orvella_alert_box as a (recipient, unlisted, unlistedsize, keptsize)
      values (rs[i], 1, p_size, p_size)
      on conflict (recipient) do update set unlisted = a.unlisted + 1,
        unlistedsize = a.unlistedsize + p_size, keptsize = a.keptsize + p_size
      returning a.* into b;
    v_unlisted := v_unlisted || b.unlisted;
    v_unlisted_size := v_unlisted_size || b.unlistedsize;
    v_kept := v_kept || b.keptsize;
  end loop;
  for i in 1 .. coalesce(array_length(rs, 1), 0) loop
    -- This alert's own hold included.
    select count(*), coalesce(sum(h.size), 0)::bigint into n, bytes
      from orvella_alert_hold h
      where h.recipient = rs[i] and h.listed = 0 and h.source = p_source;
    v_outcome := case
      when n > p_per_source or bytes > p_bytes_per_source then 2
      when v_unlisted[i] > p_per_recipient or v_unlisted_size[i] > p_bytes_per_recipient then 3
      when v_kept[i] > p_kept_bytes then 4
      else 0 end;
    if v_outcome <> 0 then
      v_recipient := rs[i];
      return;
    end if;
  end loop;
  v_outcome := 0;
end
$fn$)";

}  // namespace

bool KnownAccounts::Has(std::string_view address) const {
  ReaderLock lock(mu_);
  return known_.contains(address);
}

void KnownAccounts::Add(std::string_view address) {
  WriterLock lock(mu_);
  if (known_.contains(address)) return;
  if (known_.size() >= kMaxEntries || bytes_ + Cost(address) > kMaxBytes) {
    known_.clear();
    bytes_ = 0;
  }
  if (Cost(address) > kMaxBytes) return;
  known_.emplace(address);
  bytes_ += Cost(address);
}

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
  const std::set<std::string> recipients(local.begin(), local.end());
  if (Postgres(map_)) return AdmitInOneStatement(frame, to, recipients, source, b, now);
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
  bool stored = false;
  ORV_CHECK(map_.Db().TransactionTakingTurns([&](sql::Executor& ex) -> Status {
    stored = false;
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
        return Fail(Refused(Full::kSource, r, b));
      }
      if (box.Unlisted >= b.per_recipient || box.UnlistedSize + size > b.bytes_per_recipient) {
        return Fail(Refused(Full::kRecipient, r, b));
      }
      if (box.KeptSize + size > b.kept_bytes_per_recipient) {
        return Fail(Refused(Full::kKept, r, b));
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

Status AlertInbox::Prepare() const {
  if (Postgres(map_)) {
    // Servers starting at once would otherwise replace the function side by
    // side, which PostgreSQL refuses ("tuple concurrently updated").
    ORV_CHECK(map_.Db().TransactionTakingTurns([&](sql::Executor& ex) -> Status {
      ORV_TRY(ex.NamedExec("select pg_advisory_xact_lock(7202604301)", {}));
      ORV_TRY(ex.NamedExec(kAdmitFunction, {}));
      return Ok();
    }));
  }
  return HoldOldAlerts();
}

Status AlertInbox::HoldOldAlerts() const {
  // Alerts are listed through their holds; those kept before there were
  // holds get one for each recipient in their To with an account here, so
  // that none is hidden from its recipient. Such a hold is kListedBefore:
  // it counts against no share nor bound, and the sweep leaves its alert,
  // as it left alerts without holds. A page at a time, in the order of
  // the ids; an alert for nobody here stays without holds.
  int64_t after = 0;
  for (;;) {
    struct Old {
      int64_t id;
      std::string to;
      int64_t size;
      Bytes source;
      int64_t received;
    };
    std::vector<Old> page;
    auto rows = ORV_TRY(map_.Db().NamedQuery(
        "select o.Id, o.To, length(o.Data), o.Source, o.Received from orvella_message o where "
        "o.Type = :incoming and o.Id > :after and not exists (select 1 from orvella_alert_hold "
        "h where h.AlertId = o.Id) order by o.Id limit 500",
        {{"incoming", kIncoming}, {"after", after}}));
    while (rows->Next()) {
      const auto& row = rows->Row();
      if (row.size() < 5) continue;
      page.push_back({ORV_TRY(sql::ToInt(row[0])), row[1].is_null() ? "" : row[1].str(),
                      ORV_TRY(sql::ToInt(row[2])), row[3].is_null() ? Bytes() : Bytes(row[3].str()),
                      ORV_TRY(sql::ToInt(row[4]))});
    }
    ORV_CHECK(rows->Err());
    rows->Close();
    if (page.empty()) return Ok();
    after = page.back().id;
    // Serializable on PostgreSQL: two servers starting at once cannot both
    // find an alert without holds and hold it.
    ORV_CHECK(map_.Db().Transaction([&](sql::Executor& ex) -> Status {
      for (const Old& old : page) {
        // Another server starting beside this one may have held it first.
        auto held = ORV_TRY(
            CountAndSize(ex, "select count(*), 0 from orvella_alert_hold h where h.AlertId = :id",
                         {{"id", old.id}}));
        if (held.first > 0) continue;
        std::set<std::string> named;
        for (std::string& r : Split(old.to, ',')) {
          if (!r.empty()) named.insert(std::move(r));
        }
        for (const std::string& r : named) {
          if (!ORV_TRY(accounts_.HasAccount(ex, r))) continue;
          AlertHold hold;
          hold.AlertId = old.id;
          hold.Recipient = r;
          hold.Source = old.source;
          hold.Size = RowBytes("", old.to, static_cast<uint64_t>(old.size));
          hold.Listed = AlertHold::kListedBefore;
          hold.Received = old.received;
          ORV_CHECK(map_.Insert(ex, &hold));
        }
      }
      return Ok();
    }));
  }
}

Result<bool> AlertInbox::AdmitForAccounts(BytesView frame, const std::vector<std::string>& to,
                                          const Bytes& source, const AlertBounds& b,
                                          int64_t now) const {
  // Each a look-up of its own, outside the admission's transaction: an
  // alert for nobody here costs no more than them.
  // Those known to have one are not looked up again.
  std::vector<std::string> local;
  for (const std::string& key : to) {
    if (known_.Has(key)) {
      local.push_back(key);
      continue;
    }
    if (!ORV_TRY(accounts_.HasAccount(map_.Db(), key))) continue;
    known_.Add(key);
    local.push_back(key);
  }
  if (local.empty()) return Fail(NobodyHere());
  return Admit(frame, to, local, source, b, now);
}

Result<bool> AlertInbox::AdmitInOneStatement(BytesView frame, const std::vector<std::string>& to,
                                             const std::set<std::string>& recipients,
                                             const Bytes& source, const AlertBounds& b,
                                             int64_t now) const {
  std::string listed;
  for (const std::string& r : recipients) {
    if (r.find(',') != std::string::npos) return Fail("An alert's recipient holds a comma.");
    if (!listed.empty()) listed += ",";
    listed += r;
  }
  // One statement, in a transaction of its own that this server commits:
  // were it killed while the statement waits, nothing it did is kept
  // (alone, the statement would be committed by the database once done).
  int64_t outcome = -1;
  ORV_CHECK(map_.Db().TransactionTakingTurns([&](sql::Executor& ex) -> Status {
    auto rows = ORV_TRY(ex.NamedQuery(
        "select v_outcome, v_recipient from orvella_admit_alert(:to, :data, :received, :source, "
        ":digest, :recipients, :size, :per_source, :bytes_per_source, :per_recipient, "
        ":bytes_per_recipient, :kept_bytes)",
        {{"to", Join(to)},
         {"data", sql::Value::Blob(Bytes(frame))},
         {"received", now},
         {"source", sql::Value::Blob(source)},
         {"digest", AlertFrameDigest(frame)},
         {"recipients", listed},
         {"size", AlertRowBytes(frame.size(), to)},
         {"per_source", b.per_source},
         {"bytes_per_source", b.bytes_per_source},
         {"per_recipient", b.per_recipient},
         {"bytes_per_recipient", b.bytes_per_recipient},
         {"kept_bytes", b.kept_bytes_per_recipient}}));
    if (!rows->Next() || rows->Row().size() < 2) {
      ORV_CHECK(rows->Err());
      return Fail("Admitting an alert gave no outcome.");
    }
    outcome = ORV_TRY(sql::ToInt(rows->Row()[0]));
    const std::string who = rows->Row()[1].str();
    rows->Close();
    switch (outcome) {
      case static_cast<int64_t>(Full::kSource):
      case static_cast<int64_t>(Full::kRecipient):
      case static_cast<int64_t>(Full::kKept):
        return Fail(Refused(static_cast<Full>(outcome), who, b));  // rolled back
      default:
        return Ok();
    }
  }));
  switch (outcome) {
    case 0:
      return true;
    case 1:
      return false;
    default:
      return Fail("Admitting an alert gave the outcome " + std::to_string(outcome) + ".");
  }
}

Status AlertInbox::MarkListed(const std::string& recipient, const std::vector<int64_t>& ids) const {
  if (ids.empty()) return Ok();
  return map_.Db().TransactionTakingTurns([&](sql::Executor& ex) -> Status {
    const std::string in = IdList(ids);
    auto holds = ORV_TRY(map_.Select<AlertHold>(
        ex,
        "select * from orvella_alert_hold h where h.Recipient = :r and h.Listed = 0 and "
        "h.AlertId in (" +
            in + ")",
        {{"r", recipient}}));
    if (holds.empty()) return Ok();
    std::vector<AlertBox> boxes = ORV_TRY(LockBoxes(ex, map_, {recipient}));
    // Counted again under the box's lock: a listing beside this one may
    // have marked some of them meanwhile.
    auto [count, size] = ORV_TRY(CountAndSize(
        ex,
        "select count(*), cast(coalesce(sum(h.Size), 0) as bigint) from orvella_alert_hold h "
        "where h.Recipient = :r and h.Listed = 0 and h.AlertId in (" +
            in + ")",
        {{"r", recipient}}));
    if (count == 0) return Ok();
    ORV_TRY(
        ex.NamedExec("update orvella_alert_hold set listed = 1 where recipient = :r and "
                     "listed = 0 and alertid in (" +
                         in + ")",
                     {{"r", recipient}}));
    AlertBox& box = boxes.front();
    box.Unlisted = std::max<int64_t>(0, box.Unlisted - count);
    box.UnlistedSize = std::max<int64_t>(0, box.UnlistedSize - size);
    return map_.Update(ex, &box);
  });
}

Result<int64_t> AlertInbox::RemoveListedBefore(int64_t time) const {
  int64_t removed = 0;
  // Each batch goes on past the last: old alerts nobody listed stay, and
  // are not looked at again.
  int64_t after = 0;
  for (;;) {
    auto rows = ORV_TRY(map_.Db().NamedQuery(
        "select o.Id from orvella_message o where o.Type = :incoming and o.Received < :time and "
        "o.Id > :after and "
        "exists (select 1 from orvella_alert_hold h where h.AlertId = o.Id) and not exists "
        "(select 1 from orvella_alert_hold h where h.AlertId = o.Id and h.Listed <> 1) "
        "order by o.Id limit 500",
        {{"incoming", kIncoming}, {"time", time}, {"after", after}}));
    std::vector<int64_t> ids;
    while (rows->Next()) {
      if (!rows->Row().empty()) ids.push_back(ORV_TRY(sql::ToInt(rows->Row()[0])));
    }
    ORV_CHECK(rows->Err());
    rows->Close();
    if (ids.empty()) break;
    after = ids.back();
    for (int64_t id : ids) {
      ORV_CHECK(map_.Db().TransactionTakingTurns([&](sql::Executor& ex) -> Status {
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

Result<bool> AccountStore::SaveIncomingMessage(const EncryptedMessage& message,
                                               const std::string& source) {
  std::vector<std::string> to;
  for (const auto& [key, _] : message.Header) to.push_back(key);
  Bytes frame = ORV_TRY(message.ToBytes());
  return alerts_.Admit(frame, to, to, Bytes(source), kUnboundedAlerts,
                       tarnpost::message::UnixNow());
}

Result<std::vector<Message>> AccountStore::GetIncomingMessagesSince(uint64_t since,
                                                                    const std::string& recipient,
                                                                    uint64_t limit) const {
  // Oldest first, so that a page cut at its limit goes on from its last
  // entry; a cursor goes on inside its second first. Found through the
  // recipient's holds (an index), so that a listing costs what the
  // recipient keeps, not what everyone does.
  const int64_t n = static_cast<int64_t>(std::min<uint64_t>(limit, 1u << 20));
  std::vector<Message> out;
  uint64_t after = since;
  if (auto cursor = dap::DecodeListingCursor(since)) {
    out = ORV_TRY(dbmap_.Select<Message>(
        Db(),
        "select o.* from orvella_alert_hold h join orvella_message o on o.Id = h.AlertId where "
        "h.Recipient = :owner and o.Received = :time and o.Type = :incoming order by o.Id asc "
        "limit :n offset :skip",
        {{"owner", recipient},
         {"incoming", kIncoming},
         {"time", SinceValue(cursor->second)},
         {"n", n},
         {"skip", static_cast<int64_t>(cursor->skip)}}));
    after = cursor->second;
  }
  if (static_cast<int64_t>(out.size()) >= n) return out;
  auto later = ORV_TRY(dbmap_.Select<Message>(
      Db(),
      "select o.* from orvella_alert_hold h join orvella_message o on o.Id = h.AlertId where "
      "h.Recipient = :owner and o.Received > :time and o.Type = :incoming order by o.Received "
      "asc, o.Id asc limit :n",
      {{"owner", recipient},
       {"incoming", kIncoming},
       {"time", SinceValue(after)},
       {"n", n - static_cast<int64_t>(out.size())}}));
  out.insert(out.end(), std::make_move_iterator(later.begin()),
             std::make_move_iterator(later.end()));
  return out;
}

Result<dap::ResponseMessageList> Server::GetMessages(uint64_t since, const std::string& user,
                                                     bool /*context*/) {
  // Our clients of before the place was a field of its own sent it here.
  return ListAlerts(since, user, dap::DecodeListingCursor(since).has_value());
}

Result<dap::ResponseMessageList> Server::GetMessagesFrom(uint64_t listed_after,
                                                         const std::string& user,
                                                         bool /*context*/) {
  uint64_t at = listed_after;
  if (!dap::DecodeListingCursor(at) && at < dap::kPlainSinceWithPlace) {
    at = dap::EncodeListingCursor({at + 1, 0});
  }
  return ListAlerts(at, user, true);
}

Result<dap::ResponseMessageList> Server::ListAlerts(uint64_t since, const std::string& user,
                                                    bool marked) {
  // One page, oldest first: no more than one reply carries, in entries and
  // in bytes. Asked from a place, each entry names where the listing goes
  // on after it, and the last of a cut page says that more follow
  // (dap/listing.h); asked from plain seconds, the contexts stay empty.
  const uint64_t page_entries = marked ? dap::kListingPageEntries : dap::kPlainListingPageEntries;
  const uint64_t page_bytes = marked ? dap::kListingPageBytes : dap::kPlainListingPageBytes;
  auto rows = ORV_TRY(storage().GetIncomingMessagesSince(since, user, page_entries + 1));
  bool more = rows.size() > page_entries;
  if (more) rows.resize(page_entries);
  uint64_t bytes = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    bytes += rows[i].Data.size();
    if (i > 0 && bytes > page_bytes) {
      rows.resize(i);
      more = true;
      break;
    }
  }
  std::vector<uint64_t> after(rows.size());
  dap::ListingCursor at{0, 0};
  if (auto c = dap::DecodeListingCursor(since)) at = *c;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto second = static_cast<uint64_t>(std::max<int64_t>(rows[i].Received, 0));
    if (second == at.second) {
      ++at.skip;
    } else {
      at = {second, 1};
    }
    after[i] = dap::EncodeListingCursor(at);
  }
  // What the recipient is handed no longer holds its sources' shares.
  std::vector<int64_t> ids;
  for (const Message& row : rows) ids.push_back(row.Id);
  if (auto st = storage().alerts().MarkListed(user, ids); !st) {
    Report("Marking listed alerts.", st.error());
  }
  dap::ResponseMessageList out;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto listed = ToResponses({rows[i]}, "(GetMessages:DAP) Marshalling message");
    if (!listed || listed->empty()) continue;
    if (marked) {
      std::string text = std::to_string(after[i]);
      listed->front()->Context[std::string(dap::kListedAfterKey)] = Bytes(text.begin(), text.end());
    }
    out.push_back(std::move(listed->front()));
  }
  if (marked && more && !out.empty()) {
    out.back()->Context[std::string(dap::kMoreListedKey)] = Bytes("1");
  }
  return out;
}

AlertBounds Server::Bounds() const {
  return {MaxAlertsPerSource,        MaxAlertBytesPerSource,        MaxAlertsPerRecipient,
          MaxAlertBytesPerRecipient, MaxKeptAlertBytesPerRecipient, AlertLifetime};
}

Result<int64_t> Server::RemoveExpiredAlerts() {
  const int64_t now = tarnpost::message::UnixNow();
  next_sweep_ = now + AlertSweepInterval.count();
  if (AlertLifetime.count() <= 0) return int64_t{0};  // every alert is kept
  return storage().alerts().RemoveListedBefore(now - AlertLifetime.count());
}

Status Server::SaveMessageDescription(EncryptedMessage message, const std::string& remote) {
  // Anyone can send a frame that is not for the server itself; only what
  // fits an alert, for someone with an account here, within its source's
  // share and the recipient's bounds, is kept. The frame is encoded once;
  // which recipients have an account, the checks that depend on what is
  // kept, and the writes are one step (AlertInbox::AdmitForAccounts).
  auto frame = message.ToBytes();
  if (!frame) return Fail(Error::Protocol(6, "The alert cannot be encoded."));
  const size_t frame_size = frame->size() + tarnpost::wire::kFrameHeaderSize;
  if (frame_size > MaxAlertFrame) {
    return Fail(Error::Protocol(6, "An alert is at most " + std::to_string(MaxAlertFrame) +
                                       " bytes; this one has " + std::to_string(frame_size) + "."));
  }
  std::vector<std::string> to;
  for (const auto& [key, _] : message.Header) to.push_back(key);
  const int64_t now = tarnpost::message::UnixNow();
  // Whoever moves the next sweep on does this one.
  if (int64_t due = next_sweep_.load();
      now >= due && next_sweep_.compare_exchange_strong(due, now + AlertSweepInterval.count())) {
    if (auto removed = RemoveExpiredAlerts(); !removed) {
      Report("Removing expired alerts.", removed.error());
    }
  }
  auto admitted =
      storage().alerts().AdmitForAccounts(*frame, to, Bytes(net::SourceKey(remote)), Bounds(), now);
  if (!admitted) {
    if (admitted.error().kind == ErrorKind::kProtocol) return Fail(admitted.error());
    Report("Saving new alert to db.", admitted.error());
    return Fail(Error::Protocol(tarnpost::errors::kTryLater, "The alert cannot be stored now."));
  }
  return Ok();
}

}  // namespace orvella::dispatcher
