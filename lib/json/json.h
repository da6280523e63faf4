// JSON helpers over nlohmann::ordered_json, so that records come out in
// field order and decoding accepts keys in any letter case.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace orvella::json {

using Json = nlohmann::ordered_json;

// What one text may make the parser build. A value costs about 50 to 100
// bytes once parsed however short its text ("[]," is 3 bytes), so the count
// of values bounds the memory, the bytes bound the strings.
struct Limits {
  size_t max_bytes;
  int max_depth;
  size_t max_values;
};

// Documents from other servers: lists of up to tens of thousands of records.
inline constexpr Limits kDocumentLimits{32u << 20, 512, 1'000'000};
// Requests of local clients (an API body, a "/realtime" message): records
// of a few fields, a message naming at most 4,096 recipients. At most about
// 3 MiB of parsed values each.
inline constexpr Limits kRequestLimits{64u << 20, 64, 32'768};

// Parses text; a syntax error becomes an Error with the parser's text. A text
// past a bound of limits (longer, nested deeper or holding more values) is
// refused before it is parsed.
Result<Json> Parse(std::string_view text, const Limits& limits = kDocumentLimits);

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
