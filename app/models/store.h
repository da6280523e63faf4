// The settings store: the client's one database connection ("settings.db" in
// the data directory) with a small key/value table. It is also the executor
// and database of every client table and statement, and is shared by all
// request tasks for the life of the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/bytes.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace orvella::db {
class BasicTable;
class RowType;
}  // namespace orvella::db

namespace orvella::models {

// The row of the settings table. A unique index on key keeps one row per
// key; a file that already holds several rows of one key keeps them (and
// gets no index), and every Set then writes all of them alike.
struct Record {
  std::string Key;
  Bytes Value;
  static const db::RowType& Describe();
};

class Store : public sql::Database {
 public:
  explicit Store(std::string filename);
  ~Store() override;

  // Opens the pool on "file:<Filename>?cache=shared&mode=rwc".
  Status GetConnection();
  // Creates the settings table when missing, and its unique index on key.
  Status CreateTables();
  std::string TableName() const { return Prefix + "records"; }

  // Updates the key's row, or inserts it when there is none, in one
  // transaction.
  Status SetBytes(std::string_view key, BytesView value);
  Status Set(std::string_view key, std::string_view value);
  // A key that is not present (or holds an empty value) reads as empty.
  Result<Bytes> GetBytes(std::string_view key);
  Result<std::string> Get(std::string_view key);
  Result<std::string> GetDefault(std::string_view key, std::string_view fallback);

  // The embedded connection.
  std::string DriverName() const override;
  Result<sql::ExecResult> NamedExec(std::string_view query, const sql::Args& args) override;
  Result<std::unique_ptr<sql::Rows>> NamedQuery(std::string_view query,
                                                const sql::Args& args) override;
  Status Transaction(const std::function<Status(sql::Executor&)>& fn) override;

  std::string Filename;
  std::string Prefix;

 private:
  std::shared_ptr<sql::Database> conn_;
  std::shared_ptr<db::BasicTable> table_;
};

// Opens the store on the file and creates its table. Start-up calls it with
// the data directory joined with "settings.db".
Result<std::shared_ptr<Store>> CreateStore(const std::string& path);

}  // namespace orvella::models
