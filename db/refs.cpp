/*
 * Reference runs One, Exec and Compile on its select, first checking with HasSelect that a select
 * exists. HasOne scans its id from a column and can be pointed at another row. loadRelationships
 * walks a row's fields: it sets the key and gives each HasOne and HasMany a fresh select on the
 * table named by its tag. A HasOne select filters the related table's "on" column (id when the tag
 * is empty) by the stored id. A HasMany select filters its "on" column by this row's id.
 */
#include "db/refs.h"

namespace orvella::db {

Status Reference::HasSelect() const {
  if (!select)
    return Fail("The reference has no select: load the row with One, Insert or Update first.");
  return Ok();
}

Status Reference::One(sql::Executor& ex, RowRef dest) {
  ORV_CHECK(HasSelect());
  return select->One(ex, dest);
}

Result<sql::ExecResult> Reference::Exec(sql::Executor& ex) const {
  ORV_CHECK(HasSelect());
  return select->Exec(ex);
}

Result<Compiled> Reference::Compile() const {
  ORV_CHECK(HasSelect());
  return select->Compile();
}

Status HasOne::Scan(const sql::Value& source) {
  if (source.type() != sql::Type::kInt) return Fail("Cannot scan non-integer into HasOne field.");
  // Only integer columns are accepted; any other type fails with the error text below, and Value
  // is left unchanged.
  Value = source.int_value();
  return Ok();
}

void HasOne::Set(RowRef row) {
  Value = KeyOf(row);
  // Only a loaded reference has a select to retarget; clearing the old condition first leaves the
  // select filtering by the new id.
  if (select) {
    select->WhereClause.reset();
    select->Where(column, sql::Value(Value));
  }
}

OneRef ForeignKey(RowRef row) { return std::make_shared<HasOne>(KeyOf(row)); }

void loadRelationships(RowRef row, int64_t id) {
  if (!row) throw TaskAbort("Can't load relationships on non-pointer object.");
  // -1 means "use the row's own key", so callers that already know the id can skip reading it.
  if (id == -1) id = KeyOf(row);
  examineObject(row, {
                         .primary_key = [&](PrimaryKey& key, const FieldDesc&) { key = id; },
                         .has_one =
                             [&](OneRef& ref, const FieldDesc& f) {
                               std::string on(f.Tag("on"));
                               if (on.empty()) on = "id";
                               // Keeps the id already scanned into the field; a field with no
                               // reference yet gets id 0.
                               auto loaded = std::make_shared<HasOne>(ref ? ref->Value : 0);
                               loaded->column = on;
                               loaded->select =
                                   std::make_shared<SelectStatement>(toSnakeCase(f.Tag("table")));
                               loaded->select->Where(toSnakeCase(on), sql::Value(loaded->Value));
                               ref = std::move(loaded);
                             },
                         .has_many =
                             [&](ManyRef& ref, const FieldDesc& f) {
                               auto loaded = std::make_shared<HasMany>();
                               loaded->select =
                                   std::make_shared<SelectStatement>(toSnakeCase(f.Tag("table")));
                               // A HasMany filter uses this row's id, not any value stored in the
                               // field.
                               loaded->select->Where(toSnakeCase(f.Tag("on")), sql::Value(id));
                               ref = std::move(loaded);
                             },
                     });
}

}  // namespace orvella::db
