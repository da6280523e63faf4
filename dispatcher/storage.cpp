// The account server's tables and queries.

#include "dispatcher/storage.h"

#include <algorithm>
#include <limits>

#include "dap/listing.h"
#include "db/clause.h"
#include "db/statement.h"
#include "lib/log/diag.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/message/message.h"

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

// A "since" beyond what the column holds means nothing is newer.
int64_t SinceValue(uint64_t since) {
  return static_cast<int64_t>(std::min<uint64_t>(since, std::numeric_limits<int64_t>::max()));
}

std::string Like(const std::string& address) { return "%" + address + "%"; }

// The newest of the rows one name selects: publishing a name again (a newly
// linked device publishes "profile" once more, not knowing the account has
// it) adds a row, and what it says is what holds from then on, for readers
// and for updates alike. The older rows are kept as they are.
Result<Message> Newest(Result<std::vector<Message>> rows) {
  if (!rows) return Fail(std::move(rows.error()));
  if (rows->empty()) return Fail(sql::NoRows());
  auto newest = std::max_element(rows->begin(), rows->end(),
                                 [](const Message& a, const Message& b) { return a.Id < b.Id; });
  return std::move(*newest);
}

// What a row of a message, an upload or a value is counted for: what the
// account chose to store in it.
int64_t RowBytes(const std::string& name, const std::string& to, uint64_t data) {
  return static_cast<int64_t>(std::min<uint64_t>(
      data + name.size() + to.size(), static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

// The refusal travels to the requester as a protocol error of its own
// text, so that the user learns why.
Error AccountFull(int64_t stored, int64_t more, uint64_t bound) {
  return Error::Protocol(6, "The account's storage is full: it holds " + std::to_string(stored) +
                                " of its " + std::to_string(bound) + " bytes, and " +
                                std::to_string(more) + " more do not fit.");
}

}  // namespace

uint64_t UploadBytes(const std::string& name, const std::vector<std::string>& to, size_t header,
                     uint64_t length) {
  uint64_t row = static_cast<uint64_t>(RowBytes(name, Join(to), header));
  return length > std::numeric_limits<uint64_t>::max() - row ? std::numeric_limits<uint64_t>::max()
                                                             : length + row;
}

Result<Dialect> DialectFromName(std::string_view name) {
  if (name == "mssql") return Dialect::kMssql;
  if (name == "mysql") return Dialect::kMysql;
  if (name == "postgres") return Dialect::kPostgres;
  if (name == "sqlite") return Dialect::kSqlite;
  return Fail("Unable to determine DB dialect.");
}

const db::RowType& User::Describe() {
  static const db::RowType type = db::RowType::Make<User>(
      "User",
      {db::Key("Id", &User::Id), db::Text("Name", &User::Name),
       db::Text("Receiving", &User::Receiving), db::Int64("RegisteredOn", &User::RegisteredOn)},
      kLower);
  return type;
}

const db::RowType& Identity::Describe() {
  static const db::RowType type = db::RowType::Make<Identity>(
      "Identity",
      {db::Key("Id", &Identity::Id), db::Int("Owner", &Identity::Owner),
       db::Text("Signing", &Identity::Signing), db::Blob("Encrypting", &Identity::Encrypting)},
      kLower);
  return type;
}

const db::RowType& Message::Describe() {
  static const db::RowType type = db::RowType::Make<Message>(
      "Message",
      {db::Key("Id", &Message::Id), db::Text("To", &Message::To),
       db::Text("Sender", &Message::Sender), db::Int("Owner", &Message::Owner),
       db::Text("Name", &Message::Name), db::Blob("Data", &Message::Data),
       db::Int("Type", &Message::Type), db::Int64("Received", &Message::Received),
       db::Blob("Source", &Message::Source)},
      kLower);
  return type;
}

const db::RowType& File::Describe() {
  static const db::RowType type = db::RowType::Make<File>(
      "File",
      {db::Key("Id", &File::Id), db::Int("Owner", &File::Owner), db::Text("To", &File::To),
       db::Text("Sender", &File::Sender), db::Text("Name", &File::Name),
       db::Text("Path", &File::Path), db::Int64("Length", &File::Length),
       db::Blob("Message", &File::Message), db::Int64("Received", &File::Received),
       db::Int64("Pending", &File::Pending)},
      kLower);
  return type;
}

const db::RowType& Storage::Describe() {
  static const db::RowType type = db::RowType::Make<Storage>(
      "Storage",
      {db::Key("Id", &Storage::Id), db::Text("Key", &Storage::Key),
       db::Blob("Value", &Storage::Value), db::Int("Owner", &Storage::Owner)},
      kLower);
  return type;
}

const db::RowType& AlertDigest::Describe() {
  static const db::RowType type = db::RowType::Make<AlertDigest>(
      "AlertDigest",
      {db::Key("Id", &AlertDigest::Id), db::Text("Digest", &AlertDigest::Digest),
       db::Int64("Received", &AlertDigest::Received)},
      kLower);
  return type;
}

std::string AlertFrameDigest(BytesView frame) {
  return HexEncode(tarnpost::crypto::HashSHA(frame));
}

const db::RowType& Usage::Describe() {
  static const db::RowType type =
      db::RowType::Make<Usage>("Usage",
                               {db::Key("Id", &Usage::Id), db::Int("Owner", &Usage::Owner),
                                db::Int64("Stored", &Usage::Stored)},
                               kLower);
  return type;
}

Result<tarnpost::message::EncryptedMessage> Message::ToDispatch() const {
  return tarnpost::message::CreateEncryptedMessageFromBytes(Data);
}

Result<tarnpost::message::EncryptedMessage> File::ToDispatch() const {
  return tarnpost::message::CreateEncryptedMessageFromBytes(Message);
}

AccountStore::AccountStore(std::shared_ptr<sql::Database> database) : dbmap_(std::move(database)) {}

Result<std::unique_ptr<AccountStore>> AccountStore::Open(const std::string& db_type,
                                                         const std::string& db_conn) {
  ORV_TRY(DialectFromName(db_type));
  auto db = ORV_TRY(sql::Open(db_type, db_conn));
  std::unique_ptr<AccountStore> store(new AccountStore(std::move(db)));
  store->CreateTables();
  ORV_CHECK(store->dbmap_.CreateTablesIfNotExists());
  ORV_CHECK(store->AddMissingColumns());
  // A table of uploads made before they were written in two steps has no
  // pending column; each of its rows is a finished upload. (Unquoted: SQLite
  // reads a quoted name that is no column as a text.)
  if (auto probe = store->Db().NamedQuery("select f.pending from orvella_data_msg f where 1 = 0", {});
      probe) {
    (*probe)->Close();
  } else {
    ORV_TRY(store->Db().NamedExec(
        "alter table orvella_data_msg add column \"pending\" bigint not null default 0", {}));
  }
  // Every account is counted afresh from its rows, so that the counts sum
  // to what the server stores.
  ORV_CHECK(store->CountAllAccounts());
  return store;
}

namespace {

// What one account's rows hold, as an expression of the account's id.
std::string CountedExpression(const std::string& owner) {
  return "cast((select coalesce(sum(length(o.Data) + length(o.Name) + length(o.To)), 0) "
         "from orvella_message o where o.Owner = " + owner + ") + (select coalesce(sum(f.Length + "
         "length(f.Message) + length(f.Name) + length(f.To)), 0) from orvella_data_msg f where "
         "f.Owner = " + owner + ") + (select coalesce(sum(length(s.Key) + length(s.Value)), 0) from "
         "orvella_storage s where s.Owner = " + owner + ") as bigint)";
}

}  // namespace

Status AccountStore::CountAllAccounts() {
  return Db().Transaction([&](sql::Executor& ex) -> Status {
    ORV_TRY(ex.NamedExec("delete from orvella_usage", {}));
    ORV_TRY(ex.NamedExec("insert into orvella_usage (\"owner\", \"stored\") select u.Id, " +
                             CountedExpression("u.Id") + " from orvella_user u",
                         {}));
    return Ok();
  });
}

void AccountStore::CreateTables() {
  dbmap_.AddTableWithName(User::Describe(), "orvella_user");
  dbmap_.AddTableWithName(Identity::Describe(), "orvella_identity");
  dbmap_.AddTableWithName(Message::Describe(), "orvella_message");
  dbmap_.AddTableWithName(File::Describe(), "orvella_data_msg");
  dbmap_.AddTableWithName(Storage::Describe(), "orvella_storage");
  dbmap_.AddTableWithName(Usage::Describe(), "orvella_usage");
  dbmap_.AddTableWithName(AlertDigest::Describe(), "orvella_alert_digest");
  dbmap_.AddUniqueIndex("orvella_user", {"receiving"});
  dbmap_.AddUniqueIndex("orvella_identity", {"signing"});
  dbmap_.AddUniqueIndex("orvella_storage", {"owner", "key"});
  dbmap_.AddUniqueIndex("orvella_usage", {"owner"});
  dbmap_.AddUniqueIndex("orvella_alert_digest", {"digest"});
  // Every fetch of a stored message looks it up by its name.
  dbmap_.AddIndex("orvella_message", {"name"});
  // Listings and removals of alerts go by their time.
  dbmap_.AddIndex("orvella_message", {"type", "received"});
  AlertInbox::AddTables(dbmap_);
  // The sweep removes digests by their time.
  dbmap_.AddIndex("orvella_alert_digest", {"received"});
}

Status AccountStore::AddMissingColumns() {
  // Tables are made only when missing, so a table of an older start lacks
  // the columns added since; they are added empty.
  const bool postgres = Db().DriverName() == "postgres";
  struct Column {
    const char* table;
    const char* name;
  } const added[] = {{"orvella_message", "source"}};
  for (const Column& c : added) {
    const std::string table = c.table, column = std::string("\"") + c.name + "\"";
    if (postgres) {
      // One statement, so that two servers starting at once cannot both add it.
      ORV_TRY(Db().NamedExec("alter table " + table + " add column if not exists " + column +
                                 " bytea not null default ''::bytea",
                             {}));
      continue;
    }
    auto columns = ORV_TRY(Db().NamedQuery("pragma table_info(" + table + ")", {}));
    bool found = false;
    while (columns->Next()) {
      // cid, name, type, notnull, dflt_value, pk
      if (columns->Row().size() > 1 && columns->Row()[1].str() == c.name) found = true;
    }
    ORV_CHECK(columns->Err());
    columns->Close();
    if (!found) {
      ORV_TRY(Db().NamedExec("alter table " + table + " add column " + column +
                                 " blob not null default x''",
                             {}));
    }
  }
  return Ok();
}

Result<User> AccountStore::UserForIdentity(sql::Executor& ex, const std::string& address) const {
  return dbmap_.SelectOne<User>(ex,
                                "select u.Id, u.Name, u.Receiving, u.RegisteredOn from "
                                "orvella_user u, orvella_identity i where u.Id = i.Owner and "
                                "i.Signing = :key",
                                {{"key", address}});
}

Result<User> AccountStore::UserForIdentity(const std::string& address) const {
  return UserForIdentity(Db(), address);
}

Result<bool> AccountStore::HasAccount(const std::vector<std::string>& addresses) const {
  for (const auto& a : addresses) {
    auto user = UserForIdentity(a);
    if (user) return true;
    if (!user.error().IsNotFound()) return Fail(user.error());
  }
  return false;
}

Status AccountStore::Register(const std::string& address, const std::string& name) {
  // The check and the two inserts are one transaction, and the unique
  // indexes refuse a second account that a concurrent registration made.
  return Db().Transaction([&](sql::Executor& ex) -> Status {
    auto existing = UserForIdentity(ex, address);
    if (existing) return Ok();
    if (!existing.error().IsNotFound()) return Fail(existing.error());
    User account;
    account.Name = name;
    account.Receiving = address;
    account.RegisteredOn = tarnpost::message::UnixNow();
    ORV_CHECK(dbmap_.Insert(ex, &account));
    Identity id;
    id.Owner = account.Id;
    id.Signing = address;
    return dbmap_.Insert(ex, &id);
  });
}

Result<int64_t> AccountStore::OwnerFor(const std::string& author) const {
  if (author.empty()) return int64_t{-1};
  auto user = UserForIdentity(author);
  if (!user) {
    log::Println("Got error getting user for identity.");
    return Fail(user.error());
  }
  return user->Id;
}

Status AccountStore::SaveMessage(const std::string& name, const std::vector<std::string>& to,
                                 const std::string& author, const EncryptedMessage& message,
                                 int64_t type) {
  int64_t owner = ORV_TRY(OwnerFor(author));
  Bytes data = ORV_TRY(message.ToBytes());
  Message row;
  row.To = Join(to);
  row.Sender = author;
  row.Owner = owner;
  row.Name = name;
  row.Data = std::move(data);
  row.Type = type;
  row.Received = tarnpost::message::UnixNow();
  if (owner < 0) return dbmap_.Insert(Db(), &row);
  const int64_t bytes = RowBytes(row.Name, row.To, row.Data.size());
  return Db().Transaction([&](sql::Executor& ex) -> Status {
    ORV_CHECK(Charge(ex, owner, bytes));
    return dbmap_.Insert(ex, &row);
  });
}

int64_t AlertRowBytes(size_t data, const std::vector<std::string>& to) {
  return RowBytes("", Join(to), data);
}

Result<bool> AccountStore::SaveIncomingMessage(const EncryptedMessage& message,
                                               const std::string& source) {
  std::vector<std::string> to;
  for (const auto& [key, _] : message.Header) to.push_back(key);
  Bytes frame = ORV_TRY(message.ToBytes());
  return alerts_.Admit(frame, to, to, Bytes(source), kUnboundedAlerts,
                       tarnpost::message::UnixNow());
}

Result<int64_t> AccountStore::BeginUpload(const std::string& name,
                                          const std::vector<std::string>& to,
                                          const std::string& author,
                                          const EncryptedMessage& message, const std::string& key,
                                          uint64_t length) {
  int64_t owner = ORV_TRY(OwnerFor(author));
  if (owner < 0) return Fail("An upload needs its author's account.");
  Bytes data = ORV_TRY(message.ToBytes());
  const uint64_t bytes = UploadBytes(name, to, data.size(), length);
  // Past what the counters hold is past any bound as well.
  const auto delta = static_cast<int64_t>(
      std::min<uint64_t>(bytes, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  File row;
  row.Owner = owner;
  row.To = Join(to);
  row.Sender = author;
  row.Name = name;
  row.Path = key;
  row.Length = static_cast<int64_t>(std::min<uint64_t>(
      length, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  row.Message = std::move(data);
  row.Received = tarnpost::message::UnixNow();
  row.Pending = 1;
  MutexLock lock(uploads_mu_);
  ORV_CHECK(Db().Transaction([&](sql::Executor& ex) -> Status {
    if (const uint64_t total_bound = max_total_bytes_; total_bound > 0) {
      auto rows = ORV_TRY(ex.NamedQuery(
          "select cast(coalesce(sum(u.Stored), 0) as bigint) from orvella_usage u", {}));
      int64_t total = 0;
      if (rows->Next() && !rows->Row().empty()) total = ORV_TRY(sql::ToInt(rows->Row()[0]));
      ORV_CHECK(rows->Err());
      rows->Close();
      const uint64_t held = static_cast<uint64_t>(std::max<int64_t>(total, 0));
      if (held > total_bound || static_cast<uint64_t>(delta) > total_bound - held) {
        return Fail(Error::Protocol(
            6, "The server's storage is full: it holds " + std::to_string(total) + " of its " +
                   std::to_string(total_bound) + " bytes, and " + std::to_string(delta) +
                   " more do not fit."));
      }
    }
    ORV_CHECK(Charge(ex, owner, delta));
    return dbmap_.Insert(ex, &row);
  }));
  return row.Id;
}

Status AccountStore::FinishUpload(int64_t id) {
  ORV_TRY(Db().NamedExec("update orvella_data_msg set \"pending\" = 0 where \"id\" = :id",
                         {{"id", id}}));
  return Ok();
}

Status AccountStore::AbandonUpload(int64_t id) {
  return Db().Transaction([&](sql::Executor& ex) -> Status {
    auto rows = ORV_TRY(dbmap_.Select<File>(
        ex, "select * from orvella_data_msg f where f.Id = :id", {{"id", id}}));
    if (rows.empty()) return Ok();
    const File& row = rows.front();
    ORV_TRY(ex.NamedExec("delete from orvella_data_msg where \"id\" = :id", {{"id", id}}));
    const int64_t bytes = static_cast<int64_t>(
        std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(row.Length, 0)) +
                               static_cast<uint64_t>(RowBytes(row.Name, row.To, row.Message.size())),
                           static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
    return Charge(ex, row.Owner, -bytes);
  });
}

Result<std::vector<File>> AccountStore::PendingUploadsBefore(int64_t time) const {
  return dbmap_.Select<File>(
      Db(), "select * from orvella_data_msg f where f.Pending = 1 and f.Received < :time",
      {{"time", time}});
}

Result<int64_t> AccountStore::TotalStoredBytes() const {
  auto rows = ORV_TRY(
      Db().NamedQuery("select cast(coalesce(sum(u.Stored), 0) as bigint) from orvella_usage u", {}));
  int64_t total = 0;
  if (rows->Next() && !rows->Row().empty()) total = ORV_TRY(sql::ToInt(rows->Row()[0]));
  ORV_CHECK(rows->Err());
  rows->Close();
  return total;
}

Result<std::vector<Message>> AccountStore::GetIncomingMessagesSince(
    uint64_t since, const std::string& recipient, uint64_t limit) const {
  // Oldest first, so that a page cut at its limit goes on from its last
  // entry; a cursor goes on inside its second first.
  const int64_t n = static_cast<int64_t>(std::min<uint64_t>(limit, 1u << 20));
  std::vector<Message> out;
  uint64_t after = since;
  if (auto cursor = dap::DecodeListingCursor(since)) {
    out = ORV_TRY(dbmap_.Select<Message>(
        Db(),
        "select * from orvella_message o where o.To like :owner and o.Received = :time and "
        "o.Type = :incoming order by o.Id asc limit :n offset :skip",
        {{"owner", Like(recipient)},
         {"incoming", kIncoming},
         {"time", SinceValue(cursor->second)},
         {"n", n},
         {"skip", static_cast<int64_t>(cursor->skip)}}));
    after = cursor->second;
  }
  if (static_cast<int64_t>(out.size()) >= n) return out;
  auto later = ORV_TRY(dbmap_.Select<Message>(
      Db(),
      "select * from orvella_message o where o.To like :owner and o.Received > :time and "
      "o.Type = :incoming order by o.Received asc, o.Id asc limit :n",
      {{"owner", Like(recipient)},
       {"incoming", kIncoming},
       {"time", SinceValue(after)},
       {"n", n - static_cast<int64_t>(out.size())}}));
  out.insert(out.end(), std::make_move_iterator(later.begin()),
             std::make_move_iterator(later.end()));
  return out;
}

Result<int64_t> AccountStore::RemoveAlertsReceivedBefore(int64_t time) {
  return alerts_.RemoveListedBefore(time);
}

Result<std::vector<Message>> AccountStore::GetOutgoingMessagesFor(uint64_t since,
                                                                  const std::string& author) const {
  User user = ORV_TRY(UserForIdentity(author));
  return dbmap_.Select<Message>(Db(),
                                "select * from orvella_message o where o.Owner = :owner and "
                                "(o.Type = 0 or o.Type = 1) and o.Received > :time "
                                "order by o.Received desc, o.Id desc",
                                {{"owner", user.Id}, {"time", SinceValue(since)}});
}

Result<std::vector<Message>> AccountStore::GetOutgoingPublicMessagesFor(
    uint64_t since, const std::string& author, const std::string& reader) const {
  User user = ORV_TRY(UserForIdentity(author));
  return dbmap_.Select<Message>(
      Db(),
      "select * from orvella_message o where o.Owner = :owner and (o.To like :recv or o.To = '') "
      "and o.Received > :time and o.Type = 0 order by o.Received desc, o.Id desc",
      {{"owner", user.Id}, {"recv", Like(reader)}, {"time", SinceValue(since)}});
}

Result<Message> AccountStore::GetOutgoingMessageWithName(const std::string& name,
                                                         const std::string& author,
                                                         const std::string& reader) const {
  User user = ORV_TRY(UserForIdentity(author));
  return Newest(dbmap_.Select<Message>(
      Db(),
      "select * from orvella_message o where o.Owner = :owner and o.Name = :name and ((o.To like "
      ":recv and o.Type = 1) or (o.To = '' and o.Type = 0))",
      {{"owner", user.Id}, {"name", name}, {"recv", Like(reader)}}));
}

Result<Message> AccountStore::GetAnyMessageWithName(const std::string& name,
                                                    const std::string& author) const {
  User user = ORV_TRY(UserForIdentity(author));
  return Newest(dbmap_.Select<Message>(
      Db(), "select * from orvella_message o where o.Owner = :owner and o.Name = :name",
      {{"owner", user.Id}, {"name", name}}));
}

Result<File> AccountStore::GetDataMessageNamed(const std::string& name, const std::string& author,
                                               const std::string& reader) const {
  User user = ORV_TRY(UserForIdentity(author));
  return dbmap_.SelectOne<File>(Db(),
                                "select * from orvella_data_msg o where o.Owner = :owner and "
                                "o.Name = :name and (o.To like :recv or o.To = '') and "
                                "o.Pending = 0",
                                {{"owner", user.Id}, {"name", name}, {"recv", Like(reader)}});
}

Status AccountStore::UpdateMessage(const std::string& name, const std::string& author,
                                   const EncryptedMessage& message) {
  Bytes data = ORV_TRY(message.ToBytes());
  return Db().Transaction([&](sql::Executor& ex) -> Status {
    User user = ORV_TRY(UserForIdentity(ex, author));
    Message row = ORV_TRY(Newest(dbmap_.Select<Message>(
        ex, "select * from orvella_message o where o.Owner = :owner and o.Name = :name",
        {{"owner", user.Id}, {"name", name}})));
    ORV_CHECK(Charge(ex, user.Id,
                     static_cast<int64_t>(data.size()) - static_cast<int64_t>(row.Data.size())));
    row.Data = data;
    return dbmap_.Update(ex, &row);
  });
}

Status AccountStore::SetData(const std::string& user, const std::string& key, const Bytes& value) {
  User account = ORV_TRY(UserForIdentity(user));
  const int64_t bytes = RowBytes(key, "", value.size());
  // Update the key's row, else insert it: one transaction, on a unique index.
  return Db().Transaction([&](sql::Executor& ex) -> Status {
    auto old = ORV_TRY(dbmap_.Select<Storage>(
        ex, "select * from orvella_storage s where s.Owner = :owner and s.Key = :key",
        {{"owner", account.Id}, {"key", key}}));
    // A table written before its unique index may hold the key more than
    // once; each of its rows gets the value.
    int64_t delta = old.empty() ? bytes : 0;
    for (const Storage& row : old) delta += bytes - RowBytes(row.Key, "", row.Value.size());
    ORV_CHECK(Charge(ex, account.Id, delta));
    if (!old.empty()) {
      db::UpdateStatement update;
      update.Table = "orvella_storage";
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
    return dbmap_.Insert(ex, &row);
  });
}

Result<Bytes> AccountStore::GetData(const std::string& user, const std::string& key) const {
  Storage row = ORV_TRY(dbmap_.SelectOne<Storage>(
      Db(),
      "select s.Key, s.Value from orvella_storage s, orvella_user u, orvella_identity i where "
      "s.Key = :key and u.Id = i.Owner and i.Signing = :signing and u.Id = s.Owner",
      {{"key", key}, {"signing", user}}));
  return row.Value;
}

Result<Usage> AccountStore::UsageOf(sql::Executor& ex, int64_t owner) const {
  auto rows = ORV_TRY(dbmap_.Select<Usage>(
      ex, "select * from orvella_usage u where u.Owner = :owner", {{"owner", owner}}));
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
  ORV_CHECK(dbmap_.Insert(ex, &usage));
  return usage;
}

Status AccountStore::Charge(sql::Executor& ex, int64_t owner, int64_t delta) const {
  if (owner < 0 || delta == 0) return Ok();
  Usage usage = ORV_TRY(UsageOf(ex, owner));
  const uint64_t bound = std::min<uint64_t>(
      max_account_bytes_, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  const uint64_t stored = static_cast<uint64_t>(std::max<int64_t>(usage.Stored, 0));
  if (delta > 0 && (stored > bound || static_cast<uint64_t>(delta) > bound - stored)) {
    return Fail(AccountFull(usage.Stored, delta, bound));
  }
  usage.Stored = std::max<int64_t>(0, usage.Stored + delta);
  return dbmap_.Update(ex, &usage);
}

Result<int64_t> AccountStore::StoredBytes(int64_t owner) const {
  int64_t stored = 0;
  ORV_CHECK(Db().Transaction([&](sql::Executor& ex) -> Status {
    stored = ORV_TRY(UsageOf(ex, owner)).Stored;
    return Ok();
  }));
  return stored;
}

Status AccountStore::Reserve(int64_t owner, uint64_t bytes) {
  // Past what the counter holds is past any bound as well.
  const auto delta = static_cast<int64_t>(
      std::min<uint64_t>(bytes, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  return Db().Transaction([&](sql::Executor& ex) -> Status { return Charge(ex, owner, delta); });
}

Status AccountStore::Unreserve(int64_t owner, uint64_t bytes) {
  const auto delta = static_cast<int64_t>(
      std::min<uint64_t>(bytes, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  return Db().Transaction([&](sql::Executor& ex) -> Status { return Charge(ex, owner, -delta); });
}

}  // namespace orvella::dispatcher
