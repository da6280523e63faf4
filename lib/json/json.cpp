#include "lib/json/json.h"

#include "lib/base/bytes.h"

namespace orvella::json {

namespace {

Error WrongType(std::string_view key, const char* want, const Json& got) {
  return Error::Text("json: cannot unmarshal " + std::string(got.type_name()) + " into field \"" +
                     std::string(key) + "\" of type " + want);
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
}

std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* Find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (!folded && EqualFold(it.key(), key)) folded = &it.value();
  }
  return folded;
}

Status ReadString(const Json& object, std::string_view key, std::string& out) {
  const Json* v = Find(object, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(WrongType(key, "string", *v));
  out = v->get<std::string>();
  return Ok();
}

Status ReadBool(const Json& object, std::string_view key, bool& out) {
  const Json* v = Find(object, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail(WrongType(key, "bool", *v));
  out = v->get<bool>();
  return Ok();
}

Status ReadInt(const Json& object, std::string_view key, int64_t& out) {
  const Json* v = Find(object, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_number_integer()) return Fail(WrongType(key, "int", *v));
  out = v->get<int64_t>();
  return Ok();
}

}  // namespace orvella::json
