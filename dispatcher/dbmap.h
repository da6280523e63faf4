// The dispatcher's mapped tables: row types registered under fixed table
// names with an auto-increment Id, created when missing, written by Id and
// read back by column name. Column names are the field names in lower case,
// which the queries' unquoted names match on PostgreSQL and SQLite alike.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace orvella::dispatcher {

enum class Dialect { kMssql, kMysql, kPostgres, kSqlite };

// The dialect named by a DBType, by exact match: "mssql", "mysql",
// "postgres" or "sqlite".
Result<Dialect> DialectFromName(std::string_view name);

// A select-one that finds no row, or more than one.
inline constexpr const char* kNoRows = "sql.ErrNoRows";
Error NoRowsError();
Error SeveralRowsError();

// ASCII lower case: the column name of a field.
std::string LowerCase(std::string_view s);

enum class ColumnKind { kInt, kInt64, kText, kBytes };

// One mapped field: its name (the column is its lower-case form), its kind,
// and where it lives in the row. Integers are held as int64_t, texts and
// byte strings as std::string.
template <class Row>
struct Column {
  std::string field;
  ColumnKind kind;
  int64_t Row::*integer = nullptr;
  std::string Row::*string = nullptr;
};

template <class Row>
Column<Row> IntColumn(std::string field, int64_t Row::*m) {
  return {std::move(field), ColumnKind::kInt, m, nullptr};
}
template <class Row>
Column<Row> Int64Column(std::string field, int64_t Row::*m) {
  return {std::move(field), ColumnKind::kInt64, m, nullptr};
}
template <class Row>
Column<Row> TextColumn(std::string field, std::string Row::*m) {
  return {std::move(field), ColumnKind::kText, nullptr, m};
}
template <class Row>
Column<Row> BytesColumn(std::string field, std::string Row::*m) {
  return {std::move(field), ColumnKind::kBytes, nullptr, m};
}

// A registered table: the key field Id first, then the other columns.
template <class Row>
struct TableMap {
  std::string name;
  std::vector<Column<Row>> columns;  // without the key
};

// The column-independent part of the layer, shared by all row types.
struct ColumnInfo {
  std::string name;  // lower case
  ColumnKind kind;
};

class DbMap {
 public:
  DbMap(std::shared_ptr<sql::Database> db, Dialect dialect)
      : db_(std::move(db)), dialect_(dialect) {}

  sql::Database& db() const { return *db_; }
  Dialect dialect() const { return dialect_; }

  // Registers a table to create; tables are created in registration order.
  void AddTable(std::string name, std::vector<ColumnInfo> columns);
  // Creates every registered table that does not exist yet.
  Status CreateTablesIfNotExists();

  // Inserts the values (column, value) and returns the new row's Id.
  Result<int64_t> InsertRow(const std::string& table,
                            const std::vector<std::pair<std::string, sql::Value>>& values);
  // Sets the values in the row with the given Id.
  Status UpdateRow(const std::string& table, int64_t id,
                   const std::vector<std::pair<std::string, sql::Value>>& values);

  template <class Row>
  Result<int64_t> Insert(const TableMap<Row>& t, Row& row) {
    row.Id = ORV_TRY(InsertRow(t.name, Values(t, row)));
    return row.Id;
  }
  // Writes every column of the row, by its Id.
  template <class Row>
  Status Update(const TableMap<Row>& t, const Row& row) {
    return UpdateRow(t.name, row.Id, Values(t, row));
  }

  // The query as the dialect reads it. SQLite takes no keyword as a column
  // name after "o.", so the column To is quoted there.
  std::string ForDialect(std::string_view query) const;

  // Every row of the query, in the order the database returns them.
  template <class Row>
  Result<std::vector<Row>> Select(const TableMap<Row>& t, std::string_view query,
                                  const sql::Args& args) {
    auto rows = ORV_TRY(db_->NamedQuery(ForDialect(query), args));
    std::vector<Row> out;
    while (rows->Next()) {
      Row row{};
      ORV_CHECK(Scan(t, *rows, row));
      out.push_back(std::move(row));
    }
    ORV_CHECK(rows->Err());
    rows->Close();
    return out;
  }
  // Exactly one row; no row and several rows are errors.
  template <class Row>
  Result<Row> SelectOne(const TableMap<Row>& t, std::string_view query, const sql::Args& args) {
    auto rows = ORV_TRY(db_->NamedQuery(ForDialect(query), args));
    if (!rows->Next()) {
      ORV_CHECK(rows->Err());
      return Fail(NoRowsError());
    }
    Row row{};
    ORV_CHECK(Scan(t, *rows, row));
    if (rows->Next()) return Fail(SeveralRowsError());
    ORV_CHECK(rows->Err());
    rows->Close();
    return row;
  }

 private:
  template <class Row>
  static std::vector<std::pair<std::string, sql::Value>> Values(const TableMap<Row>& t,
                                                                const Row& row) {
    std::vector<std::pair<std::string, sql::Value>> v;
    for (const auto& c : t.columns) v.emplace_back(LowerCase(c.field), CellOf(c, row));
    return v;
  }
  template <class Row>
  static sql::Value CellOf(const Column<Row>& c, const Row& row) {
    switch (c.kind) {
      case ColumnKind::kInt:
      case ColumnKind::kInt64:
        return sql::Value(row.*c.integer);
      case ColumnKind::kText:
        return sql::Value(row.*c.string);
      case ColumnKind::kBytes:
        return sql::Value::Blob(row.*c.string);
    }
    return {};
  }
  // Reads the cells of the current row into the fields whose lower-case
  // names match the column names; other columns are ignored.
  template <class Row>
  static Status Scan(const TableMap<Row>& t, const sql::Rows& rows, Row& row) {
    const auto& names = rows.Columns();
    const auto& cells = rows.Row();
    for (size_t i = 0; i < names.size() && i < cells.size(); ++i) {
      std::string col = LowerCase(names[i]);
      if (col == "id") {
        row.Id = ORV_TRY(sql::ToInt(cells[i]));
        continue;
      }
      for (const auto& c : t.columns) {
        if (LowerCase(c.field) != col) continue;
        if (c.integer) {
          row.*c.integer = ORV_TRY(sql::ToInt(cells[i]));
        } else if (c.kind == ColumnKind::kBytes) {
          row.*c.string = ORV_TRY(sql::ToBytes(cells[i]));
        } else {
          row.*c.string = ORV_TRY(sql::ToText(cells[i]));
        }
        break;
      }
    }
    return Ok();
  }
  std::shared_ptr<sql::Database> db_;
  Dialect dialect_;
  struct Registered {
    std::string name;
    std::vector<ColumnInfo> columns;
  };
  std::vector<Registered> tables_;
};

// The schema of a table, for registration.
template <class Row>
std::vector<ColumnInfo> ColumnsOf(const TableMap<Row>& t) {
  std::vector<ColumnInfo> out;
  for (const auto& c : t.columns) out.push_back({LowerCase(c.field), c.kind});
  return out;
}

}  // namespace orvella::dispatcher
