// Accounts: registration (with the per-source bound on new accounts), the bytes each account is
// counted as storing, and named values; and the account server's operations over them.

#include "dispatcher/accounts.h"

#include <algorithm>
#include <limits>

#include "db/clause.h"
#include "db/statement.h"
#include "dispatcher/server.h"
#include "dispatcher/sql_text.h"
#include "lib/log/diag.h"
#include "lib/net/source.h"
#include "tarnpost/message/message.h"

namespace orvella::dispatcher {

namespace {

// The refusal travels to the requester as a protocol error of its own
// text, so that the user learns why.
Error AccountFull(int64_t stored, int64_t more, uint64_t bound) {
  // The text carries the figures of the refusal: for stored 900, bound 1000 and more 200 it reads
  // "it holds 900 of its 1000 bytes, and 200 more do not fit."
  return Error::Protocol(6, "The account's storage is full: it holds " + std::to_string(stored) +
                                " of its " + std::to_string(bound) + " bytes, and " +
                                std::to_string(more) + " more do not fit.");
}

// What one account's rows hold, as an expression of the account's id.
std::string CountedExpression(const std::string& owner) {
  // The owner is spliced in as SQL text, so it must be a column or a placeholder, as the callers
  // here pass ("u.Id", ":owner"). Each coalesce turns the null sum of a table with no rows for the
  // owner into 0, so one empty table does not make the whole total null.
  return "cast((select coalesce(sum(length(o.Data) + length(o.Name) + length(o.To)), 0) "
         "from orvella_message o where o.Owner = " +
         owner +
         ") + (select coalesce(sum(f.Length + "
         "length(f.Message) + length(f.Name) + length(f.To)), 0) from orvella_data_msg f where "
         "f.Owner = " +
         owner +
         ") + (select coalesce(sum(length(s.Key) + length(s.Value)), 0) from "
         "orvella_storage s where s.Owner = " +
         owner + ") as bigint)";
}

// The name a registration gives the account; none without one.
std::string NameOf(const std::map<std::string, Bytes>& keys) {
  auto name = keys.find("name");
  return name == keys.end() ? std::string() : name->second;
}

}  // namespace

// Replaces any earlier bound. The pointer is read without a lock, hence the header's rule to call
// this before serving.
void Accounts::BoundNewAccounts(int64_t per_source, std::chrono::seconds window) {
  new_accounts_ = std::make_unique<net::SourceRate>(per_source, window);
}

// The delete and the recount share one transaction, so a failed insert rolls the delete back and
// leaves the earlier counts in place.
Status Accounts::CountAll() const {
  return map_.Db().Transaction([&](sql::Executor& ex) -> Status {
    ORV_TRY(ex.NamedExec("delete from orvella_usage", {}));
    ORV_TRY(ex.NamedExec("insert into orvella_usage (\"owner\", \"stored\") select u.Id, " +
                             CountedExpression("u.Id") + " from orvella_user u",
                         {}));
    return Ok();
  });
}

Result<User> Accounts::UserForIdentity(sql::Executor& ex, const std::string& address) const {
  return map_.SelectOne<User>(ex,
                              "select u.Id, u.Name, u.Receiving, u.RegisteredOn from "
                              "orvella_user u, orvella_identity i where u.Id = i.Owner and "
                              "i.Signing = :key",
                              {{"key", address}});
}

// Runs on the registry's database directly, outside any caller's transaction.
Result<User> Accounts::UserForIdentity(const std::string& address) const {
  return UserForIdentity(map_.Db(), address);
}

Result<bool> Accounts::HasAccount(sql::Executor& ex, const std::string& address) const {
  auto rows = ORV_TRY(ex.NamedQuery(
      "select count(*) from orvella_user u, orvella_identity i where u.Id = i.Owner and "
      "i.Signing = :key",
      {{"key", address}}));
  // A count query yields one row; without it, the driver's error is passed on first, else a
  // failure of its own.
  if (!rows->Next() || rows->Row().empty()) {
    ORV_CHECK(rows->Err());
    return Fail("Counting accounts gave no count.");
  }
  const int64_t found = ORV_TRY(sql::ToInt(rows->Row()[0]));
  rows->Close();
  // More than one identity row for the address still counts as one answer: true.
  return found > 0;
}

Status Accounts::Register(const std::string& address, const std::string& name) const {
  // The check and the two inserts are one transaction, and the unique
  // indexes refuse a second account that a concurrent registration made.
  return map_.Db().Transaction([&](sql::Executor& ex) -> Status {
    auto existing = UserForIdentity(ex, address);
    // An address that already has an account succeeds unchanged, so registering twice is harmless.
    if (existing) return Ok();
    // Only not-found lets registration go on; any other lookup error aborts the transaction.
    if (!existing.error().IsNotFound()) return Fail(existing.error());
    User account;
    account.Name = name;
    account.Receiving = address;
    account.RegisteredOn = tarnpost::message::UnixNow();
    // The insert is relied on to fill account.Id, which the identity row below takes as its owner.
    ORV_CHECK(map_.Insert(ex, &account));
    Identity id;
    id.Owner = account.Id;
    id.Signing = address;
    return map_.Insert(ex, &id);
  });
}

Status Accounts::RegisterFrom(const std::string& source, const std::string& address,
                              const std::string& name) const {
  // Registering again, as a linked device does, makes no new account.
  auto existing = UserForIdentity(address);
  // This check runs before the source's bound is consulted, so re-registering takes no slot from
  // the source.
  if (existing) return Ok();
  if (!existing.error().IsNotFound()) return Fail(existing.error());
  // Take uses up one of the source's slots; it is refused once the window's limit is reached.
  if (new_accounts_ && !new_accounts_->Take(source)) {
    return Fail(Error::Protocol(6, "Too many new accounts from this address: at most " +
                                       std::to_string(new_accounts_->limit()) + " in " +
                                       std::to_string(
                                       std::chrono::duration_cast<std::chrono::seconds>(
                                           new_accounts_->window())
                                           .count()) + " seconds."));
  }
  Status st = Register(address, name);
  // A registration that failed gives its slot back, so errors do not use up the source's bound.
  if (!st && new_accounts_) new_accounts_->GiveBack(source);
  return st;
}

Result<int64_t> Accounts::OwnerFor(const std::string& author) const {
  // -1 is the owner Charge ignores, so rows without an author are charged to nobody.
  if (author.empty()) return int64_t{-1};
  auto user = UserForIdentity(author);
  if (!user) {
    log::Println("Got error getting user for identity.");
    return Fail(user.error());
  }
  return user->Id;
}

Status Accounts::SetData(const std::string& user, const std::string& key,
                         const Bytes& value) const {
  User account = ORV_TRY(UserForIdentity(user));
  // The size the row will count as once it holds the new value; its To part is empty.
  const int64_t bytes = RowBytes(key, "", value.size());
  // Update the key's row, else insert it: one transaction, on a unique index.
  return map_.Db().Transaction([&](sql::Executor& ex) -> Status {
    auto old = ORV_TRY(map_.Select<Storage>(
        ex, "select * from orvella_storage s where s.Owner = :owner and s.Key = :key",
        {{"owner", account.Id}, {"key", key}}));
    // A table written before its unique index may hold the key more than
    // once; each of its rows gets the value.
    int64_t delta = old.empty() ? bytes : 0;
    // Two old rows, each counting 6 bytes, replaced by a value counting 10 give a delta of
    // (10-6)+(10-6) = 8. With no old row, the delta is the whole 10.
    for (const Storage& row : old) delta += bytes - RowBytes(row.Key, "", row.Value.size());
    // Charged before anything is written, so a refusal fails the transaction and nothing is
    // stored.
    ORV_CHECK(Charge(ex, account.Id, delta));
    if (!old.empty()) {
      db::UpdateStatement update;
      update.Table = "orvella_storage";
      // Matching on owner and key updates every duplicate row at once, as the delta above assumed.
      update.Where = std::make_shared<db::AndClauses>(std::vector<db::ClausePtr>{
          std::make_shared<db::NamedEquality>("owner", sql::Value(account.Id)),
          std::make_shared<db::NamedEquality>("key", sql::Value(key))});
      update.Columns = std::make_shared<db::SetClause>(std::vector<db::ClausePtr>{
          std::make_shared<db::NamedEquality>("value", sql::Value::Blob(value))});
      ORV_TRY(update.Exec(ex));
      return Ok();
    }
    Storage row;
    row.Key = key;
    row.Value = value;
    row.Owner = account.Id;
    return map_.Insert(ex, &row);
  });
}

Result<Bytes> Accounts::GetData(const std::string& user, const std::string& key) const {
  // The key is found through the address's identity. An address without an account, or a key
  // without a value, gives SelectOne's error.
  Storage row = ORV_TRY(map_.SelectOne<Storage>(
      map_.Db(),
      "select s.Key, s.Value from orvella_storage s, orvella_user u, orvella_identity i where "
      "s.Key = :key and u.Id = i.Owner and i.Signing = :signing and u.Id = s.Owner",
      {{"key", key}, {"signing", user}}));
  return row.Value;
}

Result<Usage> Accounts::UsageOf(sql::Executor& ex, int64_t owner) const {
  auto rows = ORV_TRY(map_.Select<Usage>(ex, "select * from orvella_usage u where u.Owner = :owner",
                                         {{"owner", owner}}));
  // With a counter row present it is used as it stands; the rows are counted only when it is
  // missing.
  if (!rows.empty()) return rows.front();
  auto counted =
      ORV_TRY(ex.NamedQuery("select " + CountedExpression(":owner"), {{"owner", owner}}));
  if (!counted->Next() || counted->Row().empty()) {
    ORV_CHECK(counted->Err());
    return Fail("Counting an account's bytes gave no count.");
  }
  Usage usage;
  usage.Owner = owner;
  usage.Stored = ORV_TRY(sql::ToInt(counted->Row()[0]));
  counted->Close();
  // Storing the fresh count means later charges adjust this row instead of counting again.
  ORV_CHECK(map_.Insert(ex, &usage));
  return usage;
}

Status Accounts::Charge(sql::Executor& ex, int64_t owner, int64_t delta) const {
  // Negative owners and zero deltas write nothing and create no usage row.
  if (owner < 0 || delta == 0) return Ok();
  Usage usage = ORV_TRY(UsageOf(ex, owner));
  // The bound is capped at the counter's range, so the unsigned arithmetic below stays comparable
  // to int64 values.
  const uint64_t bound = std::min<uint64_t>(
      max_account_bytes_, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  // A negative counter is treated as 0 for the check.
  const uint64_t stored = static_cast<uint64_t>(std::max<int64_t>(usage.Stored, 0));
  // Comparing delta with bound - stored avoids the overflow of stored + delta, and testing stored
  // > bound first keeps the subtraction from wrapping. With bound 1000 and stored 900, a delta of
  // 100 fits exactly, while 101 is refused. Only growth is checked; shrinking always passes.
  if (delta > 0 && (stored > bound || static_cast<uint64_t>(delta) > bound - stored)) {
    return Fail(AccountFull(usage.Stored, delta, bound));
  }
  // The counter is floored at 0, so giving back more than was counted cannot make it negative.
  usage.Stored = std::max<int64_t>(0, usage.Stored + delta);
  return map_.Update(ex, &usage);
}

Result<int64_t> Accounts::StoredBytes(int64_t owner) const {
  int64_t stored = 0;
  // A transaction of its own, because UsageOf may insert the missing counter row.
  ORV_CHECK(map_.Db().Transaction([&](sql::Executor& ex) -> Status {
    stored = ORV_TRY(UsageOf(ex, owner)).Stored;
    return Ok();
  }));
  return stored;
}

Result<int64_t> Accounts::TotalStoredBytes(sql::Executor& ex) const {
  auto rows = ORV_TRY(
      ex.NamedQuery("select cast(coalesce(sum(u.Stored), 0) as bigint) from orvella_usage u", {}));
  int64_t total = 0;
  // Without a row the total stays 0; a driver error is still reported below.
  if (rows->Next() && !rows->Row().empty()) total = ORV_TRY(sql::ToInt(rows->Row()[0]));
  ORV_CHECK(rows->Err());
  rows->Close();
  return total;
}

Result<int64_t> Accounts::TotalStoredBytes() const { return TotalStoredBytes(map_.Db()); }

Status Accounts::Reserve(int64_t owner, uint64_t bytes) const {
  // Past what the counter holds is past any bound as well.
  const auto delta = static_cast<int64_t>(
      std::min<uint64_t>(bytes, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  return map_.Db().Transaction(
      [&](sql::Executor& ex) -> Status { return Charge(ex, owner, delta); });
}

// The clamp keeps the value at most int64 max, whose negation is representable, so -delta cannot
// overflow.
Status Accounts::Unreserve(int64_t owner, uint64_t bytes) const {
  const auto delta = static_cast<int64_t>(
      std::min<uint64_t>(bytes, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  return map_.Db().Transaction(
      [&](sql::Executor& ex) -> Status { return Charge(ex, owner, -delta); });
}

Status Server::Register(const std::string& user, const std::map<std::string, Bytes>& keys) {
  // The account's name comes from the "name" key, and is empty without one.
  return storage().accounts().Register(user, NameOf(keys));
}

Status Server::RegisterFrom(const std::string& remote, const std::string& user,
                            const std::map<std::string, Bytes>& keys) {
  // The remote is reduced to its source key, so requests from one source share a bound.
  return storage().accounts().RegisterFrom(net::SourceKey(remote), user, NameOf(keys));
}

Status Server::SetData(const std::string& user, const std::string& key, const Bytes& data) {
  return storage().accounts().SetData(user, key, data);
}

Result<Bytes> Server::GetData(const std::string& user, const std::string& key) {
  return storage().accounts().GetData(user, key);
}

Status Server::Unregister(const std::string& /*user*/,
                          const std::map<std::string, Bytes>& /*keys*/) {
  // Nothing is removed: the account, its identities and its rows stay, and the call reports
  // success.
  return Ok();
}

}  // namespace orvella::dispatcher
