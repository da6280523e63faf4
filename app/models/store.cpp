/*
 * Keeps settings as key/value rows in an SQLite file, and lets the Store act as the database it
 * opens by forwarding to its connection. CreateStore opens the connection before it creates the
 * table, because table creation is given the Store itself as its database, and the forwarders fail
 * until conn_ is set. The get and set methods fail until table_ is set. A write updates first and
 * inserts only when no row matched, both in one transaction.
 */
#include "app/models/store.h"

#include "db/db.h"

namespace orvella::models {

const db::RowType& Record::Describe() {
  // Built on the first call and shared by every later one.
  static const db::RowType type = db::RowType::Make<Record>(
      "Record", {db::Text("Key", &Record::Key), db::Blob("Value", &Record::Value)});
  return type;
}

namespace {

// "?", "#" and "%" mean something in an SQLite URI file name; escaped, a
// data directory may hold them and still name the same file.
std::string EscapeUriPath(std::string_view path) {
  // Each character is escaped on its own, so the "%" of an added escape is never escaped again:
  // "a?b#c%41" becomes "a%3fb%23c%2541".
  std::string out;
  for (char c : path) {
    if (c == '?') {
      out += "%3f";
    } else if (c == '#') {
      out += "%23";
    } else if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Store::Store(std::string filename) : Filename(std::move(filename)) {}
Store::~Store() = default;

Status Store::GetConnection() {
  conn_ =
      ORV_TRY(sql::Open("sqlite3", "file:" + EscapeUriPath(Filename) + "?cache=shared&mode=rwc"));
  return Ok();
}

Status Store::CreateTables() {
  Record fresh;
  auto [table, created] = db::CreateTableFromStruct(TableName(), *this, false, &fresh);
  ORV_CHECK(created);
  ORV_CHECK(db::CreateUniqueIndex(*this, TableName(), {"key"}));
  // This is set only after both steps succeed, so a failed CreateTables leaves the get and set
  // methods returning an error.
  table_ = table;
  return Ok();
}

Status Store::SetBytes(std::string_view key, BytesView value) {
  if (!table_) return Fail("The settings table has not been created.");
  return Transaction([&](sql::Executor& ex) -> Status {
    auto updated =
        ORV_TRY(ex.NamedExec("UPDATE " + TableName() + " SET value = :value WHERE key = :key",
                             {{"value", sql::Value::Blob(Bytes(value))}, {"key", key}}));
    int64_t changed = ORV_TRY(updated.RowsAffected());
    // Any count above zero means the key exists and nothing is inserted, including a count of two
    // in a file holding duplicate rows of the key.
    if (changed > 0) return Ok();
    Record record{std::string(key), Bytes(value)};
    ORV_TRY(table_->Insert(&record).Exec(ex));
    return Ok();
  });
}

Status Store::Set(std::string_view key, std::string_view value) { return SetBytes(key, value); }

Result<Bytes> Store::GetBytes(std::string_view key) {
  if (!table_) return Fail("The settings table has not been created.");
  Record record;
  ORV_CHECK(table_->Get().Where("key", key).One(*this, &record));
  return record.Value;
}

Result<std::string> Store::Get(std::string_view key) { return GetBytes(key); }

Result<std::string> Store::GetDefault(std::string_view key, std::string_view fallback) {
  std::string value = ORV_TRY(Get(key));
  // A stored empty value and a missing key both give the fallback: "" yields "dflt", while "a,b"
  // is returned as it is.
  if (value.empty()) return std::string(fallback);
  return value;
}

std::string Store::DriverName() const { return conn_ ? conn_->DriverName() : "sqlite3"; }

Result<sql::ExecResult> Store::NamedExec(std::string_view query, const sql::Args& args) {
  if (!conn_) return Fail("The settings database is not open.");
  return conn_->NamedExec(query, args);
}

Result<std::unique_ptr<sql::Rows>> Store::NamedQuery(std::string_view query,
                                                     const sql::Args& args) {
  if (!conn_) return Fail("The settings database is not open.");
  return conn_->NamedQuery(query, args);
}

Status Store::Transaction(const std::function<Status(sql::Executor&)>& fn) {
  if (!conn_) return Fail("The settings database is not open.");
  return conn_->Transaction(fn);
}

Result<std::shared_ptr<Store>> CreateStore(const std::string& path) {
  auto store = std::make_shared<Store>(path);
  ORV_CHECK(store->GetConnection());
  ORV_CHECK(store->CreateTables());
  return store;
}

}  // namespace orvella::models
