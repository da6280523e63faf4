// The JSON form of rows and records, as the browser, the web API and plugin
// manifests have them: keys in field order (the json tag, else the field
// name; json:- leaves a field out), byte strings in Base64, references as
// their selects. Reading matches keys without regard to case, ignores
// unknown keys and sets only the fields whose keys are present.
#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The values a record's fields hold beside the columns' kinds, each with its
// JSON form: texts; nested records; lists, null when absent and [] when
// empty; maps of texts to values, null when absent and sorted by key. Reading
// null resets a list or map, leaves a nested record as it is and gives a
// map's entry its default value; a text must be a JSON string.
json::Json ToJSON(const std::string& text);
Status FromJSON(const json::Json& j, std::string& text);
template <Row R>
json::Json ToJSON(const R& record);
template <Row R>
Status FromJSON(const json::Json& j, R& record);
template <class T>
json::Json ToJSON(const std::optional<std::vector<T>>& list);
template <class T>
Status FromJSON(const json::Json& j, std::optional<std::vector<T>>& list);
template <class T>
json::Json ToJSON(const std::optional<std::map<std::string, T>>& map);
template <class T>
Status FromJSON(const json::Json& j, std::optional<std::map<std::string, T>>& map);

namespace internal {
Error CannotUnmarshal(const json::Json& got, std::string_view into);
}  // namespace internal

template <Row R>
json::Json ToJSON(const R& record) {
  return RowToJSON(RowRef(const_cast<R*>(&record)));
}

template <Row R>
Status FromJSON(const json::Json& j, R& record) {
  return RowFromJSON(j, RowRef(&record));
}

template <class T>
json::Json ToJSON(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  json::Json out = json::Json::array();
  for (const T& item : *list) out.push_back(ToJSON(item));
  return out;
}

template <class T>
Status FromJSON(const json::Json& j, std::optional<std::vector<T>>& list) {
  if (j.is_null()) {
    list.reset();
    return Ok();
  }
  if (!j.is_array()) {
    return Fail(
        internal::CannotUnmarshal(j, std::same_as<T, std::string> ? "a list of texts" : "a list"));
  }
  std::vector<T> out;
  for (const auto& item : j) {
    T value{};
    ORV_CHECK(FromJSON(item, value));
    out.push_back(std::move(value));
  }
  list = std::move(out);
  return Ok();
}

template <class T>
json::Json ToJSON(const std::optional<std::map<std::string, T>>& map) {
  if (!map) return nullptr;
  json::Json out = json::Json::object();
  for (const auto& [key, value] : *map) out[key] = ToJSON(value);
  return out;
}

template <class T>
Status FromJSON(const json::Json& j, std::optional<std::map<std::string, T>>& map) {
  if (j.is_null()) {
    map.reset();
    return Ok();
  }
  if (!j.is_object()) return Fail(internal::CannotUnmarshal(j, "an object"));
  std::map<std::string, T> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    T value{};
    if (!it.value().is_null()) ORV_CHECK(FromJSON(it.value(), value));
    out[it.key()] = std::move(value);
  }
  map = std::move(out);
  return Ok();
}

// A field being read, as decoding errors name it: a row's field as
// Type.Field, a record's by its JSON key in quotes.
class JSONField {
 public:
  JSONField(const RowType& type, const FieldDesc& desc) : type_(type), desc_(desc) {}
  std::string Name() const;
  // "json: cannot unmarshal <got> into field <name> of type <want>"
  Error Cannot(std::string_view got, std::string_view want) const;
  Error WrongType(const json::Json& got, std::string_view want) const {
    return Cannot(got.type_name(), want);
  }

 private:
  const RowType& type_;
  const FieldDesc& desc_;
};

// A field the database never sees (it has no column, whatever its tags);
// its JSON form comes from ToJSON(const M&) and FromJSON(const json::Json&,
// M&): the ones above or the member type's own.
template <class T, class M>
FieldOf<T> Other(std::string name, M T::*m, std::string_view tags = {}) {
  FieldOf<T> f = internal::Make(std::move(name), Kind::kOther, m, tags);
  f.desc.to_json = [m](const void* row) -> json::Json {
    return ToJSON(static_cast<const T*>(row)->*m);
  };
  f.desc.from_json = [m](void* row, const json::Json& j, const JSONField&) -> Status {
    return FromJSON(j, static_cast<T*>(row)->*m);
  };
  return f;
}

// A field the database never sees whose JSON form is a value of its own:
// write(const M&) gives it, read(j, M&, field) takes it and names the field
// in its errors. null leaves the field as it is.
template <class T, class M, class Write, class Read>
FieldOf<T> Custom(std::string name, M T::*m, std::string_view tags, Write write, Read read) {
  FieldOf<T> f = internal::Make(std::move(name), Kind::kOther, m, tags);
  f.desc.to_json = [m, write](const void* row) -> json::Json {
    return write(static_cast<const T*>(row)->*m);
  };
  f.desc.from_json = [m, read](void* row, const json::Json& j, const JSONField& field) -> Status {
    if (j.is_null()) return Ok();
    return read(j, static_cast<T*>(row)->*m, field);
  };
  return f;
}

}  // namespace orvella::db
