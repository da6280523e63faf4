// Row types registered under fixed table names, each with an auto-increment
// key: the mapping layer of the account server. Tables are created from the
// registered types; rows are inserted and updated by their key and read
// back from queries written out in full, matching columns to fields by the
// type's column naming.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/row.h"
#include "db/statement.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace orvella::db {

class Registry {
 public:
  explicit Registry(std::shared_ptr<sql::Database> database) : db_(std::move(database)) {}

  sql::Database& Db() const { return *db_; }

  // Registers the type under the table name; its key field is the table's
  // auto-increment key. Tables are created in registration order.
  void AddTableWithName(const RowType& type, std::string name);
  // A unique index on columns of a registered table, made with the tables
  // (see CreateUniqueIndex: a table with duplicates keeps them, unindexed).
  void AddUniqueIndex(std::string table, std::vector<std::string> columns);
  // A plain index for lookups, named <table>_<columns>.
  void AddIndex(std::string table, std::vector<std::string> columns);
  // Creates every registered table that does not exist yet, and the indexes.
  Status CreateTablesIfNotExists();

  // The CREATE TABLE text of a registered table, for this database.
  std::string CreateTableText(const std::string& name) const;

  // Inserts every field but the key; sets the row's key to the new id.
  Status Insert(sql::Executor& ex, RowRef row) const;
  // Writes every field but the key into the row with the row's key.
  Status Update(sql::Executor& ex, RowRef row) const;

  // Every row of the query, in the order the database returns them.
  template <Row T>
  Result<std::vector<T>> Select(sql::Executor& ex, std::string_view query,
                                const sql::Args& args) const {
    std::vector<T> out;
    ORV_CHECK(ForEachRow(ex, query, args, [&](const sql::Rows& rows) -> Status {
      T row{};
      ORV_CHECK(ScanRow(rows, RowRef(&row)));
      out.push_back(std::move(row));
      return Ok();
    }));
    return out;
  }
  // The row of a query that names one: sql::NoRows() (not found) when
  // nothing matches. Where a table holds several rows for what should be
  // one (written before its unique index), the one with the lowest key.
  template <Row T>
  Result<T> SelectOne(sql::Executor& ex, std::string_view query, const sql::Args& args) const {
    auto rows = ORV_TRY(Select<T>(ex, query, args));
    if (rows.empty()) return Fail(sql::NoRows());
    size_t first = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
      if (KeyOf(RowRef(&rows[i])) < KeyOf(RowRef(&rows[first]))) first = i;
    }
    return std::move(rows[first]);
  }

 private:
  struct Registered {
    const RowType* type;
    std::string name;
  };
  struct Index {
    std::string table;
    std::vector<std::string> columns;
    bool unique;
  };
  const Registered* Find(const RowType& type) const;
  bool Postgres() const { return db_->DriverName() == "postgres"; }

  std::shared_ptr<sql::Database> db_;
  std::vector<Registered> tables_;
  std::vector<Index> indexes_;
};

}  // namespace orvella::db
