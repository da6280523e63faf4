// The JSON form of rows, as the browser receives and sends them: keys in
// field order (the json tag, else the field name; json:- leaves a field
// out), byte strings in Base64, references as their selects. Reading
// matches keys without regard to case and ignores unknown keys.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "db/refs.h"
#include "db/row.h"
#include "lib/json/json.h"

namespace orvella::db {

json::Json RowToJSON(RowRef row);
// A null document leaves the row as it is; anything but an object is an error.
Status RowFromJSON(const json::Json& j, RowRef row);

// References: null when absent; a loaded reference is its select's form
// ("Table", "WhereClause", "LimitClause", "OrderClause") plus "Value" for a
// HasOne; a HasOne without a select is {"Value": n}.
json::Json ToJSON(const OneRef& ref);
json::Json ToJSON(const ManyRef& ref);

// Lists of rows: null when absent, [] when empty.
template <Row R>
json::Json ToJSON(const std::optional<std::vector<R>>& rows) {
  if (!rows) return nullptr;
  json::Json out = json::Json::array();
  for (const R& r : *rows) out.push_back(RowToJSON(RowRef(const_cast<R*>(&r))));
  return out;
}
template <Row R>
Status FromJSON(const json::Json& j, std::optional<std::vector<R>>& rows) {
  if (j.is_null()) {
    rows.reset();
    return Ok();
  }
  if (!j.is_array())
    return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into a list");
  std::vector<R> out;
  for (const auto& item : j) {
    R r{};
    ORV_CHECK(RowFromJSON(item, RowRef(&r)));
    out.push_back(std::move(r));
  }
  rows = std::move(out);
  return Ok();
}

// A field the database never sees (it has no column, whatever its tags);
// its JSON form comes from ToJSON(const M&) and FromJSON(const json::Json&,
// M&).
template <class T, class M>
FieldOf<T> Other(std::string name, M T::*m, std::string_view tags = {}) {
  FieldOf<T> f = internal::Make(std::move(name), Kind::kOther, m, tags);
  f.desc.to_json = [m](const void* row) -> json::Json {
    return ToJSON(static_cast<const T*>(row)->*m);
  };
  f.desc.from_json = [m](void* row, const json::Json& j) -> Status {
    return FromJSON(j, static_cast<T*>(row)->*m);
  };
  return f;
}

}  // namespace orvella::db
