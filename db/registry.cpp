/*
 * Keeps the registered tables, each a row type with a table name, and the index requests. It
 * creates all of them and inserts or updates rows by their row type. Columns come from the row
 * type's fields, skipping HasMany and excluded fields, in table creation as well as in inserts and
 * updates. Find matches a row type by address, so a row's type must be the very object that was
 * registered.
 */
#include "db/registry.h"

#include "db/clause.h"
#include "db/statement.h"

namespace orvella::db {

namespace {

// Column types of registered tables. PostgreSQL keeps 64-bit integers in
// bigint; SQLite's integer holds them all.
std::string ColumnType(bool postgres, Kind kind) {
  // The key becomes serial in PostgreSQL and an autoincrement integer in SQLite; a HasOne stores
  // the referenced id as an integer, and kinds not listed fall to text.
  switch (kind) {
    case Kind::kKey:
      return postgres ? "serial not null primary key"
                      : "integer not null primary key autoincrement";
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kHasOne:
      return "integer";
    case Kind::kInt64:
      return postgres ? "bigint" : "integer";
    case Kind::kFloat64:
      return postgres ? "double precision" : "real";
    case Kind::kBytes:
      return postgres ? "bytea" : "blob";
    default:
      return "text";
  }
}

}  // namespace

void Registry::AddTableWithName(const RowType& type, std::string name) {
  // Only the address of the type is kept, so the RowType must outlive the registry.
  tables_.push_back({&type, std::move(name)});
}

void Registry::AddUniqueIndex(std::string table, std::vector<std::string> columns) {
  indexes_.push_back({std::move(table), std::move(columns), true});
}

void Registry::AddIndex(std::string table, std::vector<std::string> columns) {
  indexes_.push_back({std::move(table), std::move(columns), false});
}

const Registry::Registered* Registry::Find(const RowType& type) const {
  for (const auto& t : tables_) {
    if (t.type == &type) return &t;
  }
  return nullptr;
}

std::string Registry::CreateTableText(const std::string& name) const {
  CreateTableStatement create;
  create.Name = name;
  // Every registration under this name adds its fields, so two types registered under one name
  // give one table holding both column sets.
  for (const auto& t : tables_) {
    if (t.name != name) continue;
    for (const FieldDesc& f : t.type->fields()) {
      if (f.kind == Kind::kHasMany || f.Excluded()) continue;
      create.Fields.push_back({t.type->ColumnName(f), ColumnType(Postgres(), f.kind)});
    }
  }
  return create.Compile().text;
}

Status Registry::CreateTablesIfNotExists() {
  // Tables are created before any index, since each index names a table.
  for (const auto& t : tables_) ORV_TRY(db_->NamedExec(CreateTableText(t.name), {}));
  for (const auto& i : indexes_) {
    if (i.unique) {
      ORV_CHECK(CreateUniqueIndex(*db_, i.table, i.columns));
      continue;
    }
    // A plain index is named after its table with "_" and each column appended, e.g. table "users"
    // on {"a", "b"} gives "users_a_b".
    CreateIndexStatement index{i.table, i.table, i.columns, false};
    for (const auto& c : i.columns) index.Name += "_" + c;
    ORV_TRY(index.Exec(*db_));
  }
  return Ok();
}

Status Registry::Insert(sql::Executor& ex, RowRef row) const {
  const Registered* t = Find(row.type());
  if (!t) return Fail("sql: no table is registered for " + row.type().name());
  InsertStatement insert;
  insert.Table = t->name;
  const FieldDesc* key = nullptr;
  for (const FieldDesc& f : row.type().fields()) {
    if (f.kind == Kind::kKey) {
      // The key is left out of the insert so the database assigns it; if several fields are keys,
      // the last one is used.
      key = &f;
    } else if (f.kind != Kind::kHasMany && !f.Excluded()) {
      insert.Set(row.type().ColumnName(f), FieldValue(row, f));
    }
  }
  if (!key) return Fail("sql: " + row.type().name() + " has no key");
  // PostgreSQL tells the new id only when asked for it.
  if (Postgres()) insert.Returning = row.type().ColumnName(*key);
  auto result = ORV_TRY(insert.Exec(ex));
  // The new id is written back into the row, so a later Update finds it by key.
  row.At<PrimaryKey>(*key) = ORV_TRY(result.LastInsertId());
  return Ok();
}

Status Registry::Update(sql::Executor& ex, RowRef row) const {
  const Registered* t = Find(row.type());
  if (!t) return Fail("sql: no table is registered for " + row.type().name());
  auto set = std::make_shared<SetClause>();
  UpdateStatement update;
  update.Table = t->name;
  for (const FieldDesc& f : row.type().fields()) {
    std::string column = row.type().ColumnName(f);
    if (f.kind == Kind::kKey) {
      // The key only selects the row and is never among the SET columns.
      update.Where = std::make_shared<NamedEquality>(column, FieldValue(row, f));
    } else if (f.kind != Kind::kHasMany && !f.Excluded()) {
      set->Clauses.push_back(std::make_shared<NamedEquality>(column, FieldValue(row, f)));
    }
  }
  // A type without a key fails before executing, so no update runs without a WHERE.
  if (!update.Where) return Fail("sql: " + row.type().name() + " has no key");
  update.Columns = std::move(set);
  ORV_TRY(update.Exec(ex));
  return Ok();
}

}  // namespace orvella::db
