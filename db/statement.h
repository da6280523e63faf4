// The five statements: select, insert, update, delete and create table.
// Each compiles to SQL text with ":name" parameters and runs through an
// executor of the SQL access layer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/clause.h"
#include "db/row.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace orvella::db {

// Runs the query and hands each row to fn; stops at fn's first error.
Status ForEachRow(sql::Executor& ex, std::string_view query, const sql::Args& args,
                  const std::function<Status(const sql::Rows&)>& fn);

// A column of a table to create.
struct Field {
  std::string Name;
  std::string Type;
};

class SelectStatement {
 public:
  std::string Table;  // written into the SQL unquoted
  ClausePtr WhereClause;
  ClausePtr LimitClause;
  ClausePtr OrderClause;

  SelectStatement() = default;
  explicit SelectStatement(std::string table) : Table(std::move(table)) {}

  // Adds "column" = value to the AND list.
  SelectStatement& Where(std::string column, sql::Value value);
  // Adds a clause to the AND list; a WHERE clause that is not an AND list
  // aborts the task ("Cannot and to something that isn't an AND Clause.").
  SelectStatement& WhereClauseAnd(ClausePtr clause);
  SelectStatement& Order(std::string key, bool ascending);
  SelectStatement& Limit(int64_t number);

  // WHERE, ORDER BY, LIMIT, in that order whatever order they were set in.
  Compiled Compile() const;

  // Reads at most one row (the statement keeps LIMIT 1 afterwards) and builds
  // the row's references. No row is no error and leaves dest untouched.
  Status One(sql::Executor& ex, RowRef dest);
  // Appends every row to dest; references are left as scanned.
  template <Row T>
  Status All(sql::Executor& ex, std::vector<T>* dest) const {
    return ForEachRow(ex, [dest](const sql::Rows& rows) -> Status {
      T row{};
      ORV_CHECK(ScanRow(rows, RowRef(&row)));
      dest->push_back(std::move(row));
      return Ok();
    });
  }
  Result<sql::ExecResult> Exec(sql::Executor& ex) const;

  // Runs the query and hands each row to fn; stops at fn's first error.
  Status ForEachRow(sql::Executor& ex, const std::function<Status(const sql::Rows&)>& fn) const;

  // The form inside a reference written as JSON (without "Value").
  json::Json ToJSON() const;
};

class InsertStatement {
 public:
  std::string Table;
  // Column name to value; columns are listed in this order.
  std::vector<std::pair<std::string, sql::Value>> Values;
  // Called with the new row's id when the database reports one.
  std::function<void(int64_t)> postExec;
  // A column whose new value the statement returns (RETURNING), which is
  // how PostgreSQL reports the id of a new row; empty for none.
  std::string Returning;

  // Sets a column, replacing an earlier value of it.
  InsertStatement& Set(std::string column, sql::Value value);
  // The parameters are the bare column names.
  Compiled Compile() const;
  Result<sql::ExecResult> Exec(sql::Executor& ex) const;
};

class UpdateStatement {
 public:
  std::string Table;
  ClausePtr Where;
  ClausePtr Columns;  // in practice a SetClause of NamedEquality
  std::function<void()> postExec;

  // Without Where or Columns the task aborts: a programming error.
  Compiled Compile() const;
  Result<sql::ExecResult> Exec(sql::Executor& ex) const;
};

class DeleteStatement {
 public:
  std::string Table;
  ClausePtr Where;

  Compiled Compile() const;
  Result<sql::ExecResult> Exec(sql::Executor& ex) const;
};

// CREATE [UNIQUE] INDEX IF NOT EXISTS <Name> ON <Table> (<columns>).
class CreateIndexStatement {
 public:
  std::string Name;
  std::string Table;
  std::vector<std::string> Columns;
  bool Unique = true;

  Compiled Compile() const;
  Result<sql::ExecResult> Exec(sql::Executor& ex) const;
};

// Makes a unique index on the columns, named <table>_<columns>_unique. A
// table that already holds several rows with the same values in them keeps
// its rows and gets no index (a diagnostic line says so), so that a file
// written before the index existed still opens; the callers' operations
// then work on the first of such rows.
Status CreateUniqueIndex(sql::Executor& ex, const std::string& table,
                         const std::vector<std::string>& columns);

class CreateTableStatement {
 public:
  std::string Name;
  std::vector<Field> Fields;
  bool Force = false;  // without it: IF NOT EXISTS
  std::string Key;     // primary-key column; empty for none

  Compiled Compile() const;
  Result<sql::ExecResult> Exec(sql::Executor& ex) const;
};

}  // namespace orvella::db
