// JSON helpers over nlohmann::ordered_json, so that records come out in
// field order and decoding accepts keys in any letter case.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace orvella::json {

using Json = nlohmann::ordered_json;

// Parses text; a syntax error becomes an Error with the parser's text. A text
// nested deeper than 512 levels or holding more than a million values is
// refused before it is parsed.
Result<Json> Parse(std::string_view text);

// Encodes a value; bytes that are not UTF-8 are replaced, never thrown on.
std::string Dump(const Json& value);

// The member of an object whose key equals key without regard to ASCII case;
// an exact match wins over a case-folded one. Null when absent or when value
// is not an object.
const Json* Find(const Json& object, std::string_view key);

// Field readers for decoding records: an absent or null member leaves the
// target unchanged; a member of the wrong type is an error naming the key.
Status ReadString(const Json& object, std::string_view key, std::string& out);
Status ReadBool(const Json& object, std::string_view key, bool& out);
Status ReadInt(const Json& object, std::string_view key, int64_t& out);

}  // namespace orvella::json
