/*
 * Turns a dialect name into a Dialect, provides the two row errors, and builds the SQL text DbMap
 * runs against its database handle. Tables must be registered with AddTable before
 * CreateTablesIfNotExists, which creates them in registration order. InsertRow and UpdateRow bind
 * each value under its column name as a named parameter. For SQLite only, ForDialect quotes one
 * column reference in a query.
 */
#include "dispatcher/dbmap.h"

namespace orvella::dispatcher {

// Only these four exact lowercase names are matched; "Postgres" or "SQLite" fails.
Result<Dialect> DialectFromName(std::string_view name) {
  if (name == "mssql") return Dialect::kMssql;
  if (name == "mysql") return Dialect::kMysql;
  if (name == "postgres") return Dialect::kPostgres;
  if (name == "sqlite") return Dialect::kSqlite;
  return Fail("Unable to determine DB dialect.");
}

// Made as a sentinel carrying kNoRows, while SeveralRowsError is plain text with no code.
Error NoRowsError() { return Error::Sentinel(kNoRows, "sql: no rows in result set"); }

Error SeveralRowsError() { return Error::Text("sql: more than one row in result set"); }

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII A to Z change; other bytes, including those of multibyte UTF-8, pass through as
    // they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

std::string Quote(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::string TypeOf(Dialect d, ColumnKind kind) {
  bool pg = d == Dialect::kPostgres;
  switch (kind) {
    case ColumnKind::kInt:
      return "integer";
    case ColumnKind::kInt64:
      // Outside PostgreSQL a 64-bit column is declared "integer" as well.
      return pg ? "bigint" : "integer";
    case ColumnKind::kText:
      return "text";
    case ColumnKind::kBytes:
      return pg ? "bytea" : "blob";
  }
  // Reached only for a kind outside the listed cases.
  return "text";
}

// Only PostgreSQL and SQLite have drivers here; the other two dialects
// never get as far as creating tables.
std::string KeyColumn(Dialect d) {
  if (d == Dialect::kPostgres) return "\"id\" serial not null primary key";
  return "\"id\" integer not null primary key autoincrement";
}

std::string CreateTableSQL(Dialect dialect, const std::string& table,
                           const std::vector<ColumnInfo>& columns) {
  // The table name goes in unquoted, while each column name is quoted; the id column always comes
  // first.
  std::string sql = "create table if not exists " + table + " (" + KeyColumn(dialect);
  for (const auto& c : columns) sql += ", " + Quote(c.name) + " " + TypeOf(dialect, c.kind);
  return sql + ")";
}

}  // namespace

std::string DbMap::ForDialect(std::string_view query) const {
  std::string q(query);
  if (dialect_ != Dialect::kSqlite) return q;
  static constexpr std::string_view kBare = "o.To ", kQuoted = "o.\"To\" ";
  // The search resumes after the inserted text, so a replacement is never matched again; "o.To =
  // 1" becomes "o.\"To\" = 1", while "o.Total " is left alone because the pattern ends in a space.
  for (size_t at = q.find(kBare); at != std::string::npos;
       at = q.find(kBare, at + kQuoted.size())) {
    q.replace(at, kBare.size(), kQuoted);
  }
  return q;
}

void DbMap::AddTable(std::string name, std::vector<ColumnInfo> columns) {
  tables_.push_back({std::move(name), std::move(columns)});
}

Status DbMap::CreateTablesIfNotExists() {
  for (const auto& t : tables_) {
    // Stops at the first failing table, and tables created before it stay.
    ORV_TRY(db_->NamedExec(CreateTableSQL(dialect_, t.name, t.columns), {}));
  }
  return Ok();
}

Result<int64_t> DbMap::InsertRow(const std::string& table,
                                 const std::vector<std::pair<std::string, sql::Value>>& values) {
  std::string cols, params;
  sql::Args args;
  for (const auto& [name, value] : values) {
    if (!cols.empty()) {
      cols += ", ";
      params += ", ";
    }
    cols += Quote(name);
    params += ":" + name;
    // A column named twice binds only its last value, though it appears twice in the column list.
    args[name] = value;
  }
  std::string sql = "insert into " + table + " (" + cols + ") values (" + params + ")";
  // PostgreSQL tells the new Id only when asked for it.
  if (dialect_ == Dialect::kPostgres) sql += " returning \"id\"";
  auto result = ORV_TRY(db_->NamedExec(sql, args));
  return result.LastInsertId();
}

Status DbMap::UpdateRow(const std::string& table, int64_t id,
                        const std::vector<std::pair<std::string, sql::Value>>& values) {
  std::string sets;
  sql::Args args;
  for (const auto& [name, value] : values) {
    if (!sets.empty()) sets += ", ";
    sets += Quote(name) + " = :" + name;
    args[name] = value;
  }
  // "id" is the key and never one of the values.
  args["id"] = id;
  ORV_TRY(db_->NamedExec("update " + table + " set " + sets + " where \"id\" = :id", args));
  return Ok();
}

}  // namespace orvella::dispatcher
