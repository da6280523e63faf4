// References between tables. A HasOne field names one row of another table
// (its id is stored in this row's column); a HasMany field stands for the
// rows of another table that name this row (no column). References are
// loaded lazily: reading or writing a row builds their selects, and the
// caller runs them when it needs the related rows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/row.h"
#include "db/statement.h"

namespace orvella::db {

class Reference {
 public:
  std::shared_ptr<SelectStatement> select;  // empty until the row is loaded

  // The select's operations. Without a select they fail with a clear error
  // (the row was scanned by All, or the reference was made by ForeignKey).
  Status One(sql::Executor& ex, RowRef dest);
  template <Row T>
  Status All(sql::Executor& ex, std::vector<T>* dest) const {
    ORV_CHECK(HasSelect());
    return select->All(ex, dest);
  }
  Result<sql::ExecResult> Exec(sql::Executor& ex) const;
  Result<Compiled> Compile() const;

 protected:
  Status HasSelect() const;
};

class HasOne : public Reference {
 public:
  int64_t Value = 0;   // the referenced row's id
  std::string column;  // the referenced table's linking column (tag on)

  HasOne() = default;
  explicit HasOne(int64_t value) : Value(value) {}

  // Reads a reference column: integers only, else "Cannot scan non-integer
  // into HasOne field.".
  Status Scan(const sql::Value& source);
  // Points the reference at another row.
  void Set(RowRef row);
};

class HasMany : public Reference {};

// A reference naming the row (by its key; -1 without one), with no select.
OneRef ForeignKey(RowRef row);

// Rebuilds the row's references; with id -1 the id is the row's own key.
// A row that is not given aborts the task ("Can't load relationships on
// non-pointer object.").
void loadRelationships(RowRef row, int64_t id);

}  // namespace orvella::db
