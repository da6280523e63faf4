/*
 * Maps row types onto tables by walking a row's fields with examineObject. The walk derives column
 * names (snake case of the field name) and column types, creates the table, and builds insert,
 * update, delete and select statements for a given row. Reference fields are stored as the id they
 * hold, or 0 when unset. The key column is never written by insert or update; it appears only in
 * the WHERE of update and delete, and the new id comes back through the insert's post-step.
 */
#include "db/table.h"

namespace orvella::db {

std::string ConvertKindToDB(const sql::Database& database, Kind kind, bool is_key) {
  // The driver name alone decides the dialect: only postgres gets serial keys and bytea.
  bool postgres = database.DriverName() == "postgres";
  // Checked before the kind, so any key is serial on PostgreSQL; on other drivers a key falls
  // through to its kind.
  if (is_key && postgres) return "serial";
  switch (kind) {
    case Kind::kBool:
      return "numeric";
    case Kind::kInt:
    case Kind::kKey:
    case Kind::kHasOne:
      return "integer";
    case Kind::kFloat64:
      return "real";
    case Kind::kBytes:
      return postgres ? "bytea" : "blob";
    case Kind::kText:
      return "text";
    // Kinds not listed above, such as kInt64, become the literal type name unknown.
    default:
      return "unknown";
  }
}

std::pair<std::shared_ptr<BasicTable>, Status> CreateTableFromStruct(std::string name,
                                                                     sql::Database& database,
                                                                     bool force, RowRef row) {
  auto table = std::make_shared<BasicTable>();
  table->TableName = std::move(name);
  table->DB = &database;
  examineObject(
      row,
      {
          .primary_key =
              [&](PrimaryKey&, const FieldDesc& f) {
                // The key field's snake-case name also becomes Table::Key, which CreateTable turns
                // into the primary-key constraint.
                std::string column = toSnakeCase(f.name);
                table->Fieldset.push_back({column, ConvertKindToDB(database, Kind::kInt, true)});
                table->Key = column;
              },
          .has_one =
              [&](OneRef&, const FieldDesc& f) {
                // A has-one reference is stored as an integer column holding the referenced id.
                table->Fieldset.push_back(
                    {toSnakeCase(f.name), ConvertKindToDB(database, Kind::kInt, false)});
              },
          .other =
              [&](const sql::Value&, Kind kind, const FieldDesc& f) {
                table->Fieldset.push_back(
                    {toSnakeCase(f.name), ConvertKindToDB(database, kind, false)});
              },
      });
  auto result = table->CreateTable(force).Exec(database);
  // The table is returned either way; only the status tells whether CREATE succeeded.
  Status status = result ? Ok() : Status(std::unexpected(result.error()));
  return {table, status};
}

SelectStatement BasicTable::Get() { return SelectStatement(TableName); }

Status BasicTable::GetBy(RowRef row, std::string column, sql::Value value) {
  // A table built without an executor cannot run the read.
  if (!DB) return Fail("The table has no database.");
  return Get().Where(std::move(column), std::move(value)).One(*DB, row);
}

CreateTableStatement BasicTable::CreateTable(bool force) const {
  return CreateTableStatement{TableName, Fieldset, force, Key};
}

InsertStatement BasicTable::Insert(RowRef row) {
  InsertStatement s;
  s.Table = TableName;
  examineObject(row, {
                         .has_one =
                             [&](OneRef& ref, const FieldDesc& f) {
                               // An unset reference is written as 0.
                               s.Set(toSnakeCase(f.name), sql::Value(ref ? ref->Value : 0));
                             },
                         .other = [&](const sql::Value& v, Kind,
                                      const FieldDesc& f) { s.Set(toSnakeCase(f.name), v); },
                     });
  // Captures the RowRef, so the row must still exist when Exec runs; the reported id is passed to
  // loadRelationships.
  s.postExec = [row](int64_t id) { loadRelationships(row, id); };
  return s;
}

namespace {

// The key column and value of a row; empty and 0 without a key field.
std::pair<std::string, int64_t> KeyColumn(RowRef row) {
  // Stays empty and 0 if no field is a primary key.
  std::pair<std::string, int64_t> key{"", 0};
  examineObject(row, {.primary_key = [&](PrimaryKey& id, const FieldDesc& f) {
                  key = {toSnakeCase(f.name), id};
                }});
  return key;
}

}  // namespace

UpdateStatement BasicTable::Update(RowRef row) {
  auto set = std::make_shared<SetClause>();
  examineObject(row, {
                         .has_one =
                             [&](OneRef& ref, const FieldDesc& f) {
                               set->Clauses.push_back(std::make_shared<NamedEquality>(
                                   toSnakeCase(f.name), sql::Value(ref ? ref->Value : 0)));
                             },
                         .other =
                             [&](const sql::Value& v, Kind, const FieldDesc& f) {
                               set->Clauses.push_back(
                                   std::make_shared<NamedEquality>(toSnakeCase(f.name), v));
                             },
                     });
  auto [column, id] = KeyColumn(row);
  UpdateStatement s;
  s.Table = TableName;
  // With no key, column is empty, giving WHERE "" = :variable_, as RowsWithoutAKey shows.
  s.Where = std::make_shared<NamedEquality>(column, sql::Value(id));
  s.Columns = std::move(set);
  // An update yields no new id, so -1 is passed in place of one.
  s.postExec = [row] { loadRelationships(row, -1); };
  return s;
}

DeleteStatement BasicTable::Delete(RowRef row) {
  auto [column, id] = KeyColumn(row);
  DeleteStatement s;
  s.Table = TableName;
  s.Where = std::make_shared<NamedEquality>(column, sql::Value(id));
  return s;
}

}  // namespace orvella::db
