/*
 * Reads and writes the JSON form of rows and records by walking the same field descriptions the
 * mapper uses. RowToJSON emits one key per field unless that key is "-", choosing the encoding by
 * kind. RowFromJSON looks up each field's key in the object and passes present values to
 * ReadField, which checks JSON types and reports mismatches through JSONField. kOther fields
 * delegate both directions to the functions stored in their descriptions by Other or Custom.
 */
#include "db/row_json.h"

#include <limits>

namespace orvella::db {

namespace {

// An empty json tag falls back to the field name. A "-" is returned as is, and the callers skip
// it.
std::string JsonKey(const FieldDesc& f) {
  std::string_view tag = f.Tag("json");
  return tag.empty() ? f.name : std::string(tag);
}

Error WrongType(const RowType& type, const FieldDesc& f, const json::Json& got, const char* want) {
  return JSONField(type, f).WrongType(got, want);
}

// Without wrap, an unsigned value above INT64_MAX fails. With wrap, that range check is skipped
// and the value goes to get<int64_t>. Fractional numbers and non-numbers fail.
Result<int64_t> JsonInt(const json::Json& j, bool wrap) {
  if (j.is_number_unsigned() && !wrap) {
    if (j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail("json: number out of range");
    }
    return static_cast<int64_t>(j.get<uint64_t>());
  }
  if (j.is_number_integer()) return j.get<int64_t>();
  return Fail("not an integer");
}

Status ReadField(RowRef row, const FieldDesc& f, const json::Json& j) {
  const RowType& type = row.type();
  // kOther is handled before the null check, so the field's own reader decides what null means:
  // Custom ignores it, and a list or map held by Other resets.
  if (f.kind == Kind::kOther) return f.from_json(row.get(), j, JSONField(type, f));
  if (j.is_null()) {
    // null leaves plain values as they are and empties lists and references.
    switch (f.kind) {
      case Kind::kBytes:
        row.At<Bytes>(f).clear();
        break;
      case Kind::kHasOne:
        row.At<OneRef>(f).reset();
        break;
      case Kind::kHasMany:
        row.At<ManyRef>(f).reset();
        break;
      default:
        break;
    }
    return Ok();
  }
  switch (f.kind) {
    case Kind::kBool:
      if (!j.is_boolean()) return std::unexpected(WrongType(type, f, j, "bool"));
      row.At<bool>(f) = j.get<bool>();
      return Ok();
    case Kind::kKey:
    case Kind::kInt:
    case Kind::kInt64: {
      // A record's integer past the range of int64 wraps, as the API's
      // records have always read it.
      auto v = JsonInt(j, /*wrap=*/type.record());
      // JsonInt's own failure text is replaced by one naming the field, for example "json: cannot
      // unmarshal <type> into field Alias.Id of type int".
      if (!v) return std::unexpected(WrongType(type, f, j, "int"));
      row.At<int64_t>(f) = *v;
      return Ok();
    }
    case Kind::kFloat64:
      if (!j.is_number()) return std::unexpected(WrongType(type, f, j, "float64"));
      row.At<double>(f) = j.get<double>();
      return Ok();
    case Kind::kText:
      if (!j.is_string()) return std::unexpected(WrongType(type, f, j, "string"));
      row.At<std::string>(f) = j.get<std::string>();
      return Ok();
    case Kind::kBytes: {
      if (!j.is_string()) return std::unexpected(WrongType(type, f, j, "[]byte"));
      auto bytes = Base64Decode(j.get_ref<const std::string&>());
      // Bad Base64 gets its own message rather than a WrongType error.
      if (!bytes) return Fail("json: illegal base64 data in field " + type.name() + "." + f.name);
      row.At<Bytes>(f) = std::move(*bytes);
      return Ok();
    }
    case Kind::kHasOne: {
      if (!j.is_object()) return std::unexpected(WrongType(type, f, j, "HasOne"));
      // Only the id is taken; the select is rebuilt when the row is loaded.
      auto ref = std::make_shared<HasOne>();
      // A missing or null "Value" leaves the id at HasOne's default. Any select keys present in
      // the object are not read.
      if (const json::Json* v = json::Find(j, "Value"); v && !v->is_null()) {
        auto id = JsonInt(*v, /*wrap=*/false);
        if (!id) return std::unexpected(WrongType(type, f, *v, "int"));
        ref->Value = *id;
      }
      row.At<OneRef>(f) = std::move(ref);
      return Ok();
    }
    case Kind::kHasMany:
      if (!j.is_object()) return std::unexpected(WrongType(type, f, j, "HasMany"));
      // A many-reference holds nothing of its own; it is rebuilt on loading.
      row.At<ManyRef>(f).reset();
      return Ok();
    case Kind::kOther:
      // Unreachable, because kOther returned at the top.
      break;
  }
  return Ok();
}

}  // namespace

namespace internal {

Error CannotUnmarshal(const json::Json& got, std::string_view into) {
  return Error::Text("json: cannot unmarshal " + std::string(got.type_name()) + " into " +
                     std::string(into));
}

}  // namespace internal

std::string JSONField::Name() const {
  // A record's field is named by its quoted JSON key, for example "\"name\"". A row's field is
  // named Type.Field by its field name, even when a json tag renames the key.
  return type_.record() ? "\"" + JsonKey(desc_) + "\"" : type_.name() + "." + desc_.name;
}

Error JSONField::Cannot(std::string_view got, std::string_view want) const {
  return Error::Text("json: cannot unmarshal " + std::string(got) + " into field " + Name() +
                     " of type " + std::string(want));
}

json::Json ToJSON(const std::string& text) { return text; }

Status FromJSON(const json::Json& j, std::string& text) {
  if (!j.is_string()) return Fail(internal::CannotUnmarshal(j, "a text"));
  text = j.get<std::string>();
  return Ok();
}

json::Json ToJSON(const OneRef& ref) {
  if (!ref) return nullptr;
  // "Value" is assigned after the select's form is copied, so it overwrites any "Value" key that
  // form has.
  json::Json out = ref->select ? ref->select->ToJSON() : json::Json::object();
  out["Value"] = ref->Value;
  return out;
}

json::Json ToJSON(const ManyRef& ref) {
  if (!ref) return nullptr;
  return ref->select ? ref->select->ToJSON() : json::Json::object();
}

json::Json RowToJSON(RowRef row) {
  json::Json out = json::Json::object();
  for (const FieldDesc& f : row.type().fields()) {
    std::string key = JsonKey(f);
    if (key == "-") continue;
    switch (f.kind) {
      case Kind::kBool:
        out[key] = row.At<bool>(f);
        break;
      case Kind::kKey:
      case Kind::kInt:
      case Kind::kInt64:
        out[key] = row.At<int64_t>(f);
        break;
      case Kind::kFloat64:
        out[key] = row.At<double>(f);
        break;
      case Kind::kText:
        out[key] = row.At<std::string>(f);
        break;
      case Kind::kBytes:
        out[key] = Base64Encode(row.At<Bytes>(f));
        break;
      case Kind::kHasOne:
        out[key] = ToJSON(row.At<OneRef>(f));
        break;
      case Kind::kHasMany:
        out[key] = ToJSON(row.At<ManyRef>(f));
        break;
      case Kind::kOther:
        out[key] = f.to_json(row.get());
        break;
    }
  }
  return out;
}

Status RowFromJSON(const json::Json& j, RowRef row) {
  // A null document is accepted and changes no field.
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(internal::CannotUnmarshal(j, row.type().name()));
  for (const FieldDesc& f : row.type().fields()) {
    std::string key = JsonKey(f);
    if (key == "-") continue;
    const json::Json* v = json::Find(j, key);
    // The first failing field stops the walk, and fields read before it keep their new values.
    // Keys absent from the object leave their fields untouched.
    if (v) ORV_CHECK(ReadField(row, f, *v));
  }
  return Ok();
}

}  // namespace orvella::db
