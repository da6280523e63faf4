/*
 * Shared Rows helpers that use only Columns and Row, plus the no-rows error and the one way
 * identifiers are quoted.
 */
#include "lib/sql/sql.h"

namespace orvella::sql {

Error NoRows() { return Error::NotFound("sql: no rows in result set"); }

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Each inner quote is doubled, so a"b is written "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

Result<Value> Rows::Get(std::string_view column) const {
  const auto& cols = Columns();
  const auto& row = Row();
  for (size_t i = 0; i < cols.size() && i < row.size(); ++i) {
    if (cols[i] == column) return row[i];
  }
  return Fail("sql: no column named " + std::string(column) + " in the result");
}

Status Rows::Scan(RowSink& dest) const {
  const auto& cols = Columns();
  const auto& row = Row();
  // Next clears the row at the end, so a row shorter than a nonempty column list means there is no
  // current row.
  if (row.size() != cols.size()) return Fail("sql: Scan called without a current row");
  for (size_t i = 0; i < cols.size(); ++i) ORV_CHECK(dest.SetColumn(cols[i], row[i]));
  return Ok();
}

}  // namespace orvella::sql
