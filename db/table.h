// Tables made from row types: column names and types come from the row's
// fields, and the table builds the statements for a given row.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/refs.h"
#include "db/row.h"
#include "db/statement.h"
#include "lib/sql/sql.h"

namespace orvella::db {

class Table {
 public:
  virtual ~Table() = default;
  virtual DeleteStatement Delete(RowRef row) = 0;
  virtual SelectStatement Get() = 0;
  virtual InsertStatement Insert(RowRef row) = 0;
  virtual UpdateStatement Update(RowRef row) = 0;
};

// Tables by name.
using TableMap = std::map<std::string, std::shared_ptr<Table>>;

class BasicTable : public Table {
 public:
  std::string TableName;
  std::vector<Field> Fieldset;
  std::string Key;              // empty when the row type has no key
  sql::Executor* DB = nullptr;  // the executor the table was made with; it outlives the table

  // A select of the whole table.
  SelectStatement Get() override;
  // Reads the row whose column equals value into row (One).
  Status GetBy(RowRef row, std::string column, sql::Value value);
  // An insert of every column but the key; running it sets the row's key to
  // the new id and rebuilds its references.
  InsertStatement Insert(RowRef row) override;
  // An update of every column but the key, WHERE the key equals the row's.
  UpdateStatement Update(RowRef row) override;
  DeleteStatement Delete(RowRef row) override;
  CreateTableStatement CreateTable(bool force) const;
};

// The column type of a field kind: "serial" for the key on PostgreSQL,
// else numeric, integer, real, blob (bytea on PostgreSQL), text, or unknown.
std::string ConvertKindToDB(const sql::Database& database, Kind kind, bool is_key);

// Creates the table (IF NOT EXISTS unless forced) from the row's fields. The
// table comes back also when creating it failed.
std::pair<std::shared_ptr<BasicTable>, Status> CreateTableFromStruct(std::string name,
                                                                     sql::Database& database,
                                                                     bool force, RowRef row);

}  // namespace orvella::db
