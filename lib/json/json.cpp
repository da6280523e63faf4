/*
 * Parses JSON text into ordered values, but only after CheckShape has made a single pass over the
 * raw text. That pass bounds its length, nesting and count of values, so an oversized text is
 * refused before the library builds any of it. Dump encodes a value, replacing bytes that are not
 * UTF-8. Find looks a key up exactly or, failing that, without regard to case, and each Read
 * helper uses Find to decode one typed field.
 */
#include "lib/json/json.h"

#include "lib/base/bytes.h"

namespace orvella::json {

namespace {

// The message gives the member's type, the key and the wanted type, as in: json: cannot unmarshal
// string into field "s" of type int.
Error WrongType(std::string_view key, const char* want, const Json& got) {
  return Error::Text("json: cannot unmarshal " + std::string(got.type_name()) + " into field \"" +
                     std::string(key) + "\" of type " + want);
}

Error TooMany(const Limits& limits) {
  return Error::Text("json: more than " + std::to_string(limits.max_values) + " values");
}

// Checks the length, the nesting and the count of values outside strings,
// without parsing: a text from outside could otherwise nest or list its way
// to gigabytes before anything reads it.
Status CheckShape(std::string_view text, const Limits& limits) {
  if (text.size() > limits.max_bytes)
    return Fail("json: text longer than " + std::to_string(limits.max_bytes) + " bytes");
  int depth = 0;
  // The top-level value counts as one, and every bracket and comma outside strings adds one;
  // "[0,0]" counts 3.
  size_t values = 1;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The escaped byte is skipped, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limits.max_depth)
          return Fail("json: nesting deeper than " + std::to_string(limits.max_depth) + " levels");
        if (++values > limits.max_values) return Fail(TooMany(limits));
        break;
      case ']':
      case '}':
        // Closing brackets are not checked for balance here; the parser refuses unbalanced text.
        --depth;
        break;
      case ',':
        if (++values > limits.max_values) return Fail(TooMany(limits));
        break;
      default:
        break;
    }
  }
  return Ok();
}

}  // namespace

Result<Json> Parse(std::string_view text, const Limits& limits) {
  ORV_CHECK(CheckShape(text, limits));
  try {
    // A syntax error throws, and the catch turns its message into the returned failure.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
}

std::string Dump(const Json& value) {
  // An indent of -1 gives compact output; ensure_ascii false keeps valid UTF-8 as it is, and
  // replace swaps invalid bytes for U+FFFD.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* Find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* folded = nullptr;
  // The first case-folded match is kept, but an exact key found later in the same pass still wins.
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
  // Only integer numbers pass; 7.0 is refused as an int.
  if (!v->is_number_integer()) return Fail(WrongType(key, "int", *v));
  out = v->get<int64_t>();
  return Ok();
}

}  // namespace orvella::json
